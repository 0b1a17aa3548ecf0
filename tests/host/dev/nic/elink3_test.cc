// The ep driver's attach side: the ID-port scan and the three front ends, the self-test of
// the transmit threshold, the EEPROM, the media lists, selection and status, init, stop,
// the ioctl and the shutdown hook, over the card models of ep_model.h.
#include "tests/host/dev/nic/ep_fixture.h"

#include "tests/host/support/intr_model.h"

#include "bus/isa/isapnpvar.h"
#include "dev/nic/elink.h"
#include "net/if.h"
#include "net/if_var.h"

namespace eptest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ep_test = ep_fixture;

// The ID port: the cards are found by contention, activated at their EEPROM's base, and
// handed to the rows that ask for them; IRQ 2 is offered as 9; one global reset per bus
// even when another driver's probe reset the port first.
TEST_F(ep_test, id_port_scan_two_locations_one_reset_per_bus) {
    isa_cards({elink_3c509(0x300, 10), elink_3c509(0x280, 2)});
    // The 3C507 or token-ring probe ran first on this bus.
    {
        bus_space_handle h;
        ASSERT_EQ(i386_memio_map(I386_BUS_SPACE_IO, ELINK_ID_PORT, 1, 0, &h), 0);
        elink_reset(I386_BUS_SPACE_IO, h, 0);
        i386_memio_unmap(I386_BUS_SPACE_IO, h, 1);
    }
    ASSERT_NE(attach_isa(0x300), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ep0 at isa0 port 0x300-0x30f irq 10: 3Com 3C509 Ethernet\n"));
    EXPECT_EQ(ep_isa_ncards, 2);
    EXPECT_EQ(id_port.cards[0].activations, 1);
    EXPECT_EQ(id_port.cards[1].activations, 1);
    EXPECT_EQ(id_port.global_resets, 1);
    EXPECT_EQ(nictest::isa_intr_on(10).fun, ep_intr);
    EXPECT_EQ(nictest::isa_intr_on(10).type, IST_EDGE);
    TearDown();
    // The wildcard row gets the card left, its IRQ 2 as 9; the scan is not repeated.
    hosted::console_clear();
    const size_t before = hosted::port_writes().size();
    sc = nullptr;
    ASSERT_NE(attach_isa(LOC_ANY, LOC_ANY, 1), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ep1 at isa0 port 0x280-0x28f irq 9: 3Com 3C509 Ethernet\n"));
    int id_writes = 0;
    for (size_t i = before; i < hosted::port_writes().size(); ++i)
        if (hosted::port_writes()[i].port == ELINK_ID_PORT) ++id_writes;
    EXPECT_EQ(id_writes, 0) << "the ID port scanned again";
    // No third card.
    EXPECT_EQ(attach_isa(LOC_ANY, LOC_ANY, 2), nullptr);
}

// What the scan skips: another manufacturer, another 3Com model (with its line), a 3C509B
// in Plug-and-Play mode (with its line); a row asking for a base or IRQ no card has.
TEST_F(ep_test, id_port_scan_skips) {
    elink_isa_card other = elink_3c509(0x300, 10);
    other.words[EEPROM_MFG_ID] = 0x1234;
    elink_isa_card model = elink_3c509(0x310, 10, 0x5920);
    elink_isa_card pnp_mode = elink_3c509(0x320, 10, 0x5091);
    pnp_mode.words[EEPROM_PNP_16] = 0x2083;
    pnp_mode.words[EEPROM_PNP_19] = 0x0008;
    pnp_mode.words[EEPROM_PNP_20] = 0x0001;
    // c = (w23 & 0xff) ^ w19 ^ w20 ^ w21 ^ w22 folded to a byte must be 0.
    pnp_mode.words[EEPROM_PNP_21] = 0x0009;
    pnp_mode.words[EEPROM_PNP_22] = 0;
    pnp_mode.words[EEPROM_PNP_23] = 0;
    isa_cards({pnp_mode});
    EXPECT_EQ(attach_isa(), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("3COM 3C509B Ethernet card in PnP mode\n"));
    EXPECT_EQ(ep_isa_ncards, 0);
    EXPECT_EQ(id_port.cards[0].activations, 0);
    EXPECT_EQ(id_port.cards[0].tag, 1) << "the card left tagged";
    next_case();

    isa_cards({other});
    EXPECT_EQ(attach_isa(), nullptr);
    EXPECT_EQ(ep_isa_ncards, 0);
    EXPECT_EQ(hosted::console_text(), "");
    next_case();

    isa_cards({model});
    EXPECT_EQ(attach_isa(), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ep_isa_probe: ignoring model 5920\n"));
    next_case();

    isa_cards({elink_3c509(0x300, 10)});
    EXPECT_EQ(attach_isa(0x280), nullptr);
    EXPECT_EQ(attach_isa(0x300, 11), nullptr);
    EXPECT_EQ(ep_isa_cards[0].available, 1) << "a refused row took the card";
    EXPECT_NE(attach_isa(0x300, 10), nullptr);
    next_case();

    // The ID port already taken.
    bus_space_handle h;
    ASSERT_EQ(i386_memio_map(I386_BUS_SPACE_IO, ELINK_ID_PORT, 1, 0, &h), 0);
    isa_cards({elink_3c509(0x300, 10)});
    EXPECT_EQ(attach_isa(), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ep_isa_probe: can't map Etherlink ID port\n"));
}

// The ID sequence: 255 bytes from 0xff, each the last shifted left, XORed with the
// polynomial when bit 7 was set.
TEST_F(ep_test, id_sequence_bytes) {
    hosted::ports_reset();
    elink_idseq(I386_BUS_SPACE_IO, 0x100, 0xcf);
    const auto& w = hosted::port_writes();
    ASSERT_EQ(w.size(), 255u);
    EXPECT_EQ(w[0].value, 0xffu);
    EXPECT_EQ(w[1].value, 0x31u);
    EXPECT_EQ(w[2].value, 0x62u);
    EXPECT_EQ(w[3].value, 0xc4u);
    EXPECT_EQ(w[4].value, 0x47u);
    for (size_t i = 1; i < w.size(); ++i)
        EXPECT_EQ(w[i].value, elink_idseq_next(static_cast<uint8_t>(w[i - 1].value), 0xcf)) << i;
}

// The attach lines of a 3C509, the address from the EEPROM, the FIFO line and the media.
TEST_F(ep_test, isa_attach_lines_and_media_from_config) {
    struct {
        const char* name;
        uint16_t conn;
        int defport;                       // EEPROM word 8 bits 14-15
        const char* line;
        uint32_t selected;
    } cases[] = {
        {"all three, default AUI", IS_UTP | IS_AUI | IS_BNC, 1,
         "ep0: 10baseT, 10base5, 10base2 (default 10base5)\n", IFM_ETHER | IFM_10_5},
        {"default port missing: the first reported", IS_UTP | IS_BNC, 1,
         "ep0: 10baseT, 10base2 (default 10baseT)\n", IFM_ETHER | IFM_10_T},
        {"coax only", IS_BNC, 0, "ep0: 10base2 (default 10base2)\n", IFM_ETHER | IFM_10_2},
        {"none", 0, 0, "ep0: no media present!\n", IFM_ETHER | IFM_NONE},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        elink_isa_card k = elink_3c509(0x300, 10);
        k.words[EEPROM_ADDR_CFG] = static_cast<uint16_t>(k.words[EEPROM_ADDR_CFG] | c.defport << 14);
        isa_cards({k});
        cards[0]->config_ctrl = c.conn;
        cards[0]->internal_lo = 0x0001 | CONFIG_RAMWIDTH;
        cards[0]->internal_hi = 0x0002;
        ASSERT_NE(attach_isa(), nullptr);
        EXPECT_THAT(hosted::console_text(),
                    HasSubstr(std::string("ep0 at isa0 port 0x300-0x30f irq 10: 3Com 3C509 Ethernet\n"
                                          "ep0: address 52:54:00:12:34:56, 16KB word-wide FIFO, 1:1 Rx:Tx split\n") +
                              c.line));
        EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, c.selected);
        EXPECT_EQ(sc->ep_pktlenshift, 0);
        EXPECT_EQ(cards[0]->window(), 1);
        // Media none: every initialisation says the interface is disabled.
        hosted::console_clear();
        if_flags_set(ifp, IFF_UP);
        ASSERT_EQ(init(), 0);
        EXPECT_EQ(hosted::console_text(), c.conn == 0 ? "ep0: interface disabled\n" : "");
        next_case();
    }
}

// The transmit-available self-test: 0x7ff or 0x7fc read back count bytes, 0x1ffc 4-byte
// units (every threshold then shifted: 1600 becomes 400); anything else disables the card
// with its line, and the front end withdraws the interrupt.
TEST_F(ep_test, threshold_self_test) {
    struct {
        const char* name;
        int shift;
        uint16_t mask;
        int fixed;
        int want_shift;                    // -1: refused
    } cases[] = {
        {"exact", 0, 0xffff, -1, 0},
        {"low bits dropped", 0, 0xfffc, -1, 0},
        {"4-byte units", 2, 0xffff, -1, 2},
        {"garbage", 0, 0xffff, 0x1234, -1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        pci_card = std::make_unique<ep_card>(pci_base);
        pci_card->set_address(board_address);
        pci_card->readback_shift = c.shift;
        pci_card->readback_mask = c.mask;
        pci_card->readback_fixed = c.fixed;
        pci_card->reset_options = 0x08;
        pci_card->attach();
        device* d = attach_pci(0x5900);
        ASSERT_NE(d, nullptr);
        if (c.want_shift < 0) {
            EXPECT_THAT(hosted::console_text(),
                        HasSubstr("ep0: wrote 0x7ff to TX_AVAIL_THRESH, read back 0x1234. Interface disabled\n"));
            EXPECT_EQ(ifunit("ep0"), nullptr);
            EXPECT_EQ(line_handlers[nictest::board_irq], nullptr) << "the handler stays established";
            next_case();
            continue;
        }
        EXPECT_EQ(sc->ep_pktlenshift, c.want_shift);
        EXPECT_EQ(card().commands.back() & 0xffff, TX_RESET);
        EXPECT_EQ(card().avail_arg, 1600 >> c.want_shift) << "threshold 1600 in the chip's units";
        up();
        // A frame that does not fit asks for its space in the same units.
        card().free_tx = 100;
        send(packet({200}));
        EXPECT_EQ(card().avail_arg, (200 + 4) >> c.want_shift);
        EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
        next_case();
    }
}

// The ISA front end refuses an unknown product; after a failed self-test no interrupt is
// established (ISA) or it is withdrawn (Plug-and-Play).
TEST_F(ep_test, failed_config_withdraws_the_interrupt) {
    isa_cards({elink_3c509(0x300, 10)});
    cards[0]->readback_fixed = 0;
    device* d = attach_isa();
    ASSERT_NE(d, nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("Interface disabled\n"));
    EXPECT_EQ(nictest::isa_intr_on(10).handlers, 0);
    next_case();

    auto refuse = std::make_unique<ep_card>(0x280);
    refuse->readback_fixed = 0;
    refuse->attach();
    isapnp_attach_args ipa{};
    strcpy(ipa.ipa_devlogic, "TCM5090");
    ipa.ipa_iot = I386_BUS_SPACE_IO;
    ipa.ipa_memt = I386_BUS_SPACE_MEM;
    ipa.ipa_ic = nictest::isa_ic();
    ipa.ipa_nio = 1;
    ipa.ipa_io[0].minbase = ipa.ipa_io[0].maxbase = 0x280;
    ipa.ipa_io[0].length = 16;
    ipa.ipa_nirq = 1;
    ipa.ipa_irq[0].bits = 1u << 10;
    ipa.ipa_irq[0].flags = 0x01;
    static constexpr int16_t none[] = {-1};
    ep_cd = {nullptr, "ep", DV_IFNET, 0};
    row = {&ep_isapnp_ca, &ep_cd, 0, FSTATE_STAR, locs_, 0, none, nullptr};
    ASSERT_NE(config_attach(nictest::isa_bus(), &row, &ipa, nullptr), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("Interface disabled\n"));
    EXPECT_EQ(nictest::isa_intr_on(10).handlers, 0) << "the handler stays established";
}

// The Plug-and-Play front end: its six IDs, TCM5051 as family 4 (MII forced, window-1
// registers 0x10 higher, the EEPROM at 0x200a), the others as family 0.
TEST_F(ep_test, isapnp_ids_and_families) {
    for (const char* id : {"TCM5051", "TCM5090", "TCM5091", "TCM5094", "TCM5095", "TCM5098"}) {
        isapnp_attach_args ipa{};
        strcpy(ipa.ipa_devlogic, id);
        EXPECT_EQ(ep_isapnp_match(nullptr, nullptr, &ipa), 1) << id;
    }
    isapnp_attach_args other{};
    strcpy(other.ipa_devlogic, "TCM5920");
    EXPECT_EQ(ep_isapnp_match(nullptr, nullptr, &other), 0);

    ASSERT_NE(attach_isapnp("TCM5090"), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ep0 at isa0\nep0: 3Com 3C509B EtherLink III Ethernet\n"
                                                  "ep0: address 52:54:00:12:34:56"));
    EXPECT_EQ(sc->ep_chipset, ELINK_CHIPSET_3C509);
    EXPECT_EQ(sc->ep_flags & ELINK_FLAGS_MII, 0u);
    EXPECT_EQ(nictest::isa_intr_on(10).fun, ep_intr);
    next_case();

    phys.add(0, 0x0000, 0x0000, 0x7809).set_link(true);
    auto bb_bus = &phys;
    ASSERT_NE(attach_isapnp("TCM5051"), nullptr);
    (void)bb_bus;
    EXPECT_EQ(sc->ep_chipset, ELINK_CHIPSET_CORKSCREW);
    EXPECT_TRUE(sc->ep_flags & ELINK_FLAGS_MII);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ep0: address 52:54:00:12:34:56"));
    // Without a PHY on its lines: media none.
    EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, IFM_ETHER | IFM_NONE);
    up();
    card().receive(nictest::nic_fixture::frame(64, 1));
    EXPECT_EQ(intr(), 1);
    ASSERT_EQ(ether().input.size(), 1u);
    send(packet({60}));
    ASSERT_EQ(card().sent.size(), 1u);
    EXPECT_EQ(card().sent[0].len, 60);
}

// PCI: the product table (family, flags, name); the 3c59x media from the reset options,
// the configured transceiver's half-duplex row the default; the 3c905-TX reaches its PHY
// through the bit-banged lines of window 4.
TEST_F(ep_test, pci_products_and_media) {
    for (const ep_pci_product* p = ep_pci_products; p->epp_name != nullptr; ++p) {
        make_function(p->epp_prodid, 0, -1, PCI_FLAGS_IO_ENABLED, 0x10b7);
        EXPECT_EQ(ep_pci_match(nullptr, nullptr, &pa), 1) << p->epp_name;
    }
    make_function(0x9055, 0, -1, PCI_FLAGS_IO_ENABLED, 0x10b7);
    EXPECT_EQ(ep_pci_match(nullptr, nullptr, &pa), 0);
    make_function(0x5900, 0, -1, PCI_FLAGS_IO_ENABLED, 0x10b8);
    EXPECT_EQ(ep_pci_match(nullptr, nullptr, &pa), 0);

    struct {
        const char* name;
        uint16_t product;
        uint8_t options;
        int configured;
        const char* line;
        uint32_t selected;
    } cases[] = {
        {"3c590, 10baseT configured", 0x5900, 0x38, EPMEDIA_10BASE_T,
         "ep0: 10baseT, 10baseT-FDX, 10base5, 10base2 (default 10baseT)\n", IFM_ETHER | IFM_10_T},
        {"3c595-TX, 100baseTX configured", 0x5950, 0x0a, EPMEDIA_100BASE_TX,
         "ep0: 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX (default 100baseTX)\n", IFM_ETHER | IFM_100_TX},
        {"configured transceiver absent", 0x5900, 0x30, EPMEDIA_10BASE_T,
         "ep0: 10base5, 10base2 (default 10base5)\n", IFM_ETHER | IFM_10_5},
        {"3c900-COMBO without MII", 0x9001, 0x41, EPMEDIA_100BASE_T4,
         "ep0: manual, 100baseT4 (default 100baseT4)\n", IFM_ETHER | IFM_100_T4},
        {"no options", 0x5900, 0x80, 0, "ep0: no media present!\n", IFM_ETHER | IFM_NONE},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        pci_card = std::make_unique<ep_card>(pci_base);
        pci_card->set_address(board_address);
        pci_card->reset_options = c.options;
        pci_card->internal_hi = static_cast<uint16_t>(c.configured << 4);
        pci_card->attach();
        ASSERT_NE(attach_pci(c.product), nullptr);
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.line));
        EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, c.selected);
        EXPECT_EQ(sc->bustype, ELINK_BUS_PCI);
        EXPECT_TRUE(pci.funcs.begin()->second.regs[PCI_COMMAND_STATUS_REG / 4] & PCI_COMMAND_MASTER_ENABLE);
        next_case();
    }

    // 3c905-TX: the PHY found through the bit-banged lines, auto selected, the transceiver
    // field set to MII at init, duplex from the PHY.
    phys.add(24, 0x0000, 0x0000, 0x7809).set_link(true);
    ASSERT_NE(attach_pci(0x9050), nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr(": 3Com 3c905-TX 10/100 Ethernet\n"));
    EXPECT_THAT(hosted::console_text(), HasSubstr("ukphy0 at ep0 phy 24"));
    EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, IFM_ETHER | IFM_AUTO);
    EXPECT_EQ(card().window(), 1);
    up();
    EXPECT_EQ((card().internal_hi & CONFIG_MEDIAMASK) >> 4, EPMEDIA_MII);
    sc->sc_mii.mii_media_active = IFM_ETHER | IFM_100_TX | IFM_FDX;
    ep_mii_statchg(&sc->sc_dev);
    EXPECT_TRUE(card().mac_control & MAC_CONTROL_FDX);
    EXPECT_EQ(card().window(), 1);
}

// Selecting each medium programs window 4 and the port: families 0 and 4 through the
// address configuration's top bits, the PCI families through the transceiver field and
// MAC control's duplex bit. Media status: not enabled reads none without touching the
// card; PCI families report the link from window 4.
TEST_F(ep_test, media_selection_and_status) {
    pci_card = std::make_unique<ep_card>(pci_base);
    pci_card->set_address(board_address);
    pci_card->reset_options = 0x3f;
    pci_card->attach();
    ASSERT_NE(attach_pci(0x5950), nullptr);
    up();
    struct {
        uint32_t media;
        uint16_t media_reg;
        int port;
        bool fdx;
    } pcases[] = {
        {IFM_ETHER | IFM_10_T | IFM_FDX, MEDIA_TP, EPMEDIA_10BASE_T, true},
        {IFM_ETHER | IFM_10_5, SQE_ENABLE, EPMEDIA_AUI, false},
        {IFM_ETHER | IFM_10_2, 0, EPMEDIA_10BASE_2, false},
        {IFM_ETHER | IFM_100_TX, LINKBEAT_ENABLE, EPMEDIA_100BASE_TX, false},
        {IFM_ETHER | IFM_100_FX, LINKBEAT_ENABLE, EPMEDIA_100BASE_FX, false},
    };
    for (auto& c : pcases) {
        SCOPED_TRACE(c.media);
        ifmedia_set(&sc->sc_mii.mii_media, c.media);
        card().mac_control = c.fdx ? 0 : MAC_CONTROL_FDX;
        card().commands.clear();
        {
            spl_guard s(IPL_NET);
            EXPECT_EQ(epsetmedia(sc), 0);
        }
        EXPECT_EQ(card().media_type, c.media_reg);
        EXPECT_EQ((card().internal_hi & CONFIG_MEDIAMASK) >> 4, c.port);
        EXPECT_EQ((card().mac_control & MAC_CONTROL_FDX) != 0, c.fdx);
        EXPECT_EQ(card().window(), 1);
        const bool started = std::find(card().commands.begin(), card().commands.end(), START_TRANSCEIVER) !=
                             card().commands.end();
        EXPECT_EQ(started, ifm_subtype(c.media) == IFM_10_2);
    }
    ifmediareq req{};
    card().link = true;
    ep_mediastatus(ifp, &req);
    EXPECT_EQ(req.ifm_status, int32_t(IFM_AVALID | IFM_ACTIVE));
    card().link = false;
    ep_mediastatus(ifp, &req);
    EXPECT_EQ(req.ifm_status, int32_t(IFM_AVALID));
    EXPECT_EQ(card().window(), 1);
    sc->enabled = 0;
    const size_t writes = hosted::port_writes().size();
    ep_mediastatus(ifp, &req);
    EXPECT_EQ(uint32_t(req.ifm_active), IFM_ETHER | IFM_NONE);
    EXPECT_EQ(req.ifm_status, 0);
    EXPECT_EQ(hosted::port_writes().size(), writes) << "the card was touched";
    sc->enabled = 1;
    next_case();

    // Family 0: the port code in the address configuration's bits 14-15.
    isa_cards({elink_3c509(0x300, 10)});
    cards[0]->config_ctrl = IS_UTP | IS_AUI | IS_BNC;
    ASSERT_NE(attach_isa(), nullptr);
    up();
    for (auto [media, port] : {std::pair{IFM_ETHER | IFM_10_2, 3}, {IFM_ETHER | IFM_10_5, 1}, {IFM_ETHER | IFM_10_T, 0}}) {
        ifmedia_set(&sc->sc_mii.mii_media, media);
        spl_guard s(IPL_NET);
        EXPECT_EQ(epsetmedia(sc), 0);
        EXPECT_EQ(card().address_cfg, (0x3f00 & 0x3fff) | port << 14);
    }
    ep_mediastatus(ifp, &req);
    EXPECT_EQ(req.ifm_status, 0) << "no link state on the ISA card";
}

// Init programs the card in its order: configuration control 0 then 1 (ISA only), the
// station address and a zero mask, the FIFOs reset, masks and the filter; stop undoes it.
TEST_F(ep_test, init_and_stop) {
    attach_3c509();
    up();
    ep_card& k = card();
    EXPECT_EQ(k.config_ctrl_writes, (std::vector<uint16_t>{0, 1}));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(k.station[i], board_address[i]);
        EXPECT_EQ(k.station_mask[i], 0);
    }
    EXPECT_EQ(k.intr_mask, EP_WATCHED_INTRS);
    EXPECT_EQ(k.rd0_mask, EP_WATCHED_INTRS);
    EXPECT_EQ(k.filter, FIL_INDIVIDUAL | FIL_BRDCST | FIL_MULTICAST);
    EXPECT_TRUE(k.rx_enabled && k.tx_enabled);
    EXPECT_EQ(k.window(), 1);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    for (mbuf* m : sc->mb) EXPECT_NE(m, nullptr) << "the reserve filled";
    // Promiscuous adds the filter bit.
    if_flags_set(ifp, IFF_PROMISC);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(k.filter, FIL_INDIVIDUAL | FIL_BRDCST | FIL_MULTICAST | FIL_PROMISC);
    stop(0);
    EXPECT_EQ(k.intr_mask, 0);
    EXPECT_EQ(k.filter, 0);
    EXPECT_FALSE(k.rx_enabled || k.tx_enabled);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    for (mbuf* m : sc->mb) EXPECT_EQ(m, nullptr) << "the reserve kept";
    // A command that never finishes still lets init end.
    k.busy_reads = -1;
    ASSERT_EQ(init(), 0);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
}

// The EEPROM: a busy bit that never clears gives 0 and its line; test mode its line.
TEST_F(ep_test, eeprom_not_ready) {
    struct {
        const char* name;
        int busy;
        bool test_mode;
        const char* line;
    } cases[] = {
        {"never ready", -1, false, "\nep0: eeprom failed to come ready\n"},
        {"test mode", 0, true, "\nep0: erase pencil mark!\n"},
        {"ready after 99 reads", 99, false, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        pci_card = std::make_unique<ep_card>(pci_base);
        pci_card->set_address(board_address);
        pci_card->reset_options = 0x08;
        pci_card->eeprom_busy_reads = c.busy;
        pci_card->eeprom_test_mode = c.test_mode;
        pci_card->attach();
        ASSERT_NE(attach_pci(0x5900), nullptr);
        const auto* lla = reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl));
        if (c.line != nullptr) {
            EXPECT_THAT(hosted::console_text(), HasSubstr(c.line));
            for (int i = 0; i < 6; ++i) EXPECT_EQ(lla[i], 0) << "an unready EEPROM reads zeros";
        } else {
            EXPECT_THAT(hosted::console_text(), Not(HasSubstr("eeprom")));
            EXPECT_EQ(memcmp(lla, board_address, 6), 0);
        }
        next_case();
    }
}

// The ioctl: media requests to the media list, multicast refused while disabled, a
// reset-needed answer re-initialises the card (also a stopped one); the watchdog and the
// shutdown hook.
TEST_F(ep_test, ioctl_watchdog_and_shutdown) {
    attach_3c509();
    ifreq ifr{};
    sc->enabled = 0;
    EXPECT_EQ(ioctl(SIOCADDMULTI, &ifr), EIO);
    EXPECT_TRUE(ether().ioctls.empty());
    sc->enabled = 1;
    ether().ioctl_result = ENETRESET;
    EXPECT_EQ(ioctl(SIOCADDMULTI, &ifr), 0);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING) << "a stopped interface re-initialised";
    ether().ioctl_result = 25;
    EXPECT_EQ(ioctl(SIOCSIFFLAGS, &ifr), 25);

    ifp->if_watchdog(ifp);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ep0: device timeout\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);

    card().commands.clear();
    ep_shutdown(sc);
    EXPECT_EQ(card().global_resets, 1);
    EXPECT_EQ(sc->enabled, 0);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    ep_shutdown(sc);
    EXPECT_EQ(card().global_resets, 1) << "a disabled card reset again";
}

}  // namespace
}  // namespace eptest
