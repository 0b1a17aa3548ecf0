// Waiting for a free command block without sleeping: an array controller keeps a list of
// waiters (its logical disks), and a disk whose request found no block keeps the buffer on
// its own queue and puts itself on that list. Freeing a block runs the waiters in order while
// blocks last; one still short goes back on the list.
//
// Rules:
// - Everything here runs at IPL_BIO; a waiter's run hook must not sleep.
// - A waiter is on one list at most once.
#pragma once

#include "arch/i386/intr.h"
#include "dev/ld/ldvar.h"

struct buf;

struct ccb_waiter {
    ccb_waiter* cw_next;
    bool cw_listed;
    void (*cw_run)(void* arg);
    void* cw_arg;
};

struct ccb_waitlist {
    ccb_waiter* head;
    ccb_waiter** tail;

    void init() {
        head = nullptr;
        tail = &head;
    }
    void add(ccb_waiter* w) {
        spl_assert(IPL_BIO);
        if (w->cw_listed) return;
        w->cw_listed = true;
        w->cw_next = nullptr;
        *tail = w;
        tail = &w->cw_next;
    }
    void remove(ccb_waiter* w) {
        for (ccb_waiter** pp = &head; *pp != nullptr; pp = &(*pp)->cw_next) {
            if (*pp != w) continue;
            *pp = w->cw_next;
            if (*pp == nullptr) tail = pp;
            w->cw_listed = false;
            return;
        }
    }
    // Runs the waiters in order while `has_block()` holds; the others stay listed.
    template <class F>
    void run(F has_block) {
        spl_assert(IPL_BIO);
        ccb_waiter* w = head;
        init();
        while (w != nullptr) {
            ccb_waiter* next = w->cw_next;
            w->cw_listed = false;
            if (has_block()) w->cw_run(w->cw_arg);
            else add(w);
            w = next;
        }
    }
};

// IPL_BIO. Starts `kept` buffers in order with `issue` (0 accepted, EAGAIN no block, else
// the error that ends the buffer) until blocks run short again: then the buffer goes back to
// the head and `w` onto `list`.
void ccb_run_kept(ld_softc* ld, buf_queue* kept, int (*issue)(void* arg, buf* bp), void* arg, ccb_waitlist* list,
                  ccb_waiter* w);
// IPL_BIO. A start hook's body: behind kept buffers, or issued now, or kept for want of a
// block. 0, or the error that fails the buffer.
[[nodiscard]] int ccb_start(buf* bp, buf_queue* kept, int (*issue)(void* arg, buf* bp), void* arg,
                            ccb_waitlist* list, ccb_waiter* w);
