// Advisory byte-range locks: granting with merging, splitting and trimming of the owner's own
// locks, waiting with deadlock detection between POSIX owners, clearing and testing.
//
// Rules:
// - Process context only; lf_advlock may sleep for memory and, with F_WAIT, for a lock.
// - A request that waits is queued on the lock that blocks it (its lf_next names that lock)
//   and sleeps on its own address with the wait message lockf_wmesg, which the deadlock
//   search recognises by address.
#include "fs/vfs/lockf.h"

#include "core/kprintf.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "include/sys/errno.h"
#include "include/sys/fcntl.h"

namespace {

constexpr int16_t SEEK_SET = 0, SEEK_CUR = 1, SEEK_END = 2;
constexpr int SELF = 1, OTHERS = 2;
constexpr char lockf_wmesg[] = "lockf";

void waitq_init(lockf_waitq& q) { q.first = nullptr; q.last = &q.first; }
void waitq_insert_tail(lockf_waitq& q, lockf* e) {
    e->lf_block.next = nullptr;
    e->lf_block.prevp = q.last;
    *q.last = e;
    q.last = &e->lf_block.next;
}
void waitq_remove(lockf_waitq& q, lockf* e) {
    if (e->lf_block.next != nullptr) e->lf_block.next->lf_block.prevp = e->lf_block.prevp;
    else q.last = e->lf_block.prevp;
    *e->lf_block.prevp = e->lf_block.next;
    e->lf_block.prevp = nullptr;
    e->lf_block.next = nullptr;
}

void lf_free(lockf* lf) { free(lf, M_LOCKF); }

// Wakes every request waiting for `lock`; each searches for blockers again.
void lf_wakelock(lockf* lock) {
    while (lockf* w = lock->lf_blkhd.first) {
        waitq_remove(lock->lf_blkhd, w);
        w->lf_next = nullptr;
        wakeup(w);
    }
}

bool ends_before(int64_t end, int64_t start) { return end != -1 && end < start; }

// From `lf` on, the first lock of the request's owner (SELF) or of other owners (OTHERS)
// that overlaps `lock`; *prev is then the link that points at it. Returns the case: 0 none
// (with SELF, *overlap and *prev are where the request would be linked), 1 same range,
// 2 the lock contains the request, 3 the request contains the lock, 4 the lock starts
// before the request and ends inside it, 5 the lock starts inside and ends after it.
int lf_findoverlap(lockf* lf, lockf* lock, int type, lockf*** prev, lockf** overlap) {
    *overlap = lf;
    const int64_t start = lock->lf_start, end = lock->lf_end;
    while (lf != nullptr) {
        const bool skip_owner = type == SELF ? lf->lf_id != lock->lf_id : lf->lf_id == lock->lf_id;
        if (!skip_owner && !ends_before(lf->lf_end, start) && !ends_before(end, lf->lf_start)) {
            if (lf->lf_start == start && lf->lf_end == end) return 1;
            if (lf->lf_start <= start && end != -1 && (lf->lf_end == -1 || lf->lf_end >= end))
                return 2;
            if (start <= lf->lf_start && (end == -1 || (lf->lf_end != -1 && end >= lf->lf_end)))
                return 3;
            if (lf->lf_start < start) return 4;   // overlapping, so it ends at or after start
            if (start < lf->lf_start && (lf->lf_end == -1 || lf->lf_end > end)) return 5;
            panic("lf_findoverlap: default");
            return 0;
        }
        // The list is sorted by start: with SELF nothing past the request's end can overlap.
        if (type == SELF && !skip_owner && ends_before(end, lf->lf_start)) return 0;
        *prev = &lf->lf_next;
        *overlap = lf = lf->lf_next;
    }
    return 0;
}

// The first lock of another owner that conflicts with `lock`: it overlaps and one of the two
// is exclusive.
lockf* lf_getblock(lockf* lock) {
    lockf** prev = lock->lf_head;
    lockf* overlap;
    lockf* lf = *prev;
    while (lf_findoverlap(lf, lock, OTHERS, &prev, &overlap) != 0) {
        if (lock->lf_type == F_WRLCK || overlap->lf_type == F_WRLCK) return overlap;
        lf = overlap->lf_next;
    }
    return nullptr;
}

// Puts lock2 (inside lock1) into the list beside lock1, cutting lock1 around it; a piece
// of lock1 after lock2 becomes a new lock of its own. May sleep for memory.
void lf_split(lockf* lock1, lockf* lock2) {
    if (lock1->lf_start == lock2->lf_start) {
        lockf** prev = lock1->lf_head;
        while (*prev != lock1) prev = &(*prev)->lf_next;
        lock1->lf_start = lock2->lf_end + 1;
        lock2->lf_next = lock1;
        *prev = lock2;
        return;
    }
    if (lock1->lf_end == lock2->lf_end) {
        lock1->lf_end = lock2->lf_start - 1;
        lock2->lf_next = lock1->lf_next;
        lock1->lf_next = lock2;
        return;
    }
    auto* split = static_cast<lockf*>(malloc(sizeof(lockf), M_LOCKF, 0));
    *split = *lock1;
    split->lf_start = lock2->lf_end + 1;
    waitq_init(split->lf_blkhd);
    split->lf_block = {};
    lock1->lf_end = lock2->lf_start - 1;
    split->lf_next = lock1->lf_next;
    lock2->lf_next = split;
    lock1->lf_next = lock2;
}

// Removes the request's range from its owner's locks. The request itself is the caller's.
int lf_clearlock(lockf* unlock) {
    lockf** prev = unlock->lf_head;
    lockf* lf = *prev;
    lockf* overlap;
    while (int ovcase = lf_findoverlap(lf, unlock, SELF, &prev, &overlap)) {
        lf_wakelock(overlap);
        switch (ovcase) {
        case 1:
            *prev = overlap->lf_next;
            lf_free(overlap);
            return 0;
        case 2:
            if (overlap->lf_start == unlock->lf_start) {
                overlap->lf_start = unlock->lf_end + 1;
                return 0;
            }
            lf_split(overlap, unlock);
            overlap->lf_next = unlock->lf_next;   // the request itself leaves the list
            return 0;
        case 3:
            *prev = lf = overlap->lf_next;
            lf_free(overlap);
            continue;
        case 4:
            overlap->lf_end = unlock->lf_start - 1;
            prev = &overlap->lf_next;
            lf = overlap->lf_next;
            continue;
        default:                           // 5
            overlap->lf_start = unlock->lf_end + 1;
            return 0;
        }
    }
    return 0;
}

// Whether granting `lock` must wait on a chain of POSIX owners that leads back to its own.
bool lf_deadlocked(const lockf* lock, const lockf* block) {
    auto* wproc = static_cast<const proc*>(block->lf_id);
    for (int step = 1; wproc->p_wchan != nullptr && wproc->p_wmesg == lockf_wmesg; step++) {
        if (step >= maxlockdepth) return true;    // taken to be a cycle
        const auto* waiting = static_cast<const lockf*>(const_cast<const void*>(wproc->p_wchan));
        const lockf* waitblock = waiting->lf_next;
        if (waitblock == nullptr || !(waitblock->lf_flags & F_POSIX)) return false;
        wproc = static_cast<const proc*>(waitblock->lf_id);
        if (wproc == lock->lf_id) return true;
    }
    return false;
}

// Process context; may sleep. Grants `lock` (waiting with F_WAIT) and merges it with its
// owner's locks; the record is kept in the list or freed.
int lf_setlock(lockf* lock) {
    const int priority = PLOCK + (lock->lf_type == F_WRLCK ? 4 : 0);
    while (lockf* block = lf_getblock(lock)) {
        if (!(lock->lf_flags & F_WAIT)) {
            lf_free(lock);
            return EAGAIN;
        }
        if ((lock->lf_flags & F_POSIX) && (block->lf_flags & F_POSIX) &&
            lf_deadlocked(lock, block)) {
            lf_free(lock);
            return EDEADLK;
        }
        if ((lock->lf_flags & F_FLOCK) && lock->lf_type == F_WRLCK) {
            // Upgrading a flock: give up the shared lock first, so that two upgraders do
            // not wait for each other.
            lock->lf_type = F_UNLCK;
            (void)lf_clearlock(lock);
            lock->lf_type = F_WRLCK;
        }
        lock->lf_next = block;
        waitq_insert_tail(block->lf_blkhd, lock);
        const int error = timed_sleep(lock, priority | PCATCH, lockf_wmesg, 0, nullptr);
        if (lock->lf_next != nullptr) {    // not woken by a change of the lock: a signal
            waitq_remove(lock->lf_next->lf_blkhd, lock);
            lock->lf_next = nullptr;
        }
        if (error != 0) {
            lf_free(lock);
            return error;
        }
    }

    lockf** prev = lock->lf_head;
    lockf* block = *prev;
    lockf* overlap;
    bool needtolink = true;
    for (;;) {
        const int ovcase = lf_findoverlap(block, lock, SELF, &prev, &overlap);
        if (ovcase != 0) block = overlap->lf_next;
        switch (ovcase) {
        case 0:
            if (needtolink) {
                *prev = lock;
                lock->lf_next = overlap;
            }
            return 0;
        case 1:
            if (lock->lf_type == F_RDLCK && overlap->lf_type == F_WRLCK) lf_wakelock(overlap);
            overlap->lf_type = lock->lf_type;
            lf_free(lock);
            return 0;
        case 2:
            if (overlap->lf_type == lock->lf_type) {
                lf_free(lock);
                return 0;
            }
            if (overlap->lf_start == lock->lf_start) {
                *prev = lock;
                lock->lf_next = overlap;
                overlap->lf_start = lock->lf_end + 1;
            } else {
                lf_split(overlap, lock);
            }
            lf_wakelock(overlap);
            return 0;
        case 3:
            if (lock->lf_type == F_RDLCK && overlap->lf_type == F_WRLCK) {
                lf_wakelock(overlap);
            } else {
                while (lockf* w = overlap->lf_blkhd.first) {
                    waitq_remove(overlap->lf_blkhd, w);
                    waitq_insert_tail(lock->lf_blkhd, w);
                    w->lf_next = lock;
                }
            }
            if (needtolink) {
                *prev = lock;
                lock->lf_next = overlap->lf_next;
                prev = &lock->lf_next;
                needtolink = false;
            } else {
                *prev = overlap->lf_next;
            }
            lf_free(overlap);
            continue;
        case 4:
            lock->lf_next = overlap->lf_next;
            overlap->lf_next = lock;
            overlap->lf_end = lock->lf_start - 1;
            prev = &lock->lf_next;
            lf_wakelock(overlap);
            needtolink = false;
            continue;
        default:                           // 5
            if (needtolink) {
                *prev = lock;
                lock->lf_next = overlap;
            }
            overlap->lf_start = lock->lf_end + 1;
            lf_wakelock(overlap);
            return 0;
        }
    }
}

// Reports the first lock that would block `lock`, or F_UNLCK.
int lf_getlock(lockf* lock, flock* fl) {
    if (lockf* block = lf_getblock(lock)) {
        fl->l_type = block->lf_type;
        fl->l_whence = SEEK_SET;
        fl->l_start = block->lf_start;
        fl->l_len = block->lf_end == -1 ? 0 : block->lf_end - block->lf_start + 1;
        fl->l_pid = (block->lf_flags & F_POSIX) ? static_cast<proc*>(block->lf_id)->p_pid : -1;
    } else {
        fl->l_type = F_UNLCK;
    }
    return 0;
}

}  // namespace

int lf_advlock(vop_advlock_args* ap, lockf** head, int64_t size) {
    flock* fl = ap->a_fl;
    // An unknown operation is refused even on a file without locks.
    if (ap->a_op != F_SETLK && ap->a_op != F_UNLCK && ap->a_op != F_GETLK) return EINVAL;
    constexpr int64_t off_max = INT64_MAX;
    int64_t start;
    switch (fl->l_whence) {
    case SEEK_SET:
    case SEEK_CUR:                         // made absolute by the caller
        start = fl->l_start;
        break;
    case SEEK_END:
        if (fl->l_start > off_max - size) return EINVAL;
        start = size + fl->l_start;
        break;
    default:
        return EINVAL;
    }
    if (start < 0) return EINVAL;
    // A negative length would end the range before it starts; a range past the largest
    // offset has no last byte.
    if (fl->l_len < 0 || (fl->l_len > 0 && fl->l_len - 1 > off_max - start)) return EINVAL;
    if (*head == nullptr && ap->a_op != F_SETLK) {
        fl->l_type = F_UNLCK;
        return 0;
    }
    if (ap->a_op == F_SETLK && fl->l_type != F_RDLCK && fl->l_type != F_WRLCK) return EINVAL;

    auto* lock = static_cast<lockf*>(malloc(sizeof(lockf), M_LOCKF, 0));
    lock->lf_flags = static_cast<int16_t>(ap->a_flags);
    lock->lf_type = fl->l_type;
    lock->lf_start = start;
    lock->lf_end = fl->l_len == 0 ? -1 : start + fl->l_len - 1;
    lock->lf_id = ap->a_id;
    lock->lf_head = head;
    lock->lf_next = nullptr;
    waitq_init(lock->lf_blkhd);
    lock->lf_block = {};
    int error;
    switch (ap->a_op) {
    case F_SETLK:
        return lf_setlock(lock);
    case F_UNLCK:
        error = lf_clearlock(lock);
        break;
    default:                               // F_GETLK
        error = lf_getlock(lock, fl);
        break;
    }
    lf_free(lock);
    return error;
}
