// The cs driver over the CS8900 model: the ISA probe's resources from the EEPROM, attach
// and its EEPROM parameters, the PacketPage access forms, chip programming (memory mode
// included), the filter, and the data path: the status queue, receive by words, early
// receive, transmit bids and the adaptive start, and DMA receive.
#include "tests/host/dev/nic/cs_fixture.h"

#include "tests/host/support/intr_model.h"

#include "core/hooks.h"
#include "net/if.h"
#include "net/if_var.h"

namespace cstest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using cs_test = cs_fixture;

// The probe: a CS8900 claimed with the EEPROM's IRQ (code 3 is IRQ 5, n otherwise n + 10)
// and memory window (MEM_BASE 0x0D00 is 0xD0000); a CS8920 not claimed; an interrupt line
// the chip cannot select refused at attach.
TEST_F(cs_test, probe_resources_from_the_eeprom) {
    struct {
        const char* name;
        uint16_t product;
        uint16_t isa_cfg, mem_base;
        bool claimed;
        int irq;                           // -1: none reported
        int iomem;
        const char* line;
    } cases[] = {
        {"code 0", 0x0a00, 0x0000, 0, true, 10, -1, "cs0: CS8900 rev. K, address 52:54:00:12:34:56, media UTP\n"},
        {"code 1", 0x0a00, 0x0001, 0, true, 11, -1, "cs0: CS8900 rev. K"},
        {"code 2", 0x0a00, 0x0002, 0, true, 12, -1, "cs0: CS8900 rev. K"},
        {"code 3", 0x0a00, 0x0003, 0, true, 5, -1, "cs0: CS8900 rev. K"},
        {"code 4", 0x0a00, 0x0004, 0, true, 14, -1, "cs0: invalid IRQ 14\n"},
        {"memory base 0x0D00", 0x0a00, 0x8000, 0x0d00, true, 10, 0xd0000, "cs0: CS8900 rev. K"},
        {"CS8920", 0x4a00, 0x0000, 0, false, 0, -1, nullptr},
        {"CS8920M", 0x6a00, 0x0000, 0, false, 0, -1, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        chip.product = c.product;
        eeprom(c.isa_cfg, c.mem_base);
        nictest::isa_args a(cs_port);
        cfdata cf{};
        EXPECT_EQ(cs_isa_probe(nictest::isa_bus(), &cf, &a.ia), c.claimed ? 1 : 0);
        if (c.claimed) {
            EXPECT_EQ(a.io[0].ir_size, 16);
            ASSERT_EQ(a.ia.ia_nirq, 1);
            EXPECT_EQ(a.irq[0].ir_irq, c.irq);
            EXPECT_EQ(a.ia.ia_niomem, c.iomem >= 0 ? 1 : 0);
            if (c.iomem >= 0) {
                EXPECT_EQ(a.iomem[0].ir_addr, c.iomem);
                EXPECT_EQ(a.iomem[0].ir_size, 4096);
            }
            hosted::console_clear();
            attach_isa();
            EXPECT_THAT(hosted::console_text(), HasSubstr(c.line));
        }
        next_case();
    }
}

// Without an IRQ in the row and without a readable EEPROM the probe reports no line, and
// the attach refuses the device with "invalid IRQ" instead of taking a made-up one.
TEST_F(cs_test, probe_without_irq_or_eeprom_reports_none) {
    chip.eeprom_ok = false;
    nictest::isa_args a(cs_port);
    cfdata cf{};
    EXPECT_EQ(cs_isa_probe(nictest::isa_bus(), &cf, &a.ia), 1);
    EXPECT_THAT(hosted::console_text(), HasSubstr("cs_isa_probe: EEPROM bad or missing\n"));
    EXPECT_EQ(a.ia.ia_nirq, 0);
    next_case();
    chip.eeprom_ok = false;
    device* d = attach_isa();
    EXPECT_NE(d, nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("cs0: invalid IRQ -1\n"));
    EXPECT_EQ(sc, nullptr) << "attached without an interrupt line";
    for (int irq = 0; irq < 16; ++irq) EXPECT_EQ(nictest::isa_intr_on(irq).handlers, 0);
    next_case();
    // With the row's IRQ the EEPROM is not needed for it.
    chip.eeprom_ok = false;
    nictest::isa_args b(cs_port, LOC_ANY, 0, 11);
    EXPECT_EQ(cs_isa_probe(nictest::isa_bus(), &cf, &b.ia), 1);
    EXPECT_EQ(b.irq[0].ir_irq, 11);
}

// The identification: 0x630E on the 10000th read still attaches, never prints the last
// value read.
TEST_F(cs_test, identification_late_or_never) {
    EXPECT_EQ(attach_core(CFGFLG_NOT_EEPROM) , 0) ;
    next_case();
    chip.id_late = 9999;
    EXPECT_EQ(attach_core(0), 0);
    EXPECT_EQ(chip.id_reads, 10000);
    next_case();
    chip.id_late = 10000;
    EXPECT_EQ(attach_core(0), 1);
    EXPECT_THAT(hosted::console_text(), HasSubstr("cs0: wrong id(0x1234)\n"));
    EXPECT_EQ(chip.id_reads, 10000);
    EXPECT_EQ(ifunit("cs0"), nullptr);
}

// No EEPROM: the default media falls back to 10BASE-T with both lines and the address
// comes from the individual-address registers. The EEPROM's adapter configuration picks
// the default otherwise (0x20 like 0x00).
TEST_F(cs_test, default_media_and_no_eeprom) {
    chip.eeprom_present = false;
    chip.pp[PKTPG_IND_ADDR / 2] = 0x0002;
    chip.pp[PKTPG_IND_ADDR / 2 + 1] = 0x0403;
    chip.pp[PKTPG_IND_ADDR / 2 + 2] = 0x0605;
    EXPECT_EQ(attach_core(CFGFLG_NOT_EEPROM), 0);
    EXPECT_THAT(hosted::console_text(), HasSubstr("cs0: cs_get_default_media: EEPROM missing or bad\n"
                                                  "cs0: WARNING: default media setting may be inaccurate\n"
                                                  "cs0: CS8900 rev. K, address 02:00:03:04:05:06, media UTP\n"));
    next_case();

    struct {
        uint16_t adapter, xmit;
        uint32_t media;
        const char* port;
    } cases[] = {
        {0x00, 0, IFM_ETHER | IFM_10_T, "UTP"},
        {0x20, 0, IFM_ETHER | IFM_10_T, "UTP"},
        {0x20, 0x8000, IFM_ETHER | IFM_10_T | IFM_FDX, "UTP <full-duplex>"},
        {0x40, 0x8000, IFM_ETHER | IFM_10_5, "AUI"},
        {0x60, 0, IFM_ETHER | IFM_10_2, "BNC"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.adapter);
        eeprom(0, 0, c.adapter, c.xmit);
        EXPECT_EQ(attach_core(0), 0);
        EXPECT_EQ(sc->sc_media.ifm_cur->ifm_media, c.media);
        EXPECT_THAT(hosted::console_text(), HasSubstr(std::string("media ") + c.port + "\n"));
        up();
        // The port and duplex programmed.
        EXPECT_EQ(chip.reg(PKTPG_LINE_CTL) & LINE_CTL_AUI_ONLY, ifm_subtype(c.media) == IFM_10_T ? 0 : LINE_CTL_AUI_ONLY);
        EXPECT_EQ(chip.reg(PKTPG_TEST_CTL), (c.media & IFM_FDX) ? TEST_CTL_FDX : 0);
        EXPECT_EQ((chip.reg(PKTPG_SELF_CTL) & SELF_CTL_HCB1) != 0, ifm_subtype(c.media) == IFM_10_2);
        next_case();
    }
    // An EEPROM without the parameters refuses the attach.
    chip.eeprom_ok = false;
    EXPECT_EQ(attach_core(0), 1);
    EXPECT_THAT(hosted::console_text(), HasSubstr("cs0: cs_get_params: EEPROM missing or bad\n"
                                                  "cs0: unable to get settings from EEPROM\n"));
}

// The EEPROM wait: a busy bit that never clears ends after 34952 SelfST reads, before any
// command is written; verification wants both present bits.
TEST_F(cs_test, eeprom_busy_and_verification) {
    cs_softc probe{};
    probe.sc_iot = I386_BUS_SPACE_IO;
    probe.sc_ioh = cs_port;
    chip.eeprom_busy_reads = -1;
    chip.eeprom_present = true;
    // Busy from the start: a read command made busy forever.
    chip.pp[0] = 0;
    uint16_t v = 0x5555;
    chip.out(cs_port + PORT_PKTPG_PTR, PKTPG_EEPROM_CMD, 2);
    chip.out(cs_port + PORT_PKTPG_DATA, EEPROM_CMD_READ, 2);
    chip.writes.clear();
    chip.self_st_reads = 0;
    EXPECT_EQ(cs_read_eeprom(&probe, 0x1f, &v), -1);
    EXPECT_EQ(chip.self_st_reads, 34952);
    EXPECT_TRUE(chip.writes.empty()) << "a command written to a busy EEPROM";
    EXPECT_EQ(v, 0x5555);
    for (auto [present, ok, want] : {std::tuple{true, true, 1}, {true, false, -1}, {false, true, -1}}) {
        chip.eeprom_present = present;
        chip.eeprom_ok = ok;
        EXPECT_EQ(cs_verify_eeprom(&probe), want);
    }
}

// With flag 0x0080 every PacketPage read is two byte reads; writes stay 16-bit.
TEST_F(cs_test, byte_read_flag) {
    eeprom(0);
    EXPECT_EQ(attach_core(CFGFLG_CARDBUS_HACK), 0);
    EXPECT_GT(chip.byte_reads, 0);
    const int before = chip.byte_reads;
    {
        spl_guard s(IPL_NET);
        EXPECT_EQ(CS_READ_PACKET_PAGE(sc, PKTPG_PRODUCT_ID), 0x0a00);
    }
    EXPECT_EQ(chip.byte_reads, before + 2);
}

// Memory mode: the window set up and verified, BufCFG replaced by the early-receive
// enables; a window that does not read the identification leaves I/O mode with a line.
// Every reset drops memory mode and init turns it on again.
TEST_F(cs_test, memory_mode_and_buffer_config) {
    eeprom(0x8000, 0x0d00);
    chip.memtest = true;
    ASSERT_NE(attach_isa(), nullptr);
    ASSERT_TRUE(sc->sc_cfgflags & CFGFLG_MEM_MODE);
    EXPECT_EQ(sc->sc_pktpgaddr, 0xd0000u);
    up();
    EXPECT_EQ(sc->sc_memorymode, 1);
    EXPECT_EQ(chip.reg(PKTPG_MEM_BASE), 0x0000);
    EXPECT_EQ(chip.reg(PKTPG_MEM_BASE + 2), 0x000d);
    EXPECT_EQ(chip.reg(PKTPG_EEPROM_CMD), EEPROM_CMD_ELSEL | 0x0);
    EXPECT_TRUE(chip.bus_mode_memory());
    EXPECT_EQ(chip.window_word(PKTPG_BUF_CFG), BUF_CFG_RX_EARLY) << "0x0280 kept beside the early enables";
    // The station address went through the window.
    EXPECT_EQ(chip.window_word(PKTPG_IND_ADDR), 0x5452);
    // A frame through the window.
    const auto bytes = send_bytes(packet({60}, 3));
    EXPECT_EQ(std::vector<uint8_t>(chip.window + PKTPG_TX_FRAME, chip.window + PKTPG_TX_FRAME + 60), bytes);
    {
        spl_guard s(IPL_NET);
        EXPECT_EQ(cs_reset_chip(sc), 1);
    }
    EXPECT_EQ(sc->sc_memorymode, 0);
    next_case();

    eeprom(0x8000, 0x0d00);
    ASSERT_NE(attach_isa(), nullptr);
    if_flags_set(ifp, IFF_UP);
    memset(chip.window, 0xff, 4096);
    ASSERT_EQ(init(), 0);
    EXPECT_THAT(hosted::console_text(), HasSubstr("cs0: failed to enable memory mode\n"));
    EXPECT_EQ(sc->sc_memorymode, 0);
    EXPECT_EQ(chip.reg(PKTPG_BUF_CFG), BUF_CFG_ALL_IE);
    next_case();

    // A window that is not 4 KB or not aligned is ignored at attach, silently.
    for (auto [addr, size] : {std::pair{0xd0000, 2048}, {0xd0800, 4096}}) {
        eeprom(0);
        nictest::isa_args a(cs_port, addr, size, 10);
        a.io[0].ir_size = 16;
        cs_cd = {nullptr, "cs", DV_IFNET, 0};
        static constexpr int16_t none[] = {-1};
        row = {&cs_isa_ca, &cs_cd, 0, FSTATE_NOTFOUND, locs_, 0, none, nullptr};
        use(config_attach(nictest::isa_bus(), &row, &a.ia, nullptr));
        ASSERT_NE(sc, nullptr);
        EXPECT_FALSE(sc->sc_cfgflags & CFGFLG_MEM_MODE);
        EXPECT_THAT(hosted::console_text(), Not(HasSubstr("memory")));
        next_case();
    }
}

// The multicast filter: single addresses set their hash bits; a range makes it all ones
// with IFF_ALLMULTI, and a later list of singles clears the flag again; promiscuous mode
// leaves the hash registers as they were.
TEST_F(cs_test, filter_range_then_singles) {
    attach_board();
    up();
    ethercom* ec = &sc->sc_ethercom;
    const uint8_t a1[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    nictest::add_group(ec, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01});
    nictest::add_group(ec, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x02}, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x09});
    auto filter = [&] {
        spl_guard s(IPL_NET);
        cs_set_rx_filter(sc, ec);
        std::vector<uint16_t> w;
        for (int i = 0; i < 4; ++i) w.push_back(chip.reg(static_cast<uint16_t>(PKTPG_LOG_ADDR + 2 * i)));
        return w;
    };
    EXPECT_EQ(filter(), (std::vector<uint16_t>{0xffff, 0xffff, 0xffff, 0xffff}));
    EXPECT_TRUE(if_flags_of(ifp) & IFF_ALLMULTI);
    EXPECT_EQ(chip.reg(PKTPG_RX_CTL), RX_CTL_NORMAL);
    nictest::free_groups(ec);
    nictest::add_group(ec, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01});
    const int h = cs_mcast_hash(a1);
    std::vector<uint16_t> want(4, 0);
    want[h >> 4] = static_cast<uint16_t>(1u << (h & 15));
    EXPECT_EQ(filter(), want);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_ALLMULTI);
    if_flags_set(ifp, IFF_PROMISC);
    EXPECT_EQ(filter(), want) << "hash registers rewritten in promiscuous mode";
    EXPECT_EQ(chip.reg(PKTPG_RX_CTL), RX_CTL_PROMISC);
    nictest::free_groups(ec);
}

// The status queue: 0xFFFF (no card) and an empty queue are not the chip's interrupt;
// unknown codes are named, and so is a DMA receive event on a board that receives without
// DMA; a chip that keeps reporting is served a bounded number of events per call; a reset
// in progress is claimed without touching the chip.
TEST_F(cs_test, status_queue) {
    attach_board();
    up();
    chip.isq = {0xffff};
    EXPECT_EQ(intr(), 0);
    EXPECT_EQ(intr(), 0);
    EXPECT_EQ(event(0x0016), 1);
    EXPECT_THAT(hosted::console_text(), HasSubstr("cs0: unknown interrupt event 0x16\n"));
    ASSERT_FALSE(sc->sc_cfgflags & CFGFLG_DMA_MODE);
    chip.pp[PKTPG_DMA_FRAME_COUNT / 2] = 3;
    EXPECT_EQ(event(ISQ_BUFFER_EVENT | BUF_EVENT_RX_DMA), 1);
    EXPECT_THAT(hosted::console_text(), HasSubstr("cs0: unexpected dma event\n"));
    EXPECT_EQ(ether().input.size(), 0u);
    for (int i = 0; i < 1000; ++i) chip.isq.push_back(0x0016);
    EXPECT_EQ(intr(), 1);
    EXPECT_FALSE(chip.isq.empty()) << "one call served a queue that never empties";
    chip.isq.clear();
    sc->sc_resetting = 1;
    hosted::console_clear();
    chip.isq = {0x0016};
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(hosted::console_text(), "cs0: cs_intr: reset in progress\n");
    EXPECT_EQ(chip.isq.size(), 1u);
    sc->sc_resetting = 0;
    // Counters: missed frames add bits 6-15 to the input errors.
    chip.isq.clear();
    chip.pp[PKTPG_RX_MISS / 2] = 5 << 6;
    EXPECT_EQ(event(ISQ_RX_MISS_EVENT), 1);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 5u);
}

// Receive by words: up to 1518 bytes; 1519 dropped with its line (no error counted); the
// header mbuf up to 213 bytes, a cluster from 214; the frame 2 bytes in.
TEST_F(cs_test, receive_sizes) {
    attach_board();
    up();
    for (int len : {60, 213, 214, 1517, 1518}) {
        SCOPED_TRACE(len);
        const auto f = frame(len, static_cast<uint8_t>(len));
        EXPECT_EQ(rx(f), 1);
        ASSERT_EQ(ether().input.size(), 1u);
        expect_frame_up(ether().input[0], f);
        EXPECT_EQ((ether().input[0]->m_flags & M_EXT) != 0, len >= 214);
        EXPECT_TRUE(chip.rx.empty());
        free_input();
    }
    for (uint16_t len : {1519, 2047, 4000}) {
        SCOPED_TRACE(len);
        hosted::console_clear();
        EXPECT_EQ(rx(frame(100), len), 1);
        EXPECT_TRUE(ether().input.empty());
        EXPECT_EQ(hosted::console_text(), "cs0: invalid packet length\n");
        EXPECT_TRUE(chip.rx.empty()) << "frame not skipped";
    }
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 0u);
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 5u);
    // Errored frames: counted, named under the debug flag, skipped.
    if_flags_set(ifp, IFF_DEBUG);
    struct {
        uint16_t ev;
        const char* line;
    } errs[] = {
        {ISQ_RX_EVENT | RX_EVENT_RUNT, "cs0: runt\n"},
        {ISQ_RX_EVENT | RX_EVENT_CRC_ERR, "cs0: CRC error\n"},
        {ISQ_RX_EVENT | RX_EVENT_CRC_ERR | RX_EVENT_DRIBBLE, "cs0: alignment error\n"},
        {ISQ_RX_EVENT | RX_EVENT_X_DATA, "cs0: extra data\n"},
        {ISQ_RX_EVENT, "cs0: implied skip\n"},
    };
    for (auto& e : errs) {
        hosted::console_clear();
        EXPECT_EQ(event(e.ev), 1);
        EXPECT_EQ(hosted::console_text(), e.line);
    }
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 5u);
}

// Early receive: the frame copied while its count grows; a count past a frame's size, or
// one that holds still, ends the copy with the frame skipped as an input error.
TEST_F(cs_test, early_receive_past_the_room) {
    attach_board();
    up();
    const auto f = frame(300, 7);
    chip.rx.push_back({RX_EVENT_RX_OK | ISQ_RX_EVENT, 300, f});
    chip.byte_counts = {64, 200, 300, 0};
    EXPECT_EQ(event(ISQ_BUFFER_EVENT | BUF_EVENT_RX_128), 1);
    ASSERT_EQ(ether().input.size(), 1u);
    expect_frame_up(ether().input[0], f);
    free_input();
    chip.rx.clear();

    struct {
        const char* name;
        std::deque<uint16_t> counts;
    } bad[] = {
        {"beyond the frame size, then done", {512, 1400, 1519, 0}},
        {"beyond the cluster's room, then done", {1000, 2047, 0}},
        {"holding still", {100}},
    };
    uint32_t ierrors = 0;
    for (auto& c : bad) {
        SCOPED_TRACE(c.name);
        chip.rx.push_back({RX_EVENT_RX_OK | ISQ_RX_EVENT, 2047, frame(2047)});
        chip.byte_counts = c.counts;
        const int skips = chip.skips;
        EXPECT_EQ(event(ISQ_BUFFER_EVENT | BUF_EVENT_RX_DEST), 1);
        EXPECT_TRUE(ether().input.empty());
        EXPECT_EQ(ifp->if_data.ifi_ierrors, ++ierrors);
        EXPECT_EQ(chip.skips, skips + 1);
        chip.rx.clear();
    }
}

// Transmit: the bid, the frame as words (1, 1, 1 is one word of bytes 1 and 2 and one
// with high byte 0), one frame in the chip at a time, 16 collisions counted as 16, a bid
// error and a bid that never succeeds dropped as output errors.
TEST_F(cs_test, transmit_bids_chains_and_collisions) {
    attach_board();
    up();
    const auto bytes = send_bytes(packet({1, 1, 1}, 0x10));
    ASSERT_EQ(chip.sent.size(), 1u);
    EXPECT_EQ(chip.sent[0], bytes);
    EXPECT_EQ(chip.txbuf.size(), 0u);
    EXPECT_EQ(chip.tx_lens.back(), 3);
    EXPECT_EQ(chip.tx_cmds.back(), 0x0080);
    // One frame at a time: the next waits for the transmit event.
    send(packet({100}));
    EXPECT_EQ(chip.sent.size(), 1u);
    EXPECT_EQ(event(ISQ_TX_EVENT | TX_EVENT_16_COLL | 0x7800), 1);
    EXPECT_EQ(chip.sent.size(), 2u);
    EXPECT_EQ(ifp->if_data.ifi_collisions, 16u);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_EQ(event(ISQ_TX_EVENT | (3 << 11)), 1);
    EXPECT_EQ(ifp->if_data.ifi_collisions, 19u);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 2u);
    // Odd chains through the word assembly.
    for (auto lens : {std::vector<int>{13, 50, 1, 2, 77}, {2, 3, 1, 200}}) {
        const auto b = send_bytes(packet(lens, 5));
        EXPECT_EQ(chip.sent.back(), b);
        EXPECT_EQ(event(ISQ_TX_EVENT), 1);
    }
    // A bid error drops the frame; the loop goes on.
    chip.bus_st = {BUS_ST_TX_BID_ERR, BUS_ST_RDY4TXNOW};
    const size_t sent = chip.sent.size();
    send(packet({60}));
    send(packet({61}));
    EXPECT_THAT(hosted::console_text(), HasSubstr("cs0: transmit bid error (too big)"));
    EXPECT_EQ(chip.sent.size(), sent + 1);
    EXPECT_EQ(event(ISQ_TX_EVENT), 1);
    // Never ready: 101 bids, the frame dropped, the rest left for later.
    chip.bus_st = {0};
    const size_t bids = chip.tx_cmds.size();
    send(packet({60}));
    EXPECT_EQ(chip.tx_cmds.size(), bids + 101);
    EXPECT_EQ(sc->sc_txbusy, 0);
    EXPECT_EQ(chip.sent.size(), sent + 1);
}

// The adaptive start: underruns move to the worse row (0, 1, 2, 2); 5000 bids without one
// return to row 1, 50000 more to row 0.
TEST_F(cs_test, transmit_early_rows) {
    attach_board();
    up();
    for (int want : {1, 2, 2}) {
        EXPECT_EQ(event(ISQ_BUFFER_EVENT | BUF_EVENT_TX_UNDR), 1);
        EXPECT_EQ(sc->sc_xe_ent, want);
    }
    EXPECT_EQ(sc->sc_xe_togo, 5000);
    EXPECT_EQ(sc->sc_txbusy, 0);
    sc->sc_xe_togo = 1;
    send(packet({60}));
    EXPECT_EQ(chip.tx_cmds.back(), 0x00c0) << "row 2's command";
    EXPECT_EQ(sc->sc_xe_ent, 1);
    EXPECT_EQ(sc->sc_xe_togo, 50000);
    EXPECT_EQ(event(ISQ_TX_EVENT), 1);
    sc->sc_xe_togo = 1;
    send(packet({60}));
    EXPECT_EQ(chip.tx_cmds.back(), 0x0040);
    EXPECT_EQ(sc->sc_xe_ent, 0);
}

// DMA receive: the buffer set up on a 16-bit channel, frames taken from it across its end,
// frames that arrive during a batch taken in the same call, a length above 1518 resetting
// the interface.
TEST_F(cs_test, dma_wrap_and_1519) {
    eeprom(0);
    ASSERT_NE(attach_isa(cs_port, LOC_ANY, 0, LOC_ANY, 6), nullptr);
    ASSERT_TRUE(sc->sc_cfgflags & CFGFLG_DMA_MODE);
    up();
    chip.dma_write = 0;
    EXPECT_EQ(chip.reg(PKTPG_RX_CFG), RX_CFG_ALL_IE | RX_CFG_RX_DMA_ONLY);
    EXPECT_EQ(chip.reg(PKTPG_BUS_CTL) & (BUS_CTL_DMA_BURST | BUS_CTL_DMA_SIZE), BUS_CTL_DMA_BURST);
    EXPECT_EQ(chip.reg(PKTPG_DMA_CHANNEL), 1);
    EXPECT_EQ(dmarec.ch[6].mode & 0x10, 0x10) << "not auto-initialising";
    EXPECT_FALSE(dmarec.ch[6].masked);

    // Up to 200 bytes before the end, then a frame across it.
    chip.dma_write = CS8900_DMASIZE - 200;
    isc->sc_dmacur = isc->sc_dmabase + chip.dma_write;
    const auto f1 = frame(1518, 1);
    chip.dma_frame(f1);
    int calls = 0;
    chip.on_dma_count = [&] {
        if (++calls == 2) chip.dma_frame(frame(64, 2));
    };
    EXPECT_EQ(event(ISQ_BUFFER_EVENT | BUF_EVENT_RX_DMA), 1);
    ASSERT_EQ(ether().input.size(), 2u);
    expect_frame_up(ether().input[0], f1);
    expect_frame_up(ether().input[1], frame(64, 2));
    free_input();
    chip.on_dma_count = nullptr;

    // A bad frame: counted and passed over, its bytes too.
    chip.dma_frame(frame(40), ISQ_RX_EVENT | RX_EVENT_CRC_ERR);
    chip.dma_frame(frame(50, 3));
    EXPECT_EQ(event(ISQ_BUFFER_EVENT | BUF_EVENT_RX_DMA), 1);
    ASSERT_EQ(ether().input.size(), 1u);
    expect_frame_up(ether().input[0], frame(50, 3));
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
    free_input();

    // 1519 in the buffer: out of sync, the interface restarted from the buffer's start.
    const int resets = chip.resets;
    chip.dma_frame(frame(100), RX_EVENT_RX_OK | ISQ_RX_EVENT, 1519);
    EXPECT_EQ(event(ISQ_BUFFER_EVENT | BUF_EVENT_RX_DMA), 1);
    EXPECT_THAT(hosted::console_text(), HasSubstr("cs0: cs_process_rx_dma: DMA buffer out of sync about to reset\n"));
    EXPECT_TRUE(ether().input.empty());
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 2u);
    EXPECT_GT(chip.resets, resets);
    EXPECT_EQ(isc->sc_dmacur, isc->sc_dmabase);
    // A count that never drains: one event takes a bounded number of batches.
    chip.dma_write = 0;
    chip.on_dma_count = [&] { chip.dma_frame(frame(60)); };
    EXPECT_EQ(event(ISQ_BUFFER_EVENT | BUF_EVENT_RX_DMA), 1);
    EXPECT_GT(ether().input.size(), 1u);
    EXPECT_LT(ether().input.size(), 100u);
    chip.on_dma_count = nullptr;
}

// DMA channels: none or an 8-bit one leaves programmed I/O with its line.
TEST_F(cs_test, dma_channel_choices) {
    for (auto [drq, line] : {std::pair{LOC_ANY, "cs0: DMA channel unspecified, not using DMA\n"},
                             {3, "cs0: invalid DMA channel, not using DMA\n"}}) {
        eeprom(0);
        ASSERT_NE(attach_isa(cs_port, LOC_ANY, 0, LOC_ANY, drq), nullptr);
        EXPECT_THAT(hosted::console_text(), HasSubstr(line));
        EXPECT_FALSE(sc->sc_cfgflags & CFGFLG_DMA_MODE);
        up();
        EXPECT_EQ(rx(frame(80)), 1);
        EXPECT_EQ(ether().input.size(), 1u);
        next_case();
    }
}

// Init, stop, media status and the power hook.
TEST_F(cs_test, init_stop_and_status) {
    attach_board();
    up();
    EXPECT_EQ(chip.reg(PKTPG_TX_CFG), TX_CFG_ALL_IE);
    EXPECT_EQ(chip.reg(PKTPG_RX_CFG), RX_CFG_ALL_IE);
    EXPECT_EQ(chip.reg(PKTPG_INT_NUM), 0) << "IRQ 10 is code 0";
    EXPECT_EQ(chip.reg(PKTPG_LINE_CTL) & (LINE_CTL_RX_ON | LINE_CTL_TX_ON), LINE_CTL_RX_ON | LINE_CTL_TX_ON);
    EXPECT_TRUE(chip.reg(PKTPG_BUS_CTL) & BUS_CTL_INT_ENBL);
    ifmediareq req{};
    cs_mediastatus(ifp, &req);
    EXPECT_EQ(req.ifm_status, int32_t(IFM_AVALID | IFM_ACTIVE));
    EXPECT_EQ(event(ISQ_TX_EVENT | TX_EVENT_LOSS_CRS), 1);
    cs_mediastatus(ifp, &req);
    EXPECT_EQ(req.ifm_status, int32_t(IFM_AVALID));
    stop(0);
    EXPECT_EQ(chip.reg(PKTPG_BUS_CTL), 0);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    // A reset that never ends: init fails with its line.
    chip.reset_sticks = true;
    EXPECT_EQ(init(), EIO);
    EXPECT_THAT(hosted::console_text(), HasSubstr("cs0: unable to reset chip\n"));
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    chip.reset_sticks = false;
    cs_power(PWR_RESUME, sc);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    cs_power(PWR_SUSPEND, sc);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
}

}  // namespace
}  // namespace cstest
