// OHCI pipes and transfers through the controller model: the descriptor chains of control,
// bulk and interrupt transfers, their lengths, toggles and completion, interrupt placement
// in the tree, isochronous descriptors, failed starts, and what polling does.
#include "tests/host/dev/usb/ohci/ohci_fixture.h"

#include <set>
#include <sstream>

#include "tests/host/support/fibers.h"
#include "tests/host/support/intr_model.h"

#include "core/kern_clock.h"
#include "dev/usb/usb_mem.h"

namespace ohcitest {
namespace {

template <class T>
T* at(uint32_t a) { return reinterpret_cast<T*>(static_cast<uintptr_t>(a)); }

class ohci_xfer_test : public ohci_test {
protected:
    void SetUp() override {
        ohci_test::SetUp();
        ASSERT_EQ(init(), USBD_NORMAL_COMPLETION);
        sc->sc_addr = 1;                   // the root hub's
        dev = device(2);
    }
    // The general descriptors queued on a pipe's endpoint, head to tail (not the tail).
    std::vector<ohci_td*> queued(usb_pipe* p) {
        std::vector<ohci_td*> v;
        ohci_ed& ed = reinterpret_cast<ohci_pipe*>(p)->sed->ed;
        for (uint32_t a = ed.ed_headp & OHCI_HEADMASK; a != (ed.ed_tailp & OHCI_HEADMASK) && v.size() < 16;
             a = at<ohci_td>(a)->td_nexttd)
            v.push_back(at<ohci_td>(a));
        return v;
    }
    static uint32_t td_len(const ohci_td* t) { return t->td_cbp == 0 ? 0 : t->td_be - t->td_cbp + 1; }
    ohci_ed& ed_of(usb_pipe* p) { return reinterpret_cast<ohci_pipe*>(p)->sed->ed; }

    usb_device* dev = nullptr;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

TEST_F(ohci_xfer_test, bulk_chain_at_page_offset) {
    // 10,000 bytes whose DMA address is 0x100 into a page, 64-byte packets: 8192 - 256 =
    // 7936 bytes up to the end of the second page, then the 2064 that remain.
    for (uint8_t epaddr : {uint8_t{0x02}, uint8_t{UE_DIR_IN | 0x02}}) {
        bool in = ue_is_in(epaddr);
        hc.packets.clear();
        done.clear();
        usb_pipe* p = open(dev, epaddr, UE_BULK, 64);
        ASSERT_NE(p, nullptr);
        int tds = free_tds();
        usb_xfer* x = xfer(p, 10000, USBD_NO_COPY);
        ASSERT_NE(usbd_alloc_buffer(x, 10000 + 0x100), nullptr);
        x->dmabuf.offs += 0x100;
        ASSERT_EQ(ohci_page_offset(usb_dmaaddr(&x->dmabuf)), 0x100u);
        std::vector<uint8_t> data = pattern(10000);
        if (!in) memcpy(usb_kernaddr(&x->dmabuf), data.data(), data.size());
        std::vector<uint8_t> got;
        hc.device = [&](const packet& pk) {
            answer a;
            if (in) a.in.assign(data.begin() + static_cast<long>(got.size()),
                                data.begin() + static_cast<long>(got.size() + pk.len));
            got.insert(got.end(), in ? a.in.begin() : pk.out.begin(), in ? a.in.end() : pk.out.end());
            return a;
        };
        ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
        std::vector<ohci_td*> q = queued(p);
        ASSERT_EQ(q.size(), 2u);
        EXPECT_EQ(td_len(q[0]), 7936u);
        EXPECT_EQ(td_len(q[1]), 2064u);
        EXPECT_EQ(q[0]->td_flags & OHCI_TD_DP_MASK, in ? OHCI_TD_IN : OHCI_TD_OUT);
        EXPECT_EQ(q[0]->td_flags & OHCI_TD_DI_MASK, OHCI_TD_NOINTR);
        EXPECT_EQ(q[1]->td_flags & OHCI_TD_DI_MASK, ohci_td_set_di(1));
        EXPECT_EQ(hc.cmdstatus & OHCI_BLF, OHCI_BLF);
        run(2);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, USBD_NORMAL_COMPLETION);
        EXPECT_EQ(done[0].actlen, 10000u);
        EXPECT_EQ(got, data);
        if (in) {
            EXPECT_EQ(memcmp(usb_kernaddr(&x->dmabuf), data.data(), data.size()), 0);
        }
        EXPECT_EQ(free_tds(), tds);
        EXPECT_EQ(x->hcpriv, nullptr);
        x->dmabuf.offs -= 0x100;
        (void)usbd_free_xfer(x);
        close(p);
    }
}

TEST_F(ohci_xfer_test, bulk_lengths) {
    struct length_case {
        const char* name;
        uint32_t len;
        uint16_t flags;
        std::vector<uint32_t> tds;         // descriptor lengths before the tail
    };
    const length_case cases[] = {
        {"a multiple of the packet size with force-short", 128, USBD_FORCE_SHORT_XFER, {128, 0}},
        {"a multiple of the packet size", 128, 0, {128}},
        {"not a multiple, force-short", 100, USBD_FORCE_SHORT_XFER, {100}},
        {"zero length is one zero-length packet", 0, 0, {0}},
        {"three pages", 20000, 0, {8192, 8192, 3616}},
    };
    usb_pipe* p = open(dev, 0x02, UE_BULK, 64);
    for (const auto& c : cases) {
        done.clear();
        hc.packets.clear();
        int tds = free_tds();
        usb_xfer* x = xfer(p, c.len, c.flags);
        ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS) << c.name;
        std::vector<uint32_t> lens;
        for (ohci_td* t : queued(p)) lens.push_back(td_len(t));
        EXPECT_EQ(lens, c.tds) << c.name;
        run(2);
        ASSERT_EQ(done.size(), 1u) << c.name;
        EXPECT_EQ(done[0].status, USBD_NORMAL_COMPLETION) << c.name;
        EXPECT_EQ(done[0].actlen, c.len) << c.name;
        EXPECT_EQ(hc.packets.size(), c.tds.size()) << c.name;
        EXPECT_EQ(free_tds(), tds) << c.name;
        (void)usbd_free_xfer(x);
    }
}

TEST_F(ohci_xfer_test, control_read_and_write) {
    usb_pipe* p = open(dev, 0, UE_CONTROL, 8);
    ASSERT_NE(p, nullptr);
    std::vector<uint8_t> ddesc = pattern(18, 0x12);
    hc.device = [&](const packet& pk) {
        answer a;
        if (pk.pid == OHCI_TD_IN && pk.len != 0) a.in = ddesc;
        return a;
    };
    // A control read of 18 bytes on an 8-byte endpoint: one data descriptor (the controller
    // splits packets), DATA1, then an OUT status stage with DATA1.
    usb_device_request req;
    usb_fill_request(&req, UT_READ_DEVICE, UR_GET_DESCRIPTOR, UDESC_DEVICE << 8, 0, 18);
    usb_xfer* x = request(p, req);
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    EXPECT_EQ(hc.cmdstatus & OHCI_CLF, OHCI_CLF);
    run(2);
    ASSERT_EQ(hc.packets.size(), 3u);
    EXPECT_EQ(hc.packets[0].pid, OHCI_TD_SETUP);
    EXPECT_EQ(hc.packets[0].toggle, 0);
    EXPECT_EQ(hc.packets[0].out, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&req), reinterpret_cast<uint8_t*>(&req) + 8));
    EXPECT_EQ(hc.packets[1].pid, OHCI_TD_IN);
    EXPECT_EQ(hc.packets[1].len, 18u);
    EXPECT_EQ(hc.packets[1].toggle, 1);
    EXPECT_EQ(hc.packets[2].pid, OHCI_TD_OUT);
    EXPECT_EQ(hc.packets[2].len, 0u);
    EXPECT_EQ(hc.packets[2].toggle, 1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, USBD_NORMAL_COMPLETION);
    EXPECT_EQ(done[0].actlen, 18u);                 // the SETUP bytes do not count
    EXPECT_EQ(buffer(x), ddesc);
    (void)usbd_free_xfer(x);

    // No data: SETUP, then an IN status stage; the address the device was given is used.
    hc.packets.clear();
    done.clear();
    dev->address = 5;
    usb_fill_request(&req, UT_WRITE_DEVICE, UR_SET_CONFIG, 1, 0, 0);
    x = request(p, req);
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    run(2);
    ASSERT_EQ(hc.packets.size(), 2u);
    EXPECT_EQ(hc.packets[0].addr, 5);
    EXPECT_EQ(hc.packets[1].pid, OHCI_TD_IN);
    EXPECT_EQ(hc.packets[1].toggle, 1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, USBD_NORMAL_COMPLETION);
    (void)usbd_free_xfer(x);
}

TEST_F(ohci_xfer_test, short_reads_and_what_the_controller_says_is_left) {
    struct short_case {
        const char* name;
        uint16_t flags;
        size_t device_bytes;
        uint32_t lie_cbp_from_start;       // 0: the true current pointer
        usbd_status status;
        uint32_t actlen;
    };
    const short_case cases[] = {
        {"100 of 512, short allowed", USBD_SHORT_XFER_OK, 100, 0, USBD_NORMAL_COMPLETION, 100},
        {"100 of 512, short not allowed: underrun", 0, 100, 0, USBD_IOERROR, 0},
        {"current pointer past the end counts no more than asked", USBD_SHORT_XFER_OK, 100, 512 + 40,
         USBD_NORMAL_COMPLETION, 512},
        {"current pointer before the start counts nothing", USBD_SHORT_XFER_OK, 100, 0xfffff000u,
         USBD_NORMAL_COMPLETION, 0},
    };
    usb_pipe* p = open(dev, UE_DIR_IN | 1, UE_BULK, 64);
    for (const auto& c : cases) {
        done.clear();
        usb_xfer* x = xfer(p, 512, c.flags);
        hc.device = [&](const packet&) { return answer{reply::ack, pattern(c.device_bytes)}; };
        ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS) << c.name;
        if (c.lie_cbp_from_start != 0) hc.lie_cbp = usb_dmaaddr(&x->dmabuf) + c.lie_cbp_from_start;
        run(2);
        ASSERT_EQ(done.size(), 1u) << c.name;
        EXPECT_EQ(done[0].status, c.status) << c.name;
        EXPECT_EQ(done[0].actlen, c.actlen) << c.name;
        (void)usbd_free_xfer(x);
        ed_of(p).ed_headp &= ~OHCI_HALTED;
    }
}

TEST_F(ohci_xfer_test, stall_skips_the_rest_of_the_transfer) {
    usb_pipe* p = open(dev, UE_DIR_IN | 1, UE_BULK, 64);
    ed_of(p).ed_headp |= OHCI_TOGGLECARRY;
    int tds = free_tds();
    usb_xfer* x = xfer(p, 20000);
    hc.device = [](const packet&) { return with(reply::stall); };
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    ASSERT_EQ(queued(p).size(), 3u);
    hc.writes.clear();
    run(2);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, USBD_STALLED);
    EXPECT_EQ(hc.packets.size(), 1u);
    // The endpoint restarts at the tail: no halt, no toggle carry, nothing of the transfer.
    ohci_ed& ed = ed_of(p);
    EXPECT_EQ(ed.ed_headp, ed.ed_tailp);
    EXPECT_EQ(ed.ed_headp & (OHCI_HALTED | OHCI_TOGGLECARRY), 0u);
    EXPECT_EQ(free_tds(), tds);
    EXPECT_EQ(hc.write_count(OHCI_COMMAND_STATUS, OHCI_CLF), 1);
    // The next transfer runs.
    done.clear();
    hc.device = [](const packet&) { return answer{reply::ack, pattern(10)}; };
    usb_xfer* y = xfer(p, 10);
    ASSERT_EQ(usbd_transfer(y), USBD_IN_PROGRESS);
    run(2);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].xfer, y);
    EXPECT_EQ(done[0].status, USBD_NORMAL_COMPLETION);
}

TEST_F(ohci_xfer_test, done_queue_is_processed_oldest_first) {
    usb_pipe* a = open(dev, 0x01, UE_BULK, 64);
    usb_pipe* b = open(dev, 0x02, UE_BULK, 64);
    usb_xfer* xa = xfer(a, 10);
    usb_xfer* xb = xfer(b, 10);
    ASSERT_EQ(usbd_transfer(xa), USBD_IN_PROGRESS);
    ASSERT_EQ(usbd_transfer(xb), USBD_IN_PROGRESS);
    hc.tick();                             // both retire in one frame, one done queue
    ASSERT_EQ(hc.packets.size(), 2u);
    interrupt();
    soft();
    ASSERT_EQ(done.size(), 2u);
    // The controller ran them in list order; they complete in that order.
    usb_xfer* first = hc.packets[0].ep == 1 ? xa : xb;
    EXPECT_EQ(done[0].xfer, first);
    EXPECT_EQ(done[1].xfer, first == xa ? xb : xa);
}

TEST_F(ohci_xfer_test, interrupt_endpoints_in_the_tree) {
    // Interval 10 places at the level of 8 (nodes 7-14), each node covering 4 of 32 slots;
    // the least loaded node wins.
    std::vector<usb_pipe*> pipes;
    std::set<int> nodes;
    for (int i = 0; i < 8; ++i) {
        usb_pipe* p = open(dev, static_cast<uint8_t>(UE_DIR_IN | (i + 1)), UE_INTERRUPT, 8, 10);
        ASSERT_NE(p, nullptr);
        auto* op = reinterpret_cast<ohci_pipe*>(p);
        EXPECT_EQ(op->u.intr.nslots, 4);
        EXPECT_GE(op->u.intr.pos, 7);
        EXPECT_LE(op->u.intr.pos, 14);
        EXPECT_EQ(sc->sc_eds[op->u.intr.pos]->next, op->sed);
        nodes.insert(op->u.intr.pos);
        pipes.push_back(p);
    }
    EXPECT_EQ(nodes.size(), 8u);
    for (uint32_t bw : sc->sc_bws) EXPECT_EQ(bw, 1u);
    struct ival_case {
        uint8_t ival;
        int lo, hi, slots;
    };
    for (const auto& c : {ival_case{1, 0, 0, 32}, ival_case{255, 31, 62, 1}, ival_case{3, 1, 2, 16}}) {
        usb_pipe* p = open(dev, UE_DIR_IN | 12, UE_INTERRUPT, 8, c.ival);
        auto* op = reinterpret_cast<ohci_pipe*>(p);
        EXPECT_GE(op->u.intr.pos, c.lo) << int(c.ival);
        EXPECT_LE(op->u.intr.pos, c.hi) << int(c.ival);
        EXPECT_EQ(op->u.intr.nslots, c.slots) << int(c.ival);
        close(p);
    }
    for (usb_pipe* p : pipes) close(p);
    for (uint32_t bw : sc->sc_bws) EXPECT_EQ(bw, 0u);
    for (int i = 0; i < OHCI_NO_EDS; ++i) {
        ohci_soft_ed* parent = i == 0 ? sc->sc_isoc_head : sc->sc_eds[(i - 1) / 2];
        EXPECT_EQ(sc->sc_eds[i]->next, parent);
    }
    // Interval 0 is refused, and the pipe's descriptors go back.
    int eds = free_eds(), tds = free_tds();
    usbd_status err;
    EXPECT_EQ(open(dev, UE_DIR_IN | 1, UE_INTERRUPT, 8, 0, &err), nullptr);
    EXPECT_EQ(err, USBD_INVAL);
    EXPECT_THAT(console_since_setup(), ::testing::HasSubstr("ohci_setintr: 0 interval\n"));
    EXPECT_EQ(free_eds(), eds);
    EXPECT_EQ(free_tds(), tds);
}

TEST_F(ohci_xfer_test, repeating_interrupt_transfer_is_rearmed) {
    usb_pipe* p = open(dev, UE_DIR_IN | 1, UE_INTERRUPT, 8, 1);
    usb_xfer* x = xfer(p, 8, USBD_SHORT_XFER_OK);
    p->intrxfer = x;
    p->repeat = 1;
    int reports = 0;
    hc.device = [&](const packet&) {
        ++reports;
        return answer{reply::ack, std::vector<uint8_t>(reports == 2 ? 3 : 8, static_cast<uint8_t>(reports))};
    };
    int tds = free_tds();
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    run(3);
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].actlen, 8u);
    EXPECT_EQ(done[1].actlen, 3u);
    EXPECT_EQ(done[2].actlen, 8u);
    for (const auto& d : done) EXPECT_EQ(d.status, USBD_NORMAL_COMPLETION);
    EXPECT_EQ(buffer(x)[0], 3);
    // Each re-arm takes the old tail and one new descriptor: the pool is where it was, plus
    // the one queued descriptor.
    EXPECT_EQ(free_tds(), tds - 1);
    EXPECT_EQ(queued(p).size(), 1u);
    EXPECT_TRUE(usb_xfer_queue::linked(x));

    // Aborting the pipe sleeps until the soft interrupt has run: in a process.
    hc.device = [](const packet&) { return with(reply::nak); };
    done.clear();
    in_process([&] { (void)usbd_abort_pipe(p); });
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, USBD_CANCELLED);
    EXPECT_EQ(p->intrxfer, x) << "still the pipe's: its close frees it";
    EXPECT_TRUE(p->queue.empty());
    EXPECT_EQ(free_tds(), tds);
    EXPECT_EQ(ed_of(p).ed_headp & OHCI_HEADMASK, ed_of(p).ed_tailp);
    EXPECT_FALSE(ed_of(p).ed_flags & OHCI_ED_SKIP);
    (void)usbd_free_xfer(x);
}

TEST_F(ohci_xfer_test, failed_starts_leave_nothing_queued) {
    usb_pipe* p = open(dev, 0x02, UE_BULK, 64);
    // A dying controller.
    sc->sc_dying = 1;
    usb_xfer* x = xfer(p, 10);
    EXPECT_EQ(usbd_transfer(x), USBD_IOERROR);
    EXPECT_TRUE(p->queue.empty());
    EXPECT_EQ(p->running, 0);
    sc->sc_dying = 0;
    // No descriptor to be had: the endpoint is as it was.
    spl_guard s(IPL_USB);
    std::vector<ohci_soft_td*> taken;
    while (sc->sc_freetds != nullptr) taken.push_back(ohci_alloc_std(sc));
    s.restore();
    uint32_t tail = ed_of(p).ed_tailp;
    dma.fail_alloc = 1;
    EXPECT_EQ(usbd_transfer(x), USBD_NOMEM);
    EXPECT_TRUE(p->queue.empty());
    EXPECT_EQ(p->running, 0);
    EXPECT_EQ(ed_of(p).ed_tailp, tail);
    EXPECT_TRUE(done.empty());
    {
        spl_guard s2(IPL_USB);
        for (ohci_soft_td* t : taken) ohci_free_std(sc, t);
    }
    // And then it works.
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    run(2);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, USBD_NORMAL_COMPLETION);
}

TEST_F(ohci_xfer_test, packet_size_zero_is_refused) {
    int eds = free_eds(), tds = free_tds();
    for (uint8_t type : {uint8_t{UE_BULK}, uint8_t{UE_INTERRUPT}, uint8_t{UE_CONTROL}}) {
        usbd_status err;
        EXPECT_EQ(open(dev, type == UE_CONTROL ? 0 : 0x81, type, 0, 8, &err), nullptr) << int(type);
        EXPECT_EQ(err, USBD_INVAL);
    }
    EXPECT_EQ(free_eds(), eds);
    EXPECT_EQ(free_tds(), tds);
}

TEST_F(ohci_xfer_test, timeout_aborts_in_the_task_thread) {
    // The SETUP stage is taken, the data stage never answers: the first descriptor retires
    // before the timeout, and the abort must free only what is left.
    usb_pipe* p = open(dev, 0, UE_CONTROL, 8);
    hc.device = [](const packet& pk) { return pk.pid == OHCI_TD_SETUP ? answer{} : with(reply::nak); };
    int tds = free_tds();
    usb_device_request req;
    usb_fill_request(&req, UT_READ_DEVICE, UR_GET_DESCRIPTOR, UDESC_DEVICE << 8, 0, 18);
    usb_xfer* x = request(p, req, 0, 100);
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    run(3);
    EXPECT_TRUE(done.empty());
    ASSERT_EQ(hc.packets.size(), 1u);
    // The callout only queues the abort for "usbtask".
    hosted::clock_tick(100 * hz / 1000 + 1);
    EXPECT_TRUE(done.empty());
    ASSERT_EQ(svc().tasks.size(), 1u);
    run_tasks();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, USBD_TIMEOUT);
    EXPECT_EQ(free_tds(), tds);
    EXPECT_EQ(ed_of(p).ed_headp & OHCI_HEADMASK, ed_of(p).ed_tailp);
    EXPECT_FALSE(ed_of(p).ed_flags & OHCI_ED_SKIP);
    // The pipe carries on.
    done.clear();
    hc.device = nullptr;
    usb_fill_request(&req, UT_WRITE_DEVICE, UR_SET_CONFIG, 1, 0, 0);
    usb_xfer* y = request(p, req);
    ASSERT_EQ(usbd_transfer(y), USBD_IN_PROGRESS);
    run(2);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, USBD_NORMAL_COMPLETION);
}

TEST_F(ohci_xfer_test, aborts) {
    // Aborting a pipe: the started transfer is taken out of the schedule (sleeping until the
    // soft interrupt ran), the one queued behind it never reaches the controller.
    usb_pipe* p = open(dev, UE_DIR_IN | 1, UE_BULK, 64);
    hc.device = [](const packet&) { return with(reply::nak); };
    int tds = free_tds();
    usb_xfer* first = xfer(p, 300);
    usb_xfer* second = xfer(p, 300);
    ASSERT_EQ(usbd_transfer(first), USBD_IN_PROGRESS);
    ASSERT_EQ(usbd_transfer(second), USBD_IN_PROGRESS);
    run(2);
    uint64_t waited = svc().delay_ms;
    in_process([&] { (void)usbd_abort_pipe(p); });
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].xfer, first);
    EXPECT_EQ(done[1].xfer, second);
    for (const auto& d : done) EXPECT_EQ(d.status, USBD_CANCELLED);
    EXPECT_EQ(free_tds(), tds);
    EXPECT_EQ(ed_of(p).ed_headp & OHCI_HEADMASK, ed_of(p).ed_tailp);
    EXPECT_FALSE(ed_of(p).ed_flags & OHCI_ED_SKIP);
    EXPECT_EQ(svc().delay_ms - waited, 20u);   // one wait for the controller, for the started one

    // A transfer at the head that never got descriptors is ended in software at once (this
    // runs outside any process: a sleep would fail the test).
    done.clear();
    usb_xfer* x = xfer(p, 8);
    ASSERT_EQ(usb_insert_transfer(x), USBD_NORMAL_COMPLETION);
    p->methods->abort(x);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, USBD_CANCELLED);
    EXPECT_TRUE(p->queue.empty());
    EXPECT_EQ(free_tds(), tds);

    // The done methods leave a transfer without descriptors alone.
    usb_xfer* y = xfer(p, 8);
    y->pipe->methods->done(y);
    EXPECT_EQ(free_tds(), tds);
}

TEST_F(ohci_xfer_test, polled_transfers_finish_inside_their_start) {
    usb_pipe* c = open(dev, 0, UE_CONTROL, 8);
    usb_pipe* b = open(dev, 0x02, UE_BULK, 64);
    sc->sc_bus.use_polling = 1;
    // Bulk waits too: a synchronous bulk transfer on a polled bus is done when its start returns.
    usb_xfer* x = xfer(b, 300, USBD_SYNCHRONOUS, 50);
    EXPECT_EQ(usbd_transfer(x), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(x->actlen, 300u);
    // One that never finishes is stopped like an abort, busy-waiting, and ends TIMEOUT with
    // its descriptors gone.
    hc.device = [](const packet& pk) { return pk.pid == OHCI_TD_SETUP ? answer{} : with(reply::nak); };
    int tds = free_tds();
    usb_device_request req;
    usb_fill_request(&req, UT_READ_DEVICE, UR_GET_DESCRIPTOR, UDESC_DEVICE << 8, 0, 18);
    usb_xfer* y = request(c, req, USBD_SYNCHRONOUS, 20);
    EXPECT_EQ(usbd_transfer(y), USBD_TIMEOUT);
    EXPECT_EQ(free_tds(), tds);
    EXPECT_EQ(ed_of(c).ed_headp & OHCI_HEADMASK, ed_of(c).ed_tailp);
    EXPECT_TRUE(svc().tasks.empty());
    sc->sc_bus.use_polling = 0;
}

TEST_F(ohci_xfer_test, isochronous_descriptors) {
    usb_pipe* p = open(dev, UE_DIR_IN | 3, UE_ISOCHRONOUS, 192);
    ASSERT_NE(p, nullptr);
    auto* op = reinterpret_cast<ohci_pipe*>(p);
    EXPECT_EQ(sc->sc_isoc_head->next, op->sed);
    EXPECT_EQ(op->sed->ed.ed_flags & (OHCI_ED_FORMAT_ISO | OHCI_ED_DIR_MASK), OHCI_ED_FORMAT_ISO | OHCI_ED_DIR_IN);
    usb_xfer* x = usbd_alloc_xfer(dev);
    ASSERT_NE(usbd_alloc_buffer(x, 1000), nullptr);
    uint16_t frlen[10];
    for (auto& f : frlen) f = 100;
    usbd_setup_isoc_xfer(x, p, nullptr, frlen, 10, USBD_NO_COPY, nullptr);
    at<ohci_hcca>(hc.hcca)->hcca_frame_number = 40;
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    // Eight frames to a descriptor: two descriptors, the last one completes the transfer.
    auto* first = static_cast<ohci_soft_itd*>(x->hcpriv);
    ASSERT_NE(first, nullptr);
    ohci_soft_itd* second = first->nextitd;
    EXPECT_EQ(ohci_itd_get_fc(first->itd.itd_flags), 8u);
    EXPECT_EQ(ohci_itd_get_sf(first->itd.itd_flags), 45u);
    EXPECT_EQ(first->itd.itd_flags & 0x00e00000, ohci_itd_set_di(6));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(first->itd.itd_offset[i], 0xe000 | (i * 100)) << i;
    EXPECT_EQ(first->flags, 0);
    EXPECT_EQ(ohci_itd_get_fc(second->itd.itd_flags), 2u);
    EXPECT_EQ(ohci_itd_get_sf(second->itd.itd_flags), 53u);
    EXPECT_EQ(second->flags, OHCI_CALL_DONE);
    EXPECT_EQ(second->itd.itd_flags & 0x00e00000, 0u);
    EXPECT_EQ(second->nextitd, op->tail.itd);
    EXPECT_EQ(op->u.iso.inuse, 10);
    EXPECT_EQ(op->u.iso.next, 55);
    run(3);
    EXPECT_EQ(x->status, USBD_NORMAL_COMPLETION);
    EXPECT_EQ(x->actlen, 1000u);
    EXPECT_EQ(op->u.iso.inuse, 0);
    EXPECT_EQ(x->hcpriv, nullptr);
    EXPECT_EQ(hc.packets.size(), 2u);
    // Closing unlinks the endpoint once; the list is whole afterwards.
    close(p);
    EXPECT_EQ(sc->sc_isoc_head->next, nullptr);
    (void)usbd_free_xfer(x);
}

TEST_F(ohci_xfer_test, isochronous_abort_and_errors) {
    usb_pipe* p = open(dev, 0x04, UE_ISOCHRONOUS, 192);
    auto* op = reinterpret_cast<ohci_pipe*>(p);
    auto free_itds = [&] {
        int n = 0;
        for (ohci_soft_itd* i = sc->sc_freeitds; i != nullptr; i = i->nextitd) ++n;
        return n;
    };
    uint16_t frlen[4] = {50, 50, 50, 50};
    usb_xfer* x = usbd_alloc_xfer(dev);
    ASSERT_NE(usbd_alloc_buffer(x, 200), nullptr);
    int itds = free_itds();

    // Cancelled before the controller got to it: off the endpoint, descriptors back, done.
    usbd_setup_isoc_xfer(x, p, nullptr, frlen, 4, USBD_NO_COPY, nullptr);
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    EXPECT_EQ(free_itds(), itds - 1);
    p->methods->abort(x);                  // does not sleep
    EXPECT_EQ(x->status, USBD_CANCELLED);
    EXPECT_TRUE(x->done);
    EXPECT_EQ(op->sed->ed.ed_headp & OHCI_HEADMASK, op->sed->ed.ed_tailp);
    EXPECT_FALSE(op->sed->ed.ed_flags & OHCI_ED_SKIP);
    EXPECT_EQ(free_itds(), itds);
    // A transfer that already ended is left alone.
    p->methods->abort(x);
    EXPECT_THAT(console_since_setup(), ::testing::HasSubstr("ohci_device_isoc_abort: early return\n"));

    // An error on a descriptor ends the transfer and takes the rest off the endpoint.
    uint16_t many[12];
    for (auto& f : many) f = 10;
    usbd_setup_isoc_xfer(x, p, nullptr, many, 12, USBD_NO_COPY, nullptr);
    hc.device = [](const packet&) {
        answer a = with(reply::error);
        a.cc = OHCI_CC_DATA_OVERRUN;
        return a;
    };
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    hc.tick();                             // runs the first descriptor only
    interrupt();
    soft();
    EXPECT_EQ(x->status, USBD_IOERROR);
    EXPECT_EQ(op->u.iso.inuse, 0);
    EXPECT_EQ(op->sed->ed.ed_headp & OHCI_HEADMASK, op->sed->ed.ed_tailp);
    EXPECT_EQ(free_itds(), itds);
    close(p);
    (void)usbd_free_xfer(x);
}

TEST_F(ohci_xfer_test, timeout_on_a_dying_controller_ends_at_once) {
    usb_pipe* p = open(dev, UE_DIR_IN | 1, UE_BULK, 64);
    hc.device = [](const packet&) { return with(reply::nak); };
    usb_xfer* x = xfer(p, 64, 0, 10);
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    sc->sc_dying = 1;
    hosted::clock_tick(10 * hz / 1000 + 1);
    EXPECT_TRUE(svc().tasks.empty());
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, USBD_TIMEOUT);
    sc->sc_dying = 0;
}


int free_xfers(ohci_softc* sc) {
    int n = 0;
    // Bounded: a record freed twice makes the list a loop.
    for (usb_xfer* x = sc->sc_free_xfers.first; x != nullptr && n < 10000; x = usb_xfer_queue::next(x)) ++n;
    return n;
}

// The timeout queues its abort; the device answers before the task thread runs it: one
// completion, normal, the task gone from the queue, the record free to be handed out again.
TEST_F(ohci_xfer_test, a_transfer_that_ends_while_its_timeout_task_waits_completes_once) {
    usb_pipe* p = open(dev, UE_DIR_IN | 1, UE_BULK, 64);
    bool answer_now = false;
    hc.device = [&](const packet&) { return answer_now ? answer{reply::ack, pattern(10)} : with(reply::nak); };
    usb_xfer* x = xfer(p, 64, USBD_SHORT_XFER_OK, 100);
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    run(2);
    hosted::clock_tick(100 * hz / 1000 + 1);
    ASSERT_EQ(svc().tasks.size(), 1u) << "the timeout queued its abort";
    EXPECT_TRUE(done.empty());

    answer_now = true;
    run(3);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, USBD_NORMAL_COMPLETION);
    EXPECT_EQ(done[0].actlen, 10u);
    EXPECT_TRUE(svc().tasks.empty()) << "completion took the abort off the queue";
    EXPECT_EQ(usbd_free_xfer(x), USBD_NORMAL_COMPLETION);
    usb_xfer* again = usbd_alloc_xfer(dev);
    EXPECT_EQ(again, x) << "the record is reused from the free list";
    run_tasks();
    EXPECT_EQ(done.size(), 1u) << "no second completion";
    (void)usbd_free_xfer(again);
}

void no_task(void*) {}

// A record in a state its user does not expect is refused with a panic naming the user,
// the record and its state, before anything is linked or unlinked: allocx refuses a
// free-list record that is not free or whose timeout task is queued, a free or a submit
// refuses a record whose task is queued, and the aborts a record that is on no pipe.
TEST_F(ohci_xfer_test, a_record_in_the_wrong_state_panics_where_it_is_used) {
    enum class use { alloc, free, submit, abort_pipe, hc_abort };
    struct state_case {
        const char* name;
        bool freed;                        // on the free list (else idle, set up on the pipe)
        uint8_t state;                     // what its state is made
        bool task_queued;                  // its timeout task put on the queue
        bool on_queue;                     // linked on the pipe's queue
        use act;
        const char* message;               // after "<who>: transfer <record> "
        const char* who;
    };
    const state_case cases[] = {
        {"a free-list record marked active", true, USBD_XFER_ACTIVE, false, false, use::alloc, "is active, not free",
         "ohci_allocx"},
        {"a free-list record marked being aborted", true, USBD_XFER_ABORTING, false, false, use::alloc,
         "is being aborted, not free", "ohci_allocx"},
        {"a free-list record marked idle", true, USBD_XFER_IDLE, false, false, use::alloc, "is idle, not free",
         "ohci_allocx"},
        {"a free-list record whose timeout task is queued", true, USBD_XFER_FREE, true, false, use::alloc,
         "has its timeout task queued", "ohci_allocx"},
        {"an idle record whose timeout task is queued, freed", false, USBD_XFER_IDLE, true, false, use::free,
         "has its timeout task queued", "usbd_free_xfer"},
        {"an idle record whose timeout task is queued, submitted", false, USBD_XFER_IDLE, true, false, use::submit,
         "has its timeout task queued", "usbd_transfer"},
        {"an idle record on the pipe's queue, the pipe aborted", false, USBD_XFER_IDLE, false, true, use::abort_pipe,
         "is idle, not on a pipe", "usbd_abort_pipe"},
        {"an idle record, the controller's abort", false, USBD_XFER_IDLE, false, false, use::hc_abort,
         "is idle, not on a pipe", "ohci_abort_xfer"},
        {"a free record, the controller's abort", true, USBD_XFER_FREE, false, false, use::hc_abort,
         "is free, not on a pipe", "ohci_abort_xfer"},
    };
    usb_pipe* p = open(dev, UE_DIR_IN | 1, UE_BULK, 64);
    std::vector<uint8_t> buf(64);
    for (const auto& c : cases) {
        usb_xfer* x = usbd_alloc_xfer(dev);
        ASSERT_NE(x, nullptr) << c.name;
        usbd_setup_xfer(x, p, nullptr, buf.data(), 64, 0, 1000, nullptr);
        if (c.freed) {
            ASSERT_EQ(usbd_free_xfer(x), USBD_NORMAL_COMPLETION) << c.name;
        }
        const int free_before = free_xfers(sc);
        x->state = c.state;
        if (c.task_queued) {
            usb_init_task(&x->abort_task, no_task, x);
            usb_add_task(dev, &x->abort_task);
        }
        if (c.on_queue) p->queue.insert_tail(x);
        std::string text = hosted::expect_panic([&] {
            switch (c.act) {
            case use::alloc: (void)usbd_alloc_xfer(dev); break;
            case use::free: (void)usbd_free_xfer(x); break;
            case use::submit: (void)usbd_transfer(x); break;
            case use::abort_pipe: (void)usbd_abort_pipe(p); break;
            case use::hc_abort: p->methods->abort(x); break;
            }
        });
        std::ostringstream want;
        want << c.who << ": transfer 0x" << std::hex << reinterpret_cast<uintptr_t>(x) << " " << c.message << "\n";
        EXPECT_EQ(text, want.str()) << c.name;
        EXPECT_EQ(x->state, c.state) << c.name << ": left as it was";
        EXPECT_EQ(free_xfers(sc), free_before) << c.name << ": the free list is whole";
        EXPECT_EQ(c.freed, sc->sc_free_xfers.first == x) << c.name;
        EXPECT_EQ(p->queue.first, c.on_queue ? x : nullptr) << c.name;
        EXPECT_EQ(done.size(), 0u) << c.name << ": nothing completed";
        // Mended, and given back.
        if (c.on_queue) p->queue.remove(x);
        p->aborting = 0;
        if (c.task_queued) usb_rem_task(dev, &x->abort_task);
        x->state = c.freed ? USBD_XFER_FREE : USBD_XFER_IDLE;
        if (!c.freed && x->state == USBD_XFER_IDLE) {   // (a free that went through has it already)
            ASSERT_EQ(usbd_free_xfer(x), USBD_NORMAL_COMPLETION) << c.name;
        }
    }
    EXPECT_TRUE(svc().tasks.empty());
}

// The interrupt abort takes the repeating record off the pipe; closing the pipe still
// returns it to the controller's free list, and a second free of any record panics.
TEST_F(ohci_xfer_test, closing_an_interrupt_pipe_frees_its_repeating_record) {
    usb_xfer* spare = usbd_alloc_xfer(dev);
    ASSERT_EQ(usbd_free_xfer(spare), USBD_NORMAL_COMPLETION);
    const int before = free_xfers(sc);
    usb_pipe* p = open(dev, UE_DIR_IN | 1, UE_INTERRUPT, 8, 1);
    p->iface->pipes.init();
    p->iface->pipes.insert_head(p);        // as usbd_open_pipe keeps it
    hc.device = [](const packet&) { return with(reply::nak); };
    usb_xfer* x = xfer(p, 8, USBD_SHORT_XFER_OK);
    p->intrxfer = x;
    p->repeat = 1;
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    EXPECT_EQ(free_xfers(sc), before - 1);
    run(2);
    in_process([&] { (void)usbd_abort_pipe(p); });
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, USBD_CANCELLED);
    EXPECT_EQ(usbd_close_pipe(p), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(free_xfers(sc), before);
    EXPECT_THAT(hosted::expect_panic([&] { (void)usbd_free_xfer(x); }),
                ::testing::HasSubstr("usbd_free_xfer: transfer"));
    EXPECT_EQ(free_xfers(sc), before) << "the free list is whole";
}

}  // namespace
}  // namespace ohcitest

namespace ohcitest {
namespace {
// A device behind a hub on root port 1 that never answers (every packet NAKed). While the
// port keeps its connection a transfer waits its whole time; once the hub and the device are
// pulled, the transfer ends within one slice of the timeout, and the next start is refused
// without a packet.
TEST_F(ohci_xfer_test, a_transfer_to_a_pulled_device_ends_soon_and_the_next_is_refused) {
    ASSERT_GE(sc->sc_noport, 1);
    usb_device* root = device(1);
    usb_port root_port{}, hub_port{};
    root_port.portno = 1;
    hub_port.portno = 3;
    usb_device* hub = device(3);
    hub->myhub = root;
    hub->powersrc = &root_port;
    dev->myhub = hub;
    dev->powersrc = &hub_port;
    hc.connect(1);
    hc.ports[1] &= ~uint32_t{OHCI_PORT_CSC};      // the exploration thread has seen it
    hc.device = [](const packet&) { return with(reply::nak); };
    usb_pipe* p = open(dev, 0x81, UE_BULK, 64);
    const int tds = free_tds();

    usb_xfer* x = xfer(p, 64, 0, 5000);
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    for (int s = 0; s < 4; ++s) {
        run(2);
        hosted::clock_tick(hz);
    }
    EXPECT_TRUE(svc().tasks.empty()) << "connected: four seconds of five and still waiting";
    EXPECT_TRUE(done.empty());
    hosted::clock_tick(hz + 1);
    ASSERT_EQ(svc().tasks.size(), 1u) << "the whole time";
    run_tasks();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, USBD_TIMEOUT);
    done.clear();

    usb_xfer* y = xfer(p, 64, 0, 5000);
    ASSERT_EQ(usbd_transfer(y), USBD_IN_PROGRESS);
    run(2);
    hc.connect(1, false);
    hosted::clock_tick(hz + 1);
    ASSERT_EQ(svc().tasks.size(), 1u) << "pulled: one slice, not five seconds";
    run_tasks();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, USBD_TIMEOUT);
    EXPECT_EQ(free_tds(), tds);
    done.clear();

    const size_t packets = hc.packets.size();
    usb_xfer* z = xfer(p, 64, 0, 5000);
    EXPECT_EQ(usbd_transfer(z), USBD_IOERROR);
    usb_pipe* ctl = open(dev, 0, UE_CONTROL, 8);
    const int ctl_tds = free_tds();
    usb_device_request req;
    usb_fill_request(&req, UT_WRITE_DEVICE, UR_SET_CONFIG, 1, 0, 0);
    EXPECT_EQ(usbd_transfer(request(ctl, req, 0, 5000)), USBD_IOERROR);
    run(2);
    EXPECT_EQ(hc.packets.size(), packets) << "nothing sent to a pulled device";
    EXPECT_EQ(free_tds(), ctl_tds);
    EXPECT_TRUE(svc().tasks.empty());
}
}  // namespace
}  // namespace ohcitest

namespace ohcitest {
namespace {

// What the controller may still do after an abort, and what the driver must not hand back
// before it is done: a frame that read the endpoint before the skip, a descriptor retired
// onto the controller's own done queue and not yet written back, a done-queue entry for a
// descriptor that never ran.
class ohci_abort_test : public ohci_xfer_test {
protected:
    // The general descriptors from a pipe's head to its tail, by address.
    std::vector<uint32_t> chain(usb_pipe* p) {
        std::vector<uint32_t> v;
        for (ohci_td* t : queued(p)) v.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t)));
        return v;
    }
    // The bytes the controller writes: a descriptor's four words, or a buffer.
    static std::vector<uint8_t> bytes(uint32_t a, size_t n) {
        const auto* b = at<uint8_t>(a);
        return {b, b + n};
    }
};

// A hub's request times out in its data stage while the host running the controller has
// stalled in the middle of a frame that already read the endpoint, its head at the data
// stage; when that frame goes on, the hub answers. The abort may hand back the descriptors
// and the buffer only once that frame is over: nothing the controller writes may land in
// them afterwards (where another transfer's descriptor or data would be by then).
TEST_F(ohci_abort_test, a_frame_that_read_the_endpoint_before_the_abort_is_over_before_anything_is_freed) {
    for (int hold : {5, 40, 90, 400}) {
        SCOPED_TRACE(hold);
        done.clear();
        usb_pipe* p = open(dev, 0, UE_CONTROL, 8);
        bool answers = false;
        const std::vector<uint8_t> hub_desc = {9, 0x29, 8, 0x0a, 0, 1, 0, 0};
        hc.device = [&](const packet& pk) {
            if (pk.pid == OHCI_TD_SETUP) return answer{};
            return answers ? answer{reply::ack, hub_desc} : with(reply::nak);
        };
        const int tds = free_tds();
        usb_device_request req;
        usb_fill_request(&req, UT_READ_CLASS_DEVICE, UR_GET_DESCRIPTOR, UDESC_HUB << 8, 0, 8);
        usb_xfer* x = request(p, req, 0, 100);
        ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
        run(3);
        ASSERT_TRUE(done.empty());
        const uint32_t dma = usb_dmaaddr(&x->dmabuf);
        const std::vector<uint32_t> left = chain(p);   // the data and status stages
        ASSERT_EQ(left.size(), 2u);
        hosted::clock_tick(100 * hz / 1000 + 1);
        ASSERT_EQ(svc().tasks.size(), 1u);

        answers = true;
        hc.hold_frame(hold);
        run_tasks();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, USBD_TIMEOUT);
        std::vector<std::vector<uint8_t>> handed_back;
        for (uint32_t a : left) handed_back.push_back(bytes(a, sizeof(ohci_td)));
        const std::vector<uint8_t> buf = bytes(dma, 8);

        run(hold + 10);
        for (size_t i = 0; i < left.size(); ++i)
            EXPECT_EQ(bytes(left[i], sizeof(ohci_td)), handed_back[i]) << "the controller wrote descriptor " << i
                                                                       << " after it was freed";
        EXPECT_EQ(bytes(dma, 8), buf) << "the controller wrote the buffer after its transfer ended";
        EXPECT_EQ(free_tds(), tds);
        EXPECT_EQ(ed_of(p).ed_headp & OHCI_HEADMASK, ed_of(p).ed_tailp);

        // The pipe carries on.
        done.clear();
        hc.device = nullptr;
        usb_fill_request(&req, UT_WRITE_DEVICE, UR_SET_CONFIG, 1, 0, 0);
        ASSERT_EQ(usbd_transfer(request(p, req)), USBD_IN_PROGRESS);
        run(3);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, USBD_NORMAL_COMPLETION);
        in_process([&] { close(p); });
    }
}

// The SETUP stage of a hub's request retires with no interrupt asked, so it waits on the
// controller's done queue; the data stage never answers and the request times out. Then the
// hub's next request (its data stage answered after a few frames) and a keyboard's report
// come: the SETUP descriptor comes back on the done queue behind the report. The abort must leave it to the done queue, not hand it to the next
// transfer while the controller still links its queue through it.
TEST_F(ohci_abort_test, a_descriptor_on_the_controllers_done_queue_at_an_abort_is_freed_when_it_comes_back) {
    hc.delay_interrupts = true;
    usb_pipe* hub = open(dev, 0, UE_CONTROL, 8);
    usb_device* kbd = device(3, USB_SPEED_LOW);
    usb_pipe* k = open(kbd, UE_DIR_IN | 1, UE_INTERRUPT, 8, 1);
    bool hub_answers = false;
    int hub_naks = 3;                      // of the next request's data stage
    const std::vector<uint8_t> port_status = {0x03, 0x01, 0x01, 0x00};
    const std::vector<uint8_t> report = {0, 0, 0x04, 0, 0, 0, 0, 0};
    bool kbd_reports = false;
    hc.device = [&](const packet& pk) {
        if (pk.addr == 3) return kbd_reports ? answer{reply::ack, report} : with(reply::nak);
        if (pk.pid == OHCI_TD_SETUP || pk.pid == OHCI_TD_OUT) return answer{};
        if (!hub_answers || hub_naks-- > 0) return with(reply::nak);
        return answer{reply::ack, port_status};
    };
    const int tds = free_tds();
    usb_device_request req;
    usb_fill_request(&req, UT_READ_CLASS_OTHER, UR_GET_STATUS, 0, 1, 4);
    usb_xfer* x = request(hub, req, 0, 100);
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    run(5);
    ASSERT_EQ(hc.packets.size(), 1u) << "the SETUP stage ran";
    EXPECT_EQ(at<ohci_hcca>(hc.hcca)->hcca_done_head, 0u) << "and waits on the controller's queue";
    hosted::clock_tick(100 * hz / 1000 + 1);
    run_tasks();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, USBD_TIMEOUT);
    EXPECT_EQ(free_tds(), tds - 1) << "the SETUP descriptor stays the controller's until the done queue returns it";
    run(3);
    EXPECT_EQ(free_tds(), tds - 1) << "nothing retires it meanwhile: no interrupt was asked";
    done.clear();

    hub_answers = kbd_reports = true;
    usb_xfer* y = request(hub, req, 0, 1000);
    ASSERT_EQ(usbd_transfer(y), USBD_IN_PROGRESS);
    usb_xfer* kx = xfer(k, 8, USBD_SHORT_XFER_OK);
    ASSERT_EQ(usbd_transfer(kx), USBD_IN_PROGRESS);
    run(12);
    ASSERT_EQ(done.size(), 2u);
    for (const completion& c : done) {
        EXPECT_EQ(c.status, USBD_NORMAL_COMPLETION);
        EXPECT_EQ(buffer(c.xfer), c.xfer == kx ? report : port_status);
    }
    EXPECT_EQ(free_tds(), tds) << "the SETUP descriptor was freed when it came back, once";
    EXPECT_THAT(console_since_setup(), ::testing::Not(::testing::HasSubstr("not found")));
}

// A pipe is closed while the host running the controller has stalled in the middle of a
// frame (the controller may be inside the list at the endpoint, or may go on from its link):
// its endpoint and tail descriptors go back to the free lists only once that frame and the
// next are over, for control, bulk and interrupt pipes alike. The wait is bounded: frames
// that stay frozen are waited for 500 ms, no more. A controller that is not running its
// schedule (suspended) is not waited for at all.
TEST_F(ohci_abort_test, a_pipe_closed_during_a_frame_is_freed_after_the_frame) {
    struct close_case {
        const char* name;
        uint8_t epaddr, type;
        uint16_t mps;
        uint8_t ival;
        int hold;                          // ms the frame is held
        bool suspended;                    // the controller suspended before the close
        int wait_min, wait_max;            // ms the close takes
    };
    const close_case cases[] = {
        {"control, 5 ms", 0, UE_CONTROL, 8, 0, 5, false, 5, 9},
        {"control, 40 ms", 0, UE_CONTROL, 8, 0, 40, false, 40, 44},
        {"bulk, 5 ms", UE_DIR_IN | 2, UE_BULK, 64, 0, 5, false, 5, 9},
        {"bulk, 90 ms", UE_DIR_IN | 2, UE_BULK, 64, 0, 90, false, 90, 94},
        {"interrupt, 5 ms", UE_DIR_IN | 1, UE_INTERRUPT, 8, 1, 5, false, 5, 9},
        {"interrupt, 40 ms", UE_DIR_IN | 1, UE_INTERRUPT, 8, 8, 40, false, 40, 44},
        {"control, frames frozen 2 s: the bound", 0, UE_CONTROL, 8, 0, 2000, false, 500, 500},
        {"bulk, frames frozen 2 s: the bound", UE_DIR_IN | 2, UE_BULK, 64, 0, 2000, false, 500, 500},
        {"interrupt, frames frozen 2 s: the bound", UE_DIR_IN | 1, UE_INTERRUPT, 8, 1, 2000, false, 500, 500},
        {"control, suspended: no wait", 0, UE_CONTROL, 8, 0, 0, true, 0, 0},
        {"bulk, suspended: no wait", UE_DIR_IN | 2, UE_BULK, 64, 0, 0, true, 0, 0},
        {"interrupt, suspended: no wait", UE_DIR_IN | 1, UE_INTERRUPT, 8, 1, 0, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        usb_pipe* p = open(dev, c.epaddr, c.type, c.mps, c.ival);
        ASSERT_NE(p, nullptr);
        run(3);
        const int eds = free_eds(), tds = free_tds();
        const uint32_t control = hc.control;
        if (c.suspended) hc.control = (hc.control & ~OHCI_HCFS_MASK) | OHCI_HCFS_SUSPEND;
        const int start = hc.ms;
        const uint64_t delayed = svc().delay_ms;
        const uint16_t held_frame = static_cast<uint16_t>(hc.frame + 1);
        hc.hold_frame(c.hold);
        int returned_at = -1, eds_at_return = -1, tds_at_return = -1;
        uint16_t frame_at_return = 0;
        in_process([&] {
            close(p);
            returned_at = hc.ms;
            frame_at_return = hc.frame;
            eds_at_return = free_eds();
            tds_at_return = free_tds();
        });
        EXPECT_GE(returned_at - start, c.wait_min) << "closed before the held frame was over";
        EXPECT_LE(returned_at - start, c.wait_max) << "waited longer";
        EXPECT_EQ(svc().delay_ms - delayed, static_cast<uint64_t>(returned_at - start)) << "in the driver's waits";
        if (c.hold > 0 && c.hold < 500) {
            EXPECT_GE(static_cast<uint16_t>(frame_at_return - held_frame), 2) << "and the frame after it";
        }
        EXPECT_EQ(eds_at_return, eds + 1);
        EXPECT_EQ(tds_at_return, tds + 1);
        hc.control = control;
        run(c.hold);                       // the frame frozen past the bound ends
    }
}

// An abort while frames stay frozen (the controller no longer advances them) still ends:
// its wait for the controller gives up at 500 ms. On a suspended controller there is no
// wait for frames at all, only the abort's fixed 20 ms. The pipe carries on either way.
TEST_F(ohci_abort_test, an_abort_waits_for_frames_at_most_500_ms_and_not_on_a_suspended_controller) {
    struct abort_case {
        const char* name;
        int hold;
        bool suspended;
        uint64_t waited;                   // ms of the driver's waits
    };
    const abort_case cases[] = {
        {"frames frozen 2 s", 2000, false, 20 + 500},
        {"frames frozen 600 ms", 600, false, 20 + 500},
        {"suspended", 0, true, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        done.clear();
        usb_pipe* p = open(dev, UE_DIR_IN | 2, UE_BULK, 64);
        bool answers = false;
        hc.device = [&](const packet&) { return answers ? answer{reply::ack, pattern(10)} : with(reply::nak); };
        usb_xfer* x = xfer(p, 64, USBD_SHORT_XFER_OK, 0);
        ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
        run(3);
        ASSERT_TRUE(done.empty());
        const uint32_t control = hc.control;
        if (c.suspended) hc.control = (hc.control & ~OHCI_HCFS_MASK) | OHCI_HCFS_SUSPEND;
        hc.hold_frame(c.hold);
        const uint64_t delayed = svc().delay_ms;
        in_process([&] { (void)usbd_abort_pipe(p); });
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, USBD_CANCELLED);
        EXPECT_EQ(svc().delay_ms - delayed, c.waited);
        hc.control = control;
        run(c.hold + 2);

        done.clear();
        answers = true;
        ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
        run(3);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, USBD_NORMAL_COMPLETION);
        EXPECT_EQ(done[0].actlen, 10u);
        hc.device = nullptr;
        (void)usbd_free_xfer(x);
        in_process([&] { close(p); });
    }
}

// A done queue that names a descriptor of a transfer the controller is still running (its
// condition still "not accessed") says nothing of that transfer: it is not ended, and its
// descriptors stay with the controller.
TEST_F(ohci_abort_test, a_done_queue_entry_for_a_descriptor_that_never_ran_ends_nothing) {
    usb_pipe* p = open(dev, UE_DIR_IN | 2, UE_BULK, 64);
    bool answers = false;
    hc.device = [&](const packet&) { return answers ? answer{reply::ack, pattern(20)} : with(reply::nak); };
    usb_xfer* x = xfer(p, 64, USBD_SHORT_XFER_OK, 1000);
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    run(2);
    const std::vector<uint32_t> q = chain(p);
    ASSERT_EQ(q.size(), 1u);
    hc.inject_done = {q[0]};
    run(2);
    EXPECT_TRUE(done.empty()) << "no completion from a descriptor that never ran";
    EXPECT_EQ(chain(p), q) << "the endpoint keeps its descriptor";
    EXPECT_THAT(console_since_setup(), ::testing::HasSubstr("never run"));
    answers = true;
    run(3);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, USBD_NORMAL_COMPLETION);
    EXPECT_EQ(done[0].actlen, 20u);
}

}  // namespace
}  // namespace ohcitest
