// MiB/s through a local stream socket pair and through a pipe's sockets in the booted
// kernel: 4096-byte writes, each read back at once. The local stream buffers hold 4096
// bytes, so neither side ever waits, and the figure is the cost of the socket layer's copy
// in, queueing, copy out and back-pressure bookkeeping.
#include "bench/bench.h"
#include "core/kprintf.h"
#include "core/proc.h"
#include "core/uio.h"
#include "net/socketvar.h"
#include "net/uipc_syscalls.h"
#include "tests/kernel/ktest.h"

namespace {
constexpr uint32_t chunk = 4096;
alignas(64) uint8_t out_buf[chunk];
alignas(64) uint8_t in_buf[chunk];
int failures;

void report(const char* what, uint64_t cycles, uint64_t rate) {
    uint64_t mibps = cycles ? rate * chunk / cycles / (1024 * 1024) : 0;
    printf("bench_sock: %s: %llu MiB/s, %u cycles/4096 bytes\n", what,
           static_cast<unsigned long long>(mibps), static_cast<uint32_t>(cycles));
}

// One chunk from w to r.
void move_chunk(socket* w, socket* r) {
    iovec iov{out_buf, chunk};
    uio u{&iov, 1, 0, chunk, UIO_SYSSPACE, UIO_WRITE, curproc};
    if (sosend(w, nullptr, &u, nullptr, nullptr, 0) != 0) ++failures;
    iovec riov{in_buf, chunk};
    uio ru{&riov, 1, 0, chunk, UIO_SYSSPACE, UIO_READ, curproc};
    if (soreceive(r, nullptr, &ru, nullptr, nullptr, nullptr) != 0 || ru.uio_resid != 0) ++failures;
}

void measure(const char* what, socket* w, socket* r) {
    static socket* sw;
    static socket* sr;
    sw = w;
    sr = r;
    report(what, bench_best_cycles(500, [] { move_chunk(sw, sr); }), cpu_tsc_freq);
}
}  // namespace

KTEST(bench_sock) {
    for (uint32_t i = 0; i < chunk; ++i) out_buf[i] = static_cast<uint8_t>(i * 7);
    socket* a = nullptr;
    socket* b = nullptr;
    KTEST_CHECK(socketpair_sockets(AF_LOCAL, SOCK_STREAM, 0, &a, &b) == 0);
    if (a != nullptr) {
        measure("socket pair", a, b);
        (void)soclose(a);
        (void)soclose(b);
    }
    socket* r = nullptr;
    socket* w = nullptr;
    KTEST_CHECK(pipe_sockets(&r, &w) == 0);
    if (r != nullptr) {
        measure("pipe", w, r);
        (void)soclose(r);
        (void)soclose(w);
    }
    KTEST_CHECK(failures == 0);
}
