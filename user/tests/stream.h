// A deterministic stream of test bytes written to and read from a descriptor, with the
// checksum of report.h, for the boot-test programs that carry data through pipes and sockets.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <unistd.h>

#include "report.h"

constexpr uint32_t stream_bytes = 8u << 20;       // the bytes a stream carries

// Writes the first `total` bytes of the stream in pieces of varying size; their checksum,
// or 0 with *error set.
inline uint32_t send_stream_bytes(int fd, uint32_t total, int* error) {
    static const uint32_t pieces[] = {1, 7, 4096, 333, 32768, 10, 1500, 65536};
    static uint8_t buf[65536];
    uint32_t sum = 0, off = 0;
    *error = 0;
    for (int k = 0; off < total; ++k) {
        uint32_t n = pieces[k % 8];
        if (n > total - off) n = total - off;
        for (uint32_t i = 0; i < n; ++i) buf[i] = test_byte(off + i);
        sum = test_sum(sum, buf, n);
        for (uint32_t done = 0; done < n;) {
            ssize_t w = write(fd, buf + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                *error = errno ? errno : EIO;
                return 0;
            }
            done += static_cast<uint32_t>(w);
        }
        off += n;
    }
    return sum;
}

// Writes the whole stream; its checksum, or 0 with *error set.
inline uint32_t send_stream(int fd, int* error) { return send_stream_bytes(fd, stream_bytes, error); }

// The checksum of the first `total` bytes of the stream, for a reader whose writer cannot
// tell it (a child that only has its exit status).
inline uint32_t stream_sum(uint32_t total) {
    uint8_t buf[1024];
    uint32_t sum = 0;
    for (uint32_t off = 0; off < total; off += sizeof(buf)) {
        uint32_t n = total - off < sizeof(buf) ? total - off : sizeof(buf);
        for (uint32_t i = 0; i < n; ++i) buf[i] = test_byte(off + i);
        sum = test_sum(sum, buf, n);
    }
    return sum;
}

// Reads to the end of the stream: the byte count and checksum.
inline void receive_stream(int fd, uint32_t* bytes, uint32_t* sum) {
    static uint8_t buf[5000];
    *bytes = *sum = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        *sum = test_sum(*sum, buf, static_cast<size_t>(n));
        *bytes += static_cast<uint32_t>(n);
    }
}

inline bool read_word(int fd, uint32_t* v) {
    return read(fd, v, sizeof(*v)) == static_cast<ssize_t>(sizeof(*v));
}
