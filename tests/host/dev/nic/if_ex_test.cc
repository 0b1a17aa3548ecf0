// The ex driver's PCI front end, attach, EEPROM, media (native and MII), filter and the
// power and detach hooks over the 3c90x register model.
#include "tests/host/dev/nic/ex_fixture.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "net/if.h"

namespace extest {
namespace {

using ::testing::HasSubstr;

using ex_attach_path = ex_fixture;

// A plain attach with the default board: the console lines come first, then the softc, the
// interface and the chip are compared with what attach should have left behind.
TEST_F(ex_attach_path, a_3c905b_tx_prints_its_lines_and_finds_the_internal_phy) {
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("ex0 (root): 3Com 3c905B-TX 10/100 Ethernet (rev. 0x30)\n"
                                                  "ex0: interrupting at irq 11\n"
                                                  "ex0: MAC address 52:54:00:12:34:56\n"
                                                  "ukphy0 at ex0 phy 24: "));
    ex_softc* c = core();
    // The core's copy of the product row's flags. The internal PHY bit 0x2 is among them, which is
    // why the PHY is reported at address 24.
    EXPECT_EQ(c->ex_conf, 0x7);
    EXPECT_EQ(c->ex_flags & EX_FLAGS_ATTACHED, EX_FLAGS_ATTACHED);
    // The value has bit 15 set, so it is compared as 16 bits: a signed short would widen to a
    // negative int and never equal 0x8822. Neither IFF_UP nor IFF_RUNNING is in it, as attach does
    // not start the interface.
    EXPECT_EQ(uint16_t(if_flags_of(ifp)), 0x8822);
    EXPECT_EQ(c->sc_ethercom.ec_capabilities & ETHERCAP_VLAN_MTU, uint32_t(ETHERCAP_VLAN_MTU));
    // The three checksum offloads are only offered here. if_capenable stays zero until somebody
    // turns them on.
    EXPECT_EQ(ifp->if_capabilities, uint64_t(IFCAP_CSUM_IPv4 | IFCAP_CSUM_TCPv4 | IFCAP_CSUM_UDPv4));
    EXPECT_EQ(ifp->if_capenable, 0u);
    EXPECT_EQ(memcmp(LLADDR(ifp->if_sadl), board_address, 6), 0);
    EXPECT_EQ(c->ex_mii.mii_media.ifm_cur->ifm_media, IFM_ETHER | IFM_AUTO);
    EXPECT_EQ(c->tx_start_thresh, 20);
    // One map each for the upload and the download descriptor block, then one per descriptor: 2 +
    // 256 + 128 = 386.
    EXPECT_EQ(dma.maps_live, 2 + EX_NDPD + EX_NUPD);
    // An armed descriptor counts twice, once for the mbuf and once for its cluster, so 128
    // descriptors make 256 live allocations.
    EXPECT_EQ(nettest::live_count(), size_t(2 * EX_NUPD)) << "128 armed clusters";
    EXPECT_NE(c->sc_sdhook, nullptr);
    EXPECT_NE(c->sc_powerhook, nullptr);
    // MII selected: bits 20-23 cleared, MII (0x40) and TX (0x02) or-ed in.
    EXPECT_EQ(chip.internal_config, 0x00600000u | 0x00800000u);
    // This row has no function status window, so there is no extra acknowledge to call. The 3c556
    // test below sees the pointer set.
    EXPECT_EQ(c->intr_ack, nullptr);
    // The upload list: every descriptor's cluster 2 bytes in, 2046 bytes, linked in order.
    for (int i = 0; i < EX_NUPD; ++i) {
        ex_upd* u = &c->sc_upd[i];
        // Bit 31 marks the last fragment and the rest is the length: 0x7fe is 2046, a 2048-byte
        // cluster less the 2 bytes skipped at its start. Those 2 bytes put the IP header, behind a
        // 14-byte Ethernet header, on a 4-byte boundary.
        ASSERT_EQ(u->upd_frags[0].fr_len, 0x800007feu);
        ASSERT_EQ(u->upd_pktstatus, 2046u);
        ASSERT_EQ(u->upd_frags[0].fr_addr, c->sc_rx_dmamaps[i]->dm_segs[0].ds_addr + 2);
        // The links are bus addresses, not pointers, as the chip follows them. Descriptor 127 ends
        // the list with 0.
        ASSERT_EQ(u->upd_nextptr, i + 1 < EX_NUPD ? UPD_DMADDR(c, &c->sc_rxdescs[i + 1]) : 0u);
    }
}

// Flag 0x2: the MII read answers PHY 24 only, with no bus cycle for another address.
TEST_F(ex_attach_path, the_internal_phy_flag_limits_reads_to_address_24) {
    // The 0x9055 row has the flag and the 0x9200 row does not, so each expectation below is
    // checked in both directions.
    for (uint16_t product : {0x9055, 0x9200}) {
        SCOPED_TRACE(product);
        ex_board b;
        b.product = product;
        // Both addresses answer on the bus. Without the flag the lower one, PHY 1, is found first;
        // with it the probe must pass over PHY 1 and land on 24.
        b.phys = {1, 24};
        attach(b);
        bool intphy = product == 0x9055;
        EXPECT_THAT(hosted::console_text(), HasSubstr("ukphy0 at ex0 phy " + std::string(intphy ? "24" : "1") + ": "));
        // The bit-bang log is measured before the read, so an unchanged size proves that the
        // refusal came before the bus was touched and was not just a PHY that failed to answer.
        size_t cycles = chip.mii_bb.log.size();
        EXPECT_EQ(ex_mii_readreg(&core()->sc_dev, 1, MII_PHYIDR1), intphy ? 0 : 0x0180);
        EXPECT_EQ(chip.mii_bb.log.size() == cycles, intphy) << "a bus cycle for PHY 1";
        EXPECT_EQ(ex_mii_readreg(&core()->sc_dev, 24, MII_PHYIDR1), 0x0180);
        ex_mii_writereg(&core()->sc_dev, 24, MII_ANAR, 0x01e1);
        EXPECT_EQ(phys.phys[24]->regs[MII_ANAR], 0x01e1);
        // The chip's registers are banked by window. Code that runs after a PHY access would hit
        // the wrong registers if the management window were left selected.
        EXPECT_EQ(chip.window, 1) << "window 1 after a management access";
        next_case();
    }
}

// The 3c556: function status window, LED and MII power inverted, EEPROM words from 0x30 with
// the wide read command, the reset with its argument.
TEST_F(ex_attach_path, a_3c556_gets_every_flag_of_its_row) {
    ex_board b;
    b.product = 0x6055;
    attach(b);
    ex_softc* c = core();
    EXPECT_EQ(c->ex_conf, 0x3f5);
    EXPECT_THAT(hosted::console_text(), HasSubstr("3Com 3c556 MiniPCI 10/100 Ethernet (rev. 0x30)\n"));
    EXPECT_THAT(hosted::console_text(), HasSubstr("ex0: MAC address 52:54:00:12:34:56\n"));
    // Three 16-bit words hold the six address bytes. Words 10 to 12 are read at 0x30 + 10 and up,
    // so with the 0x200 command the first is 0x23a; the 3c905B at the end of this test uses 0x80 +
    // 10 = 0x8a.
    ASSERT_EQ(chip.eeprom_commands.size(), 3u);
    EXPECT_EQ(chip.eeprom_commands[0], 0x200 + 0x30 + 10);
    EXPECT_EQ(chip.eeprom_commands[2], 0x200 + 0x30 + 12);
    // The mask takes both inversion bits together, so the check fails if either of them is
    // missing.
    EXPECT_EQ(chip.reset_options & 0x4010, 0x4010);
    EXPECT_EQ(chip.commands[0], 0x0010) << "the reset with its argument";
    EXPECT_EQ(c->intr_ack, ex_pci_intr_ack);
    ASSERT_FALSE(chip.func_writes.empty());
    // Attach itself already writes the acknowledge once through the second window, before any
    // interrupt has been taken.
    EXPECT_EQ(chip.func_writes.back(), 0x8000u);
    // Every interrupt is acknowledged through the window too.
    if_flags_set(ifp, IFF_UP);
    // The interface has to be running first, since an interrupt on a stopped one is not claimed
    // and would not reach the acknowledge.
    ASSERT_EQ(init(), 0);
    // Counted after init(), so that writes made during attach or init() are not taken for the one
    // the interrupt makes.
    size_t acks = chip.func_writes.size();
    chip.status = S_INTR_LATCH | S_UPD_STATS;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(chip.func_writes.size(), acks + 1);
    // A 3c905B reads its words from 0 with the old command.
    next_case();
    attach();
    EXPECT_EQ(chip.eeprom_commands[0], 0x80 + 10);
    EXPECT_EQ(chip.commands[0], 0x0000);
}

TEST_F(ex_attach_path, products_match_with_two_and_others_not_at_all) {
    // The table ends at the entry with a null name, and every row before it has to match under
    // vendor 0x10b7.
    for (const ex_pci_product* p = ex_pci_products; p->epp_name != nullptr; ++p) {
        make_function(static_cast<uint16_t>(p->epp_prodid), 0, -1, PCI_FLAGS_IO_ENABLED, 0x10b7);
        EXPECT_EQ(ex_pci_match(nullptr, nullptr, &pa), 2) << p->epp_name;
    }
    EXPECT_EQ(&ex_pci_products[18] - ex_pci_products, 18);
    EXPECT_STREQ(ex_pci_products[18].epp_name, "3c556B MiniPCI 10/100 Ethernet");
    // Differs from the 3c556 row's 0x3f5 in bit 0x80 alone, so a row copied from its neighbour
    // would be noticed here.
    EXPECT_EQ(ex_pci_products[18].epp_flags, 0x375);
    // Two ways to miss: first a different vendor, then the right vendor with a product that the
    // table does not list. Vendor and product have to agree together.
    make_function(0x9056, 0, -1, PCI_FLAGS_IO_ENABLED, 0x10b8);
    EXPECT_EQ(ex_pci_match(nullptr, nullptr, &pa), 0);
    make_function(0x9999, 0, -1, PCI_FLAGS_IO_ENABLED, 0x10b7);
    EXPECT_EQ(ex_pci_match(nullptr, nullptr, &pa), 0);
}

// D1 and D2 are left by writing the power state back to D0, and attach goes on. From D3 attach
// gives up, and nothing of the interface may remain.
TEST_F(ex_attach_path, power_states_are_woken_or_refused) {
    struct {
        int state;
        const char* message;
        bool attached;
    } cases[] = {
        {1, "ex0: waking up from power state D1\n", true},
        {2, "ex0: waking up from power state D2\n", true},
        {3, "ex0: unable to wake up from power state D3\n", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.state);
        ex_board b;
        b.pm_state = c.state;
        make_board(b);
        device* d = attach_root("ex");
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        // The interface can be looked up by name only if attach ran through to registering it, so
        // this tells a wake-up from a refusal.
        EXPECT_EQ(ifunit("ex0") != nullptr, c.attached);
        if (c.attached) {
            // Config offset 0x44 is the power management control register of this board, and its
            // low two bits are the state: 0 is D0.
            EXPECT_EQ(pci.at(0, 3, 0).regs[0x44 / 4] & 3, 0u);
            // This case attaches through attach_root(), so the fixture's sc and ifp are filled in
            // by hand. The cast relies on the generic device being at the start of the softc.
            sc = reinterpret_cast<ex_pci_softc*>(d);
            ifp = ex_ifp(core());
        } else {
            expect_attach_undone("ex0");
        }
        next_case();
    }
}

// Decision: a failed attach step undoes what came before it, the interrupt, the register
// mapping and the function status window included; the core is not left half made.
TEST_F(ex_attach_path, decision_failed_attach_disestablishes_its_interrupt_and_gives_everything_back) {
    // Each row names the model's counter to arm and which call of that kind fails. The upload
    // block is set up before the download block, hence 1 and 2. Map creations 1 and 2 belong to
    // those blocks, so tx map 0 is the 3rd, tx map 255 the 258th and rx map 5 the 264th. Error 12
    // is ENOMEM.
    nictest::dma_failure cases[] = {
        {"upload memory", &nictest::dma_model::fail_alloc, 1, "ex0: can't allocate upload descriptors, error = 12\n"},
        {"upload mapping", &nictest::dma_model::fail_map, 1, "ex0: can't map upload descriptors, error = 12\n"},
        {"upload map", &nictest::dma_model::fail_create, 1, "ex0: can't create upload desc. DMA map, error = 12\n"},
        {"upload load", &nictest::dma_model::fail_load, 1, "ex0: can't load upload desc. DMA map, error = 12\n"},
        {"download memory", &nictest::dma_model::fail_alloc, 2, "ex0: can't allocate download descriptors, error = 12\n"},
        {"download mapping", &nictest::dma_model::fail_map, 2, "ex0: can't map download descriptors, error = 12\n"},
        {"download map", &nictest::dma_model::fail_create, 2, "ex0: can't create download desc. DMA map, error = 12\n"},
        {"download load", &nictest::dma_model::fail_load, 2, "ex0: can't load download desc. DMA map, error = 12\n"},
        {"tx map 255", &nictest::dma_model::fail_create, 3 + 255, "ex0: can't create tx DMA map 255, error = 12\n"},
        {"rx map 5", &nictest::dma_model::fail_create, 3 + EX_NDPD + 5, "ex0: can't create rx DMA map 5, error = 12\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Armed through the member pointer before the attach, so that the count runs over the
        // calls which attach makes.
        dma.*c.counter = c.n;
        make_board();
        nictest::bar().second_unmaps = 0;
        attach_root("ex");
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        expect_attach_undone("ex0");
        EXPECT_EQ(nettest::live_count(), 0u) << "a cluster was kept";
        next_case();
    }
    // No cluster for descriptor 40.
    make_board();
    // Each descriptor takes two no-wait allocations. Descriptors 0 to 39 use up 80 of them, so
    // failing the 81st hits the first allocation for descriptor 40, and the 40 clusters already
    // armed have to be given back.
    nettest::fail_nowait(2 * 40 + 1);
    attach_root("ex");
    EXPECT_THAT(hosted::console_text(), HasSubstr("ex0: can't allocate or map rx buffers\n"));
    expect_attach_undone("ex0");
    EXPECT_EQ(nettest::live_count(), 0u);
    next_case();

    // Failures in the PCI front end, before the core is attached. The unmaps column follows the
    // order of the steps: nothing is mapped yet when the i/o space fails, while the two later
    // failures must give that mapping back.
    struct {
        const char* name;
        bool no_io, no_func, no_pin;
        const char* message;
        int unmaps;
    } steps[] = {
        {"i/o space", true, false, false, ": can't map i/o space\n", 0},
        {"function window", false, true, false, "ex0: unable to map function status window\n", 1},
        {"interrupt", false, false, true, "ex0: couldn't map interrupt\n", 1},
    };
    for (auto& s : steps) {
        SCOPED_TRACE(s.name);
        ex_board b;
        // The 3c556 is used because its row asks for the function status window; a board without
        // one would never reach the second step.
        b.product = 0x6055;
        make_board(b);
        nictest::bar().fails = s.no_io;
        nictest::bar().second_fails = s.no_func;
        // Interrupt pin 0 means that the function has no interrupt line, so mapping it fails.
        if (s.no_pin) pa.pa_intrpin = 0;
        attach_root("ex");
        EXPECT_THAT(hosted::console_text(), HasSubstr(s.message));
        EXPECT_EQ(nictest::bar().unmaps, s.unmaps);
        // Only the interrupt failure comes after the window was mapped, so only that case has a
        // second mapping to undo.
        EXPECT_EQ(nictest::bar().second_unmaps, s.no_pin ? 1 : 0) << "the function status window stays mapped";
        EXPECT_EQ(line_handlers[board_irq], nullptr);
        EXPECT_EQ(dma.maps_live, 0);
        EXPECT_EQ(ifunit("ex0"), nullptr);
        next_case();
    }
}

TEST_F(ex_attach_path, an_eeprom_that_stays_busy_reads_as_zero_after_a_bounded_wait) {
    // A count of -1 keeps the busy bit up for good, so the driver's own limit is what ends each
    // wait.
    chip.eeprom_busy_reads = -1;
    miitest::delay_reset();
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("\nex0: eeprom stays busy.\n"));
    // The failed read does not stop the attach: the words come back as zero and the address is
    // printed from them.
    EXPECT_THAT(hosted::console_text(), HasSubstr("ex0: MAC address 00:00:00:00:00:00\n"));
    // The sum of the delays asked for over the whole attach, not of a single wait, must stay below
    // two seconds.
    EXPECT_LT(miitest::delayed_usec(), 2000000u);
}

// Decision: a command that never completes is given up on after a bounded wait.
TEST_F(ex_attach_path, decision_a_command_that_never_completes_is_given_up_on) {
    chip.busy_reads = -1;
    miitest::delay_reset();
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("ex0: command never completed\n"));
    // All waits of the attach together stay below one second, so a dead chip cannot hang the boot.
    // The attach still completes, as the flag below shows.
    EXPECT_LT(miitest::delayed_usec(), 1000000u);
    EXPECT_EQ(core()->ex_flags & EX_FLAGS_ATTACHED, EX_FLAGS_ATTACHED);
}

using ex_media_path = ex_fixture;

TEST_F(ex_media_path, native_media_are_listed_in_table_order_with_the_configured_default) {
    // The options say which media exist, the transceiver number which one is the default. With
    // 0x38 and transceiver 3 the default is 10base2; transceiver 4 is 100baseTX, which 0x38 does
    // not offer, so the first medium listed, 10baseT, is taken. With 0x0a the same 4 is offered
    // and picks the half-duplex entry. No options at all leave IFM_NONE.
    struct {
        const char* name;
        uint16_t options;
        uint32_t transceiver;
        const char* line;
        uint32_t selected;
    } cases[] = {
        {"combo, coax default", 0x38, 3, "ex0: 10baseT, 10baseT-FDX, 10base5, 10base2, default 10base2\n", IFM_ETHER | IFM_10_2},
        {"combo, AUI default", 0x38, 1, "ex0: 10baseT, 10baseT-FDX, 10base5, 10base2, default 10base5\n", IFM_ETHER | IFM_10_5},
        {"default not offered", 0x38, 4, "ex0: 10baseT, 10baseT-FDX, 10base5, 10base2, default 10baseT\n", IFM_ETHER | IFM_10_T},
        {"TX, full duplex not default", 0x0a, 4, "ex0: 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX, default 100baseTX\n",
         IFM_ETHER | IFM_100_TX},
        {"T4", 0x01, 7, "ex0: 100baseT4, default 100baseT4\n", IFM_ETHER | IFM_100_T4},
        {"nothing", 0x00, 0, "ex0: no media present!\n", IFM_ETHER | IFM_NONE},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ex_board b;
        b.product = 0x9001;                // a 3c900-COMBO: native media
        b.media_options = c.options;
        // The transceiver field starts at bit 20: number 3 becomes 0x00300000.
        b.internal_config = c.transceiver << 20;
        b.phys = {};
        attach(b);
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.line));
        EXPECT_EQ(core()->ex_mii.mii_media.ifm_cur->ifm_media, c.selected);
        // The native list is built only when the MII flag is clear, so this confirms which of the
        // two paths made the line above.
        EXPECT_EQ(core()->ex_conf & EX_CONF_MII, 0);
        next_case();
    }
}

// Decision: every medium the list offers programs the chip, 100BASE-T4 like 100BASE-TX with
// its own transceiver; none reaches the "impossible" panic.
TEST_F(ex_media_path, decision_each_offered_native_medium_programs_status_and_transceiver) {
    // One row per medium with the registers it must leave. Full duplex changes only the MAC
    // control word, 0x20, and not the transceiver; only 10base2 needs the coax start command.
    struct {
        uint32_t media;
        uint16_t status;                   // media status written
        bool coax;
        int transceiver;
        uint16_t mac_control;
    } cases[] = {
        {IFM_ETHER | IFM_10_T, 0x00c0, false, 0, 0},
        {IFM_ETHER | IFM_10_T | IFM_FDX, 0x00c0, false, 0, 0x20},
        {IFM_ETHER | IFM_10_5, 0x0008, false, 1, 0},
        {IFM_ETHER | IFM_10_2, 0x0000, true, 3, 0},
        {IFM_ETHER | IFM_100_TX, 0x0080, false, 4, 0},
        {IFM_ETHER | IFM_100_TX | IFM_FDX, 0x0080, false, 4, 0x20},
        {IFM_ETHER | IFM_100_FX, 0x0080, false, 5, 0},
        {IFM_ETHER | IFM_MANUAL, 0x0000, false, 6, 0},
        {IFM_ETHER | IFM_100_T4, 0x0080, false, 7, 0},
    };
    ex_board b;
    b.product = 0x9004;
    // All the media bits except MII, which is 0x3f, so that the driver stays on the native path
    // and lists every other medium.
    b.media_options = 0x7f & ~ELINK_MEDIACAP_MII;
    b.phys = {};
    attach(b);
    // "manual" comes with the MII bit only: added here by hand.
    ifmedia_add(&core()->ex_mii.mii_media, IFM_ETHER | IFM_MANUAL, 6, nullptr);
    if_flags_set(ifp, IFF_UP);
    for (auto& c : cases) {
        SCOPED_TRACE(c.media);
        ifmedia_set(&core()->ex_mii.mii_media, c.media);
        // Filled with ones beforehand, so a bit that the driver fails to clear, or a write it
        // leaves out, shows up in the comparison.
        chip.media_status = 0xffff;
        chip.commands.clear();
        {
            spl_guard s(IPL_NET);              // as the media ioctl calls it
            ASSERT_EQ(ex_mediachange(ifp), 0);
        }
        EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING) << "re-initialised";
        EXPECT_EQ(chip.media_status, c.status);
        EXPECT_EQ(std::count(chip.commands.begin(), chip.commands.end(), ELINK_STARTCOAX), c.coax ? 1 : 0);
        EXPECT_EQ(std::count(chip.commands.begin(), chip.commands.end(), STOP_TRANSCEIVER), 2) << "stop, then set";
        EXPECT_EQ(chip.selected_transceiver(), c.transceiver);
        EXPECT_EQ(chip.mac_control, c.mac_control);
        ifmediareq req{};
        // Link beat is raised only after the written value was compared, as it would change it.
        // The status call must then report the medium read back from the chip, with the link
        // active.
        chip.media_status |= LINKBEAT_DETECT;
        ex_mediastatus(ifp, &req);
        EXPECT_EQ(uint32_t(req.ifm_active), c.media);
        EXPECT_EQ(req.ifm_status, int32_t(IFM_AVALID | IFM_ACTIVE));
    }
    EXPECT_THAT(hosted::console_text(), ::testing::Not(HasSubstr("impossible")));
}

// A 3c905-TX goes the MII way from its row even when its media options lack the MII bit;
// the MAC's duplex follows the PHY.
TEST_F(ex_media_path, mii_boards_select_the_mii_transceiver_and_follow_the_phy_duplex) {
    ex_board b;
    b.product = 0x9050;
    // The 10baseT and 100baseTX bits without MII (0x40), so the MII path can only come from the
    // product row.
    b.media_options = 0x000a;
    b.phys = {0};
    attach(b);
    EXPECT_EQ(core()->ex_conf & EX_CONF_MII, EX_CONF_MII);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ukphy0 at ex0 phy 0: "));
    EXPECT_EQ(chip.internal_config, 0x00800000u);
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(chip.selected_transceiver(), 6);
    // Full duplex goes first so that the second pass proves the bit is cleared again, not merely
    // left unset.
    for (bool fdx : {true, false}) {
        core()->ex_mii.mii_media_active = IFM_ETHER | IFM_100_TX | (fdx ? IFM_FDX : 0);
        // Called directly, as the MII layer does after a change. It takes the duplex from
        // mii_media_active, which is why that is set first.
        ex_mii_statchg(&core()->sc_dev);
        EXPECT_EQ(chip.mac_control & MAC_CONTROL_FDX, fdx ? MAC_CONTROL_FDX : 0);
    }
}

using ex_filter = ex_fixture;

// Bits: station address 0x01, all multicast 0x02, broadcast 0x04, promiscuous 0x08, hash 0x10.
// 01:00:5e:00:00:01 hashes to bit 0x63 of the 256 (the low byte of the big-endian CRC).
TEST_F(ex_filter, filter_bits_by_chip_and_interface) {
    // One group on a 90xB chip gives 0x01 + 0x04 + 0x10 = 0x15, and promiscuous mode adds 0x08 for
    // 0x1d. A range has no single hash bit, and the 3c905 has no hash filter, so both fall back to
    // all multicast: 0x01 + 0x02 + 0x04 = 0x07 with no hash bit set.
    struct {
        const char* name;
        uint16_t product;
        bool promisc, range;
        uint16_t filter;
        size_t hash_bits;
    } cases[] = {
        {"90xB, one group", 0x9055, false, false, 0x15, 1},
        {"90xB, a range", 0x9055, false, true, 0x07, 0},
        {"90xB, promiscuous", 0x9055, true, false, 0x1d, 1},
        {"3c905, no hash", 0x9050, false, false, 0x07, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ex_board b;
        b.product = c.product;
        attach_running(b);
        if (c.range) nictest::add_group(&core()->sc_ethercom, {1, 0, 0x5e, 0, 0, 1}, {1, 0, 0x5e, 0, 0, 9});
        else nictest::add_group(&core()->sc_ethercom, {1, 0, 0x5e, 0, 0, 1});
        if (c.promisc) if_flags_set(ifp, IFF_PROMISC);
        // ENETRESET from the Ethernet layer means that the multicast list changed. The driver has
        // to answer it by reprogramming the filter and return 0 to the caller, not pass the code
        // on.
        ether().ioctl_result = ENETRESET;
        ifreq ifr{};
        EXPECT_EQ(ex_ioctl(ifp, SIOCADDMULTI, &ifr), 0);
        EXPECT_EQ(chip.rx_filter, c.filter);
        EXPECT_EQ(chip.hash_bits.size(), c.hash_bits);
        if (c.hash_bits != 0) {
            EXPECT_EQ(*chip.hash_bits.begin(),
                      int(ether_crc32_be(std::array<uint8_t, 6>{1, 0, 0x5e, 0, 0, 1}.data(), 6) & 0xff));
        }
        // The groups hang off the core's ethercom, so they are freed while that board is still
        // there.
        nictest::free_groups(&core()->sc_ethercom);
        next_case();
    }
}

using ex_hooks = ex_fixture;

TEST_F(ex_hooks, power_and_shutdown_stop_and_restart_and_detach_gives_everything_back) {
    attach_running();
    {
        spl_guard s(IPL_NET);
        // Queued without calling start, so the packet is still waiting when the suspend comes. The
        // queue is shared with the interrupt side, hence the raised priority level.
        IF_ENQUEUE(&ifp->if_snd, packet({100}));
    }
    ex_power(PWR_SUSPEND, core());
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_FALSE(chip.tx_on || chip.rx_on);
    ex_power(PWR_RESUME, core());
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    // The resume only hands the chain to the chip; the model sends nothing until transmit() is
    // called, so the count is still zero.
    EXPECT_EQ(chip.sent.size(), 0u);
    EXPECT_EQ(chip.transmit(), 1) << "the queued packet went after the resume";
    ex_shutdown(core());
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(ex_activate(&core()->sc_dev, DVACT_ACTIVATE), EOPNOTSUPP);

    // Detach takes the interface, the hooks, every map, cluster and block.
    ex_softc* c = core();
    // Kept aside because the core's detach does not release the interrupt. The bus front end owns
    // it, and the test plays that part below.
    intr_handler* ih = c->sc_ih;
    EXPECT_EQ(ex_detach(c), 0);
    EXPECT_EQ(ifunit("ex0"), nullptr);
    EXPECT_EQ(dma.maps_live, 0);
    EXPECT_EQ(dma.mem_live, 0);
    EXPECT_EQ(dma.mem_mapped, 0);
    EXPECT_EQ(nettest::live_count(), 0u);
    EXPECT_EQ(c->sc_powerhook, nullptr);
    // Hooks, maps and memory are already gone, so a repeated call has to return before it touches
    // any of them.
    EXPECT_EQ(ex_detach(c), 0) << "a second detach does nothing";
    // Last, after the core has let go of everything. The pointers are then cleared so that nothing
    // uses the handler or the detached board again.
    pci_intr_disestablish(nullptr, ih);
    c->sc_ih = nullptr;
    sc = nullptr;
}

}  // namespace
}  // namespace extest
