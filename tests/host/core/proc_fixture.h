// A clean process world for each test: fresh tables, no fibers, not cold.
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/kmem.h"
#include "tests/host/support/sched.h"

#include "core/kern_synch.h"
#include "core/lib/libkern.h"
#include "core/proc.h"
#include "core/proc_standin.h"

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

class proc_world : public ::testing::Test {
protected:
    void SetUp() override {
        // malloc and the pools take their pages from the hosted page source.
        (void)hosted::kmem_pages_outstanding();
        hosted::sched_reset();
        cold = 0;
        signals.clear();
        proc_signal_standin_hook = [](proc* p, int sig) { signals.push_back({p->p_pid, sig}); };
    }
    void TearDown() override {
        proc_signal_standin_hook = nullptr;
        hosted::sched_reset();
    }
    static inline std::vector<signal_record> signals;
};
