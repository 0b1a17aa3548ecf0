// A terminal for hosted tests: a record from ttymalloc with the modes a pseudo-terminal slave
// opens with, open with carrier, no driver (its output stays on the output queue, where the
// test reads it as what the driver would have sent).
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/kmem.h"
#include "tests/host/support/sched.h"

#include "arch/i386/intr.h"
#include "core/malloc.h"
#include "core/proc.h"
#include "core/uio.h"
#include "tty/pty.h"
#include "tty/tty.h"

// No driver behind the test terminals: the device switch has no entry for them (the
// compiled-in table would bring every driver into the test).
const char_device_switch* tty_device_switch(dev_t) { return nullptr; }

namespace tty_test {

inline void tty_layer_once() {
    static bool ready;
    if (kmem_map == nullptr) kmem_map_init();
    if (!ready) tty_init();
    ready = true;
}

struct tty_fixture : ::testing::Test {
    tty* tp = nullptr;
    void SetUp() override {
        hosted::sched_reset();
        tty_layer_once();
        tp = ttymalloc();
        pty_slave_default_modes(tp);
        tp->tty_state = TTY_OPEN | TTY_CARRIER;
        hosted::console_clear();
    }
    void TearDown() override {
        hosted::fibers_reset();
        ttyfree(tp);
    }
    // One character through output processing, at the terminal level as the layer runs it.
    int emit(int c) {
        spl_guard s(IPL_TTY);
        return ttyoutput(c, tp);
    }
    void type(const std::string& s) {
        for (unsigned char c : s) (void)ttyinput(c, tp);
    }
    // What the driver would send: the output queue, emptied.
    std::string output() {
        std::string s;
        uint8_t buf[256];
        for (int n; (n = q_to_b(&tp->output_queue, buf, sizeof buf)) > 0;)
            s.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        return s;
    }
    static std::string contents(clist* q) {
        std::string s;
        int c;
        for (uint8_t* p = clist_first_char(q, &c); p != nullptr; p = clist_next_char(q, p, &c))
            s += static_cast<char>(c);
        return s;
    }
    std::string raw() { return contents(&tp->raw_queue); }
    std::string canon() { return contents(&tp->canon_queue); }
    // A read of up to n bytes into kernel memory: its error and the bytes.
    struct read_result { int error; std::string data; };
    read_result read(uint32_t n, int flags = 0) {
        std::vector<char> buf(n + 1);
        iovec iov{buf.data(), n};
        uio u{&iov, 1, 0, n, UIO_SYSSPACE, UIO_READ, nullptr};
        int e = ttyldisc_read(tp, &u, flags);
        return {e, std::string(buf.data(), n - u.uio_resid)};
    }
    struct write_result { int error; uint32_t resid; };
    write_result write(const std::string& s, int flags = 0) {
        std::string copy = s;
        iovec iov{copy.data(), static_cast<uint32_t>(copy.size())};
        uio u{&iov, 1, 0, static_cast<uint32_t>(copy.size()), UIO_SYSSPACE, UIO_WRITE, nullptr};
        int e = ttyldisc_write(tp, &u, flags);
        return {e, u.uio_resid};
    }
};

}  // namespace tty_test
