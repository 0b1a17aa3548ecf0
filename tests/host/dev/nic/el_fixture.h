// The el driver's test fixture: the single-buffer board model on the ISA side of
// isa_fixture.h, with the helpers that attach and bring it up.
// One translation unit of a program includes it.
#pragma once

#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/dev/nic/nic_fixture.h"

#include "tests/host/support/intr_model.h"

#include "dev/nic/if_elvar.h"
#include "net/if.h"
#include "net/if_var.h"

#include <deque>

// Runs the real el driver against a simulated board reached through its port reads and writes. The
// driver sets a pointer and moves bytes through a one-byte window; one command value then sends,
// within that same write, what lies from the pointer to the buffer's end. Tests load frames with
// receive(), queue up the statuses the driver will see, and check the sent list and the counters
// afterwards. attach_up() must run before sc or ifp is used, and TearDown() detaches only what it
// attached.
cfdriver el_cd = {nullptr, "el", DV_IFNET, 0};

namespace eltest {
namespace {

using ::testing::HasSubstr;
using nictest::ether;

// The board: PROM, station address, the 2 KB buffer behind a pointer and a window, the
// transmit statuses the test scripts, the receive status and count of the frame in the
// buffer, and the auxiliary command and status.
struct el_board {
    uint16_t port;
    uint8_t prom[6] = {0x02, 0x60, 0x8c, 0x12, 0x34, 0x56};
    uint8_t station[6] = {};
    uint8_t buf[EL_BUFSIZ] = {};
    uint16_t ptr = 0;
    uint8_t rxc = 0, aux = 0;
    std::deque<uint8_t> rx_status;          // successive receive-status reads; empty: 0x80
    uint16_t rx_count = 0;
    int rx_clears = 0, resets = 0;
    bool tx_stuck = false, rx_busy = false;
    std::deque<uint8_t> tx_status;          // one per transmission; empty: sent
    uint8_t last_tx = 0;
    struct sent_frame {
        int offset;
        std::vector<uint8_t> bytes;
    };
    std::vector<sent_frame> sent;

    explicit el_board(uint16_t p) : port(p) {}
    // Writes from offset 0 over whatever is there, so a frame should be taken by an interrupt
    // before the next is delivered. f must fit in EL_BUFSIZ. The default count means the real
    // size; another value can claim 1519 for 100 bytes.
    void receive(const std::vector<uint8_t>& f, uint16_t count = 0xffff) {
        std::copy(f.begin(), f.end(), buf);
        rx_count = count == 0xffff ? static_cast<uint16_t>(f.size()) : count;
        rx_status.push_back(EL_RXS_NOOVFL);
    }
    void attach() {
        hosted::ports_attach(port, static_cast<uint16_t>(port + 15),
                             {[this](uint16_t p, int) -> uint32_t {
                                  switch (p - port) {
                                  case EL_RXS: {
                                      // Each read uses up one status, so a delivered frame is
                                      // reported once.
                                      if (rx_status.empty()) return EL_RXS_NONE;
                                      const uint8_t v = rx_status.front();
                                      rx_status.pop_front();
                                      return v;
                                  }
                                  case EL_TXS: return last_tx;
                                  case EL_RBL: return rx_count & 0xff;
                                  case EL_RBH: return rx_count >> 8;
                                  // The pointer's low three bits pick the byte, and 6 and 7 fall
                                  // back to byte 0. Unlike the buffer window, this read does not
                                  // advance ptr.
                                  case EL_EAW: return prom[(ptr & 7) < 6 ? (ptr & 7) : 0];
                                  // Both bits come from the test's switches alone, since a
                                  // transmission is over before its command write returns.
                                  case EL_AS: return (tx_stuck ? EL_AS_TXBUSY : 0) | (rx_busy ? EL_AS_RXBUSY : 0);
                                  // Only the index wraps: after byte 2047 ptr is 2048, and the
                                  // next access takes byte 0.
                                  case EL_BUF: return buf[ptr++ % EL_BUFSIZ];
                                  default: return 0;
                                  }
                              },
                              [this](uint16_t p, uint32_t v, int) {
                                  const int off = p - port;
                                  if (off < 6) {
                                      station[off] = static_cast<uint8_t>(v);
                                  } else if (off == EL_RXC) {
                                      rxc = static_cast<uint8_t>(v);
                                  } else if (off == EL_GPBL) {
                                      // Each half is replaced on its own: low 0x9c and high 0x07
                                      // give 0x079c, which is 1948.
                                      ptr = static_cast<uint16_t>((ptr & 0xff00) | v);
                                  } else if (off == EL_GPBH) {
                                      ptr = static_cast<uint16_t>((ptr & 0x00ff) | v << 8);
                                  } else if (off == EL_RBC) {
                                      // The clear is only counted. rx_count keeps its value, which
                                      // lets a test report the same 60-byte frame many times over.
                                      ++rx_clears;
                                  } else if (off == EL_AC) {
                                      aux = static_cast<uint8_t>(v);
                                      if (v & EL_AC_RESET) ++resets;
                                      // The whole value must match, so a command that shares some
                                      // of these bits sends nothing.
                                      if (v == EL_AC_TXFRX) {
                                          // The offset implies the length: 100 bytes start at 2048
                                          // - 100 = 1948. Filling the window moves ptr on, so it
                                          // must be set back to the frame's start first, and it
                                          // must not pass EL_BUFSIZ. ptr is left unchanged here.
                                          sent.push_back({ptr, std::vector<uint8_t>(buf + ptr, buf + EL_BUFSIZ)});
                                          // With no script the send succeeds. Otherwise each
                                          // attempt uses up one status, so two collisions and a
                                          // ready leave three entries in sent.
                                          last_tx = EL_TXS_READY;
                                          if (!tx_status.empty()) {
                                              last_tx = tx_status.front();
                                              tx_status.pop_front();
                                          }
                                      }
                                  } else if (off == EL_BUF) {
                                      buf[ptr++ % EL_BUFSIZ] = static_cast<uint8_t>(v);
                                  }
                              }});
    }
};

int el_init_hook(ifnet* ifp) {
    el_bringup(static_cast<el_softc*>(ifp->if_softc));
    return 0;
}
void el_stop_hook(ifnet* ifp, int) { el_halt(static_cast<el_softc*>(ifp->if_softc)); }

class el_test : public nictest::nic_fixture {
protected:
    el_test() : nic_fixture({&el_ca, &el_cd, 0x300, 16, el_init_hook, elintr, elstart, el_stop_hook}) {}
    void SetUp() override {
        nic_fixture::SetUp();
        nictest::isa_world_reset();
        board = std::make_unique<el_board>(0x300);
        board->attach();
        sc = nullptr;
    }
    // sc is null if attach_up() got no device, and the interface steps are then skipped. The base
    // fixture's teardown comes after them, while sc and ifp are still set.
    void TearDown() override {
        if (sc != nullptr) {
            spl_guard s(IPL_NET);
            if_qflush(&ifp->if_snd);
        }
        hosted::intr_reset();
        if (sc != nullptr && ifunit(ifp->if_xname) == ifp) if_detach(ifp);
        nic_fixture::TearDown();
        sc = nullptr;
        ifp = nullptr;
    }
    int match(int port) {
        nictest::isa_args a(port, LOC_ANY, 0, 9);
        cfdata cf{};
        return el_match(nictest::isa_bus(), &cf, &a.ia);
    }
    void attach_up() {
        // Starts the driver record afresh for each attach; the tests expect the unit to be named
        // el0.
        el_cd = {nullptr, "el", DV_IFNET, 0};
        static constexpr int16_t none[] = {-1};
        static constexpr const char* const names[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};
        row = {&el_ca, &el_cd, 0, FSTATE_NOTFOUND, locs_, 0, none, names};
        nictest::isa_args a(&row);
        device* d = nictest::isa_probe_attach(&row, a);
        ASSERT_NE(d, nullptr);
        // The cast relies on the generic device being the first member of the softc. sc, ifp and
        // intr_arg are set before init() so that a failure there is still cleaned up by
        // TearDown().
        sc = reinterpret_cast<el_softc*>(d);
        ifp = el_ifp(sc);
        intr_arg = sc;
        if_flags_set(ifp, IFF_UP);
        ASSERT_EQ(init(), 0);
        // Drops the attach messages, so tests can compare the console text exactly.
        hosted::console_clear();
    }

    std::unique_ptr<el_board> board;
    el_softc* sc = nullptr;
    cfdata row{};
    int locs_[ISACF_NLOCS] = {0x300, 0, LOC_ANY, 0, 9, LOC_ANY, LOC_ANY};
};

}  // namespace
}  // namespace eltest
