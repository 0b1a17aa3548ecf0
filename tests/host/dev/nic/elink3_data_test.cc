// The ep driver's data path over the card models of ep_model.h: the transmit FIFO image of
// each frame on 16- and 32-bit buses, the transmit-status stack, receive into one aligned
// mbuf, the mbuf reserve, the FIFO diagnostic and the interrupt.
#include "tests/host/dev/nic/ep_fixture.h"

#include "core/callout.h"
#include "net/if.h"
#include "net/if_var.h"

namespace eptest {
namespace {

using ::testing::HasSubstr;
using ep_data = ep_fixture;

// The two bus widths every data-path case runs on: the ISA 3C509 and a PCI 3c590.
enum class bus { isa, pci };
const char* bus_name(bus b) { return b == bus::isa ? "ISA, 16-bit" : "PCI, 32-bit"; }

class ep_data_on : public ep_fixture {
protected:
    void attach_on(bus b) {
        if (b == bus::isa) {
            attach_3c509();
        } else {
            pci_card = std::make_unique<ep_card>(pci_base);
            pci_card->set_address(board_address);
            pci_card->reset_options = 0x08;
            pci_card->attach();
            ASSERT_NE(attach_pci(0x5900), nullptr);
        }
        up();
    }
};

// The FIFO image of a frame: its length, 0xffff, the bytes of every mbuf in order, zero
// padding to 4 bytes; the start threshold length / 4 + 20; frames over 1518 bytes padded
// are dropped as output errors. Every FIFO access is made at IPL_CLOCK; the 32-bit bus
// moves aligned words, the 16-bit one halfwords.
TEST_F(ep_data_on, transmit_images_and_sizes) {
    struct {
        std::vector<int> lens;
        bool sent;
        int pad;
    } cases[] = {
        {{60}, true, 0}, {{61}, true, 3}, {{1516}, true, 0}, {{1517}, false, 0},
        {{1, 2, 3, 57}, true, 1}, {{13, 200, 7, 31}, true, 1},
    };
    for (bus b : {bus::isa, bus::pci}) {
        SCOPED_TRACE(bus_name(b));
        attach_on(b);
        uint32_t oerrors = 0;
        for (auto& c : cases) {
            int total = 0;
            for (int l : c.lens) total += l;
            SCOPED_TRACE(total);
            const size_t before = card().sent.size();
            const auto bytes = send_bytes(packet(c.lens, static_cast<uint8_t>(total)));
            if (!c.sent) {
                EXPECT_EQ(card().sent.size(), before);
                EXPECT_EQ(ifp->if_data.ifi_oerrors, ++oerrors);
                continue;
            }
            ASSERT_EQ(card().sent.size(), before + 1);
            const auto& f = card().sent.back();
            EXPECT_EQ(f.len, total);
            EXPECT_EQ(f.marker, 0xffff);
            EXPECT_EQ(f.bytes, bytes);
            EXPECT_EQ(f.pad, std::vector<uint8_t>(static_cast<size_t>(c.pad), 0));
            EXPECT_EQ(card().start_arg, total / 4 + 20);
            EXPECT_EQ(card().avail_arg, TX_AVAIL_THRESH_OFF) << "threshold left armed";
        }
        // Buffers at odd and unaligned addresses.
        for (int skew : {1, 2, 3}) {
            mbuf* m = packet({10, 50, 9});
            m->m_next->m_data += skew;
            m->m_next->m_len -= skew;
            m->m_pkthdr.len -= skew;
            const auto bytes = send_bytes(m);
            ASSERT_FALSE(card().sent.empty());
            EXPECT_EQ(card().sent.back().bytes, bytes) << "skew " << skew;
        }
        EXPECT_EQ(card().fifo_unguarded, 0);
        EXPECT_TRUE(card().txbuf.empty()) << "a partial frame in the FIFO";
        if (b == bus::pci) {
            EXPECT_GT(card().fifo_writes[4], 0);
            EXPECT_EQ(card().fifo_writes[2], 2 * 8) << "only the preambles go as halfwords";
        } else {
            EXPECT_EQ(card().fifo_writes[4], 0);
            EXPECT_GT(card().fifo_writes[2], 0);
        }
        EXPECT_EQ(ifp->if_data.ifi_opackets, 8u);
        next_case();
    }
}

// A frame without room waits: the threshold asks for its bytes and the output is marked
// active; the transmit-available interrupt sends it.
TEST_F(ep_data_on, no_room_waits_for_tx_available) {
    attach_on(bus::isa);
    card().free_tx = 63;                   // 60 + 4 do not fit
    send(packet({60}));
    EXPECT_TRUE(card().sent.empty());
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(card().avail_arg, 64);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    card().free_tx = 2044;
    card().tx_avail = card().latch = true;
    EXPECT_EQ(intr(), 1);
    ASSERT_EQ(card().sent.size(), 1u);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
}

// The transmit status stack: jabber and underrun reset the card with an output error (the
// start threshold grows by 20 up to 1518 when fewer than 100 frames went out since the
// last underrun); sixteen collisions re-enable the transmitter; success counts modulo 128.
TEST_F(ep_data, tx_status_underrun_threshold) {
    struct {
        const char* name;
        int succ_ok, thresh;
        uint8_t status;
        int want_thresh, want_succ;
        uint32_t oerrors, collisions;
        bool reset;
    } cases[] = {
        {"underrun soon after the last", 99, 20, TXS_COMPLETE | TXS_UNDERRUN, 40, 0, 1, 0, true},
        {"underrun after 100 good frames", 100, 20, TXS_COMPLETE | TXS_UNDERRUN, 20, 0, 1, 0, true},
        {"underrun at the cap", 0, 1510, TXS_COMPLETE | TXS_UNDERRUN, 1518, 0, 1, 0, true},
        {"jabber", 5, 20, TXS_COMPLETE | TXS_JABBER | TXS_UNDERRUN, 20, 5, 1, 0, true},
        {"sixteen collisions", 5, 20, TXS_COMPLETE | TXS_MAX_COLLISION, 20, 5, 0, 1, false},
        {"success wraps at 128", 127, 20, TXS_COMPLETE, 20, 0, 0, 0, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        attach_3c509();
        up();
        if_flags_set(ifp, IFF_DEBUG);
        sc->tx_succ_ok = c.succ_ok;
        sc->tx_start_thresh = c.thresh;
        if_flags_set(ifp, IFF_OACTIVE);
        const int resets = card().rx_resets;
        card().tx_done(c.status);
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(sc->tx_start_thresh, c.want_thresh);
        EXPECT_EQ(sc->tx_succ_ok, c.want_succ);
        EXPECT_EQ(ifp->if_data.ifi_oerrors, c.oerrors);
        EXPECT_EQ(ifp->if_data.ifi_collisions, c.collisions);
        EXPECT_EQ(card().rx_resets > resets, c.reset);
        EXPECT_TRUE(card().tx_status.empty()) << "entry not popped";
        if (c.status & TXS_JABBER) {
            EXPECT_THAT(hosted::console_text(), HasSubstr("ep0: jabber (b0)\n"));
        } else if (c.status & TXS_UNDERRUN) {
            EXPECT_THAT(hosted::console_text(), HasSubstr("ep0: fifo underrun (90) @" + std::to_string(c.thresh)));
        }
        if (c.status & TXS_MAX_COLLISION) {
            EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
            EXPECT_EQ(card().commands.back() & 0xf800, TX_ENABLE) << "transmitter not re-enabled";
        }
        next_case();
    }
    // An underrun resets with the threshold the next frame is started with.
    attach_3c509();
    up();
    card().tx_done(TXS_COMPLETE | TXS_UNDERRUN);
    EXPECT_EQ(intr(), 1);
    send(packet({400}));
    EXPECT_EQ(card().start_arg, 100 + 40);
}

// Received frames go up whole in one mbuf, the header behind the Ethernet header 4-byte
// aligned: in the header mbuf up to 213 bytes, a cluster up to 2045, kernel memory beyond;
// errored frames are discarded as input errors (named under the debug flag); an incomplete
// frame is left for later.
TEST_F(ep_data_on, receive_sizes_errors_and_alignment) {
    for (bus b : {bus::isa, bus::pci}) {
        SCOPED_TRACE(bus_name(b));
        attach_on(b);
        uint32_t ipackets = 0;
        for (int len : {60, 213, 214, 1514, 2045, 2046, 2047}) {
            SCOPED_TRACE(len);
            const auto f = frame(len, static_cast<uint8_t>(len));
            card().receive(f);
            EXPECT_EQ(intr(), 1);
            ASSERT_EQ(ether().input.size(), 1u);
            expect_frame_up(ether().input[0], f);
            EXPECT_EQ((ether().input[0]->m_flags & M_EXT) != 0, len > 213);
            EXPECT_TRUE(card().rx.empty()) << "frame not discarded after the copy";
            EXPECT_EQ(ifp->if_data.ifi_ipackets, ++ipackets);
            free_input();
        }
        EXPECT_EQ(card().overreads, 0);
        EXPECT_EQ(card().fifo_unguarded, 0);
        if_flags_set(ifp, IFF_DEBUG);
        struct {
            uint16_t status;
            const char* text;
        } errs[] = {
            {0x4000 | 60, "packet overrun"}, {0x5800 | 30, "runt packet"}, {0x6000 | 64, "bad alignment"},
            {0x6800 | 64, "bad crc"}, {0x4800 | 2000, "oversized packet"},
        };
        uint32_t ierrors = 0;
        for (auto& e : errs) {
            hosted::console_clear();
            card().receive_status(e.status, frame(e.status & RX_BYTES_MASK));
            EXPECT_EQ(intr(), 1);
            EXPECT_TRUE(ether().input.empty());
            EXPECT_EQ(ifp->if_data.ifi_ierrors, ++ierrors);
            EXPECT_TRUE(card().rx.empty());
            EXPECT_EQ(hosted::console_text(), std::string("ep0: ") + e.text + "\n");
        }
        // Dribble bits: named, but a good frame.
        hosted::console_clear();
        card().receive(frame(100), ERR_RX_DRIBBLE);
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(ether().input.size(), 1u);
        EXPECT_EQ(hosted::console_text(), "ep0: dribble bits\n");
        free_input();
        // Still arriving: nothing taken.
        card().receive_status(ERR_INCOMPLETE | 100, frame(100));
        card().latch = true;
        intr();
        EXPECT_EQ(card().rx.size(), 1u);
        EXPECT_TRUE(ether().input.empty());
        next_case();
    }
}

// The reserve: frames take its mbufs in turn and the refill callout tops it up; with all
// eight slots empty reception allocates, and a failed allocation discards the frame as an
// input error.
TEST_F(ep_data, empty_reserve) {
    attach_3c509();
    up();
    hosted::clock_start();
    for (int i = 0; i < EP_MAX_MBS; ++i) {
        card().receive(frame(100, static_cast<uint8_t>(i)));
        EXPECT_EQ(intr(), 1);
    }
    EXPECT_EQ(ether().input.size(), 8u);
    for (mbuf* m : sc->mb) EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(callout_pending(&sc->sc_mbuf_callout));
    // All slots empty: the frame still goes up.
    card().receive(frame(100, 9));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ether().input.size(), 9u);
    expect_frame_up(ether().input[8], frame(100, 9));
    // Empty and no mbuf to be had.
    nettest::fail_nowait(1);
    card().receive(frame(100, 10));
    EXPECT_EQ(intr(), 1);
    EXPECT_TRUE(nettest::failure_injected());
    EXPECT_EQ(ether().input.size(), 9u);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
    EXPECT_TRUE(card().rx.empty());
    // The refill runs on the next tick.
    hosted::clock_tick(2);
    for (mbuf* m : sc->mb) EXPECT_NE(m, nullptr);
    // A cluster that cannot be had discards the frame too.
    nettest::fail_nowait(1);
    card().receive(frame(1000));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 2u);
}

// The FIFO diagnostic, in its order: receive underrun resets (0), status overrun and
// overrun ask for the next frame at once (1), transmit overrun resets (0); debug lines.
TEST_F(ep_data, fifo_check_order) {
    struct {
        uint16_t diag;
        int want;
        bool reset;
        const char* line;
    } cases[] = {
        {FIFOS_RX_UNDERRUN | FIFOS_RX_OVERRUN, 0, true, "ep0: RX underrun\n"},
        {FIFOS_RX_STATUS_OVERRUN | FIFOS_TX_OVERRUN, 1, false, "ep0: RX Status overrun\n"},
        {FIFOS_RX_OVERRUN | FIFOS_TX_OVERRUN, 1, false, "ep0: RX overrun\n"},
        {FIFOS_TX_OVERRUN, 0, true, "ep0: TX overrun\n"},
        {0, 0, false, ""},
    };
    attach_3c509();
    up();
    if_flags_set(ifp, IFF_DEBUG);
    for (auto& c : cases) {
        SCOPED_TRACE(c.diag);
        card().fifo_diag = c.diag;
        hosted::console_clear();
        const int resets = card().rx_resets;
        spl_guard s(IPL_NET);
        EXPECT_EQ(ep_fifo_check(sc), c.want);
        EXPECT_EQ(card().rx_resets > resets, c.reset);
        EXPECT_EQ(hosted::console_text(), c.line);
        EXPECT_EQ(card().window(), 1);
    }
}

// After a frame is sent, epstart looks at the receive FIFO: a complete frame is taken
// when no interrupt is latched; a frame still arriving while the card reports an
// overrun resets the card. With an overrun pending, ep_receive takes the next frames at
// once, a bounded number of them.
TEST_F(ep_data, start_receive_check_and_overrun) {
    attach_3c509();
    up();
    card().receive(frame(80, 1));
    card().latch = false;
    send(packet({60}));
    EXPECT_EQ(ether().input.size(), 1u) << "the frame not taken by the start routine";
    card().receive(frame(80, 2));
    send(packet({60}));
    EXPECT_EQ(ether().input.size(), 1u) << "taken although the interrupt will";
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ether().input.size(), 2u);

    card().receive_status(ERR_INCOMPLETE | 80, frame(80));
    card().fifo_diag = FIFOS_RX_OVERRUN;
    const int resets = card().rx_resets;
    send(packet({60}));
    EXPECT_GT(card().rx_resets, resets) << "no reset on an overrun";
    free_input();

    // The overrun stays: frames keep coming, one call takes at most a bounded number.
    card().fifo_diag = FIFOS_RX_OVERRUN;
    for (int i = 0; i < 100; ++i) card().receive(frame(64, static_cast<uint8_t>(i)));
    {
        spl_guard s(IPL_NET);
        ep_receive(sc);
    }
    EXPECT_GT(ether().input.size(), 1u);
    EXPECT_LT(ether().input.size(), 100u);
}

// The interrupt: nothing for a disabled card or an inactive device; adapter failure
// re-initialises with its line; a card that reads all ones is served a bounded number of
// passes, never forever.
TEST_F(ep_data, interrupt_claims_and_bounds) {
    attach_3c509();
    up();
    EXPECT_EQ(intr(), 0) << "claimed with nothing to report";
    card().receive(frame(64));
    sc->enabled = 0;
    EXPECT_EQ(intr(), 0);
    sc->enabled = 1;
    sc->sc_dev.dev_flags &= ~DVF_ACTIVE;
    EXPECT_EQ(intr(), 0);
    sc->sc_dev.dev_flags |= DVF_ACTIVE;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ether().input.size(), 1u);

    card().fail();
    const int resets = card().rx_resets;
    EXPECT_EQ(intr(), 1);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ep0: adapter failure (2003)\n"));
    EXPECT_GT(card().rx_resets, resets);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);

    card().gone = true;
    hosted::console_clear();
    EXPECT_EQ(intr(), 1);
    EXPECT_THAT(hosted::console_text(), HasSubstr("ep0: adapter failure (ffff)\n"));
    // Without the failure bit a stuck status still ends: the bounded passes.
    card().gone = false;
    for (int i = 0; i < 3000; ++i) card().tx_done(TXS_COMPLETE);
    EXPECT_EQ(intr(), 1);
    EXPECT_FALSE(card().tx_status.empty()) << "a stuck stack served to the end in one call";
}

}  // namespace
}  // namespace eptest
