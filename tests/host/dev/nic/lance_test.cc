// The LANCE common layer and the ring walks over the LANCE model, through the PCI front end
// (the Am79900 formats): the memory layout and its refusals, the init block, init failure,
// stop, frames out (padding, the full ring) and in (lengths, mbuf chains, error and chained
// descriptors), the interrupt's causes, transmit outcomes, the filter, the ioctl, media
// status, the watchdog and shutdown.
#include "tests/host/dev/nic/lance_pci_fixture.h"

#include "tests/host/dev/nic/dma_model.h"
#include "tests/host/net/short_frame_check.h"

#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "core/malloc.h"
#include "dev/mii/mii_deps.h"
#include "dev/nic/am7990var.h"
#include "net/if.h"

namespace lancetest {
namespace {

using ::testing::HasSubstr;
using lance_layout = le_pci_fixture;
using lance_init_path = le_pci_fixture;
using lance_output = le_pci_fixture;
using lance_input = le_pci_fixture;
using lance_interrupt = le_pci_fixture;
using lance_control = le_pci_fixture;

// ---- The layout, on a record of the size under test with plain memory behind it.

uint16_t stopped_csr(lance_softc*, uint16_t) { return LE_C0_STOP; }
void ignored_csr(lance_softc*, uint16_t, uint16_t) {}

struct layer {
    const char* name;
    int (*config)(lance_softc*);
    int desc;
};
constexpr layer layers[] = {{"Am7990", am7990_config, 8}, {"Am79900", am79900_config, 16}};

// Decision: a memory size the table does not list gives counts that are not powers of two
// or rings that do not fit; both layers refuse it with a message and make no interface.
TEST_F(lance_layout, decision_any_other_memory_size_is_refused_with_no_interface) {
    struct {
        uint32_t size;
        int nrbuf, ntbuf;
        bool fits;                         // in both layers
    } cases[] = {
        {8192, 4, 1, true},     {16384, 8, 2, true},    {32768, 16, 4, true},  {65536, 32, 8, true},
        {131072, 64, 16, true}, {262144, 128, 32, true}, {24576, 13, 3, false}, {49152, 26, 6, false},
        {7680, 4, 1, false},    {3072, 2, 0, false},
    };
    for (const layer& l : layers) {
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(l.name) + " " + std::to_string(c.size));
            std::vector<uint8_t> mem(c.size);
            auto* s = new lance_softc{};
            strcpy(s->sc_dev.dev_name, "le9");
            s->sc_mem = mem.data();
            s->sc_memsize = c.size;
            s->sc_copytodesc = s->sc_copytobuf = lance_copytobuf_contig;
            s->sc_copyfromdesc = s->sc_copyfrombuf = lance_copyfrombuf_contig;
            s->sc_zerobuf = lance_zerobuf_contig;
            s->sc_rdcsr = stopped_csr;
            s->sc_wrcsr = ignored_csr;
            int32_t nr, nt;
            lance_buffer_counts(c.size, &nr, &nt);
            EXPECT_EQ(nr, c.nrbuf);
            EXPECT_EQ(nt, c.ntbuf);

            hosted::console_clear();
            printf("le9");                 // as the front end does
            int error = l.config(s);
            ifnet* i = lance_ifp(s);
            if (c.fits) {
                ASSERT_EQ(error, 0);
                EXPECT_EQ(hosted::console_text(), "le9: address 00:00:00:00:00:00\nle9: " + std::to_string(c.nrbuf) +
                                                      " receive buffers, " + std::to_string(c.ntbuf) +
                                                      " transmit buffers\n");
                EXPECT_EQ(s->sc_nrbuf, c.nrbuf);
                EXPECT_EQ(s->sc_ntbuf, c.ntbuf);
                EXPECT_EQ(s->sc_rmdaddr, LE_INIT_SIZE);
                EXPECT_EQ(s->sc_tmdaddr, LE_INIT_SIZE + l.desc * c.nrbuf);
                EXPECT_EQ(s->sc_rbufaddr[0], LE_INIT_SIZE + l.desc * (c.nrbuf + c.ntbuf));
                EXPECT_EQ(s->sc_tbufaddr[0], s->sc_rbufaddr[0] + LEBLEN * c.nrbuf);
                EXPECT_LE(uint32_t(s->sc_tbufaddr[c.ntbuf - 1] + LEBLEN), c.size);
                EXPECT_EQ(ifunit("le9"), i);
                release(nullptr, s->sc_sh, i);
                ifmedia_delete_instance(&s->sc_media, IFM_INST_ANY);
                free(s->sc_rbufaddr, M_DEVBUF);
                free(s->sc_tbufaddr, M_DEVBUF);
            } else {
                EXPECT_EQ(error, EINVAL);
                EXPECT_EQ(hosted::console_text(), "le9: memory size " + std::to_string(c.size) + ": " +
                                                      std::to_string(c.nrbuf) + " receive and " +
                                                      std::to_string(c.ntbuf) + " transmit buffers cannot be laid out\n");
                EXPECT_EQ(ifunit("le9"), nullptr);
                EXPECT_EQ(s->sc_sh, nullptr);
                EXPECT_EQ(s->sc_rbufaddr, nullptr);
                EXPECT_TRUE(s->sc_media.ifm_list.empty());
            }
            delete s;
        }
    }
}

TEST_F(lance_layout, sixteen_kilobytes_put_the_buffers_at_112_and_192) {
    for (const layer& l : layers) {
        SCOPED_TRACE(l.name);
        std::vector<uint8_t> mem(16384);
        auto* s = new lance_softc{};
        strcpy(s->sc_dev.dev_name, "le9");
        s->sc_mem = mem.data();
        s->sc_memsize = 16384;
        s->sc_rdcsr = stopped_csr;
        s->sc_wrcsr = ignored_csr;
        ASSERT_EQ(l.config(s), 0);
        EXPECT_EQ(s->sc_rbufaddr[0], l.desc == 8 ? 112 : 192);
        EXPECT_EQ(s->sc_tbufaddr[1] + LEBLEN, (l.desc == 8 ? 112 : 192) + 10 * LEBLEN);
        release(nullptr, s->sc_sh, lance_ifp(s));
        ifmedia_delete_instance(&s->sc_media, IFM_INST_ANY);
        free(s->sc_rbufaddr, M_DEVBUF);
        free(s->sc_tbufaddr, M_DEVBUF);
        delete s;
    }
}

// ---- Initialization.

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

TEST_F(lance_init_path, writes_the_init_block_and_rings_and_starts_the_chip) {
    attach_running();
    ASSERT_EQ(chip.inits.size(), 1u);
    const lance_init_rec& ib = chip.init();
    EXPECT_EQ(ib.mode, 0);
    EXPECT_EQ(memcmp(ib.padr, board_address, 6), 0);
    for (uint16_t w : ib.ladrf) EXPECT_EQ(w, 0);
    EXPECT_EQ(ib.rdra, sc->sc_addr + 32);
    EXPECT_EQ(ib.tdra, sc->sc_addr + 32 + 16 * 8);
    EXPECT_EQ(ib.rlen, 8);
    EXPECT_EQ(ib.tlen, 2);
    EXPECT_EQ((uint32_t(chip.csr[LE_CSR2]) << 16) | chip.csr[LE_CSR1], sc->sc_addr) << "the init block at offset 0";
    EXPECT_EQ(chip.csr[LE_CSR3], 0);
    for (int i = 0; i < 8; ++i) {
        const uint8_t* d = chip.rxd(i);
        EXPECT_EQ(le32(d), sc->sc_addr + uint32_t(sc->sc_rbufaddr[i]));
        EXPECT_EQ(le32(d + 4), 0x8000fa00u) << "owned, 1536 bytes";
        EXPECT_EQ(le32(d + 8), 0u);
    }
    for (int i = 0; i < 2; ++i) {
        const uint8_t* d = chip.txd(i);
        EXPECT_EQ(le32(d), sc->sc_addr + uint32_t(sc->sc_tbufaddr[i]));
        EXPECT_EQ(le32(d + 4), 0x0000f000u);
    }
    // Init done acknowledged, interrupts enabled, started.
    EXPECT_EQ(chip.csr_writes.back(), std::make_pair(uint16_t(LE_CSR0), uint16_t(0x0142)));
    EXPECT_EQ(uint16_t(if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)), IFF_RUNNING);

    // Promiscuous mode and the station address in use go into the next init block.
    if_flags_set(ifp, IFF_PROMISC);
    const uint8_t other[6] = {0x02, 0x60, 0x8c, 0x11, 0x22, 0x33};
    memcpy(LLADDR(ifp->if_sadl), other, 6);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(chip.init().mode, LE_MODE_PROM);
    EXPECT_EQ(memcmp(chip.init().padr, other, 6), 0);
    EXPECT_EQ(memcmp(sc->sc_enaddr, other, 6), 0);
}

// An init the chip never finishes is an error the caller sees: the interface is not
// running, and bringing it up fails.
TEST_F(lance_init_path, a_chip_that_never_finishes_init_fails_the_init) {
    attach();
    chip.never_inits = true;
    if_flags_set(ifp, IFF_UP);
    EXPECT_EQ(init(), EIO);
    EXPECT_EQ(hosted::console_text().substr(hosted::console_text().rfind("le0:")),
              "le0: controller failed to initialize\n");
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
}

// Stopping ends what the chip was doing: not running, no transmission for the watchdog.
TEST_F(lance_init_path, stop_leaves_the_interface_not_running_with_no_timer) {
    attach_running();
    send(packet({60}));
    ASSERT_EQ(ifp->if_timer, 5);
    stop(0);
    EXPECT_EQ(chip.csr[LE_CSR0], LE_C0_STOP);
    EXPECT_EQ(if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE), 0);
    EXPECT_EQ(ifp->if_timer, 0);
    lance_shutdown(ifp);
    EXPECT_EQ(chip.csr_writes.back(), std::make_pair(uint16_t(LE_CSR0), uint16_t(LE_C0_STOP)));
}

// ---- Frames out.

TEST_F(lance_output, frames_go_out_whole_and_short_ones_padded_with_zeros_to_60) {
    struct {
        std::vector<int> lens;
        size_t wire;
    } cases[] = {
        {{20}, 60}, {{14, 0, 30}, 60}, {{59}, 60}, {{60}, 60}, {{14, 100, 1400}, 1514},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.wire);
        attach_running();
        std::vector<uint8_t> want = send_bytes(packet(c.lens, 7));
        want.resize(c.wire, 0);             // the buffer held 0xa5 before
        const uint8_t* d = chip.txd(0);
        EXPECT_EQ(chip.flags_of(d), LE_FLAG_OWN | LE_FLAG_STP | LE_FLAG_ENP);
        EXPECT_EQ(chip.length_field_of(d), le_length_field(uint32_t(c.wire)));
        EXPECT_EQ(chip.tdmd, 1);
        EXPECT_EQ(chip.csr_writes.back(), std::make_pair(uint16_t(LE_CSR0), uint16_t(LE_C0_INEA | LE_C0_TDMD)));
        EXPECT_EQ(ifp->if_timer, 5);
        ASSERT_EQ(chip.transmit(), 1);
        EXPECT_EQ(chip.sent[0].bytes, want);
        EXPECT_EQ(interrupt(), 1);
        EXPECT_EQ(ifp->if_data.ifi_opackets, 1u);
        EXPECT_EQ(ifp->if_timer, 0);
        EXPECT_EQ(nettest::live_count(), 0u) << "the packet was freed once copied";
        next_case();
    }
}

// A short frame after full ones through every transmit buffer: zeros after its end in the
// buffer the chip sends from.
TEST_F(lance_output, a_short_frame_after_full_ones_is_zero_padded_on_the_wire) {
    attach_running();
    nettest::expect_short_frame_zero_padded([&](const std::vector<uint8_t>& f) { send(packet_of(f)); },
                                            [&] {
                                                std::vector<uint8_t> w;
                                                if (chip.transmit() == 1) w = chip.sent.back().bytes;
                                                EXPECT_EQ(interrupt(), 1);
                                                return w;
                                            },
                                            sc->sc_ntbuf);
}

// Two transmit buffers: the third frame waits on the queue with the interface marked
// active; the next completion lets it out.
TEST_F(lance_output, a_full_ring_holds_the_queue_until_a_completion) {
    attach_running();
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 3; ++i) frames.push_back(send_bytes(packet({100}, uint8_t(i * 50))));
    EXPECT_EQ(sc->sc_no_td, 2);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    start();
    EXPECT_EQ(chip.tdmd, 2) << "an active interface takes nothing more";

    ASSERT_EQ(chip.transmit({}, 1), 1);
    EXPECT_EQ(interrupt(), 1);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    EXPECT_EQ(sc->sc_no_td, 2);
    EXPECT_EQ(chip.tdmd, 3);
    ASSERT_EQ(chip.transmit(), 2);
    EXPECT_EQ(interrupt(), 1);
    EXPECT_EQ(sc->sc_no_td, 0);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
    ASSERT_EQ(chip.sent.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(chip.sent[size_t(i)].bytes, frames[size_t(i)]) << i;
    EXPECT_EQ(chip.sent[2].desc, 0) << "the ring wrapped";
    EXPECT_EQ(ifp->if_data.ifi_opackets, 3u);
}

// A packet no buffer holds is dropped before it reaches the buffers.
TEST_F(lance_output, a_packet_longer_than_a_buffer_is_dropped) {
    attach_running();
    send(packet({1000, 600}));
    EXPECT_EQ(chip.tdmd, 0);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_EQ(sc->sc_no_td, 0);
    send(packet({60}));
    EXPECT_EQ(chip.tdmd, 1);
}

TEST_F(lance_output, transmit_outcomes_are_counted_and_errors_reset_the_chip) {
    struct {
        const char* name;
        tx_outcome out;
        const char* message;
        uint32_t opackets, oerrors, collisions;
        bool reset, carrier;
    } cases[] = {
        {"clean", {}, "", 1, 0, 0, false, true},
        {"one retry", {LE_TFLAG_ONE, 0}, "", 1, 0, 1, false, true},
        {"more retries", {LE_TFLAG_MORE, 0}, "", 1, 0, 2, false, true},
        {"late collision", {0, LE_TERR_LCOL}, "", 0, 1, 1, false, true},
        {"retries exhausted", {0, LE_TERR_RTRY}, "", 0, 1, 16, false, true},
        {"lost carrier", {0, LE_TERR_LCAR}, "le0: lost carrier\n", 0, 1, 0, false, false},
        // The chip switches its transmitter off: the interrupt resets it before any walk.
        {"buffer error", {0, LE_TERR_BUFF, false}, "le0: transmitter disabled\n", 0, 1, 0, true, false},
        {"underflow", {0, LE_TERR_UFLO, false}, "le0: transmitter disabled\n", 0, 1, 0, true, false},
        {"buffer error, transmitter on", {0, LE_TERR_BUFF, true}, "le0: transmit buffer error\n", 0, 0, 0, true, true},
        {"underflow, transmitter on", {0, LE_TERR_UFLO, true}, "le0: underflow\n", 0, 0, 0, true, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        attach_running();
        send(packet({60}));
        ASSERT_EQ(chip.transmit(c.out), 1);
        EXPECT_EQ(interrupt(), 1);
        EXPECT_EQ(hosted::console_text(), c.message);
        EXPECT_EQ(ifp->if_data.ifi_opackets, c.opackets);
        EXPECT_EQ(ifp->if_data.ifi_oerrors, c.oerrors);
        EXPECT_EQ(ifp->if_data.ifi_collisions, c.collisions);
        EXPECT_EQ(chip.inits.size(), c.reset ? 2u : 1u);
        EXPECT_EQ(sc->sc_havecarrier != 0, c.carrier);
        EXPECT_TRUE(chip.running());
        next_case();
    }
}

// ---- Frames in.

void expect_chain(const mbuf* m, const std::vector<uint8_t>& f, const std::vector<int>& lens, ifnet* ifp) {
    EXPECT_EQ(m->m_pkthdr.len, int(f.size()));
    EXPECT_EQ(m->m_pkthdr.rcvif, ifp);
    EXPECT_EQ(nettest::chain_bytes(m), f);
    EXPECT_EQ((reinterpret_cast<uintptr_t>(m->m_data) + ETHER_HDR_LEN) % 4, 0u) << "IP header unaligned";
    std::vector<int> got;
    for (const mbuf* n = m; n != nullptr; n = n->m_next) got.push_back(n->m_len);
    EXPECT_EQ(got, lens);
}

// The frame without its CRC goes up in a packet header mbuf, plain mbufs behind it, or one
// cluster from 453 bytes on.
TEST_F(lance_input, frames_go_up_in_chains_shaped_by_their_length) {
    struct {
        int len;
        std::vector<int> mbufs;
    } cases[] = {
        {60, {60}}, {214, {214}}, {215, {214, 1}}, {452, {214, 236, 2}}, {453, {453}}, {1514, {1514}},
    };
    attach_running();
    for (auto& c : cases) {
        SCOPED_TRACE(c.len);
        std::vector<uint8_t> f = frame(c.len, uint8_t(c.len));
        ASSERT_TRUE(chip.receive(f));
        EXPECT_EQ(interrupt(), 1);
        ASSERT_EQ(ether().input.size(), 1u);
        expect_chain(ether().input[0], f, c.mbufs, ifp);
        free_input();
    }
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 6u);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 0u);
}

// The count includes the CRC: 64 is a 60-byte frame. Counts that leave no header, or more
// than the longest frame (1518 with VLAN-sized frames enabled), are input errors.
TEST_F(lance_input, the_count_decides_the_length_and_bad_lengths_are_dropped) {
    struct {
        const char* name;
        int len, count;
        bool vlan, up;
    } cases[] = {
        {"count 64", 60, 64, false, true},
        {"header only", 14, 18, false, false},
        {"one byte past the header", 15, 19, false, true},
        {"count below the CRC", 60, 3, false, false},
        {"longest frame", 1514, 1518, false, true},
        {"1518 bytes", 1518, 1522, false, false},
        {"1518 bytes, VLAN enabled", 1518, 1522, true, true},
        {"1519 bytes, VLAN enabled", 1519, 1523, true, false},
        {"the largest count", 60, 0xfff, true, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        attach_running();
        if (c.vlan) sc->sc_ethercom.ec_capenable |= ETHERCAP_VLAN_MTU;
        std::vector<uint8_t> f = frame(c.len, 3);
        rx_options o;
        o.count = c.count;
        ASSERT_TRUE(chip.receive(f, o));
        EXPECT_EQ(interrupt(), 1);
        ASSERT_EQ(ether().input.size(), c.up ? 1u : 0u);
        if (c.up) {
            f.resize(size_t(c.count - 4));
            EXPECT_EQ(nettest::chain_bytes(ether().input[0]), f);
        }
        EXPECT_EQ(ifp->if_data.ifi_ierrors, c.up ? 0u : 1u);
        EXPECT_EQ(ifp->if_data.ifi_ipackets, c.up ? 1u : 0u);
        EXPECT_EQ(le32(chip.rxd(0) + 4), 0x8000fa00u) << "handed back";
        next_case();
    }
}

// Decision: a descriptor with the error flag is counted and never passed up, whole frame or
// not; the ring goes on with the next one.
TEST_F(lance_input, decision_error_descriptors_are_counted_and_never_passed_up) {
    struct {
        const char* name;
        uint8_t errors;
        bool no_end;
        const char* message;
    } cases[] = {
        {"CRC", LE_RFLAG_CRC, false, ""},
        {"framing", LE_RFLAG_FRAM | LE_RFLAG_CRC, false, ""},
        {"overflow", LE_RFLAG_OFLO, true, "le0: overflow\n"},
        {"overflow flag with the end of packet", LE_RFLAG_OFLO, false, ""},
        {"buffer", LE_RFLAG_BUFF, false, "le0: receive buffer error\n"},
        {"buffer and overflow", LE_RFLAG_BUFF | LE_RFLAG_OFLO, true, "le0: overflow\nle0: receive buffer error\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        attach_running();
        rx_options o;
        o.errors = c.errors;
        o.no_end = c.no_end;
        ASSERT_TRUE(chip.receive(frame(100), o));
        std::vector<uint8_t> good = frame(80, 9);
        ASSERT_TRUE(chip.receive(good));
        EXPECT_EQ(interrupt(), 1);
        EXPECT_EQ(hosted::console_text(), c.message);
        EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
        ASSERT_EQ(ether().input.size(), 1u) << "only the good frame";
        expect_frame_up(ether().input[0], good);
        EXPECT_EQ(le32(chip.rxd(0) + 4), 0x8000fa00u) << "handed back";
        EXPECT_EQ(sc->sc_last_rd, 2);
        next_case();
    }
}

// Each piece is counted; the line is printed at most once a second, however fast a peer
// sends such frames.
TEST_F(lance_input, a_frame_over_two_buffers_is_dropped_as_chained) {
    hosted::clock_start();
    hosted::clock_tick(1);
    attach_running();
    rx_options o;
    o.chained = true;
    ASSERT_TRUE(chip.receive(frame(1000), o));
    EXPECT_EQ(interrupt(), 1);
    EXPECT_EQ(hosted::console_text(), "le0: dropping chained buffer\n");
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 2u);
    EXPECT_TRUE(ether().input.empty());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(le32(chip.rxd(i) + 4), 0x8000fa00u) << i;
    EXPECT_EQ(sc->sc_last_rd, 2);
    // A flood within the second: counted, not printed.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(chip.receive(frame(1000), o)) << i;
        EXPECT_EQ(interrupt(), 1);
    }
    EXPECT_EQ(hosted::console_text(), "le0: dropping chained buffer\n");
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 82u);
    // A second on, the next one is reported again.
    hosted::clock_tick(hz);
    ASSERT_TRUE(chip.receive(frame(1000), o));
    EXPECT_EQ(interrupt(), 1);
    EXPECT_EQ(hosted::console_text(), "le0: dropping chained buffer\nle0: dropping chained buffer\n");
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 84u);
}

// A walk ends at the first descriptor the chip owns, wrapping around the ring.
TEST_F(lance_input, the_receive_walk_wraps_and_ends_at_the_chips_descriptor) {
    attach_running();
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(chip.receive(frame(60, uint8_t(i))));
        EXPECT_EQ(interrupt(), 1);
        EXPECT_EQ(ether().input.size(), 5u);
        free_input();
    }
    EXPECT_EQ(sc->sc_last_rd, 15 % 8);
    EXPECT_EQ(chip.missed, 0);
}

// ---- The interrupt.

TEST_F(lance_interrupt, causes_are_acknowledged_counted_and_recovered_from) {
    struct {
        const char* name;
        uint16_t raise, turn_off;
        int result;
        const char* message;
        uint32_t ierrors, oerrors;
        bool reset;
    } cases[] = {
        {"nothing pending", 0, 0, 0, "", 0, 0, false},
        {"babble", LE_C0_BABL, 0, 1, "", 0, 1, false},
        {"missed frame", LE_C0_MISS, 0, 1, "", 1, 0, false},
        {"memory error", LE_C0_MERR, 0, 1, "le0: memory error\n", 0, 0, true},
        {"receiver off", LE_C0_RINT, LE_C0_RXON, 1, "le0: receiver disabled\n", 1, 0, true},
        {"transmitter off", LE_C0_TINT, LE_C0_TXON, 1, "le0: transmitter disabled\n", 0, 1, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        attach_running();
        chip.raise(c.raise);
        chip.turn_off(c.turn_off);
        uint16_t status = chip.csr0();
        size_t writes = chip.csr_writes.size();
        EXPECT_EQ(interrupt(), c.result);
        EXPECT_EQ(hosted::console_text(), c.message);
        EXPECT_EQ(ifp->if_data.ifi_ierrors, c.ierrors);
        EXPECT_EQ(ifp->if_data.ifi_oerrors, c.oerrors);
        EXPECT_EQ(chip.inits.size(), c.reset ? 2u : 1u);
        if (c.result == 1) {
            ASSERT_GT(chip.csr_writes.size(), writes);
            EXPECT_EQ(chip.csr_writes[writes], std::make_pair(uint16_t(LE_CSR0), uint16_t(status & 0x5f40)))
                << "exactly the causes that were set, interrupts kept on";
        }
        EXPECT_TRUE(chip.running());
        next_case();
    }
}

// Decision: a chip whose registers read all ones always claims an interrupt; one call does
// one bounded pass (a reset), and returns.
TEST_F(lance_interrupt, decision_a_chip_reading_all_ones_is_served_once_per_call) {
    attach_running();
    chip.all_ones = true;
    EXPECT_EQ(interrupt(), 1);
    EXPECT_EQ(hosted::console_text(), "le0: memory error\n");
}

// ---- Filter, ioctl, media status, watchdog.

// Filter bits: the top six bits of the little-endian CRC pick one of 64 (01:00:5e:00:00:01
// is bit 54, 01:00:5e:00:00:fb bit 33, 33:33:00:00:00:01 bit 23).
TEST_F(lance_control, groups_set_filter_bits_and_a_range_takes_every_group) {
    attach();
    uint16_t af[4];
    lance_setladrf(&sc->sc_ethercom, af);
    EXPECT_EQ(std::vector<uint16_t>(af, af + 4), std::vector<uint16_t>({0, 0, 0, 0}));
    nictest::add_group(&sc->sc_ethercom, {1, 0, 0x5e, 0, 0, 1});
    nictest::add_group(&sc->sc_ethercom, {1, 0, 0x5e, 0, 0, 0xfb});
    nictest::add_group(&sc->sc_ethercom, {0x33, 0x33, 0, 0, 0, 1});
    lance_setladrf(&sc->sc_ethercom, af);
    EXPECT_EQ(std::vector<uint16_t>(af, af + 4), std::vector<uint16_t>({0, 0x0080, 0x0002, 0x0040}));
    EXPECT_FALSE(if_flags_of(ifp) & IFF_ALLMULTI);
    // A range entry: every multicast frame.
    ether_multi* range = nictest::add_group(&sc->sc_ethercom, {1, 0, 0x5e, 0, 0, 2}, {1, 0, 0x5e, 0, 0, 9});
    lance_setladrf(&sc->sc_ethercom, af);
    EXPECT_EQ(std::vector<uint16_t>(af, af + 4), std::vector<uint16_t>({0xffff, 0xffff, 0xffff, 0xffff}));
    EXPECT_TRUE(if_flags_of(ifp) & IFF_ALLMULTI);
    // And cleared again once the range is gone.
    ether_multi_list::remove(range);
    --sc->sc_ethercom.ec_multicnt;
    delete range;
    lance_setladrf(&sc->sc_ethercom, af);
    EXPECT_EQ(std::vector<uint16_t>(af, af + 4), std::vector<uint16_t>({0, 0x0080, 0x0002, 0x0040}));
    EXPECT_FALSE(if_flags_of(ifp) & IFF_ALLMULTI);
    if_flags_set(ifp, IFF_PROMISC);
    lance_setladrf(&sc->sc_ethercom, af);
    EXPECT_EQ(af[0] & af[1] & af[2] & af[3], 0xffff);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_ALLMULTI);
    nictest::free_groups(&sc->sc_ethercom);
}

ifreq group_request(std::initializer_list<uint8_t> addr) {
    ifreq ifr{};
    ifr.ifru_addr.sa_len = 16;
    ifr.ifru_addr.sa_family = AF_UNSPEC;
    std::copy(addr.begin(), addr.end(), reinterpret_cast<uint8_t*>(ifr.ifru_addr.sa_data));
    return ifr;
}

// A group joined on a running interface reaches the chip at a new init; on a stopped one
// the interface stays down and takes the group when it comes up.
TEST_F(lance_control, a_new_group_reinitializes_only_a_running_chip) {
    attach();
    ifreq ifr = group_request({1, 0, 0x5e, 0, 0, 1});
    EXPECT_EQ(lance_ioctl(ifp, SIOCADDMULTI, &ifr), 0);
    EXPECT_TRUE(chip.inits.empty()) << "a stopped chip was started";
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(chip.init().ladrf[3], 0x0040);
    ifr = group_request({0x33, 0x33, 0, 0, 0, 1});
    EXPECT_EQ(lance_ioctl(ifp, SIOCADDMULTI, &ifr), 0);
    ASSERT_EQ(chip.inits.size(), 2u);
    EXPECT_EQ(chip.init().ladrf[1], 0x0080);
    EXPECT_EQ(lance_ioctl(ifp, SIOCDELMULTI, &ifr), 0);
    ASSERT_EQ(chip.inits.size(), 3u);
    EXPECT_EQ(chip.init().ladrf[1], 0);
    ifr = group_request({1, 0, 0x5e, 0, 0, 1});
    EXPECT_EQ(lance_ioctl(ifp, SIOCDELMULTI, &ifr), 0);
    EXPECT_TRUE(sc->sc_ethercom.ec_multiaddrs.empty());
}

TEST_F(lance_control, ioctls_go_to_their_layers_and_others_are_refused) {
    attach();
    ifreq ifr{};
    EXPECT_EQ(lance_ioctl(ifp, SIOCSIFFLAGS, &ifr), 25);
    EXPECT_EQ(ether().ioctls, std::vector<uint32_t>{SIOCSIFFLAGS});
    EXPECT_EQ(lance_ioctl(ifp, SIOCSIFMTU, &ifr), EINVAL);
    EXPECT_EQ(ether().ioctls.size(), 1u);
}

TEST_F(lance_control, media_status_reports_the_carrier_of_a_running_chip) {
    attach();
    ifmediareq req{};
    lance_mediastatus(ifp, &req);
    EXPECT_EQ(req.ifm_status, 0) << "not running: nothing said";
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    lance_mediastatus(ifp, &req);
    EXPECT_EQ(req.ifm_status, int32_t(IFM_AVALID));
    send(packet({60}));
    chip.transmit();
    EXPECT_EQ(interrupt(), 1);
    lance_mediastatus(ifp, &req);
    EXPECT_EQ(req.ifm_status, int32_t(IFM_AVALID | IFM_ACTIVE));
    send(packet({60}));
    chip.transmit({0, LE_TERR_LCAR});
    EXPECT_EQ(interrupt(), 1);
    lance_mediastatus(ifp, &req);
    EXPECT_EQ(req.ifm_status, int32_t(IFM_AVALID));
}

TEST_F(lance_control, the_watchdog_logs_counts_and_resets) {
    attach_running();
    send(packet({60}));
    lance_watchdog(ifp);
    EXPECT_THAT(hosted::console_text(), HasSubstr("le0: device timeout\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_EQ(chip.inits.size(), 2u);
    EXPECT_EQ(sc->sc_no_td, 0);
    EXPECT_TRUE(chip.running());
}

}  // namespace
}  // namespace lancetest
