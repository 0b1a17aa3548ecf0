// The boot-test programs run on the host over its system calls: every check they make passes
// there, so that a failure they report in the emulator points at the kernel, not at them.
#include <gtest/gtest.h>

#include <string>

#include "../rescue/host_run.h"

extern "C" int t_fork_main(int argc, char** argv, char** envp);
extern "C" int t_pipe_main(int argc, char** argv, char** envp);
extern "C" int t_signal_main(int argc, char** argv, char** envp);

namespace {

struct program_case {
    const char* name;
    int (*entry)(int, char**);
    int checks;                            // "TEST ...: ok" lines it prints
};

int run_fork(int argc, char** argv) { return t_fork_main(argc, argv, nullptr); }
int run_pipe(int argc, char** argv) { return t_pipe_main(argc, argv, nullptr); }
int run_signal(int argc, char** argv) { return t_signal_main(argc, argv, nullptr); }

TEST(boot_programs, pass_on_the_host) {
    const program_case cases[] = {
        {"fork", run_fork, 5},
        {"pipe", run_pipe, 6},
        {"signal", run_signal, 8},
    };
    for (const auto& c : cases) {
        run_result r = run(c.entry, {c.name});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
        size_t oks = 0;
        for (size_t at = 0; (at = r.out.find(": ok\n", at)) != std::string::npos; ++at) ++oks;
        EXPECT_EQ(oks, static_cast<size_t>(c.checks)) << r.out;
        EXPECT_NE(r.out.find(std::string("TEST ") + c.name + ": all passed\n"), std::string::npos) << r.out;
    }
}

}  // namespace
