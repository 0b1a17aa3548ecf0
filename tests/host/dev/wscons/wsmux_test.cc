// The input multiplexer with fake event sources: attach and detach with their open and
// display links, nesting without loops, the ioctls and the device entries' rules.
#include "tests/host/dev/wscons/wscons_fixture.h"

#include <climits>

#include "core/file.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/proc.h"
#include "sys/poll.h"
#include "sys/ttycom.h"
#include "dev/wscons/wsconsio.h"
#include "dev/wscons/wsmuxvar.h"

using namespace wscons_test;

namespace {

// A fake keyboard: records what its operations were asked.
struct fake_source {
    // Must stay the first member: of() casts a wsevsrc pointer straight back to the fake_source
    // around it, which holds only at offset 0.
    wsevsrc src{};
    std::vector<std::string> calls;
    int ioctl_result = 0;
    // EPASSTHROUGH stands for "not my command", so by default a fake leaves a display command
    // unanswered.
    int dispioctl_result = EPASSTHROUGH;
    int setdisplay_result = 0;

    static fake_source* of(wsevsrc* me) { return reinterpret_cast<fake_source*>(me); }
    
    static int open(wsevsrc* me, wseventvar* evp) {
        me->me_evp = evp;
        of(me)->calls.push_back("open");
        return 0;
    }
    // Leaves me_evp alone, unlike open(), which stores the queue. A null me_evp after a close
    // therefore shows that the mux code cleared it.
    static int close(wsevsrc* me) {
        of(me)->calls.push_back("close");
        return 0;
    }
    static int ioctl(wsevsrc* me, uint32_t, void*, int, proc*) {
        of(me)->calls.push_back("ioctl");
        return of(me)->ioctl_result;
    }
    static int dispioctl(wsevsrc* me, uint32_t, void*, int, proc*) {
        of(me)->calls.push_back("dispioctl");
        return of(me)->dispioctl_result;
    }
    // Linking passes a mux and unlinking passes null. The call is recorded before the result is
    // returned, so a refused link still shows up as "display".
    static int setdisplay(wsevsrc* me, wsmux_softc* mux) {
        of(me)->calls.push_back(mux != nullptr ? "display" : "nodisplay");
        return of(me)->setdisplay_result;
    }
    explicit fake_source(int unit) {
        src.me_dv.dev_unit = unit;
        src.me_ops = &ops;
    }
    static constexpr event_source_ops ops = {
        .type = WSMUX_KBD, .src_open = open, .src_close = close, .src_ioctl = ioctl,
        .src_display_ioctl = dispioctl, .src_set_display = setdisplay,
    };
};
static_assert(offsetof(fake_source, src) == 0);

struct wsmux_fixture : ::testing::Test {
    proc* p = nullptr;
    void SetUp() override {
        hosted::sched_reset();
        kernel_memory_once();
        hosted::console_clear();
        p = hosted::proc_make(61);
    }
    void TearDown() override { hosted::fibers_reset(); }
    // Runs fn inside process p and returns its result. The lambda holds e and fn by reference, so
    // the body has to finish within sched_run(); if it never does, -1 comes back, which matches
    // none of the results expected here.
    int as_process(const std::function<int()>& fn) {
        int e = -1;
        hosted::proc_spawn(p, [&] { e = fn(); });
        hosted::sched_run();
        return e;
    }
};

TEST_F(wsmux_fixture, muxes_are_made_on_demand_and_kept) {
    wsmux_softc* m = wsmux_getmux(20);
    ASSERT_NE(m, nullptr);
    // Number 20 needs 21 slots. The check is a lower bound because the table may already be
    // larger.
    EXPECT_GE(mux_count, 21);
    // 20 + 0x80 is 0x94; its low seven bits are 0x14, which is 20 again.
    EXPECT_EQ(wsmux_getmux(20 + 0x80), m) << "the control bit is not part of the number";
    EXPECT_STREQ(m->sc_base.me_dv.dev_name, "wsmux20");
    EXPECT_EQ(wsmux_getmux(3), wsmux_getmux(3));
}

TEST_F(wsmux_fixture, attach_and_detach_follow_the_open_and_display_state) {
    wsmux_softc* m = wsmux_create("tmux", 0);
    fake_source a(0), b(1);
    ASSERT_EQ(wsmux_attach_sc(m, &a.src), 0);
    EXPECT_TRUE(a.calls.empty()) << "nothing to join: no reader, no display";
    EXPECT_EQ(a.src.me_parent, m);

    // A reader opens every child with its queue; a later child is opened on attach.
    wseventvar q{};
    // A mux is an event source too, so it is opened through its own operations, just as a parent
    // mux would open it.
    m->sc_base.me_ops->src_open(&m->sc_base, &q);
    EXPECT_EQ(a.calls, std::vector<std::string>{"open"});
    EXPECT_EQ(a.src.me_evp, &q);
    ASSERT_EQ(wsmux_attach_sc(m, &b.src), 0);
    EXPECT_EQ(b.calls, std::vector<std::string>{"open"});
    // The mux is being read but has no display, so leaving it costs b a close and no "nodisplay".
    wsmux_detach_sc(&b.src);
    EXPECT_EQ(b.calls, (std::vector<std::string>{"open", "close"}));
    EXPECT_EQ(b.src.me_parent, nullptr);
    m->sc_base.me_ops->src_close(&m->sc_base);
    EXPECT_EQ(a.src.me_evp, nullptr);

    // With a display every child is linked; a child that has one already still joins.
    device disp{};
    strlcpy(disp.dev_name, "wsdisplay3", sizeof disp.dev_name);
    a.calls.clear();
    EXPECT_EQ(wsmux_set_display(m, &disp), 0);
    EXPECT_EQ(a.calls, std::vector<std::string>{"display"});
    EXPECT_NE(hosted::console_text().find("tmux0: connecting to wsdisplay3\n"), std::string::npos);
    // EBUSY from the display link means the child already has a display. Attach tolerates this one
    // error and returns 0.
    b.setdisplay_result = EBUSY;
    b.calls.clear();
    EXPECT_EQ(wsmux_attach_sc(m, &b.src), 0);
    EXPECT_EQ(b.calls, std::vector<std::string>{"display"});
    wsmux_detach_sc(&b.src);
    EXPECT_EQ(b.calls, (std::vector<std::string>{"display", "nodisplay"}));
    // A child that refuses the display does not join.
    fake_source c(2);
    // Any error other than EBUSY is meant here: EIO goes back to the caller and the child is left
    // without a parent.
    c.setdisplay_result = EIO;
    EXPECT_EQ(wsmux_attach_sc(m, &c.src), EIO);
    EXPECT_EQ(c.src.me_parent, nullptr);
    // Leaving a mux that is read and shown also closes the source: the queue is the reader's.
    m->sc_base.me_ops->src_open(&m->sc_base, &q);
    b.setdisplay_result = 0;
    b.calls.clear();
    ASSERT_EQ(wsmux_attach_sc(m, &b.src), 0);
    wsmux_detach_sc(&b.src);
    // Joining links the display before opening, and leaving undoes both in that same order, not in
    // reverse.
    EXPECT_EQ(b.calls, (std::vector<std::string>{"display", "open", "nodisplay", "close"}));
    EXPECT_EQ(b.src.me_evp, nullptr);
    m->sc_base.me_ops->src_close(&m->sc_base);
    // Cleared after src_close so that the list below holds only what removing the display causes.
    a.calls.clear();
    EXPECT_EQ(wsmux_set_display(m, nullptr), 0);
    EXPECT_EQ(a.calls, std::vector<std::string>{"nodisplay"});
    EXPECT_NE(hosted::console_text().find("tmux0: disconnecting from wsdisplay3\n"), std::string::npos);
    EXPECT_EQ(wsmux_attach_sc(nullptr, &c.src), EINVAL);
}

TEST_F(wsmux_fixture, nesting_refuses_loops_and_second_parents) {
    // The first argument of wsmux_add_mux is the child's number and the second is the parent, so
    // the calls below build the chain 30 -> 31 -> 32.
    wsmux_softc* top = wsmux_getmux(30);
    wsmux_softc* mid = wsmux_getmux(31);
    ASSERT_EQ(wsmux_add_mux(31, top), 0);
    EXPECT_EQ(mid->sc_base.me_parent, top);
    ASSERT_EQ(wsmux_add_mux(32, mid), 0);
    EXPECT_EQ(wsmux_add_mux(30, top), EINVAL) << "itself";
    // 32 sits below 31, which sits below 30, so putting 30 under 32 would close a ring.
    EXPECT_EQ(wsmux_add_mux(30, wsmux_getmux(32)), EINVAL) << "its descendant";
    // This would make no loop; it fails only because 32 still hangs under 31.
    EXPECT_EQ(wsmux_add_mux(32, top), EBUSY) << "already has a parent";
    wsmux_device d{WSMUX_MUX, 32};
    EXPECT_EQ(wsmux_do_ioctl(&mid->sc_base, MUX_REMOVE_DEVICE, &d, FWRITE, p), 0);
    EXPECT_EQ(wsmux_getmux(32)->sc_base.me_parent, nullptr);
    // The first removal cleared the link, so 32 is no longer a child of this mux and the same
    // request now fails.
    EXPECT_EQ(wsmux_do_ioctl(&mid->sc_base, MUX_REMOVE_DEVICE, &d, FWRITE, p), EINVAL);
    d = {7, 0};
    EXPECT_EQ(wsmux_do_ioctl(&mid->sc_base, MUX_ADD_DEVICE, &d, FWRITE, p), EINVAL);
    // A nested mux takes its parent's display, but not a second one.
    device disp{};
    strlcpy(disp.dev_name, "wsdisplay4", sizeof disp.dev_name);
    EXPECT_EQ(wsmux_set_display(top, &disp), 0);
    EXPECT_EQ(mid->sc_base.me_dispdv, &disp);
    // Even the same parent offering its display again gets EBUSY, the error that attach accepts
    // from a child.
    EXPECT_EQ(mid->sc_base.me_ops->src_set_display(&mid->sc_base, top), EBUSY);
    (void)wsmux_set_display(top, nullptr);
    EXPECT_EQ(mid->sc_base.me_dispdv, nullptr);
    EXPECT_EQ(mid->sc_base.me_ops->src_set_display(&mid->sc_base, nullptr), ENXIO);
}

// A multiplexer number from a user is compared unsigned: a negative one, or one past the last
// multiplexer, names none and is refused, never folded onto the multiplexer its low bits name.
TEST_F(wsmux_fixture, mux_indexes_out_of_range_are_refused_not_folded) {
    wsmux_softc* top = wsmux_getmux(50);
    // Here folded is idx & 127, the multiplexer a plain mask would pick: -96 ends in the bits
    // 0x20, so it would become 32, and 0x80 + 51 would become 51.
    struct { int idx; int folded; } cases[] = {
        {-1, 127}, {-128, 0}, {-96, 32}, {INT_MIN, 0}, {128, 0}, {0x80 + 51, 51}, {INT_MAX, 127},
    };
    for (const auto& c : cases) {
        // Read afresh in each round, because wsmux_getmux(c.folded) below may itself create a
        // multiplexer and raise the count.
        int count = mux_count;
        wsmux_device d{WSMUX_MUX, c.idx};
        EXPECT_EQ(wsmux_do_ioctl(&top->sc_base, MUX_ADD_DEVICE, &d, FWRITE, p), ENXIO) << c.idx;
        EXPECT_EQ(mux_count, count) << c.idx << ": no multiplexer made for it";
        EXPECT_EQ(wsmux_getmux(c.folded)->sc_base.me_parent, nullptr) << c.idx << ": not folded onto " << c.folded;
        d = {WSMUX_KBD, c.idx};
        EXPECT_EQ(wsmux_do_ioctl(&top->sc_base, MUX_ADD_DEVICE, &d, FWRITE, p), ENXIO) << c.idx << ": keyboard";
    }
    // The ends of the range still name their multiplexers.
    for (int idx : {0, 127}) {
        wsmux_device d{WSMUX_MUX, idx};
        EXPECT_EQ(wsmux_do_ioctl(&top->sc_base, MUX_ADD_DEVICE, &d, FWRITE, p), 0) << idx;
        EXPECT_EQ(wsmux_getmux(idx)->sc_base.me_parent, top) << idx;
        // Detaching leaves 0 and 127 without a parent, the state the loop above expects of them.
        EXPECT_EQ(wsmux_do_ioctl(&top->sc_base, MUX_REMOVE_DEVICE, &d, FWRITE, p), 0) << idx;
    }
}

TEST_F(wsmux_fixture, listing_and_passing_commands_to_the_children) {
    wsmux_softc* m = wsmux_create("lmux", 1);
    // Held by pointer because the mux links to each src in place: the vector may move its elements
    // as it grows, but the fakes must keep their addresses.
    std::vector<std::unique_ptr<fake_source>> kids;
    for (int i = 0; i < 40; i++) {
        kids.push_back(std::make_unique<fake_source>(i));
        ASSERT_EQ(wsmux_attach_sc(m, &kids.back()->src), 0);
    }
    wsmux_device_list l{};
    EXPECT_EQ(wsmux_do_ioctl(&m->sc_base, MUX_LIST_DEVICES, &l, 0, p), 0);
    // 40 children are attached but the list reports 32, so ndevices counts the entries filled in,
    // not the children. Entry 31 holding unit 31 shows that they come in attach order.
    EXPECT_EQ(l.ndevices, 32);
    EXPECT_EQ(l.devices[31].idx, 31);
    EXPECT_EQ(l.devices[0].type, WSMUX_KBD);

    int arg = 0;
    EXPECT_EQ(wsmux_do_ioctl(&m->sc_base, 0x20005701, &arg, 0, p), EACCES) << "neither read nor shown";
    // The display path does not need a reader or a display; it asks the children, and with all 40
    // passing, the mux passes as well.
    EXPECT_EQ(wsmux_do_displayioctl(&m->sc_base, 0x20005701, &arg, 0, p), EPASSTHROUGH);
    kids[3]->dispioctl_result = 0;
    kids[4]->dispioctl_result = EIO;
    // Child 3 returns 0, child 4 returns EIO and the rest pass; a single success outweighs the
    // error.
    EXPECT_EQ(wsmux_do_displayioctl(&m->sc_base, 0x20005701, &arg, 0, p), 0) << "one answered";
    device disp{};
    // Set directly, not through wsmux_set_display, so the children are not linked. It is enough to
    // get ordinary commands past the EACCES check.
    m->sc_base.me_dispdv = &disp;
    for (auto& k : kids) k->ioctl_result = ENOTTY;
    EXPECT_EQ(wsmux_do_ioctl(&m->sc_base, 0x20005701, &arg, 0, p), ENOTTY);
    // With every child failing, the error came back; one success among 40 turns the result into 0.
    kids[7]->ioctl_result = 0;
    EXPECT_EQ(wsmux_do_ioctl(&m->sc_base, 0x20005701, &arg, 0, p), 0);
    EXPECT_EQ(wsmux_do_ioctl(&m->sc_base, FILE_SET_ASYNC, &arg, 0, p), EINVAL) << "no queue";
    EXPECT_EQ(wsmux_do_ioctl(&m->sc_base, FILE_SET_NONBLOCKING, &arg, 0, p), 0);
    wscons_event ev{1, 2, 0, 0};
    EXPECT_EQ(wsmux_do_ioctl(&m->sc_base, MUX_INJECT_EVENT, &ev, 0, p), 0) << "nobody reads: dropped";
    // Cleared by hand to match the direct assignment above, before the children are detached.
    m->sc_base.me_dispdv = nullptr;
    // The children must leave before kids is destroyed, or the mux's list would point into freed
    // memory.
    for (auto& k : kids) wsmux_detach_sc(&k->src);
    EXPECT_TRUE(m->sc_cld.first == nullptr);
}

TEST_F(wsmux_fixture, device_entries) {
    // Both entries name multiplexer 40; WSMUX_CTLDEV only marks the second as its control device,
    // which may be opened for writing but not for reading.
    dev_t dev = dev_make(WSMUX_MAJOR, 40), ctl = dev_make(WSMUX_MAJOR, 40 | WSMUX_CTLDEV);
    EXPECT_EQ(as_process([&] { return wsmuxopen(ctl, FREAD, 0, p); }), EINVAL);
    EXPECT_EQ(as_process([&] { return wsmuxopen(ctl, FWRITE, 0, p); }), 0);
    EXPECT_EQ(as_process([&] { return wsmuxopen(dev, FWRITE, 0, p); }), 0) << "writers only issue commands";
    EXPECT_EQ(wsmuxread(dev, nullptr, 0), EINVAL) << "no reader: no queue";
    EXPECT_EQ(wsmuxpoll(ctl, POLLIN, p), POLLERR);
    // A reader takes the mux over from its parent; a second reader is refused.
    ASSERT_EQ(wsmux_add_mux(40, wsmux_getmux(41)), 0);
    EXPECT_EQ(as_process([&] { return wsmuxopen(dev, FREAD, 0, p); }), 0);
    // Opening for reading detached 40 from 41, since a mux has one consumer of its events: a
    // parent or a reader.
    EXPECT_EQ(wsmux_getmux(40)->sc_base.me_parent, nullptr);
    EXPECT_EQ(as_process([&] { return wsmuxopen(dev, FREAD, 0, p); }), EBUSY);
    // The caller's own process group is accepted, and any other number, here one higher, gets
    // EPERM.
    int pgid = p->p_pgrp->pg_id, other = pgid + 1;
    EXPECT_EQ(wsmuxioctl(dev, TTY_SET_FOREGROUND, &pgid, 0, p), 0);
    EXPECT_EQ(wsmuxioctl(dev, TTY_SET_FOREGROUND, &other, 0, p), EPERM);
    // Closing the reader drops the queue, and that is what lets the next open for reading succeed
    // where the second one got EBUSY.
    EXPECT_EQ(wsmuxclose(dev, FREAD, 0, p), 0);
    EXPECT_EQ(wsmux_getmux(40)->sc_base.me_evp, nullptr);
    EXPECT_EQ(as_process([&] { return wsmuxopen(dev, FREAD, 0, p); }), 0) << "free again after close";
    EXPECT_EQ(wsmuxclose(dev, FREAD, 0, p), 0);
}

}  // namespace
