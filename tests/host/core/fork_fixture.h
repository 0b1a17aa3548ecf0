// A process world for fork and exit: the kernel's fork, exit, wait and reaper code over the
// fake scheduler, with the VM and machine halves below them faked (fork_fixture.cc).
//
// Every child fork_process makes gets a fiber of its own that runs its start function, as
// the machine's first switch to it would. A child started in child_return (a fork system
// call) runs `fork_fake::on_child_return`, if set, as its user program; without it the child
// just stays "in user mode" (its fiber ends, the process lives on).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/host/core/proc_fixture.h"

#include "core/kern_exit.h"
#include "core/kern_fork.h"
#include "core/proc.h"
#include "core/resource.h"

namespace fork_fake {
extern int valloc_failures;                // the next n u-area reservations fail
extern int uareas_live;                    // u-areas reserved and not freed
extern std::vector<std::string> events;    // "cpu_wait <pid>", "uvm_exit <pid>", "swapin <pid>"
extern std::function<void(proc*)> on_child_return;
}  // namespace fork_fake

class fork_world : public proc_world {
protected:
    void SetUp() override;
    void TearDown() override;

    // A complete process of user uid with its own descriptor table, a child of process 1.
    proc* make_proc(pid_t pid, uint32_t uid = 0);
    // An empty descriptor table and a directory record of p's own.
    static void give_tables(proc* p);
    // Runs body as process p in a fiber.
    void run_as(proc* p, std::function<void()> body) { hosted::proc_spawn(p, std::move(body)); }
    // A reaper thread's fiber, on a process of its own.
    void start_reaper();

    int saved_maxproc = 0;
};
