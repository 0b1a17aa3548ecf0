// Mapping files and memory: a file mapped at an offset that is not page aligned comes back
// at the same offset within its page and shows the file's bytes from there; a shared
// mapping's stores reach the file; unmapping a range with a hole in it is refused with
// EINVAL and leaves the mapped pages in place.
#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "report.h"
#include "user/lib/ulib.h"

namespace {

constexpr uint32_t page = 4096;
enum : int { PROT_READ = 0x1, PROT_WRITE = 0x2, MAP_SHARED = 0x1, MAP_PRIVATE = 0x2, MAP_ANON = 0x1000 };

void* map(void* addr, uint32_t len, int prot, int flags, int fd, uint32_t off) {
    return reinterpret_cast<void*>(ulib_syscall(SYS_mmap, addr, len, prot, flags, fd, 0, off, 0));
}
int unmap(void* addr, uint32_t len) { return ulib_syscall(SYS_munmap, addr, len); }
bool failed(void* p) { return p == reinterpret_cast<void*>(-1); }

// A file of three pages; byte i is test_byte(i).
int make_file(const char* path) {
    int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0600);
    if (fd < 0) return -1;
    uint8_t buf[3 * page];
    for (uint32_t i = 0; i < sizeof(buf); ++i) buf[i] = test_byte(i);
    if (write(fd, buf, sizeof(buf)) != static_cast<ssize_t>(sizeof(buf))) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int, char**, char**) {
    test_report r{"mmap", 0};
    const char* path = "/tmp/t_mmap.data";
    int fd = make_file(path);
    test_check(r, "file_made", fd >= 0);

    // Offset 2 pages + 100: the result is 100 bytes into a page and reads file byte 8292.
    constexpr uint32_t off = 2 * page + 100;
    auto* m = static_cast<uint8_t*>(map(nullptr, 200, PROT_READ, MAP_SHARED, fd, off));
    bool at_offset = !failed(m) && (reinterpret_cast<uint32_t>(m) & (page - 1)) == 100;
    bool bytes_match = at_offset;
    for (uint32_t i = 0; bytes_match && i < 200; ++i) bytes_match = m[i] == test_byte(off + i);
    test_check(r, "file_mapped_at_an_offset_keeps_the_page_offset", at_offset && bytes_match,
               "mmap returned %p", static_cast<void*>(m));
    if (!failed(m)) unmap(m, 200);

    // A shared writable mapping of the middle page: a store shows in read().
    auto* w = static_cast<uint8_t*>(map(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, page));
    uint8_t back = 0;
    bool stored = !failed(w);
    if (stored) {
        w[7] = static_cast<uint8_t>(~test_byte(page + 7));
        stored = pread(fd, &back, 1, page + 7) == 1 && back == w[7];
        unmap(w, page);
    }
    test_check(r, "shared_mapping_stores_reach_the_file", stored, "read back %#x", back);
    close(fd);
    unlink(path);

    // Three anonymous pages with the middle one unmapped: the whole range has a hole.
    auto* a = static_cast<uint8_t*>(map(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0));
    if (failed(a)) {
        test_check(r, "anonymous_mapping", false, "mmap failed");
        return test_done(r);
    }
    a[0] = 1;
    a[2 * page] = 3;
    int mid = unmap(a + page, page);
    errno = 0;
    int hole = unmap(a, 3 * page);
    int hole_errno = errno;
    test_check(r, "munmap_over_a_hole_is_einval",
               mid == 0 && hole == -1 && hole_errno == EINVAL && a[0] == 1 && a[2 * page] == 3,
               "munmap returned %d then %d", mid, hole);
    test_check(r, "munmap_of_the_mapped_pieces", unmap(a, page) == 0 && unmap(a + 2 * page, page) == 0);
    return test_done(r);
}
