// The SCSI/ATAPI transfer engine: transfer records and their pool, units on a channel's
// hash, command openings and tags, the channel wait queue and its dispatcher, the adapter's
// completion entry (scsipi_done), the second half of completion and the channel's
// completion thread.
//
// Rules:
// - Everything that touches a queue, a count, a flag word or a tag map runs at IPL_BIO.
// - The adapter's request entry is called with IPL_BIO left: it may call scsipi_done (a
//   polled transfer always does) before returning.
// - scsipi_done never sleeps. A failed asynchronous transfer is completed by the channel's
//   thread, because completion may sleep (REQUEST SENSE, waiting for a record); until the
//   thread runs, asynchronous requests are executed synchronously.
// - Sleeps, all at PRIBIO: "getxs" on the unit, "xscmd" on the transfer, "sxdrn" on the
//   unit's active count, "sccomp" on the completion queue, "scshut" on the thread field.
#include "dev/scsipi/scsipiconf.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/kern_kthread.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/pool.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/subr_autoconf.h"
#include "fs/vfs/buf.h"
#include "vm/uvm.h"

namespace {
// Carries a command from a transfer record to its completion. scsipi_get_xs claims a place on the
// unit, scsipi_execute_xs chooses tag and waiting mode and queues the record, and scsipi_run_queue
// hands it to the adapter once unit and channel have openings. The adapter answers through
// scsipi_done, which returns what the dispatcher took; scsipi_complete then maps the error and
// ends or requeues the transfer, in the waiting caller, in scsipi_done or in the channel's thread.
// An error freezes the unit once in the first half of completion and is thawed once in the second.
// scsipi_channel_init must precede all of this.
pool scsipi_xfer_pool;
bool scsipi_pool_ready;

// The steps of scsipi_done after the opening and tag are back, IPL_BIO held by the caller
// through `s`, which this ends. With `run`, runs the queue unless the transfer was polled.
void scsipi_done_finish(scsipi_xfer* xs, spl_guard& s, bool run);
}  // namespace

// Each channel's initialisation calls this; the flag lets only the first call set up the pool all
// channels share.
void scsipi_init() {
    if (scsipi_pool_ready) return;
    scsipi_pool_ready = true;
    pool_init(&scsipi_xfer_pool, sizeof(scsipi_xfer), 0, 0, 0, "scxspl", nullptr);
}

// Process context (configuration).
int scsipi_channel_init(scsipi_channel* chan) {
    scsipi_init();
    chan->queue.init();
    chan->complete.init();
    for (auto& b : chan->periph_hash) b.init();
    chan->thread = nullptr;
    chan->thread_requests = 0;
    // Threads cannot be made yet at this point. Until the thread sets CF_THREAD_ACTIVE,
    // scsipi_execute_xs turns asynchronous requests into waiting ones.
    kthread_create_deferred(scsipi_create_completion_thread, chan);
    return 0;
}

// Process context, once kernel threads may be made.
void scsipi_create_completion_thread(void* arg) {
    auto* chan = static_cast<scsipi_channel*>(arg);
    // The new thread is recorded in chan->thread, the field whose clearing scsipi_channel_shutdown
    // waits for.
    if (kthread_create_named(scsipi_completion_thread, chan, &chan->thread, "%s", chan->name) != 0) {
        printf("%s: unable to create completion thread for channel %d\n", chan->adapter->dev->dev_name,
               chan->channel);
        panic("scsipi_create_completion_thread");
    }
}

// The channel's completion thread; sleeps on the completion queue.
void scsipi_completion_thread(void* arg) {
    auto* chan = static_cast<scsipi_channel*>(arg);
    chan->flags |= CF_THREAD_ACTIVE;
    // Each pass serves one thing and starts over: request bits first, then one failed transfer.
    // The guard is taken anew each time, so the test for work and the sleep happen under IPL_BIO
    // and no wakeup from an interrupt falls between them.
    for (;;) {
        spl_guard s(IPL_BIO);
        scsipi_xfer* xs = chan->complete.first;
        if (xs == nullptr && chan->thread_requests == 0) {
            (void)timed_sleep(&chan->complete, PRIBIO, "sccomp", 0, nullptr);
            continue;
        }
        if (chan->thread_requests & CT_CALLBACK) {
            // Cleared before the call, so that a request made while the callback runs is kept for
            // the next pass. The freeze taken by scsipi_thread_call_callback is not released here;
            // the callback has to thaw the channel, or the queue stays stopped.
            chan->thread_requests &= ~CT_CALLBACK;
            s.restore();
            chan->callback(chan, chan->callback_arg);
            continue;
        }
        if (chan->thread_requests & CT_GROWRES) {
            chan->thread_requests &= ~CT_GROWRES;
            s.restore();
            chan->adapter->request(chan, REQ_GROW_RESOURCES, nullptr);
            // Pairs with the freeze in scsipi_grow_resources. It comes after the adapter's
            // attempt, so the dispatcher does not run into the same shortage while that is under
            // way.
            scsipi_channel_thaw(chan, 1);
            continue;
        }
        if (chan->thread_requests & CT_KICK) {
            chan->thread_requests &= ~CT_KICK;
            s.restore();
            scsipi_run_queue(chan);
            continue;
        }
        // Failures already queued are completed before the thread ends: a detach that
        // shuts the channel down then drains the unit, and would wait for them forever.
        if ((chan->thread_requests & CT_SHUTDOWN) && xs == nullptr) break;
        if (xs == nullptr) {
            // Left set, such a bit would keep the sleep above from being reached and the thread
            // would spin.
            chan->thread_requests = 0;     // a request bit nobody serves
            continue;
        }
        // Taken off the queue at IPL_BIO, then completed with the level restored, because
        // completion may sleep for sense data.
        chan->complete.remove(xs);
        s.restore();
        (void)scsipi_complete(xs);
        // Completion may have thawed the unit, requeued the transfer or freed a place, so waiting
        // transfers get another chance.
        scsipi_run_queue(chan);
    }
    // Cleared before the wakeup, since the sleeper in scsipi_channel_shutdown tests this field
    // again. Together with CT_SHUTDOWN, a null thread also tells scsipi_done_finish to complete
    // failures itself.
    chan->thread = nullptr;
    chan->flags &= ~CF_THREAD_ACTIVE;
    wakeup(&chan->thread);
    kthread_exit(0);
}

// Process context; may sleep.
void scsipi_channel_shutdown(scsipi_channel* chan) {
    assert_may_sleep();
    spl_guard s(IPL_BIO);
    chan->thread_requests |= CT_SHUTDOWN;
    wakeup(&chan->complete);
    while (chan->thread != nullptr) (void)timed_sleep(&chan->thread, PRIBIO, "scshut", 0, nullptr);
}

// Null if memory runs out. A new unit takes one command at a time, and its tag map starts with all
// 8 * 32 = 256 tags free. The caller owns the unit and gives it back with scsipi_free_periph.
scsipi_periph* scsipi_alloc_periph(int malloc_flags) {
    auto* periph = static_cast<scsipi_periph*>(malloc(sizeof(scsipi_periph), M_DEVBUF, malloc_flags | M_ZERO));
    if (periph == nullptr) return nullptr;
    periph->openings = 1;
    for (auto& w : periph->free_tags) w = 0xffffffffu;
    periph->xfers.init();
    callout_init(&periph->timer);
    return periph;
}

// The timer is stopped first so that it cannot fire on freed memory. The unit must already be off
// the channel's hash.
void scsipi_free_periph(scsipi_periph* periph) {
    callout_stop(&periph->timer);
    free(periph, M_DEVBUF);
}

// Multiplicative string hash over the bytes of both 64-bit numbers, low byte first.
uint32_t scsipi_chan_periph_hash(uint64_t target, uint64_t lun) {
    uint32_t h = 5381;
    for (int i = 0; i < 8; ++i) h = h * 257 + static_cast<uint8_t>(target >> (8 * i));
    h *= 257;
    for (int i = 0; i < 8; ++i) h = h * 257 + static_cast<uint8_t>(lun >> (8 * i));
    h *= 257;
    return h & (SCSIPI_CHAN_PERIPH_BUCKETS - 1);
}

// The bucket depends on target and lun, so neither may change while the unit is listed. Duplicates
// are not checked for here; the SCSI probe looks the unit up first.
void scsipi_insert_periph(scsipi_channel* chan, scsipi_periph* periph) {
    uint32_t b = scsipi_chan_periph_hash(static_cast<uint64_t>(periph->target), static_cast<uint64_t>(periph->lun));
    spl_guard s(IPL_BIO);
    chan->periph_hash[b].insert_head(periph);
}

void scsipi_remove_periph(scsipi_channel*, scsipi_periph* periph) {
    spl_guard s(IPL_BIO);
    scsipi_periph_bucket::remove(periph);
}

// Numbers out of range give null, as an unknown unit does. The result carries no reference: a
// detach can free the unit later.
scsipi_periph* scsipi_lookup_periph(scsipi_channel* chan, int target, int lun) {
    if (target < 0 || lun < 0 || target >= chan->ntargets || lun >= chan->nluns) return nullptr;
    uint32_t b = scsipi_chan_periph_hash(static_cast<uint64_t>(target), static_cast<uint64_t>(lun));
    spl_guard s(IPL_BIO);
    for (scsipi_periph* p = chan->periph_hash[b].first; p != nullptr; p = scsipi_periph_bucket::next(p))
        if (p->target == target && p->lun == lun) return p;
    return nullptr;
}

// May sleep unless XFER_NOSLEEP (always so while cold).
scsipi_xfer* scsipi_get_xs(scsipi_periph* periph, uint32_t flags) {
    // The changed flags are also stored in xs->control below, so a command built from this record
    // is polled as well.
    if (cold) flags |= XFER_NOSLEEP | XFER_POLL;
    spl_guard s(IPL_BIO);
    for (;;) {
        // Urgent transfers are for recovery and are not counted in active, so they get through on
        // a full unit: with openings 1 and active 1 a normal request waits, but 1 <= 1 lets an
        // urgent one pass. PF_RECOVERY_ACTIVE admits one at a time, and while PF_SENSE is set only
        // a sense request is let in.
        if (flags & XFER_URGENT) {
            if (periph->active <= periph->openings) {
                if (periph->flags & PF_SENSE) {
                    if (flags & XFER_REQSENSE) break;
                } else if (!(periph->flags & PF_RECOVERY_ACTIVE)) {
                    periph->flags |= PF_RECOVERY_ACTIVE;
                    break;
                }
            }
        } else if (periph->active < periph->openings && !(periph->flags & PF_RECOVERING)) {
            ++periph->active;
            break;
        }
        if (flags & XFER_NOSLEEP) return nullptr;
        // scsipi_put_xs clears this flag and wakes everyone sleeping on the unit, so each sleeper
        // must test the conditions again and set the flag again if it loses.
        periph->flags |= PF_WAITING;
        (void)timed_sleep(periph, PRIBIO, "getxs", 0, nullptr);
    }
    auto* xs = static_cast<scsipi_xfer*>(pool_get(&scsipi_xfer_pool, (flags & XFER_NOSLEEP) ? PR_NOWAIT : PR_WAITOK));
    if (xs == nullptr) {
        // Takes back exactly what was claimed above: a sense request claimed nothing, another
        // urgent one holds PF_RECOVERY_ACTIVE, and a normal one holds a count in active.
        if (flags & XFER_URGENT) {
            if (!(flags & XFER_REQSENSE)) periph->flags &= ~PF_RECOVERY_ACTIVE;
        } else {
            --periph->active;
        }
        s.restore();
        scsipi_printaddr(periph);
        printf("unable to allocate %sscsipi_xfer\n", (flags & XFER_URGENT) ? "URGENT " : "");
        return nullptr;
    }
    // Pool records are reused, so fields of an earlier transfer must be wiped before the timer is
    // set up.
    memset(xs, 0, sizeof *xs);
    callout_init(&xs->timer);
    xs->periph = periph;
    xs->control = flags;
    xs->status = 0;
    periph->xfers.insert_tail(xs);
    return xs;
}

// Any level; raises to IPL_BIO.
void scsipi_put_xs(scsipi_xfer* xs) {
    spl_guard s(IPL_BIO);
    scsipi_periph* periph = xs->periph;
    // Copied now, because the record is back in the pool before the flags are needed.
    uint32_t flags = xs->control;
    callout_stop(&xs->timer);
    periph->xfers.remove(xs);
    pool_put(&scsipi_xfer_pool, xs);
    if (flags & XFER_URGENT) {
        if (!(flags & XFER_REQSENSE)) periph->flags &= ~PF_RECOVERY_ACTIVE;
    } else {
        --periph->active;
    }
    // Only the last counted transfer wakes scsipi_wait_drain; urgent ones do not appear in active.
    if (periph->active == 0 && (periph->flags & PF_WAITDRAIN)) {
        periph->flags &= ~PF_WAITDRAIN;
        wakeup(&periph->active);
    }
    // Sleepers in scsipi_get_xs come before the driver: its start hook is called only if nobody
    // was waiting for the free place. The hook runs at IPL_BIO.
    if (periph->flags & PF_WAITING) {
        periph->flags &= ~PF_WAITING;
        wakeup(periph);
    } else if (periph->periphsw != nullptr && periph->periphsw->start != nullptr) {
        periph->periphsw->start(periph);
    }
}

// Returns the mapped error, or -2 for any request made as asynchronous that could be queued. The
// record is consumed in all cases, so the caller must not touch xs afterwards.
int scsipi_execute_xs(scsipi_xfer* xs) {
    scsipi_periph* periph = xs->periph;
    scsipi_channel* chan = periph->channel;
    xs->status &= ~XFER_DONE;
    xs->error = XERR_NONE;
    xs->resid = xs->data_len;
    xs->scsi_status = 0;

    // Tags are used only once the transfer mode is known and includes tagging, and never for sense
    // requests. A request without a tag choice gets an ordered tag, or a head tag if it is urgent;
    // two tag bits at once end in the panic below.
    if ((periph->flags & PF_MODE_VALID) && (periph->mode & CAP_TAGGED) && !(xs->control & XFER_REQSENSE)) {
        if ((xs->control & XFER_TAGMASK) == 0)
            xs->control |= (xs->control & XFER_URGENT) ? XFER_HEAD_TAG : XFER_ORDERED_TAG;
        switch (xs->control & XFER_TAGMASK) {
        case XFER_SIMPLE_TAG: xs->tag_type = MSG_SIMPLE_Q_TAG; break;
        case XFER_ORDERED_TAG: xs->tag_type = MSG_ORDERED_Q_TAG; break;
        case XFER_HEAD_TAG: xs->tag_type = MSG_HEAD_OF_Q_TAG; break;
        default:
            scsipi_printaddr(periph);
            printf("invalid tag mask 0x%08x\n", xs->control & XFER_TAGMASK);
            panic("scsipi_execute_xs");
        }
    } else {
        xs->control &= ~XFER_TAGMASK;
        // A tag type of 0 makes the dispatcher set PF_UNTAGGED, which keeps other commands off the
        // unit until this one is done.
        xs->tag_type = 0;
    }

    if (chan->adapter->flags & AF_POLL_ONLY) xs->control |= XFER_POLL;
    // What the caller asked for is remembered, because the flag itself is dropped when there is no
    // thread to take a failure or the transfer is polled.
    bool oasync = (xs->control & XFER_ASYNC) != 0;
    if (!(chan->flags & CF_THREAD_ACTIVE) || chan->thread == nullptr || (xs->control & XFER_POLL))
        xs->control &= ~XFER_ASYNC;
    bool async = (xs->control & XFER_ASYNC) != 0;

    int error = scsipi_enqueue(xs);
    if (error != 0) {
        // scsipi_enqueue refuses only polled transfers, so a failure of any other kind means
        // broken state.
        if (!(xs->control & XFER_POLL)) {
            scsipi_printaddr(periph);
            printf("not polling, but enqueue failed with %d\n", error);
            panic("scsipi_execute_xs");
        }
        scsipi_printaddr(periph);
        printf("failed to enqueue polling command");
        int retries = xs->retries;
        while (error != 0 && retries > 0) {
            printf(", retrying...\n");
            // One second per round, in microseconds. With retries at 3 the record is offered three
            // more times over about three seconds, and then the enqueue error is returned.
            delay(1000000);
            --retries;
            error = scsipi_enqueue(xs);
        }
        if (error != 0) {
            printf("\n");
            goto free_xs;
        }
    }

    // A second round happens when scsipi_complete answers -3: it has put the record back on the
    // queue, so the transfer must be started and awaited again.
    for (;;) {
        scsipi_run_queue(chan);
        // By now the transfer may be complete and its record freed, which is why the test uses the
        // local copy and not xs->control.
        if (async) return -2;
        {
            spl_guard s(IPL_BIO);
            while (!(xs->status & XFER_DONE)) {
                // A polled transfer has to be finished before the adapter's request entry returns.
                // If it is not, nothing would wake this caller, hence the panic.
                if (xs->control & XFER_POLL) {
                    scsipi_printaddr(periph);
                    printf("polling command not done\n");
                    panic("scsipi_execute_xs");
                }
                (void)timed_sleep(xs, PRIBIO, "xscmd", 0, nullptr);
            }
        }
        error = scsipi_complete(xs);
        if (error != -3) break;
    }
    // The buffer and the driver's done hook have already been served by scsipi_complete, so the
    // caller gets the same answer as for a truly asynchronous request.
    if (oasync) error = -2;

free_xs:
    {
        spl_guard s(IPL_BIO);
        scsipi_put_xs(xs);
    }
    scsipi_run_queue(chan);
    return error;
}

int scsipi_enqueue(scsipi_xfer* xs) {
    scsipi_channel* chan = xs->periph->channel;
    spl_guard s(IPL_BIO);
    // A polled transfer must start at once and cannot wait behind others, so a queue with entries
    // gives 35. scsipi_complete can meet this as well when it requeues.
    if ((xs->control & XFER_POLL) && !chan->queue.empty()) {
        xs->error = XERR_DRIVER_ERROR;
        return 35;
    }
    if (xs->control & XFER_URGENT) {
        chan->queue.insert_head(xs);
    } else {
        scsipi_xfer* after = nullptr;
        // A requeued transfer goes directly behind the first queued one of its unit that was
        // requeued fewer times. With A (same unit, count 0) and B (other unit) queued, a transfer
        // with count 1 lands between them. If there is none, it joins the tail like a new one.
        if (xs->requeue_count != 0) {
            for (scsipi_xfer* q = chan->queue.first; q != nullptr; q = scsipi_xfer_list::next(q)) {
                if (q->periph == xs->periph && q->requeue_count < xs->requeue_count) {
                    after = q;
                    break;
                }
            }
        }
        if (after != nullptr) chan->queue.insert_after(after, xs);
        else chan->queue.insert_tail(xs);
    }
    // Lets a requester that froze the unit release it only when its own command is in the queue.
    if (xs->control & XFER_THAW_PERIPH) scsipi_periph_thaw(xs->periph, 1);
    return 0;
}

void scsipi_run_queue(scsipi_channel* chan) {
    for (;;) {
        spl_guard s(IPL_BIO);
        if (chan->freeze != 0) return;
        scsipi_xfer* xs;
        // Takes the first transfer whose unit can accept it, so a full, frozen or recovering unit
        // does not hold up the others on the channel.
        for (xs = chan->queue.first; xs != nullptr; xs = scsipi_xfer_list::next(xs)) {
            scsipi_periph* periph = xs->periph;
            if (periph->sent >= periph->openings || periph->freeze != 0 || (periph->flags & PF_UNTAGGED))
                continue;
            // During recovery or a pending sense fetch only urgent transfers start, so that normal
            // ones do not get ahead of the recovery.
            if (!(xs->control & XFER_URGENT) && (periph->flags & (PF_RECOVERING | PF_SENSE))) continue;
            break;
        }
        if (xs == nullptr) return;
        // The resource is taken last, after a transfer was found, so that no exit above has to
        // give it back. On failure the transfer stays queued.
        if (!scsipi_get_resource(chan) && !scsipi_grow_resources(chan)) {
            if (xs->control & XFER_POLL) {
                scsipi_printaddr(xs->periph);
                printf("polling command but no adapter resources");
            }
            return;
        }
        // Removal, tag and sent count change under one hold of IPL_BIO, before the adapter can
        // complete the transfer.
        chan->queue.remove(xs);
        scsipi_periph* periph = xs->periph;
        if (xs->tag_type != 0) scsipi_get_tag(xs);
        else periph->flags |= PF_UNTAGGED;
        ++periph->sent;
        s.restore();
        // The adapter may finish the transfer inside this call, so xs is not used afterwards. The
        // scan then restarts at the head, since the queue may have changed.
        chan->adapter->request(chan, REQ_RUN_XFER, xs);
    }
}

// Any level; never sleeps.
void scsipi_done(scsipi_xfer* xs) {
    scsipi_periph* periph = xs->periph;
    spl_guard s(IPL_BIO);
    scsipi_put_resource(periph->channel);
    --periph->sent;
    if (xs->tag_type != 0) scsipi_put_tag(xs);
    else periph->flags &= ~PF_UNTAGGED;
    scsipi_done_finish(xs, s, true);
}

// Any level; never sleeps.
bool scsipi_command_too_long(scsipi_xfer* xs, int max) {
    if ((xs->control & XFER_RESET) || (xs->cmd_len >= 0 && xs->cmd_len <= max)) return false;
    xs->error = XERR_DRIVER_ERROR;
    scsipi_done(xs);
    return true;
}

// IPL_BIO. The queue is not run: the caller may be walking it.
void scsipi_end_unsent(scsipi_xfer* xs) {
    spl_guard s(IPL_BIO);
    scsipi_done_finish(xs, s, false);
}

namespace {
void scsipi_done_finish(scsipi_xfer* xs, spl_guard& s, bool run) {
    scsipi_periph* periph = xs->periph;
    scsipi_channel* chan = periph->channel;
    xs->status |= XFER_DONE;
    // An error and XFER_FREEZE_PERIPH count separately: a failed transfer with the flag freezes
    // the unit by 2. scsipi_complete releases the error's share, the other remains for whoever set
    // the flag.
    int freezecnt = (xs->error != XERR_NONE ? 1 : 0) + ((xs->control & XFER_FREEZE_PERIPH) ? 1 : 0);
    if (freezecnt != 0) scsipi_periph_freeze(periph, freezecnt);
    // Set before the level drops, so no normal command starts on the unit before the sense data is
    // fetched.
    if (xs->error == XERR_BUSY && xs->scsi_status == SCSI_CHECK) {
        periph->flags |= PF_SENSE;
        periph->awaiting_sense = xs;
    }
    if (!(xs->control & XFER_ASYNC)) {
        s.restore();
        // The waiter is the code that called the adapter, further up this same stack; it sees
        // XFER_DONE itself and runs the queue after completion.
        if (xs->control & XFER_POLL) return;
        wakeup(xs);
    } else {
        // Failures go to the thread; once it has ended (the channel is being detached) they
        // are completed here, as successes are: nobody would take them off the queue.
        const bool to_thread =
            xs->error != XERR_NONE && !((chan->thread_requests & CT_SHUTDOWN) && chan->thread == nullptr);
        if (to_thread) chan->complete.insert_tail(xs);
        s.restore();
        if (to_thread)
            wakeup(&chan->complete);
        else
            (void)scsipi_complete(xs);
    }
    // Uses the channel pointer copied at the top, because xs may be freed by now.
    if (run) scsipi_run_queue(chan);
}
}  // namespace

// Process context, interrupt level (asynchronous success) or the completion thread.
int scsipi_complete(scsipi_xfer* xs) {
    scsipi_periph* periph = xs->periph;
    if (xs->error == XERR_BUSY && xs->scsi_status == SCSI_CHECK) {
        // A sense request that itself ends in a check condition is not answered with another one;
        // it fails with 22, which keeps the recursion one level deep.
        if (xs->control & XFER_REQSENSE) {
            scsipi_printaddr(periph);
            printf("request sense for a request sense ?\n");
            scsipi_periph_thaw(periph, 1);
            if (xs->resid < xs->data_len)
                printf("we read %d bytes of sense anyway:\n", xs->data_len - xs->resid);
            return 22;
        }
        scsipi_request_sense(xs);
    }
    if (xs->control & XFER_USERCMD) {
        if (xs->error != XERR_NONE) scsipi_periph_thaw(periph, 1);
        scsipi_user_done(xs);
        return 0;
    }
    // An answer of -3 asks for a retry.
    int error = scsipi_map_error(xs);
    if (error == -3) {
        spl_guard s(IPL_BIO);
        // The outcome of the last attempt is wiped first, so that the waiter does not take the old
        // XFER_DONE for the new result.
        xs->error = XERR_NONE;
        xs->scsi_status = 0;
        xs->status &= ~XFER_DONE;
        ++xs->requeue_count;
        error = scsipi_enqueue(xs);
        if (error == 0) {
            // Thawed only after the record is back in the queue, which keeps later commands of the
            // unit from starting first. If the enqueue failed, it has set xs->error, so the thaw
            // below releases the freeze instead and the enqueue error is reported.
            scsipi_periph_thaw(periph, 1);
            return -3;
        }
    }
    if (xs->error != XERR_NONE) scsipi_periph_thaw(periph, 1);
    if (buf* bp = xs->bp) {
        if (error == 0) {
            bp->b_error = 0;
            bp->b_resid = xs->resid;
        } else {
            bp->b_error = error;
            bp->b_flags |= B_ERROR;
            // After an error the whole count is left over: nothing of the request is reported as
            // transferred.
            bp->b_resid = bp->b_bcount;
        }
    }
    // The driver's hook runs before biodone, while the buffer still belongs to this transfer.
    if (periph->periphsw != nullptr && periph->periphsw->done != nullptr) periph->periphsw->done(xs);
    if (xs->bp != nullptr) biodone(xs->bp);
    if (xs->control & XFER_ASYNC) scsipi_put_xs(xs);
    return error;
}

// IPL_BIO.
int scsipi_get_resource(scsipi_channel* chan) {
    int* count = (chan->flags & CF_OWN_OPENINGS) ? &chan->openings : &chan->adapter->openings;
    if (*count <= 0) return 0;
    --*count;
    return 1;
}

void scsipi_put_resource(scsipi_channel* chan) {
    if (chan->flags & CF_OWN_OPENINGS) ++chan->openings;
    else ++chan->adapter->openings;
}

// IPL_BIO.
int scsipi_grow_resources(scsipi_channel* chan) {
    if (!(chan->flags & CF_CAN_GROW)) return 0;
    if (chan->flags & CF_THREAD_ACTIVE) {
        scsipi_channel_freeze(chan, 1);
        chan->thread_requests |= CT_GROWRES;
        wakeup(&chan->complete);
        return 0;
    }
    chan->adapter->request(chan, REQ_GROW_RESOURCES, nullptr);
    return scsipi_get_resource(chan);
}

// IPL_BIO. Openings never exceed the tag space, so a free tag always exists.
void scsipi_get_tag(scsipi_xfer* xs) {
    scsipi_periph* periph = xs->periph;
    for (int w = 0; w < 8; ++w) {
        uint32_t bits = periph->free_tags[w];
        if (bits == 0) continue;
        int b = __builtin_ctz(bits);
        periph->free_tags[w] = bits & ~(1u << b);
        // Word and bit form the tag number: bit 3 of word 1 is tag 35, and scsipi_put_tag turns 35
        // back into word 35 >> 5 = 1 and bit 35 & 31 = 3.
        xs->tag_id = static_cast<uint8_t>(w * 32 + b);
        // The lowest free tag is always taken, and the dispatcher lets in fewer than openings
        // commands, so the number stays below openings as long as map and counts agree.
        if (w * 32 + b >= periph->openings) {
            scsipi_printaddr(periph);
            printf("WARNING: tag %d greater than available openings %d\n", w * 32 + b, periph->openings);
        }
        return;
    }
    panic("scsipi_get_tag: no free tag");
}

void scsipi_put_tag(scsipi_xfer* xs) {
    xs->periph->free_tags[xs->tag_id >> 5] |= 1u << (xs->tag_id & 31);
}

// Process context; may sleep.
void scsipi_wait_drain(scsipi_periph* periph) {
    spl_guard s(IPL_BIO);
    while (periph->active != 0) {
        periph->flags |= PF_WAITDRAIN;
        (void)timed_sleep(&periph->active, PRIBIO, "sxdrn", 0, nullptr);
    }
}

int scsipi_thread_call_callback(scsipi_channel* chan, void (*fn)(scsipi_channel*, void*), void* arg) {
    spl_guard s(IPL_BIO);
    // Refused with 3 without a running thread and with 16 while an earlier callback is pending.
    // The channel is frozen only when the request is accepted, so a refused caller has nothing to
    // thaw.
    if (!(chan->flags & CF_THREAD_ACTIVE)) return 3;
    if (chan->thread_requests & CT_CALLBACK) return 16;
    scsipi_channel_freeze(chan, 1);
    chan->callback = fn;
    chan->callback_arg = arg;
    chan->thread_requests |= CT_CALLBACK;
    wakeup(&chan->complete);
    return 0;
}

// Only the step from 0 to 1 enables the adapter. If that fails, the count goes back to 0 and the
// caller must not call scsipi_adapter_delref.
int scsipi_adapter_addref(scsipi_adapter* adapt) {
    spl_guard s(IPL_BIO);
    if (adapt->refcnt++ == 0 && adapt->enable != nullptr) {
        int error = adapt->enable(adapt->dev, 1);
        if (error != 0) {
            --adapt->refcnt;
            return error;
        }
    }
    return 0;
}

void scsipi_adapter_delref(scsipi_adapter* adapt) {
    spl_guard s(IPL_BIO);
    if (--adapt->refcnt == 0 && adapt->enable != nullptr) (void)adapt->enable(adapt->dev, 0);
}

// Process context.
int scsipi_target_detach(scsipi_channel* chan, int target, int lun, int flags) {
    int tmin, tmax, lmin, lmax;
    if (target == -1) {
        tmin = 0;
        tmax = chan->ntargets - 1;
    } else {
        if (target == chan->id || target < 0 || target >= chan->ntargets) return 22;
        tmin = tmax = target;
    }
    if (lun == -1) {
        lmin = 0;
        lmax = chan->nluns - 1;
    } else {
        if (lun < 0 || lun >= chan->nluns) return 22;
        lmin = lmax = lun;
    }
    for (int t = tmin; t <= tmax; ++t) {
        if (t == chan->id) continue;
        for (int l = lmin; l <= lmax; ++l) {
            scsipi_periph* periph = scsipi_lookup_periph(chan, t, l);
            if (periph == nullptr) continue;
            if (periph->dev != nullptr) {
                int error = config_detach(periph->dev, flags);
                // The walk ends at the first unit that refuses; units detached before it are
                // already freed and stay gone.
                if (error != 0) return error;
            }
            // Off the hash before the memory goes, so that no lookup can return a freed unit.
            scsipi_remove_periph(chan, periph);
            scsipi_free_periph(periph);
        }
    }
    return 0;
}

// May sleep (unless the flags say otherwise).
int scsipi_command(scsipi_periph* periph, const uint8_t* cmd, int cmdlen, void* data, int datalen,
                   int retries, int timeout, buf* bp, uint32_t flags) {
    proc* p = (flags & XFER_DATA_ONSTACK) ? curproc : nullptr;
    if (p != nullptr) {
        // The data lies on this process's kernel stack: it must stay in memory meanwhile.
        if (p->p_holdcnt++ == 0 && !(p->p_flag & P_INMEM)) uvm_swapin(p);
    }
    // The bus type supplies the routine that builds and runs the transfer, which lets SCSI and
    // ATAPI units share this entry.
    int error = periph->channel->bustype->bustype_cmd(periph, cmd, cmdlen, data, datalen, retries,
                                                      timeout, bp, flags);
    // Releases the hold through the same local p, so hold and release always match.
    if (p != nullptr) --p->p_holdcnt;
    return error;
}

// Checks the rules of the queues and counts and returns the text of the first one broken, or null.
// It does not raise the level itself, so the caller must keep the lists from changing.
const char* scsipi_channel_check(const scsipi_channel* chan) {
    for (scsipi_xfer* xs = chan->queue.first; xs != nullptr; xs = scsipi_xfer_list::next(xs)) {
        if (xs->periph->channel != chan) return "queued transfer of another channel";
        if (xs->status & XFER_DONE) return "queued transfer already done";
    }
    for (scsipi_xfer* xs = chan->complete.first; xs != nullptr; xs = scsipi_xfer_list::next(xs)) {
        if (!(xs->status & XFER_DONE)) return "completion-queue transfer not done";
        if (!(xs->control & XFER_ASYNC)) return "completion-queue transfer not asynchronous";
    }
    for (const auto& b : chan->periph_hash) {
        for (scsipi_periph* p = b.first; p != nullptr; p = scsipi_periph_bucket::next(p)) {
            if (p->sent < 0 || p->active < 0) return "negative count";
            if (p->freeze < 0) return "negative freeze count";
            if (p->openings < 1 || p->openings > SCSIPI_MAX_OPENINGS) return "openings out of range";
            int listed = 0, urgent = 0;
            for (scsipi_xfer* xs = p->xfers.first; xs != nullptr; xs = scsipi_periph_xfers::next(xs)) {
                ++listed;
                if (xs->control & XFER_URGENT) ++urgent;
            }
            // Urgent transfers are listed but not counted: three listed with one urgent must go
            // with an active count of 2.
            if (listed - urgent != p->active) return "active count differs from the listed transfers";
        }
    }
    return nullptr;
}
