// The lock manager.
//
// Rules:
// - Sleep locks change in process context only; spin locks at IPL_CLOCK.
// - Sleepers wait on the lock's address; a drainer waits on lk_flags. Every change that can
//   let a waiter on, wakes the waiters.
#include "core/lock.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"

namespace {
// Grants shared and exclusive holds, upgrades, downgrades and drains on one lock record, for sleep
// and spin locks alike. lockmgr works out who is asking, then a switch on the request type tests
// the flags and counts, waits through acquire and records the new hold. Want bits announce a
// pending exclusive or upgrade request, so that new sharers stay out while the present ones leave.
// Spin locks are guarded by raising the level to IPL_CLOCK. lock_release_all and
// lock_acquire_count drop and retake a whole recursive hold.
constexpr int excl_bits = LK_HAVE_EXCL | LK_WANT_EXCL | LK_WANT_UPGRADE;

inline void wakeup_waiters(lock* lkp, bool spin) {
    if (!spin && lkp->lk_waitcount != 0) wakeup(lkp);
}

// Waiters count as use, so a drain also waits for requests that are still queued in acquire.
inline bool in_use(const lock* lkp) {
    return (lkp->lk_flags & excl_bits) || lkp->lk_sharecount != 0 || lkp->lk_waitcount != 0;
}

// Waits while cond() holds. Sleep locks sleep on the lock; spin locks busy-wait with the level
// the caller had, re-raising it for every test.
template <class Cond>
int acquire(lock* lkp, uint32_t extflags, bool spin, uint32_t saved_level, Cond cond) {
    if (spin) {
        if (cond()) {
            // Counted while spinning, so that a drainer sees this request through in_use.
            lkp->lk_waitcount++;
            while (cond()) {
                spl_restore(saved_level);
                (void)spl_raise(IPL_CLOCK);
            }
            lkp->lk_waitcount--;
        }
        return 0;
    }
    // Tested again after each sleep, because a wakeup reaches all sleepers on the lock and another
    // may have taken it first.
    while (cond()) {
        lkp->lk_waitcount++;
        int error = timed_sleep(lkp, lkp->lk_prio, lkp->lk_wmesg, lkp->lk_timo, nullptr);
        lkp->lk_waitcount--;
        if (error) return error;
        // With LK_SLEEPFAIL, having slept at all is a failure, even if the lock is free by now.
        if (extflags & LK_SLEEPFAIL) return ENOLCK;
    }
    return 0;
}

// Records the first exclusive level. The caller must have waited out other holders; a count left
// over means the bookkeeping is broken, hence the panic.
void set_exclusive(lock* lkp, pid_t holder, uint32_t extflags) {
    lkp->lk_flags |= LK_HAVE_EXCL;
    lkp->lk_lockholder = holder;
    if (lkp->lk_exclusivecount != 0) panic("lockmgr: non-zero exclusive count");
    lkp->lk_exclusivecount = 1;
    if (extflags & LK_SETRECURSE) lkp->lk_recurselevel = 1;
}
}  // namespace

void lock_init(lock* lkp, int prio, const char* wmesg, int timo, uint32_t flags) {
    *lkp = lock{};
    // Only the external flags are kept, so a request type or state bit in flags cannot leave the
    // new lock looking held.
    lkp->lk_flags = flags & LK_EXTFLG_MASK;
    lkp->lk_lockholder = LK_NOPROC;
    lkp->lk_wmesg = wmesg;
    if (!(flags & LK_SPIN)) {
        lkp->lk_prio = prio;
        lkp->lk_timo = timo;
    }
}

// Returns 0 or an error number. A failed upgrade also costs the caller its shared hold, so after
// an error from one the lock must be requested afresh.
int lockmgr(lock* lkp, uint32_t flags, void*) {
    int error = 0;
    // Options given at lock_init act as defaults for every request on this lock.
    uint32_t extflags = (flags | lkp->lk_flags) & LK_EXTFLG_MASK;
    const bool spin = lkp->lk_flags & LK_SPIN;
    if (!spin) assert_may_sleep();
    uint32_t s = spin ? spl_raise(IPL_CLOCK) : 0;
    bool shutdown_noblock = false;

    pid_t pid;
    if (extflags & LK_SPIN) {
        pid = LK_KERNPROC;
    } else if (curproc != nullptr) {
        pid = curproc->p_pid;
    } else {
        if (!panicking) panic("lockmgr: no context");
        pid = 0;
        // After a panic a sleep might never end, so the request is made no-wait. Only a caller
        // that did not ask for LK_NOWAIT gets the panic at the end; the others get their EBUSY.
        if (panic_message != nullptr && !(flags & LK_NOWAIT)) {
            flags |= LK_NOWAIT;
            extflags |= LK_NOWAIT;
            shutdown_noblock = true;
        }
    }

    // The first request after a drain decides the lock's fate: LK_REENABLE just ends the draining
    // state, any other turns it into LK_DRAINED.
    if (lkp->lk_flags & (LK_DRAINING | LK_DRAINED)) {
        lkp->lk_flags &= ~LK_DRAINING;
        if (!(flags & LK_REENABLE)) lkp->lk_flags |= LK_DRAINED;
    }

    // All spin lock holders share the identity 0, so any exclusive holder of a spin lock counts as
    // the caller.
    const pid_t self = (extflags & LK_SPIN) ? 0 : pid;
    auto we_hold_it = [&] { return lkp->lk_lockholder == self; };
    auto wait = [&](auto cond) { return acquire(lkp, extflags, spin, s, cond); };

    switch (flags & LK_TYPE_MASK) {
    case LK_SHARED:
        if (!we_hold_it()) {
            // The want bits block sharers too; otherwise a steady stream of them could keep an
            // exclusive request waiting forever.
            if ((extflags & LK_NOWAIT) && (lkp->lk_flags & excl_bits)) {
                error = EBUSY;
                break;
            }
            error = wait([&] { return (lkp->lk_flags & excl_bits) != 0; });
            if (error) break;
            lkp->lk_sharecount++;
            break;
        }
        // The exclusive holder asks for shared: it keeps every level as a shared hold.
        lkp->lk_sharecount++;
        [[fallthrough]];
    case LK_DOWNGRADE:
        if (!we_hold_it() || lkp->lk_exclusivecount == 0) panic("lockmgr: not holding exclusive lock");
        // Every exclusive level becomes a shared hold that needs its own release: from two levels,
        // LK_DOWNGRADE leaves 2 and LK_SHARED leaves 3.
        lkp->lk_sharecount += lkp->lk_exclusivecount;
        lkp->lk_exclusivecount = 0;
        lkp->lk_recurselevel = 0;
        lkp->lk_flags &= ~LK_HAVE_EXCL;
        lkp->lk_lockholder = LK_NOPROC;
        wakeup_waiters(lkp, spin);
        break;

    // Differs from LK_UPGRADE only when another upgrade is pending: it fails rather than queue,
    // since that upgrader would hold the lock exclusively first and could change what the caller
    // had read.
    case LK_EXCLUPGRADE:
        if (lkp->lk_flags & LK_WANT_UPGRADE) {
            // The shared hold is given up: an upgrader waiting for the last sharer must hear.
            lkp->lk_sharecount--;
            if (lkp->lk_sharecount == 0) wakeup_waiters(lkp, spin);
            error = EBUSY;
            break;
        }
        [[fallthrough]];
    case LK_UPGRADE:
        if (we_hold_it() || lkp->lk_sharecount <= 0) panic("lockmgr: upgrade exclusive lock");
        // The caller's own hold goes first, so that the count shows only other sharers and two
        // upgraders cannot wait for each other's hold. From here on, an error leaves the caller
        // with no hold.
        lkp->lk_sharecount--;
        // A no-wait upgrade fails whenever it would have to wait: for another upgrader or for
        // any other sharer.
        if ((extflags & LK_NOWAIT) && ((lkp->lk_flags & LK_WANT_UPGRADE) || lkp->lk_sharecount > 0)) {
            if (lkp->lk_sharecount == 0) wakeup_waiters(lkp, spin);
            error = EBUSY;
            break;
        }
        if (!(lkp->lk_flags & LK_WANT_UPGRADE)) {
            // Keeps new sharers out while the remaining ones leave, and tells later upgraders that
            // they are second.
            lkp->lk_flags |= LK_WANT_UPGRADE;
            error = wait([&] { return lkp->lk_sharecount != 0; });
            lkp->lk_flags &= ~LK_WANT_UPGRADE;
            if (error) {
                wakeup_waiters(lkp, spin);       // those held back by the upgrade may go on
                break;
            }
            set_exclusive(lkp, self, extflags);
            break;
        }
        // Another upgrade is pending: give up the shared hold and queue as an exclusive
        // requester behind it.
        if (lkp->lk_sharecount == 0) wakeup_waiters(lkp, spin);
        [[fallthrough]];
    case LK_EXCLUSIVE:
        if (we_hold_it()) {
            // A nonzero lk_recurselevel permits recursion just as LK_CANRECURSE does, for as long
            // as the hold stays at or above that level.
            if (!(extflags & LK_CANRECURSE) && lkp->lk_recurselevel == 0) {
                if (extflags & LK_RECURSEFAIL) {
                    error = EDEADLK;
                    break;
                }
                panic("lockmgr: locking against myself");
            }
            lkp->lk_exclusivecount++;
            if ((extflags & LK_SETRECURSE) && lkp->lk_recurselevel == 0)
                lkp->lk_recurselevel = lkp->lk_exclusivecount;
            break;
        }
        if ((extflags & LK_NOWAIT) && ((lkp->lk_flags & excl_bits) || lkp->lk_sharecount != 0)) {
            error = EBUSY;
            break;
        }
        error = wait([&] { return (lkp->lk_flags & (LK_HAVE_EXCL | LK_WANT_EXCL)) != 0; });
        if (error) break;
        // Keeps new sharers out and other exclusive requesters in the first wait, while this one
        // waits for the present sharers.
        lkp->lk_flags |= LK_WANT_EXCL;
        error = wait([&] { return lkp->lk_sharecount != 0 || (lkp->lk_flags & LK_WANT_UPGRADE); });
        lkp->lk_flags &= ~LK_WANT_EXCL;
        if (error) {
            wakeup_waiters(lkp, spin);           // sharers held back by the request may go on
            break;
        }
        set_exclusive(lkp, self, extflags);
        break;

    case LK_RELEASE:
        if (lkp->lk_exclusivecount != 0) {
            // Only exclusive holds have a recorded owner; a shared release is just a count and
            // cannot be checked against the caller.
            if (!we_hold_it()) {
                if (spin)
                    panic("lockmgr: processor %lu, not exclusive lock holder %lu unlocking", 0ul,
                          static_cast<unsigned long>(lkp->lk_lockholder));
                panic("lockmgr: pid %d, not exclusive lock holder %d unlocking", pid, lkp->lk_lockholder);
            }
            // Recursion permission ends with the level that granted it: set at count 2, it is
            // cleared by the release that takes the count from 2 to 1.
            if (lkp->lk_exclusivecount == lkp->lk_recurselevel) lkp->lk_recurselevel = 0;
            lkp->lk_exclusivecount--;
            if (lkp->lk_exclusivecount == 0) {
                lkp->lk_flags &= ~LK_HAVE_EXCL;
                lkp->lk_lockholder = LK_NOPROC;
            }
        } else if (lkp->lk_sharecount != 0) {
            lkp->lk_sharecount--;
        }
        wakeup_waiters(lkp, spin);
        break;

    case LK_DRAIN:
        if (we_hold_it()) panic("lockmgr: draining against myself");
        if ((extflags & LK_NOWAIT) && in_use(lkp)) {
            error = EBUSY;
            break;
        }
        if (spin) {
            while (in_use(lkp)) {
                spl_restore(s);
                (void)spl_raise(IPL_CLOCK);
            }
        } else {
            while (in_use(lkp)) {
                // Set again on every pass, because whoever wakes the drainer clears it. The
                // drainer stays out of lk_waitcount, or in_use would make it wait for itself.
                lkp->lk_flags |= LK_WAITDRAIN;
                error = timed_sleep(&lkp->lk_flags, lkp->lk_prio, lkp->lk_wmesg, lkp->lk_timo, nullptr);
                if (error) break;
                if (extflags & LK_SLEEPFAIL) {
                    error = ENOLCK;
                    break;
                }
            }
            if (error) break;
        }
        lkp->lk_flags |= LK_DRAINING;
        set_exclusive(lkp, self, extflags);
        break;

    default:
        if (spin) spl_restore(s);
        panic("lockmgr: unknown locktype request %d", int(flags & LK_TYPE_MASK));
    }

    // Checked after failed requests as well: a waiter that gives up may have been the last thing
    // keeping the lock in use.
    if (!spin && (lkp->lk_flags & LK_WAITDRAIN) && !in_use(lkp)) {
        lkp->lk_flags &= ~LK_WAITDRAIN;
        wakeup(&lkp->lk_flags);
    }
    if (error && shutdown_noblock) panic("lockmgr: deadlock (see previous panic)");
    if (spin) spl_restore(s);
    return error;
}

// Reports the hold of any process, not just the caller's: LK_EXCLUSIVE, LK_SHARED or 0. Pending
// requests do not show.
int lock_status(lock* lkp) {
    uint32_t s = 0;
    bool spin = lkp->lk_flags & LK_SPIN;
    if (spin) s = spl_raise(IPL_CLOCK);
    int status = (lkp->lk_flags & LK_HAVE_EXCL) ? int(LK_EXCLUSIVE) : lkp->lk_sharecount != 0 ? int(LK_SHARED) : 0;
    if (spin) spl_restore(s);
    return status;
}

void lockmgr_printinfo(const lock* lkp) {
    bool spin = lkp->lk_flags & LK_SPIN;
    if (lkp->lk_sharecount) {
        printf(" lock type %s: SHARED (count %d)", lkp->lk_wmesg, lkp->lk_sharecount);
    } else if (lkp->lk_flags & LK_HAVE_EXCL) {
        printf(" lock type %s: EXCL (count %d) by ", lkp->lk_wmesg, int(lkp->lk_exclusivecount));
        if (spin)
            printf("processor %lu", static_cast<unsigned long>(lkp->lk_lockholder));
        else
            printf("pid %d", lkp->lk_lockholder);
    } else {
        printf(" not locked");
    }
    if (!spin && lkp->lk_waitcount > 0) printf(" with %d pending", lkp->lk_waitcount);
}

// Drops all exclusive levels at once and returns their number for lock_acquire_count; 0 means
// there was no exclusive hold. Shared holds are untouched.
int lock_release_all(lock* lkp) {
    uint32_t s = spl_raise(IPL_CLOCK);
    int count = lkp->lk_exclusivecount;
    if (count != 0) {
        lkp->lk_exclusivecount = 0;
        lkp->lk_recurselevel = 0;
        lkp->lk_flags &= ~LK_HAVE_EXCL;
        lkp->lk_lockholder = LK_NOPROC;
    }
    spl_restore(s);
    return count;
}

// Takes the lock with count levels in one step, by the same two waits as LK_EXCLUSIVE but always
// spinning. The count must be 1 to 65535: it is stored in 16 bits, and with 0 the lock would be
// marked held with no level for LK_RELEASE to drop.
void lock_acquire_count(lock* lkp, int count) {
    uint32_t s = spl_raise(IPL_CLOCK);
    auto spin_while = [&](auto cond) {
        while (cond()) {
            spl_restore(s);
            (void)spl_raise(IPL_CLOCK);
        }
    };
    spin_while([&] { return (lkp->lk_flags & (LK_HAVE_EXCL | LK_WANT_EXCL)) != 0; });
    lkp->lk_flags |= LK_WANT_EXCL;
    spin_while([&] { return lkp->lk_sharecount != 0 || (lkp->lk_flags & LK_WANT_UPGRADE); });
    lkp->lk_flags &= ~LK_WANT_EXCL;
    lkp->lk_flags |= LK_HAVE_EXCL;
    lkp->lk_lockholder = (lkp->lk_flags & LK_SPIN) ? 0 : LK_NOPROC;
    if (lkp->lk_exclusivecount != 0) panic("lockmgr: non-zero exclusive count");
    lkp->lk_exclusivecount = static_cast<uint16_t>(count);
    // Level 1 keeps recursion permitted until the last release.
    lkp->lk_recurselevel = 1;
    spl_restore(s);
}
