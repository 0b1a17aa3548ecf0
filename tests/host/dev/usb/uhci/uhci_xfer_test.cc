// uhci transfers on the controller model: descriptor chains and data toggles, short packets,
// control stages and their errors, interrupt placement and re-arming, the bulk reclamation
// loop, polled transfers, timeouts through the task thread, aborts and isochronous frames.
#include "tests/host/dev/usb/uhci/uhci_fixture.h"

#include "tests/host/dev/usb/usb_dma_arena.h"

#include "core/autoconf.h"
#include "core/kern_clock.h"
#include "dev/usb/usb_mem.h"

namespace uhcitest {
namespace {

constexpr int dev_addr = 2;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

int count_tds(const uhci_softc* sc) {
    int n = 0;
    for (uhci_soft_td* p = sc->sc_freetds; p != nullptr; p = p->link.std) ++n;
    return n;
}
int count_qhs(const uhci_softc* sc) {
    int n = 0;
    for (uhci_soft_qh* p = sc->sc_freeqhs; p != nullptr; p = p->hlink) ++n;
    return n;
}

class uhci_xfer : public uhci_fixture {
protected:
    void SetUp() override {
        uhci_fixture::SetUp();
        ASSERT_EQ(init(), USBD_NORMAL_COMPLETION);
        sc->sc_addr = 1;                   // the root hub has its address: devices are others
        dev = device_at(dev_addr);
    }
    // The queue heads of frame f's interrupt chain (after the frame's own empty one).
    std::vector<uint32_t> intr_qhs(int f) const {
        std::vector<uint32_t> out;
        bool in_chain = false;
        for (const sched_node& n : walk(f)) {
            if (n.addr == sc->sc_lctl_start->physaddr) break;
            if (n.qh && in_chain) out.push_back(n.addr);
            if (n.qh) in_chain = true;
        }
        return out;
    }
    bool loops() const {
        bool looped = false;
        (void)walk(5, &looped);
        return looped;
    }
    bool on_schedule(const uhci_soft_qh* sqh) const {
        for (const sched_node& n : walk(0))
            if (n.addr == sqh->physaddr) return true;
        return false;
    }
    // Runs `body` as a process and drives the clock, the soft interrupt and the processes
    // until it ends (an abort's waits: a 2 ms sleep, then the soft interrupt's pass).
    void as_process(std::function<void()> body) {
        cold = 0;
        hosted::fiber_id f = hosted::fiber_spawn(50, std::move(body));
        for (int i = 0; i < 20 && hosted::fiber_state_of(f) != hosted::fiber_state::done; ++i) {
            hosted::fibers_run();
            if (hosted::fiber_state_of(f) == hosted::fiber_state::done) break;
            if (hosted::fiber_wmesg(f) == "uhciab") {
                last_wmesg = "uhciab";
                pump();
            } else {
                ticks(1);
            }
        }
        EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done) << hosted::fiber_panic(f);
        cold = 1;
    }
    std::string last_wmesg;
    usb_device* dev = nullptr;
};

// ---- chains and toggles

TEST_F(uhci_xfer, bulk_out_chains_carry_lengths_and_continuing_toggles) {
    struct chain_case {
        const char* name;
        uint32_t len;
        uint16_t flags;
        std::vector<uint32_t> packets;     // maximum lengths, in order
    };
    const chain_case cases[] = {
        {"one full packet", 64, 0, {64}},
        {"a full packet, forced short", 64, USBD_FORCE_SHORT_XFER, {64, 0}},
        {"no bytes: one zero-length packet", 0, 0, {0}},
        {"no bytes, forced short: still one packet", 0, USBD_FORCE_SHORT_XFER, {0}},
        {"three packets and a bit", 200, 0, {64, 64, 64, 8}},
        {"a partial packet, forced short: nothing added", 100, USBD_FORCE_SHORT_XFER, {64, 36}},
    };
    usb_pipe* pipe = open_ok(dev, endpoint(0x02, UE_BULK, 64));
    endpoint_model& ep = chip.ep(dev_addr, 2);
    int toggle = 0;
    const int free_tds = count_tds(sc);
    for (const auto& c : cases) {
        ep.packets.clear();
        ep.out_data.clear();
        std::vector<uint8_t> data = pattern(c.len, static_cast<uint8_t>(c.len));
        done_record rec;
        usb_xfer* x = xfer(pipe, data.data(), c.len, c.flags, 1000, &rec);
        ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS) << c.name;
        frames(2);
        EXPECT_EQ(rec.calls, 1) << c.name;
        EXPECT_EQ(rec.status, USBD_NORMAL_COMPLETION) << c.name;
        EXPECT_EQ(rec.actlen, c.len) << c.name;
        EXPECT_EQ(ep.out_data, data) << c.name;
        ASSERT_EQ(ep.packets.size(), c.packets.size()) << c.name;
        for (size_t i = 0; i < c.packets.size(); ++i) {
            EXPECT_EQ(ep.packets[i].pid, UHCI_TD_PID_OUT) << c.name;
            EXPECT_EQ(ep.packets[i].maxlen, c.packets[i]) << c.name << " packet " << i;
            EXPECT_EQ(ep.packets[i].toggle, toggle) << c.name << " packet " << i;
            toggle ^= 1;
        }
        EXPECT_EQ(count_tds(sc), free_tds) << c.name << ": descriptors back in the pool";
    }

    // Clearing the toggle starts the next transfer at DATA0 again.
    ASSERT_EQ(toggle, 1);
    usbd_clear_endpoint_toggle(pipe);
    ep.packets.clear();
    std::vector<uint8_t> one(8, 1);
    done_record rec;
    ASSERT_EQ(usbd_transfer(xfer(pipe, one.data(), 8, 0, 1000, &rec)), USBD_IN_PROGRESS);
    frames(2);
    ASSERT_EQ(ep.packets.size(), 1u);
    EXPECT_EQ(ep.packets[0].toggle, 0);
}

// A short packet with the short-transfer flag ends the transfer: the bytes that came, and
// the toggle of the first descriptor the controller did not use comes next.
TEST_F(uhci_xfer, short_packet_ends_the_transfer_with_actual_100) {
    struct short_case {
        const char* name;
        uint32_t len;                      // 8 and 7 descriptors of 64 bytes
    };
    const short_case cases[] = {{"512 bytes asked", 512}, {"448 bytes asked", 448}};
    usb_pipe* pipe = open_ok(dev, endpoint(0x81, UE_BULK, 64));
    endpoint_model& ep = chip.ep(dev_addr, 1);
    const int free_tds = count_tds(sc);
    for (const auto& c : cases) {
        usbd_clear_endpoint_toggle(pipe);
        ep.packets.clear();
        ep.in_data = pattern(100, 3);
        ep.in_pos = 0;
        std::vector<uint8_t> buf(c.len, 0xee);
        done_record rec;
        ASSERT_EQ(usbd_transfer(xfer(pipe, buf.data(), c.len, USBD_SHORT_XFER_OK, 1000, &rec)), USBD_IN_PROGRESS);
        frames(3);
        EXPECT_EQ(rec.calls, 1) << c.name;
        EXPECT_EQ(rec.status, USBD_NORMAL_COMPLETION) << c.name;
        EXPECT_EQ(rec.actlen, 100u) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 100), ep.in_data) << c.name;
        EXPECT_EQ(buf[100], 0xee) << c.name << ": nothing past what came";
        ASSERT_EQ(ep.packets.size(), 2u) << c.name;
        EXPECT_EQ(ep.packets[1].actlen, 36u) << c.name;
        EXPECT_EQ(count_tds(sc), free_tds) << c.name;

        // The third descriptor (DATA0) was never used: the next transfer starts with it.
        ep.packets.clear();
        ep.in_data = pattern(64, 9);
        ep.in_pos = 0;
        done_record next;
        ASSERT_EQ(usbd_transfer(xfer(pipe, buf.data(), 64, 0, 1000, &next)), USBD_IN_PROGRESS);
        frames(2);
        ASSERT_EQ(ep.packets.size(), 1u) << c.name;
        EXPECT_EQ(ep.packets[0].toggle, 0) << c.name;
        EXPECT_EQ(next.status, USBD_NORMAL_COMPLETION) << c.name;
    }
}

// Without the flag the descriptors do not detect short packets: the transfer waits for its
// last descriptor, and its timeout aborts it from the task thread, not from the callout.
TEST_F(uhci_xfer, short_packet_without_the_flag_waits_for_its_timeout) {
    usb_pipe* pipe = open_ok(dev, endpoint(0x81, UE_BULK, 64));
    endpoint_model& ep = chip.ep(dev_addr, 1);
    ep.in_data = pattern(100, 3);
    std::vector<uint8_t> buf(512);
    done_record rec;
    const int free_tds = count_tds(sc);
    ASSERT_EQ(usbd_transfer(xfer(pipe, buf.data(), 512, 0, 100, &rec)), USBD_IN_PROGRESS);
    frames(20);
    EXPECT_EQ(rec.calls, 0);
    EXPECT_GT(ep.naks, 0);

    ticks(100 * hz / 1000);                // the timeout: a task, nothing completed yet
    EXPECT_EQ(rec.calls, 0);
    ASSERT_EQ(tasks().size(), 1u);
    usb_task* t = tasks().front();
    tasks().clear();
    t->onqueue = 0;
    as_process([t] { t->fun(t->arg); });
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.status, USBD_TIMEOUT);
    EXPECT_EQ(last_wmesg, "uhciab");
    EXPECT_FALSE(on_schedule(uhci_pipe_of(pipe)->u.bulk.sqh));
    EXPECT_EQ(count_tds(sc), free_tds);
}

// ---- control transfers

TEST_F(uhci_xfer, control_transfers_run_setup_data_and_status_stages) {
    struct stage {
        uint32_t pid;
        int toggle;
        uint32_t maxlen;
    };
    struct ctrl_case {
        const char* name;
        usb_device_request req;
        uint32_t in_bytes;
        std::vector<stage> stages;
    };
    const ctrl_case cases[] = {
        {"IN of 18 bytes in 8-byte packets", make_req(UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0100, 0, 18), 18,
         {{UHCI_TD_PID_SETUP, 0, 8}, {UHCI_TD_PID_IN, 1, 8}, {UHCI_TD_PID_IN, 0, 8}, {UHCI_TD_PID_IN, 1, 2},
          {UHCI_TD_PID_OUT, 1, 0}}},
        {"no data: the status stage is IN", make_req(UT_WRITE_DEVICE, UR_SET_CONFIG, 1, 0, 0), 0,
         {{UHCI_TD_PID_SETUP, 0, 8}, {UHCI_TD_PID_IN, 1, 0}}},
        {"OUT of 10 bytes", make_req(UT_WRITE_CLASS_INTERFACE, UR_SET_REPORT, 0x200, 0, 10), 0,
         {{UHCI_TD_PID_SETUP, 0, 8}, {UHCI_TD_PID_OUT, 1, 8}, {UHCI_TD_PID_OUT, 0, 2}, {UHCI_TD_PID_IN, 1, 0}}},
    };
    for (bool low : {false, true}) {
        usb_device* d = device_at(low ? 3 : 4, low);
        usb_pipe* pipe = default_pipe(d);
        endpoint_model& ep = chip.ep(d->address, 0);
        ep.zlp_when_empty = true;          // the status stage of an OUT request
        for (const auto& c : cases) {
            std::string name = std::string(c.name) + (low ? ", low speed" : "");
            ep.packets.clear();
            ep.out_data.clear();
            ep.in_data = pattern(c.in_bytes, 5);
            ep.in_pos = 0;
            std::vector<uint8_t> data = pattern(usb_getw(c.req.wLength), 1);
            std::vector<uint8_t> sent = data;
            done_record rec;
            usb_xfer* x = request(pipe, c.req, data.data(), 0, 1000, &rec);
            ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS) << name;
            uhci_pipe* up = uhci_pipe_of(pipe);
            EXPECT_EQ(static_cast<bool>(up->u.ctl.setup->td.td_status & UHCI_TD_LS), low) << name;
            EXPECT_EQ(on_schedule(up->u.ctl.sqh), true) << name;
            frames(3);
            EXPECT_EQ(rec.status, USBD_NORMAL_COMPLETION) << name;
            EXPECT_EQ(rec.actlen, usb_getw(c.req.wLength)) << name << ": the SETUP bytes never count";
            ASSERT_EQ(ep.packets.size(), c.stages.size()) << name;
            for (size_t i = 0; i < c.stages.size(); ++i) {
                EXPECT_EQ(ep.packets[i].pid, c.stages[i].pid) << name << " stage " << i;
                EXPECT_EQ(ep.packets[i].toggle, c.stages[i].toggle) << name << " stage " << i;
                EXPECT_EQ(ep.packets[i].maxlen, c.stages[i].maxlen) << name << " stage " << i;
            }
            ASSERT_GE(ep.out_data.size(), 8u) << name;
            EXPECT_EQ(memcmp(ep.out_data.data(), &c.req, 8), 0) << name << ": the request went out first";
            if (ut_is_read(c.req.bmRequestType)) EXPECT_EQ(data, ep.in_data) << name;
            else EXPECT_EQ(std::vector<uint8_t>(ep.out_data.begin() + 8, ep.out_data.end()), sent) << name;
            EXPECT_FALSE(on_schedule(up->u.ctl.sqh)) << name;
        }
    }
}

TEST_F(uhci_xfer, control_errors_end_with_their_status) {
    struct err_case {
        const char* name;
        std::vector<answer> script;        // answers of the packets, setup first
        usbd_status want;
        uint32_t actlen;
    };
    const err_case cases[] = {
        {"a stall in the data stage", {answer::data, answer::stall}, USBD_STALLED, 0},
        {"a stall after one packet", {answer::data, answer::data, answer::stall}, USBD_STALLED, 8},
        {"CRC/time-out until the error count runs out",
         {answer::crc_timeout, answer::crc_timeout, answer::crc_timeout}, USBD_IOERROR, 0},
        {"babble", {answer::data, answer::babble}, USBD_IOERROR, 0},
        {"no answer, then success", {answer::crc_timeout, answer::crc_timeout}, USBD_NORMAL_COMPLETION, 18},
    };
    usb_pipe* pipe = default_pipe(dev);
    endpoint_model& ep = chip.ep(dev_addr, 0);
    const int free_tds = count_tds(sc);
    for (const auto& c : cases) {
        ep.script.assign(c.script.begin(), c.script.end());
        ep.in_data = pattern(18, 2);
        ep.in_pos = 0;
        std::vector<uint8_t> buf(18);
        done_record rec;
        usb_xfer* x = request(pipe, make_req(UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0100, 0, 18), buf.data(), 0, 1000, &rec);
        ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS) << c.name;
        frames(6);
        EXPECT_EQ(rec.calls, 1) << c.name;
        EXPECT_EQ(rec.status, c.want) << c.name;
        EXPECT_EQ(rec.actlen, c.actlen) << c.name;
        EXPECT_EQ(count_tds(sc), free_tds) << c.name;
        EXPECT_FALSE(on_schedule(uhci_pipe_of(pipe)->u.ctl.sqh)) << c.name;
    }
}

// A controller that writes back more than a descriptor asked for moves no more than that.
TEST_F(uhci_xfer, hostile_actual_lengths_are_cut_to_the_request) {
    usb_pipe* pipe = open_ok(dev, endpoint(0x81, UE_BULK, 64));
    endpoint_model& ep = chip.ep(dev_addr, 1);
    ep.in_data = pattern(32, 1);
    ep.hostile_actlen = 1023;
    std::vector<uint8_t> buf(40, 0xee);
    done_record rec;
    ASSERT_EQ(usbd_transfer(xfer(pipe, buf.data(), 32, USBD_SHORT_XFER_OK, 1000, &rec)), USBD_IN_PROGRESS);
    frames(2);
    EXPECT_EQ(rec.actlen, 32u);
    EXPECT_EQ(buf[32], 0xee);
}

// ---- starts that fail

TEST_F(uhci_xfer, a_failed_start_leaves_nothing_queued_or_scheduled) {
    struct fail_case {
        const char* name;
        uint16_t maxp;
        bool dying;
        bool pool_empty;
        usbd_status want;
        const char* message;
    };
    const fail_case cases[] = {
        {"the controller is dying", 64, true, false, USBD_IOERROR, ""},
        {"an endpoint with packet size 0", 0, false, false, USBD_INVAL, "uhci_alloc_std_chain: maxp=0\n"},
        {"the descriptor pool cannot grow", 64, false, true, USBD_NOMEM, ""},
    };
    for (const auto& c : cases) {
        usb_pipe* pipe = open_ok(dev, endpoint(0x02, UE_BULK, c.maxp));
        done_record rec;
        usb_xfer* x = xfer(pipe, nullptr, 300, USBD_NO_COPY, 1000, &rec);
        ASSERT_NE(usbd_alloc_buffer(x, 300), nullptr) << c.name;   // no allocation left for the start
        uhci_soft_td* saved = nullptr;
        if (c.pool_empty) {
            saved = sc->sc_freetds;
            sc->sc_freetds = nullptr;
            dma().fail_alloc = 1;
        }
        sc->sc_dying = c.dying;
        size_t from = hosted::console_text().size();
        EXPECT_EQ(usbd_transfer(x), c.want) << c.name;
        EXPECT_EQ(console_since(from), c.message) << c.name;
        EXPECT_EQ(rec.calls, 0) << c.name;
        EXPECT_TRUE(pipe->queue.empty()) << c.name;
        EXPECT_EQ(pipe->running, 0) << c.name;
        EXPECT_FALSE(on_schedule(uhci_pipe_of(pipe)->u.bulk.sqh)) << c.name;
        EXPECT_TRUE(sc->sc_intrhead.empty()) << c.name;
        EXPECT_FALSE(loops()) << c.name;
        sc->sc_dying = 0;
        dma().fail_alloc = 0;
        if (c.pool_empty) {
            uhci_free_std_chain(sc, sc->sc_freetds, nullptr);   // whatever came back
            sc->sc_freetds = saved;
        }
    }
}

// A 64 KiB mass-storage command is a thousand and twenty-four descriptors: they are taken in
// one run (growing the pool part way through when it must), and a pool that cannot grow part
// way gives back what the run had taken. Taken one by one, each with its own level change and
// clearing, they cost a slow processor more time than the data phase itself.
TEST_F(uhci_xfer, sixty_four_kib_bulk_commands_take_their_descriptors_in_one_run) {
    constexpr uint32_t len = 65536, packets = len / 64;
    constexpr int left = 100;              // free descriptors before the start
    usb_pipe* pipe = open_ok(dev, endpoint(0x81, UE_BULK, 64));
    endpoint_model& ep = chip.ep(dev_addr, 1);
    ep.in_data = pattern(len, 5);

    // Keep only `left` descriptors on the free list; the rest are given back at the end.
    auto drain = [&](done_record* rec) {
        usb_xfer* x = xfer(pipe, nullptr, len, USBD_NO_COPY, 5000, rec);
        EXPECT_NE(usbd_alloc_buffer(x, len), nullptr);   // fills the pool for this size
        uhci_soft_td* keep = sc->sc_freetds;
        for (int i = 1; i < left && keep != nullptr; ++i) keep = keep->link.std;
        EXPECT_NE(keep, nullptr);
        uhci_soft_td* held = keep->link.std;
        keep->link.std = nullptr;
        return std::make_pair(x, held);
    };

    {
        done_record rec;
        auto [x, held] = drain(&rec);
        dma().fail_alloc = 1;              // the first block the run needs cannot be had
        EXPECT_EQ(usbd_transfer(x), USBD_NOMEM);
        dma().fail_alloc = 0;
        EXPECT_EQ(count_tds(sc), left) << "what the run had taken is back";
        EXPECT_EQ(rec.calls, 0);
        EXPECT_FALSE(on_schedule(uhci_pipe_of(pipe)->u.bulk.sqh));
        EXPECT_TRUE(ep.packets.empty());
        uhci_free_std_chain(sc, held, nullptr);
    }
    {
        done_record rec;
        auto [x, held] = drain(&rec);
        ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
        frames(static_cast<int>(len / 1000) + 10);
        EXPECT_EQ(rec.calls, 1);
        EXPECT_EQ(rec.status, USBD_NORMAL_COMPLETION);
        EXPECT_EQ(rec.actlen, len);
        auto* got = static_cast<uint8_t*>(usbd_get_buffer(x));
        EXPECT_EQ(std::vector<uint8_t>(got, got + len), ep.in_data);
        ASSERT_EQ(ep.packets.size(), packets);
        for (uint32_t i = 0; i < packets; ++i) {
            ASSERT_EQ(ep.packets[i].toggle, static_cast<int>(i & 1)) << "packet " << i;
            ASSERT_EQ(ep.packets[i].maxlen, 64u) << "packet " << i;
        }
        // The pool grew by whole blocks for the rest of the run, and the chain came back whole.
        constexpr int grown = (packets - left + UHCI_STD_CHUNK - 1) / UHCI_STD_CHUNK * UHCI_STD_CHUNK;
        EXPECT_EQ(count_tds(sc), left + grown);
        EXPECT_EQ(uhci_pipe_of(pipe)->nexttoggle, 0) << "an even number of packets";
        uhci_free_std_chain(sc, held, nullptr);
    }
}

// ---- interrupt pipes

TEST_F(uhci_xfer, interrupt_queue_heads_go_to_the_least_loaded_frames) {
    struct place_case {
        const char* name;
        int interval;
        int npoll;
        int offset;                        // first frame
        int step;
    };
    // Each pipe stays open, so the later ones see the load of the earlier.
    const place_case cases[] = {
        {"interval 8", 8, 16, 0, 8},
        {"interval 8 again: the next offset", 8, 16, 1, 8},
        {"interval 1: every frame", 1, 128, 0, 1},
        {"interval 255 is 128: the least loaded frame", 255, 1, 2, 128},
        {"interval 32", 32, 4, 3, 32},
    };
    for (const auto& c : cases) {
        usb_pipe* pipe = open_ok(dev, endpoint(0x81, UE_INTERRUPT, 8, 10), c.interval);
        auto& in = uhci_pipe_of(pipe)->u.intr;
        ASSERT_EQ(in.npoll, c.npoll) << c.name;
        for (int j = 0; j < in.npoll; ++j) {
            int f = (c.offset + j * c.step) % UHCI_VFRAMELIST_COUNT;
            EXPECT_EQ(in.qhs[j]->pos, f) << c.name;
            // The controller meets it in that frame of the list (and in the list's
            // repetitions 128 frames on).
            std::vector<uint32_t> qhs = intr_qhs(f + 128);
            EXPECT_NE(std::find(qhs.begin(), qhs.end(), in.qhs[j]->physaddr), qhs.end()) << c.name << " frame " << f;
        }
    }
    for (int f = 0; f < UHCI_VFRAMELIST_COUNT; ++f)
        EXPECT_EQ(intr_qhs(f).size(), sc->sc_vframes[f].bandwidth) << "frame " << f;

    size_t from = hosted::console_text().size();
    usb_pipe* p = nullptr;
    EXPECT_EQ(open(dev, endpoint(0x82, UE_INTERRUPT, 8, 0), &p), USBD_INVAL);
    EXPECT_EQ(console_since(from), "uhci_setintr: 0 interval\n");
}

// The interrupt set-up takes every queue head before it links one: a pool that cannot grow
// fails it cleanly.
TEST_F(uhci_xfer, interrupt_setup_without_queue_heads_fails_cleanly) {
    uhci_soft_qh* saved = sc->sc_freeqhs;
    const int have = count_qhs(sc);
    ASSERT_LT(have, 128);
    dma().fail_alloc = 1;
    usb_pipe* p = nullptr;
    EXPECT_EQ(open(dev, endpoint(0x81, UE_INTERRUPT, 8, 1), &p), USBD_NOMEM);
    dma().fail_alloc = 0;
    EXPECT_EQ(count_qhs(sc), have);
    for (int f = 0; f < UHCI_VFRAMELIST_COUNT; ++f) {
        EXPECT_EQ(sc->sc_vframes[f].bandwidth, 0u);
        EXPECT_TRUE(intr_qhs(f).empty());
    }
    (void)saved;
}

TEST_F(uhci_xfer, a_repeating_interrupt_transfer_is_rearmed_after_each_report) {
    usb_pipe* pipe = open_ok(dev, endpoint(0x81, UE_INTERRUPT, 8, 10), 8);
    endpoint_model& ep = chip.ep(dev_addr, 1);
    std::vector<uint8_t> buf(8);
    std::vector<std::vector<uint8_t>> reports;
    struct seen {
        std::vector<std::vector<uint8_t>>* reports;
        std::vector<uint8_t>* buf;
        usbd_status last;
    } s{&reports, &buf, USBD_NOT_STARTED};
    usb_xfer* x = usbd_alloc_xfer(dev);
    xfers.push_back(x);
    usbd_setup_xfer(x, pipe, &s, buf.data(), 8, USBD_SHORT_XFER_OK, 0, [](usb_xfer* xf, void* priv, usbd_status st) {
        auto* v = static_cast<seen*>(priv);
        v->last = st;
        if (st == USBD_NORMAL_COMPLETION) v->reports->emplace_back(v->buf->begin(), v->buf->begin() + xf->actlen);
    });
    pipe->intrxfer = x;
    pipe->repeat = 1;
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    frames(16);
    EXPECT_TRUE(reports.empty());          // nothing to say: NAKs

    ep.in_data = {1, 2, 3, 0, 0, 0, 0, 0, 4, 5};
    frames(24);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], std::vector<uint8_t>({1, 2, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(reports[1], std::vector<uint8_t>({4, 5}));
    ASSERT_EQ(ep.packets.size(), 2u);
    EXPECT_EQ(ep.packets[0].toggle, 0);
    EXPECT_EQ(ep.packets[1].toggle, 1);
    EXPECT_EQ(x->status, USBD_IN_PROGRESS);   // armed again, on the active list
    EXPECT_FALSE(sc->sc_intrhead.empty());

    as_process([&] { (void)usbd_abort_pipe(pipe); });
    EXPECT_EQ(s.last, USBD_CANCELLED);
    EXPECT_TRUE(sc->sc_intrhead.empty());
    EXPECT_TRUE(pipe->queue.empty());

    // Closing takes the queue heads out of every frame.
    pipes.erase(std::find(pipes.begin(), pipes.end(), pipe));
    xfers.erase(std::find(xfers.begin(), xfers.end(), x));
    pipe->intrxfer = x;
    EXPECT_EQ(usbd_close_pipe(pipe), USBD_NORMAL_COMPLETION);
    for (int f = 0; f < UHCI_VFRAMELIST_COUNT; ++f) EXPECT_TRUE(intr_qhs(f).empty()) << f;
}

// ---- the reclamation loop

TEST_F(uhci_xfer, the_reclamation_loop_exists_exactly_while_bulk_queue_heads_are_linked) {
    EXPECT_FALSE(loops());
    usb_pipe* a = open_ok(dev, endpoint(0x81, UE_BULK, 64));
    usb_pipe* b = open_ok(dev, endpoint(0x82, UE_BULK, 64));
    (void)chip.ep(dev_addr, 1);            // both endpoints there, with nothing to send
    (void)chip.ep(dev_addr, 2);
    EXPECT_FALSE(loops()) << "open pipes link nothing";
    std::vector<uint8_t> buf(64);
    done_record ra, rb;
    ASSERT_EQ(usbd_transfer(xfer(a, buf.data(), 64, 0, 1000, &ra)), USBD_IN_PROGRESS);
    EXPECT_TRUE(loops());
    // The last queue head leads back to the full-speed control list.
    EXPECT_EQ(sc->sc_last_qh->qh.qh_hlink, sc->sc_hctl_start->physaddr | UHCI_PTR_QH);
    ASSERT_EQ(usbd_transfer(xfer(b, buf.data(), 64, 0, 1000, &rb)), USBD_IN_PROGRESS);
    int before = chip.loop_frames;
    frames(2);
    EXPECT_GT(chip.loop_frames, before) << "the controller goes round while the endpoints NAK";

    chip.ep(dev_addr, 1).in_data = pattern(64, 1);
    frames(2);
    EXPECT_EQ(ra.status, USBD_NORMAL_COMPLETION);
    EXPECT_TRUE(loops()) << "one bulk queue head is still linked";
    chip.ep(dev_addr, 2).in_data = pattern(64, 2);
    frames(2);
    EXPECT_EQ(rb.status, USBD_NORMAL_COMPLETION);
    EXPECT_FALSE(loops());
    EXPECT_EQ(sc->sc_last_qh->qh.qh_hlink, uint32_t{UHCI_PTR_T});
}

// ---- polled transfers

TEST_F(uhci_xfer, polled_transfers_complete_inside_their_start) {
    usb_pipe* pipe = default_pipe(dev);
    endpoint_model& ep = chip.ep(dev_addr, 0);
    ep.in_data = pattern(18, 4);
    sc->sc_bus.use_polling = 1;
    std::vector<uint8_t> buf(18);
    done_record rec;
    usb_xfer* x = request(pipe, make_req(UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0100, 0, 18), buf.data(),
                          USBD_SYNCHRONOUS, 50, &rec);
    EXPECT_EQ(usbd_transfer(x), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(x->actlen, 18u);
    EXPECT_EQ(buf, ep.in_data);
    EXPECT_EQ(soft_pending(), 0);
    EXPECT_TRUE(tasks().empty());
}

// A polled transfer that does not finish within its timeout is stopped like an abort and
// ends with TIMEOUT: its descriptors are switched off and leave the schedule.
TEST_F(uhci_xfer, an_unfinished_polled_transfer_ends_with_timeout) {
    usb_pipe* pipe = open_ok(dev, endpoint(0x81, UE_BULK, 64));
    endpoint_model& ep = chip.ep(dev_addr, 1);
    sc->sc_bus.use_polling = 1;
    const int free_tds = count_tds(sc);
    std::vector<uint8_t> buf(128);
    done_record rec;
    uint64_t before = delayed_us();
    usb_xfer* x = xfer(pipe, buf.data(), 128, USBD_SYNCHRONOUS, 20, &rec);
    EXPECT_EQ(usbd_transfer(x), USBD_TIMEOUT);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.status, USBD_TIMEOUT);
    EXPECT_GE(delayed_us() - before, 21u * 1000);
    EXPECT_FALSE(on_schedule(uhci_pipe_of(pipe)->u.bulk.sqh));
    EXPECT_FALSE(loops());
    EXPECT_EQ(count_tds(sc), free_tds);
    int naks = ep.naks;
    chip.run_frames(5);
    EXPECT_EQ(ep.naks, naks) << "the controller no longer runs its descriptors";
}

// ---- aborts

TEST_F(uhci_xfer, aborting_a_started_transfer_waits_for_the_soft_interrupt) {
    usb_pipe* pipe = open_ok(dev, endpoint(0x81, UE_BULK, 64));
    (void)chip.ep(dev_addr, 1);            // NAKs
    const int free_tds = count_tds(sc);
    std::vector<uint8_t> buf(256);
    done_record rec;
    usb_xfer* x = xfer(pipe, buf.data(), 256, 0, 1000, &rec);
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    frames(2);
    uhci_intr_info* ii = &uhci_xfer_of(x)->iinfo;
    uhci_soft_td* first = ii->stdstart;
    as_process([&] { (void)usbd_abort_pipe(pipe); });
    EXPECT_EQ(last_wmesg, "uhciab");
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.status, USBD_CANCELLED);
    EXPECT_EQ(first->td.td_status & UHCI_TD_ACTIVE, 0u) << "switched off before the wait";
    EXPECT_FALSE(on_schedule(uhci_pipe_of(pipe)->u.bulk.sqh));
    EXPECT_TRUE(sc->sc_intrhead.empty());
    EXPECT_EQ(count_tds(sc), free_tds);
    EXPECT_FALSE(loops());
    EXPECT_FALSE(callout_pending(&x->timeout_handle));
}

TEST_F(uhci_xfer, aborts_that_need_no_wait) {
    struct abort_case {
        const char* name;
        bool dying;
        bool started;
    };
    const abort_case cases[] = {
        {"on a dying controller", true, true},
        {"of a transfer never started", false, false},
    };
    for (const auto& c : cases) {
        usb_pipe* pipe = open_ok(dev, endpoint(0x81, UE_BULK, 64));
        std::vector<uint8_t> buf(64);
        done_record rec;
        usb_xfer* x = xfer(pipe, buf.data(), 64, 0, 1000, &rec);
        if (c.started) {
            ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS) << c.name;
        } else {
            ASSERT_EQ(usb_insert_transfer(x), USBD_NORMAL_COMPLETION) << c.name;   // queued, not started
        }
        sc->sc_dying = c.dying;
        // In the test's own context: a sleep here would fail the test.
        pipe->methods->abort(x);
        EXPECT_EQ(rec.calls, 1) << c.name;
        EXPECT_EQ(rec.status, USBD_CANCELLED) << c.name;
        EXPECT_TRUE(pipe->queue.empty()) << c.name;
        EXPECT_TRUE(sc->sc_intrhead.empty()) << c.name;
        EXPECT_FALSE(callout_pending(&x->timeout_handle)) << c.name;
        sc->sc_dying = 0;
    }
}

TEST_F(uhci_xfer, an_abort_in_interrupt_context_panics) {
    usb_pipe* pipe = open_ok(dev, endpoint(0x81, UE_BULK, 64));
    std::vector<uint8_t> buf(64);
    done_record rec;
    usb_xfer* x = xfer(pipe, buf.data(), 64, 0, 1000, &rec);
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    sc->sc_bus.intr_context = 1;
    EXPECT_EQ(hosted::expect_panic([&] { uhci_abort_xfer(x, USBD_CANCELLED); }),
              "uhci_abort_xfer: not in process context\n");
    sc->sc_bus.intr_context = 0;
    x->status = USBD_IN_PROGRESS;
    as_process([&] { (void)usbd_abort_pipe(pipe); });
}

// ---- isochronous pipes

TEST_F(uhci_xfer, isochronous_frames_fill_from_three_frames_ahead) {
    usb_pipe* pipe = open_ok(dev, endpoint(0x83, UE_ISOCHRONOUS, 64));
    auto& iso = uhci_pipe_of(pipe)->u.iso;
    // One descriptor per virtual frame, right after the frame's own.
    for (int f : {0, 77, 127}) {
        std::vector<sched_node> n = walk(f);
        ASSERT_GE(n.size(), 3u);
        EXPECT_EQ(n[0].addr, sc->sc_vframes[f].htd->physaddr);
        EXPECT_EQ(n[1].addr, iso.stds[f]->physaddr);
        EXPECT_TRUE(n[2].qh);
    }
    endpoint_model& ep = chip.ep(dev_addr, 3);
    ep.in_data = pattern(60, 8);
    uint16_t lens[3] = {10, 20, 30};
    usb_xfer* x = usbd_alloc_xfer(dev);
    xfers.push_back(x);
    done_record rec;
    ASSERT_NE(usbd_alloc_buffer(x, 60), nullptr);
    usbd_setup_isoc_xfer(x, pipe, &rec, lens, 3, USBD_NO_COPY, record_done);
    uint16_t start = chip.frnum;
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    EXPECT_EQ(uhci_xfer_of(x)->curframe, (start + 3) % 128);
    frames(3);
    soft_pending() = 1;                    // a completion check now: the last frame is ahead
    pump();
    EXPECT_EQ(rec.calls, 0) << "its frames are still ahead";
    frames(4);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.actlen, 60u);
    EXPECT_EQ(lens[0], 10);
    EXPECT_EQ(lens[2], 30);
    EXPECT_EQ(memcmp(usbd_get_buffer(x), ep.in_data.data(), 60), 0);
    EXPECT_EQ(iso.inuse, 0);

    // Closing takes the descriptors out of the frames again.
    pipes.erase(std::find(pipes.begin(), pipes.end(), pipe));
    EXPECT_EQ(usbd_close_pipe(pipe), USBD_NORMAL_COMPLETION);
    for (int f : {0, 77, 127}) {
        std::vector<sched_node> n = walk(f);
        ASSERT_GE(n.size(), 2u);
        EXPECT_TRUE(n[1].qh) << f;
    }
}


// ---- transfer record lifetime

int count_free_xfers(uhci_softc* sc) {
    int n = 0;
    // Bounded: a record freed twice makes the list a loop.
    for (usb_xfer* x = sc->sc_free_xfers.first; x != nullptr && n < 10000; x = decltype(sc->sc_free_xfers)::next(x)) ++n;
    return n;
}

// The timeout fires (its abort is queued for the task thread), then the device answers
// before the thread runs: the transfer ends once, normally, its task leaves the queue, and
// the record can be freed and handed out again at once.
TEST_F(uhci_xfer, a_transfer_that_ends_while_its_timeout_task_waits_completes_once) {
    usb_pipe* pipe = open_ok(dev, endpoint(0x81, UE_BULK, 64));
    endpoint_model& ep = chip.ep(dev_addr, 1);   // NAKs until it has data
    std::vector<uint8_t> buf(64);
    done_record rec;
    usb_xfer* x = xfer(pipe, buf.data(), 64, USBD_SHORT_XFER_OK, 100, &rec);
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    frames(2);
    ticks(100 * hz / 1000 + 1);
    ASSERT_EQ(tasks().size(), 1u) << "the timeout queued its abort";
    EXPECT_EQ(rec.calls, 0);

    ep.in_data = pattern(10, 1);
    frames(4);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.status, USBD_NORMAL_COMPLETION);
    EXPECT_EQ(rec.actlen, 10u);
    EXPECT_TRUE(tasks().empty()) << "completion took the abort off the queue";
    EXPECT_EQ(x->abort_task.onqueue, 0);

    std::erase(xfers, x);
    EXPECT_EQ(usbd_free_xfer(x), USBD_NORMAL_COMPLETION);
    usb_xfer* again = usbd_alloc_xfer(dev);
    ASSERT_EQ(again, x) << "the record is reused from the free list";
    xfers.push_back(again);
    run_tasks();
    EXPECT_EQ(rec.calls, 1) << "no second completion";
}

// A record still on a pipe's queue, or already free, is refused by usbd_free_xfer with a
// panic naming the record's state; the queue and the free list stay whole.
TEST_F(uhci_xfer, freeing_a_record_that_is_not_idle_panics) {
    struct free_case {
        const char* name;
        int index;                         // which of the two transfers is freed
        const char* message;
    };
    const free_case cases[] = {
        {"the transfer with the controller", 0, "is active, not idle"},
        {"the transfer queued behind it", 1, "is queued, not idle"},
    };
    for (const auto& c : cases) {
        usb_pipe* pipe = open_ok(dev, endpoint(0x81, UE_BULK, 64));
        (void)chip.ep(dev_addr, 1);
        std::vector<uint8_t> buf(128);
        done_record rec[2];
        usb_xfer* x[2] = {xfer(pipe, buf.data(), 64, 0, 1000, &rec[0]), xfer(pipe, buf.data() + 64, 64, 0, 1000, &rec[1])};
        ASSERT_EQ(usbd_transfer(x[0]), USBD_IN_PROGRESS) << c.name;
        ASSERT_EQ(usbd_transfer(x[1]), USBD_IN_PROGRESS) << c.name;
        const int free_before = count_free_xfers(sc);
        std::string text = hosted::expect_panic([&] { (void)usbd_free_xfer(x[c.index]); });
        EXPECT_THAT(text, ::testing::HasSubstr("usbd_free_xfer: transfer")) << c.name;
        EXPECT_THAT(text, ::testing::HasSubstr(c.message)) << c.name;
        EXPECT_EQ(count_free_xfers(sc), free_before) << c.name;
        EXPECT_EQ(pipe->queue.first, x[0]) << c.name;
        as_process([&] { (void)usbd_abort_pipe(pipe); });
        EXPECT_EQ(rec[0].status, USBD_CANCELLED) << c.name;
        EXPECT_EQ(rec[1].status, USBD_CANCELLED) << c.name;
        EXPECT_TRUE(pipe->queue.empty()) << c.name;
    }
    usb_xfer* x = usbd_alloc_xfer(dev);
    ASSERT_EQ(usbd_free_xfer(x), USBD_NORMAL_COMPLETION);
    EXPECT_THAT(hosted::expect_panic([&] { (void)usbd_free_xfer(x); }), ::testing::HasSubstr("is free, not idle"));
    usb_xfer* first = usbd_alloc_xfer(dev);
    usb_xfer* second = usbd_alloc_xfer(dev);
    xfers.push_back(first);
    xfers.push_back(second);
    EXPECT_EQ(first, x);
    EXPECT_NE(second, x) << "freed once: on the list once";
}

// The timeout's abort (the "usbtask" thread) sleeps inside the controller's abort when a
// detach aborts the pipe: the pipe's abort waits for that abort instead of taking the record
// a second time, the transfer completes once (with the timeout's status), and the record
// stays queued and unfreed until then.
TEST_F(uhci_xfer, a_pipe_abort_waits_for_the_timeouts_abort_that_holds_the_transfer) {
    usb_pipe* pipe = open_ok(dev, endpoint(0x81, UE_BULK, 64));
    (void)chip.ep(dev_addr, 1);            // NAKs: the transfer waits for its timeout
    std::vector<uint8_t> buf(64);
    done_record rec;
    usb_xfer* x = xfer(pipe, buf.data(), 64, 0, 100, &rec);
    const int free_tds = count_tds(sc);
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    frames(2);
    ticks(100 * hz / 1000 + 1);
    ASSERT_EQ(tasks().size(), 1u) << "the timeout queued its abort";
    usb_task* t = tasks().front();
    tasks().clear();
    t->onqueue = 0;

    cold = 0;
    hosted::fiber_id task = hosted::fiber_spawn(50, [t] { t->fun(t->arg); });
    for (int i = 0; i < 20 && hosted::fiber_wmesg(task) != "uhciab"; ++i) {
        hosted::fibers_run();
        if (hosted::fiber_wmesg(task) != "uhciab") ticks(1);
    }
    ASSERT_EQ(hosted::fiber_wmesg(task), "uhciab") << "the timeout's abort waits for the soft interrupt";
    ASSERT_EQ(x->state, USBD_XFER_ABORTING);

    const int free_xfers_before = count_free_xfers(sc);
    hosted::fiber_id detach = hosted::fiber_spawn(51, [pipe] { (void)usbd_abort_pipe(pipe); });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_wmesg(detach), "usbabw") << hosted::fiber_panic(detach);
    EXPECT_EQ(rec.calls, 0);
    EXPECT_EQ(x->state, USBD_XFER_ABORTING) << "the timeout's abort still has it";
    EXPECT_EQ(pipe->queue.first, x);
    EXPECT_EQ(count_free_xfers(sc), free_xfers_before);
    hosted::clock_tick(hz + 1);            // the pipe abort's wait ends and finds it still held
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_wmesg(detach), "usbabw") << hosted::fiber_panic(detach);
    EXPECT_EQ(rec.calls, 0);

    pump();                                // the soft interrupt the timeout's abort waits for
    for (int i = 0; i < 20 && (hosted::fiber_state_of(task) != hosted::fiber_state::done ||
                               hosted::fiber_state_of(detach) != hosted::fiber_state::done); ++i) {
        hosted::fibers_run();
        ticks(1);
    }
    EXPECT_EQ(hosted::fiber_state_of(task), hosted::fiber_state::done) << hosted::fiber_panic(task);
    EXPECT_EQ(hosted::fiber_state_of(detach), hosted::fiber_state::done) << hosted::fiber_panic(detach);
    EXPECT_EQ(hosted::fiber_panic(task), "");
    EXPECT_EQ(hosted::fiber_panic(detach), "");
    cold = 1;
    EXPECT_EQ(rec.calls, 1) << "completed once";
    EXPECT_EQ(rec.status, USBD_TIMEOUT);
    EXPECT_EQ(x->state, USBD_XFER_IDLE);
    EXPECT_TRUE(pipe->queue.empty());
    EXPECT_EQ(count_free_xfers(sc), free_xfers_before) << "the pipe's abort freed nothing";
    EXPECT_EQ(count_tds(sc), free_tds);
    EXPECT_FALSE(on_schedule(uhci_pipe_of(pipe)->u.bulk.sqh));
    EXPECT_TRUE(tasks().empty());
}

void no_task(void*) {}

// A record in a state its user does not expect is refused with a panic naming the user,
// the record and its state, before anything is linked or unlinked: allocx refuses a
// free-list record that is not free or whose timeout task is queued, a free or a submit
// refuses a record whose task is queued, and the aborts a record that is on no pipe.
TEST_F(uhci_xfer, a_record_in_the_wrong_state_panics_where_it_is_used) {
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
         "uhci_allocx"},
        {"a free-list record marked queued", true, USBD_XFER_QUEUED, false, false, use::alloc, "is queued, not free",
         "uhci_allocx"},
        {"a free-list record marked idle", true, USBD_XFER_IDLE, false, false, use::alloc, "is idle, not free",
         "uhci_allocx"},
        {"a free-list record whose timeout task is queued", true, USBD_XFER_FREE, true, false, use::alloc,
         "has its timeout task queued", "uhci_allocx"},
        {"an idle record whose timeout task is queued, freed", false, USBD_XFER_IDLE, true, false, use::free,
         "has its timeout task queued", "usbd_free_xfer"},
        {"an idle record whose timeout task is queued, submitted", false, USBD_XFER_IDLE, true, false, use::submit,
         "has its timeout task queued", "usbd_transfer"},
        {"an idle record on the pipe's queue, the pipe aborted", false, USBD_XFER_IDLE, false, true, use::abort_pipe,
         "is idle, not on a pipe", "usbd_abort_pipe"},
        {"an idle record, the controller's abort", false, USBD_XFER_IDLE, false, false, use::hc_abort,
         "is idle, not on a pipe", "uhci_abort_xfer"},
        {"a free record, the controller's abort", true, USBD_XFER_FREE, false, false, use::hc_abort,
         "is free, not on a pipe", "uhci_abort_xfer"},
    };
    usb_pipe* pipe = open_ok(dev, endpoint(0x81, UE_BULK, 64));
    std::vector<uint8_t> buf(64);
    for (const auto& c : cases) {
        usb_xfer* x = usbd_alloc_xfer(dev);
        ASSERT_NE(x, nullptr) << c.name;
        usbd_setup_xfer(x, pipe, nullptr, buf.data(), 64, 0, 1000, nullptr);
        if (c.freed) {
            ASSERT_EQ(usbd_free_xfer(x), USBD_NORMAL_COMPLETION) << c.name;
        }
        const int free_before = count_free_xfers(sc);
        x->state = c.state;
        if (c.task_queued) {
            usb_init_task(&x->abort_task, no_task, x);
            usb_add_task(dev, &x->abort_task);
        }
        if (c.on_queue) pipe->queue.insert_tail(x);
        std::string text = hosted::expect_panic([&] {
            switch (c.act) {
            case use::alloc: (void)usbd_alloc_xfer(dev); break;
            case use::free: (void)usbd_free_xfer(x); break;
            case use::submit: (void)usbd_transfer(x); break;
            case use::abort_pipe: (void)usbd_abort_pipe(pipe); break;
            case use::hc_abort: pipe->methods->abort(x); break;
            }
        });
        std::ostringstream want;
        want << c.who << ": transfer 0x" << std::hex << reinterpret_cast<uintptr_t>(x) << " " << c.message << "\n";
        EXPECT_EQ(text, want.str()) << c.name;
        EXPECT_EQ(x->state, c.state) << c.name << ": left as it was";
        EXPECT_EQ(count_free_xfers(sc), free_before) << c.name << ": the free list is whole";
        EXPECT_EQ(c.freed, sc->sc_free_xfers.first == x) << c.name;
        EXPECT_EQ(pipe->queue.first, c.on_queue ? x : nullptr) << c.name;
        // Mended, and given back.
        if (c.on_queue) pipe->queue.remove(x);
        pipe->aborting = 0;
        if (c.task_queued) usb_rem_task(dev, &x->abort_task);
        x->state = c.freed ? USBD_XFER_FREE : USBD_XFER_IDLE;
        if (!c.freed && x->state == USBD_XFER_IDLE) {   // (a free that went through has it already)
            ASSERT_EQ(usbd_free_xfer(x), USBD_NORMAL_COMPLETION) << c.name;
        }
    }
    EXPECT_TRUE(tasks().empty());
}

// The interrupt abort takes the repeating record off the pipe; closing the pipe still
// returns it to the controller's free list.
TEST_F(uhci_xfer, closing_an_interrupt_pipe_frees_its_repeating_record) {
    usb_xfer* spare = usbd_alloc_xfer(dev);
    ASSERT_EQ(usbd_free_xfer(spare), USBD_NORMAL_COMPLETION);
    const int free_before = count_free_xfers(sc);
    const int qhs = count_qhs(sc), tds = count_tds(sc);
    usb_pipe* pipe = open_ok(dev, endpoint(0x81, UE_INTERRUPT, 8, 10), 8);
    std::vector<uint8_t> buf(8);
    done_record rec;
    usb_xfer* x = usbd_alloc_xfer(dev);
    usbd_setup_xfer(x, pipe, &rec, buf.data(), 8, USBD_SHORT_XFER_OK, 0, record_done);
    pipe->intrxfer = x;
    pipe->repeat = 1;
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    EXPECT_EQ(count_free_xfers(sc), free_before - 1);
    frames(4);
    as_process([&] { (void)usbd_abort_pipe(pipe); });
    EXPECT_EQ(rec.status, USBD_CANCELLED);
    std::erase(pipes, pipe);
    EXPECT_EQ(usbd_close_pipe(pipe), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(count_free_xfers(sc), free_before);
    EXPECT_EQ(count_qhs(sc), qhs);
    EXPECT_EQ(count_tds(sc), tds);
}

}  // namespace
}  // namespace uhcitest
