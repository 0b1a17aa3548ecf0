// The eg driver's test fixture: the model of the board's processor (command blocks through
// the command register, frames through the data register) on the ISA side of
// isa_fixture.h, with the helpers that attach and bring it up.
// One translation unit of a program includes it.
#pragma once

#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/dev/nic/nic_fixture.h"

#include "tests/host/support/intr_model.h"

#include "dev/nic/if_egvar.h"
#include "net/if.h"
#include "net/if_var.h"

#include <deque>

// Puts a simulated board behind the port reads and writes of the real eg driver. Bytes written to
// the command register gather in `in` until a block is whole; command() then acts on it, and
// replies wait in a queue that the driver reads back byte by byte. Frames move as 16-bit words:
// sends collect in txbuf and end in sent, while receives wait in rxdata beside their queued reply.
// The fixture class attaches the driver to this board and undoes that after the test. attach() has
// to come before up(), which uses the interface it finds.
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
    // Goes up with a receive command, down with receive() and to zero on a reset, so comparing it
    // with EG_RECV_POSTED shows whether the driver posted again.
    int posted = 0;
    // Set to the full length by the send command and not counted down; the size of txbuf shows the
    // progress, and -1 means idle.
    int tx_len = -1;                       // a send in progress: bytes still to come
    std::vector<uint8_t> txbuf;
    std::vector<std::vector<uint8_t>> sent;
    std::deque<uint8_t> rxdata;            // the frame words the host may read
    bool data_stuck = false;
    bool garbage_eaddr = false;
    int resets = 0;

    explicit eg_board(uint16_t p) : port(p) {}
    // Appends the closing byte, which equals the number of bytes before it: code, length 6 and six
    // address bytes end in 8. The block must hold at least a code and a length.
    void reply(std::initializer_list<uint8_t> block) {
        std::vector<uint8_t> b(block);
        b.push_back(static_cast<uint8_t>(b[1] + 2));
        replies.push_back(b);
    }
    // A frame the board took in: its reply with a transfer count and a frame length.
    void receive(const std::vector<uint8_t>& f, int count = -1, int len = -1) {
        // A negative count or length stands for the real size; other values make the reply
        // disagree with the data, such as 2000 bytes transferred for a frame of 100.
        const int c = count < 0 ? static_cast<int>(f.size()) : count;
        const int l = len < 0 ? static_cast<int>(f.size()) : len;
        // The host reads whole words, so an odd count is rounded up: 15 queues 16 bytes, the last
        // a zero, while the reply still says 15.
        for (int i = 0; i < ((c + 1) & ~1); ++i) rxdata.push_back(i < int(f.size()) ? f[i] : 0);
        reply({EG_RSP_RECVPACKET, 8, 0, 0, 0, 0, static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8),
               static_cast<uint8_t>(l), static_cast<uint8_t>(l >> 8)});
        --posted;
    }
    // Takes the block without its final byte: b[0] is the code, b[1] the length, and data starts
    // at b[2].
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
        // No reply is queued here; it comes from receive() when a test delivers a frame.
        case EG_CMD_RECVPACKET: ++posted; break;
        // The length is low byte first. The reply is held back until that many bytes have come
        // through the data register.
        case EG_CMD_SENDPACKET: tx_len = b[6] | b[7] << 8; txbuf.clear(); break;
        case EG_CMD_GETSTATS: reply({EG_RSP_GETSTATS, 0}); break;
        default: ADD_FAILURE() << "command 0x" << std::hex << int(b[0]);
        }
    }
    uint8_t status() const {
        uint8_t s = static_cast<uint8_t>(flags | EG_STAT_HCRE);
        if (!replies.empty()) s |= EG_STAT_ACRF;
        // With EG_CTL_DIR set the host is reading and must wait for frame bytes; otherwise the
        // board takes data at once. data_stuck holds the bit down both ways, which brings on the
        // driver's transfer timeout.
        if (!data_stuck && ((ctrl & EG_CTL_DIR) ? !rxdata.empty() : true)) s |= EG_STAT_HRDY;
        return s;
    }
    void attach() {
        // The handlers capture this, so the board must stay alive and in place while they are in
        // use.
        hosted::ports_attach(port, static_cast<uint16_t>(port + 7),
                             {[this](uint16_t p, int) -> uint32_t {
                                  if (absent) return 0xffff;
                                  switch (p - port) {
                                  case EG_COMMAND: {
                                      if (replies.empty()) return 0;
                                      auto& r = replies.front();
                                      // The byte is copied out first, because pop_front() destroys
                                      // the block that r refers to.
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
                                      // The low byte comes first, and an empty queue reads as
                                      // zero.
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
                                      // A whole block is code, length, in[1] data bytes and the
                                      // final byte, so length 6 makes 9. The size is tested first
                                      // because in[1] does not exist until the second byte is in.
                                      if (in.size() >= 2 && in.size() == size_t(in[1]) + 3) {
                                          EXPECT_EQ(in.back(), in[1] + 2) << "final byte";
                                          EXPECT_EQ(ctrl & EG_CTL_HSF, 3) << "final byte without the flags";
                                          // Stays up until the driver writes the control register
                                          // with the handshake bits clear, or resets the board.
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
                                          // Words can overshoot an odd length by one byte: 15
                                          // arrives as 16 and is cut back. Once tx_len is -1,
                                          // further words are ignored until the next send command.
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
                                      // Either bit alone resets, and each such write counts, so
                                      // tests check that resets grew and not by how much. rxdata
                                      // is kept; the stall test empties it itself.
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
// Returns 0 whatever eginit did, so a start that went wrong has to be seen in the interface or the
// board.
int eg_init_hook(ifnet* ifp) {
    eg_init_hook_fn(ifp);
    return 0;
}
void eg_stop_hook(ifnet* ifp, int) { eg_halt(static_cast<eg_softc*>(ifp->if_softc)); }

// A non-null sc marks an attach that produced an interface; TearDown() touches sc and ifp only
// then.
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
        // The lookup by name avoids a second detach when the interface is already gone.
        if (sc != nullptr && ifunit(ifp->if_xname) == ifp) if_detach(ifp);
        if (sc != nullptr) {
            free(sc->eg_inbuf, M_DEVBUF);
            free(sc->eg_outbuf, M_DEVBUF);
        }
        nic_fixture::TearDown();
        sc = nullptr;
        ifp = nullptr;
    }
    // Calls the driver's match routine without attaching, so sc stays as it was and a test can try
    // several bases in a row.
    int match(int port) {
        nictest::isa_args a(port, LOC_ANY, 0, 9);
        cfdata cf{};
        return eg_match(nictest::isa_bus(), &cf, &a.ia);
    }
    device* attach() {
        eg_cd = {nullptr, "eg", DV_IFNET, 0};
        static constexpr int16_t none[] = {-1};
        static constexpr const char* const names[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};
        // row keeps pointers to locs_, none and names, so those are a member and statics that
        // outlive this call.
        row = {&eg_ca, &eg_cd, 0, FSTATE_NOTFOUND, locs_, 0, none, names};
        nictest::isa_args a(&row);
        device* d = nictest::isa_probe_attach(&row, a);
        // A device can come back although the driver gave up, as with a garbage address reply. No
        // interface then has its name, and sc stays null.
        if (d != nullptr && ifunit(d->dev_name) != nullptr) {
            sc = reinterpret_cast<eg_softc*>(d);
            ifp = eg_ifp(sc);
            intr_arg = sc;
        }
        return d;
    }
    void up() {
        if_flags_set(ifp, IFF_UP);
        // A failed assertion leaves only up(); the calling test goes on.
        ASSERT_EQ(init(), 0);
        hosted::console_clear();
    }

    std::unique_ptr<eg_board> board;
    eg_softc* sc = nullptr;
    cfdata row{};
    // Same order as names in attach(), with irq 9 in fifth place. The port must match the board
    // built in SetUp().
    int locs_[ISACF_NLOCS] = {0x280, 0, LOC_ANY, 0, 9, LOC_ANY, LOC_ANY};
};

}  // namespace
}  // namespace egtest
