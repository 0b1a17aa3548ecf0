// Program execution: the new image gets exactly the argument and environment vectors it was
// given (empty strings and blanks kept), the auxiliary vector ends the environment, and
// execve's failures leave the caller running with the right error.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "report.h"

namespace {

const char* const child_args[] = {"t_exec", "--child", "two words", "", "last", nullptr};
const char* const child_env[] = {"ALPHA=1", "BETA=two words", "EMPTY=", nullptr};

// The child's side: a status naming the first difference.
int check_child(int argc, char** argv, char** envp) {
    int want_argc = 0;
    while (child_args[want_argc] != nullptr) ++want_argc;
    if (argc != want_argc) return 10;
    for (int i = 0; i < argc; ++i)
        if (strcmp(argv[i], child_args[i]) != 0) return 20 + i;
    if (argv[argc] != nullptr) return 30;
    int i = 0;
    for (; child_env[i] != nullptr; ++i)
        if (envp[i] == nullptr || strcmp(envp[i], child_env[i]) != 0) return 40 + i;
    if (envp[i] != nullptr) return 50;
    // The auxiliary vector follows the environment's null pointer and ends with AT_NULL.
    auto* aux = reinterpret_cast<uint32_t*>(envp + i + 1);
    for (int k = 0; k < 8; ++k, aux += 2)
        if (aux[0] == 0)
            return getenv("BETA") != nullptr && strcmp(getenv("BETA"), "two words") == 0 ? 0 : 60;
    return 70;
}

}  // namespace

int main(int argc, char** argv, char** envp) {
    if (argc > 1 && strcmp(argv[1], "--child") == 0) return check_child(argc, argv, envp);
    test_report r{"exec", 0};
    const char* self = "/test/t_exec";

    pid_t pid = fork();
    if (pid == 0) {
        execve(self, const_cast<char* const*>(child_args), const_cast<char* const*>(child_env));
        _exit(99);
    }
    int status = -1;
    bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
    test_check(r, "arguments_and_environment", waited && WIFEXITED(status) && WEXITSTATUS(status) == 0,
               "child status %#x", status);

    char* none[] = {const_cast<char*>("x"), nullptr};
    errno = 0;
    int rv = execve("/test/no-such-program", none, none + 1);
    test_check(r, "missing_file", rv == -1 && errno == ENOENT, "execve returned %d", rv);
    errno = 0;
    rv = execve("/etc/motd", none, none + 1);
    test_check(r, "not_executable", rv == -1 && errno == EACCES, "execve returned %d", rv);
    errno = 0;
    rv = execve("/test", none, none + 1);
    test_check(r, "directory", rv == -1 && errno == EACCES, "execve returned %d", rv);
    errno = 0;
    rv = execve(self, nullptr, none + 1);
    test_check(r, "null_argument_vector", rv == -1 && errno == EINVAL, "execve returned %d", rv);
    return test_done(r);
}
