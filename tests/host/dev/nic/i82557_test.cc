// The fxp core's set-up side over the i8255x register model: attach, the serial EEPROM,
// media, the configure bytes, the address, multicast and microcode commands, and init.
#include "tests/host/dev/nic/fxp_fixture.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"

namespace fxptest {
namespace {

using ::testing::HasSubstr;

using fxp_setup = fxp_fixture;

// Runs the fxp driver core against a register-level chip model and checks both sides: the softc
// and console text the driver leaves, and the commands the model recorded. A test prepares the
// EEPROM image, board revision and PHY before attach(), because attach probes them; interface
// flags, multicast groups and most fault switches are set afterwards, before init() or a direct
// driver call. Tests with a table of cases run one body per row and end each pass with
// next_case(). Where only later messages matter, the console length is saved first and
// console_since() compares the text added after it.
TEST_F(fxp_setup, attach_reads_the_eeprom_and_finds_the_phy) {
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("fxp0 (root): i82559 Ethernet, rev 8\n"
                                                  "fxp0: interrupting at irq 11\n"
                                                  "fxp0: Ethernet address 52:54:00:12:34:56\n"
                                                  "ukphy0 at fxp0 phy 1: Generic IEEE 802.3u media interface\n"));
    EXPECT_EQ(sc->sc_eeprom_size, 6);
    EXPECT_EQ(sc->phy_primary_device, 1);
    EXPECT_EQ(sc->sc_flags & (FXPF_MII | FXPF_ATTACHED | FXPF_EXT_TXCB), FXPF_MII | FXPF_ATTACHED | FXPF_EXT_TXCB);
    EXPECT_EQ(sc->sc_rfa_size, 16);
    // One map belongs to the control data, one to each transmit block and one to each receive
    // buffer. The failure cases of failed_attach_releases_everything_and_the_interrupt count map
    // creations in this same order.
    EXPECT_EQ(dma.maps_live, 1 + FXP_NTXCB + FXP_NRFABUFS);
    EXPECT_EQ(sc->sc_ethercom.ec_capabilities, ETHERCAP_VLAN_MTU);
    EXPECT_EQ(uint16_t(if_flags_of(ifp)), IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, IFM_ETHER | IFM_AUTO);
    EXPECT_EQ(memcmp(LLADDR(ifp->if_sadl), board_address, 6), 0);
    EXPECT_NE(sc->sc_powerhook, nullptr);
    EXPECT_NE(sc->sc_sdhook, nullptr);
    // Attach creates the receive DMA maps but holds no mbufs yet; the clusters appear on the
    // receive queue once init has run.
    EXPECT_EQ(nettest::live_count(), 0u);
}

// The width is the number of address bits, so 6 means 64 words and 8 means 256. With no EEPROM
// answering, the driver prints a message and falls back to a width of 6, which is why the third
// row still wants 6.
TEST_F(fxp_setup, eeprom_size_is_found_by_the_data_line_going_low) {
    struct {
        int width;
        bool absent;
        int want;
        const char* message;
    } cases[] = {{6, false, 6, nullptr}, {8, false, 8, nullptr}, {6, true, 6, "fxp0: failed to detect EEPROM size\n"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.width);
        chip.width = c.width;
        chip.eeprom_absent = c.absent;
        const uint8_t ea[6] = {0x00, 0xa0, 0xc9, 0x12, 0x34, 0x56};
        // The image must hold exactly 1 << width words, or the size found by attach would not
        // match the contents.
        chip.eeprom = fxp_eeprom(ea, 1, 1 << c.width);
        attach();
        EXPECT_EQ(sc->sc_eeprom_size, c.want);
        const std::string& out = hosted::console_text();
        if (c.message) EXPECT_THAT(out, HasSubstr(c.message));
        else EXPECT_THAT(out, HasSubstr("fxp0: Ethernet address 00:a0:c9:12:34:56\n"));
        // Address bytes are packed low byte first: 0x00, 0xa0 become the word 0xa000, and 0xc9,
        // 0x12 become 0x12c9. These two lines pin the layout of the image, while the console line
        // above checks that the driver unpacks it again.
        EXPECT_EQ(chip.eeprom[0], 0xa000);
        EXPECT_EQ(chip.eeprom[1], 0x12c9);
        next_case();
    }
}

// Both rows run without a PHY on the board. The 80C24 type bypasses MII and gets one manual
// medium, whereas type 1 does use MII, finds nothing and ends with the single entry IFM_NONE.
TEST_F(fxp_setup, phy_type_chooses_the_media_set_up) {
    struct {
        int phy_type;
        bool phy;
        const char* message;
        uint32_t media;
        bool mii;
    } cases[] = {
        {FXP_PHY_80C24, false, "fxp0: Seeq 80c24 AutoDUPLEX media interface present\n", IFM_ETHER | IFM_MANUAL, false},
        {1, false, nullptr, IFM_ETHER | IFM_NONE, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.phy_type);
        chip.eeprom = fxp_eeprom(board_address, c.phy_type);
        fxp_board b;
        b.phy = c.phy;
        attach(b);
        if (c.message) {
            EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        }
        const ifmedia_list& l = sc->sc_mii.mii_media.ifm_list;
        // Must stop the test on failure, since the next line follows this pointer.
        ASSERT_NE(l.first, nullptr);
        EXPECT_EQ(ifmedia_list::next(l.first), nullptr) << "one entry only";
        EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, c.media);
        EXPECT_EQ((sc->sc_flags & FXPF_MII) != 0, c.mii);
        // Without MII the driver supplies its own status callback. It reports the fixed medium as
        // active and leaves the status word at zero, so no link state is claimed.
        if (!c.mii) {
            ifmediareq r{};
            sc->sc_mii.mii_media.ifm_status(ifp, &r);
            EXPECT_EQ(r.ifm_active, int32_t(c.media));
            EXPECT_EQ(r.ifm_status, 0);
        }
        next_case();
    }
}

TEST_F(fxp_setup, dynamic_standby_is_turned_off_and_the_checksum_fixed) {
    chip.eeprom = fxp_eeprom(board_address, 1, 64, 0x4702);
    // Taken before attach, which overwrites word 63; the console line checked below prints both
    // the old and the new value.
    uint16_t old_sum = chip.eeprom[63];
    attach();                              // revision 8: the chips with the bug
    const std::string& out = hosted::console_text();
    EXPECT_THAT(out, HasSubstr("fxp0: WARNING: Disabling dynamic standby mode in EEPROM to work around a\n"
                               "fxp0: WARNING: hardware bug.  You must reset the system before using this\n"
                               "fxp0: WARNING: interface.\n"
                               "fxp0: new EEPROM ID: 0x4700\n"));
    // Only bit 1 of the ID word is cleared, 0x4702 to 0x4700. The word sum drops by 2, so the
    // checksum word has to rise by 2 to keep the total.
    EXPECT_EQ(chip.eeprom[FXP_EEPROM_ID], 0x4700);
    // The sum is taken modulo 65536 over the whole image, checksum word included, and must come
    // out at the fixed constant.
    uint16_t sum = 0;
    for (uint16_t w : chip.eeprom) sum = static_cast<uint16_t>(sum + w);
    EXPECT_EQ(sum, FXP_EEPROM_CHECKSUM);
    char line[80];
    snprintf(line, sizeof line, "fxp0: EEPROM checksum @ 0x3f: 0x%04x -> 0x%04x\n", old_sum, chip.eeprom[63]);
    EXPECT_THAT(out, HasSubstr(line));
    // One write for the ID word and one for the checksum word; a higher count would mean other
    // words were touched.
    EXPECT_EQ(chip.eeprom_writes, 2);
}

TEST_F(fxp_setup, failed_attach_releases_everything_and_the_interrupt) {
    // The number in each row says which call of that kind fails. Creation 1 is the control data
    // map and creations 2 onwards are the transmit maps, so failing number 10 hits transmit map 8.
    // The receive maps follow at 1 + FXP_NTXCB + 1, which puts receive map 127 at 1 + FXP_NTXCB +
    // 128.
    const nictest::dma_failure cases[] = {
        {"control data", &nictest::dma_model::fail_alloc, 1, "fxp0: unable to allocate control data, error = 12\n"},
        {"map", &nictest::dma_model::fail_map, 1, "fxp0: unable to map control data, error = 12\n"},
        {"load", &nictest::dma_model::fail_load, 1, "fxp0: can't load control data DMA map, error = 12\n"},
        {"tx map", &nictest::dma_model::fail_create, 10, "fxp0: unable to create tx DMA map 8, error = 12\n"},
        {"rx map", &nictest::dma_model::fail_create, 1 + FXP_NTXCB + 128, "fxp0: unable to create rx DMA map 127, error = 12\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row holds a pointer to member, so one loop can arm any of the four failure counters
        // of the DMA model.
        dma.*c.counter = c.n;
        attach();
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.message));
        expect_attach_undone("fxp0");
        // The softc of a failed attach must not be used again, so the pointer is dropped before
        // the next case.
        sc = nullptr;
        next_case();
    }
}

// ---- Init and its commands.

TEST_F(fxp_setup, init_runs_the_set_up_commands_and_starts_both_units) {
    attach();
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(chip.addresses.size(), 1u);
    EXPECT_EQ(chip.addresses[0], std::vector<uint8_t>(board_address, board_address + 6));
    EXPECT_EQ(chip.configs.size(), 1u);
    EXPECT_EQ(chip.multicasts.size(), 1u);
    EXPECT_TRUE(chip.multicasts[0].empty());
    EXPECT_EQ(chip.dump_addr, FXP_CDADDR(sc, FXP_CDSTATSOFF));
    // Init ends the command chain with a no-operation block that suspends the command unit; a unit
    // in any other state has not run that block.
    EXPECT_TRUE(chip.cu_suspended()) << "the unit did not run the no-operation block";
    // The transmit blocks form a ring: the modulo makes the last block link back to block 0. The
    // descriptor array address must lie 32 bytes into the same block, so a block never points at a
    // neighbour's descriptors.
    for (int i = 0; i < FXP_NTXCB; ++i) {
        const fxp_cb_tx& cb = sc->sc_control_data->fcd_txcbs[i];
        EXPECT_EQ(cb.cb.link_addr, FXP_CDADDR(sc, FXP_CDTXOFF((i + 1) % FXP_NTXCB))) << i;
        EXPECT_EQ(cb.tbd_array_addr, FXP_CDADDR(sc, FXP_CDTXOFF(i)) + 32) << i;
    }
    // The chain: 128 clusters, each area linked to the next, the end mark on the newest only.
    ASSERT_EQ(sc->sc_rxq.ifq_len, FXP_NRFABUFS);
    // Counting the marks alone would accept a mark in the middle of the chain, so the tail is
    // tested separately below. The marked area is exempt from the link check because the tail has
    // no m_nextpkt to compare with.
    int marks = 0;
    for (mbuf* m = sc->sc_rxq.ifq_head; m != nullptr; m = m->m_nextpkt) {
        const fxp_rfa* rfa = fxp_rfa_of(m);
        EXPECT_EQ(rfa->size, FXP_RFA_BUFSIZE);
        if (rfa->rfa_control & FXP_RFA_CONTROL_EL) ++marks;
        else EXPECT_EQ(rfa->link_addr, fxp_rfa_busaddr(m->m_nextpkt));
    }
    EXPECT_EQ(marks, 1);
    EXPECT_TRUE(fxp_rfa_of(sc->sc_rxq.ifq_tail)->rfa_control & FXP_RFA_CONTROL_EL);
    // The receive unit has to start at the head; starting further on would leave the first
    // clusters unfilled while the driver waits on them.
    EXPECT_EQ(chip.ru_next, fxp_rfa_busaddr(sc->sc_rxq.ifq_head));
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    // Init again keeps the clusters.
    mbuf* head = sc->sc_rxq.ifq_head;
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(sc->sc_rxq.ifq_len, FXP_NRFABUFS);
    EXPECT_EQ(sc->sc_rxq.ifq_head, head);
}

// Each row lists expected configure bytes by index, and indexes left out of the map are not
// compared. The two rows differ in chip revision, PHY type and promiscuous mode together, so a
// byte that changes between them can depend on any of the three.
TEST_F(fxp_setup, configure_bytes_follow_the_board) {
    struct {
        const char* name;
        uint8_t revision;
        int phy_type;
        bool promisc;
        std::map<int, uint8_t> bytes;
    } cases[] = {
        {"promiscuous i82559 with a PHY", 8, 1, true,
         {{6, 0x2a}, {7, 0x02}, {8, 0x01}, {15, 0x49}, {16, 0x1f}, {17, 0x01}, {18, 0xb2}, {19, 0x98}, {21, 0x05}}},
        {"i82557 with the 80C24", 1, FXP_PHY_80C24, false,
         {{0, 0x16}, {3, 0x00}, {6, 0x3a}, {7, 0x03}, {8, 0x00}, {10, 0x2e}, {15, 0xc8}, {16, 0x00}, {17, 0x40},
          {18, 0xb3}, {19, 0x80}, {20, 0x3f}, {21, 0x05}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        chip.eeprom = fxp_eeprom(board_address, c.phy_type);
        fxp_board b;
        b.revision = c.revision;
        // The 80C24 row has no MII PHY to answer, matching the phy_type placed in its EEPROM.
        b.phy = c.phy_type != FXP_PHY_80C24;
        attach(b);
        // The flag must be set before init, which reads it while building the configure block.
        if (c.promisc) if_flags_set(ifp, IFF_PROMISC);
        ASSERT_EQ(init(), 0);
        ASSERT_EQ(chip.configs.size(), 1u);
        for (auto [i, v] : c.bytes) EXPECT_EQ(chip.configs[0][i], v) << "byte " << i;
        next_case();
    }
}

// The rows sit on both sides of the limit: 80 groups still fit the command, 81 do not. A single
// address range also forces all-multicast, since a range cannot be written as one list entry.
TEST_F(fxp_setup, multicast_list_up_to_eighty_addresses_else_all_multicast) {
    struct {
        int groups;
        bool range;
        bool allmulti;
    } cases[] = {{3, false, false}, {80, false, false}, {81, false, true}, {1, true, true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.groups);
        attach();
        for (int i = 0; i < c.groups; ++i) {
            // The last byte makes every group distinct; with 81 groups it runs from 0 to 80.
            const uint8_t last = static_cast<uint8_t>(i);
            if (c.range) nictest::add_group(&sc->sc_ethercom, {0x01, 0x00, 0x5e, 0x00, 0x00, last}, {0x01, 0x00, 0x5e, 0x7f, 0x00, last});
            else nictest::add_group(&sc->sc_ethercom, {0x01, 0x00, 0x5e, 0x00, 0x00, last});
        }
        ASSERT_EQ(init(), 0);
        EXPECT_EQ((if_flags_of(ifp) & IFF_ALLMULTI) != 0, c.allmulti);
        // All-multicast is requested through the configure command: 0x0d is 0x05 with bit 3 added.
        // That is why no multicast command is expected in that case.
        EXPECT_EQ(chip.configs[0][21], c.allmulti ? 0x0d : 0x05);
        if (c.allmulti) {
            EXPECT_TRUE(chip.multicasts.empty());
        } else {
            ASSERT_EQ(chip.multicasts.size(), 1u);
            // The size must match before the first entry is indexed below. With 80 groups that
            // entry ends in 79.
            ASSERT_EQ(chip.multicasts[0].size(), size_t(c.groups));
            // The list is walked from its head: the last added first.
            EXPECT_EQ(chip.multicasts[0][0][5], c.groups - 1);
        }
        // The groups hang off this case's softc, so they are freed before next_case().
        nictest::free_groups(&sc->sc_ethercom);
        next_case();
    }
}

TEST_F(fxp_setup, commands_that_never_complete_stop_init_after_bounded_waits) {
    attach();
    // Here the chip takes commands but never marks their blocks complete. Both waits must give up,
    // and init must return an error and leave IFF_RUNNING clear.
    chip.blocks_never_complete = true;
    size_t start = hosted::console_text().size();
    uint64_t before = miitest::delayed_usec();
    EXPECT_EQ(init(), ETIMEDOUT);
    EXPECT_EQ(console_since(start), "fxp0 at line 2028: dmasync timeout\n"
                                    "fxp0 at line 1620: dmasync timeout\n"
                                    "fxp0: interface not running\n");
    // The model counts the requested delays, so this bounds the two waits together at under 10 ms
    // without depending on real time.
    EXPECT_LT(miitest::delayed_usec() - before, 10000u);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);

    chip.blocks_never_complete = false;
    // With a command unit that stays busy, the wait is reported but init carries on and succeeds,
    // in contrast to the blocks that never complete.
    chip.cu_busy_forever = true;
    start = hosted::console_text().size();
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(console_since(start), "fxp0 at line 2008: command queue timeout\n");
}

TEST_F(fxp_setup, command_byte_that_never_clears_is_reported_and_passed) {
    attach();
    chip.scb_stuck = true;
    size_t start = hosted::console_text().size();
    uint64_t before = miitest::delayed_usec();
    // The stuck byte has an effect only after a command has been written, so this first wait
    // returns at once and prints nothing.
    fxp_command_wait(sc);
    EXPECT_EQ(console_since(start), "");   // nothing was written yet
    CSR_WRITE_1(sc, FXP_CSR_SCB_COMMAND, FXP_SCB_COMMAND_CU_BASE);
    // Read again so that the measured time covers just the second wait, which must use exactly
    // 20000 usec before it warns and returns.
    before = miitest::delayed_usec();
    fxp_command_wait(sc);
    EXPECT_EQ(console_since(start), "fxp0: WARNING: SCB timed out!\n");
    EXPECT_EQ(miitest::delayed_usec() - before, 10000u * 2);
}

// Loading needs three things at once: IFF_LINK0, a table row for the revision and an image in that
// row. A revision without a row is skipped silently, while a row without an image prints a
// message. In none of these cases does init fail.
TEST_F(fxp_setup, microcode_only_with_link0_and_an_image_for_the_revision) {
    static uint32_t image[134];
    // Every word carries its own index in the low half, so a copied word can be told from a
    // patched one.
    for (size_t i = 0; i < std::size(image); ++i) image[i] = 0x11110000u + static_cast<uint32_t>(i);
    // 78 and 67 are word offsets into the image, where the driver patches in the interrupt delay
    // and the bundle limit. The row of zeros ends the table.
    static const fxp_ucode_entry synthetic[] = {{9, image, sizeof image, 78, 67}, {0, nullptr, 0, 0, 0}};
    struct {
        const char* name;
        uint8_t revision;
        bool link0;
        const fxp_ucode_entry* table;
        const char* message;
        bool loaded;
    } cases[] = {
        {"no link0", 9, false, synthetic, "", false},
        {"revision without a row", 6, true, synthetic, "", false},
        {"shipped table: no image", 9, true, fxp_ucode_table, "fxp0: no microcode available for rev 9\n", false},
        {"synthetic image", 9, true, synthetic, "fxp0: Microcode loaded: int delay: 1000 usec, max bundle: 6\n", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fxp_ucodes = c.table;
        fxp_board b;
        b.revision = c.revision;
        attach(b);
        if (c.link0) if_flags_set(ifp, IFF_LINK0);
        size_t start = hosted::console_text().size();
        ASSERT_EQ(init(), 0);
        EXPECT_EQ(console_since(start), c.message);
        ASSERT_EQ(chip.ucodes.size(), c.loaded ? 1u : 0u);
        if (c.loaded) {
            const std::vector<uint8_t>& u = chip.ucodes[0];
            // Reads the low 16 bits of a little-endian word: word 5 is 0x11110005, stored as 05 00
            // 11 11, and gives 5.
            auto half = [&](int word) { return uint16_t(u[4 * word] | u[4 * word + 1] << 8); };
            // The patched value is one and a half times the delay in the message, 1000 + 500. An
            // unpatched word would read 78 here and 67 below.
            EXPECT_EQ(half(78), 1500);
            EXPECT_EQ(half(67), 6);
            EXPECT_EQ(half(5), 5) << "the image was not copied";
            EXPECT_EQ(half(5 + 1) , 6);
            // Loaded again at the next init, the line only when the values change.
            start = hosted::console_text().size();
            ASSERT_EQ(init(), 0);
            EXPECT_EQ(chip.ucodes.size(), 2u);
            EXPECT_EQ(console_since(start), "");
        }
        next_case();
    }
}

// A timeout has no error return. The read hands back whatever the data register last held, and the
// write just reports, so callers cannot tell a failed read from its value.
TEST_F(fxp_setup, mdi_that_never_finishes_is_reported_after_a_bounded_wait) {
    attach();
    chip.mdi_never_ready = true;
    size_t start = hosted::console_text().size();
    uint64_t before = miitest::delayed_usec();
    EXPECT_EQ(fxp_mdi_read(&sc->sc_dev, 1, 2), 0x0141) << "the last value read";
    fxp_mdi_write(&sc->sc_dev, 1, 0, 0x1200);
    EXPECT_EQ(console_since(start), "fxp0: fxp_mdi_read: timed out\nfxp0: fxp_mdi_write: timed out\n");
    // Two calls, each giving up after 10000 polls of 10 usec, make 200000 usec.
    EXPECT_EQ(miitest::delayed_usec() - before, 2u * 10000 * 10);
}

TEST_F(fxp_setup, failed_enable_leaves_the_interface_down) {
    attach();
    // Init calls the enable hook only for a device that is not enabled yet, so the flag is cleared
    // to reach the failing hook.
    sc->sc_enabled = 0;
    sc->sc_enable = [](fxp_softc*) { return 1; };
    size_t start = hosted::console_text().size();
    EXPECT_EQ(init(), EIO);
    EXPECT_EQ(console_since(start), "fxp0: device enable failed\nfxp0: interface not running\n");
    // Removed so that nothing after the test body calls the failing hook.
    sc->sc_enable = nullptr;
}

TEST_F(fxp_setup, deactivated_device_ignores_its_interrupt_and_detach_releases_everything) {
    attach();
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(fxp_activate(&sc->sc_dev, DVACT_ACTIVATE), EOPNOTSUPP);
    EXPECT_EQ(fxp_activate(&sc->sc_dev, DVACT_DEACTIVATE), 0);
    EXPECT_EQ(ifp->if_output, if_nulloutput);
    // fxp_activate is called directly here and does not clear this flag itself, so the test does;
    // the interrupt handler looks at it.
    sc->sc_dev.dev_flags &= ~DVF_ACTIVE;
    // A pending cause is needed, or the handler would return 0 simply because there was nothing to
    // do.
    chip.statack = FXP_SCB_STATACK_FR;
    EXPECT_EQ(intr(), 0) << "a deactivated device claimed an interrupt";
    EXPECT_EQ(fxp_detach(&sc->sc_dev, 0), 0);
    EXPECT_EQ(dma.maps_live, 0);
    EXPECT_EQ(dma.loads_live, 0);
    EXPECT_EQ(dma.mem_live, 0);
    EXPECT_EQ(nettest::live_count(), 0u) << "clusters of the receive chain leaked";
    EXPECT_EQ(ifunit("fxp0"), nullptr);
    EXPECT_EQ(sc->sc_mii.mii_phys.first, nullptr);
    // Detach must tolerate a device whose resources are already gone, without releasing them
    // twice.
    EXPECT_EQ(fxp_detach(&sc->sc_dev, 0), 0) << "a second detach";
    sc->sc_dev.dev_flags |= DVF_ACTIVE;
}

TEST_F(fxp_setup, power_hook_stops_and_restarts_an_interface_that_is_up) {
    attach();
    // Resume restarts only an interface marked up, so without this flag the later check for
    // IFF_RUNNING would fail.
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    fxp_power(PWR_SUSPEND, sc);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(sc->sc_rxq.ifq_len, FXP_NRFABUFS) << "suspend keeps the clusters";
    fxp_power(PWR_RESUME, sc);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    fxp_shutdown(sc);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
}

}  // namespace
}  // namespace fxptest
