// The el driver over a model of its single-buffer board: the PROM match, the frame placed at
// the buffer's top and sent with its retries, frames read out of the buffer, the overflow
// restart, and the board back to receiving after every frame, delivered or not.
#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/dev/nic/nic_fixture.h"

#include "tests/host/support/intr_model.h"

#include "dev/nic/if_elvar.h"
#include "net/if.h"
#include "net/if_var.h"

#include <deque>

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
                                      if (rx_status.empty()) return EL_RXS_NONE;
                                      const uint8_t v = rx_status.front();
                                      rx_status.pop_front();
                                      return v;
                                  }
                                  case EL_TXS: return last_tx;
                                  case EL_RBL: return rx_count & 0xff;
                                  case EL_RBH: return rx_count >> 8;
                                  case EL_EAW: return prom[(ptr & 7) < 6 ? (ptr & 7) : 0];
                                  case EL_AS: return (tx_stuck ? EL_AS_TXBUSY : 0) | (rx_busy ? EL_AS_RXBUSY : 0);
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
                                      ptr = static_cast<uint16_t>((ptr & 0xff00) | v);
                                  } else if (off == EL_GPBH) {
                                      ptr = static_cast<uint16_t>((ptr & 0x00ff) | v << 8);
                                  } else if (off == EL_RBC) {
                                      ++rx_clears;
                                  } else if (off == EL_AC) {
                                      aux = static_cast<uint8_t>(v);
                                      if (v & EL_AC_RESET) ++resets;
                                      if (v == EL_AC_TXFRX) {
                                          sent.push_back({ptr, std::vector<uint8_t>(buf + ptr, buf + EL_BUFSIZ)});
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
        el_cd = {nullptr, "el", DV_IFNET, 0};
        static constexpr int16_t none[] = {-1};
        static constexpr const char* const names[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};
        row = {&el_ca, &el_cd, 0, FSTATE_NOTFOUND, locs_, 0, none, names};
        nictest::isa_args a(&row);
        device* d = nictest::isa_probe_attach(&row, a);
        ASSERT_NE(d, nullptr);
        sc = reinterpret_cast<el_softc*>(d);
        ifp = el_ifp(sc);
        intr_arg = sc;
        if_flags_set(ifp, IFF_UP);
        ASSERT_EQ(init(), 0);
        hosted::console_clear();
    }

    std::unique_ptr<el_board> board;
    el_softc* sc = nullptr;
    cfdata row{};
    int locs_[ISACF_NLOCS] = {0x300, 0, LOC_ANY, 0, 9, LOC_ANY, LOC_ANY};
};

// The match: the PROM's first three bytes, a base in 0x200-0x3f0.
TEST_F(el_test, match_bases_and_prom) {
    for (auto [port, want] : {std::pair{0x300, 1}, {0x3f0, 1}, {0x3f8, 0}, {0x1f0, 0}, {0x200, 1}}) {
        board = std::make_unique<el_board>(static_cast<uint16_t>(port));
        nictest::isa_world_reset();
        board->attach();
        EXPECT_EQ(match(port), want) << std::hex << port;
    }
    nictest::isa_world_reset();
    board = std::make_unique<el_board>(0x300);
    board->prom[2] = 0x8d;
    board->attach();
    EXPECT_EQ(match(0x300), 0);
    EXPECT_EQ(match(0x280), 0) << "nothing there";
}

// Transmit: the frame at the buffer's top (100 bytes at 1948, 20 padded to 60 at 1988);
// collisions retried up to 15 times; sixteen collisions counted once and not retried.
TEST_F(el_test, transmit_offsets_and_collisions) {
    attach_up();
    EXPECT_THAT(std::vector<uint8_t>(board->station, board->station + 6),
                ::testing::ElementsAre(0x02, 0x60, 0x8c, 0x12, 0x34, 0x56));
    const auto b100 = send_bytes(packet({40, 60}, 1));
    ASSERT_EQ(board->sent.size(), 1u);
    EXPECT_EQ(board->sent[0].offset, 1948);
    EXPECT_EQ(board->sent[0].bytes, b100);
    auto b20 = send_bytes(packet({20}, 2));
    ASSERT_EQ(board->sent.size(), 2u);
    EXPECT_EQ(board->sent[1].offset, 1988);
    EXPECT_TRUE(std::equal(b20.begin(), b20.end(), board->sent[1].bytes.begin()));
    EXPECT_EQ(ifp->if_data.ifi_opackets, 2u);
    EXPECT_EQ(board->aux, EL_AC_IRQE | EL_AC_RX) << "not back to receiving";

    board->tx_status = {EL_TXS_COLL, EL_TXS_COLL, EL_TXS_READY};
    send(packet({80}));
    EXPECT_EQ(board->sent.size(), 5u);
    EXPECT_EQ(ifp->if_data.ifi_collisions, 2u);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 3u);
    board->tx_status = {EL_TXS_COLL16};
    send(packet({80}));
    EXPECT_EQ(board->sent.size(), 6u);
    EXPECT_EQ(ifp->if_data.ifi_collisions, 3u);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    board->tx_status = std::deque<uint8_t>(20, EL_TXS_COLL);
    send(packet({80}));
    EXPECT_EQ(board->sent.size(), 6u + 16);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 2u);
    board->tx_status.clear();
    // A transmitter that stays busy: an output error, not a hang.
    board->tx_stuck = true;
    send(packet({80}));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 3u);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
}

// Receive: frames out of the buffer; sizes of 14 or less and above 1518 dropped with their
// line; an mbuf shortage loses the frame but clears the receive pointer and returns the
// board to receiving; an overflow restarts the receiver.
TEST_F(el_test, receive_sizes_shortage_and_overflow) {
    attach_up();
    for (int len : {15, 60, 1000, 1518}) {
        const auto f = frame(len, static_cast<uint8_t>(len));
        board->receive(f);
        EXPECT_EQ(intr(), 1);
        ASSERT_EQ(ether().input.size(), 1u) << len;
        EXPECT_EQ(nettest::chain_bytes(ether().input[0]), f);
        free_input();
    }
    for (uint16_t len : {14, 1519, 2047}) {
        hosted::console_clear();
        board->receive(frame(100), len);
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(hosted::console_text(), "el0: invalid packet size " + std::to_string(len) + "; dropping\n");
        EXPECT_TRUE(ether().input.empty());
    }
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 3u);
    for (int n : {1, 2}) {
        SCOPED_TRACE(n);
        const int clears = board->rx_clears;
        board->aux = 0;
        nettest::fail_nowait(n);
        board->receive(frame(1000));
        EXPECT_EQ(intr(), 1);
        EXPECT_TRUE(nettest::failure_injected());
        EXPECT_TRUE(ether().input.empty());
        EXPECT_GT(board->rx_clears, clears) << "the receive pointer left";
        EXPECT_EQ(board->aux, EL_AC_IRQE | EL_AC_RX);
    }
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 5u);
    board->receive(frame(70, 3));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ether().input.size(), 1u);
    free_input();
    // Overflow.
    const int resets = board->resets;
    board->rx_status = {0x00};
    EXPECT_EQ(intr(), 1);
    EXPECT_GT(board->resets, resets);
    EXPECT_EQ(board->rxc, EL_RXC_NORMAL);
    // A receiver that is busy: nothing taken, not claimed.
    board->rx_busy = true;
    board->receive(frame(70));
    EXPECT_EQ(intr(), 0);
    board->rx_busy = false;
    // A status that always reports a frame: one interrupt takes a bounded number.
    for (int i = 0; i < 100; ++i) board->rx_status.push_back(EL_RXS_NOOVFL);
    board->rx_count = 60;
    EXPECT_EQ(intr(), 1);
    EXPECT_FALSE(board->rx_status.empty());
    free_input();
}

// The ioctl: multicast is refused; promiscuous mode reprograms the receiver; the watchdog.
TEST_F(el_test, ioctl_and_watchdog) {
    attach_up();
    ifreq ifr{};
    EXPECT_EQ(elioctl(ifp, SIOCADDMULTI, &ifr), EINVAL);
    if_flags_set(ifp, IFF_PROMISC);
    EXPECT_EQ(elioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    EXPECT_EQ(board->rxc, EL_RXC_PROMISC);
    if_flags_clear(ifp, IFF_UP);
    EXPECT_EQ(elioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(board->aux, 0);
    ifp->if_watchdog(ifp);
    EXPECT_THAT(hosted::console_text(), HasSubstr("el0: device timeout\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
}

}  // namespace
}  // namespace eltest
