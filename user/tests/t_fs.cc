// The file-system calls' edge cases: mounting on a file or with an unknown type, mknod of a
// regular file, the creation mask, seeking a FIFO, pread leaving the offset alone, access
// judging by the real ids, readlink into a buffer smaller than the target, and the kernel
// information file system mounted on /kern (its "hz" file reads "100").
#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "report.h"
#include "user/lib/ulib.h"

namespace {

// Runs `body` in a child (so that changed ids or masks end with it); its exit status.
template <class F> int in_child(F body) {
    // The parent gets a normal exit code as it is, so a body returning 3 yields 3. A child killed
    // by signal 9 yields 0x100 | 9 = 0x109, which no exit code can equal, and a failed fork or
    // wait yields -1. Callers therefore need to test only for 0.
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 0x100 | status;
}

void mounts(test_report& r) {
    // Cleared before each call under test, so that an error number left by an earlier call cannot
    // satisfy the check.
    errno = 0;
    int rv = mount("kernfs", "/etc/motd", 0, nullptr);
    test_check(r, "mount_on_a_file_is_enotdir", rv == -1 && errno == ENOTDIR, "mount returned %d", rv);
    errno = 0;
    rv = mount("nosuchfs", "/tmp", 0, nullptr);
    test_check(r, "mount_of_an_unknown_type_is_enodev", rv == -1 && errno == ENODEV, "mount returned %d", rv);

    // The result is ignored because the directory may already exist; the mount that follows is
    // what counts.
    mkdir("/kern", 0755);
    rv = mount("kernfs", "/kern", 0, nullptr);
    char buf[16] = {};
    int fd = open("/kern/hz", O_RDONLY);
    // Reading one byte less than the zeroed buffer holds keeps a terminator for strcmp. The
    // expected count is 4: three digits and the newline.
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
    if (fd >= 0) close(fd);
    test_check(r, "kernfs_hz_reads_100", rv == 0 && n == 4 && strcmp(buf, "100\n") == 0,
               "mount %d, read %d bytes \"%s\"", rv, static_cast<int>(n), buf);
}

void nodes_and_mask(test_report& r) {
    errno = 0;
    int rv = mknod("/tmp/t_fs.reg", S_IFREG | 0644, 0);
    test_check(r, "mknod_of_a_regular_file_is_einval", rv == -1 && errno == EINVAL, "mknod returned %d", rv);

    int status = in_child([] {
        mode_t old = umask(027);
        // umask returns the mask it replaces, so setting the same value again reads back the first
        // call's effect.
        if (umask(027) != 027) return 1;
        // A leftover file would keep its old mode, since O_CREAT applies the mode only to a file
        // it creates.
        unlink("/tmp/t_fs.mask");
        int fd = open("/tmp/t_fs.mask", O_CREAT | O_WRONLY, 0666);
        struct stat st;
        bool made = fd >= 0 && fstat(fd, &st) == 0;
        close(fd);
        unlink("/tmp/t_fs.mask");
        if (!made) return 2;
        // 0666 with the bits of 027 removed is 0640: the group loses write, others lose
        // everything.
        if ((st.st_mode & 0777) != 0640) return 3;
        return old == 022 ? 0 : 4;
    });
    test_check(r, "umask_masks_the_creation_mode", status == 0, "child status %#x", status);

    unlink("/tmp/t_fs.fifo");
    int made = mkfifo("/tmp/t_fs.fifo", 0600);
    // Without O_NONBLOCK a read-only open of a FIFO waits for a writer, and there is none here.
    int fd = open("/tmp/t_fs.fifo", O_RDONLY | O_NONBLOCK);
    errno = 0;
    off_t o = lseek(fd, 0, SEEK_CUR);
    test_check(r, "lseek_on_a_fifo_is_espipe", made == 0 && fd >= 0 && o == -1 && errno == ESPIPE,
               "mkfifo %d, open %d, lseek %d", made, fd, static_cast<int>(o));
    if (fd >= 0) close(fd);
    unlink("/tmp/t_fs.fifo");
}

void offsets_ids_links(test_report& r) {
    int fd = open("/tmp/t_fs.data", O_CREAT | O_TRUNC | O_RDWR, 0600);
    // The offset is left at 2, away from the 5 that pread is given. Had pread moved it, lseek
    // would report 8 and the next read would return "89" instead of "234".
    bool wrote = fd >= 0 && write(fd, "0123456789", 10) == 10 && lseek(fd, 2, SEEK_SET) == 2;
    char got[4] = {};
    ssize_t n = pread(fd, got, 3, 5);
    off_t at = lseek(fd, 0, SEEK_CUR);
    char next[4] = {};
    ssize_t m = read(fd, next, 3);
    test_check(r, "pread_keeps_the_offset",
               wrote && n == 3 && memcmp(got, "567", 3) == 0 && at == 2 && m == 3 && memcmp(next, "234", 3) == 0,
               "pread %d \"%s\", offset %d, read \"%s\"", static_cast<int>(n), got, static_cast<int>(at), next);
    if (fd >= 0) close(fd);

    // Real user 0, effective user 100: access answers for user 0, open for user 100.
    int status = in_child([] {
        // The file is mode 0600 and was created by the parent as user 0, so user 100 has no right
        // to it. Each return value names the step that failed.
        if (ulib_syscall(SYS_seteuid, 100) != 0 || geteuid() != 100 || getuid() != 0) return 1;
        if (access("/tmp/t_fs.data", R_OK | W_OK) != 0) return 2;
        if (open("/tmp/t_fs.data", O_RDONLY) != -1 || errno != EACCES) return 3;
        return 0;
    });
    test_check(r, "access_uses_the_real_ids", status == 0, "child status %#x", status);
    status = in_child([] {
        // The reverse pairing: real user 100 makes access refuse, while effective user 0 still
        // lets open succeed.
        if (ulib_syscall(SYS_setreuid, 100, 0) != 0 || getuid() != 100 || geteuid() != 0) return 1;
        if (access("/tmp/t_fs.data", R_OK) != -1 || errno != EACCES) return 2;
        int fd = open("/tmp/t_fs.data", O_RDONLY);
        return fd >= 0 ? 0 : 3;
    });
    test_check(r, "access_refuses_what_only_the_effective_id_may", status == 0, "child status %#x", status);
    unlink("/tmp/t_fs.data");

    unlink("/tmp/t_fs.link");
    int made = symlink("abcdefgh", "/tmp/t_fs.link");
    char buf[8];
    // readlink writes no terminator, so the filler shows both where the copy stopped and that
    // bytes 4 to 7 stayed untouched.
    memset(buf, '#', sizeof(buf));
    n = readlink("/tmp/t_fs.link", buf, 4);
    test_check(r, "readlink_into_a_small_buffer_truncates",
               made == 0 && n == 4 && memcmp(buf, "abcd####", 8) == 0, "readlink returned %d", static_cast<int>(n));
    unlink("/tmp/t_fs.link");
}

}  // namespace

// Must start as user 0 with mask 022: otherwise the id children return 1, and the mask child
// returns 4.
int main(int, char**, char**) {
    test_report r{"fs", 0};
    mounts(r);
    nodes_and_mask(r);
    offsets_ids_links(r);
    return test_done(r);
}
