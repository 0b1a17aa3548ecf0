// The eg driver over a model of its board's processor: command blocks both ways through the
// command register with the handshake flags, frames through the data register, receive
// requests kept posted; the board can be absent, answer garbage, stall a transfer or report
// more than its buffer.
#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/dev/nic/nic_fixture.h"

#include "tests/host/support/intr_model.h"

#include "dev/nic/if_egvar.h"
#include "net/if.h"
#include "net/if_var.h"

#include <deque>

cfdriver eg_cd = {nullptr, "eg", DV_IFNET, 0};

namespace egtest {
namespace {

using ::testing::HasSubstr;
using nictest::ether;

struct eg_board {
    uint16_t port;
    bool absent = false;                   // every read all ones
    uint8_t ctrl = 0;
    uint8_t flags = 0;                     // status bits 1-0
    std::vector<uint8_t> in;               // the command block being written
    std::deque<std::vector<uint8_t>> replies;   // whole blocks, final byte included
    size_t reply_pos = 0;
    uint8_t info[10] = {0x05, 0x03, 0, 0, 0x40, 0x00, 0, 0, 0, 0};   // ROM v3.05, 64 KB (bytes 6-7 of the block)
    int posted = 0;
    int tx_len = -1;                       // a send in progress: bytes still to come
    std::vector<uint8_t> txbuf;
    std::vector<std::vector<uint8_t>> sent;
    std::deque<uint8_t> rxdata;            // the frame words the host may read
    bool data_stuck = false;
    bool garbage_eaddr = false;
    int resets = 0;

    explicit eg_board(uint16_t p) : port(p) {}
    void reply(std::initializer_list<uint8_t> block) {
        std::vector<uint8_t> b(block);
        b.push_back(static_cast<uint8_t>(b[1] + 2));
        replies.push_back(b);
    }
    // A frame the board took in: its reply with a transfer count and a frame length.
    void receive(const std::vector<uint8_t>& f, int count = -1, int len = -1) {
        const int c = count < 0 ? static_cast<int>(f.size()) : count;
        const int l = len < 0 ? static_cast<int>(f.size()) : len;
        for (int i = 0; i < ((c + 1) & ~1); ++i) rxdata.push_back(i < int(f.size()) ? f[i] : 0);
        reply({EG_RSP_RECVPACKET, 8, 0, 0, 0, 0, static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8),
               static_cast<uint8_t>(l), static_cast<uint8_t>(l >> 8)});
        --posted;
    }
    void command(const std::vector<uint8_t>& b) {
        switch (b[0]) {
        case EG_CMD_GETINFO: {
            std::vector<uint8_t> r = {EG_RSP_GETINFO, 10};
            r.insert(r.end(), info, info + 10);
            r.push_back(12);
            replies.push_back(r);
            break;
        }
        case EG_CMD_GETEADDR:
            if (garbage_eaddr) reply({0x77, 1, 0});
            else reply({EG_RSP_GETEADDR, 6, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56});
            break;
        case EG_CMD_SETEADDR: reply({EG_RSP_SETEADDR, 2, 0, 0}); break;
        case EG_CMD_CONFIG82586: reply({EG_RSP_CONFIG82586, 2, 0, 0}); break;
        case EG_CMD_RECVPACKET: ++posted; break;
        case EG_CMD_SENDPACKET: tx_len = b[6] | b[7] << 8; txbuf.clear(); break;
        case EG_CMD_GETSTATS: reply({EG_RSP_GETSTATS, 0}); break;
        default: ADD_FAILURE() << "command 0x" << std::hex << int(b[0]);
        }
    }
    uint8_t status() const {
        uint8_t s = static_cast<uint8_t>(flags | EG_STAT_HCRE);
        if (!replies.empty()) s |= EG_STAT_ACRF;
        if (!data_stuck && ((ctrl & EG_CTL_DIR) ? !rxdata.empty() : true)) s |= EG_STAT_HRDY;
        return s;
    }
    void attach() {
        hosted::ports_attach(port, static_cast<uint16_t>(port + 7),
                             {[this](uint16_t p, int) -> uint32_t {
                                  if (absent) return 0xffff;
                                  switch (p - port) {
                                  case EG_COMMAND: {
                                      if (replies.empty()) return 0;
                                      auto& r = replies.front();
                                      const uint8_t v = r[reply_pos++];
                                      if (reply_pos == r.size()) {
                                          replies.pop_front();
                                          reply_pos = 0;
                                      }
                                      return v;
                                  }
                                  case EG_STATUS: {
                                      uint8_t s = status();
                                      // The final byte of a reply is next: the board says so.
                                      if (!replies.empty() && reply_pos + 1 == replies.front().size()) s |= 3;
                                      return s;
                                  }
                                  case EG_DATA: {
                                      uint16_t w = 0;
                                      for (int i = 0; i < 2 && !rxdata.empty(); ++i) {
                                          w = static_cast<uint16_t>(w | rxdata.front() << (8 * i));
                                          rxdata.pop_front();
                                      }
                                      return w;
                                  }
                                  case EG_CONTROL: return ctrl;
                                  default: return 0;
                                  }
                              },
                              [this](uint16_t p, uint32_t v, int) {
                                  switch (p - port) {
                                  case EG_COMMAND:
                                      in.push_back(static_cast<uint8_t>(v));
                                      if (in.size() >= 2 && in.size() == size_t(in[1]) + 3) {
                                          EXPECT_EQ(in.back(), in[1] + 2) << "final byte";
                                          EXPECT_EQ(ctrl & EG_CTL_HSF, 3) << "final byte without the flags";
                                          flags = 1;
                                          in.pop_back();
                                          command(in);
                                          in.clear();
                                      }
                                      return;
                                  case EG_DATA:
                                      if (tx_len > 0) {
                                          txbuf.push_back(static_cast<uint8_t>(v));
                                          txbuf.push_back(static_cast<uint8_t>(v >> 8));
                                          if (int(txbuf.size()) >= tx_len) {
                                              txbuf.resize(static_cast<size_t>(tx_len));
                                              sent.push_back(txbuf);
                                              tx_len = -1;
                                              reply({EG_RSP_SENDPACKET, 8, 0, 0, 0, 0, 0, 0, 0, 0});
                                          }
                                      }
                                      return;
                                  case EG_CONTROL:
                                      if ((v & EG_CTL_HSF) == 0) flags = 0;
                                      if (v & (EG_CTL_ATTN | EG_CTL_FLSH)) {
                                          ++resets;
                                          replies.clear();
                                          reply_pos = 0;
                                          in.clear();
                                          flags = 0;
                                          posted = 0;
                                      }
                                      ctrl = static_cast<uint8_t>(v);
                                      return;
                                  default: return;
                                  }
                              }});
    }
};

void eg_init_hook_fn(ifnet* ifp) { eginit(static_cast<eg_softc*>(ifp->if_softc)); }
int eg_init_hook(ifnet* ifp) {
    eg_init_hook_fn(ifp);
    return 0;
}
void eg_stop_hook(ifnet* ifp, int) { eg_halt(static_cast<eg_softc*>(ifp->if_softc)); }

class eg_test : public nictest::nic_fixture {
protected:
    eg_test() : nic_fixture({&eg_ca, &eg_cd, 0x280, 8, eg_init_hook, egintr, egstart, eg_stop_hook}) {}
    void SetUp() override {
        nic_fixture::SetUp();
        nictest::isa_world_reset();
        board = std::make_unique<eg_board>(0x280);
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
        if (sc != nullptr) {
            free(sc->eg_inbuf, M_DEVBUF);
            free(sc->eg_outbuf, M_DEVBUF);
        }
        nic_fixture::TearDown();
        sc = nullptr;
        ifp = nullptr;
    }
    int match(int port) {
        nictest::isa_args a(port, LOC_ANY, 0, 9);
        cfdata cf{};
        return eg_match(nictest::isa_bus(), &cf, &a.ia);
    }
    device* attach() {
        eg_cd = {nullptr, "eg", DV_IFNET, 0};
        static constexpr int16_t none[] = {-1};
        static constexpr const char* const names[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};
        row = {&eg_ca, &eg_cd, 0, FSTATE_NOTFOUND, locs_, 0, none, names};
        nictest::isa_args a(&row);
        device* d = nictest::isa_probe_attach(&row, a);
        if (d != nullptr && ifunit(d->dev_name) != nullptr) {
            sc = reinterpret_cast<eg_softc*>(d);
            ifp = eg_ifp(sc);
            intr_arg = sc;
        }
        return d;
    }
    void up() {
        if_flags_set(ifp, IFF_UP);
        ASSERT_EQ(init(), 0);
        hosted::console_clear();
    }

    std::unique_ptr<eg_board> board;
    eg_softc* sc = nullptr;
    cfdata row{};
    int locs_[ISACF_NLOCS] = {0x280, 0, LOC_ANY, 0, 9, LOC_ANY, LOC_ANY};
};

// The match: a board-information reply; bases with bits outside 0x7f0 refused; an absent
// board (all ones) refused at once, without the 5-second wait.
TEST_F(eg_test, match_bases_and_absent_board) {
    EXPECT_EQ(match(0x280), 1);
    EXPECT_EQ(match(0x800), 0);
    EXPECT_EQ(match(0x285), 0);
    board->absent = true;
    miitest::delay_reset();
    EXPECT_EQ(match(0x280), 0);
    EXPECT_LT(miitest::delayed_usec(), 10000u) << "waited for a board that is not there";
}

// Attach: the ROM version, memory and address line; garbage for the address ends it.
TEST_F(eg_test, attach_lines_and_garbage) {
    ASSERT_NE(attach(), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("eg0 at isa0 port 0x280-0x287 irq 9\n"
                                                  "eg0: ROM v3.05 64k address 52:54:00:12:34:56\n"));
    ASSERT_NE(sc, nullptr);
    EXPECT_NE(sc->eg_inbuf, nullptr);
    EXPECT_NE(sc->eg_outbuf, nullptr);
    next_case();
    board->garbage_eaddr = true;
    EXPECT_NE(attach(), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("eg0: card responded with garbage (1)\n"));
    EXPECT_EQ(sc, nullptr);
}

// Transmit: a 42-byte packet goes as 60; the send-complete reply counts it and starts the
// next; receive requests stay posted.
TEST_F(eg_test, transmit_and_receive) {
    ASSERT_NE(attach(), nullptr);
    up();
    EXPECT_EQ(board->posted, EG_RECV_POSTED);
    const auto b = send_bytes(packet({42}, 1));
    ASSERT_EQ(board->sent.size(), 1u);
    EXPECT_EQ(board->sent[0].size(), 60u);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), board->sent[0].begin()));
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    send(packet({100}, 2));
    EXPECT_EQ(board->sent.size(), 1u) << "two frames handed over at once";
    // The board sends at once: one interrupt sees both completions.
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(board->sent.size(), 2u);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 2u);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);

    for (int len : {15, 60, 1517, 1518}) {
        const auto f = frame(len, static_cast<uint8_t>(len));
        board->receive(f);
        EXPECT_EQ(intr(), 1);
        ASSERT_EQ(ether().input.size(), 1u) << len;
        EXPECT_EQ(nettest::chain_bytes(ether().input[0]), f);
        free_input();
        EXPECT_EQ(board->posted, EG_RECV_POSTED) << "receive request not posted again";
    }
    hosted::console_clear();
    board->receive(frame(14));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(hosted::console_text(), "eg0: invalid packet size 14; dropping\n");
    EXPECT_TRUE(ether().input.empty());
}

// Hostile replies: a transfer count past the 1648-byte buffer is drained and the frame
// dropped; a frame longer than what came is dropped; a transfer that stalls restarts the
// board; an unknown reply is named.
TEST_F(eg_test, oversize_transfer_and_stalls) {
    ASSERT_NE(attach(), nullptr);
    up();
    board->receive(frame(2000), 2000, 100);
    EXPECT_EQ(intr(), 1);
    EXPECT_TRUE(ether().input.empty());
    EXPECT_TRUE(board->rxdata.empty()) << "the transfer not drained";
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
    board->receive(frame(100), 100, 300);
    EXPECT_EQ(intr(), 1);
    EXPECT_TRUE(ether().input.empty());
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 2u);
    // The ring goes on.
    board->receive(frame(100, 4));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ether().input.size(), 1u);
    free_input();
    // A stall.
    const int resets = board->resets;
    board->data_stuck = true;
    board->receive(frame(100));
    EXPECT_EQ(intr(), 1);
    EXPECT_THAT(hosted::console_text(), HasSubstr("eg0: data transfer timed out, restarting\n"));
    EXPECT_GT(board->resets, resets);
    board->data_stuck = false;
    board->rxdata.clear();
    // An unknown reply.
    hosted::console_clear();
    board->reply({0x77, 0});
    EXPECT_EQ(intr(), 0);
    EXPECT_EQ(hosted::console_text(), "eg0: egintr: Unknown response 77??\n");
}

// The ioctl: multicast and MTU are refused.
TEST_F(eg_test, ioctl) {
    ASSERT_NE(attach(), nullptr);
    up();
    ifreq ifr{};
    EXPECT_EQ(egioctl(ifp, SIOCADDMULTI, &ifr), EINVAL);
    EXPECT_EQ(egioctl(ifp, SIOCSIFMTU, &ifr), EINVAL);
    EXPECT_EQ(egioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    if_flags_clear(ifp, IFF_UP);
    EXPECT_EQ(egioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
}

// A board that keeps replying: one interrupt reads a bounded number of replies and leaves
// the rest for the next.
TEST_F(eg_test, interrupt_takes_a_bounded_number_of_replies) {
    ASSERT_NE(attach(), nullptr);
    up();
    for (int i = 0; i < 100; ++i) board->reply({EG_RSP_GETSTATS, 0});
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(board->replies.size(), size_t(100 - (2 * EG_RECV_POSTED + 4)));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(board->replies.size(), size_t(100 - 2 * (2 * EG_RECV_POSTED + 4)));
}

}  // namespace
}  // namespace egtest
