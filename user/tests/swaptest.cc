// Swap on the booted system, run as root by the swap boot test (it needs a disk and memory
// pressure, so etc/rc.test does not run it). One command per run:
//   swaptest refusals             swapctl's refusals: a disk without a swap partition (6),
//                                 no name (the root disk's file system fills it: 22), a
//                                 negative listing count (22), an ordinary user (1)
//   swaptest pressure DEVICE      swap on DEVICE, twice the memory touched and every page
//                                 checked, swap taken off again
//   swaptest swapoff DEVICE       swap on DEVICE, two regions of 3/5 of memory each touched:
//                                 swap off refused (12) while their pages cannot come back,
//                                 the device still on and every page right; one region let
//                                 go, swap off done and every page of the other read back
//   swaptest sparse FILE          swap on a new 16 MB file with no blocks, then three times
//                                 that touched in a child: the page-outs fail, nothing panics
//   swaptest sharer RAWDISK       the buffer of a raw read is unmapped by a process sharing
//                                 the address space while the read sleeps in its transfer:
//                                 the unmapping waits until the transfer is done
// Each check is reported as "TEST swap.name: ok" or "... FAIL: why".
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "report.h"
#include "user/lib/ulib.h"

namespace {

constexpr uint32_t page = 4096;
enum : int {
    PROT_READ = 0x1, PROT_WRITE = 0x2, MAP_PRIVATE = 0x2, MAP_ANON = 0x1000,
    SWAP_ON = 1, SWAP_OFF = 2, SWAP_NSWAP = 3, SWAP_STATS = 6,
    CLONE_VM = 0x100, SIGCHLD = 20, HW_PHYSMEM = 5,
};

struct swapent {                           // the kernel's listing record, 1048 bytes
    int32_t se_dev, se_flags, se_nblks, se_inuse, se_priority;
    char se_path[1028];
};
static_assert(sizeof(swapent) == 1048);

int result(int rv) { return rv < 0 ? errno : 0; }
int swapctl(int cmd, const void* arg, int misc) { return ulib_syscall(SYS_swapctl, cmd, arg, misc); }
void* map(uint32_t len) {
    return reinterpret_cast<void*>(
        ulib_syscall(SYS_mmap, nullptr, len, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0, 0));
}
bool failed(void* p) { return p == reinterpret_cast<void*>(-1); }

uint32_t physmem() {
    const int name[2] = {CTL_HW, HW_PHYSMEM};
    uint32_t bytes = 0;
    size_t len = sizeof bytes;
    return sysctl(name, 2, &bytes, &len, nullptr, 0) == 0 ? bytes : 0;
}

// Blocks of swap in use over every device.
int32_t swap_blocks_in_use() {
    static swapent se[4];
    int n = swapctl(SWAP_STATS, se, 4);
    int32_t used = 0;
    for (int i = 0; i < n; ++i) used += se[i].se_inuse;
    return used;
}

// The word at index k of page i of the pressure region.
uint32_t pattern(uint32_t i, uint32_t k) { return (i * 2654435761u) ^ (k * 40503u) ^ 0x9e3779b9u; }

// Fills every page of [m, m + pages) with the patterns of pages first.. on.
void touch(uint32_t* m, uint32_t pages, uint32_t first = 0) {
    constexpr uint32_t words = page / 4;
    for (uint32_t i = 0; i < pages; ++i)
        for (uint32_t k = 0; k < words; k += 61) m[i * words + k] = pattern(first + i, k);
}

// The pages of [m, m + pages) that do not hold what touch wrote.
uint32_t check(const uint32_t* m, uint32_t pages, uint32_t first = 0) {
    constexpr uint32_t words = page / 4;
    uint32_t bad = 0;
    for (uint32_t i = 0; i < pages; ++i) {
        bool ok = true;
        for (uint32_t k = 0; k < words; k += 61) ok = ok && m[i * words + k] == pattern(first + i, k);
        if (!ok) ++bad;
    }
    return bad;
}

// Fills every page of [m, m + pages), then checks each; returns the pages that came back wrong.
uint32_t touch_and_check(uint32_t* m, uint32_t pages) {
    touch(m, pages);
    return check(m, pages);
}

int refusals(test_report& r) {
    int e = result(swapctl(SWAP_ON, "/dev/wd0d", 0));
    test_check(r, "disk_without_a_swap_partition", e == ENXIO, "error %d", e);
    e = result(swapctl(SWAP_ON, nullptr, 0));
    test_check(r, "root_disk_smaller_than_its_file_system", e == EINVAL, "error %d", e);
    swapent se;
    e = result(swapctl(SWAP_STATS, &se, -1));
    test_check(r, "listing_with_a_negative_count", e == EINVAL, "error %d", e);
    test_check(r, "nothing_added", swapctl(SWAP_NSWAP, nullptr, 0) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        ulib_syscall(SYS_setuid, 1000);
        _exit(result(swapctl(SWAP_ON, "/dev/wd0b", 0)));
    }
    int status = -1;
    waitpid(pid, &status, 0);
    test_check(r, "an_ordinary_user_may_not_add_swap", WIFEXITED(status) && WEXITSTATUS(status) == EPERM,
               "status %#x", status);
    return test_done(r);
}

int pressure(test_report& r, const char* device) {
    const uint32_t mem = physmem();
    test_check(r, "memory_size_known", mem != 0);
    int e = result(swapctl(SWAP_ON, device, 0));
    test_check(r, "swap_added", e == 0, "error %d", e);
    if (e != 0) return test_done(r);
    const uint32_t pages = 2 * (mem / page);
    auto* m = static_cast<uint32_t*>(map(pages * page));
    test_check(r, "twice_the_memory_mapped", !failed(m));
    if (failed(m)) return test_done(r);
    uint32_t bad = touch_and_check(m, pages);
    int32_t used = swap_blocks_in_use();
    dprintf(1, "swaptest: %u pages on a %u-page machine, %d swap blocks in use\n", pages,
            mem / page, used);
    test_check(r, "every_page_kept_under_pressure", bad == 0, "%u of %u pages wrong", bad, pages);
    test_check(r, "swap_was_used", used > 0, "%d blocks in use", used);
    ulib_syscall(SYS_munmap, m, pages * page);
    e = result(swapctl(SWAP_OFF, device, 0));
    test_check(r, "swap_removed", e == 0 && swapctl(SWAP_NSWAP, nullptr, 0) == 0, "error %d", e);
    return test_done(r);
}

int swapoff(test_report& r, const char* device) {
    const uint32_t mem = physmem();
    test_check(r, "memory_size_known", mem != 0);
    int e = result(swapctl(SWAP_ON, device, 0));
    test_check(r, "swap_added", e == 0, "error %d", e);
    if (e != 0) return test_done(r);
    // Together more than memory, each alone less than what is free.
    const uint32_t pages = mem / page * 3 / 5;
    auto* a = static_cast<uint32_t*>(map(pages * page));
    auto* b = static_cast<uint32_t*>(map(pages * page));
    test_check(r, "two_regions_mapped", !failed(a) && !failed(b));
    if (failed(a) || failed(b)) return test_done(r);
    touch(a, pages);
    touch(b, pages, pages);
    const int32_t used = swap_blocks_in_use();
    dprintf(1, "swaptest: two regions of %u pages on a %u-page machine, %d swap blocks in use\n",
            pages, mem / page, used);
    test_check(r, "pages_out", used > 0, "%d blocks in use", used);

    e = result(swapctl(SWAP_OFF, device, 0));
    test_check(r, "swap_off_refused_while_the_pages_do_not_fit", e == ENOMEM, "error %d", e);
    static swapent se;
    const int n = swapctl(SWAP_STATS, &se, 1);
    test_check(r, "device_still_on", n == 1 && (se.se_flags & 0x2) != 0 && se.se_inuse > 0,
               "%d devices, flags %#x, %d blocks in use", n, n == 1 ? se.se_flags : 0, se.se_inuse);
    uint32_t bad = check(a, pages) + check(b, pages, pages);
    test_check(r, "every_page_kept_after_the_refusal", bad == 0, "%u of %u pages wrong", bad, 2 * pages);

    ulib_syscall(SYS_munmap, b, pages * page);
    dprintf(1, "swaptest: one region let go, %d swap blocks in use\n", swap_blocks_in_use());
    e = result(swapctl(SWAP_OFF, device, 0));
    test_check(r, "swap_off_once_the_pages_fit", e == 0 && swapctl(SWAP_NSWAP, nullptr, 0) == 0, "error %d", e);
    bad = check(a, pages);
    test_check(r, "every_page_read_back_after_swap_off", bad == 0, "%u of %u pages wrong", bad, pages);
    ulib_syscall(SYS_munmap, a, pages * page);
    return test_done(r);
}

int sparse(test_report& r, const char* path) {
    int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0600);
    bool made = fd >= 0 && ftruncate(fd, 16 << 20) == 0;
    if (fd >= 0) close(fd);
    test_check(r, "file_with_holes_made", made);
    int e = result(swapctl(SWAP_ON, path, 0));
    test_check(r, "swap_file_with_holes_added", e == 0, "error %d", e);
    if (e != 0) return test_done(r);
    // The child keeps touching three times the file's size until it is stopped or done; the
    // page-outs to the file fail and leave the pages in memory.
    const uint32_t pages = 3 * ((16u << 20) / page);
    pid_t pid = fork();
    if (pid == 0) {
        auto* m = static_cast<uint32_t*>(map(pages * page));
        if (failed(m)) _exit(2);
        _exit(touch_and_check(m, pages) == 0 ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    dprintf(1, "swaptest: the child toucher ended with status %#x\n", status);
    test_check(r, "toucher_ended_without_wrong_data", !(WIFEXITED(status) && WEXITSTATUS(status) == 1),
               "status %#x", status);
    // Every page-out met a hole: the slots it took are bad, and stay taken with nothing in them.
    const int32_t bad = swap_blocks_in_use();
    test_check(r, "failed_page_outs_left_bad_slots", bad > 0, "%d blocks in use", bad);
    e = result(swapctl(SWAP_OFF, path, 0));
    test_check(r, "swap_file_removed", e == 0, "error %d", e);
    unlink(path);
    return test_done(r);
}

// Shared between the unmapper and its clone, the reader.
int reader_fd;
uint8_t* reader_buf;
volatile int reader_got, reader_errno;
constexpr uint32_t read_len = 4 << 20;
uint32_t child_stack[1024];

[[noreturn]] void reader() {
    reader_got = int(read(reader_fd, reader_buf, read_len));
    reader_errno = reader_got < 0 ? errno : 0;
    _exit(0);
}

// The wait message of process `pid`, from the process table.
bool wait_message(pid_t pid, char out[9]) {
    constexpr uint32_t record = 608, wmesg_at = 392;
    static uint8_t buf[record];
    const int name[6] = {CTL_KERN, 47, 1, pid, int(record), 1};
    size_t len = sizeof buf;
    if (sysctl(name, 6, buf, &len, nullptr, 0) < 0 || len < record) return false;
    memcpy(out, buf + wmesg_at, 8);
    out[8] = '\0';
    return true;
}

int sharer(test_report& r, const char* rawdisk) {
    reader_fd = open(rawdisk, O_RDONLY);
    test_check(r, "raw_disk_opened", reader_fd >= 0);
    if (reader_fd < 0) return test_done(r);
    reader_buf = static_cast<uint8_t*>(map(read_len));
    test_check(r, "read_buffer_mapped", !failed(reader_buf));
    if (failed(reader_buf)) return test_done(r);
    // The clone starts on its own stack at reader: the system-call stub's return pops it.
    child_stack[1022] = reinterpret_cast<uint32_t>(&reader);
    pid_t pid = ulib_syscall(SYS_clone, CLONE_VM | SIGCHLD, &child_stack[1022]);
    test_check(r, "clone_sharing_the_address_space", pid > 0);
    if (pid <= 0) return test_done(r);
    // Wait until the reader sleeps in its transfer, then take the buffer away under it.
    char wmesg[9] = "";
    bool in_transfer = false;
    for (int i = 0; i < 200000 && !in_transfer; ++i)
        in_transfer = wait_message(pid, wmesg) && strcmp(wmesg, "physio") == 0;
    test_check(r, "reader_caught_in_its_transfer", in_transfer, "last wait message \"%s\"", wmesg);
    int unmapped = result(ulib_syscall(SYS_munmap, reader_buf, read_len));
    int status = -1;
    waitpid(pid, &status, 0);
    close(reader_fd);
    dprintf(1, "swaptest: the read gave %d (error %d)\n", reader_got, reader_errno);
    test_check(r, "reader_ended", WIFEXITED(status), "status %#x", status);
    test_check(r, "buffer_unmapped", unmapped == 0, "error %d", unmapped);
    // The unmapping waited for the transfer: the read moved everything into pages that stayed.
    test_check(r, "unmapping_waited_for_the_transfer", reader_got == int(read_len),
               "the read gave %d (error %d)", reader_got, reader_errno);
    test_check(r, "buffer_gone_afterwards", ulib_syscall(SYS_mincore, reader_buf, page, child_stack) < 0);
    return test_done(r);
}

}  // namespace

int main(int argc, char** argv, char**) {
    test_report r{"swap", 0};
    if (argc >= 2 && strcmp(argv[1], "refusals") == 0) return refusals(r);
    if (argc >= 3 && strcmp(argv[1], "pressure") == 0) return pressure(r, argv[2]);
    if (argc >= 3 && strcmp(argv[1], "swapoff") == 0) return swapoff(r, argv[2]);
    if (argc >= 3 && strcmp(argv[1], "sparse") == 0) return sparse(r, argv[2]);
    if (argc >= 3 && strcmp(argv[1], "sharer") == 0) return sharer(r, argv[2]);
    dprintf(2, "usage: swaptest refusals | pressure DEVICE | swapoff DEVICE | sparse FILE | sharer RAWDISK\n");
    return 2;
}
