// Running a program of the user land inside a test: its entry called in a child process over
// the host's system calls (host_kernel.cc), with its output and exit status collected.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern "C" char** ulib_environ;
extern "C" void ulib_stdio_flush_all();

struct run_result {
    int status;
    std::string out;                       // stdout and stderr together
};

// In a child: calls main(args) with a small environment and exits with its status.
[[noreturn]] inline void run_entry_and_exit(int (*entry)(int, char**), std::vector<std::string> args) {
    static char path[] = "PATH=/bin:/usr/bin";
    static char* env[] = {path, nullptr};
    ulib_environ = env;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = entry(static_cast<int>(args.size()), argv.data());
    ulib_stdio_flush_all();
    _exit(status);
}

// Runs main(args) in a child whose stdout and stderr go to a pipe; its status and output.
inline run_result run(int (*entry)(int, char**), std::vector<std::string> args,
                      const std::string& dir = "", const std::string& input = "") {
    int fds[2], in[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(in[1]);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[1]);
        dup2(in[0], 0);
        close(in[0]);
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(120);
        run_entry_and_exit(entry, args);
    }
    close(fds[1]);
    close(in[0]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status), out};
}
