// The aac core, its containers as logical disks and its PCI front end over the board model:
// attach per register family, whole containers written and read back, the match table and
// front-end refusals, bring-up failures, hostile responses and queue indexes, a full
// queue 2, lost and late responses, the controller's own messages and requests, shutdown.
#include "tests/host/dev/storage/aac_fixture.h"

#include "core/kern_clock.h"
#include "sys/errno.h"

namespace aactest {
namespace {

// Drives the driver from probe to shutdown against the scripted board, checking console text,
// request results and the model's record of what it received. A test sets up volumes and start-up
// faults before attach(), because containers are discovered there, and turns on held responses or
// stalls afterwards. Table-driven tests call next_case() for a fresh board per row. Many cases end
// by counting free command blocks, which shows a block lost or freed twice.
class aac_test : public aac_fixture {};

// Runs the same writes and reads on both register layouts, so an offset wrong for one family shows
// up as a failed attach or transfer.
TEST_F(aac_test, each_family_attaches_and_carries_a_whole_container) {
    struct row {
        board b;
        const char* name;
    } rows[] = {{ADP_2622, "Adaptec ADP-2622"}, {AAC_364, "Adaptec AAC-364"}};
    for (const row& r : rows) {
        next_case();
        model.add_volume(0, 1024);
        // A gap in the container numbers: container 5 must become ld1 yet still be addressed as
        // unit 5. Type 4 is printed as RAID 5.
        model.add_volume(5, 64).type = 4;
        std::string text = attach(r.b);
        ASSERT_NE(sc, nullptr);
        EXPECT_TRUE(has(text, std::string("aac0 (root): ") + r.name + "\n")) << text;
        EXPECT_TRUE(has(text, "aac0: interrupting at irq 10\n")) << text;
        EXPECT_TRUE(has(text, "aac0: i960RX at 100MHz, 64MB cache, no battery support, kernel 2.4-7\n")) << text;
        EXPECT_TRUE(has(text, "ld0 at aac0 unit 0: Volume\n")) << text;
        EXPECT_TRUE(has(text, "ld1 at aac0 unit 5: RAID 5\n")) << text;
        EXPECT_TRUE(model.intr_enabled) << r.name;
        if (r.b.family == 0) {
            EXPECT_EQ(model.imask0, 0xffffffd9u);
        } else {
            EXPECT_EQ(model.ienable1, 0x26);
            EXPECT_EQ(model.idisable1, 0xffff);   // disabled first, while setting up
        }
        EXPECT_EQ(disk(0)->sc_ld.maxqueuecnt, 126);   // 252 shared by two containers

        std::vector<uint8_t> image(1024 * 512);
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 2654435761u) >> 11);
        for (size_t off = 0; off < image.size(); off += 65536) {
            // Starting 0x104 bytes into a page, 64 KiB touches 17 pages: 3836 bytes, fifteen pages
            // of 4096, then 260. That is the longest scatter list the model accepts.
            req& w = io(0, false, static_cast<int>(off / 512), 65536, 0x104, &image[off]);
            ASSERT_TRUE(w.done()) << r.name;
            ASSERT_EQ(w.b.b_error, 0) << r.name;
        }
        EXPECT_EQ(storagetest::fnv_checksum(model.volumes[0].media.data(), image.size()), storagetest::fnv_checksum(image.data(), image.size()));
        // The last write's FIB: block write of container 0, 64 KiB at 896, stable, 17 pieces.
        const std::vector<uint8_t>& f = model.fibs.back();
        EXPECT_EQ(f[0] | f[1] << 8, 0x10a5);
        EXPECT_EQ(f[4] | f[5] << 8, 500);
        EXPECT_EQ(f[32], 7);
        // Data starts at byte 32, so the block number is data word 2. The last of eight writes
        // starts at sector 7 * 128 = 896.
        EXPECT_EQ(f[40] | f[41] << 8, 896);
        EXPECT_EQ(f[44] | f[45] << 8 | f[46] << 16, 65536);
        EXPECT_EQ(f[48], 2);
        EXPECT_EQ(f[52], 17);
        // The header, six fixed words up to and including the piece count, and 17 address and
        // length pairs: 192 bytes.
        EXPECT_EQ(f[8] | f[9] << 8, 32 + 24 + 8 * 17);
        for (size_t off = 0; off < image.size(); off += 65536) {
            req& rd = io(0, true, static_cast<int>(off / 512), 65536, 0x104);
            ASSERT_TRUE(rd.done());
            EXPECT_EQ(rd.b.b_resid, 0);
            // The bytes around the buffer must survive, since it shares its first and last pages
            // with them.
            EXPECT_TRUE(rd.guards_intact());
            EXPECT_EQ(memcmp(rd.data, &image[off], 65536), 0) << r.name << " at " << off;
        }
        // No block may stay behind after the sixteen transfers.
        EXPECT_EQ(free_ccbs(), AAC_NCCBS);
    }
}

// Covers the driver's choice of boards by id, subsystem and class, then the attach failures that
// come before the board is spoken to.
TEST_F(aac_test, the_match_table_and_the_front_ends_refusals) {
    struct row {
        uint32_t id, subsys, class_reg;
        bool match;
    } rows[] = {
        {0x00011028, 0x00011028, 0x01040000, true},  {0x00021028, 0x00d91028, 0x01040000, true},
        {0x00021028, 0x00d01028, 0x01040000, false}, {0x02859005, 0x02869005, 0x01040000, true},
        {0x00461011, 0x10c2103c, 0x01040000, true},  {0x00461011, 0x10c3103c, 0x01040000, false},
        {0x02829005, 0x02829005, 0x0e000000, false},
    };
    int dev = 10;
    for (const row& r : rows) {
        // Each row sits at its own device number because the subsystem word is read from
        // configuration space through the tag, not passed in the attach arguments. The last row
        // has a supported board's ids and fails on its class alone.
        pci.add(0, dev, 0, r.id, r.class_reg).regs[0x2c / 4] = r.subsys;
        pci_attach_args a{};
        a.pa_id = r.id;
        a.pa_class = r.class_reg;
        a.pa_tag = pci_mode1_tag(0, dev, 0);
        EXPECT_EQ(aac_pci_match(nullptr, nullptr, &a), r.match ? 1 : 0) << std::hex << r.id << " " << r.subsys;
        if (r.match) {
            EXPECT_EQ(aac_pci_lookup(&a)->quirks, r.subsys == 0x13649005 ? AAC_QUIRK_FWVERSION : 0);
        }
        ++dev;
    }
    int quirked = 0;
    for (uint32_t sub : {0x03649005u, 0x03659005u, 0x13649005u, 0x13659005u, 0x10c2103cu}) {
        pci.add(0, dev, 0, 0x00461011, 0x01040000).regs[0x2c / 4] = sub;
        pci_attach_args a{};
        a.pa_id = 0x00461011;
        a.pa_tag = pci_mode1_tag(0, dev++, 0);
        // Summing the flags also proves that the other four boards have none set.
        quirked += aac_pci_lookup(&a)->quirks;
    }
    EXPECT_EQ(quirked, 1);                 // only the PERC 2/QC

    // Command 0x2 keeps only memory access, so bus mastering fails; 0x4 keeps only bus mastering,
    // so the window check fails; 0x6 keeps both and reaches the mapping step. No unmap is
    // expected, because nothing was mapped.
    struct refusal {
        uint32_t command;
        bool bar_fails;
        const char* message;
        int unmaps;
    } refusals[] = {
        {0x2, false, ": can't enable bus-master feature\n", 0},
        {0x4, false, ": memory window not available\n", 0},
        {0x6, true, ": can't find mem space\n", 0},
    };
    for (const refusal& f : refusals) {
        next_case();
        bar_map_fails() = f.bar_fails;
        std::string text = attach(ADP_2622, 0x01040000u, f.command);
        EXPECT_TRUE(has(text, f.message)) << text;
        EXPECT_EQ(bar_unmaps(), f.unmaps);
        // The softc exists even though the attach gave up, so its fields can be examined.
        EXPECT_EQ(sc->aac_ih, nullptr);
        EXPECT_TRUE(model.mailbox_commands.empty());   // nothing was asked of the board
    }
}

// Each row stops bring-up at a different step, and each must undo what the steps before it
// acquired.
TEST_F(aac_test, bring_up_failures_leave_no_handler_and_nothing_allocated) {
    struct row {
        const char* name;
        const char* message;
    } rows[] = {
        {"selftest", "aac0: FATAL: selftest failed\n"},
        {"panic", "aac0: FATAL: controller kernel panic\n"},
        {"never", "aac0: FATAL: controller not coming ready, status 0\n"},
        {"init", "aac0: error establishing init structure\n"},
        {"fwversion", "aac0: firmware version 1.3 not supported.\n"},
        {"fwread", "aac0: error reading firmware version\n"},
    };
    for (const row& r : rows) {
        next_case();
        std::string n = r.name;
        board b = ADP_2622;
        if (n == "selftest") model.fwstatus = 0x84;
        if (n == "panic") model.fwstatus = 0x100;
        if (n == "never") model.fwstatus = 0;
        // The same silent mailbox gives two messages: an ordinary board fails at the init
        // structure, while the PERC 2/QC fails earlier, when its firmware version is read.
        if (n == "init" || n == "fwread") model.sync_answers = false;
        if (n == "fwversion") {
            model.fw_major = '1';
            model.fw_minor = '3';
        }
        // Only this board's quirk makes the driver ask for the firmware version.
        if (n == "fwversion" || n == "fwread") b = PERC_2QC;
        std::string text = attach(b);
        EXPECT_TRUE(has(text, r.message)) << r.name << ": " << text;
        EXPECT_EQ(sc->aac_ih, nullptr) << r.name;
        // Unlike the refusals above, the window was already mapped here and has to be released
        // exactly once.
        EXPECT_EQ(bar_unmaps(), 1) << r.name;
        EXPECT_EQ(dma.maps_live, 0) << r.name;
        EXPECT_EQ(dma.mem_live, 0) << r.name;
        EXPECT_EQ(ld_cd.cd_ndevs, 0) << r.name;
        // Called directly, since no handler was established to call it.
        EXPECT_EQ(aac_intr(sc), 0) << r.name;   // never online: claims nothing
    }
}

// The size in a reply comes from the controller, so it may be reported but must not decide how
// much is copied.
TEST_F(aac_test, synchronous_replies_are_bound_to_the_frame_and_the_buffer) {
    // A container reply of the wrong size leaves the slot absent; a size field of 0xFFFF is
    // reported as such and copies no more than the caller's buffer.
    struct row {
        // The size reported is the field less the 32-byte header: 92 gives 60 and 0xffff gives
        // 65503. A field of 0 is smaller than the header and must come out as 0, not as a negative
        // or huge number.
        int container_size;
        int64_t field;
        const char* message;
    } rows[] = {
        {60, -1, "aac0: container info response wrong size (60 should be 100)\n"},
        {100, 0xffff, "aac0: container info response wrong size (65503 should be 100)\n"},
        {100, 0, "aac0: container info response wrong size (0 should be 100)\n"},
    };
    for (const row& r : rows) {
        next_case();
        model.add_volume(0, 64);
        model.container_reply_size = r.container_size;
        model.sync_reply_size_field = r.field;
        std::string text = attach();
        EXPECT_TRUE(has(text, r.message)) << text;
        // The slot is skipped, but the controller itself still comes online.
        EXPECT_EQ(sc->aac_nunits, 0);
        EXPECT_EQ(ld_cd.cd_ndevs, 0);
        EXPECT_TRUE(sc->aac_flags & AAC_ONLINE);
    }
    next_case();
    attach();
    model.sync_reply_size_field = 0xffff;
    // The driver is given bytes 50 to 89 of this buffer; the guards on either side show a copy
    // that runs over.
    std::vector<uint8_t> reply(600, GUARD);
    int size = 0;
    uint8_t one = 0;
    EXPECT_EQ(aac_sync_fib(sc, 703, 0, &one, 1, reply.data() + 50, 40, &size), 0);
    // The caller learns the claimed size, even though at most 40 bytes were stored.
    EXPECT_EQ(size, 0xffff - 32);
    for (size_t i = 0; i < 50; ++i) ASSERT_EQ(reply[i], GUARD) << i;
    for (size_t i = 90; i < reply.size(); ++i) ASSERT_EQ(reply[i], GUARD) << i;
    // One byte more than the 480 that fit in a FIB after its header.
    std::vector<uint8_t> big(481);
    EXPECT_EQ(aac_sync_fib(sc, 703, 0, big.data(), 481, nullptr, 0, &size), EINVAL);
    // A mailbox command the controller never finishes fails after its wait.
    model.sync_answers = false;
    uint32_t status;
    EXPECT_NE(aac_sync_cmd(sc, 0x11, 0, 0, 0, 0, &status), 0);
}

// A response carries an address and sender data, and both must lead to a posted block before
// anything is completed.
TEST_F(aac_test, responses_naming_no_posted_block_are_reported_and_dropped) {
    model.add_volume(0, 64);
    attach();
    // Keeps one genuine request outstanding, so a bad response that completed the wrong block
    // would be noticed.
    model.hold = true;
    req& r = io(0, true, 1, 512);
    ASSERT_EQ(model.held.size(), 1u);
    // Copied because release() removes the entry, and the same response is replayed later.
    auto real = model.held.front();
    uint32_t fibs = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sc->aac_fibs));
    struct row {
        uint32_t addr;
        const char* message;
    } rows[] = {
        {fibs + 100, "aac0: bad response address"},             // inside a FIB
        {fibs + AAC_FIBS_SIZE, "aac0: bad response address"},   // past the area
        {0, "aac0: bad response address"},
        {fibs + 512 * 200, "aac0: bad response sender data 0x00000000"},   // a free block's FIB
    };
    for (const row& w : rows) {
        size_t start = mark();
        model.respond_raw(512, w.addr);
        EXPECT_TRUE(has(console_since(start), w.message)) << std::hex << w.addr << " " << console_since(start);
        EXPECT_FALSE(r.done());
    }
    // Sender data naming another block than the FIB's.
    aac_fib* other = &sc->aac_fibs[3];
    // 5 * 40 is 200, or 0xc8, while the response names FIB 3; the two disagree, so the driver must
    // drop it.
    other->header.sender_data = 0x80000000u | 5 * 40;
    size_t start = mark();
    model.respond_raw(512, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(other)));
    EXPECT_TRUE(has(console_since(start), "aac0: bad response sender data 0x800000c8")) << console_since(start);
    model.hold = false;
    model.release();
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.b.b_error, 0);
    // The same response again ends nothing: its block is free.
    start = mark();
    model.respond_raw(real.first, real.second);
    EXPECT_TRUE(has(console_since(start), "aac0: bad response sender data")) << console_since(start);
    // Freeing the block again on the replayed response would make this count wrong.
    EXPECT_EQ(free_ccbs(), AAC_NCCBS);
    req& after = io(0, true, 2, 512);
    ASSERT_TRUE(after.done());
    EXPECT_EQ(memcmp(after.data, &model.volumes[0].media[1024], 512), 0);
}

// The controller can write the indexes, so the driver must check them before using them to walk or
// fill a queue.
TEST_F(aac_test, a_queue_index_above_its_entry_count_is_reported_and_the_queue_left_empty) {
    model.add_volume(0, 64);
    attach();
    uint32_t* q4 = model.qindex(4);
    uint32_t saved = q4[0];
    // Taking entries until the indexes meet would never end, as a consumer that wraps at 512
    // cannot reach 9999.
    q4[0] = 9999;
    // Set by hand, because no real response was queued to raise it.
    model.istatus |= 0x04;
    size_t start = mark();
    model.interrupt();                     // would otherwise walk the queue forever
    EXPECT_TRUE(has(console_since(start), "aac0: queue 4 index out of range (producer 9999, consumer 512, 512 entries)\n"))
        << console_since(start);
    q4[0] = saved;
    // Queue 2's consumer out of range: nothing can be posted; the request waits.
    uint32_t* q2 = model.qindex(2);
    uint32_t c2 = q2[1];
    // With a bad consumer index the driver cannot tell how much room is left, so the block stays
    // on its waiting list and the request does not fail.
    q2[1] = 9999;
    start = mark();
    req& r = io(0, true, 0, 512);
    EXPECT_FALSE(r.done());
    EXPECT_TRUE(has(console_since(start), "aac0: queue 2 index out of range")) << console_since(start);
    q2[1] = c2;
    ticks(1);
    // Passing null adds no block and just tries the waiting ones again.
    aac_ccb_enqueue(sc, nullptr);          // the next completion or post would do the same
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.b.b_error, 0);
    EXPECT_EQ(memcmp(r.data, model.volumes[0].media.data(), 512), 0);
}

// Checks that a full ring delays requests without losing or failing them.
TEST_F(aac_test, a_full_command_queue_keeps_blocks_until_responses_make_room) {
    model.add_volume(0, 64);
    attach();
    // A ring of 512 entries holds 511, because equal indexes mean empty. These 510 leave room for
    // one more.
    model.preload_queue2(510);
    req& a = io(0, true, 0, 512);          // the 511th entry: the queue is full
    req& b = io(0, true, 1, 512);
    req& c = io(0, true, 2, 512);
    // The blocks for b and c wait in the driver, not in the ring.
    EXPECT_EQ(sc->aac_ccb_queue != nullptr, true);
    EXPECT_FALSE(a.done());
    model.drain_queue2();                  // a answered; its response posts b and c
    // Bounded, so a block that is never posted fails the test and does not hang it.
    for (int i = 0; i < 4 && !c.done(); ++i) model.drain_queue2();
    for (req* r : {&a, &b, &c}) {
        ASSERT_TRUE(r->done());
        EXPECT_EQ(r->b.b_error, 0);
    }
    EXPECT_EQ(memcmp(c.data, &model.volumes[0].media[1024], 512), 0);
    EXPECT_EQ(free_ccbs(), AAC_NCCBS);
}

// A block whose request has timed out still belongs to the controller until its response arrives;
// reusing it earlier would let the late response complete another request.
TEST_F(aac_test, lost_responses_end_after_60_s_or_the_poll_and_the_late_one_only_frees) {
    model.add_volume(0, 64);
    attach();
    model.hold = true;
    req& r = io(0, false, 4, 512);
    // 55 s is short of the limit, and the further 10 s reach 65 s, leaving the periodic sweep time
    // to notice.
    ticks(55 * hz);
    EXPECT_FALSE(r.done());
    size_t start = mark();
    ticks(10 * hz);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.b.b_error, 5);
    EXPECT_TRUE(has(console_since(start), "aac0: command timed out\n"));
    // The request has ended, but its block is still out.
    EXPECT_EQ(free_ccbs(), AAC_NCCBS - 1);
    model.hold = false;
    model.release();
    // The late response returns the block without completing the request a second time.
    EXPECT_EQ(free_ccbs(), AAC_NCCBS);
    EXPECT_EQ(disk(0)->sc_ld.queuecnt, 0);

    model.hold = true;
    std::vector<uint8_t> data(512, 0x42);
    // The dump path polls for its answer, so it must give up by itself when the response is held,
    // and its block is kept out in the same way.
    EXPECT_EQ(disk(0)->sc_ld.dump(&disk(0)->sc_ld, data.data(), 9, 1), 1);
    EXPECT_EQ(free_ccbs(), AAC_NCCBS - 1);
    model.hold = false;
    model.release();
    EXPECT_EQ(free_ccbs(), AAC_NCCBS);
    EXPECT_EQ(disk(0)->sc_ld.dump(&disk(0)->sc_ld, data.data(), 10, 1), 0);
    // Sector 10 begins at byte 5120; the write shows that the dump path works again after its
    // timeout.
    EXPECT_EQ(memcmp(&model.volumes[0].media[10 * 512], data.data(), 512), 0);
}

TEST_F(aac_test, a_failed_command_prints_its_status_text) {
    model.add_volume(0, 64).fail_status = 5;
    // A status without a text of its own, which must fall back to the general message.
    model.add_volume(1, 64).fail_status = 4242;
    attach();
    size_t start = mark();
    req& r = io(0, true, 0, 512);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.b.b_error, 5);
    // The whole 512 bytes count as not transferred.
    EXPECT_EQ(r.b.b_resid, 512);
    req& q = io(1, true, 0, 512);
    ASSERT_TRUE(q.done());
    std::vector<uint8_t> data(512);
    EXPECT_EQ(disk(0)->sc_ld.dump(&disk(0)->sc_ld, data.data(), 0, 1), EIO);
    std::string text = console_since(start);
    EXPECT_TRUE(has(text, "ld0: I/O error: I/O error\n")) << text;
    EXPECT_TRUE(has(text, "ld1: I/O error: unknown command status\n")) << text;
    EXPECT_EQ(free_ccbs(), AAC_NCCBS);
}

// Running out of blocks must delay a request, not fail it.
TEST_F(aac_test, requests_without_a_free_block_wait_for_one) {
    model.add_volume(0, 64);
    model.add_volume(1, 64);
    model.add_volume(2, 64);
    attach();
    // 252 divided among three containers.
    EXPECT_EQ(disk(2)->sc_ld.maxqueuecnt, 84);
    // Emptied by hand, so the next request finds no block whatever the per-disk limit allows.
    std::vector<aac_ccb*> taken;
    while (aac_ccb* c = aac_ccb_get(sc, 0)) taken.push_back(c);
    req& a = io(1, true, 0, 512);
    req& b = io(1, true, 1, 512);
    EXPECT_FALSE(a.done());
    EXPECT_EQ(a.b.b_flags & B_ERROR, 0u);
    // A single returned block is enough for both: it starts a, whose completion frees it again for
    // b.
    aac_ccb_put(sc, taken.back());
    taken.pop_back();
    ASSERT_TRUE(a.done());
    ASSERT_TRUE(b.done());
    EXPECT_EQ(b.b.b_error, 0);
    for (aac_ccb* c : taken) aac_ccb_put(sc, c);
    EXPECT_EQ(free_ccbs(), AAC_NCCBS);
}

// Covers what the controller starts on its own: log text, requests on queue 0, and a request at an
// impossible address.
TEST_F(aac_test, the_controllers_messages_and_requests) {
    attach(AAC_364);
    size_t start = mark();
    model.log_message("battery low\n");
    EXPECT_EQ(console_since(start), "aac0: WARNING: adapter logged message:\naac0:     battery low\n");
    start = mark();
    model.log_message("");
    EXPECT_EQ(console_since(start), "");
    // The model stores the first 256 characters, so the driver must stop at the buffer's end and
    // not look for a zero.
    std::string full(300, 'x');            // fills the buffer: no terminator
    start = mark();
    model.log_message(full);
    EXPECT_EQ(console_since(start), "aac0: WARNING: adapter logged message:\naac0:     " + std::string(256, 'x'));
    start = mark();
    // Command 700 is accepted without a word. The mark is not moved before the next request, so
    // the final text also proves this one printed nothing.
    model.request(1, 700);
    EXPECT_EQ(console_since(start), "");
    model.request(2, 123);
    EXPECT_EQ(console_since(start), "aac0: unknown command from controller\n");
    start = mark();
    // The address lies outside the common area and must be rejected before it is used as a
    // pointer.
    model.request_raw(0x10);
    EXPECT_TRUE(has(console_since(start), "aac0: bad request address 0x00000010\n")) << console_since(start);
}

// Containers have to be closed before the controller is halted, so the order of the two commands
// matters.
TEST_F(aac_test, shutdown_closes_the_containers_and_halts_each_online_controller) {
    model.add_volume(0, 64);
    attach();
    // Forgets the attach-time commands, so the lists below hold just those sent by the shutdown.
    model.sync_commands.clear();
    model.sync_data.clear();
    aac_shutdown(nullptr);
    ASSERT_EQ(model.sync_commands, (std::vector<uint16_t>{500, 702}));
    // Two little-endian words: 5, then all ones.
    EXPECT_EQ(model.sync_data[0], (std::vector<uint8_t>{5, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}));
    EXPECT_EQ(model.sync_data[1], (std::vector<uint8_t>{0, 0, 0, 0}));
    // A controller that stops answering must yield a message, and the shutdown must still return.
    model.sync_answers = false;
    size_t start = mark();
    aac_shutdown(nullptr);
    EXPECT_TRUE(has(console_since(start), "aac0: unable to halt controller\n"));
}

}  // namespace
}  // namespace aactest
