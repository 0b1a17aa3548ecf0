// The epic driver's PCI front end, attach with the EEPROM, the MII engine, media with the BNC
// port, init and the hash filter over the 83C170 register model.
#include "tests/host/dev/nic/epic_fixture.h"

#include "arch/i386/intr.h"
#include "net/if.h"

namespace epictest {
namespace {

using ::testing::HasSubstr;

using epic_attach_path = epic_fixture;

// Attaches the epic driver to a modelled PCI board and checks what it prints, what it programs
// into the chip and what it gives back on failure, then goes on to the MII engine, media
// selection, init and stop, and the multicast filter. An epic_board describes the hardware for a
// case, attach builds it and runs the driver's attach, and next_case separates cases that attach
// again. The named fixtures are aliases of one class, so they differ only in how the tests are
// grouped. Tests of a running interface start with attach_running, because attach alone allocates
// no receive buffers.
TEST_F(epic_attach_path, prints_its_lines_with_the_eeprom_name_and_address) {
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("epic0 (root): SMC 83c170 Fast Ethernet, rev. 8\n"
                                                  "epic0: interrupting at irq 11\n"
                                                  "epic0: SMC9432TX, Ethernet address 52:54:00:12:34:56\n"
                                                  "ukphy0 at epic0 phy 3: "));
    epic_softc* c = core();
    EXPECT_TRUE(c->sc_attached);
    EXPECT_EQ(c->sc_hwflags, 0);
    EXPECT_EQ(c->sc_serinst, -1);
    EXPECT_EQ(uint16_t(if_flags_of(ifp)), 0x8802);
    EXPECT_EQ(c->sc_ethercom.ec_capabilities & ETHERCAP_VLAN_MTU, uint32_t(ETHERCAP_VLAN_MTU));
    EXPECT_EQ(c->sc_mii.mii_media.ifm_cur->ifm_media, IFM_ETHER | IFM_AUTO);
    EXPECT_EQ(memcmp(LLADDR(ifp->if_sadl), board_address, 6), 0);
    EXPECT_TRUE(pci.at(0, 3, 0).regs[1] & PCI_COMMAND_MASTER_ENABLE);
    EXPECT_EQ(dma.maps_live, 1 + EPIC_NTXDESC + EPIC_NRXDESC);
    EXPECT_EQ(chip.test_writes, 32) << "the clock fix-up before and after the reset";
    EXPECT_EQ(nettest::live_count(), 0u);
}

// A name ending in spaces loses them; one whose last character is not a space keeps every
// space inside it.
TEST_F(epic_attach_path, the_eeprom_name_loses_trailing_spaces_only) {
    // The field is 12 characters wide and is trimmed from the end: "SMC 9432 TX " loses its last
    // character and keeps the space in the middle. The all-blank name checks that trimming stops
    // at the start of the field.
    struct {
        const char* eeprom;
        const char* printed;
    } cases[] = {
        {"SMC9432TX   ", "SMC9432TX"},
        {"SMC 9432 TX ", "SMC 9432 TX"},
        {"SMC 9432 TXB", "SMC 9432 TXB"},
        {"SMC  TX    x", "SMC  TX    x"},
        {"            ", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.eeprom);
        epic_board b;
        b.name = c.eeprom;
        attach(b);
        // The comma directly after the name matters, as a trailing space left in place would come
        // between them and break the match.
        EXPECT_THAT(hosted::console_text(), HasSubstr(std::string("epic0: ") + c.printed + ", Ethernet address 52:54"));
        next_case();
    }
}

// Decision: the EEPROM's ready waits are bounded; a timeout prints a line and the attach
// goes on with what was read.
TEST_F(epic_attach_path, decision_an_eeprom_that_never_gets_ready_is_reported_and_attach_goes_on) {
    chip.eeprom_never_ready = true;
    // Clears the delay total so that the limit below covers this attach alone.
    miitest::delay_reset();
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("epic0: EEPROM never got ready\n"
                                                  "epic0: , Ethernet address 00:00:00:00:00:00\n"));
    // The limit is on the delay of the whole attach, under a tenth of a second, though each EEPROM
    // access runs into its timeout.
    EXPECT_LT(miitest::delayed_usec(), 100000u);
    EXPECT_TRUE(core()->sc_attached);
    EXPECT_NE(ifunit("epic0"), nullptr);
}

TEST_F(epic_attach_path, products_and_subsystem_flags) {
    // Vendor and product must both match: 0x0005 is accepted under 0x10b8 and refused under
    // 0x10b9.
    struct {
        uint16_t vendor, product;
        bool match;
    } ids[] = {{0x10b8, 0x0005, true}, {0x10b8, 0x0006, true}, {0x10b8, 0x0007, false}, {0x10b9, 0x0005, false}};
    for (auto& c : ids) {
        make_function(c.product, 0, -1, PCI_FLAGS_IO_ENABLED, c.vendor);
        EXPECT_EQ(epic_pci_match(nullptr, nullptr, &pa), c.match ? 1 : 0) << c.product;
    }
    // The subsystem word holds the board's id in the upper half and the vendor in the lower, so
    // 0xa02410b8 is board 0xa024 of vendor 0x10b8. A board the driver does not list gets no flags
    // and still attaches.
    struct {
        uint32_t subsys;
        int flags;
    } boards[] = {{0xa02410b8, EPIC_HAS_BNC}, {0xa01610b8, EPIC_HAS_MII_FIBER | EPIC_DUPLEXLED_ON_694}, {0x12345678, 0}};
    for (auto& c : boards) {
        SCOPED_TRACE(c.subsys);
        epic_board b;
        b.subsys = c.subsys;
        b.product = 0x0006;
        attach(b);
        EXPECT_THAT(hosted::console_text(), HasSubstr("SMC 83c175 Fast Ethernet, rev. 8\n"));
        EXPECT_EQ(core()->sc_hwflags, c.flags);
        mii_softc* phy = core()->sc_mii.mii_phys.first;
        ASSERT_NE(phy, nullptr);
        // The fibre flag has to travel from the board table to the PHY's own flags. The two are
        // different bits, so each side is reduced to true or false before comparing.
        EXPECT_EQ((phy->mii_flags & MII_PHYF_FIBRE) != 0, (c.flags & EPIC_HAS_MII_FIBER) != 0);
        next_case();
    }
}

TEST_F(epic_attach_path, sleeping_chips_are_woken_and_d3_is_left_in_d0_unattached) {
    struct {
        int state;
        const char* message;
        bool attached;
    } cases[] = {
        {2, ": waking up from power state D2\nepic0: SMC 83c170", true},
        {3, ": unable to wake up from power state D3, reboot required.\n", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.state);
        epic_board b;
        b.pm_state = c.state;
        make_board(b);
        // The D3 case ends without an interface, so this calls the plain attach and sets sc and
        // ifp by hand, only where the driver got through.
        device* d = attach_root("epic");
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        // The registers are indexed as 32-bit words, so offset 0x44 is word 17; its low two bits
        // are the power state, and 0 is D0. Both cases must end there, including the one that
        // refuses to attach.
        EXPECT_EQ(pci.at(0, 3, 0).regs[0x44 / 4] & 3, 0u);
        EXPECT_EQ(ifunit("epic0") != nullptr, c.attached);
        if (c.attached) {
            sc = reinterpret_cast<epic_pci_softc*>(d);
            ifp = epic_ifp(core());
        } else {
            EXPECT_EQ(nictest::bar().unmaps, 0) << "nothing was mapped";
            EXPECT_EQ(chip.test_writes, 0) << "the chip was touched";
        }
        next_case();
    }
}

// Decision: a failed attach step undoes everything before it, the interrupt and the
// register mapping included.
TEST_F(epic_attach_path, decision_failed_attach_disestablishes_its_interrupt_and_gives_everything_back) {
    // Each row names the model's failure counter and which call is to fail. Map creation number 1
    // is the control map and numbers 2 to 129 are transmit maps 0 to 127, so 2 + 127 hits the last
    // transmit map and 2 + 128 = 130 the first receive map. Error 12 is ENOMEM.
    nictest::dma_failure cases[] = {
        {"control memory", &nictest::dma_model::fail_alloc, 1, "epic0: unable to allocate control data, error = 12\n"},
        {"mapping", &nictest::dma_model::fail_map, 1, "epic0: unable to map control data, error = 12\n"},
        {"control map", &nictest::dma_model::fail_create, 1, "epic0: unable to create control data DMA map, error = 12\n"},
        {"control load", &nictest::dma_model::fail_load, 1, "epic0: unable to load control data DMA map, error = 12\n"},
        {"tx map 127", &nictest::dma_model::fail_create, 2 + 127, "epic0: unable to create tx DMA map 127, error = 12\n"},
        {"rx map 0", &nictest::dma_model::fail_create, 2 + EPIC_NTXDESC, "epic0: unable to create rx DMA map 0, error = 12\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter is selected through a member pointer and must be armed before the attach
        // makes its first DMA call.
        dma.*c.counter = c.n;
        make_board();
        attach_root("epic");
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        expect_attach_undone("epic0");
        next_case();
    }
    make_board();
    // Interrupt pin 0 means that the function uses no interrupt, so mapping it fails. It is
    // changed after make_board, which prepares the attach arguments.
    pa.pa_intrpin = 0;
    attach_root("epic");
    EXPECT_THAT(hosted::console_text(), HasSubstr("epic0: unable to map interrupt\n"));
    expect_attach_undone("epic0");
    next_case();
    make_board();
    nictest::bar().fails = true;
    attach_root("epic");
    EXPECT_THAT(hosted::console_text(), HasSubstr("epic0 (root): unable to map device registers\n"));
    // With the registers unmapped the attach stops early, so no handler may be left on the board's
    // interrupt line.
    EXPECT_EQ(line_handlers[board_irq], nullptr);
}

TEST_F(epic_attach_path, the_mii_engine_reads_writes_and_times_out) {
    attach();
    EXPECT_EQ(epic_mii_readreg(&core()->sc_dev, 3, MII_PHYIDR1), 0x0181);
    epic_mii_writereg(&core()->sc_dev, 3, MII_ANAR, 0x01e1);
    EXPECT_EQ(phys.phys[3]->regs[MII_ANAR], 0x01e1);
    hosted::console_clear();
    chip.mii_stuck = true;
    // The successful accesses above may have delayed too; without this reset the exact total of
    // 100 microseconds could not be checked.
    miitest::delay_reset();
    // A timed-out read gives 0 and prints one line, so callers get a defined value.
    EXPECT_EQ(epic_mii_readreg(&core()->sc_dev, 3, MII_PHYIDR1), 0);
    EXPECT_EQ(hosted::console_text(), "epic0: MII timed out\n");
    EXPECT_EQ(miitest::delayed_usec(), 100u) << "50 polls 2 us apart";
}

using epic_media = epic_fixture;

// The BNC port is the chip's own: selected, it sets both MII configuration bits and reports
// its word as active without the PHY's status; the PHY, not selected, isolates itself.
TEST_F(epic_media, bnc_selection_programs_the_chip_without_the_phy) {
    epic_board b;
    b.subsys = 0xa02410b8;
    attach(b);
    EXPECT_THAT(hosted::console_text(), HasSubstr("epic0: 10base2/BNC\n"));
    epic_softc* c = core();
    // The PHY's media are instance 0 and the BNC port is added as instance 1, which is why the
    // word built below carries a 1 as its last argument.
    ASSERT_EQ(c->sc_serinst, 1);
    uint32_t bnc = ifm_make_word(IFM_ETHER, IFM_10_2, 0, 1);
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    ifmedia_set(&c->sc_mii.mii_media, bnc);
    // Cleared after init, which talks to the PHY as well, so that the log holds only what the
    // media change does.
    phys.log.clear();
    {
        spl_guard s(IPL_NET);
        EXPECT_EQ(epic_mediachange(ifp), 0);
    }
    // MIICFG_BNC covers two bits, so the result is compared with the whole mask; a test for
    // nonzero would pass with only one of them set.
    EXPECT_EQ(chip.miicfg & MIICFG_BNC, MIICFG_BNC);
    EXPECT_EQ(c->sc_mii.mii_media_active, bnc);
    EXPECT_EQ(c->sc_mii.mii_media_status, 0u);
    EXPECT_TRUE(phys.phys[3]->regs[MII_BMCR] & BMCR_ISO);
    // The log entry stands for a read of PHY 3, register 1, the MII status register.
    EXPECT_EQ(std::count(phys.log.begin(), phys.log.end(), "r 3 1"), 0) << "the PHY's status was asked";
    // Back to the PHY: the serial bit goes.
    ifmedia_set(&c->sc_mii.mii_media, IFM_ETHER | IFM_AUTO);
    {
        spl_guard s(IPL_NET);
        EXPECT_EQ(epic_mediachange(ifp), 0);
    }
    EXPECT_EQ(chip.miicfg & MIICFG_SERIAL_ENABLE, 0u);
}

TEST_F(epic_media, duplex_and_the_duplex_led_follow_the_phy) {
    epic_board b;
    b.subsys = 0xa01610b8;
    attach(b);
    // Full duplex comes first so that the second pass proves the bits are cleared again, not
    // merely left unset.
    for (bool fdx : {true, false}) {
        // The active word is written directly and the status-change hook called by hand, so the
        // result depends on that word alone and not on the PHY model.
        core()->sc_mii.mii_media_active = IFM_ETHER | IFM_100_TX | (fdx ? IFM_FDX : 0);
        epic_mii_statchg(&core()->sc_dev);
        EXPECT_EQ(chip.txcon & 0x6, fdx ? 0x6u : 0u);
        EXPECT_EQ(chip.miicfg & MIICFG_694_ENABLE, fdx ? uint32_t(MIICFG_694_ENABLE) : 0u);
    }
}

using epic_init_path = epic_fixture;

TEST_F(epic_init_path, init_programs_the_chip_and_arms_both_rings) {
    attach_running();
    epic_softc* c = core();
    // The address goes in as 16-bit words with the low byte first: 52:54 becomes 0x5452 and 34:56
    // becomes 0x5634.
    EXPECT_EQ(chip.lan[0], 0x5452u);
    EXPECT_EQ(chip.lan[2], 0x5634u);
    EXPECT_EQ(chip.rxcon, 0x30cu);
    EXPECT_EQ(chip.txstat, 0u);
    EXPECT_EQ(chip.nvctl_writes, (std::vector<uint32_t>{0x15, 0x01})) << "bits 0x14 set during init, then restored";
    EXPECT_EQ(chip.intmask, INTMASK_ALL);
    EXPECT_EQ(chip.genctl, GENCTL_RUN | GENCTL_INTENA);
    EXPECT_EQ(chip.ptcdar, EPIC_CDADDR(c, EPIC_CDTXOFF(0)));
    EXPECT_EQ(chip.prcdar, EPIC_CDADDR(c, EPIC_CDRXOFF(0)));
    EXPECT_EQ(chip.commands.back(), COMMAND_START_RX);
    // The first and last descriptors are enough to show the ring closes: for 63 the next is (63 +
    // 1) % 64 = 0.
    for (int i : {0, 63}) {
        EXPECT_EQ(rxd(i)->er_rxstatus, ER_RXSTAT_OWNER);
        // The buffer starts 2 bytes in, so after the 14-byte Ethernet header the payload begins at
        // offset 16, aligned to 4 bytes. This is also why the length is 2046 and not 2048.
        EXPECT_EQ(rxd(i)->er_bufaddr, c->sc_rxsoft[i].ds_dmamap->dm_segs[0].ds_addr + 2);
        EXPECT_EQ(rxd(i)->er_buflength, 2046);
        EXPECT_EQ(rxd(i)->er_nextdesc, EPIC_CDADDR(c, EPIC_CDRXOFF((i + 1) % 64)));
    }
    EXPECT_EQ(txd(127)->et_nextdesc, EPIC_CDADDR(c, EPIC_CDTXOFF(0)));
    // A transmit descriptor points at its fragment list in the control memory, not at packet data.
    EXPECT_EQ(txd(5)->et_bufaddr, EPIC_CDADDR(c, EPIC_CDFLOFF(5)));
    EXPECT_TRUE(callout_pending(&c->sc_mii_callout));
}

// ifconfig down and up: stop keeps the buffers unless told to drop them.
TEST_F(epic_init_path, down_and_up_keep_or_free_the_buffers) {
    attach_running();
    send(packet({100}));
    stop(0);
    EXPECT_EQ(chip.intmask, 0u);
    EXPECT_EQ(chip.commands.back(), COMMAND_STOP);
    EXPECT_FALSE(chip.genctl & GENCTL_INTENA);
    // Each receive buffer counts as two live allocations, 2 * 64 = 128 in all. The exact figure
    // also shows that stop freed the packet sent above, which the chip never transmitted.
    EXPECT_EQ(nettest::live_count(), size_t(2 * EPIC_NRXDESC));
    ASSERT_EQ(init(), 0);
    stop(1);
    EXPECT_EQ(nettest::live_count(), 0u);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(nettest::live_count(), size_t(2 * EPIC_NRXDESC));
    nettest::fail_nowait(1);
    // The buffers must be dropped first: with them kept, init would have nothing to allocate and
    // the armed failure would not be met. Error 55 is ENOBUFS.
    stop(1);
    EXPECT_EQ(init(), ENOBUFS);
    EXPECT_THAT(hosted::console_text(),
                HasSubstr("epic0: unable to allocate or map rx buffer 0 error = 55\nepic0: interface not running\n"));
}

using epic_filter = epic_fixture;

// Exact hash at 100 Mb/s, every group at 10BASE-T. 01:00:5e:00:00:01 has CRC bits 30-31
// 0b01 and bits 26-29 0b1111: word 1 bit 15.
TEST_F(epic_filter, exact_hash_at_100_and_all_multicast_at_10baset) {
    struct {
        const char* name;
        uint32_t active;
        bool promisc, range;
        uint16_t mc[4];
        bool allmulti;
    } cases[] = {
        {"100BASE-TX", IFM_ETHER | IFM_100_TX, false, false, {0, 0x8000, 0, 0}, false},
        {"10BASE-T", IFM_ETHER | IFM_10_T, false, false, {0xffff, 0xffff, 0xffff, 0xffff}, true},
        {"promiscuous", IFM_ETHER | IFM_100_TX, true, false, {0xffff, 0xffff, 0xffff, 0xffff}, true},
        {"a range", IFM_ETHER | IFM_100_TX, false, true, {0xffff, 0xffff, 0xffff, 0xffff}, true},
    };
    attach();
    // This group stays in the list for all the cases, so the full filters below come from the
    // media, the promiscuous flag or the range and not from a changed list.
    nictest::add_group(&core()->sc_ethercom, {1, 0, 0x5e, 0, 0, 1});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The range has to come in the last case, because it is not removed until the end and
        // would force every later case to accept all multicast.
        if (c.range) nictest::add_group(&core()->sc_ethercom, {1, 0, 0x5e, 0, 0, 2}, {1, 0, 0x5e, 0, 0, 9});
        if (c.promisc) if_flags_set(ifp, IFF_PROMISC);
        else if_flags_clear(ifp, IFF_PROMISC);
        core()->sc_mii.mii_media_active = c.active;
        epic_set_mchash(core());
        for (int i = 0; i < 4; ++i) EXPECT_EQ(chip.mc[i], c.mc[i]) << i;
        EXPECT_EQ((if_flags_of(ifp) & IFF_ALLMULTI) != 0, c.allmulti);
    }
    // Works out the hash separately from the driver to confirm the table's expected bit: the top
    // six CRC bits are 011111, or 31, which is word 31 / 16 = 1, bit 15, hence 0x8000 in the
    // second word.
    uint32_t crc = ether_crc32_be(std::array<uint8_t, 6>{1, 0, 0x5e, 0, 0, 1}.data(), 6);
    EXPECT_EQ(crc >> 30, 1u);
    EXPECT_EQ((crc >> 26) & 0xf, 15u);
    nictest::free_groups(&core()->sc_ethercom);
}

}  // namespace
}  // namespace epictest
