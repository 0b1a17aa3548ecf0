// The wm driver's attach, EEPROM reader, reset, init, stop, ioctl and receive filter, over
// the i8254x register model.
#include "tests/host/dev/nic/wm_fixture.h"

#include "arch/i386/intr.h"

namespace wmtest {
namespace {

using attach_path = wm_fixture;

// Follows one plain attach from the probe line to the finished interface. The console lines are
// matched as one block, so their order counts: interrupt, address, PHY.
TEST_F(attach_path, copper_board_reads_its_address_and_finds_its_phy_through_mdic) {
    attach();
    const std::string& out = hosted::console_text();
    EXPECT_THAT(out, ::testing::HasSubstr("wm0 (root): Intel i82540EM 1000BASE-T Ethernet, rev. 3\n"
                                          "wm0: interrupting at irq 11\n"
                                          "wm0: Ethernet address 52:54:00:12:34:56\n"
                                          "ukphy0 at wm0 phy 1: Generic IEEE 802.3u media interface\n"));
    EXPECT_EQ(sc->sc_type, WM_T_82540);
    EXPECT_EQ(sc->sc_flags, WM_F_HAS_MII | WM_F_EEPROM_HANDSHAKE);
    EXPECT_EQ(sc->sc_tdt_reg, WMREG_TDT);
    EXPECT_EQ(sc->sc_rdt_reg, WMREG_RDT);
    EXPECT_EQ(sc->sc_tipg, TIPG_GMII);
    // Bus mastering on; the interrupt is the driver's.
    EXPECT_TRUE(pci.at(0, 3, 0).regs[1] & PCI_COMMAND_MASTER_ENABLE);
    ASSERT_NE(line_handlers[board_irq], nullptr);
    // The handler gets the softc as its argument. With any other pointer the interrupt would work
    // on the wrong state.
    EXPECT_EQ(line_handlers[board_irq]->ih_arg, sc);
    // Link up and speed detection in CTRL; flow control kept for init.
    EXPECT_EQ(chip.reg(WMREG_CTRL) & (CTRL_SLU | CTRL_ASDE), CTRL_SLU | CTRL_ASDE);
    // Flow control is checked in the saved copy of CTRL, which init and later register writes
    // start from, not in the register.
    EXPECT_EQ(sc->sc_ctrl & (CTRL_RFCE | CTRL_TFCE), CTRL_RFCE | CTRL_TFCE);
    EXPECT_EQ(chip.ctrl_resets, 1 + 0) << "one chip reset (the PHY reset is a separate bit)";
    EXPECT_EQ(uint16_t(if_flags_of(ifp)), IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    EXPECT_EQ(ifp->if_capabilities, uint64_t(IFCAP_CSUM_IPv4 | IFCAP_CSUM_TCPv4 | IFCAP_CSUM_UDPv4));
    // The checksum offloads are offered but stay off until someone enables them.
    EXPECT_EQ(ifp->if_capenable, 0u);
    EXPECT_EQ(sc->sc_ethercom.ec_capabilities, ETHERCAP_VLAN_MTU);
    EXPECT_EQ(ifp->if_snd.ifq_maxlen, WM_IFQUEUELEN);
    EXPECT_STREQ(ifp->if_xname, "wm0");
    EXPECT_EQ(memcmp(LLADDR(ifp->if_sadl), board_address, 6), 0);
    EXPECT_NE(sc->sc_sdhook, nullptr);
    // 1 map for the control data, 64 for transmit jobs and 256 for receive slots make 321. They
    // are created at attach, so bringing the interface up loads them without having to create any.
    EXPECT_EQ(dma.maps_live, 1 + WM_TXQUEUELEN + WM_NRXDESC);
    // No buffers until the interface is brought up.
    EXPECT_EQ(nettest::live_count(), 0u);
}

TEST_F(attach_path, eeprom_pin_words_set_ctrl_per_chip_generation) {
    struct {
        const char* name;
        uint16_t product;
        uint16_t cfg1, swdpin;
        uint32_t want;                     // CTRL bits from the EEPROM
    } cases[] = {
        {"i82540: pin word", 0x100e, EEPROM_CFG1_ILOS | (0xf << 5), 0x0a05,
         CTRL_ILOS | 0xau << CTRL_SWDPIO_SHIFT | 0x5u << CTRL_SWDPIN_SHIFT},
        {"i82543: directions from word 10", 0x1004, 0x3 << 5, 0x0f0f, 0x3u << CTRL_SWDPIO_SHIFT},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The EEPROM is filled before attach, because that is when the driver reads these words
        // and derives sc_ctrl from them.
        chip.eeprom[EEPROM_OFF_CFG1] = c.cfg1;
        chip.eeprom[EEPROM_OFF_SWDPIN] = c.swdpin;
        wm_board b;
        b.product = c.product;
        attach(b);
        // The mask limits the comparison to the bits that come from the EEPROM. For the i82540,
        // word 0x0a05 gives directions 0xa and levels 0x5, and the 0xf in the other word is
        // ignored. For the i82543, the 0x3 in that other word gives the directions and 0x0f0f is
        // ignored.
        uint32_t pins = CTRL_ILOS | 0xfu << CTRL_SWDPIO_SHIFT | 0xfu << CTRL_SWDPIN_SHIFT;
        EXPECT_EQ(sc->sc_ctrl & pins, c.want);
        next_case();
    }
}

TEST_F(attach_path, i82542_revisions_choose_the_chip_type_or_are_refused) {
    struct {
        uint8_t revision;
        int type;                          // -1: refused
        bool mwi_cleared;
    } cases[] = {{1, -1, false}, {2, WM_T_82542_2_0, true}, {3, WM_T_82542_2_1, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.revision);
        // Memory-write-and-invalidate is switched on in the PCI command register beforehand, so
        // that the test can see whether attach clears it. That is expected for revision 2 and not
        // for revision 3.
        pci.add(0, 3, 0, 0).regs[1] = PCI_COMMAND_INVALIDATE_ENABLE;
        chip.i82542 = true;
        wm_board b;
        b.product = 0x1000;
        b.revision = c.revision;
        b.phy = false;
        size_t start = hosted::console_text().size();
        attach(b);
        std::string out = console_since(start);
        if (c.type < 0) {
            EXPECT_THAT(out, ::testing::HasSubstr("wm0: i82542 must be at least rev. 2\n"));
            // A refused board must leave nothing behind: no interrupt handler that could run with
            // a dead softc, and no DMA maps.
            EXPECT_EQ(line_handlers[board_irq], nullptr);
            EXPECT_EQ(dma.maps_live, 0);
        } else {
            EXPECT_EQ(sc->sc_type, c.type);
            EXPECT_EQ((pci.at(0, 3, 0).regs[1] & PCI_COMMAND_INVALIDATE_ENABLE) == 0, c.mwi_cleared);
            // A fibre chip: the ten-bit interface, the old ring registers, flow control
            // only from the second revision on.
            EXPECT_THAT(out, ::testing::HasSubstr("wm0: 1000baseSX, 1000baseSX-FDX, auto\n"));
            EXPECT_EQ(sc->sc_rdt_reg, WMREG_OLD_RDT0);
            EXPECT_EQ(sc->sc_tdt_reg, WMREG_OLD_TDT);
            EXPECT_EQ(sc->sc_tipg, TIPG_TBI_OLD);
            // Revision 2 must have both flow control bits clear. The saved CTRL value is how init
            // learns whether to program the flow control registers.
            EXPECT_EQ((sc->sc_ctrl & (CTRL_RFCE | CTRL_TFCE)) != 0, c.type == WM_T_82542_2_1);
        }
        next_case();
    }
}

// The STATUS bit describes the wiring and decides between fibre and copper. The product table
// gives only an opinion, and a disagreement costs a warning, not the attach.
TEST_F(attach_path, media_follows_the_tbi_bit_with_a_warning_when_the_product_disagrees) {
    struct {
        const char* name;
        uint16_t product;
        uint32_t status;
        const char* warning;
        bool fibre;
    } cases[] = {
        {"copper board strapped for TBI", 0x100e, STATUS_TBIMODE,
         "wm0: WARNING: TBIMODE set on 1000BASE-T product!\n", true},
        {"fibre board without TBI", 0x1011, 0, "wm0: WARNING: TBIMODE clear on 1000BASE-X product!\n", false},
        {"fibre board", 0x1011, STATUS_TBIMODE, nullptr, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        wm_board b;
        b.product = c.product;
        b.status = c.status;
        attach(b);
        const std::string& out = hosted::console_text();
        // A case without a warning is checked for the absence of any warning, so an unexpected one
        // fails it too.
        if (c.warning) EXPECT_THAT(out, ::testing::HasSubstr(c.warning));
        else EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("WARNING")));
        EXPECT_EQ((sc->sc_flags & WM_F_HAS_MII) == 0, c.fibre);
        if (c.fibre) {
            EXPECT_THAT(out, ::testing::HasSubstr("wm0: 1000baseSX, 1000baseSX-FDX, auto\n"));
            EXPECT_EQ(sc->sc_mii.mii_media.ifm_cur->ifm_media, IFM_ETHER | IFM_AUTO);
            EXPECT_EQ(sc->sc_tipg, TIPG_TBI);
        }
        next_case();
    }
}

TEST_F(attach_path, second_port_of_a_dual_port_chip_flips_the_last_address_bit) {
    wm_board b;
    b.product = 0x1010;
    b.status = STATUS_FUNCID | STATUS_LU;
    attach(b);
    // The EEPROM holds one address for both ports. The second port flips the lowest bit of the
    // last byte, 0x56 to 0x57, so that the two differ.
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("wm0: Ethernet address 52:54:00:12:34:57\n"));
    // The same bit on another chip type is not a port number.
    next_case();
    b.product = 0x100f;
    // The status still has STATUS_FUNCID set from the first half. The address stays at 56, so the
    // bit is looked at on the dual-port type alone.
    attach(b);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("wm0: Ethernet address 52:54:00:12:34:56\n"));
}

TEST_F(attach_path, power_states) {
    struct {
        int state;
        const char* message;
        bool attached;
    } cases[] = {
        {3, "wm0: unable to wake from power state D3\n", false},
        {2, "wm0: waking up from power state D2\n", true},
        {0, nullptr, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.state);
        wm_board b;
        b.pm_state = c.state;
        attach(b);
        const std::string& out = hosted::console_text();
        if (c.message) EXPECT_THAT(out, ::testing::HasSubstr(c.message));
        else EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("power state")));
        // The low two bits of the power management register at 0x44 hold the state. A board in D2
        // is written back to 0, while one in D3 stays at 3 because the attach gives up.
        EXPECT_EQ(pci.at(0, 3, 0).regs[0x44 / 4] & 3, c.attached ? 0u : 3u);
        EXPECT_EQ(line_handlers[board_irq] != nullptr, c.attached);
        // A refused board gives its registers back.
        EXPECT_EQ(memio_unmaps(), c.attached ? 0 : 1);
        next_case();
    }
}

TEST_F(attach_path, failed_step_releases_everything_made_before_it_in_reverse) {
    // Each case names a counter in the DMA model and which call to it fails. Creation runs in the
    // order control data, transmit, receive: call 5 is transmit map 3, and call 1 + 64 + 256 = 321
    // is receive map 255. The late failures have the most to undo.
    const nictest::dma_failure cases[] = {
        {"control data", &nictest::dma_model::fail_alloc, 1, "wm0: unable to allocate control data, error = 12\n"},
        {"control data map", &nictest::dma_model::fail_map, 1, "wm0: unable to map control data, error = 12\n"},
        {"control map", &nictest::dma_model::fail_create, 1, "wm0: unable to create control data DMA map, error = 12\n"},
        {"control load", &nictest::dma_model::fail_load, 1, "wm0: unable to load control data DMA map, error = 12\n"},
        {"fourth tx map", &nictest::dma_model::fail_create, 5, "wm0: unable to create Tx DMA map 3, error = 12\n"},
        {"last rx map", &nictest::dma_model::fail_create, 1 + WM_TXQUEUELEN + WM_NRXDESC,
         "wm0: unable to create Rx DMA map 255, error = 12\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer to member selects which counter to set, so one loop covers all four kinds of
        // DMA call.
        dma.*c.counter = c.n;
        attach();
        EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr(c.message));
        expect_attach_undone("wm0");
        // The attach has been undone, so the pointer is dropped before the fixture moves on to the
        // next case.
        sc = nullptr;
        next_case();
    }
}

TEST_F(attach_path, unmappable_registers_stop_the_attach) {
    bar_map_fails() = true;
    attach();
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("wm0: unable to map device registers\n"));
    // Nothing was mapped, so there is nothing to unmap. This differs from the board refused in D3,
    // which had its registers mapped and gives them back.
    EXPECT_EQ(memio_unmaps(), 0);
    EXPECT_EQ(dma.maps_live, 0);
    sc = nullptr;
}

// ---- EEPROM.

TEST_F(attach_path, eeprom_words_of_both_address_widths) {
    for (bool eight : {false, true}) {
        SCOPED_TRACE(eight);
        chip.eeprom_8bit = eight;
        // The address width follows from the size: 64 words need 6 address bits and 256 need 8.
        // With the wrong width the chip would see shifted addresses.
        chip.eeprom.assign(eight ? 256 : 64, 0);
        // Makes words close to each other differ: word 60 is 0x003c and word 200 is 0x5555 + 200 =
        // 0x561d. An address off by one therefore gives a wrong value.
        for (size_t i = 0; i < chip.eeprom.size(); ++i) chip.eeprom[i] = static_cast<uint16_t>(0x1111 * (i % 15) + i);
        attach();
        uint16_t words[4];
        // The narrow part is read up to its last word, 63. Word 200 can be reached only with the
        // wide address.
        int first = eight ? 200 : 60;
        wm_read_eeprom(sc, first, 4, words);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(words[i], chip.eeprom[first + i]) << i;
        next_case();
    }
}

TEST_F(attach_path, eeprom_without_grant_gives_all_ones_for_that_word_only) {
    attach();
    chip.eeprom[20] = 0x1234;
    chip.eeprom[21] = 0x5678;
    chip.eeprom[22] = 0x9abc;
    // The grant list is indexed by request, and attach has already made some. Those are filled in
    // as granted, so the two pushed entries belong to the first and second word of this read.
    chip.grants = std::vector<bool>(chip.requests, true);
    chip.grants.push_back(true);
    chip.grants.push_back(false);          // the second word of the read
    size_t start = hosted::console_text().size();
    uint64_t waited = miitest::delayed_usec();
    uint16_t words[3];
    wm_read_eeprom(sc, 20, 3, words);
    EXPECT_EQ(words[0], 0x1234);
    // Each word makes its own request, so one refusal costs one word. The read goes on, and the
    // third word is correct.
    EXPECT_EQ(words[1], 0xffff);
    EXPECT_EQ(words[2], 0x9abc);
    EXPECT_EQ(console_since(start), "wm0: could not acquire EEPROM GNT\n");
    // The request is withdrawn, and the wait for the grant was bounded.
    EXPECT_EQ(chip.reg(WMREG_EECD) & EECD_EE_REQ, 0u);
    // The wait is 100 polls of 5 us, 500 us in all. The upper bound leaves 2000 us for clocking
    // the two other words.
    EXPECT_GE(miitest::delayed_usec() - waited, 100u * 5);
    EXPECT_LT(miitest::delayed_usec() - waited, 100u * 5 + 2000);
}

TEST_F(attach_path, reset_that_never_completes_is_reported_after_a_bounded_wait) {
    attach();
    chip.reset_sticks = true;
    size_t start = hosted::console_text().size();
    uint64_t waited = miitest::delayed_usec();
    wm_reset(sc);
    EXPECT_EQ(console_since(start), "wm0: WARNING: reset failed to complete\n");
    // The fixed delay of 10000 us is followed by 1000 polls of 20 us, 30000 us in total. wm_reset
    // then reports and returns instead of hanging.
    EXPECT_EQ(miitest::delayed_usec() - waited, 10000u + 1000u * 20);
}

// ---- Init and stop.

using init_stop = wm_fixture;

TEST_F(init_stop, init_programs_rings_filter_and_interrupts) {
    attach();
    // One offload is enabled and the other is not, so the check of RXCSUM can tell whether each
    // bit follows its own capability.
    ifp->if_capenable = IFCAP_CSUM_IPv4;
    ASSERT_EQ(init(), 0);
    uint32_t cd = sc->sc_cddmamap->dm_segs[0].ds_addr;
    EXPECT_EQ(chip.reg(WMREG_TBDAL), cd);
    EXPECT_EQ(chip.reg(WMREG_TDLEN), 4096u);
    // The receive ring follows the transmit ring in the same control data block: 256 descriptors
    // of 16 bytes are 0x1000 bytes.
    EXPECT_EQ(chip.reg(WMREG_RDBAL), cd + 0x1000);
    EXPECT_EQ(chip.reg(WMREG_RDLEN), 4096u);
    EXPECT_EQ(chip.reg(WMREG_RDTR), RDTR_DFLT);
    EXPECT_EQ(chip.reg(WMREG_TIDV), TIDV_DFLT);
    // Every slot posted, 2 bytes into its cluster; the tail left at the last slot.
    EXPECT_EQ(chip.reg(WMREG_RDT), 255u);
    for (int i = 0; i < WM_NRXDESC; ++i) {
        const wiseman_rxdesc& d = sc->sc_control_data->wcd_rxdescs[i];
        ASSERT_NE(sc->sc_rxsoft[i].rxs_mbuf, nullptr);
        EXPECT_EQ(d.wrx_addr_lo, reinterpret_cast<uintptr_t>(sc->sc_rxsoft[i].rxs_mbuf->m_ext.ext_buf) + 2);
        EXPECT_EQ(d.wrx_status, 0);
    }
    for (int i = 0; i < WM_NTXDESC; ++i) EXPECT_EQ(sc->sc_control_data->wcd_txdescs[i].wtx_cmdlen, 0u);
    EXPECT_EQ(chip.reg(WMREG_FCAL), FCAL_CONST);
    EXPECT_EQ(chip.reg(WMREG_FCT), FCT_CONST);
    EXPECT_EQ(chip.reg(WMREG_FCRTH), FCRTH_DFLT);
    EXPECT_EQ(chip.ims, 0xddu);
    EXPECT_EQ(chip.reg(WMREG_TIPG), TIPG_GMII);
    // The value includes a collision distance of 0x200, the full-duplex one, as a start. The link
    // code replaces it when the duplex is known.
    EXPECT_EQ(chip.reg(WMREG_TCTL), 0x002000fau);
    EXPECT_EQ(chip.reg(WMREG_RXCSUM) & (RXCSUM_IPOFL | RXCSUM_TUOFL), RXCSUM_IPOFL);
    EXPECT_EQ(chip.reg(WMREG_RCTL), RCTL_EN | RCTL_DPF | RCTL_BAM);
    // The station address 52:54:00:12:34:56 is stored lowest byte first, so the first four bytes
    // read as 0x12005452. The second word holds 0x5634 with the top bit marking the entry valid;
    // without it the chip would ignore the address.
    EXPECT_EQ(chip.reg(WMREG_RAL_LO), 0x12005452u);
    EXPECT_EQ(chip.reg(WMREG_RAL_LO + 4), 0x80005634u);
    EXPECT_EQ(uint16_t(if_flags_of(ifp)) & (IFF_RUNNING | IFF_OACTIVE), IFF_RUNNING);
    EXPECT_EQ(sc->sc_txfree, WM_NTXDESC);
    EXPECT_EQ(sc->sc_txsfree, WM_TXQUEUELEN);
    // All ones matches no real layout, so the first checksum packet after init writes a context.
    // The reset has wiped the one the chip had.
    EXPECT_EQ(sc->sc_txctx_ipcs, 0xffffffffu);
}

TEST_F(init_stop, board_without_flow_control_gets_no_flow_registers) {
    chip.i82542 = true;
    wm_board b;
    b.product = 0x1000;
    b.revision = 2;
    b.phy = false;
    attach(b);
    ASSERT_EQ(init(), 0);
    // Counts entries in the register map instead of reading values, so a register that was written
    // with 0 would be noticed as well.
    EXPECT_EQ(chip.regs.count(WMREG_FCAL), 0u);
    EXPECT_EQ(chip.regs.count(WMREG_OLD_FCRTH), 0u);
    EXPECT_EQ(chip.regs.count(WMREG_FCTTV), 0u);
    // This chip has its receive registers at other offsets. The ring itself is laid out the same
    // way, so the base is again 0x1000 into the control data.
    EXPECT_EQ(chip.reg(WMREG_OLD_RDBAL0), sc->sc_cddmamap->dm_segs[0].ds_addr + 0x1000);
    EXPECT_EQ(chip.reg(WMREG_OLD_RDT0), 255u);
    EXPECT_EQ(chip.ims, 0x4ddu) << "fibre boards take the autonegotiation-word cause too";
}

TEST_F(init_stop, init_without_buffers_drains_and_fails_then_recovers) {
    attach();
    // Each slot takes an mbuf and then a cluster. Slots 0 to 99 use 200 allocations, slot 100's
    // mbuf is number 201 and its cluster number 202.
    nettest::fail_nowait(2 * 100 + 2);    // the cluster of slot 100
    size_t start = hosted::console_text().size();
    EXPECT_EQ(init(), ENOBUFS);
    EXPECT_EQ(console_since(start), "wm0: unable to allocate or map rx buffer 100, error = 55\n"
                                    "wm0: interface not running\n");
    EXPECT_EQ(if_flags_of(ifp) & IFF_RUNNING, 0);
    // The 100 buffers already posted must be freed, and so must the lone mbuf of slot 100 that
    // never got its cluster.
    EXPECT_EQ(nettest::live_count(), 0u);
    EXPECT_EQ(dma.loads_live, 1) << "only the control data stays loaded";
    // Zero turns the failure off. The second init then shows that the first left the rings in a
    // state it can start from.
    nettest::fail_nowait(0);
    EXPECT_EQ(init(), 0);
}

TEST_F(init_stop, stop_frees_jobs_and_with_disable_the_buffers) {
    attach();
    ASSERT_EQ(init(), 0);
    send(packet({60}));
    send(packet({100, 200}));
    EXPECT_EQ(sc->sc_txsfree, WM_TXQUEUELEN - 2);
    stop(0);
    EXPECT_EQ(chip.reg(WMREG_TCTL), 0u);
    EXPECT_EQ(chip.reg(WMREG_RCTL), 0u);
    EXPECT_EQ(ifp->if_timer, 0);
    EXPECT_EQ(if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE), 0);
    // The two queued packets are freed and their maps unloaded, while the 256 receive buffers stay
    // loaded. The next init must reuse them, so the count is the same 257 after it.
    EXPECT_EQ(dma.loads_live, 1 + WM_NRXDESC) << "receive buffers stay for the next init";
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(dma.loads_live, 1 + WM_NRXDESC);
    // With disable set the receive buffers go as well, which leaves the control data as the one
    // loaded map.
    stop(1);
    EXPECT_EQ(dma.loads_live, 1);
    EXPECT_EQ(nettest::live_count(), 0u);
}

TEST_F(init_stop, shutdown_hook_stops_the_chip) {
    attach();
    ASSERT_EQ(init(), 0);
    wm_shutdown(sc);
    EXPECT_EQ(chip.reg(WMREG_RCTL), 0u);
    // Shutdown frees the receive buffers too, as stop with disable does. The receiver has to be
    // off by then, or the chip could still write into that memory.
    EXPECT_EQ(nettest::live_count(), 0u);
}

// ---- Receive filter and ioctl.

using filter = wm_fixture;

// Without `hi` the group is a single address. With it the entry covers a range, which the hash
// table cannot express.
void add_group(wm_softc* sc, std::initializer_list<uint8_t> lo, std::initializer_list<uint8_t> hi = {}) {
    nictest::add_group(&sc->sc_ethercom, lo, hi);
}

TEST_F(filter, multicast_hash_selects_word_and_bit_of_the_table) {
    struct {
        const char* name;
        uint16_t product;
        uint32_t mta;
    } chips[] = {{"i82540", 0x100e, WMREG_MTA}, {"i82543", 0x1004, WMREG_MTA_OLD}};
    for (auto& c : chips) {
        SCOPED_TRACE(c.name);
        wm_board b;
        b.product = c.product;
        attach(b);
        // Groups 224.0.0.1, 224.0.0.251 and 239.255.255.250 as Ethernet addresses.
        add_group(sc, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01});
        add_group(sc, {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb});
        add_group(sc, {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa});
        // Garbage in all 128 words shows whether init clears the whole table and not merely sets
        // the bits it needs.
        for (int i = 0; i < 128; ++i) chip.reg(c.mta + 4 * i) = 0xdeadbeef;
        ASSERT_EQ(init(), 0);
        // hash = (byte 4 >> 4 | byte 5 << 4) & 0xfff: 0x010, 0xfb0, 0xfaf.
        std::map<uint32_t, uint32_t> want = {{0x010 >> 5, 1u << (0x010 & 31)},
                                             {0xfb0 >> 5, 1u << (0xfb0 & 31)},
                                             {0xfaf >> 5, 1u << (0xfaf & 31)}};
        // The top 7 bits of a hash pick the word and the low 5 the bit. 0xfb0 gives word 125, bit
        // 16, and 0xfaf gives word 125, bit 15. A map built from a list keeps the first entry for
        // a repeated key, so the second bit has to be added here.
        want[0xfb0 >> 5] |= 1u << (0xfaf & 31);   // 0xfaf and 0xfb0 share word 125
        // Checks the words without a group as well: they must read 0. Looking up with count first
        // keeps the loop from adding entries to the map.
        for (int i = 0; i < 128; ++i) EXPECT_EQ(chip.reg(c.mta + 4 * i), want.count(i) ? want[i] : 0u) << i;
        EXPECT_EQ(chip.reg(WMREG_RCTL) & (RCTL_MPE | RCTL_UPE), 0u);
        EXPECT_EQ(if_flags_of(ifp) & IFF_ALLMULTI, 0);
        uint8_t a[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
        EXPECT_EQ(wm_multicast_hash(sc, a), 0xfb0u);
        nictest::free_groups(&sc->sc_ethercom);
        next_case();
    }
}

TEST_F(filter, range_takes_every_multicast_and_promiscuous_leaves_the_tables) {
    attach();
    add_group(sc, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01});
    add_group(sc, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x00}, {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xff});
    ASSERT_EQ(init(), 0);
    // A range may cover more addresses than can be hashed one by one, so the driver accepts all
    // multicast and records it in IFF_ALLMULTI.
    EXPECT_TRUE(chip.reg(WMREG_RCTL) & RCTL_MPE);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_ALLMULTI);

    // Promiscuous: only RCTL changes.
    nictest::free_groups(&sc->sc_ethercom);
    if_flags_set(ifp, IFF_PROMISC);
    // Each word gets its own value, so any write to the table or the address entries would be
    // seen. In promiscuous mode the chip accepts everything, and the driver can leave both alone.
    for (int i = 0; i < 128; ++i) chip.reg(WMREG_MTA + 4 * i) = 0x5a5a0000u + i;
    chip.reg(WMREG_RAL_LO) = 0x11111111;
    chip.reg(WMREG_RAL_LO + 8) = 0x22222222;
    {
        spl_guard s(IPL_NET);
        wm_set_filter(sc);
    }
    EXPECT_EQ(chip.reg(WMREG_RCTL), RCTL_EN | RCTL_DPF | RCTL_BAM | RCTL_UPE | RCTL_MPE);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(chip.reg(WMREG_MTA + 4 * i), 0x5a5a0000u + i);
    EXPECT_EQ(chip.reg(WMREG_RAL_LO), 0x11111111u);
    EXPECT_EQ(chip.reg(WMREG_RAL_LO + 8), 0x22222222u);

    // Back to normal: entry 0 is the station, 1-15 empty, all-multicast off.
    if_flags_clear(ifp, IFF_PROMISC);
    {
        spl_guard s(IPL_NET);
        wm_set_filter(sc);
    }
    EXPECT_EQ(chip.reg(WMREG_RAL_LO), 0x12005452u);
    // Address entries are 8 bytes apart, a low and a high word each. Entry 1 still holds the
    // planted 0x22222222, which a filter that rewrites entry 0 alone would leave behind.
    for (int i = 1; i < 16; ++i) EXPECT_EQ(chip.reg(WMREG_RAL_LO + 8 * i), 0u) << i;
    EXPECT_EQ(chip.reg(WMREG_RCTL), RCTL_EN | RCTL_DPF | RCTL_BAM);
    // The groups were removed before promiscuous mode began, so nothing calls for all-multicast
    // any more and the flag from the range has to go.
    EXPECT_FALSE(if_flags_of(ifp) & IFF_ALLMULTI);
}

TEST_F(filter, reset_request_reprograms_a_running_filter_and_leaves_a_stopped_receiver_off) {
    attach();
    ASSERT_EQ(init(), 0);
    add_group(sc, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01});
    // ENETRESET from the Ethernet layer means that the multicast list has changed and the hardware
    // must follow. The driver acts on it and returns 0, so the caller never sees it as an error.
    ether().ioctl_result = ENETRESET;
    ifreq ifr{};
    EXPECT_EQ(wm_ioctl(ifp, SIOCADDMULTI, &ifr), 0);
    EXPECT_EQ(chip.reg(WMREG_MTA + 4 * (0x010 >> 5)), 1u << (0x010 & 31));

    stop(1);
    EXPECT_EQ(wm_ioctl(ifp, SIOCDELMULTI, &ifr), 0);
    // Setting the filter writes RCTL, and the enable bit is in the same register. On a stopped
    // interface that write must not turn the receiver on.
    EXPECT_EQ(chip.reg(WMREG_RCTL) & RCTL_EN, 0u) << "the receiver came back on with its buffers freed";
    EXPECT_EQ(ether().ioctls, (std::vector<uint32_t>{SIOCADDMULTI, SIOCDELMULTI}));
    nictest::free_groups(&sc->sc_ethercom);
}

TEST_F(filter, ioctl_passes_media_requests_to_the_media_list_and_the_rest_on) {
    attach();
    ifmediareq req{};
    EXPECT_EQ(wm_ioctl(ifp, SIOCGIFMEDIA, &req), 0);
    EXPECT_EQ(req.ifm_current, int32_t(IFM_ETHER | IFM_AUTO));
    // Media requests end at the media list. An entry here would mean that the Ethernet layer was
    // asked as well.
    EXPECT_TRUE(ether().ioctls.empty());
    ether().ioctl_result = 0;
    ifreq ifr{};
    EXPECT_EQ(wm_ioctl(ifp, SIOCSIFMTU, &ifr), 0);
    ether().ioctl_result = 25;
    // A command the driver does not know goes on to the Ethernet layer, and its result, here the
    // made-up 25, comes back unchanged.
    EXPECT_EQ(wm_ioctl(ifp, 0xc0106999, &ifr), 25);
    EXPECT_EQ(ether().ioctls, (std::vector<uint32_t>{SIOCSIFMTU, 0xc0106999}));
}

}  // namespace
}  // namespace wmtest
