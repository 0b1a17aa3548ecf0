// The fpa driver and the PDQ core over the adapter model of pdq_model.h: attach with the
// characteristics lines, resets and halts, the interrupt loop and its bound, unsolicited
// events, the command queue, the receive groups and the transmit ring, with the adapter's
// hostile values (codes out of range, consumer indexes past the rings, a card reading all
// ones).
#include "tests/host/dev/nic/fpa_fixture.h"

#include "net/if_var.h"

namespace pdqtest {
namespace {

// Each row feeds station, SMT, port and PMD codes to the model, attaches, and looks for the
// driver's text as one contiguous block. In the DAS row station 4 gives a two-port line: port code
// 0 reads A and 1 reads B, while PMD 103 and 2 pick their media names. The last row lies outside
// the name tables in each code, so the lookups must fall back to "unknown" rather than index past
// the end. It prints a single port, because an unknown station is not treated as DAS.
TEST_F(fpa_test, attach_prints_the_characteristics_and_codes_out_of_range_read_unknown) {
    struct {
        const char* name;
        uint32_t station, smt, port_a, port_b, pmd_a, pmd_b;
        const char* lines;
        uint32_t media;
    } cases[] = {
        {"SAS multimode", 0, 2, 3, 0, 0, 0,
         "fpa0 (root): DEC DEFPA PCI FDDI SAS Controller\n"
         "fpa0: FDDI address 08:00:2b:a1:b2:c3, FW=PV20, HW=C, SMT V7.2\n"
         "fpa0: FDDI Port = M (PMD = ANSI Multi-Mode)\n"
         "fpa0: interrupting at irq 11\n",
         0x64},
        {"DAS both ports", 4, 3, 0, 1, 103, 2,
         "fpa0 (root): DEC DEFPA PCI FDDI DAS Controller\n"
         "fpa0: FDDI address 08:00:2b:a1:b2:c3, FW=PV20, HW=C, SMT V7.3\n"
         "fpa0: FDDI Port[A] = A (PMD = Unshielded Twisted Pair), FDDI Port[B] = B (PMD = ANSI Single-Mode Type 2)\n",
         0x165},
        {"hostile codes", 5, 4, 4, 9, 104, 200,
         "fpa0 (root): DEC DEFPA PCI FDDI unknown Controller\n"
         "fpa0: FDDI address 08:00:2b:a1:b2:c3, FW=PV20, HW=C, SMT unknown\n"
         "fpa0: FDDI Port = unknown (PMD = unknown)\n",
         0x61},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        chip.station_type = c.station;
        chip.smt_version = c.smt;
        chip.port_a = c.port_a;
        chip.port_b = c.port_b;
        chip.pmd_a = c.pmd_a;
        chip.pmd_b = c.pmd_b;
        attach();
        EXPECT_THAT(hosted::console_text(), HasSubstr(c.lines));
        EXPECT_EQ(sc->sc_ifmedia.ifm_cur->ifm_media, c.media);
        EXPECT_EQ(ifunit("fpa0"), ifp);
        EXPECT_EQ(chip.burst, 1u);
        EXPECT_EQ(chip.pfi_mode, 5u);
        EXPECT_NE(chip.cb_addr, 0u);
        // The consumer block lives inside the descriptor block, so the address given to the
        // adapter has to be the block's DMA address plus the block's offset. Any other value would
        // have the adapter write its indexes over descriptors or foreign memory.
        EXPECT_EQ(chip.cb_addr, chip.db_addr + PDQ_DB_CONSUMER_BLOCK);
        EXPECT_EQ(codes_since(0), std::vector<uint32_t>{PDQC_STATUS_CHARS_GET}) << "only the characteristics";
        EXPECT_FALSE(sc->sc_pdq->pdq_flags & PDQ_PRINTCHARS);
        EXPECT_EQ(pci.at(0, 3, 0).regs[PCI_BHLC_REG / 4], 0x8810u) << "latency timer raised to 0x88";
        EXPECT_TRUE(pci.at(0, 3, 0).regs[PCI_COMMAND_STATUS_REG / 4] & PCI_COMMAND_MASTER_ENABLE);
        next_case();
    }
    // The latency timer is bits 8 to 15 of this register and the cache line size is the low byte.
    // The rows above end at 0x8810, a timer raised to 0x88 over a line size of 0x10. Here 0xa0
    // already exceeds 0x88, so only a driver that raises the timer, and does not simply store
    // 0x88, leaves 0xa010.
    attach(0xa0);
    EXPECT_EQ(pci.at(0, 3, 0).regs[PCI_BHLC_REG / 4], 0xa010u) << "a higher latency timer is kept";
    next_case();

    // The register window cannot be mapped, so attach has to stop before the PDQ core is created:
    // no DMA memory is live afterwards and no interface is registered under the name.
    nictest::bar().fails = true;
    make_function(0x000f, 0, -1, PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED, 0x1011);
    device* d = attach_root("fpa");
    EXPECT_THAT(hosted::console_text(), HasSubstr("fpa0 (root): unable to map device registers\n"));
    // The device pointer is viewed as the softc that contains it, which holds only while the
    // device is the softc's first member.
    EXPECT_EQ(reinterpret_cast<pdq_softc*>(d)->sc_pdq, nullptr);
    EXPECT_EQ(dma.mem_live, 0);
    EXPECT_EQ(ifunit("fpa0"), nullptr);
}

// The value written with a reset depends on the state the adapter is found in. State 6 (halted)
// takes 0, states 0 and 7 take 4, and state 2 needs no reset, so its list is empty. Whatever the
// start, attach must leave the adapter in state 3. The second half makes the adapter halt during
// initialization, where one restart is allowed and a second halt ends the attach.
TEST_F(fpa_test, halted_adapter_resets_with_0_others_with_4_and_two_halts_fail_the_attach) {
    struct {
        uint32_t state;
        std::vector<uint32_t> resets;
    } cases[] = {{6, {0}}, {0, {4}}, {7, {4}}, {2, {}}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.state);
        chip.state = c.state;
        attach();
        EXPECT_EQ(chip.reset_data_a, c.resets);
        EXPECT_EQ(chip.state, 3u);
        next_case();
    }

    chip.halts_on_init = 1;                // halts once: restarted, from a halted reset
    attach();
    // The first reset starts from a state that is not halted and carries 4. The halt that follows
    // puts the adapter in the halted state, so the retry carries 0, the same choice as in the
    // table above.
    EXPECT_EQ(chip.reset_data_a, (std::vector<uint32_t>{4, 0}));
    EXPECT_NE(sc->sc_pdq, nullptr);
    next_case();

    // Two halts use up the single retry. Everything obtained up to then has to be given back: no
    // handler on the interrupt line, no interface, no DMA map or memory, and exactly one unmapping
    // of the registers.
    chip.halts_on_init = 2;
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("fpa0: initialization failed\n"));
    EXPECT_THAT(hosted::console_text(), Not(HasSubstr("interrupting")));
    EXPECT_EQ(sc->sc_pdq, nullptr);
    EXPECT_EQ(line_handlers[nictest::board_irq], nullptr);
    EXPECT_EQ(ifunit("fpa0"), nullptr);
    EXPECT_EQ(dma.maps_live, 0);
    EXPECT_EQ(dma.mem_live, 0);
    EXPECT_EQ(dma.mem_mapped, 0);
    EXPECT_EQ(nictest::bar().unmaps, 1);
}

// Once the adapter runs, a halt has to be reported, followed by one reset and the same four setup
// commands that init sends. The loop halts the same adapter again and again, so each pass also
// proves that the previous restart left it in working order.
TEST_F(fpa_test, state_changes_and_halts_are_printed_and_a_halt_restarts_a_running_adapter) {
    attach();
    ASSERT_EQ(init(), 0);
    drain();
    // Index 0 is the characteristics request that attach sent, so the comparison starts at 1 to
    // see only what init queued.
    EXPECT_EQ(codes_since(1), (std::vector<uint32_t>{PDQC_SNMP_SET, PDQC_ADDR_FILTER_SET, PDQC_FILTER_SET,
                                                     PDQC_START}))
        << "0x4083 in order, one per answer";
    intr();
    EXPECT_THAT(hosted::console_text(), HasSubstr("fpa0: Link Unavailable\n"));

    struct {
        uint32_t code;
        const char* line;
    } halts[] = {{3, "fpa0: Halted: halt code = 3 (Software Fault)\n"},
                 {8, "fpa0: Halted: halt code = 8 (Adapter Processer Error)\n"},
                 {9, "fpa0: Halted: halt code = 9 (unknown)\n"},
                 {0xee, "fpa0: Halted: halt code = 238 (unknown)\n"}};
    for (auto& h : halts) {
        SCOPED_TRACE(h.line);
        hosted::console_clear();
        // The model's lists grow for the whole test, so their sizes are taken before the halt, and
        // only what this halt adds is compared.
        size_t resets = chip.reset_data_a.size(), cmds = chip.commands.size();
        chip.halt(h.code);
        EXPECT_EQ(intr(), 1);
        drain();
        EXPECT_THAT(hosted::console_text(), HasSubstr(h.line));
        EXPECT_EQ(chip.log_reads, 128) << "the whole error log";
        ASSERT_EQ(chip.reset_data_a.size(), resets + 1);
        // The adapter is halted at this point, so the reset carries 0, as it does when attach
        // finds it halted.
        EXPECT_EQ(chip.reset_data_a.back(), 0u);
        EXPECT_EQ(codes_since(cmds), (std::vector<uint32_t>{PDQC_SNMP_SET, PDQC_ADDR_FILTER_SET, PDQC_FILTER_SET,
                                                             PDQC_START}))
            << "run again";
    }
}

// Two type 0 interrupt causes that need more than an acknowledgement. A flush request makes the
// driver free the frames it has queued and tell the adapter so; a fatal condition makes it reset
// the adapter and run it again.
TEST_F(fpa_test, flush_requests_and_fatal_conditions) {
    attach_on_ring();
    // The model is not told to transmit, so the frame stays in the ring and the flush has
    // something to free.
    send(packet({60}));
    ASSERT_NE(sc->sc_pdq->pdq_tx_info.tx_head, nullptr);
    chip.type0 |= PDQ_HOST_INT_TX_FLUSH;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(hosted::console_text(), "fpa0: Flushing transmit queue\n");
    EXPECT_EQ(chip.flush_done, 1);
    EXPECT_EQ(sc->sc_pdq->pdq_tx_info.tx_head, nullptr) << "the queued frame freed";
    // After the flush, completion, producer and the adapter's consumer index must all agree, which
    // is what an empty ring looks like. If the index in the consumer block stayed behind, the next
    // completion walk would compare against descriptors whose frame is already freed.
    EXPECT_EQ(sc->sc_pdq->pdq_tx_info.tx_completion, sc->sc_pdq->pdq_tx_info.tx_producer);
    EXPECT_EQ(chip.cb()[PDQ_CB_TRANSMITS], sc->sc_pdq->pdq_tx_info.tx_producer);
    // With this flag clear nothing more is put on the ring. In the test where frames wait for the
    // ring, the flag is set again when the adapter reaches state 4.
    EXPECT_FALSE(sc->sc_pdq->pdq_flags & PDQ_TXOK);
    EXPECT_EQ(chip.type0 & PDQ_HOST_INT_TX_FLUSH, 0u) << "acknowledged";

    size_t resets = chip.reset_data_a.size(), cmds = chip.commands.size();
    // One reset and the full set of four commands are expected, as after a halt, even though the
    // adapter itself never reported the halted state.
    chip.type0 |= 0x02;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(chip.reset_data_a.size(), resets + 1);
    drain();
    EXPECT_EQ(codes_since(cmds), (std::vector<uint32_t>{PDQC_SNMP_SET, PDQC_ADDR_FILTER_SET, PDQC_FILTER_SET,
                                                         PDQC_START}));
}

// The driver looks an event up by entity and code, both chosen by the adapter, so each table is
// probed at its edge. Station codes end at 1, link codes at 18 and port codes at 2; one more in
// each, or entity 3, prints nothing. Link code 5 is in range but has no string, hence "(null)".
// The last row has a valid entity and code but a type other than 0, and is ignored too.
TEST_F(fpa_test, unsolicited_events_print_valid_codes_only) {
    attach();
    struct {
        uint32_t entity, code, port, type;
        const char* line;                  // null: nothing printed
    } cases[] = {
        {2, 1, 0, 0, "fpa0: Unsolicited Event: Phy Port: Elasticy Buffer Error[0]\n"},
        {2, 2, 1, 0, "fpa0: Unsolicited Event: Phy Port: Link Confidence Test Reject[1]\n"},
        {1, 18, 0, 0, "fpa0: Unsolicited Event: Link: Directed Beacon Received\n"},
        {1, 5, 0, 0, "fpa0: Unsolicited Event: Link: (null)\n"},
        {0, 1, 0, 0, "fpa0: Unsolicited Event: Station: Trace Received\n"},
        {0, 2, 0, 0, nullptr}, {1, 19, 0, 0, nullptr}, {2, 3, 0, 0, nullptr}, {3, 0, 0, 0, nullptr},
        {1, 0, 0, 1, nullptr},
    };
    // Ten events twice make 20, more than the ring holds, so the indexes wrap and buffers are used
    // again. Silent events must return their buffer as well, or the count of eight would shrink
    // with each one.
    for (int round = 0; round < 2; ++round)    // twice round the 16-entry ring
        for (auto& c : cases) {
            SCOPED_TRACE(c.line ? c.line : "silent");
            hosted::console_clear();
            ASSERT_TRUE(chip.event(c.entity, c.code, c.port, c.type));
            EXPECT_EQ(intr(), 1);
            EXPECT_EQ(hosted::console_text(), c.line ? c.line : "");
            EXPECT_EQ((chip.unsol_prod - chip.unsol_cons) & 15, 8u) << "eight buffers with the adapter";
        }

    // Consumer indexes beyond the ring, or past what the adapter was given, are not believed.
    hosted::console_clear();
    // Modulo 16 the added 0xf3 is 3, so the index claims three entries past the producer, eleven
    // from the driver's completion point, with stray high bits on top. The driver has to mask the
    // value to the ring and then stop at the eight buffers it posted.
    chip.cb()[PDQ_CB_UNSOLICITED] = static_cast<uint8_t>(chip.unsol_prod + 0xf3);
    chip.causes |= 1u << 28;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(sc->sc_pdq->pdq_unsolicited_info.ui_completion, (chip.unsol_cons + 8) & 15)
        << "at most the eight posted buffers";
    EXPECT_EQ((sc->sc_pdq->pdq_unsolicited_info.ui_producer - sc->sc_pdq->pdq_unsolicited_info.ui_completion) & 15,
              8u);
}

// The service loop repeats while causes are pending, so a card that never drops one could hold the
// processor forever. The model counts status reads, which lets the test check the bound directly.
TEST_F(fpa_test, interrupt_service_is_bounded_for_a_stuck_or_all_ones_card) {
    attach();
    chip.sticky = 1u << 27;                // a response pending forever
    chip.status_reads = 0;
    EXPECT_EQ(intr(), 1);
    // Each round may read the status once, and one more read is allowed to end the loop.
    EXPECT_LE(chip.status_reads, PDQ_INTR_ROUNDS + 1);
    chip.sticky = 0;

    // The sticky cause is gone, so init can complete its commands. The all-ones case then meets a
    // running adapter, which is what a card that stops answering looks like to its driver.
    ASSERT_EQ(init(), 0);
    chip.all_ones = true;
    chip.status_reads = 0;
    EXPECT_EQ(intr(), 1);
    EXPECT_LE(chip.status_reads, 1) << "all ones is fatal: the adapter is stopped, not served";
    // A status of all ones also has every state bit set, and it is still decoded and printed as a
    // state change.
    EXPECT_THAT(hosted::console_text(), HasSubstr("fpa0: Ring Member\n"));
    chip.all_ones = false;
}

// Settings reach the adapter only as queued commands, so the test reads them back from the request
// bytes the model recorded. The order matters: the duplex part relies on the adapter already
// running after init, and the multicast part reruns the setup while the adapter is on the ring.
TEST_F(fpa_test, commands_mtu_full_duplex_and_the_multicast_filter) {
    attach();
    ASSERT_EQ(init(), 0);
    drain();
    // Walks the commands from the newest back and returns the value of the latest SNMP set, or -1
    // if none was sent. The item code is read from bytes 4 and 5, low byte first, and the value
    // from byte 8: 2 with full duplex off, 1 with it on.
    auto snmp_value = [&] {
        for (size_t i = chip.commands.size(); i-- > 0;)
            if (chip.commands[i].code == PDQC_SNMP_SET) {
                const uint8_t* r = chip.commands[i].request.data();
                EXPECT_EQ(r[4] | r[5] << 8, 0x2F11);
                return static_cast<int>(r[8]);
            }
        return -1;
    };
    EXPECT_EQ(snmp_value(), 2);

    ifreq mtu{};
    // The request structure overlays its arguments in a union, so the metric member carries the
    // MTU here and the media word further down. 4470 is the largest MTU accepted; one more returns
    // 22, which is EINVAL.
    mtu.ifru_metric = 4471;
    EXPECT_EQ(ifp->if_ioctl(ifp, SIOCSIFMTU, &mtu), 22);
    mtu.ifru_metric = 4470;
    EXPECT_EQ(ifp->if_ioctl(ifp, SIOCSIFMTU, &mtu), 0);
    EXPECT_EQ(ifp->if_data.ifi_mtu, 4470u);

    // Full duplex chosen: one re-run carrying it; chosen again, nothing.
    ifmedia_add(&sc->sc_ifmedia, sc->sc_media | 0x100000, 0, nullptr);
    ifreq m{};
    m.ifru_metric = static_cast<int32_t>(sc->sc_media | 0x100000);
    for (int i = 0; i < 2; ++i) {
        size_t n = chip.commands.size();
        EXPECT_EQ(ifp->if_ioctl(ifp, SIOCSIFMEDIA, &m), 0);
        drain();
        // The first pass expects three commands, one fewer than the four after init. On the second
        // pass the choice is unchanged and nothing may be sent.
        EXPECT_EQ(chip.commands.size() - n, i == 0 ? 3u : 0u) << i;
    }
    EXPECT_EQ(snmp_value(), 1);
    // On the ring with full duplex wanted, the DEC extended MIB says whether it is in effect.
    chip.fdx_state = 1;
    intr();
    chip.set_state(4);
    intr();
    drain();
    EXPECT_EQ(chip.commands.back().code, PDQC_DEC_EXT_MIB_GET);
    EXPECT_TRUE(sc->sc_pdq->pdq_flags & PDQ_IS_FDX);
    ifmediareq req{};
    pdq_ifmedia_status(ifp, &req);
    // 3 is the valid bit plus the active bit: the status is meaningful and the link is up.
    EXPECT_EQ(req.ifm_status, 3);
    EXPECT_EQ(static_cast<uint32_t>(req.ifm_active), sc->sc_media | 0x100000);

    // 61 groups fit after the broadcast entry; a 62nd turns on all-multicast.
    auto addr_filter = [&] {
        {
            spl_guard s(IPL_NET);
            pdq_run(sc->sc_pdq);
        }
        drain();
        std::vector<uint8_t> af, fs;
        for (auto& c : chip.commands) {
            if (c.code == PDQC_ADDR_FILTER_SET) af = c.request;
            if (c.code == PDQC_FILTER_SET) fs = c.request;
        }
        EXPECT_EQ(fs[12], PDQ_ITEM_GROUP_PROM);
        return std::make_pair(af, fs[16]);
    };
    for (int i = 0; i < 61; ++i) nictest::add_group(&sc->sc_ec, {0x01, 0x00, 0x5e, 0x00, 0x00, uint8_t(i)});
    auto [af, allmulti] = addr_filter();
    EXPECT_EQ(allmulti, 0);
    // The filter entries start at byte 4 and are 8 bytes apart, six of address and two of padding.
    // Broadcast takes the first one.
    EXPECT_EQ(std::vector<uint8_t>(af.begin() + 4, af.begin() + 10), std::vector<uint8_t>(6, 0xff));
    std::vector<int> last_bytes, all(61);
    for (int i = 0; i < 61; ++i) {
        // Group entries follow broadcast from byte 12, and the sixth address byte tells the groups
        // apart: byte 17 for the first entry, 12 + 480 + 5 = 497 for the last. They are sorted
        // before comparing because the order of groups in the filter does not matter.
        last_bytes.push_back(af[12 + 8 * i + 5]);
        all[i] = i;
    }
    std::sort(last_bytes.begin(), last_bytes.end());
    EXPECT_EQ(last_bytes, all) << "every group in its own entry";
    EXPECT_FALSE(if_flags_of(ifp) & IFF_ALLMULTI);
    // Broadcast and 61 groups fill 62 entries. This group has no entry left, so the adapter must
    // accept all multicast and the interface flag must say so.
    nictest::add_group(&sc->sc_ec, {0x01, 0x00, 0x5e, 0x00, 0x01, 0x00});
    EXPECT_EQ(addr_filter().second, 1);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_ALLMULTI);
}

// Buffers are posted in groups of three, enough for the longest frame. An accepted frame leaves in
// its own buffers and the driver posts new ones in their place; a rejected frame's buffers are
// posted again. Either way the count stays at 24, and a slow leak would show as a falling number.
TEST_F(fpa_test, received_frames_go_up_in_their_buffers_and_others_are_recycled) {
    attach();
    ASSERT_EQ(init(), 0);
    drain();
    ASSERT_EQ(posted_rx(), 24) << "eight groups posted";

    struct {
        const char* name;
        // The length counts one byte more than the frame handed up, so 100 gives 99 and 4495 gives
        // 2044 + 2048 + 402 = 4494. 4495 is the last length accepted.
        uint32_t len, status;
        // The frame control byte decides what goes up: 0x50 and 0x57 pass as LLC, while 0x41 and
        // 0x80 are dropped although their status is good.
        uint8_t fc;
        std::vector<int> up;               // mbuf lengths handed up; empty: none
        const char* line;
    } cases[] = {
        {"100-byte LLC", 100, 3u << 15, 0x50, {99}, ""},
        {"4495-byte LLC", 4495, 2u << 15, 0x57, {2044, 2048, 402}, ""},
        {"4496 too long", 4496, 3u << 15, 0x50, {}, ""},
        {"SMT frame", 100, 3u << 15, 0x41, {}, ""},
        {"FC 0x80", 100, 3u << 15, 0x80, {}, ""},
        {"capture only", 100, 1u << 15, 0x50, {}, ""},
        {"MAC CRC error", 100, 1u << 21 | 1u << 20 | 2u << 17, 0x50, {},
         "fpa0:  MAC CRC error (source=47-4e-55-5c-63-6a)\n"},
        {"bad frame, reason 7", 100, 1u << 21 | 1u << 20 | 7u << 17, 0x50, {}, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        hosted::console_clear();
        uint64_t ipackets = ifp->if_data.ifi_ipackets;
        std::vector<uint8_t> f = fddi_frame(c.fc, c.len - 1);
        ASSERT_TRUE(chip.receive(c.len, f, c.status));
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(hosted::console_text(), c.line);
        EXPECT_EQ(posted_rx(), 24) << "the group is posted again";
        if (c.up.empty()) {
            EXPECT_TRUE(ether().input.empty());
            continue;
        }
        ASSERT_EQ(ether().input.size(), 1u);
        mbuf* m = ether().input[0];
        EXPECT_EQ(m->m_pkthdr.len, int(c.len - 1));
        EXPECT_EQ(m->m_pkthdr.rcvif, ifp);
        std::vector<int> lens;
        for (mbuf* n = m; n != nullptr; n = n->m_next) lens.push_back(n->m_len);
        EXPECT_EQ(lens, c.up);
        EXPECT_EQ(nettest::chain_bytes(m), f);
        EXPECT_EQ(ifp->if_data.ifi_ipackets, ipackets + 1);
        free_input();
    }
    EXPECT_EQ(dma.maps_live, 3 + 24 + 0) << "descriptor, event and consumer maps, and the posted buffers";

    // Hostile consumer indexes: masked to the ring, whole groups only, never past what was posted.
    spl_guard s(IPL_NET);
    pdq_t* pdq = sc->sc_pdq;
    uint32_t c0 = pdq->pdq_rx_info.rx_completion;
    // Five buffers are claimed, but a frame owns a group of three. The driver may complete 5 / 3 =
    // 1 group, and the remaining two buffers stay posted until the index covers their whole group.
    chip.cb()[0] = static_cast<uint8_t>(c0 + 5);
    chip.cb()[1] = 0x12;                   // bits beyond the ring
    chip.causes |= 1u << 31;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(pdq->pdq_rx_info.rx_completion, (c0 + 3) & 0xff) << "one whole group";
    const uint32_t c1 = pdq->pdq_rx_info.rx_completion;
    // 200 is far beyond the 24 posted buffers, so completion has to stop at the producer. Without
    // that limit the driver would take buffers from slots it never filled.
    chip.cb()[0] = static_cast<uint8_t>(c1 + 200);
    chip.causes |= 1u << 31;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(pdq->pdq_rx_info.rx_completion, (c1 + 24) & 0xff) << "no more than the eight posted groups";
    EXPECT_EQ((pdq->pdq_rx_info.rx_producer - pdq->pdq_rx_info.rx_completion) & 0xff, 24u)
        << "the eight posted groups, then posted again";
    free_input();                          // whatever stale buffers held
    // The test wrote the consumer block directly, so the model's own receive index is brought back
    // in step with the driver's.
    chip.rx_cons = pdq->pdq_rx_info.rx_completion;
}

// Follows one frame through the ring, then fills the ring, then gives completion false indexes.
// Each mbuf takes one descriptor, and the number a frame used is stored at the index of its first
// descriptor, which is how completion finds the next frame.
TEST_F(fpa_test, transmit_takes_a_descriptor_per_segment_and_completion_trusts_only_the_queue) {
    attach_on_ring();
    pdq_t* pdq = sc->sc_pdq;
    const uint32_t p0 = pdq->pdq_tx_info.tx_producer;
    mbuf* m = packet({16, 100, 200}, 1);
    std::vector<uint8_t> want = nettest::chain_bytes(m);
    // The driver writes the three-byte packet header in front of the frame, so the expected copy
    // gets those bytes too. The copy is taken before the send, which gives the chain to the
    // driver.
    want[0] = 0x20;
    want[1] = 0x38;
    want[2] = 0x00;
    send(m);
    EXPECT_EQ(pdq->pdq_tx_info.tx_descriptor_count[p0], 3);
    EXPECT_EQ(pdq->pdq_tx_info.tx_producer, (p0 + 3) & 0xff);
    // A ring of 256 entries offers 255, since one stays unused so that equal producer and
    // completion indexes mean empty. Three in use leave 252.
    EXPECT_EQ(pdq->pdq_tx_info.tx_free, 252u);
    EXPECT_EQ(chip.tx_prod, (p0 + 3) & 0xff);
    ASSERT_EQ(chip.transmit(), 1);
    EXPECT_EQ(chip.sent[0].bytes, want);
    EXPECT_EQ(chip.sent[0].seg_lens, (std::vector<uint32_t>{16, 100, 200}));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 1u);
    EXPECT_EQ(pdq->pdq_tx_info.tx_free, 255u);
    EXPECT_EQ(pdq->pdq_tx_info.tx_head, nullptr);

    // A full ring keeps the frame queued with the transmit interrupt enabled until space returns.
    const uint32_t p1 = pdq->pdq_tx_info.tx_producer;
    // 85 frames of three descriptors use all 255 entries, so the 86th finds none free. It goes
    // back to the send queue, the interface is marked busy, and the transmit interrupt is enabled
    // to learn when space returns.
    for (int i = 0; i < 86; ++i) send(packet({16, 100, 200}, uint8_t(i)));
    EXPECT_EQ(pdq->pdq_tx_info.tx_free, 0u);
    EXPECT_EQ(pdq->pdq_tx_info.tx_producer, (p1 + 255) & 0xff);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(chip.enable, PDQ_HOST_INT_ENABLE_ALL | PDQ_HOST_INT_TX_ENABLE);
    EXPECT_EQ(chip.transmit(), 85);
    // This one interrupt frees the 85 frames and also restarts the send queue, so the held frame
    // is in the ring before the handler returns. The transmit interrupt is off again once that
    // frame completes too.
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 86u);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0) << "restarted once space returned";
    EXPECT_EQ(chip.transmit(), 1);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(chip.enable, PDQ_HOST_INT_ENABLE_ALL);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 87u);

    // A consumer index beyond what was sent: the walk stops on the empty queue.
    chip.cb()[2] = static_cast<uint8_t>(chip.tx_cons + 40);
    chip.cb()[3] = 0x7f;
    chip.causes |= 1u << 31;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(pdq->pdq_tx_info.tx_completion, chip.tx_cons);
    // A frame queued but the adapter's index lands where no frame starts (count 0).
    send(packet({60}, 2));
    chip.cb()[2] = static_cast<uint8_t>(chip.tx_cons + 1);
    // A zero count would free the frame without moving the completion index, so the walk has to
    // stop here. The frame stays queued and is not counted as sent.
    pdq->pdq_tx_info.tx_descriptor_count[chip.tx_cons] = 0;
    chip.causes |= 1u << 31;
    EXPECT_EQ(intr(), 1);
    EXPECT_NE(pdq->pdq_tx_info.tx_head, nullptr) << "no frame taken on a zero count";
    EXPECT_EQ(ifp->if_data.ifi_opackets, 87u);
}

// Frames that waited on the send queue until the ring came up all go out when it does: the
// ring's list of frames does not cut the send queue behind the first one.
TEST_F(fpa_test, frames_waiting_for_the_ring_all_go_out_when_it_comes_up) {
    attach();
    ASSERT_NE(sc->sc_pdq, nullptr);
    ASSERT_EQ(init(), 0);
    drain();
    for (int i = 0; i < 3; ++i) send(packet({16, 100, 200}, uint8_t(i)));
    ASSERT_EQ(ifp->if_snd.ifq_len, 3) << "no transmission before the ring is up";
    chip.set_state(4);
    intr();
    ASSERT_TRUE(sc->sc_pdq->pdq_flags & PDQ_TXOK);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    EXPECT_EQ(ifp->if_snd.ifq_head, nullptr);
    EXPECT_EQ(chip.transmit(), 3);
    ASSERT_EQ(chip.sent.size(), 3u);
    // The fill pattern starts from each packet's seed, so byte 20 is the seed plus 20 and shows
    // that the frames left in the order they were queued.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(chip.sent[i].bytes[20], uint8_t(i + 20)) << "frame " << i;
}

// A frame the full ring holds back waits on the send queue without a DMA map: the queue's
// flush as the interface goes down (m_freem) leaves every map with a frame in the ring, and
// those come back as the adapter completes them.
TEST_F(fpa_test, a_frame_held_back_by_a_full_ring_keeps_no_map_on_the_send_queue) {
    attach_on_ring();
    // Attaching already created maps for descriptors and receive buffers, so only the growth from
    // here on counts.
    const int maps = dma.maps_live, loads = dma.loads_live;
    for (int i = 0; i < 86; ++i) send(packet({16, 100, 200}, uint8_t(i)));
    ASSERT_EQ(ifp->if_snd.ifq_len, 1);
    EXPECT_EQ(dma.maps_live - maps, 85) << "one map for each frame in the ring";
    EXPECT_EQ(dma.loads_live - loads, 85);
    {
        // Taking the interface down empties the send queue but leaves the adapter running, so the
        // 85 frames in the ring still complete normally below. A map on the held frame would be
        // lost in that flush, and the final counts would show it.
        spl_guard s(IPL_NET);
        if_down(ifp);
    }
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    EXPECT_EQ(chip.transmit(), 85);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(dma.maps_live, maps);
    EXPECT_EQ(dma.loads_live, loads);
}

// The adapter publishes its transmit index as it reads descriptors, inside a frame too: a
// frame is done only once its last descriptor lies behind the index, and the frames after
// one still being read are not done either.
TEST_F(fpa_test, a_consumer_index_inside_a_frame_completes_only_the_frames_before_it) {
    attach_on_ring();
    pdq_t* pdq = sc->sc_pdq;
    std::vector<std::vector<uint8_t>> want;
    for (int i = 0; i < 3; ++i) {
        mbuf* m = packet({16, 100, 200}, uint8_t(i));
        want.push_back(nettest::chain_bytes(m));
        want.back()[0] = 0x20;
        want.back()[1] = 0x38;
        want.back()[2] = 0x00;
        send(m);
    }
    // Three frames of three descriptors are in the ring, and nothing has been read yet.
    ASSERT_EQ(pdq->pdq_tx_info.tx_free, 255u - 9);
    struct {
        int read;                          // descriptors the adapter reads this time
        uint32_t done;                     // frames complete after it
    } steps[] = {{1, 0}, {1, 0}, {1, 1}, {2, 1}, {1, 2}, {3, 3}};
    for (auto& st : steps) {
        SCOPED_TRACE(testing::Message() << "index " << ((chip.tx_cons + st.read) & 0xff));
        chip.transmit(st.read);
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(ifp->if_data.ifi_opackets, st.done);
        EXPECT_EQ(pdq->pdq_tx_info.tx_free, 255u - 9 + 3 * st.done) << "only finished frames' descriptors return";
        // The queue is counted by its packet links, so a frame freed too early or kept too long
        // shows even when the descriptor count is right.
        int queued = 0;
        for (mbuf* m = pdq->pdq_tx_info.tx_head; m != nullptr; m = m->m_nextpkt) ++queued;
        EXPECT_EQ(queued, 3 - int(st.done)) << "frames still being read stay the driver's";
    }
    ASSERT_EQ(chip.sent.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(chip.sent[i].bytes, want[i]) << i;
}

}  // namespace
}  // namespace pdqtest
