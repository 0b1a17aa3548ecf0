// The transfer engine over the memory adapter: openings, urgent transfers, queue order,
// tags, freezing, the completion thread, kills and resets.
#include "tests/host/dev/scsipi/scsipi_fixture.h"

#include "dev/scsipi/scsipi_all.h"

using namespace scsipi_test;

namespace {
using scsipi_base = scsipi_fixture;

// Bytes 2 to 5 are the block address, high byte first, and bytes 7 and 8 the block count: this
// reads one block at address 1, which fills the 512-byte buffers used below.
uint8_t read10[10] = {SCSI_READ_10, 0, 0, 0, 0, 1, 0, 0, 1, 0};

// Starts an asynchronous one-block read of the unit with the buffer; the engine's answer.
int start_read(scsipi_periph* p, test_buf& tb, uint32_t flags = 0) {
    // Two retries are allowed. The outcome arrives in tb's b_flags and b_error, so tb has to
    // outlive the transfer.
    return scsipi_command(p, read10, sizeof read10, tb.b.b_data, tb.b.b_bcount, 2, 1000, &tb.b,
                          XFER_ASYNC | XFER_DATA_IN | flags);
}
}  // namespace

TEST_F(scsipi_base, second_get_with_one_opening_sleeps_until_the_first_is_released) {
    scsipi_periph* p = make_periph(1, 0, 1);
    scsipi_xfer* first = scsipi_get_xs(p, XFER_ASYNC);
    ASSERT_NE(first, nullptr);
    // With XFER_NOSLEEP a missing opening gives null at once, so this call can be made outside a
    // fiber.
    EXPECT_EQ(scsipi_get_xs(p, XFER_ASYNC | XFER_NOSLEEP), nullptr);
    scsipi_xfer* second = nullptr;
    auto f = hosted::fiber_spawn(20, [&] { second = scsipi_get_xs(p, XFER_ASYNC); });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_wmesg(f), "getxs");
    // The waiter sleeps on the periph's address, so releasing a transfer has to wake that same
    // address.
    EXPECT_EQ(hosted::fiber_channel(f), p);
    EXPECT_EQ(second, nullptr);
    scsipi_put_xs(first);
    hosted::fibers_run();
    ASSERT_NE(second, nullptr);
    // The count is 1 and not 2: the opening passed from the first transfer to the second.
    EXPECT_EQ(p->active, 1);
    EXPECT_EQ(scsipi_channel_check(&a.chan), nullptr);
    scsipi_put_xs(second);
    EXPECT_EQ(p->active, 0);
}

TEST_F(scsipi_base, urgent_request_sense_passes_the_openings_and_blocks_the_unit) {
    scsipi_periph* p = make_periph(1, 0, 1);
    // The adapter now reports a CHECK CONDITION without fetching the sense, so the engine has to
    // send a REQUEST SENSE itself.
    a.autosense = false;
    a.mode = completion::held;
    a.script(1, 0, {.error = XERR_BUSY, .status = SCSI_CHECK, .key = SKEY_MEDIUM_ERROR, .asc = 0x11});
    uint8_t data[512], data2[512];
    int e1 = -1, e2 = -1;
    auto f1 = hosted::fiber_spawn(20, [&] {
        // No retries, so the medium error is final and ends the call with 5.
        e1 = scsipi_command(p, read10, sizeof read10, data, 512, 0, 1000, nullptr, XFER_DATA_IN);
    });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_wmesg(f1), "xscmd");
    // A second unit user waits for the one opening.
    auto f2 = hosted::fiber_spawn(21, [&] {
        e2 = scsipi_command(p, read10, sizeof read10, data2, 512, 0, 1000, nullptr, XFER_DATA_IN);
    });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_wmesg(f2), "getxs");
    ASSERT_EQ(a.held.size(), 1u);
    std::string out = output_of([&] {
        // The release only marks the failure. The REQUEST SENSE is sent by f1, the issuer, once it
        // runs again, which is why fibers_run has to come between the two releases.
        a.release();                       // CHECK CONDITION without sense
        hosted::fibers_run();              // f1 asks for the sense, urgently
        EXPECT_EQ(p->active, 1);           // the REQUEST SENSE is not counted
        EXPECT_TRUE(p->flags & PF_SENSE);
        // Only the sense command is with the adapter. f2 still sleeps in getxs, because the failed
        // read keeps the one opening until its sense has been handled.
        ASSERT_EQ(a.held.size(), 1u);
        EXPECT_EQ(a.held[0]->cmd[0], SCSI_REQUEST_SENSE);
        EXPECT_TRUE(a.held[0]->control & XFER_URGENT);
        a.release();
        hosted::fibers_run();
    });
    EXPECT_EQ(e1, 5);
    EXPECT_EQ(out, "probe(memscsi0:0:1:0): medium error, data = 00 00 00 00 11 00 00 00 00 00\n");
    // Only then the second read went out.
    a.release_all();
    hosted::fibers_run();
    EXPECT_EQ(e2, 0);
    EXPECT_EQ(a.unit(1).opcodes(), (std::vector<uint8_t>{SCSI_READ_10, SCSI_REQUEST_SENSE, SCSI_READ_10}));
    // Recovery holds the unit's other transfers back, so a freeze count left above 0 would block
    // the unit from then on.
    EXPECT_EQ(p->freeze, 0);
    EXPECT_EQ(p->flags & (PF_SENSE | PF_RECOVERY_ACTIVE), 0);
    EXPECT_EQ(scsipi_channel_check(&a.chan), nullptr);
}

TEST_F(scsipi_base, enqueue_keeps_requeued_transfers_in_place_and_urgent_ones_first) {
    scsipi_periph* p = make_periph(1, 0, 8);
    scsipi_periph* q = make_periph(2, 0, 8);
    scsipi_periph* r = make_periph(3, 0, 8);
    struct step { const char* name; scsipi_periph* periph; int requeue; uint32_t flags; };
    // Traced from the head of the queue: A, B and C are appended (ABC); D goes after A (ADBC); E
    // finds no transfer of its unit and goes to the end (ADBCE); F goes to the front (FADBCE); G
    // goes after A, ahead of D, whose count of 1 is lower than 2 but is not the first (FAGDBCE).
    const step steps[] = {
        {"A", p, 0, 0}, {"B", p, 0, 0}, {"C", q, 0, 0},
        {"D: requeued, after the first of its unit with a lower count", p, 1, 0},
        {"E: requeued, no such transfer of its unit", r, 1, 0},
        {"F: urgent", q, 0, XFER_URGENT},
        {"G: requeued twice, after A (the first lower one)", p, 2, 0},
    };
    std::map<scsipi_xfer*, char> names;
    for (const auto& s : steps) {
        scsipi_xfer* xs = scsipi_get_xs(s.periph, s.flags | XFER_NOSLEEP);
        ASSERT_NE(xs, nullptr) << s.name;
        // The count decides the place in the queue, so it has to be set before the enqueue.
        // Nothing runs the queue here, so the order stays as it was built.
        xs->requeue_count = s.requeue;
        ASSERT_EQ(scsipi_enqueue(xs), 0) << s.name;
        names[xs] = s.name[0];
    }
    std::string order;
    for (scsipi_xfer* xs = a.chan.queue.first; xs != nullptr; xs = scsipi_xfer_list::next(xs)) order += names[xs];
    EXPECT_EQ(order, "FAGDBCE");
    while (scsipi_xfer* xs = a.chan.queue.remove_head()) scsipi_put_xs(xs);
}

TEST_F(scsipi_base, polled_enqueue_behind_others_fails_with_try_again) {
    scsipi_periph* p = make_periph(1, 0, 4);
    scsipi_xfer* x1 = scsipi_get_xs(p, XFER_NOSLEEP);
    ASSERT_EQ(scsipi_enqueue(x1), 0);
    scsipi_xfer* x2 = scsipi_get_xs(p, XFER_NOSLEEP | XFER_POLL);
    // A polled transfer cannot wait its turn behind x1, so it is refused and not queued. That is
    // why only x1 is removed from the queue below, while both are released.
    EXPECT_EQ(scsipi_enqueue(x2), 35);
    EXPECT_EQ(x2->error, XERR_DRIVER_ERROR);
    a.chan.queue.remove(x1);
    scsipi_put_xs(x1);
    scsipi_put_xs(x2);
}

TEST_F(scsipi_base, tag_codes_follow_the_flags_and_tags_go_lowest_first) {
    scsipi_periph* p = make_periph(1, 0, 8);
    // No probe has negotiated a mode for this unit, so the test sets one by hand; both the mode
    // and the flag that makes it count are needed for tags to be used.
    p->flags |= PF_MODE_VALID;
    p->mode = CAP_TAGGED;
    a.mode = completion::held;
    // With the thread running, asynchronous reads return at once. Without it start_read would wait
    // for the held transfer and never come back.
    start_completion_thread(&a.chan);
    struct tag_case { const char* name; uint32_t flags; uint8_t want; };
    const tag_case cases[] = {
        {"untyped: ordered", 0, MSG_ORDERED_Q_TAG},
        {"urgent: head of queue", XFER_URGENT, MSG_HEAD_OF_Q_TAG},
        {"simple asked", XFER_SIMPLE_TAG, MSG_SIMPLE_Q_TAG},
    };
    test_buf bufs[3];
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(start_read(p, bufs[i], cases[i].flags | XFER_NOSLEEP), 0) << cases[i].name;
        ASSERT_EQ(a.held.size(), i + 1) << cases[i].name;
        EXPECT_EQ(a.held[i]->tag_type, cases[i].want) << cases[i].name;
    }
    EXPECT_EQ(a.held[0]->tag_id, 0);
    EXPECT_EQ(a.held[1]->tag_id, 1);
    EXPECT_EQ(a.held[2]->tag_id, 2);
    a.release(0);                          // tag 0 is free again
    test_buf again;
    ASSERT_EQ(start_read(p, again, XFER_NOSLEEP), 0);
    // Tags 1 and 2 are still out, and the new read gets 0 rather than 3: the lowest free tag is
    // taken, not the next in turn.
    EXPECT_EQ(a.held.back()->tag_id, 0);
    a.release_all();
    // Each set bit is a free tag, so all 32 tags of the first word have come back.
    EXPECT_EQ(p->free_tags[0], 0xffffffffu);
    EXPECT_EQ(p->sent, 0);
}

TEST_F(scsipi_base, a_channel_frozen_twice_and_thawed_once_runs_nothing) {
    scsipi_periph* p = make_periph(1, 0, 2);
    // Freezes are counted: 2 less the one thaw below leaves 1, which is still frozen.
    scsipi_channel_freeze(&a.chan, 2);
    scsipi_channel_thaw(&a.chan, 1);
    scsipi_xfer* xs = scsipi_get_xs(p, XFER_NOSLEEP);
    memcpy(xs->cmd_store, read10, 6);
    xs->cmd = xs->cmd_store;
    xs->cmd_len = 6;
    ASSERT_EQ(scsipi_enqueue(xs), 0);
    scsipi_run_queue(&a.chan);
    EXPECT_TRUE(a.received.empty());
    scsipi_channel_thaw(&a.chan, 1);       // the last thaw runs the queue
    // The memory adapter finishes the transfer inside the call, so it is already done when the
    // thaw returns.
    ASSERT_EQ(a.received.size(), 1u);
    EXPECT_TRUE(xs->status & XFER_DONE);
    // This transfer was queued by hand and has no issuer waiting in the engine, so the test has to
    // complete and release it itself.
    EXPECT_EQ(scsipi_complete(xs), 0);
    scsipi_put_xs(xs);
    // Thawing below zero stays at zero.
    scsipi_channel_thaw(&a.chan, 3);
    // Had the count gone to -3, later freezes would not have stopped the channel.
    EXPECT_EQ(a.chan.freeze, 0);
}

TEST_F(scsipi_base, asynchronous_request_before_the_thread_runs_is_executed_synchronously) {
    scsipi_periph* p = make_periph(1, 0, 1);
    // The adapter answers from a clock callout, so the issuer has something to wait for: it sleeps
    // in xscmd although it asked for XFER_ASYNC.
    a.mode = completion::by_callout;
    uint8_t data[512];
    test_buf tb(data, 512);
    int result = 0;
    auto f = hosted::fiber_spawn(20, [&] {
        scsipi_xfer* xs = scsipi_get_xs(p, XFER_ASYNC | XFER_DATA_IN);
        memcpy(xs->cmd_store, read10, sizeof read10);
        xs->cmd = xs->cmd_store;
        xs->cmd_len = sizeof read10;
        xs->data = data;
        xs->data_len = 512;
        xs->timeout = 1000;
        xs->bp = &tb.b;
        result = scsipi_execute_xs(xs);
    });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_wmesg(f), "xscmd");
    hosted::clock_tick(2);
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    // -2 tells the caller that the outcome went to the buf. scsipi_command turns it into 0, but
    // this test calls the layer below and sees it as it is.
    EXPECT_EQ(result, -2);
    EXPECT_TRUE(tb.b.b_flags & B_DONE);
    EXPECT_EQ(tb.b.b_error, 0);
    EXPECT_EQ(p->active, 0);
}

TEST_F(scsipi_base, with_the_thread_success_completes_at_done_and_failures_in_the_thread) {
    scsipi_periph* p = make_periph(1, 0, 2);
    p->flags |= PF_MODE_VALID;             // tagged: both go out at once
    p->mode = CAP_TAGGED;
    start_completion_thread(&a.chan);
    EXPECT_TRUE(a.chan.flags & CF_THREAD_ACTIVE);
    a.mode = completion::held;
    uint8_t d1[512], d2[512];
    test_buf ok(d1, 512), failing(d2, 512);
    // The script applies to the next command of the unit, so the failing read has to be started
    // before the good one.
    a.script(1, 0, {.error = XERR_TIMEOUT});
    ASSERT_EQ(start_read(p, failing), 0);  // returns at once: -2 becomes 0
    ASSERT_EQ(start_read(p, ok), 0);
    ASSERT_EQ(a.held.size(), 2u);
    a.release(0);                          // times out: queued for the thread
    EXPECT_EQ(a.chan.complete.count(), 1u);
    EXPECT_FALSE(failing.b.b_flags & B_DONE);
    // Releasing a transfer takes it off the held list, so index 0 is now the good read.
    a.release(0);                          // ends well: completed right in scsipi_done
    EXPECT_TRUE(ok.b.b_flags & B_DONE);
    EXPECT_EQ(a.chan.complete.count(), 1u);
    hosted::fibers_run();                  // the thread retries it
    ASSERT_EQ(a.held.size(), 1u);
    EXPECT_EQ(a.held[0]->requeue_count, 1);
    // Of the two retries start_read allows, the timeout has used one.
    EXPECT_EQ(a.held[0]->retries, 1);
    // The second attempt ends well, so it too completes in the release itself, with no need to run
    // the thread.
    a.release();
    EXPECT_TRUE(failing.b.b_flags & B_DONE);
    EXPECT_EQ(failing.b.b_error, 0);
    EXPECT_EQ(p->active, 0);
    EXPECT_EQ(p->freeze, 0);
    // The retried read is reported once, not once for each attempt.
    EXPECT_EQ(drv_log.done.size(), 2u);
    // Shutdown ends the thread and waits for it.
    auto f = hosted::fiber_spawn(30, [&] { scsipi_channel_shutdown(&a.chan); });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_EQ(a.chan.thread, nullptr);
    EXPECT_FALSE(a.chan.flags & CF_THREAD_ACTIVE);
}

// Regression: a failure queued for the thread when the channel was shut down (a device
// unplugged mid-transfer) stayed on the queue, and the unit's detach waited for it forever.
TEST_F(scsipi_base, shutdown_completes_queued_failures_and_later_ones_at_once) {
    scsipi_periph* p = make_periph(1, 0, 2);
    p->flags |= PF_MODE_VALID;             // tagged: both go out at once
    p->mode = CAP_TAGGED;
    start_completion_thread(&a.chan);
    a.mode = completion::held;
    uint8_t d1[512], d2[512];
    test_buf first(d1, 512), second(d2, 512);
    // One entry for each read, used up in the order in which the reads go out.
    a.script(1, 0, {.error = XERR_DRIVER_ERROR});
    a.script(1, 0, {.error = XERR_DRIVER_ERROR});
    ASSERT_EQ(start_read(p, first), 0);
    ASSERT_EQ(start_read(p, second), 0);
    ASSERT_EQ(a.held.size(), 2u);
    a.release(0);
    EXPECT_EQ(a.chan.complete.count(), 1u);
    auto f = hosted::fiber_spawn(30, [&] { scsipi_channel_shutdown(&a.chan); });
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_TRUE(first.b.b_flags & B_DONE) << "completed before the thread ended";
    // This error is final at once: the read ends with 5 although it had two retries left.
    EXPECT_EQ(first.b.b_error, 5);
    EXPECT_EQ(a.chan.complete.count(), 0u);
    // Putting this failure on the completion queue would strand it, since nothing is left to empty
    // the queue. It has to complete inside the release.
    a.release(0);                          // fails with no thread left
    EXPECT_TRUE(second.b.b_flags & B_DONE);
    EXPECT_EQ(second.b.b_error, 5);
    EXPECT_EQ(a.chan.complete.count(), 0u);
    EXPECT_EQ(p->active, 0);
}

TEST_F(scsipi_base, kill_pending_ends_each_queued_transfer_once_and_waits_for_the_drain) {
    scsipi_periph* p = make_periph(1, 0, 4);
    // The unit allows all four transfers, so it is the channel's single opening set below that
    // holds three of them back.
    p->openings = 4;
    start_completion_thread(&a.chan);
    a.mode = completion::held;
    a.chan.openings = 1;                   // one goes out, three wait on the queue
    uint8_t d[4][512];
    test_buf b0(d[0], 512), b1(d[1], 512), b2(d[2], 512), b3(d[3], 512);
    for (test_buf* tb : {&b0, &b1, &b2, &b3}) ASSERT_EQ(start_read(p, *tb), 0);
    ASSERT_EQ(a.held.size(), 1u);
    EXPECT_EQ(a.chan.queue.count(), 3u);
    bool killed = false;
    // The kill sleeps until the unit has no active transfers, and the adapter still holds one.
    auto f = hosted::fiber_spawn(30, [&] {
        scsipi_kill_pending(p);
        killed = true;
    });
    hosted::fibers_run();
    // The queued ones are ended (once each: their buffers were done exactly once, else
    // biodone would have panicked); the one the adapter holds keeps the kill waiting.
    EXPECT_TRUE(b1.b.b_flags & B_DONE);
    EXPECT_TRUE(b2.b.b_flags & B_DONE);
    EXPECT_TRUE(b3.b.b_flags & B_DONE);
    EXPECT_EQ(b1.b.b_error, 5);
    EXPECT_FALSE(b0.b.b_flags & B_DONE);
    EXPECT_FALSE(killed);
    EXPECT_EQ(hosted::fiber_wmesg(f), "sxdrn");
    EXPECT_TRUE(a.chan.queue.empty());
    // The last active transfer ends here, which lets the sleeping kill return.
    a.release();
    hosted::fibers_run();
    EXPECT_TRUE(killed);
    EXPECT_EQ(p->active, 0);
    EXPECT_EQ(p->freeze, 0);
    // The three killed reads never reached the unit, only the one that was already out.
    EXPECT_EQ(a.unit(1).cmds.size(), 1u);
}

TEST_F(scsipi_base, a_bus_reset_ends_a_queued_request_sense_and_wakes_its_issuer) {
    scsipi_periph* p = make_periph(1, 0, 1);
    scsipi_periph* other = make_periph(2, 0, 1);
    a.autosense = false;
    a.mode = completion::held;
    a.script(1, 0, {.error = XERR_BUSY, .status = SCSI_CHECK, .key = SKEY_MEDIUM_ERROR});
    uint8_t data[512], data2[512];
    int e1 = -1;
    hosted::fiber_spawn(20, [&] {
        // One retry is allowed, which the failed sense fetch uses up below.
        e1 = scsipi_command(p, read10, sizeof read10, data, 512, 1, 1000, nullptr, XFER_DATA_IN);
    });
    // Another unit holds the channel's only opening, so the REQUEST SENSE has to wait.
    a.chan.openings = 2;
    hosted::fiber_spawn(21, [&] {
        (void)scsipi_command(other, read10, sizeof read10, data2, 512, 0, 1000, nullptr, XFER_DATA_IN);
    });
    hosted::fibers_run();
    ASSERT_EQ(a.held.size(), 2u);
    a.release(0);                          // unit 1: CHECK CONDITION, REQUEST SENSE queued
    // This has to come before fibers_run, because the issuer queues its REQUEST SENSE when it
    // runs. With an opening left, the sense command would go straight to the adapter and the reset
    // would find an empty queue.
    a.chan.openings = 0;                   // nothing more can go out
    hosted::fibers_run();
    ASSERT_EQ(a.chan.queue.count(), 1u);
    EXPECT_TRUE(a.chan.queue.first->control & XFER_REQSENSE);
    // The event ends the queued sense command, so the read waiting for it can go on. Without that,
    // its issuer would sleep forever.
    scsipi_async_event(&a.chan, ASYNC_RESET, nullptr);
    EXPECT_TRUE(a.chan.queue.empty());
    // The retry needs an opening to go out.
    a.chan.openings = 1;
    hosted::fibers_run();
    // The sense fetch failed with the reset; the command is retried (one retry left).
    ASSERT_EQ(a.held.size(), 2u);
    // held[0] is still the other unit's read, which the reset event left with the adapter, so the
    // retry is second.
    EXPECT_EQ(a.held[1]->periph, p);
    EXPECT_EQ(a.held[1]->requeue_count, 1);
    a.release_all();
    hosted::fibers_run();
    EXPECT_EQ(e1, 0);
    EXPECT_EQ(p->flags & (PF_SENSE | PF_RECOVERY_ACTIVE), 0);
    EXPECT_EQ(p->freeze, 0);
    EXPECT_EQ(scsipi_channel_check(&a.chan), nullptr);
}

TEST_F(scsipi_base, adapter_references_enable_once_and_undo_a_failed_enable) {
    a.enable_error = 19;
    EXPECT_EQ(scsipi_adapter_addref(&a.adapt), 19);
    // The failed enable must not leave a reference, or the next addref would take the adapter for
    // enabled already and skip the call.
    EXPECT_EQ(a.adapt.refcnt, 0);
    a.enable_error = 0;
    EXPECT_EQ(scsipi_adapter_addref(&a.adapt), 0);
    EXPECT_EQ(scsipi_adapter_addref(&a.adapt), 0);
    // Index 1 counts calls that enable and index 0 calls that disable. The second good reference
    // makes no call.
    EXPECT_EQ(a.enable_calls[1], 2);       // the failed one and the first good one
    scsipi_adapter_delref(&a.adapt);
    // One reference is left after the first release, so the adapter stays enabled until the next
    // one.
    EXPECT_EQ(a.enable_calls[0], 0);
    scsipi_adapter_delref(&a.adapt);
    EXPECT_EQ(a.enable_calls[0], 1);
}

TEST_F(scsipi_base, lookup_and_detach_check_their_ranges) {
    scsipi_periph* p = make_periph(3, 2);
    EXPECT_EQ(scsipi_lookup_periph(&a.chan, 3, 2), p);
    EXPECT_EQ(scsipi_lookup_periph(&a.chan, 8, 0), nullptr);
    EXPECT_EQ(scsipi_lookup_periph(&a.chan, 3, 8), nullptr);
    struct detach_case { int target, lun, want; };
    // 7 is the adapter's own id and is refused like 8, which is out of range. -2 is refused as
    // well, since only -1 means all. 3:1 is in range but empty, and detaching nothing succeeds.
    const detach_case cases[] = {{7, 0, 22}, {8, 0, 22}, {-2, 0, 22}, {0, 8, 22}, {3, 1, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(scsipi_target_detach(&a.chan, c.target, c.lun, 0), c.want) << c.target << ":" << c.lun;
    EXPECT_EQ(scsipi_lookup_periph(&a.chan, 3, 2), p);
    // The list has to be emptied first, or the fixture would keep a pointer to a unit that the
    // detach frees.
    periphs.clear();                       // freed by the detach below
    EXPECT_EQ(scsipi_target_detach(&a.chan, -1, -1, 0), 0);
    EXPECT_EQ(scsipi_lookup_periph(&a.chan, 3, 2), nullptr);
}

TEST_F(scsipi_base, no_opening_grows_the_adapter_at_once_without_a_thread) {
    scsipi_periph* p = make_periph(1, 0, 2);
    a.chan.openings = 0;
    a.chan.flags |= CF_CAN_GROW;
    a.grow_by = 1;
    uint8_t d[512];
    EXPECT_EQ(scsipi_command(p, read10, sizeof read10, d, 512, 0, 1000, nullptr, XFER_DATA_IN), 0);
    // One request granted one opening, which was enough for the read. It was made inside the call,
    // as no thread runs here.
    EXPECT_EQ(a.grow_requests, 1);
    // An adapter that cannot grow clears the flag; the transfer then waits for an opening.
    a.grow_by = 0;
    a.chan.openings = 0;
    scsipi_xfer* xs = scsipi_get_xs(p, XFER_NOSLEEP);
    memcpy(xs->cmd_store, read10, sizeof read10);
    xs->cmd = xs->cmd_store;
    xs->cmd_len = sizeof read10;
    ASSERT_EQ(scsipi_enqueue(xs), 0);
    scsipi_run_queue(&a.chan);
    EXPECT_FALSE(a.chan.flags & CF_CAN_GROW);
    // The transfer stays at the head of the queue, so the test has to take it off before releasing
    // it.
    EXPECT_EQ(a.chan.queue.first, xs);
    a.chan.queue.remove(xs);
    scsipi_put_xs(xs);
}

TEST_F(scsipi_base, a_thread_callback_runs_once_with_the_channel_frozen) {
    // The callback is used as a plain function pointer and so cannot capture a local, hence the
    // static. It is set to 0 apart from its definition, so a repeated run of the test starts
    // afresh.
    static int calls;
    calls = 0;
    auto cb = [](scsipi_channel* chan, void*) {
        ++calls;
        EXPECT_EQ(chan->freeze, 1);
        // The freeze made when the callback was accepted is the callback's to undo. Without this
        // thaw the channel would stay frozen after it.
        scsipi_channel_thaw(chan, 1);
    };
    EXPECT_EQ(scsipi_thread_call_callback(&a.chan, cb, nullptr), 3);   // no thread yet
    start_completion_thread(&a.chan);
    EXPECT_EQ(scsipi_thread_call_callback(&a.chan, cb, nullptr), 0);
    // There is room for one callback. The refused call must not add a freeze either, as the
    // callback expects a count of exactly 1.
    EXPECT_EQ(scsipi_thread_call_callback(&a.chan, cb, nullptr), 16);  // one pending
    hosted::fibers_run();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(a.chan.freeze, 0);
    // The place is free again once the first callback has run.
    EXPECT_EQ(scsipi_thread_call_callback(&a.chan, cb, nullptr), 0);
    hosted::fibers_run();
    EXPECT_EQ(calls, 2);
}

TEST_F(scsipi_base, growth_with_a_thread_is_asked_of_the_adapter_in_the_thread) {
    scsipi_periph* p = make_periph(1, 0, 2);
    start_completion_thread(&a.chan);
    a.chan.openings = 0;
    a.chan.flags |= CF_CAN_GROW;
    a.grow_by = 1;
    test_buf tb;
    ASSERT_EQ(start_read(p, tb, XFER_NOSLEEP), 0);
    // The freeze keeps the queue from being run again, and the adapter from being asked twice,
    // while the request waits for the thread.
    EXPECT_EQ(a.chan.freeze, 1);           // until the thread has asked
    EXPECT_EQ(a.grow_requests, 0);
    hosted::fibers_run();
    EXPECT_EQ(a.grow_requests, 1);
    EXPECT_EQ(a.chan.freeze, 0);
    // Once the thread has the new opening and thaws the channel, the queued read goes out and ends
    // within the same fibers_run.
    EXPECT_TRUE(tb.b.b_flags & B_DONE);
    EXPECT_EQ(p->active, 0);
}
