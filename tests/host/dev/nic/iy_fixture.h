// The iy driver's test fixture: the controller model (register banks, identification
// counter, three-wire EEPROM, the SRAM behind the host-address register and the data port)
// on the ISA side of isa_fixture.h, with the helpers that match and attach it.
// One translation unit of a program includes it.
#pragma once

#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/dev/nic/nic_fixture.h"

#include "tests/host/support/intr_model.h"

#include "dev/nic/if_iyvar.h"
#include "net/if.h"
#include "net/if_var.h"

// attach_up() sets this back to the same values, so no test sees the units of an earlier one.
cfdriver iy_cd = {nullptr, "iy", DV_IFNET, 0};

namespace iytest {
namespace {

using ::testing::HasSubstr;
using nictest::ether;

// The driver reaches this model only through its ports. A write to offset 0 is a command, which
// may switch the bank; the other offsets go by the current bank. Frames travel through `mem`,
// either by way of the data port or directly from receive() and run_tx(). The model only sets
// status bits and never calls the interrupt handler, so a test has to run it.
struct iy_chip {
    uint16_t port;
    uint32_t sram;
    std::vector<uint8_t> mem;
    uint16_t eeprom[64] = {};
    int bank = 0;
    uint8_t id_count = 0;
    uint8_t status = 0, mask = 0;
    uint16_t hostaddr = 0, xmt_addr = 0, rcv_stop = 0;
    // Plain byte registers of banks 1 and 2, by offset; those never written read 0. Bank 0 is held
    // in the fields above instead.
    std::map<int, uint8_t> regs[3];
    // When false, transmit commands are only recorded and the cursor set; frames stay in memory
    // until the test calls run_tx().
    bool auto_tx = true;
    int cursor = -1;                       // the frame the transmit unit stands at
    std::vector<std::vector<uint8_t>> sent;
    // Bank selections are left out, so tests compare only the commands that do work.
    std::vector<uint8_t> commands;
    std::vector<uint8_t> mc_addrs;
    int mc_setups = 0;
    int rx_write = 0;
    bool rx_enabled = false;
    uint8_t ee_ctrl = 0;
    bool do_ = false;
    int bits_in = 0, out_pos = 0;
    uint16_t shift = 0, data = 0;

    iy_chip(uint16_t p, uint32_t s) : port(p), sram(s), mem(s, 0) {}
    // Words are little-endian, and addresses wrap at the end of the SRAM.
    uint16_t rd16(uint32_t a) const { return static_cast<uint16_t>(mem[a % sram] | mem[(a + 1) % sram] << 8); }
    void wr16(uint32_t a, uint16_t v) {
        mem[a % sram] = static_cast<uint8_t>(v);
        mem[(a + 1) % sram] = static_cast<uint8_t>(v >> 8);
    }
    void eeprom_set(uint16_t w1, uint16_t w6) {
        eeprom[1] = w1;
        eeprom[4] = 0x5254;
        eeprom[3] = 0x0012;
        eeprom[2] = 0x3456;
        eeprom[6] = w6;
        uint16_t sum = 0;
        for (int i = 0; i < 63; ++i) sum = static_cast<uint16_t>(sum + eeprom[i]);
        // The last word brings the sum of all 64 to 0xbaba, modulo 65536. With w1 = 3 and w6 = 5
        // the others add up to 0x86c4, so it becomes 0x33f6.
        eeprom[63] = static_cast<uint16_t>(0xbaba - sum);
    }
    void ee_write(uint8_t v) {
        const bool cs = v & IY_EECS, sk = v & IY_EESK, was = ee_ctrl & IY_EESK;
        ee_ctrl = v;
        // Dropping chip select abandons the transfer, and the next one starts again at its first
        // bit.
        if (!cs) {
            bits_in = 0;
            shift = 0;
            return;
        }
        // Data moves only on a rising clock edge, so holding the clock high across several writes
        // counts once.
        if (!sk || was) return;
        // Nine bits come in first: the three that must read 110, then six of address. Reading word
        // 6 shifts in 110 000110 = 0x186, whose low six bits select the word.
        if (bits_in < 9) {
            shift = static_cast<uint16_t>((shift << 1) | ((v & IY_EEDI) ? 1 : 0));
            if (++bits_in == 9) {
                EXPECT_EQ((shift >> 6) & 7, 6);
                data = eeprom[shift & 0x3f];
                out_pos = 0;
            }
            return;
        }
        // Each further edge puts out one bit, highest first; after sixteen, zeros follow.
        do_ = out_pos < 16 && ((data >> (15 - out_pos)) & 1);
        ++out_pos;
    }
    // The transmit unit: frames from the cursor along the chain, each marked done.
    void run_tx() {
        // The limit ends the walk even if the driver links its frames into a circle.
        for (int guard = 0; guard < 64 && cursor >= 0; ++guard) {
            const uint32_t f = static_cast<uint32_t>(cursor);
            // A frame already done is not sent twice, but its link is still followed. This is how
            // a resume gets past the frame where the unit last stopped.
            if ((rd16(f) & IY_XMT_DONE_MASK) != IY_XMT_DONE) {
                const uint16_t count = rd16(f + 6) & 0x7fff;
                std::vector<uint8_t> b;
                for (uint32_t i = 0; i < count; ++i) b.push_back(mem[(f + 8 + i) % sram]);
                sent.push_back(b);
                wr16(f, static_cast<uint16_t>(rd16(f) | 0x80));
                wr16(f + 2, IY_XMT_OK);
                status |= IY_TX_INT;
            }
            // The cursor stays on the last frame, so that a frame chained to it later is found by
            // IY_RESUME_XMT.
            if ((rd16(f + 6) & IY_XMT_CHAIN) == 0) return;
            cursor = rd16(f + 4);
        }
    }
    // A received frame into the ring, with the header the chip writes (or the test's).
    void receive(const std::vector<uint8_t>& f, int count = -1, int next = -1, uint32_t rx_size = 0x5800) {
        const uint32_t at = static_cast<uint32_t>(rx_write);
        // The next header follows the 8-byte header and the data, rounded up to even: a 61-byte
        // frame at 0 puts it at 70.
        uint32_t nx = (at + 8 + f.size() + 1) & ~1u;
        // The ring wraps early unless a header and a full 1518-byte frame still fit: with the
        // default size, any position above 21002 becomes 0.
        if (nx + 8 + 1518 > rx_size) nx = 0;
        wr16(at, IY_RCV_DONE);
        wr16(at + 2, 0x2000);
        // `next` and `count` falsify only the header the driver reads; the model itself goes on
        // from `nx` and copies the whole frame.
        wr16(at + 4, static_cast<uint16_t>(next >= 0 ? next : int(nx)));
        wr16(at + 6, static_cast<uint16_t>(count >= 0 ? count : int(f.size())));
        for (size_t i = 0; i < f.size(); ++i) mem[(at + 8 + i) % sram] = f[i];
        // The next slot's status is cleared, so a done mark left from an earlier lap is not taken
        // for a new frame.
        wr16(nx, 0);
        rx_write = static_cast<int>(nx);
        status |= IY_RX_INT;
    }
    void attach() {
        // The handlers hold `this`, so the chip must outlive any access to its sixteen ports.
        hosted::ports_attach(port, static_cast<uint16_t>(port + 15),
                             {[this](uint16_t p, int) -> uint32_t {
                                  const int off = p - port;
                                  if (bank == 0) {
                                      switch (off) {
                                      case IY_STATUS: return status;
                                      // The top two bits count the reads: 0x24, 0x64, 0xa4, 0xe4,
                                      // then 0x24 again.
                                      case IY_ID: return static_cast<uint32_t>(0x24 | ((id_count++ & 3) << 6));
                                      case IY_INT_MASK: return mask;
                                      case IY_MEM_PORT: {
                                          const uint16_t v = rd16(hostaddr);
                                          // The address moves on by one word per access, so a
                                          // block is transferred with a single write of
                                          // IY_HOST_ADDR.
                                          hostaddr = static_cast<uint16_t>(hostaddr + 2);
                                          return v;
                                      }
                                      default: return 0;
                                      }
                                  }
                                  if (bank == 2 && off == IY_EEPROM_REG)
                                      return static_cast<uint32_t>((ee_ctrl & ~IY_EEDO) | (do_ ? IY_EEDO : 0));
                                  auto it = regs[bank].find(off);
                                  return it == regs[bank].end() ? 0 : it->second;
                              },
                              [this](uint16_t p, uint32_t v, int) {
                                  const int off = p - port;
                                  // Tested before the bank, because the command register answers
                                  // at offset 0 in all of them.
                                  if (off == 0) {
                                      command(static_cast<uint8_t>(v));
                                      return;
                                  }
                                  if (bank == 0) {
                                      switch (off) {
                                      // Writing a one clears that bit: with 0x06 pending, writing
                                      // 0x02 leaves 0x04.
                                      case IY_STATUS: status &= static_cast<uint8_t>(~v); return;
                                      case IY_INT_MASK: mask = static_cast<uint8_t>(v); return;
                                      case IY_RCV_STOP: rcv_stop = static_cast<uint16_t>(v); return;
                                      case IY_XMT_ADDR: xmt_addr = static_cast<uint16_t>(v); return;
                                      case IY_HOST_ADDR: hostaddr = static_cast<uint16_t>(v); return;
                                      case IY_MEM_PORT:
                                          wr16(hostaddr, static_cast<uint16_t>(v));
                                          hostaddr = static_cast<uint16_t>(hostaddr + 2);
                                          return;
                                      default: return;
                                      }
                                  }
                                  if (bank == 2 && off == IY_EEPROM_REG) {
                                      ee_write(static_cast<uint8_t>(v));
                                      return;
                                  }
                                  regs[bank][off] = static_cast<uint8_t>(v);
                              }});
    }
    void command(uint8_t c) {
        switch (c) {
        case IY_BANK0: bank = 0; return;
        case IY_BANK1: bank = 1; return;
        case IY_BANK2: bank = 2; return;
        default: break;
        }
        commands.push_back(c);
        switch (c) {
        case IY_TRANSMIT:
            cursor = xmt_addr;
            if (auto_tx) run_tx();
            break;
        case IY_RESUME_XMT:
            if (auto_tx) run_tx();
            break;
        case IY_MC_SETUP: {
            ++mc_setups;
            const uint16_t n = rd16(xmt_addr + 6u);
            // The byte count is at offset 6 and the addresses from offset 8. They are copied in
            // one run without wrapping, so the block has to end inside the SRAM.
            mc_addrs.assign(mem.begin() + xmt_addr + 8, mem.begin() + xmt_addr + 8 + n);
            status |= IY_EXEC_INT;
            break;
        }
        // Enabling puts the ring back to its start, so the next received frame lands at 0.
        case IY_RCV_ENABLE: rx_enabled = true; rx_write = 0; break;
        case IY_RCV_DISABLE: rx_enabled = false; break;
        default: break;
        }
    }
};

int iy_init_hook(ifnet* ifp) {
    iy_bringup(static_cast<iy_softc*>(ifp->if_softc));
    return 0;
}
void iy_stop_hook(ifnet* ifp, int) { iy_stop_chip(static_cast<iy_softc*>(ifp->if_softc)); }

class iy_test : public nictest::nic_fixture {
protected:
    iy_test() : nic_fixture({&iy_ca, &iy_cd, 0x360, 16, iy_init_hook, iyintr, iystart, iy_stop_hook}) {}
    void SetUp() override {
        nic_fixture::SetUp();
        // This drops all port models, so it has to come before the chip claims its ports.
        nictest::isa_world_reset();
        chip = std::make_unique<iy_chip>(0x360, 32768);
        chip->eeprom_set(3, 0x0005);
        chip->regs[2][IY_MEDIA_SELECT] = IY_MEDIA_BNC;
        chip->attach();
        sc = nullptr;
    }
    // `sc` is null unless attach_up() got a device, so tests that only match skip the interface
    // cleanup.
    void TearDown() override {
        if (sc != nullptr) {
            spl_guard s(IPL_NET);
            if_qflush(&ifp->if_snd);
        }
        hosted::intr_reset();
        // A test may have detached the interface itself; the lookup by name keeps it from being
        // detached twice.
        if (sc != nullptr && ifunit(ifp->if_xname) == ifp) if_detach(ifp);
        nic_fixture::TearDown();
        if (sc != nullptr) ifmedia_delete_instance(&sc->iy_ifmedia, IFM_INST_ANY);
        sc = nullptr;
        ifp = nullptr;
    }
    int match(int irq) {
        nictest::isa_args a(0x360, LOC_ANY, 0, irq);
        cfdata cf{};
        const int r = iy_match(nictest::isa_bus(), &cf, &a.ia);
        // Taken whether or not the match succeeded, so tests can see what the driver left in the
        // IRQ argument.
        matched_irq = a.irq[0].ir_irq;
        return r;
    }
    void attach_up(int irq = 10) {
        iy_cd = {nullptr, "iy", DV_IFNET, 0};
        static constexpr int16_t none[] = {-1};
        static constexpr const char* const names[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};
        locs_[ISACF_IRQ] = irq;
        row = {&iy_ca, &iy_cd, 0, FSTATE_NOTFOUND, locs_, 0, none, names};
        nictest::isa_args a(&row);
        device* d = nictest::isa_probe_attach(&row, a);
        ASSERT_NE(d, nullptr);
        // The softc begins with its device, so both share one address. Setting `sc` only now tells
        // TearDown() that there is something to undo.
        sc = reinterpret_cast<iy_softc*>(d);
        ifp = iy_ifp(sc);
        intr_arg = sc;
        if_flags_set(ifp, IFF_UP);
        ASSERT_EQ(init(), 0);
        // Attach messages are dropped, so a test sees only what is printed from here on.
        hosted::console_clear();
    }

    std::unique_ptr<iy_chip> chip;
    iy_softc* sc = nullptr;
    int matched_irq = 0;
    cfdata row{};
    // In the order of the names in attach_up(), which replaces only the IRQ.
    int locs_[ISACF_NLOCS] = {0x360, 0, LOC_ANY, 0, 10, LOC_ANY, LOC_ANY};
};

}  // namespace
}  // namespace iytest
