// The message layer: wrappers and their generations, scatter/gather lists and page lists,
// posting without a free frame, polled and sleeping waits, transport failures, the reply
// checks against hostile replies, and the interrupt routine's bounds.
#include "tests/host/dev/storage/i2o/iop_fixture.h"

#include "core/lib/libkern.h"
#include "core/malloc.h"

namespace ioptest {
namespace {

class iop_msg_fixture : public iop_fixture {
protected:
    // A four-word request to the executive with initiator context `ictx`.
    std::vector<uint32_t> frame(uint32_t fn, uint32_t ictx, iop_msg* im) {
        // The vector has the largest frame's size, not four words, because the mapping calls
        // append their elements to it.
        std::vector<uint32_t> mb(IOP_MAX_FRAME / 4);
        mb[0] = i2o_msg_word0(4);
        mb[1] = i2o_msgfunc(0, fn);
        mb[2] = ictx;
        // The wrapper's context makes the reply find its way back to `im`; each wrapper needs its
        // own frame for that.
        mb[3] = im->im_tctx;
        return mb;
    }
};

// Holds a reply back until its wrapper has been freed and allocated again, then lets it arrive.
// Only the generation part of the context can tell the two uses apart, because the slot index is
// the same.
TEST_F(iop_msg_fixture, a_reply_to_a_freed_and_reused_wrapper_is_rejected) {
    attach();
    ASSERT_NE(sc, nullptr);
    iop_initiator* ii = test_initiator();
    iop_msg* im = iop_msg_alloc(sc, IM_POLL);
    uint32_t old = im->im_tctx;
    std::vector<uint32_t> mb = frame(0xd1, ii->ii_ictx, im);
    model.hold = true;
    // The wait ends before the reply is posted, but the model has already built it with the old
    // context.
    EXPECT_EQ(iop_msg_post(sc, im, mb.data(), 1), EBUSY);    // no reply in time
    iop_msg_free(sc, im);
    iop_msg* again = iop_msg_alloc(sc, 0);
    ASSERT_EQ(again, im);                                     // the same slot, a new generation
    EXPECT_EQ(again->im_tctx & IOP_TCTX_MASK, old & IOP_TCTX_MASK);
    EXPECT_NE(again->im_tctx, old);
    size_t start = mark();
    model.hold = false;
    // Clearing `hold` does not post what is already held; this does, and raises the interrupt that
    // delivers the late reply.
    model.release();
    std::string out = console_since(start);
    EXPECT_TRUE(has(out, "iop0: WARNING: bad tctx returned (0x")) << out;
    EXPECT_TRUE(has(out, "iop0: flags=0x00000002 tctx=0x")) << out;
    // The new user must not be told that its request was answered, as it has not sent one.
    EXPECT_EQ(again->im_flags & IM_REPLIED, 0u);
    EXPECT_EQ(callbacks, 0);
    iop_msg_free(sc, again);
}

TEST_F(iop_msg_fixture, three_buffers_fill_the_slots_and_the_last_element_ends_the_list) {
    attach();
    iop_msg* im = iop_msg_alloc(sc, IM_POLL);
    std::vector<uint32_t> mb = frame(0xff, 0, im);
    uint8_t a[100], b[200], c[300], d[10];
    ASSERT_EQ(iop_msg_map(sc, im, mb.data(), a, sizeof a, true, nullptr), 0);
    ASSERT_EQ(iop_msg_map(sc, im, mb.data(), b, sizeof b, false, nullptr), 0);
    ASSERT_EQ(iop_msg_map(sc, im, mb.data(), c, sizeof c, true, nullptr), 0);
    EXPECT_EQ(iop_msg_map(sc, im, mb.data(), d, sizeof d, true, nullptr), EFBIG);   // no fourth slot
    EXPECT_EQ(iop_msg_post(sc, im, mb.data(), 1000), 0);
    iop_msg_unmap(sc, im);
    iop_msg_free(sc, im);
    // Copied on purpose: of_fn() returns a temporary vector, and a reference into it would dangle.
    const request rq = model.of_fn(0xff).back();
    // Four header words and three elements of two words each. The refused fourth buffer left
    // nothing behind.
    ASSERT_EQ(rq.words.size(), 10u);
    EXPECT_EQ(rq.words[0], 10u << 16 | 4 << 4 | 1);          // list at word 4, three elements
    EXPECT_EQ(rq.words[4], 0x54000000u | 100);                // simple, out, end of buffer
    EXPECT_EQ(rq.words[5], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a)));
    EXPECT_EQ(rq.words[6], 0x50000000u | 200);                // in
    EXPECT_EQ(rq.words[8], 0xd4000000u | 300);                // end of the list as well
    EXPECT_EQ(dma.loads_live, 2);                             // the scratch and reply areas
    EXPECT_EQ(dma.maps_live, sc->sc_maxib + 2);               // slot-0 maps, scratch and replies
}

// The small buffer takes one of the six elements, so five are left. Six pages starting one byte
// into a page touch seven pages and are refused; five aligned pages then fill the frame exactly,
// at 4 + 2 + 10 = 16 words.
TEST_F(iop_msg_fixture, elements_that_do_not_fit_give_27_and_release_the_slot) {
    model.frame_words = 16;                                   // 64-byte frames: 6 elements after 4 words
    attach();
    // Makes each page its own piece, so the element counts can be worked out from the addresses.
    dma.split_pages = true;
    int maps = dma.maps_live;
    iop_msg* im = iop_msg_alloc(sc, IM_POLL);
    std::vector<uint32_t> mb = frame(0xff, 0, im);
    std::vector<uint8_t> big(8 * 4096);
    uint8_t small[16];
    // Rounding up to a page loses up to 4095 bytes, which is why eight pages are allocated for a
    // transfer that touches seven.
    uint8_t* p = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(big.data()) + 4095) & ~uintptr_t(4095));
    ASSERT_EQ(iop_msg_map(sc, im, mb.data(), small, sizeof small, true, nullptr), 0);
    EXPECT_EQ(iop_msg_map(sc, im, mb.data(), p + 1, 6 * 4096, true, nullptr), EFBIG);   // 7 pieces
    EXPECT_EQ(dma.maps_live, maps);                            // the slot's own map is gone
    // The failed call must leave the size word at the header plus the small buffer's element, or
    // the next element would be placed after a gap.
    EXPECT_EQ(i2o_msg_words(mb[0]), 6u);
    EXPECT_EQ(iop_msg_map(sc, im, mb.data(), p, 5 * 4096, true, nullptr), 0);       // 5 fit
    iop_msg_unmap(sc, im);
    iop_msg_free(sc, im);
    EXPECT_EQ(dma.loads_live, 2);
    EXPECT_EQ(dma.maps_live, maps);
}

// With 32-word frames, 24 words follow the eight-word header: room for 12 simple elements, or for
// a flag word and 23 page addresses. With 16-word frames there are 8 words, so 4 elements or 7
// addresses.
TEST_F(iop_msg_fixture, a_block_transfer_beyond_the_simple_room_becomes_a_page_list) {
    struct row {
        uint16_t frame_words;
        size_t offset, len;
        int expect;
        bool page_list;
    } rows[] = {
        {32, 0x104, 65536, 0, true},      // 17 pieces do not fit 12 elements: 18 addresses do fit
        {32, 0, 8192, 0, false},          // 2 pieces as simple elements
        {16, 0x104, 65536, EFBIG, false}, // 64-byte frames hold neither
    };
    for (const row& r : rows) {
        // Has to come before frame_words is set, as it replaces the model with a default one.
        // frame_words in turn must be set before attach(), which lays out the frames and reports
        // their size.
        next_case();
        model.frame_words = r.frame_words;
        attach();
        dma.split_pages = true;
        int loads = dma.loads_live;
        iop_msg* im = iop_msg_alloc(sc, 0);
        std::vector<uint32_t> mb(IOP_MAX_FRAME / 4);
        mb[0] = i2o_msg_word0(8);
        // One spare page covers the rounding up and the other covers the offset.
        std::vector<uint8_t> block(r.len + 2 * 4096);
        uint8_t* p = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block.data()) + 4095) & ~uintptr_t(4095)) +
                     r.offset;
        ASSERT_EQ(iop_msg_map_bio(sc, im, mb.data(), p, static_cast<int>(r.len), true), r.expect) << r.frame_words;
        if (r.expect != 0) {
            // A refused mapping must undo its own load, since the test frees the wrapper here
            // without unmapping.
            EXPECT_EQ(dma.loads_live, loads);
            iop_msg_free(sc, im);
            continue;
        }
        // For offset 0x104 and 65536 bytes this gives 17, so the page list takes 18 words with its
        // flag word. For 8192 aligned bytes it gives 2.
        uint32_t pages = static_cast<uint32_t>((r.offset + r.len + 4095) / 4096);
        EXPECT_EQ((mb[0] >> 4) & 0xf, 8u);
        if (r.page_list) {
            EXPECT_EQ(i2o_msg_words(mb[0]), 8 + 1 + pages);
            EXPECT_EQ(mb[8], 0xe4000000u | static_cast<uint32_t>(r.len));
            EXPECT_EQ(mb[9], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
            // Just the first address may start inside a page; the others must be page aligned,
            // because the receiver works out each length from that.
            for (uint32_t k = 1; k < pages; ++k) EXPECT_EQ(mb[9 + k] & 4095, 0u) << k;
            EXPECT_EQ(mb[9 + 1], (mb[9] & ~4095u) + 4096);
        } else {
            EXPECT_EQ(i2o_msg_words(mb[0]), 8 + 2 * pages);
            EXPECT_EQ(mb[8 + 2 * (pages - 1)], 0xd4000000u | 4096);
        }
        iop_msg_unmap(sc, im);
        iop_msg_free(sc, im);
    }
}

// An unaligned start costs one more address than the length suggests. After eight words a 16-word
// frame has room for a flag word and 7 addresses, which six pages of data at offset 0x200 already
// use up.
TEST_F(iop_msg_fixture, the_transfer_limit_keeps_an_unaligned_page_list_inside_the_frame) {
    for (uint16_t words : {16, 20, 32, 40}) {
        next_case();
        model.frame_words = words;
        attach();
        dma.split_pages = true;
        int limit = iop_max_xfer(sc, 8);
        ASSERT_GT(limit, 0);
        iop_msg* im = iop_msg_alloc(sc, 0);
        std::vector<uint32_t> mb(IOP_MAX_FRAME / 4);
        mb[0] = i2o_msg_word0(8);
        std::vector<uint8_t> block(static_cast<size_t>(limit) + 3 * 4096);
        uint8_t* p =
            reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block.data()) + 4095) & ~uintptr_t(4095)) + 0x200;
        EXPECT_EQ(iop_msg_map_bio(sc, im, mb.data(), p, limit, false), 0) << words;
        // Mapping without an error is not enough: the finished size must also stay within the
        // frame size the driver settled on.
        EXPECT_LE(i2o_msg_words(mb[0]) * 4, static_cast<uint32_t>(sc->sc_framesize)) << words;
        iop_msg_unmap(sc, im);
        iop_msg_free(sc, im);
    }
}

TEST_F(iop_msg_fixture, a_polled_wrapper_runs_the_callback_only_with_0x800) {
    attach();
    iop_initiator* ii = test_initiator();
    // Both wrappers get the same reply and both posts succeed, so the count can differ only
    // through the flag. It is reset on each pass because both share one initiator.
    for (uint32_t flags : {uint32_t{IM_POLL}, uint32_t{IM_POLL | IM_POLL_INTR}}) {
        callbacks = 0;
        iop_msg* im = iop_msg_alloc(sc, flags);
        std::vector<uint32_t> mb = frame(0xd1, ii->ii_ictx, im);
        EXPECT_EQ(iop_msg_post(sc, im, mb.data(), 1000), 0);
        EXPECT_EQ(callbacks, (flags & IM_POLL_INTR) ? 1 : 0) << flags;
        iop_msg_free(sc, im);
    }
}

TEST_F(iop_msg_fixture, a_reply_with_initiator_context_0_runs_no_callback) {
    attach();
    test_initiator();
    iop_msg* im = iop_msg_alloc(sc, 0);   // neither sleeping nor polling: a callback's reply
    std::vector<uint32_t> mb = frame(0xd1, 0, im);
    size_t start = mark();
    // With neither flag the post does not wait, yet the model answers at once, so the reply has
    // been handled by the next line.
    EXPECT_EQ(iop_msg_post(sc, im, mb.data(), 0), 0);
    // The reply was matched by its transaction context, so context 0 for the initiator is an
    // accepted case and not an error to print.
    EXPECT_NE(im->im_flags & IM_REPLIED, 0u);
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(console_since(start), "");
    iop_msg_free(sc, im);
}

// The failed request's frame stays with the host, which must post it again as a no-operation.
// Otherwise each failure would cost the inbound queue one frame.
TEST_F(iop_msg_fixture, a_transport_failure_prints_hands_the_frame_back_and_gives_6) {
    attach();
    int frames = model.free_frames();
    model.fail_fns.insert(0xd1);
    size_t start = mark();
    EXPECT_EQ(iop_simple_cmd(sc, 0, 0xd1, 0, false, 1000), ENXIO);
    std::string out = console_since(start);
    EXPECT_TRUE(has(out, "iop0: WARNING: transport failure:\n"
                         "iop0:  ictx=0x00000000 tctx=0x"))
        << out;
    EXPECT_TRUE(has(out, "iop0:  failurecode=0x81 severity=0x02\n"
                         "iop0:  highestver=0x01 lowestver=0x01\n"))
        << out;
    // The preserved frame came back as a no-operation.
    const request& nop = model.requests.back();
    EXPECT_EQ(nop.fn(), 0u);
    EXPECT_EQ(nop.offset, model.of_fn(0xd1).back().offset);
    EXPECT_EQ(nop.words, (std::vector<uint32_t>{0x00040001, 0x00001000, 0, 0}));
    // Back to the count before the command: the model frees the preserved frame when the
    // no-operation arrives.
    EXPECT_EQ(model.free_frames(), frames);
    EXPECT_EQ(free_wrappers(), sc->sc_maxib);
}

// Two different failures: a request that was sent but not answered, and one that could not be
// sent. In both the wrapper must return to the pool.
TEST_F(iop_msg_fixture, no_reply_gives_16_and_no_frame_gives_35) {
    attach();
    model.silent_fns.insert(0xd1);
    EXPECT_EQ(iop_simple_cmd(sc, 0, 0xd1, 0, false, 5), EBUSY);
    model.silent_fns.clear();
    model.inbound_dry = true;
    size_t start = mark();
    size_t posted = model.requests.size();
    EXPECT_EQ(iop_simple_cmd(sc, 0, 0xd1, 0, false, 5), EAGAIN);
    EXPECT_EQ(console_since(start), "iop0: mfa not forthcoming\n");
    // Without a frame nothing may reach the inbound queue, so the log has not grown.
    EXPECT_EQ(model.requests.size(), posted);
    EXPECT_EQ(free_wrappers(), sc->sc_maxib);
    model.inbound_dry = false;
    EXPECT_EQ(iop_simple_cmd(sc, 0, 0xd1, 0, false, 5), 0);
}

// Takes every wrapper first, so each helper has to fail at its allocation. The last call shows
// that nothing was lost once they are freed.
TEST_F(iop_msg_fixture, an_empty_wrapper_pool_gives_35_to_utility_requests) {
    attach();
    std::vector<iop_msg*> all;
    while (iop_msg* im = iop_msg_alloc(sc, 0)) all.push_back(im);
    EXPECT_EQ(static_cast<int>(all.size()), sc->sc_maxib);
    uint8_t buf[32];
    EXPECT_EQ(iop_simple_cmd(sc, 0, 0xd1, 0, true, 1000), EAGAIN);
    EXPECT_EQ(iop_field_get(sc, 0, 0, buf, sizeof buf, nullptr), EAGAIN);
    EXPECT_EQ(iop_lct_get(sc), EAGAIN);
    for (iop_msg* im : all) iop_msg_free(sc, im);
    EXPECT_EQ(iop_simple_cmd(sc, 0, 0xd1, 0, true, 1000), 0);
}

TEST_F(iop_msg_fixture, the_interrupt_routine_claims_nothing_without_a_reply_and_is_bounded) {
    attach();
    size_t writes = hosted::port_writes().size();
    EXPECT_EQ(iop_intr(sc), 0);
    // Claiming nothing also means writing nothing, since on a shared line the interrupt may belong
    // to another device.
    EXPECT_EQ(hosted::port_writes().size(), writes);
    // Before its initialisation is done the routine claims nothing, even with a reply waiting
    // (a shared line).
    model.mask = 0x8;
    // Uses an address the host gave itself, so the reply passes the address check. With the mask
    // set no interrupt is raised, and the test decides when the routine runs.
    model.post_raw(model.reply_addrs.back());
    sc->sc_ready = false;
    EXPECT_EQ(iop_intr(sc), 0);
    // The reply must stay queued and not be taken and lost; the call after sc_ready is set finds
    // it there.
    EXPECT_EQ(model.posted_count(), 1u);
    sc->sc_ready = true;
    EXPECT_EQ(iop_intr(sc), 1);
    // An IOP that keeps answering: one call takes no more replies than there are frames.
    uint32_t addr = model.reply_addrs.back();
    model.mask = 0x8;                                         // no interrupt: the routine is called here
    for (int i = 0; i < 3 * sc->sc_maxob; ++i) model.post_raw(addr);
    hosted::console_clear();
    EXPECT_EQ(iop_intr(sc), 1);
    // One call took exactly sc_maxob replies. With 32 reply frames, 96 are queued and 64 remain.
    EXPECT_EQ(model.posted_count(), static_cast<size_t>(2 * sc->sc_maxob));
}

// The model fills the result buffer in all four rows, so status and detail alone decide. Status 6
// passes with detail 24 but not with 0, and detail 24 does not help status 2.
TEST_F(iop_msg_fixture, a_field_get_succeeds_on_a_partial_transfer_and_fails_on_other_status) {
    struct row {
        uint8_t status;
        uint16_t detail;
        int expect;
    } rows[] = {{0, 0, 0}, {6, 24, 0}, {6, 0, EIO}, {2, 24, EIO}};
    for (const row& r : rows) {
        next_case();
        model.groups[{0x10, 0x0003}] = std::vector<uint8_t>(24, 0x42);
        attach();
        // Set after attach(), so that the parameter requests of bring-up are not affected.
        model.status_of_fn[I2O_UTIL_PARAMS_GET] = r.status;
        model.detail_of_fn[I2O_UTIL_PARAMS_GET] = r.detail;
        uint8_t buf[32];
        size_t start = mark();
        EXPECT_EQ(iop_field_get(sc, 0x10, 3, buf, sizeof buf, nullptr), r.expect) << int(r.status) << " " << r.detail;
        EXPECT_EQ(has(console_since(start), "iop0: FIELD_GET failed for tid 16 group 3\n"), r.expect != 0);
        if (r.expect == 0) {
            // The first field byte, behind the 8-byte header of the result.
            EXPECT_EQ(buf[8], 0x42);
        }
    }
}

// Sources are character vectors passed with their length, because some have no terminator. The
// room given includes the closing NUL, so 4 bytes hold "LON".
TEST_F(iop_msg_fixture, identification_text_keeps_inner_spaces_only) {
    struct row {
        uint16_t org;
        std::vector<char> src;
        int dlen;
        const char* want;
    } rows[] = {
        {0x0042, {' ', ' ', 'A', 'B', 'C', ' ', ' ', 'D', 'E', ' ', ' ', 0}, 64, "ABC  DE"},
        {0x0042, {'X', '\t', 'Y', 0, 'Z'}, 64, "X Y"},             // stops at the NUL
        {0x001b, {'X', 0, 'Y', ' '}, 64, "X Y"},                    // fixed width: no NUL ends it
        {0x0042, {'L', 'O', 'N', 'G', 'E', 'R'}, 4, "LON"},          // the destination's room
        {0x0042, {' ', ' ', ' '}, 64, ""},
    };
    attach();
    for (const row& r : rows) {
        // The organisation in the status block selects the text rule: with 0x001b a NUL counts as
        // a blank inside a fixed-width field, otherwise it ends the text.
        i2o_put16(sc->sc_status, r.org);
        char out[64];
        // Filled with a non-zero byte so that a missing terminator shows up in the comparison.
        memset(out, 'z', sizeof out);
        iop_ident_string(sc, r.src.data(), static_cast<int>(r.src.size()), out, r.dlen);
        EXPECT_STREQ(out, r.want);
    }
}

// Hostile replies: each is reported and dropped, nothing is written outside its buffer, and
// later requests still work.
TEST_F(iop_msg_fixture, hostile_replies_are_reported_and_dropped) {
    struct row {
        const char* name;
        std::function<void(std::vector<uint8_t>&, uint32_t&, const request&)> rewrite;
        const char* message;
        int expect;                                           // of the field get
    } rows[] = {
        {"address below the area", [](std::vector<uint8_t>&, uint32_t& a, const request&) { a -= 4096; },
         "WARNING: bad reply frame address", EBUSY},
        {"address past the area", [](std::vector<uint8_t>&, uint32_t& a, const request&) { a += 0x100000; },
         "WARNING: bad reply frame address", EBUSY},
        {"misaligned address", [](std::vector<uint8_t>&, uint32_t& a, const request&) { a += 4; },
         "WARNING: bad reply frame address", EBUSY},
        {"unknown initiator context", [](std::vector<uint8_t>& r, uint32_t&, const request&) { r[8] = 0x77; },
         "WARNING: bad ictx returned (77)", EBUSY},
        {"unknown transaction context", [](std::vector<uint8_t>& r, uint32_t&, const request&) { r[13] ^= 0x50; },
         "WARNING: bad tctx returned", EBUSY},
        {"wrapper index past the pool", [](std::vector<uint8_t>& r, uint32_t&, const request&) { r[12] = 0xff; r[13] |= 0x0f; },
         "WARNING: bad tctx returned", EBUSY},
        {"size word 0", [](std::vector<uint8_t>& r, uint32_t&, const request&) { r[2] = r[3] = 0; }, nullptr, 0},
        {"size word 0xffff", [](std::vector<uint8_t>& r, uint32_t&, const request&) { r[2] = r[3] = 0xff; r.resize(200, 0x5a); },
         nullptr, 0},
        {"preserved frame past the window",
         [](std::vector<uint8_t>& r, uint32_t&, const request&) {
             // The frame offset sits in bytes 28 to 31, so the reply needs eight words. Bit 0x20
             // of byte 1 is the 0x2000 the model sets for a transport failure.
             r.resize(32);
             r[1] |= 0x20;
             // 0x4000 - 16 = 0x3ff0 lies inside the window, but a 128-byte frame starting there
             // would run past its end.
             uint32_t off = iop_model::span - 16;
             memcpy(&r[28], &off, 4);
         },
         "WARNING: bad preserved frame offset 0x00003ff0", EBUSY},
        {"preserved frame in the registers",
         [](std::vector<uint8_t>& r, uint32_t&, const request&) {
             r.resize(32);
             r[1] |= 0x20;
             // This is the inbound queue port itself; writing a no-operation frame there would
             // post stray words.
             uint32_t off = 0x40;
             memcpy(&r[28], &off, 4);
         },
         "WARNING: bad preserved frame offset 0x00000040", EBUSY},
    };
    for (const row& r : rows) {
        next_case();
        model.groups[{0, 0x1234}] = std::vector<uint8_t>(24, 0x11);
        attach();
        hosted::fibers_run();                                 // the thread waits for a change
        // Counted after the thread has settled, so that a wrapper it holds while waiting is part
        // of the baseline.
        int wrappers = free_wrappers();
        size_t handed_back = model.reply_addrs.size();
        size_t window_posts = model.requests.size();
        // Limited to the field get, so other traffic gets proper replies. It refers to loop locals
        // and is therefore cleared before the pass ends.
        model.rewrite = [&](std::vector<uint8_t>& rep, uint32_t& a, const request& rq) {
            if (rq.fn() == I2O_UTIL_PARAMS_GET) r.rewrite(rep, a, rq);
        };
        size_t start = mark();
        // Field gets sleep: a dropped reply leaves the sender asleep until its time-out.
        std::vector<uint8_t> buf(32, 0);
        int rv = -1;
        hosted::fiber_id f = hosted::fiber_spawn(50, [&] { rv = iop_field_get(sc, 0, 0x1234, buf.data(), 32, nullptr); });
        hosted::fibers_run();
        // Rows whose reply was accepted have finished by now; the others need their time-out
        // forced before rv is set.
        if (hosted::fiber_state_of(f) == hosted::fiber_state::sleeping) {
            EXPECT_TRUE(hosted::fiber_timeout(f)) << r.name;
            hosted::fibers_run();
        }
        EXPECT_EQ(rv, r.expect) << r.name;
        std::string out = console_since(start);
        if (r.message != nullptr) {
            EXPECT_TRUE(has(out, r.message)) << r.name << "\n" << out;
        }
        if (r.expect == 0) {
            EXPECT_EQ(buf[8], 0x11) << r.name;
        }
        // Rows are chosen by words in their name, so renaming one can switch this check off. With
        // a bad address the host cannot tell which frame was meant, so it must not return one.
        if (std::string(r.name).find("address") != std::string::npos) {
            EXPECT_EQ(model.reply_addrs.size(), handed_back) << r.name;   // not handed back
        }
        EXPECT_EQ(model.bad_frame_posts, 0) << r.name;
        if (std::string(r.name).find("preserved") != std::string::npos) {
            // The one extra request is the field get; a no-operation sent to a bad offset would
            // add another.
            EXPECT_EQ(model.requests.size(), window_posts + 1) << r.name;   // no no-operation
        }
        model.rewrite = nullptr;
        // Shows that the dropped reply left the queues usable, and the next line that the
        // timed-out wrapper was freed.
        EXPECT_EQ(iop_simple_cmd(sc, 0, 0xd1, 0, false, 100), 0) << r.name;
        EXPECT_EQ(free_wrappers(), wrappers) << r.name;
    }
}

}  // namespace
}  // namespace ioptest
