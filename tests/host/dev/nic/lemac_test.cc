// The lc driver over a model of the LEMAC board: the address ROM behind its data port, the
// EEPROM, the page memory behind the data port and a 2 KB window of banks in the ISA hole,
// and the free-memory, receive, transmit and transmit-done queues.
#include "tests/host/dev/nic/lemac_fixture.h"

namespace lctest {
namespace {

// Attach: the ROM's address, the memory window from the base register (0x0c: 64 KB at
// 0xc0000, changed to 2 KB), the RAM from the setup byte (127 pages: 256 KB), the media by
// the product name's fifth character.
TEST_F(lc_test, attach_window_pages_and_media) {
    make("DE205   ", 0x02, 0x0c);
    ASSERT_NE(attach(), nullptr);
    EXPECT_THAT(hosted::console_text(),
                HasSubstr(" iomem 0xc0000-0xcffff irq 10: DE205   \nlc0: address 08:00:2b:12:34:56, 256KB RAM, changed 64KB window to 2KB\n"));
    EXPECT_EQ(sc->sc_lastpage, 127);
    EXPECT_EQ(board->fmq.size(), 127u);
    EXPECT_EQ(board->mbr, (0x0c << 5) & 0xe0);
    EXPECT_EQ(sc->sc_ifmedia.ifm_cur->ifm_media, IFM_ETHER | IFM_AUTO);
    EXPECT_EQ(nictest::isa_intr_on(10).fun, lemac_intr) << "IC bits 5-6 = 1: IRQ 10";
    next_case();
    struct {
        const char* product;
        uint32_t selected;
        int entries;
    } media[] = {{"DE203   ", IFM_ETHER | IFM_10_5, 1}, {"DE204   ", IFM_ETHER | IFM_10_T, 1},
                 {"DE202   ", IFM_ETHER | IFM_10_T, 2}};
    for (auto& m : media) {
        SCOPED_TRACE(m.product);
        make(m.product, 0x00);
        ASSERT_NE(attach(), nullptr);
        EXPECT_THAT(hosted::console_text(), HasSubstr("128KB RAM, PIO mode (internal 2KB window)\n"));
        EXPECT_EQ(sc->sc_ifmedia.ifm_cur->ifm_media, m.selected);
        int n = 0;
        for (ifmedia_entry* e = sc->sc_ifmedia.ifm_list.first; e != nullptr; e = ifmedia_list::next(e)) ++n;
        EXPECT_EQ(n, m.entries);
        next_case();
    }
}

// A bad EEPROM checksum: "disabled due to error", no interface and no interrupt handler.
TEST_F(lc_test, rom_checksum_and_disabled_board) {
    make("DE205   ").eeprom[5] ^= 1;
    device* d = attach();
    ASSERT_NE(d, nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("lc0: reset: EEPROM checksum failed (0x1)\n"));
    EXPECT_THAT(hosted::console_text(), HasSubstr("lc0: disabled due to error\n"));
    EXPECT_EQ(ifunit("lc0"), nullptr);
    for (int irq = 0; irq < 16; ++irq) EXPECT_EQ(nictest::isa_intr_on(irq).handlers, 0);
    sc = nullptr;
    next_case();
    // A ROM whose checksum does not match is not a LEMAC board.
    make("DE205   ").rom[14] ^= 1;
    EXPECT_EQ(attach(), nullptr);
}

// Frames: out through the transmit queue (programmed I/O and the window), in from the
// receive queue; a page header without the good bit counts a packet and an error; 16
// frames queued in the chip make the next wait.
TEST_F(lc_test, frames_bad_page_and_full_queue) {
    for (uint8_t mbr : {uint8_t(0x00), uint8_t(0x50)}) {
        SCOPED_TRACE(mbr);
        lemac_board& b = make("DE205   ", 0x02, mbr);
        if (mbr > 0x3f) {
            b.window = std::make_unique<nictest::isa_window>((uint32_t(mbr) << 11) | 0x80000, 2048, 128);
        }
        ASSERT_NE(attach(), nullptr);
        up();
        const auto out = send_bytes(packet({60, 40}, 1));
        ASSERT_EQ(b.sent.size(), 1u);
        EXPECT_EQ(b.sent[0], out);
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(ifp->if_data.ifi_opackets, 1u);
        auto f = frame(300, 2);
        static constexpr uint8_t own[6] = {0x08, 0x00, 0x2b, 0x12, 0x34, 0x56};
        memcpy(f.data(), own, 6);
        b.receive(f);
        EXPECT_EQ(intr(), 1);
        ASSERT_EQ(ether().input.size(), 1u);
        EXPECT_EQ(nettest::chain_bytes(ether().input[0]), f);
        free_input();
        b.receive(f, false);
        EXPECT_EQ(intr(), 1);
        EXPECT_TRUE(ether().input.empty());
        EXPECT_EQ(ifp->if_data.ifi_ipackets, 2u);
        EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
        EXPECT_EQ(b.fmq.size(), 127u) << "pages not returned";
        b.hold_tx = true;
        for (int i = 0; i < 17; ++i) send(packet({100}, static_cast<uint8_t>(i)));
        EXPECT_EQ(b.tq.size(), 16u);
        EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
        EXPECT_EQ(ifp->if_snd.ifq_len, 1);
        b.hold_tx = false;
        b.transmit_all();
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(ifp->if_snd.ifq_len, 0);
        EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
        next_case();
    }
}

// The queue clamps: the chip's counts and page numbers are used only as far as the board
// goes. A receive count of 255 over a queue whose head never leaves takes at most the
// board's pages; a page number beyond the board ends the drain untouched; a transmit-done
// count of 255 over an empty queue is taken at most 16 times; a free page of 0 or beyond
// the board is not written to, and the frame waits.
TEST_F(lc_test, queue_clamps_against_hostile_counts_and_pages) {
    lemac_board& b = make("DE205   ", 0x02);
    ASSERT_NE(attach(), nullptr);
    up();
    ASSERT_EQ(sc->sc_lastpage, 127);
    b.receive(frame(100), false);          // a bad page: counted, nothing handed up
    b.rq_stuck = true;
    b.rqc_read = 255;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_ipackets, 127u) << "more frames than the board has pages";
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 127u);
    b.rq_stuck = false;
    b.rq.clear();
    b.rqc_read = -1;
    b.cs &= static_cast<uint8_t>(~LEMAC_CS_RNE);

    for (uint8_t page : {uint8_t(128), uint8_t(200), uint8_t(255)}) {
        SCOPED_TRACE(int(page));
        const uint32_t in = ifp->if_data.ifi_ipackets;
        const size_t free_pages = b.fmq.size();
        b.rq.push_back(page);
        b.cs |= LEMAC_CS_RNE;
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(ifp->if_data.ifi_ipackets, in);
        EXPECT_EQ(b.fmq.size(), free_pages) << "a page beyond the board returned to the free queue";
        b.rq.clear();
        b.cs &= static_cast<uint8_t>(~LEMAC_CS_RNE);
    }

    const uint32_t out = ifp->if_data.ifi_opackets;
    b.tdc_read = 255;
    b.cs |= LEMAC_CS_TNE;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_opackets - out, uint32_t(LEMAC_TXMAX)) << "the done count not clamped";
    b.tdc_read = -1;
    b.cs &= static_cast<uint8_t>(~LEMAC_CS_TNE);

    for (int page : {0, 128, 255}) {
        SCOPED_TRACE(page);
        b.fmq_page = page;
        const size_t sent = b.sent.size();
        send(packet({100}, 3));
        EXPECT_EQ(b.sent.size(), sent);
        EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
        EXPECT_EQ(ifp->if_snd.ifq_len, 1);
        b.fmq_page = -1;
        if_flags_clear(ifp, IFF_OACTIVE);
        start();
        EXPECT_EQ(b.sent.size(), sent + 1) << "the frame did not go once a page was free";
        EXPECT_EQ(intr(), 1);
    }
    EXPECT_EQ(b.page_reads_outside, 0);
}

}  // namespace
}  // namespace lctest
