// The iy driver over a model of its controller: banks behind register 0, the identification
// counter, the three-wire EEPROM, the SRAM behind the host-address register and the data
// port (addresses wrap at the SRAM's size), the transmit chain the chip follows and the
// receive ring it fills; the ring headers can be hostile.
#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/dev/nic/nic_fixture.h"

#include "tests/host/support/intr_model.h"

#include "dev/nic/if_iyvar.h"
#include "net/if.h"
#include "net/if_var.h"

cfdriver iy_cd = {nullptr, "iy", DV_IFNET, 0};

namespace iytest {
namespace {

using ::testing::HasSubstr;
using nictest::ether;

struct iy_chip {
    uint16_t port;
    uint32_t sram;
    std::vector<uint8_t> mem;
    uint16_t eeprom[64] = {};
    int bank = 0;
    uint8_t id_count = 0;
    uint8_t status = 0, mask = 0;
    uint16_t hostaddr = 0, xmt_addr = 0, rcv_stop = 0;
    std::map<int, uint8_t> regs[3];
    bool auto_tx = true;
    int cursor = -1;                       // the frame the transmit unit stands at
    std::vector<std::vector<uint8_t>> sent;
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
        eeprom[63] = static_cast<uint16_t>(0xbaba - sum);
    }
    void ee_write(uint8_t v) {
        const bool cs = v & IY_EECS, sk = v & IY_EESK, was = ee_ctrl & IY_EESK;
        ee_ctrl = v;
        if (!cs) {
            bits_in = 0;
            shift = 0;
            return;
        }
        if (!sk || was) return;
        if (bits_in < 9) {
            shift = static_cast<uint16_t>((shift << 1) | ((v & IY_EEDI) ? 1 : 0));
            if (++bits_in == 9) {
                EXPECT_EQ((shift >> 6) & 7, 6);
                data = eeprom[shift & 0x3f];
                out_pos = 0;
            }
            return;
        }
        do_ = out_pos < 16 && ((data >> (15 - out_pos)) & 1);
        ++out_pos;
    }
    // The transmit unit: frames from the cursor along the chain, each marked done.
    void run_tx() {
        for (int guard = 0; guard < 64 && cursor >= 0; ++guard) {
            const uint32_t f = static_cast<uint32_t>(cursor);
            if ((rd16(f) & IY_XMT_DONE_MASK) != IY_XMT_DONE) {
                const uint16_t count = rd16(f + 6) & 0x7fff;
                std::vector<uint8_t> b;
                for (uint32_t i = 0; i < count; ++i) b.push_back(mem[(f + 8 + i) % sram]);
                sent.push_back(b);
                wr16(f, static_cast<uint16_t>(rd16(f) | 0x80));
                wr16(f + 2, IY_XMT_OK);
                status |= IY_TX_INT;
            }
            if ((rd16(f + 6) & IY_XMT_CHAIN) == 0) return;
            cursor = rd16(f + 4);
        }
    }
    // A received frame into the ring, with the header the chip writes (or the test's).
    void receive(const std::vector<uint8_t>& f, int count = -1, int next = -1, uint32_t rx_size = 0x5800) {
        const uint32_t at = static_cast<uint32_t>(rx_write);
        uint32_t nx = (at + 8 + f.size() + 1) & ~1u;
        if (nx + 8 + 1518 > rx_size) nx = 0;
        wr16(at, IY_RCV_DONE);
        wr16(at + 2, 0x2000);
        wr16(at + 4, static_cast<uint16_t>(next >= 0 ? next : int(nx)));
        wr16(at + 6, static_cast<uint16_t>(count >= 0 ? count : int(f.size())));
        for (size_t i = 0; i < f.size(); ++i) mem[(at + 8 + i) % sram] = f[i];
        wr16(nx, 0);
        rx_write = static_cast<int>(nx);
        status |= IY_RX_INT;
    }
    void attach() {
        hosted::ports_attach(port, static_cast<uint16_t>(port + 15),
                             {[this](uint16_t p, int) -> uint32_t {
                                  const int off = p - port;
                                  if (bank == 0) {
                                      switch (off) {
                                      case IY_STATUS: return status;
                                      case IY_ID: return static_cast<uint32_t>(0x24 | ((id_count++ & 3) << 6));
                                      case IY_INT_MASK: return mask;
                                      case IY_MEM_PORT: {
                                          const uint16_t v = rd16(hostaddr);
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
                                  if (off == 0) {
                                      command(static_cast<uint8_t>(v));
                                      return;
                                  }
                                  if (bank == 0) {
                                      switch (off) {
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
            mc_addrs.assign(mem.begin() + xmt_addr + 8, mem.begin() + xmt_addr + 8 + n);
            status |= IY_EXEC_INT;
            break;
        }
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
        nictest::isa_world_reset();
        chip = std::make_unique<iy_chip>(0x360, 32768);
        chip->eeprom_set(3, 0x0005);
        chip->regs[2][IY_MEDIA_SELECT] = IY_MEDIA_BNC;
        chip->attach();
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
        if (sc != nullptr) ifmedia_delete_instance(&sc->iy_ifmedia, IFM_INST_ANY);
        sc = nullptr;
        ifp = nullptr;
    }
    int match(int irq) {
        nictest::isa_args a(0x360, LOC_ANY, 0, irq);
        cfdata cf{};
        const int r = iy_match(nictest::isa_bus(), &cf, &a.ia);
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
        sc = reinterpret_cast<iy_softc*>(d);
        ifp = iy_ifp(sc);
        intr_arg = sc;
        if_flags_set(ifp, IFF_UP);
        ASSERT_EQ(init(), 0);
        hosted::console_clear();
    }

    std::unique_ptr<iy_chip> chip;
    iy_softc* sc = nullptr;
    int matched_irq = 0;
    cfdata row{};
    int locs_[ISACF_NLOCS] = {0x360, 0, LOC_ANY, 0, 10, LOC_ANY, LOC_ANY};
};

// The match: the identification counter, the EEPROM checksum, the IRQ the board can select
// (2 as code 2 like 9; 7 refused; none given: the EEPROM's).
TEST_F(iy_test, match_identification_and_irq) {
    EXPECT_EQ(match(10), 1);
    EXPECT_EQ(match(2), 1);
    EXPECT_EQ(match(7), 0);
    EXPECT_EQ(match(12), 0);
    EXPECT_EQ(match(LOC_ANY), 1);
    EXPECT_EQ(matched_irq, 10) << "EEPROM code 3";
    chip->eeprom[5] ^= 1;
    EXPECT_EQ(match(10), 0) << "a bad checksum matched";
    next_case();
    attach_up(2);
    EXPECT_EQ(chip->regs[1][IY_INT_SEL] & 7, 2) << "IRQ 2 programmed as code 2";
}

// Attach: the SRAM sized (32 KB: receive 0x00-0x57, transmit 0x58-0x7f in pages), the line,
// the EEPROM's IRQ reported when the row's differs; media: 10baseT chosen on a board that
// sensed coax.
TEST_F(iy_test, attach_sram_limits_and_media) {
    iy_cd = {nullptr, "iy", DV_IFNET, 0};
    static constexpr int16_t none[] = {-1};
    static constexpr const char* const names[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};
    locs_[ISACF_IRQ] = 5;
    row = {&iy_ca, &iy_cd, 0, FSTATE_NOTFOUND, locs_, 0, none, names};
    nictest::isa_args a(&row);
    device* d = nictest::isa_probe_attach(&row, a);
    ASSERT_NE(d, nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("iy0 at isa0 port 0x360-0x36f irq 5: address 52:54:00:12:34:56, "
                                                  "rev. 5, 32 kB\niy0: EEPROM irq setting 10 ignored\n"));
    sc = reinterpret_cast<iy_softc*>(d);
    ifp = iy_ifp(sc);
    intr_arg = sc;
    EXPECT_EQ(sc->rx_size, 0x5800);
    EXPECT_EQ(sc->tx_size, 0x2800);
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(chip->regs[1][IY_RCV_LOWER], 0x00);
    EXPECT_EQ(chip->regs[1][IY_RCV_UPPER], 0x57);
    EXPECT_EQ(chip->regs[1][IY_XMT_LOWER], 0x58);
    EXPECT_EQ(chip->regs[1][IY_XMT_UPPER], 0x7f);
    EXPECT_EQ(sc->iy_media, IFM_ETHER | IFM_10_2) << "auto keeps the sensed coax";
    ifmedia_set(&sc->iy_ifmedia, IFM_ETHER | IFM_10_T);
    sc->iy_ifmedia.ifm_media = IFM_ETHER | IFM_10_T;
    {
        spl_guard s(IPL_NET);
        EXPECT_EQ(iy_mediachange(ifp), 0);
    }
    EXPECT_EQ(chip->regs[2][IY_MEDIA_SELECT] & (IY_MEDIA_TP | IY_MEDIA_BNC), IY_MEDIA_TP);
    ifmediareq req{};
    iy_mediastatus(ifp, &req);
    EXPECT_EQ(uint32_t(req.ifm_active), IFM_ETHER | IFM_10_T);
    // Other SRAM sizes.
    uint16_t port = 0x380;
    for (auto [size, rx] : {std::pair{65536u, 0xb000}, {16384u, 0x2800}, {8192u, 4096}}) {
        iy_chip c(port, size);
        c.attach();
        iy_softc t{};
        t.sc_iot = I386_BUS_SPACE_IO;
        t.sc_ioh = port;
        port = static_cast<uint16_t>(port + 0x10);
        iy_size_sram(&t);
        EXPECT_EQ(t.sram, int(size));
        EXPECT_EQ(t.rx_size, rx);
    }
}

// Transmit: 59 bytes go as 60 (29 words, a word with the last byte, no zero words), 41 as 60
// (20 words, one with the last byte, 9 zero words); a second frame while the first is out
// is linked into its header and resumed with 0x1c; a frame that would start within 8 bytes
// of the SRAM's end goes to the start of the transmit area; a full ring waits with
// output-active set until the transmit event.
TEST_F(iy_test, transmit_sizes_chaining_and_ring) {
    attach_up();
    for (int len : {59, 41}) {
        SCOPED_TRACE(len);
        const auto b = send_bytes(packet({len}, static_cast<uint8_t>(len)));
        ASSERT_FALSE(chip->sent.empty());
        const auto& s = chip->sent.back();
        ASSERT_EQ(s.size(), 60u);
        EXPECT_TRUE(std::equal(b.begin(), b.end(), s.begin()));
        for (size_t i = b.size(); i < 60; ++i) EXPECT_EQ(s[i], 0) << i;
        EXPECT_EQ(intr(), 1);
    }
    EXPECT_EQ(ifp->if_data.ifi_opackets, 2u);
    // Chaining.
    chip->auto_tx = false;
    chip->commands.clear();
    send(packet({100}, 1));
    send(packet({200}, 2));
    EXPECT_EQ(chip->commands, (std::vector<uint8_t>{IY_TRANSMIT, IY_RESUME_XMT}));
    EXPECT_TRUE(chip->rd16(static_cast<uint32_t>(sc->tx_start + 6)) & IY_XMT_CHAIN) << "not linked";
    chip->run_tx();
    EXPECT_EQ(chip->sent.size(), 4u);
    EXPECT_EQ(chip->sent[3].size(), 200u);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(sc->tx_start, sc->tx_end) << "not reclaimed";
    // Near the end of SRAM.
    sc->tx_start = sc->tx_end = static_cast<int>(chip->sram) - 6;
    chip->auto_tx = true;
    send(packet({80}, 3));
    EXPECT_EQ(sc->tx_last, sc->rx_size) << "placed within 8 bytes of the end";
    EXPECT_EQ(chip->sent.back().size(), 80u);
    EXPECT_EQ(intr(), 1);
    // A full ring.
    chip->auto_tx = false;
    int queued = 0;
    for (int i = 0; i < 20 && !(if_flags_of(ifp) & IFF_OACTIVE); ++i, ++queued) send(packet({1500}, 4));
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    EXPECT_LT(queued, 20);
    chip->run_tx();
    EXPECT_EQ(intr(), 1);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
}

// Receive: frames out of the ring (14 to 1518 bytes); a byte count below 14 or above 1518,
// an odd next address or one outside the receive area is an input error and restarts the
// chip.
TEST_F(iy_test, receive_and_hostile_headers) {
    attach_up();
    for (int len : {14, 60, 61, 1518}) {
        const auto f = frame(len, static_cast<uint8_t>(len));
        chip->receive(f);
        EXPECT_EQ(intr(), 1);
        ASSERT_EQ(ether().input.size(), 1u) << len;
        EXPECT_EQ(nettest::chain_bytes(ether().input[0]), f);
        free_input();
    }
    struct {
        const char* name;
        int count, next;
    } bad[] = {{"count 13", 13, -1}, {"count 1519", 1519, -1}, {"odd next", -1, 0x101}, {"next past the area", -1, 0x5800}};
    uint32_t ierrors = 0;
    for (auto& b : bad) {
        SCOPED_TRACE(b.name);
        const size_t resets = std::count(chip->commands.begin(), chip->commands.end(), IY_RESET);
        chip->receive(frame(100), b.count, b.next);
        EXPECT_EQ(intr(), 1);
        EXPECT_TRUE(ether().input.empty());
        EXPECT_EQ(ifp->if_data.ifi_ierrors, ++ierrors);
        EXPECT_GT(std::count(chip->commands.begin(), chip->commands.end(), IY_RESET), long(resets));
        EXPECT_EQ(sc->rx_start, 0) << "the ring not restarted";
        // Good frames again from the ring's start.
        chip->receive(frame(64, 9));
        EXPECT_EQ(intr(), 1);
        ASSERT_EQ(ether().input.size(), 1u);
        free_input();
    }
}

// The receive bound: a ring whose headers the chip keeps marking done and linking back
// (here a frame whose next-frame address is its own) is walked at most 64 frames per
// receive event, and the next event goes on from there; the transmit reclaim walks a chain
// the chip linked into a loop at most once round the transmit area.
TEST_F(iy_test, receive_bound_and_ring_walks_per_call) {
    attach_up();
    const auto f = frame(60, 5);
    const uint32_t at = static_cast<uint32_t>(sc->rx_start);
    chip->wr16(at, IY_RCV_DONE);
    chip->wr16(at + 2, 0x2000);
    chip->wr16(at + 4, static_cast<uint16_t>(at));
    chip->wr16(at + 6, static_cast<uint16_t>(f.size()));
    for (size_t i = 0; i < f.size(); ++i) chip->mem[at + 8 + i] = f[i];
    for (int event = 1; event <= 2; ++event) {
        SCOPED_TRACE(event);
        chip->status |= IY_RX_INT;
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(ether().input.size(), size_t(IY_RX_FRAMES)) << "one event took more than its bound";
        EXPECT_EQ(ifp->if_data.ifi_ipackets, uint32_t(event * IY_RX_FRAMES));
        free_input();
    }
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 0u);
    chip->wr16(at, 0);                     // the ring ends again

    // A finished frame whose chain word points at itself.
    chip->auto_tx = false;
    send(packet({100}, 1));
    const uint32_t t = static_cast<uint32_t>(sc->tx_start);
    chip->wr16(t, IY_XMT_DONE);
    chip->wr16(t + 2, IY_XMT_OK | 1);
    chip->wr16(t + 4, static_cast<uint16_t>(t));
    chip->wr16(t + 6, static_cast<uint16_t>(chip->rd16(t + 6) | IY_XMT_CHAIN));
    const uint32_t before = ifp->if_data.ifi_collisions;
    iy_tx_reclaim(sc);
    EXPECT_LE(ifp->if_data.ifi_collisions - before, uint32_t(sc->tx_size / 16)) << "the loop walked past one round";
    EXPECT_GT(ifp->if_data.ifi_collisions - before, 0u);
}

// Multicast: single addresses loaded by a setup command; 64 groups switch to receive-all
// without one.
TEST_F(iy_test, multicast_setup_and_64_groups) {
    attach_up();
    ethercom* ec = &sc->sc_ethercom;
    nictest::add_group(ec, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01});
    {
        spl_guard s(IPL_NET);
        iy_multicast_sync(sc);
    }
    EXPECT_EQ(chip->mc_setups, 1);
    EXPECT_EQ(chip->mc_addrs, (std::vector<uint8_t>{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}));
    EXPECT_EQ(chip->regs[2][IY_RECV_MODE], 0x14);
    nictest::free_groups(ec);
    for (int i = 0; i < 64; ++i) nictest::add_group(ec, {0x01, 0x00, 0x5e, 0x00, 0x01, static_cast<uint8_t>(i)});
    {
        spl_guard s(IPL_NET);
        iy_multicast_sync(sc);
    }
    EXPECT_EQ(chip->mc_setups, 1) << "a setup command for 64 groups";
    EXPECT_EQ(chip->regs[2][IY_RECV_MODE], 0x15);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_ALLMULTI);
    nictest::free_groups(ec);
}

}  // namespace
}  // namespace iytest
