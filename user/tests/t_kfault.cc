// Calls any user can make that faulted or held the kernel. Each is made by a child running as
// an ordinary user (the superuser's share by root itself), which must get its error, or its
// signal, while the system goes on:
// - statfs, quotactl and unmount of /kern/rootdev, the root device's own vnode, which lies on
//   no mount (and, for root, unmount and getfh of it), and every other call that takes a
//   path on it, as the user and as root;
// - a write past the file-size limit, whose SIGXFSZ is posted from process context;
// - a core dump onto a FIFO another user made under the core file's name, with and without a
//   reader: the dump fails at once and writes nothing;
// - the message buffer read into a buffer larger than its text: the length that comes back
//   is what was copied, and the rest of the buffer is untouched;
// - system calls and interrupts that find the direction flag set: the kernel's string
//   copies still run forwards;
// - an exit that closes a terminal whose output cannot drain (the process holds the
//   pseudo-terminal's master and never reads): the exit ends;
// - calls through the call gate made with the nested-task flag set: each returns.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "as_user.h"
#include "report.h"
#include "user/lib/ulib.h"

namespace {

constexpr const char* self = "/test/t_kfault";
constexpr const char* dir = "/tmp/t_kfault.d";             // sticky and writable by all, as /tmp
constexpr const char* core_path = "/tmp/t_kfault.d/t_kfault.core";
constexpr const char* big_path = "/tmp/t_kfault.d/big";
constexpr const char* rootdev = "/kern/rootdev";
constexpr uid_t other_user = 2000;
constexpr int kern_msgbuf = 53;

struct rlimit64 { int64_t cur, max; };

// Runs body as `uid` in a child and waits for it: its wait status, -1 when it did not end.
template <class F> int as_user(uid_t uid, F body, int seconds = 20) {
    return wait_bounded(spawn_as(uid, body), seconds);
}

// A child's checks return the number of the first that failed, 0 when all held.
bool exited_zero(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Every other call that takes a path, on that vnode: each must fail (none of them applies to
// a device's own vnode), and return. The number of the first that did not, or 0.
int other_path_calls_on_rootdev() {
    struct stat st;
    char buf[16];
    const int results[] = {
        stat(rootdev, &st), lstat(rootdev, &st), open(rootdev, O_RDONLY), open(rootdev, O_WRONLY),
        chmod(rootdev, 0666), chown(rootdev, test_user, test_user), ulib_syscall(SYS_chflags, rootdev, 0),
        ulib_syscall(SYS_utimes, rootdev, nullptr), truncate(rootdev, 0), ulib_syscall(SYS_revoke, rootdev),
        static_cast<int>(readlink(rootdev, buf, sizeof buf)), chdir(rootdev), ulib_syscall(SYS_chroot, rootdev),
        link(rootdev, "/tmp/t_kfault.d/link"), rename(rootdev, "/tmp/t_kfault.d/moved"), unlink(rootdev),
        rmdir(rootdev), mkdir("/kern/rootdev/x", 0755), mkfifo("/kern/rootdev/x", 0666),
        mount("kernfs", rootdev, 0, nullptr), mount("kernfs", rootdev, MNT_UPDATE, nullptr),
    };
    for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i)
        if (results[i] != -1) return static_cast<int>(i) + 10;
    return 0;
}

void mountless_vnode(test_report& r) {
    struct statfs sf{};
    bool mounted_here = false;
    if (statfs("/kern", &sf) != 0 || strcmp(sf.f_fstypename, "kernfs") != 0) {
        mkdir("/kern", 0755);
        mounted_here = mount("kernfs", "/kern", 0, nullptr) == 0;
    }
    bool present = access(rootdev, F_OK) == 0;
    test_check(r, "kern_rootdev_is_there", present, "access(%s)", rootdev);
    if (present) {
        int status = as_user(test_user, [] {
            struct statfs buf;
            memset(&buf, 0x5a, sizeof buf);
            if (!(statfs(rootdev, &buf) == -1 && errno == EINVAL)) return 1;
            if (reinterpret_cast<unsigned char*>(&buf)[0] != 0x5a) return 2;
            if (!(ulib_syscall(SYS_quotactl, rootdev, 0, 0, nullptr) == -1 && errno == EINVAL)) return 3;
            if (!(unmount(rootdev, 0) == -1 && errno == EPERM)) return 4;
            if (!(unmount(rootdev, MNT_FORCE) == -1 && errno == EPERM)) return 5;
            return other_path_calls_on_rootdev();
        });
        char why[48];
        test_check(r, "statfs_quotactl_unmount_of_a_vnode_without_a_mount", exited_zero(status),
                   "%s (1 statfs, 2 statfs wrote, 3 quotactl, 4-5 unmount, 10 on: another path call)",
                   status_words(status, why, sizeof why));
        uint8_t fh[28];
        errno = 0;
        bool unmount_refused = unmount(rootdev, 0) == -1 && errno == EINVAL;
        int unmount_errno = errno;
        errno = 0;
        bool getfh_refused = ulib_syscall(SYS_getfh, rootdev, fh) == -1 && errno == EINVAL;
        test_check(r, "unmount_and_getfh_of_a_vnode_without_a_mount_as_root", unmount_refused && getfh_refused,
                   "unmount errno %d, getfh errno %d", unmount_errno, errno);
        // Root's share of the other calls, in a child: chdir and chroot must not stick.
        status = wait_bounded(spawn_as(0, other_path_calls_on_rootdev), 20);
        test_check(r, "other_path_calls_on_a_vnode_without_a_mount_fail_as_root", exited_zero(status),
                   "%s (10 on: the call that did not fail)", status_words(status, why, sizeof why));
    }
    if (mounted_here) unmount("/kern", 0);
}

void file_size_limit(test_report& r) {
    // The default action of SIGXFSZ ends the writer.
    int status = as_user(test_user, [] {
        rlimit64 rl{1000, 1000};
        if (ulib_syscall(SYS_setrlimit, 1, &rl) != 0) return 1;
        int fd = open(big_path, O_CREAT | O_TRUNC | O_WRONLY, 0600);
        if (fd < 0) return 2;
        static char block[2000];
        (void)write(fd, block, sizeof block);
        return 3;
    });
    char why[48];
    test_check(r, "write_past_the_file_size_limit_ends_by_sigxfsz",
               status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ, "%s",
               status_words(status, why, sizeof why));
    // Ignored, the write fails with EFBIG and writes nothing; a write up to the limit works.
    status = as_user(test_user, [] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit64 rl{1000, 1000};
        if (ulib_syscall(SYS_setrlimit, 1, &rl) != 0) return 1;
        int fd = open(big_path, O_CREAT | O_TRUNC | O_WRONLY, 0600);
        if (fd < 0) return 2;
        static char block[2000];
        if (!(write(fd, block, sizeof block) == -1 && errno == EFBIG)) return 3;
        struct stat st;
        if (!(fstat(fd, &st) == 0 && st.st_size == 0)) return 4;
        if (write(fd, block, 1000) != 1000) return 5;
        close(fd);
        return 0;
    });
    test_check(r, "write_past_the_file_size_limit_fails_with_efbig", exited_zero(status),
               "%s (3 the long write, 4 its bytes, 5 a write to the limit)", status_words(status, why, sizeof why));
    unlink(big_path);
}

// A child of the test user that execs this program to die of SIGQUIT in `dir` (the exec
// clears the changed-credentials mark, which would refuse the core file before its open);
// its wait status.
int dump_core_in_dir() {
    return as_user(test_user, [] {
        char* const argv[] = {const_cast<char*>(self), const_cast<char*>("dump-core-in"),
                              const_cast<char*>(dir), nullptr};
        execv(self, argv);
        return 4;
    });
}

bool died_by_sigquit(int status) { return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT; }

void core_onto_fifo(test_report& r) {
    char why[48];
    // First without a FIFO: the dump reaches the file, so the checks below see the open.
    int status = dump_core_in_dir();
    struct stat st{};
    test_check(r, "core_dump_as_an_ordinary_user_is_written",
               died_by_sigquit(status) && WCOREDUMP(status) && lstat(core_path, &st) == 0 && S_ISREG(st.st_mode) &&
                   st.st_uid == test_user,
               "%s", status_words(status, why, sizeof why));
    unlink(core_path);

    // Writable by all, as a FIFO meant to catch somebody else's dump would be.
    status = as_user(other_user, [] { return mkfifo(core_path, 0666) == 0 && chmod(core_path, 0666) == 0 ? 0 : 1; });
    if (!exited_zero(status)) {
        test_check(r, "another_user_makes_the_fifo", false, "%s", status_words(status, why, sizeof why));
        return;
    }
    // Nobody reads it: the open for writing would wait for ever.
    status = dump_core_in_dir();
    test_check(r, "core_dump_onto_another_users_fifo_fails_at_once",
               died_by_sigquit(status) && !WCOREDUMP(status) && lstat(core_path, &st) == 0 && S_ISFIFO(st.st_mode),
               "%s", status_words(status, why, sizeof why));
    // Somebody reads it: the open succeeds, and the type check refuses it before a byte.
    int reader = open(core_path, O_RDONLY | O_NONBLOCK);
    status = dump_core_in_dir();
    char got[16];
    ssize_t n = reader >= 0 ? read(reader, got, sizeof got) : 1;
    test_check(r, "core_dump_onto_a_read_fifo_writes_nothing",
               reader >= 0 && died_by_sigquit(status) && !WCOREDUMP(status) && n <= 0, "%s, %d bytes read",
               status_words(status, why, sizeof why), static_cast<int>(n));
    if (reader >= 0) close(reader);
    unlink(core_path);
}

void message_buffer_length(test_report& r) {
    int status = as_user(test_user, [] {
        const int name[2] = {CTL_KERN, kern_msgbuf};
        size_t ring = 0;
        if (!(sysctl(name, 2, nullptr, &ring, nullptr, 0) == 0 && ring > 0)) return 1;
        const size_t room = ring + 512;
        auto* buf = static_cast<unsigned char*>(malloc(room));
        if (buf == nullptr) return 2;
        memset(buf, 0x5a, room);
        size_t len = room;
        if (sysctl(name, 2, buf, &len, nullptr, 0) != 0) return 3;
        if (!(len > 0 && len <= ring)) return 4;
        for (size_t i = len; i < room; ++i)
            if (buf[i] != 0x5a) return 5;
        return 0;
    });
    char why[48];
    test_check(r, "message_buffer_length_is_what_was_copied", exited_zero(status),
               "%s (3 the read, 4 the length, 5 bytes past it written)", status_words(status, why, sizeof why));
}

// One system call entered with the direction flag set, as any program may leave it: eax, or
// minus the error number. The flag is cleared again before any compiled code runs.
int32_t call_with_direction_set(uint32_t number, uint32_t a0, uint32_t a1, uint32_t a2) {
    int32_t eax;
    asm volatile("pushl %4\n\tpushl %3\n\tpushl %2\n\tpushl $0\n\t"
                 "std\n\tint $0x80\n\tcld\n\t"
                 "jnc 1f\n\tnegl %%eax\n"
                 "1:\taddl $16, %%esp"
                 : "=a"(eax)
                 : "a"(number), "r"(a0), "r"(a1), "r"(a2)
                 : "ecx", "edx", "memory", "cc");
    return eax;
}

// Spins with the direction flag set, so that clock interrupts arrive with it set.
void spin_with_direction_set(uint32_t turns) {
    asm volatile("std\n1:\tloop 1b\n\tcld" : "+c"(turns) : : "memory", "cc");
}

// Stores a word with the flag set: a first touch of the page faults with it set.
void store_with_direction_set(uint32_t* at, uint32_t value) {
    asm volatile("std\n\tmovl %1, (%0)\n\tcld" : : "r"(at), "r"(value) : "memory", "cc");
}

volatile sig_atomic_t usr1_seen;
void on_usr1(int) { usr1_seen = 1; }

void direction_flag(test_report& r) {
    int status = as_user(test_user, [] {
        int fd = open(self, O_RDONLY);
        if (fd < 0) return 1;
        // The kernel copies records with string instructions: entered with the flag set, it
        // must still copy forwards.
        unsigned char want[128], got[128];
        memset(want, 0x5a, sizeof want);
        memset(got, 0x5a, sizeof got);
        if (ulib_syscall(SYS_fstat, fd, want) != 0) return 2;
        if (call_with_direction_set(SYS_fstat, fd, reinterpret_cast<uint32_t>(got), 0) != 0) return 3;
        if (memcmp(want, got, sizeof want) != 0) return 4;
        sigset_t set{}, old{}, now{};
        set.bits[0] = 0x00a5a5a0;
        set.bits[1] = 0x5a5a5a5a;
        if (call_with_direction_set(SYS_sigprocmask, SIG_SETMASK, reinterpret_cast<uint32_t>(&set), 0) != 0)
            return 5;
        if (call_with_direction_set(SYS_sigprocmask, SIG_BLOCK, 0, reinterpret_cast<uint32_t>(&old)) != 0) return 6;
        sigprocmask(SIG_BLOCK, nullptr, &now);
        if (memcmp(&old, &now, sizeof now) != 0 || now.bits[1] != set.bits[1]) return 7;
        for (int i = 0; i < 2000; ++i)
            if (call_with_direction_set(SYS_getpid, 0, 0, 0) != getpid()) return 8;
        // Page faults: fresh anonymous pages, each first touched with the flag set.
        constexpr int pages = 16;
        auto* m = reinterpret_cast<uint32_t*>(ulib_syscall(SYS_mmap, nullptr, pages * 4096, 3, 0x1002, -1, 0, 0, 0));
        if (m == reinterpret_cast<uint32_t*>(-1)) return 9;
        for (int i = 0; i < pages; ++i) store_with_direction_set(m + i * 1024, 0x1000u + i);
        for (int i = 0; i < pages; ++i)
            if (m[i * 1024] != 0x1000u + i || m[i * 1024 + 1] != 0) return 10;
        // A signal posted and delivered on the way back from a call made with the flag set.
        signal(SIGUSR1, on_usr1);
        sigset_t none{};
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (call_with_direction_set(SYS_kill, getpid(), SIGUSR1, 0) != 0 || !usr1_seen) return 11;
        spin_with_direction_set(20 * 1000 * 1000);
        return 0;
    });
    char why[48];
    test_check(r, "system_calls_and_interrupts_with_the_direction_flag_set", exited_zero(status),
               "%s (2-4 fstat, 5-7 sigprocmask, 8 getpid, 9-10 page faults, 11 a signal)", status_words(status, why, sizeof why));
}

// A process that ends while its terminal's output cannot drain: the slave of a pseudo-terminal
// whose master it holds itself (on a higher descriptor, so that exit closes the slave first)
// and never reads. Its exit must end, by itself and on SIGKILL.
void exit_with_output_undrained(test_report& r) {
    pid_t pid = spawn_as(test_user, [] {
        int master = -1, slave = -1;
        const char* pairs[][2] = {{"/dev/ptyp0", "/dev/ttyp0"}, {"/dev/ptyp1", "/dev/ttyp1"}};
        for (const auto& pair : pairs) {
            master = open(pair[0], O_RDWR | O_NONBLOCK);
            if (master >= 0) {
                slave = open(pair[1], O_RDWR);
                break;
            }
        }
        if (master < 0 || slave < 0) return 1;
        if (dup2(master, 60) != 60) return 2;
        close(master);
        // Output up to the queue's limit, then the slave blocking again for its last close.
        static char block[256];
        ulib_syscall(SYS_fcntl, slave, F_SETFL, O_NONBLOCK);
        for (int i = 0; i < 64 && write(slave, block, sizeof block) > 0; ++i) {}
        ulib_syscall(SYS_fcntl, slave, F_SETFL, 0);
        return 0;
    });
    int status = -1;
    bool ended = false, killed = false;
    const timespec step{0, 50 * 1000 * 1000};
    for (int i = 0; i < 400 && !ended; ++i) {
        if (i == 200) killed = kill(pid, SIGKILL) == 0;
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) nanosleep(&step, nullptr);
    }
    char why[48];
    test_check(r, "exit_with_terminal_output_that_cannot_drain_ends", ended && !killed && exited_zero(status),
               "%s", ended ? status_words(status, why, sizeof why)
                           : killed ? "did not end, not even on SIGKILL" : "could not be killed");
}

// A call through the call gate made with the nested-task flag set, which a program may set
// with popf: the gate keeps the caller's flags, and the kernel must not return from the call
// as from a nested task. eax, or minus the error number; the flag is clear again afterwards.
int32_t gate_call_with_nested_task_set(uint32_t number) {
    int32_t eax;
    asm volatile("pushl $0\n\tpushl $0\n\t"
                 "pushfl\n\torl $0x4000, (%%esp)\n\tpopfl\n\t"
                 "lcall $7, $0\n\t"
                 "pushfl\n\tandl $~0x4000, (%%esp)\n\tpopfl\n\t"
                 "jnc 1f\n\tnegl %%eax\n"
                 "1:\taddl $8, %%esp"
                 : "=a"(eax)
                 : "a"(number)
                 : "ecx", "edx", "memory", "cc");
    return eax;
}

void nested_task_flag(test_report& r) {
    int status = as_user(test_user, [] {
        for (int i = 0; i < 200; ++i)
            if (gate_call_with_nested_task_set(SYS_getpid) != getpid()) return 1;
        return 0;
    });
    char why[48];
    test_check(r, "gate_calls_with_the_nested_task_flag_set_return", exited_zero(status), "%s (1 getpid)",
               status_words(status, why, sizeof why));
}

}  // namespace

int main(int argc, char** argv, char**) {
    if (argc == 3 && strcmp(argv[1], "dump-core-in") == 0) {
        if (chdir(argv[2]) != 0) return 2;
        signal(SIGQUIT, SIG_DFL);
        kill(getpid(), SIGQUIT);
        return 3;
    }
    test_report r{"kfault", 0};
    rmdir(dir);
    if (mkdir(dir, 0777) != 0 || chmod(dir, 01777) != 0) {
        test_check(r, "work_directory", false, "mkdir %s", dir);
        return test_done(r);
    }
    mountless_vnode(r);
    file_size_limit(r);
    core_onto_fifo(r);
    message_buffer_length(r);
    direction_flag(r);
    exit_with_output_undrained(r);
    nested_task_flag(r);
    rmdir(dir);
    return test_done(r);
}
