// A clean process world for each test: fresh tables, no fibers, not cold.
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/kmem.h"
#include "tests/host/support/sched.h"

#include "core/kern_synch.h"
#include "core/lib/libkern.h"
#include "core/proc.h"

// Kernel error numbers (the host's errno macros differ for some).
namespace kerr {
enum : int {
    perm = 1, srch = 3, intr = 4, fault = 14, acces = 13, inval = 22, again = 35, restart = -3,
};
}

struct signal_record {
    pid_t pid;
    int sig;
    bool operator==(const signal_record&) const = default;
};

// The address-space fakes of proc_fakes.cc: the stack region's size in pages, and the last
// protection change.
extern uint32_t standin_stack_pages;
struct standin_protect_call { vaddr_t start; vsize_t size; int prot; int calls; };
extern standin_protect_call standin_last_protect;

class proc_world : public ::testing::Test {
protected:
    void SetUp() override {
        // malloc and the pools take their pages from the hosted page source.
        (void)hosted::kmem_pages_outstanding();
        hosted::sched_reset();
        cold = 0;
        signals.clear();
    }
    void TearDown() override { hosted::sched_reset(); }

public:
    static inline std::vector<signal_record> signals;   // every proc_signal, in order
};
