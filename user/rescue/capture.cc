// capture: records the packets an interface sees into a capture file.
//
//   capture -i interface [-c count] [-s snapshot] [-t seconds] [-p] -w file
//
// Opens the first free capture device, attaches it to the interface (promiscuous with -p),
// and writes every packet, cut to the snapshot length (default 65535), to the file ("-" for
// standard output) in the common capture-file format (24-byte file header, then a 16-byte
// header per packet, little-endian). Stops after count packets, after the given seconds, or
// on an interrupt, and reports what it captured and what the device dropped. Once attached and
// with the file open it says "capture: listening on IF". The exit status
// is 0 when the file was written whole.
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>                                // ioctl
#include <time.h>
#include <unistd.h>

#include "net/bpf_abi.h"
#include "rescue.h"

namespace {

constexpr uint32_t capture_magic = 0xa1b2c3d4;   // microsecond time stamps
constexpr uint32_t default_snapshot = 65535;
constexpr int capture_devices = 8;

struct filter_insn {                               // one filter instruction, 8 bytes
    uint16_t code;
    uint8_t jt, jf;
    uint32_t k;
};
static_assert(sizeof(filter_insn) == 8);

volatile int interrupted;
void on_interrupt(int) { interrupted = 1; }

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Writes all of buf; false on an error or a short write that makes no progress.
bool write_all(int fd, const void* buf, size_t len) {
    const auto* p = static_cast<const uint8_t*>(buf);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

int open_device() {
    char path[16];
    int last = ENOENT;
    for (int i = 0; i < capture_devices; ++i) {
        snprintf(path, sizeof path, "/dev/bpf%d", i);
        int fd = open(path, O_RDWR);
        if (fd >= 0) return fd;
        last = errno;
        if (last != EBUSY) break;
    }
    errno = last;
    return -1;
}

int usage() {
    fprintf(stderr, "usage: capture -i interface [-c count] [-s snapshot] [-t seconds] [-p] -w file\n");
    return 2;
}

// A positive decimal number that fits in 31 bits.
bool parse_count(const char* s, uint32_t* out) {
    char* end;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (end == s || *end != '\0' || errno != 0 || v <= 0 || v > 0x7fffffff) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

int capture_main(int argc, char** argv) {
    const char* ifname = nullptr;
    const char* path = nullptr;
    uint32_t count = 0, snapshot = default_snapshot, seconds = 0;
    bool promiscuous = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "-p") == 0) {
            promiscuous = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (strcmp(a, "-i") == 0) {
            ifname = v;
        } else if (strcmp(a, "-w") == 0) {
            path = v;
        } else if (strcmp(a, "-c") == 0) {
            if (!parse_count(v, &count)) return usage();
        } else if (strcmp(a, "-s") == 0) {
            if (!parse_count(v, &snapshot)) return usage();
        } else if (strcmp(a, "-t") == 0) {
            if (!parse_count(v, &seconds)) return usage();
        } else {
            return usage();
        }
    }
    if (ifname == nullptr || path == nullptr) return usage();
    if (strlen(ifname) >= IFNAMSIZ) {
        fprintf(stderr, "capture: %s: interface name too long\n", ifname);
        return 1;
    }

    int dev = open_device();
    if (dev < 0) return rescue_fail("capture", "/dev/bpf");
    uint32_t bufsize = 32768;
    (void)ioctl(dev, BIOCSBLEN, &bufsize);         // the device clamps it; read below
    ifreq ifr = {};
    memcpy(ifr.ifr_name, ifname, strlen(ifname));
    if (ioctl(dev, BIOCSETIF, &ifr) < 0) return rescue_fail("capture", ifname);
    if (promiscuous && ioctl(dev, BIOCPROMISC, nullptr) < 0) return rescue_fail("capture", "promiscuous mode");
    // The snapshot length is the accept-all filter's return value.
    filter_insn keep = {0x06, 0, 0, snapshot};
    bpf_program_args prog = {1, reinterpret_cast<bpf_insn*>(&keep)};
    if (ioctl(dev, BIOCSETF, &prog) < 0) return rescue_fail("capture", "filter");
    // Not immediate mode: there a read with nothing stored fails at once instead of waiting.
    // A read returns what was stored after at most a second (0 bytes when nothing came), so
    // the time limit and interrupts are seen.
    struct timeval tv = {1, 0};
    if (ioctl(dev, BIOCSRTIMEOUT, &tv) < 0) return rescue_fail("capture", "read timeout");
    uint32_t dlt = 0;
    if (ioctl(dev, BIOCGDLT, &dlt) < 0) return rescue_fail("capture", "data-link type");
    if (ioctl(dev, BIOCGBLEN, &bufsize) < 0) return rescue_fail("capture", "buffer size");

    int out = strcmp(path, "-") == 0 ? 1 : open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) return rescue_fail("capture", path);
    uint8_t head[24];
    put32(head, capture_magic);
    put16(head + 4, 2);
    put16(head + 6, 4);
    put32(head + 8, 0);                            // time zone: UTC
    put32(head + 12, 0);                           // accuracy
    put32(head + 16, snapshot);
    put32(head + 20, dlt);
    if (!write_all(out, head, sizeof head)) return rescue_fail("capture", path);
    // From here on every packet is seen: a script can start the traffic after this line.
    fprintf(stderr, "capture: listening on %s\n", ifname);

    signal(SIGINT, on_interrupt);
    signal(SIGTERM, on_interrupt);
    auto* buf = static_cast<uint8_t*>(malloc(bufsize));
    if (buf == nullptr) return rescue_fail("capture", "buffer");
    time_t start = time(nullptr);
    uint32_t captured = 0;
    int status = 0;
    while (!interrupted && (count == 0 || captured < count)) {
        if (seconds != 0 && time(nullptr) - start >= static_cast<time_t>(seconds)) break;
        ssize_t n = read(dev, buf, bufsize);
        if (n < 0) {
            if (errno == EINTR) continue;
            status = rescue_fail("capture", "read");
            break;
        }
        // Walk the records; a record the device claims runs past what was read ends the walk.
        uint32_t at = 0, len = static_cast<uint32_t>(n);
        while (at + sizeof(bpf_hdr) <= len && (count == 0 || captured < count)) {
            bpf_hdr h;
            memcpy(&h, buf + at, sizeof h);
            if (h.bh_hdrlen < sizeof(bpf_hdr) || h.bh_caplen > len - at - h.bh_hdrlen ||
                h.bh_hdrlen > len - at) {
                fprintf(stderr, "capture: malformed record at offset %u; rest of the read skipped\n", at);
                break;
            }
            uint8_t rec[16];
            put32(rec, static_cast<uint32_t>(h.bh_sec));
            put32(rec + 4, static_cast<uint32_t>(h.bh_usec));
            put32(rec + 8, h.bh_caplen);
            put32(rec + 12, h.bh_datalen);
            if (!write_all(out, rec, sizeof rec) || !write_all(out, buf + at + h.bh_hdrlen, h.bh_caplen)) {
                status = rescue_fail("capture", path);
                interrupted = 1;
                break;
            }
            ++captured;
            at += bpf_wordalign(h.bh_hdrlen + h.bh_caplen);
        }
    }
    free(buf);
    bpf_stat st = {};
    (void)ioctl(dev, BIOCGSTATS, &st);
    if (out != 1 && close(out) < 0 && status == 0) status = rescue_fail("capture", path);
    close(dev);
    fprintf(stderr, "capture: %u packets captured, %u dropped by the device\n", captured, st.bs_drop);
    return status;
}
