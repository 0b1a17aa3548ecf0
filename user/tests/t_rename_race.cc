// Directory renames racing mkdir, rmdir and creates, as the ordinary test user in a directory
// the user owns: four workers draw at random among renames between a, b, b/x, a/y, a/y/x and
// b/x/y, mkdir and rmdir of those names, and creates and removals of a file in them, until
// the given seconds of the system's clock have passed. Every worker must end by itself soon
// after, or at the latest when killed; afterwards a look-up of a and b must still answer.
//
//     t_rename_race DIR SECONDS      (run as root; DIR is made and given to the user)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include "as_user.h"
#include "report.h"

namespace {

const char* const names[] = {"a", "b", "b/x", "a/y", "a/y/x", "b/x/y"};
constexpr int nnames = sizeof names / sizeof names[0];
constexpr int workers = 4;

// What a worker saw succeed, as its exit status; `unexpected` marks an error no rename,
// mkdir, rmdir or create in this tree may give.
enum : int { did_rename = 1, did_mkdir = 2, did_rmdir = 4, did_create = 8, unexpected = 16 };

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Renamed subtrees pile up under the six names, so the file system may run out of inodes.
bool expected_error(int e) {
    return e == ENOENT || e == EEXIST || e == ENOTEMPTY || e == EINVAL || e == ENOTDIR || e == EISDIR ||
           e == ENOSPC;
}

int work(uint32_t seed, int64_t until_ms) {
    int seen = 0;
    uint32_t r = seed;
    auto next = [&r](uint32_t n) {
        r = r * 1103515245u + 12345u;
        return (r >> 16) % n;
    };
    char path[32];
    auto note = [&](int result, int bit, const char* what, const char* name) {
        if (result == 0) {
            seen |= bit;
        } else if (!expected_error(errno) && !(seen & unexpected)) {
            seen |= unexpected;
            dprintf(1, "rename_race: %s %s: errno %d\n", what, name, errno);
        }
    };
    while (now_ms() < until_ms) {
        const char* from = names[next(nnames)];
        const char* to = names[next(nnames)];
        switch (next(10)) {
        case 0: case 1: case 2: case 3:
            note(rename(from, to), did_rename, "rename", from);
            break;
        case 4: case 5:
            note(mkdir(from, 0755), did_mkdir, "mkdir", from);
            break;
        case 6: case 7:
            note(rmdir(from), did_rmdir, "rmdir", from);
            break;
        case 8: {
            snprintf(path, sizeof path, "%s/f", from);
            const int fd = open(path, O_CREAT | O_WRONLY, 0644);
            note(fd < 0 ? -1 : 0, did_create, "create", path);
            if (fd >= 0) close(fd);
            break;
        }
        default:
            snprintf(path, sizeof path, "%s/f", from);
            (void)unlink(path);
            break;
        }
    }
    return seen;
}

// Whether pid ended within `ms` of the system's clock; its wait status in *status.
bool reaped_within(pid_t pid, int64_t ms, int* status) {
    const int64_t until = now_ms() + ms;
    const timespec step{0, 50 * 1000 * 1000};
    do {
        if (waitpid(pid, status, WNOHANG) == pid) return true;
        nanosleep(&step, nullptr);
    } while (now_ms() < until);
    return false;
}

}  // namespace

int main(int argc, char** argv, char**) {
    test_report rep{"rename_race", 0};
    if (argc != 3) {
        dprintf(2, "usage: t_rename_race DIR SECONDS\n");
        return 2;
    }
    const int seconds = atoi(argv[2]);
    const char* top = argv[1];
    const bool made = mkdir(top, 0755) == 0 && chown(top, test_user, test_user) == 0 && chdir(top) == 0;
    test_check(rep, "setup", made, "cannot make %s for the user", top);
    if (!made) return test_done(rep);

    const int64_t until = now_ms() + int64_t(seconds) * 1000;
    pid_t pids[workers];
    for (int i = 0; i < workers; ++i)
        pids[i] = spawn_as(test_user, [i, until] { return work(0x9e3779b9u * uint32_t(i + 1) + uint32_t(getpid()), until); });

    int seen = 0;
    int late = 0, unkillable = 0, wrong = 0;
    for (int i = 0; i < workers; ++i) {
        int status = 0;
        if (pids[i] < 0) {
            ++wrong;
            continue;
        }
        // A worker's last call may be a slow one: a few seconds past the end are allowed.
        if (!reaped_within(pids[i], until - now_ms() + 15000, &status)) {
            ++late;
            kill(pids[i], SIGKILL);
            if (!reaped_within(pids[i], 15000, &status)) {
                ++unkillable;
                continue;
            }
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) != not_user_status) seen |= WEXITSTATUS(status);
        else ++wrong;
    }
    test_check(rep, "workers_end", late == 0, "%d of the workers still ran after the time", late);
    test_check(rep, "sigkill_ends_them", unkillable == 0, "%d workers did not end on SIGKILL", unkillable);
    test_check(rep, "workers_ran", wrong == 0, "%d workers could not run as the user or were killed", wrong);
    test_check(rep, "no_unexpected_errors", !(seen & unexpected), "a call failed with an error it may not give");
    test_check(rep, "every_kind_succeeded",
               (seen & (did_rename | did_mkdir | did_rmdir | did_create)) ==
                   (did_rename | did_mkdir | did_rmdir | did_create),
               "only these succeeded: %#x", seen);

    // The tree still answers look-ups: in a child, so that a hang shows as a failure.
    const pid_t looker = fork();
    if (looker == 0) {
        struct stat st;
        (void)stat("a", &st);
        (void)stat("b", &st);
        (void)stat("b/x/y", &st);
        _exit(0);
    }
    int status = 0;
    test_check(rep, "lookups_answer", looker > 0 && reaped_within(looker, 15000, &status),
               "a stat in the raced tree did not return");
    return test_done(rep);
}
