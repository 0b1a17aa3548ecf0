// The image checker's host side: reads for the checking core from memory or a file, and its
// faults collected as lines up to a limit.
#include "tools/ffscheck/ffs_check.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/ffscheck/ffs_check_core.h"

namespace ffscheck {
namespace {

// State behind the callbacks, which get it back through their void* argument. A null image selects
// the file; both forms obey the same size.
struct collector {
    const uint8_t* image = nullptr;            // in memory, or
    int fd = -1;                               // a file
    uint64_t size = 0;
    size_t max_faults;
    size_t dropped = 0;
    std::vector<std::string> faults;
};

bool read_image(void* arg, uint64_t off, void* buf, size_t n) {
    auto* c = static_cast<collector*>(arg);
    // Testing off first keeps the subtraction from wrapping: with size 1000 and off 900, n may be
    // at most 100.
    if (off > c->size || n > c->size - off) return false;
    if (c->image != nullptr) {
        std::memcpy(buf, c->image + off, n);
        return true;
    }
    // A short read counts as a failure, so the core never works on a half-filled buffer.
    return pread(c->fd, buf, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
}

void add_fault(void* arg, const char* fmt, va_list ap) {
    auto* c = static_cast<collector*>(arg);
    // Past the limit faults are only counted, which bounds the list's memory.
    if (c->faults.size() >= c->max_faults) {
        ++c->dropped;
        return;
    }
    // Longer lines are cut to 511 characters.
    char line[512];
    std::vsnprintf(line, sizeof line, fmt, ap);
    c->faults.emplace_back(line);
}

// The core relies on zeroed memory. Asking for at least one byte leaves null to mean failure
// alone.
void* zeroed(void*, size_t n) { return std::calloc(n == 0 ? 1 : n, 1); }
void release(void*, void* p) { std::free(p); }

std::vector<std::string> run(collector& c, bool exact) {
    const ffs_check_ops ops{&read_image, &add_fault, &zeroed, &release, &c};
    ffs_check_totals totals;
    (void)ffs_check(ops, ffs_check_device{c.size, exact}, &totals);
    // This line comes on top of max_faults.
    if (c.dropped != 0) c.faults.push_back(std::to_string(c.dropped) + " more faults not listed");
    return std::move(c.faults);
}

}  // namespace

std::vector<std::string> check_image(const uint8_t* image, size_t size, size_t max_faults) {
    collector c;
    c.image = image;
    c.size = size;
    c.max_faults = max_faults;
    return run(c, true);
}

std::vector<std::string> check_file(int fd, uint64_t size, bool partition, size_t max_faults) {
    collector c;
    c.fd = fd;
    c.size = size;
    c.max_faults = max_faults;
    return run(c, !partition);
}

}  // namespace ffscheck
