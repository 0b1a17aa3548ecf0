// A deterministic byte stream for the programs that carry data through pipes, sockets and
// FIFOs: the writer sends it in uneven pieces, the reader sums what arrives, and both sides
// compare with the sum computed here.
#pragma once

#include <errno.h>
#include <unistd.h>

#include "report.h"

// The checksum of the first `total` bytes of the stream.
inline uint32_t expected_sum(uint32_t total) {
    uint8_t buf[1024];
    uint32_t sum = 0;
    for (uint32_t off = 0; off < total; off += sizeof(buf)) {
        for (uint32_t i = 0; i < sizeof(buf); ++i) buf[i] = test_byte(off + i);
        sum = test_sum(sum, buf, sizeof(buf));
    }
    return sum;
}

// Writes `total` bytes of the stream in pieces of 1, 7, 4096, 333, ... bytes; 0 or an errno.
inline int send_stream(int fd, uint32_t total) {
    static const uint32_t pieces[] = {1, 7, 4096, 333, 65536, 10, 1500};
    static uint8_t buf[65536];
    uint32_t off = 0;
    for (int k = 0; off < total; ++k) {
        uint32_t n = pieces[k % 7];
        if (n > total - off) n = total - off;
        for (uint32_t i = 0; i < n; ++i) buf[i] = test_byte(off + i);
        uint32_t done = 0;
        while (done < n) {
            ssize_t w = write(fd, buf + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return errno ? errno : EIO;
            done += static_cast<uint32_t>(w);
        }
        off += n;
    }
    return 0;
}

// Reads to the end of file; the byte count and checksum.
inline void receive_stream(int fd, uint32_t* bytes, uint32_t* sum) {
    uint8_t buf[3000];                     // not a divisor of anything the writer uses
    *bytes = 0;
    *sum = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        *sum = test_sum(*sum, buf, static_cast<size_t>(n));
        *bytes += static_cast<uint32_t>(n);
    }
}
