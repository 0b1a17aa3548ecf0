// The wi interface on the card model: attach defaults and media, init on each firmware
// family, transmit with and without the SNAP header, receive, interrupt events, information
// events (statistics, scan results, link and association status), multicast, media and power.
#include "tests/host/dev/nic/wi_fixture.h"

#include "net/if_ieee80211.h"
#include "net/if_var.h"

using namespace witest;
using testing::HasSubstr;

namespace {

// Drives the driver the way the kernel would and compares what reaches the card model, the softc,
// the interface counters and the console with literal values. A test attaches first, which also
// gives it `sc` and `ifp`, then brings the interface up, puts an event or a frame into the card
// and calls intr() to have the driver fetch it. The card keeps logs of records, commands and sent
// buffers, so a step that checks what was written clears them just before it acts. Table-driven
// tests call next_case() and attach again for each row, so that counters and settings of one row
// do not reach the next. The small helpers build frames in network byte order and card headers in
// little-endian order.
class wi_if_test : public wi_fixture {
protected:
    // Void because the ASSERT macros return from the function they stand in; a failure ends this
    // helper, not the calling test.
    void attached(family f = family::intersil) {
        ASSERT_NE(attach(f), nullptr);
        ASSERT_NE(sc, nullptr);
    }
    static bytes eframe(int len, uint16_t type, uint8_t seed = 0) {
        bytes f = frame(len, seed);
        // The type goes in high byte first, after the two 6-byte addresses: 0x0800 becomes 08 00.
        f[12] = static_cast<uint8_t>(type >> 8);
        f[13] = static_cast<uint8_t>(type);
        return f;
    }
    // Card header words are low byte first, the reverse of the Ethernet type above: 0x2000 is
    // stored as 00 20.
    static void put16(bytes& b, int off, int v) {
        b[off] = static_cast<uint8_t>(v);
        b[off + 1] = static_cast<uint8_t>(v >> 8);
    }
    // The shift binds tighter than the or, so bytes 5e 00 read as 94.
    static int get16(const bytes& b, int off) { return b[off] | b[off + 1] << 8; }
    // A receive buffer: the 68-byte header, then the frame as the card lays it out.
    static bytes rx_buffer(const bytes& f, bool encap, uint16_t status = 0, int dat_len = -1) {
        bytes b(WI_HDR_LEN, 0);
        // Bit 0x2000 is what marks the buffer as encapsulated; other status bits, such as a bad
        // CRC, are added by the caller.
        put16(b, WI_F_STATUS, status | (encap ? 0x2000 : 0));
        // An encapsulated length counts the 8 SNAP and type bytes but not the 14-byte Ethernet
        // header, hence minus 6: a 98-byte frame gives 84 + 8 = 92. A plain length counts what
        // follows the header: 61 gives 47. Passing 0 or more overrides either, which lets a test
        // state a length that the frame does not have.
        put16(b, WI_F_DAT_LEN, dat_len >= 0 ? dat_len : static_cast<int>(f.size()) - (encap ? 6 : 14));
        if (encap) {
            std::copy(f.begin(), f.begin() + 12, b.begin() + WI_F_DST);
            std::copy(f.begin() + 12, f.begin() + 14, b.begin() + WI_F_TYPE);
            b.insert(b.end(), f.begin() + 14, f.end());
        } else {
            // A plain frame starts inside the header area, at the destination address, so the
            // buffer is cut back there and the whole frame appended. Its first 22 bytes thus lie
            // within the 68-byte header.
            b.resize(WI_F_DST);
            b.insert(b.end(), f.begin(), f.end());
        }
        // Spare bytes make the buffer longer than the frame, so the frame's end has to come from
        // the length field and not from the buffer size.
        b.resize(b.size() + 4, 0);
        return b;
    }
};

TEST_F(wi_if_test, attach_defaults_and_media) {
    attached();
    EXPECT_EQ(if_flags_of(ifp), 0x8822);
    EXPECT_EQ(ifp->if_data.ifi_baudrate, 2000000u);
    EXPECT_EQ(sc->wi_channel, 3) << "the card's own channel";
    EXPECT_EQ(sc->wi_has_wep, 1);
    std::vector<uint32_t> words;
    // Collected in list order, so the comparison below fixes the order of the media as well as the
    // set.
    for (ifmedia_entry* e = sc->sc_media.ifm_list.first; e != nullptr; e = ifmedia_list::next(e)) words.push_back(e->ifm_media);
    // Words come in pairs, plain and with 0x100 added for IBSS, as in 0x87 and 0x187; the manual
    // word 0x81 stands alone.
    EXPECT_EQ(words, (std::vector<uint32_t>{0x80, 0x180, 0x88, 0x188, 0x85, 0x185, 0x86, 0x186, 0x87, 0x187, 0x81}));
    EXPECT_EQ(sc->sc_media.ifm_cur->ifm_media, 0x80u);
    // The defaults as the first init writes them.
    if_flags_set(ifp, IFF_UP);
    clear_logs();
    ASSERT_EQ(init(), 0);
    struct want {
        uint16_t type;
        int value;
    };
    // The values are the card's, not the driver's: rate 15 here is the Prism number for the
    // setting that a generic read returns as 3. Naming the type in the first row is enough for the
    // compiler to deduce the list.
    for (want w : {want{WI_RID_MAX_DATALEN, 2304}, {WI_RID_PORTTYPE, 1}, {WI_RID_RTS_THRESH, 2347}, {WI_RID_TX_RATE, 15},
                   {WI_RID_SYSTEM_SCALE, 1}, {WI_RID_PM_ENABLED, 0}, {WI_RID_MAX_SLEEP, 100}, {WI_RID_ROAMING_MODE, 1},
                   {WI_RID_OWN_CHNL, 3}, {WI_RID_PROMISC, 0}, {WI_RID_TICK_TIME, 8}})
        EXPECT_EQ(card->last_value(w.type), w.value) << std::hex << w.type;
    const auto node = ltv_words(card->written_of(WI_RID_NODENAME).at(0));
    // A name record is a byte count and then the characters, two to a word: 1 + 24 / 2 = 13 words.
    EXPECT_EQ(node.size(), 13u);
    EXPECT_EQ(node[0], 24);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&node[1]), 24), "Mirast WaveLAN/IEEE node");
    EXPECT_EQ(ltv_words(card->written_of(WI_RID_DESIRED_SSID).at(0)), std::vector<uint16_t>{0}) << "any network";
    const auto ibss = ltv_words(card->written_of(WI_RID_OWN_SSID).at(0));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ibss[1]), ibss[0]), "Mirast IBSS");
}

TEST_F(wi_if_test, init_on_each_family) {
    struct fam_case {
        family f;
        bool create_ibss;                  // 0xfc81 written
        std::vector<uint16_t> wep;         // the key-related types written
    };
    // Lucent takes the four keys in one record, while Intersil firmware gets a record per key,
    // 0xfc24 to 0xfc27.
    const fam_case cases[] = {
        {family::lucent, true, {WI_RID_ENCRYPTION, WI_RID_TX_CRYPT_KEY, WI_RID_DEFLT_CRYPT_KEYS}},
        {family::intersil, false,
         {WI_RID_P2_ENCRYPTION, WI_RID_P2_TX_CRYPT_KEY, 0xfc24, 0xfc25, 0xfc26, 0xfc27}},
    };
    for (const fam_case& c : cases) {
        next_case();
        attached(c.f);
        if_flags_set(ifp, IFF_UP);
        clear_logs();
        ASSERT_EQ(init(), 0);
        const auto t = card->written_types();
        EXPECT_EQ(std::count(t.begin(), t.end(), WI_RID_CREATE_IBSS), c.create_ibss ? 1 : 0);
        // Exactly one write is expected, so a record that is left out and one that is written
        // twice both fail.
        for (uint16_t w : c.wep) EXPECT_EQ(std::count(t.begin(), t.end(), w), 1) << std::hex << w;
        // The multicast list closes the sequence of records; a setting written after it would show
        // up here.
        EXPECT_EQ(t.back(), WI_RID_MCAST_LIST);
        EXPECT_TRUE(card->port_enabled);
        EXPECT_EQ(card->int_en, WI_INTRS);
        EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
        // The ids kept in the softc must name buffers the card really holds, one for data and one
        // for management frames.
        EXPECT_EQ(card->buffers.count(sc->wi_tx_data_id), 1u);
        EXPECT_EQ(card->buffers.count(sc->wi_tx_mgmt_id), 1u);
    }
    // WEP on with old Intersil station firmware: promiscuous first, then the authentication type.
    next_case();
    // attach() makes a card only if there is none, so the card with the changed identity record
    // has to exist before it is called.
    card = std::make_unique<wi_card>(bridged_base, 1);
    card_records(*card, family::intersil);
    card->records[WI_RID_STA_IDENTITY] = ltv(WI_RID_STA_IDENTITY, {1, 0, 0, 8});   // 0.8.1
    attached();
    // Set straight in the softc, so the records checked below come from this one init and not from
    // a key request.
    sc->wi_use_wep = 1;
    if_flags_set(ifp, IFF_UP);
    clear_logs();
    ASSERT_EQ(init(), 0);
    auto t = card->written_types();
    auto auth = std::find(t.begin(), t.end(), WI_RID_CNF_AUTHMODE);
    ASSERT_NE(auth, t.end());
    // The record directly before the authentication type is checked, not just some earlier one;
    // the assertion above keeps the iterator from being the end.
    EXPECT_EQ(*(auth - 1), WI_RID_PROMISC);
    // IFF_PROMISC was not set, so this 1 comes from the WEP setup; the plain init writes 0.
    EXPECT_EQ(card->last_value(WI_RID_PROMISC), 1);
    // Buffers the card will not give: the interface stays down.
    card->fail_status[WI_CMD_ALLOC_MEM] = 0x0100;
    hosted::console_clear();
    // The interface is already running from the init above, so this failure must also clear
    // IFF_RUNNING.
    EXPECT_EQ(init(), ENOMEM);
    EXPECT_THAT(hosted::console_text(), HasSubstr("wi0: tx buffer allocation failed\nwi0: interface not running\n"));
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
}

TEST_F(wi_if_test, transmit_with_and_without_snap) {
    attached();
    up();
    // IPv6: an 802.11 data frame with the SNAP header.
    mbuf* m6 = packet({100}, 5);
    mtod<uint8_t>(m6)[12] = 0x86;
    mtod<uint8_t>(m6)[13] = 0xdd;
    // The expected bytes are copied first, because send() hands the chain to the driver and it may
    // not be read afterwards.
    const bytes f = nettest::chain_bytes(m6);
    send(m6);
    ASSERT_EQ(card->sent.size(), 1u);
    bytes b = card->sent[0];
    EXPECT_EQ(card->sent_fids[0], sc->wi_tx_data_id);
    EXPECT_EQ(get16(b, WI_F_FRAME_CTL), WI_FTYPE_DATA);
    EXPECT_EQ(bytes(b.begin() + WI_F_ADDR1, b.begin() + WI_F_ADDR1 + 12), bytes(f.begin(), f.begin() + 12));
    // The same 12 address bytes appear twice, in the 802.11 header and again in the Ethernet part
    // of the card's header.
    EXPECT_EQ(bytes(b.begin() + WI_F_DST, b.begin() + WI_F_DST + 12), bytes(f.begin(), f.begin() + 12));
    // 100 bytes less the 14-byte Ethernet header plus 8 bytes of SNAP header and type make 94. The
    // second copy of the count, at WI_F_LEN, is high byte first.
    EXPECT_EQ(get16(b, WI_F_DAT_LEN), 94);
    EXPECT_EQ(b[WI_F_LEN] << 8 | b[WI_F_LEN + 1], 94);
    EXPECT_EQ(bytes(b.begin() + WI_F_SNAP, b.begin() + WI_F_SNAP + 8), (bytes{0xaa, 0xaa, 3, 0, 0, 0, 0x86, 0xdd}));
    EXPECT_EQ(bytes(b.begin() + WI_F_DATA, b.begin() + WI_F_DATA + 86), bytes(f.begin() + 14, f.end()));
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE) << "one frame in the card at a time";
    EXPECT_EQ(ifp->if_timer, 5);
    // Its completion, seen as the buffer coming back.
    card->alloc_fid = sc->wi_tx_data_id;
    // The returned buffer's id is set before the event is raised, since the id tells a finished
    // data frame from the management buffer. The or keeps events that are already pending.
    card->events |= WI_EV_ALLOC;
    EXPECT_EQ(intr(), 1);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 1u);
    // An 802.3 length field: the plain frame at 0x2e.
    mbuf* m = packet({60}, 9);
    mtod<uint8_t>(m)[12] = 0x00;
    // 0x002e is 46, the 60 bytes less the 14-byte header: a length and not a type, which selects
    // the path without SNAP.
    mtod<uint8_t>(m)[13] = 0x2e;
    const bytes g = nettest::chain_bytes(m);
    send(m);
    ASSERT_EQ(card->sent.size(), 2u);
    b = card->sent[1];
    EXPECT_EQ(get16(b, WI_F_FRAME_CTL), 0);
    // Here the count covers the whole frame, its Ethernet header included, unlike the 94 above.
    EXPECT_EQ(get16(b, WI_F_DAT_LEN), 60);
    EXPECT_EQ(bytes(b.begin() + WI_F_DST, b.begin() + WI_F_DST + 60), g);
    // WI_F_SNAP lies 14 bytes after WI_F_DST, so without a SNAP header the payload itself starts
    // there.
    EXPECT_EQ(bytes(b.begin() + WI_F_SNAP, b.begin() + WI_F_SNAP + 6), bytes(g.begin() + 14, g.begin() + 20));
}

TEST_F(wi_if_test, receive_frames_short_oversized_or_damaged) {
    struct rx_case {
        const char* name;
        int len;
        bool encap;
        uint16_t status;
        int dat_len;                       // -1: from the frame
        bool delivered;
    };
    // Around the size limit the derived lengths are 2046 - 14 = 2032, accepted, and 2033, refused.
    // The last two rows state a length that contradicts the frame: 7, and 0xffff, which stays
    // 65535 in an int and so is not taken for the -1 default.
    constexpr rx_case cases[] = {
        {"an encapsulated IP frame", 98, true, 0, -1, true},
        {"an odd-length encapsulated frame", 99, true, 0, -1, true},
        {"a plain 802.3 frame", 61, false, 0, -1, true},
        {"the largest frame a cluster holds", 2046, false, 0, -1, true},
        {"one byte more", 2047, false, 0, -1, false},
        {"a bad CRC", 98, true, WI_STAT_BADCRC, -1, false},
        {"not decryptable", 98, true, WI_STAT_UNDECRYPTABLE, -1, false},
        {"shorter than an Ethernet header", 14, true, 0, 7, false},
        {"a length beyond any frame", 98, true, 0, 0xffff, false},
    };
    for (const rx_case& c : cases) {
        next_case();
        attached();
        up();
        // A plain frame carries its own payload length in the type field, so 61 bytes get 47
        // there.
        const bytes f = eframe(c.len, c.encap ? 0x0800 : static_cast<uint16_t>(c.len - 14), 4);
        card->receive(rx_buffer(f, c.encap, c.status, c.dat_len));
        EXPECT_EQ(intr(), 1) << c.name;
        EXPECT_EQ(ether().input.size(), c.delivered ? 1u : 0u) << c.name;
        // A refused frame counts as exactly one input error, and the interrupt is still reported
        // as served.
        EXPECT_EQ(ifp->if_data.ifi_ierrors, c.delivered ? 0u : 1u) << c.name;
        // The frame handed up is compared with the original Ethernet frame, so the SNAP header
        // must be undone and the four spare bytes dropped. The emptiness check keeps a failed
        // count from indexing an empty list.
        if (c.delivered && !ether().input.empty()) expect_frame_up(ether().input[0], f);
    }
    // The oversized frame is named.
    next_case();
    attached();
    up();
    // The frame has just 60 bytes; the stated length alone causes the refusal, one above the 2032
    // accepted earlier.
    card->receive(rx_buffer(eframe(60, 0x0800), false, 0, 2033));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(hosted::console_text(), "wi0: oversized packet received (wi_dat_len=2033, wi_status=0x0)\n");
}

TEST_F(wi_if_test, interrupt_events) {
    attached();
    // Not running: not served.
    card->events = WI_EV_RX;
    EXPECT_EQ(intr(), 0);
    up();
    // The management buffer coming back is no transmission.
    if_flags_set(ifp, IFF_OACTIVE);
    card->alloc_fid = sc->wi_tx_mgmt_id;
    // Assigned rather than added, so the receive event left from the step before does not count
    // here.
    card->events = WI_EV_ALLOC;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 0u);
    // The data frame is still in the card as far as the driver knows, so the next one must keep
    // waiting.
    EXPECT_TRUE(if_flags_of(ifp) & IFF_OACTIVE);
    // Transmit done and failed.
    card->events = WI_EV_TX | WI_EV_TX_EXC;
    // Both events arrive in one interrupt and each is counted: one packet out and one output
    // error.
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_opackets, 1u);
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_OACTIVE);
    // Everything acknowledged, interrupts back on.
    card->events = 0xffff;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(card->events, 0);
    EXPECT_EQ(card->int_en, WI_INTRS);
    // Running but down: acknowledged and masked.
    if_flags_clear(ifp, IFF_UP);
    card->events = WI_EV_RX;
    // The interrupt is still claimed and acknowledged though nothing is to be received; a pending
    // event would otherwise keep raising the line.
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(card->events, 0);
    EXPECT_EQ(card->int_en, 0);
}

TEST_F(wi_if_test, statistics_events_and_an_empty_one) {
    attached();
    up();
    // One word for each of the 21 counters in wi_stats.
    std::vector<uint16_t> w(21, 0);
    w[0] = 0xfffe;                         // counted as its complement, 1
    w[6] = 3;
    w[7] = 4;
    w[8] = 5;
    w[20] = 0xf001;
    card->info(ltv(WI_INFO_COUNTERS, w));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(sc->wi_stats[0], 1u);
    // The word 0xf001 also counts as its complement: 0xffff - 0xf001 = 0xffe.
    EXPECT_EQ(sc->wi_stats[20], 0xffeu);
    // Collisions are the sum of words 6, 7 and 8: 3 + 4 + 5 = 12.
    EXPECT_EQ(ifp->if_data.ifi_collisions, 12u);
    // More words than counters: the first 21 only.
    std::vector<uint16_t> more(40, 1);
    card->info(ltv(WI_INFO_COUNTERS, more));
    EXPECT_EQ(intr(), 1);
    // Counters accumulate over events, 0xffe + 1 = 0xfff; the 19 words beyond the last counter
    // must not be stored.
    EXPECT_EQ(sc->wi_stats[20], 0xfffu);
    // Length 0: an input error, nothing counted.
    card->info(ltv(WI_INFO_COUNTERS, {7, 7}, 0));
    // The record length includes the type word, so 0 is less than even an empty record has.
    // Counter 0 stays at 1 + 1 = 2, without the 7.
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_data.ifi_ierrors, 1u);
    EXPECT_EQ(sc->wi_stats[0], 2u);
}

TEST_F(wi_if_test, scan_results_on_each_family) {
    // One entry's words: channel, noise, signal, address, interval, capabilities, name length,
    // 16 name words, then (Prism) six more ending in the rate.
    auto entry = [](int n, bool prism) {
        // The address is three words, low byte first: 0x1102, 0x3304 and 0x5500 + n give
        // 02:11:04:33:n:55.
        std::vector<uint16_t> e{static_cast<uint16_t>(n + 1), 10, static_cast<uint16_t>(40 + n), 0x1102,
                                0x3304, static_cast<uint16_t>(0x5500 + n), 100, 0x0011, 4};
        std::vector<uint16_t> name(16, 0);
        name[0] = 'n' | 'e' << 8;
        name[1] = 't' | static_cast<uint16_t>('0' + n) << 8;
        e.insert(e.end(), name.begin(), name.end());
        // An entry is 9 + 16 = 25 words on Lucent and 31 on Prism, so the driver must step by the
        // family's own size.
        if (prism) e.insert(e.end(), {0, 0, 0, 0, 0, 22});
        return e;
    };
    struct fam_case {
        family f;
        int entries;
        int header;                        // words before the entries
        int trailer;                       // words after each entry
        int scanreason;
        int rate;
    };
    // The Intersil header's second word, 5, is the scan reason. Lucent records carry neither
    // reason nor rate, so the -7 put in beforehand must survive; Symbol gets reason 0. Eight
    // Intersil entries exceed the six an answer holds.
    const fam_case cases[] = {
        {family::lucent, 3, 0, 0, -7, -7}, {family::intersil, 8, 2, 0, 5, 22}, {family::symbol, 2, 0, 3, 0, 22},
    };
    for (const fam_case& c : cases) {
        next_case();
        attached(c.f);
        up();
        // A value no record contains, so a field left alone can be told from one set to 0.
        for (wi_apinfo& ap : sc->wi_aps) ap.scanreason = ap.rate = -7;
        std::vector<uint16_t> words;
        if (c.header) words = {0, 5};
        for (int n = 0; n < c.entries; ++n) {
            const auto e = entry(n, c.f != family::lucent);
            words.insert(words.end(), e.begin(), e.end());
            // If the three trailing words were not skipped, the next entry's channel would read as
            // 0xdead.
            for (int i = 0; i < c.trailer; ++i) words.push_back(0xdead);
        }
        sc->wi_scanning = 1;
        card->info(ltv(WI_INFO_SCAN_RESULTS, words));
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(sc->wi_scanning, 0);
        ASSERT_EQ(sc->wi_naps, c.entries);
        for (int n = 0; n < c.entries; ++n) {
            const wi_apinfo& ap = sc->wi_aps[n];
            EXPECT_EQ(ap.channel, n + 1);
            EXPECT_EQ(ap.signal, 40 + n);
            // Quality is signal less noise: 40 + n - 10.
            EXPECT_EQ(ap.quality, 30 + n);
            EXPECT_EQ(bytes(ap.bssid, ap.bssid + 6), (bytes{0x02, 0x11, 0x04, 0x33, static_cast<uint8_t>(n), 0x55}));
            EXPECT_EQ(ap.namelen, 4);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(ap.name), 4), "net" + std::to_string(n));
            EXPECT_EQ(ap.interval, 100);
            EXPECT_EQ(ap.capinfo, 0x11);
            EXPECT_EQ(ap.scanreason, c.scanreason);
            EXPECT_EQ(ap.rate, c.rate);
        }
        // The answer holds at most six entries.
        ASSERT_EQ(generic(SIOCGIFGENERIC, 512, WI_RID_READ_APS), 0);
        const wi_ltv_gen r = user_ltv();
        // The count is 32 bits wide and fills the first two 16-bit words, so it is copied out
        // instead of read through a cast pointer.
        int32_t count;
        memcpy(&count, r.wi_val, 4);
        EXPECT_EQ(count, std::min(c.entries, 6));
        // Lengths 3 and 4 hold no entry.
        for (int len : {3, 4}) {
            // Preset to 5 so that the 0 below proves the count was reset. Length 3 is the type and
            // two words, just the header on Intersil.
            sc->wi_naps = 5;
            card->info(ltv(WI_INFO_SCAN_RESULTS, {0, 0, 0}, len));
            EXPECT_EQ(intr(), 1);
            EXPECT_EQ(sc->wi_naps, 0) << len;
        }
    }
    // Names longer than their field are held to it.
    next_case();
    attached(family::lucent);
    up();
    auto e = entry(0, false);
    // Word 8 is the name length; the field has 16 words, so 200 is held to 32 bytes.
    e[8] = 200;
    card->info(ltv(WI_INFO_SCAN_RESULTS, e));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(sc->wi_aps[0].namelen, 32);
}

TEST_F(wi_if_test, link_and_association_status) {
    attached(family::intersil);
    up();
    if_flags_set(ifp, IFF_DEBUG);
    card->info(ltv(WI_INFO_LINK_STAT, {4}));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(hosted::console_text(), "wi0: AP out of range\n");
    hosted::console_clear();
    card->info(ltv(WI_INFO_LINK_STAT, {9}));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(hosted::console_text(), "") << "no such status";
    // Status 2 is followed by the new and the old access point, three words each, low byte first:
    // 0x2201 prints as 01:22.
    card->info(ltv(WI_INFO_ASSOC_STAT, {2, 0x1102, 0x3304, 0x5506, 0x2201, 0x4403, 0x6605, 0, 0}));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(hosted::console_text(),
              "wi0: STA Reassociated, AP = 02:11:04:33:06:55, OldAP = 01:22:03:44:05:66\n");
    hosted::console_clear();
    if_flags_clear(ifp, IFF_DEBUG);
    // A failed authentication is reported with IFF_DEBUG off, and without the old address.
    card->info(ltv(WI_INFO_ASSOC_STAT, {5, 0x1102, 0x3304, 0x5506, 0, 0, 0, 0, 0}));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(hosted::console_text(), "wi0: Authentication Failed, AP = 02:11:04:33:06:55\n");
    // Symbol: "AP in range" asks for the scan results instead.
    next_case();
    attached(family::symbol);
    up();
    card->info(ltv(WI_INFO_LINK_STAT, {4}));
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(card->commands.back(), (std::pair<uint16_t, uint16_t>{WI_CMD_INQUIRE, WI_INFO_HOST_SCAN_RESULTS}));
}

TEST_F(wi_if_test, multicast_list) {
    attached();
    up();
    ethercom* ec = &sc->sc_ethercom;
    nictest::add_group(ec, {0x01, 0x00, 0x5e, 0, 0, 1});
    nictest::add_group(ec, {0x01, 0x00, 0x5e, 0, 0, 2});
    {
        // wi_setmulti() runs with network interrupts held off, so the handler cannot use the card
        // in the middle of its commands; the block ends the guard before the checks.
        spl_guard s(IPL_NET);
        wi_setmulti(sc);
    }
    auto w = ltv_words(card->written_of(WI_RID_MCAST_LIST).back());
    // Three words an address, two groups: 6. The last record is taken because up() has already
    // written one.
    EXPECT_EQ(w.size(), 6u);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_ALLMULTI);
    // Seventeen groups: all multicast, an empty list.
    for (int i = 3; i <= 17; ++i) nictest::add_group(ec, {0x01, 0x00, 0x5e, 0, 0, static_cast<uint8_t>(i)});
    {
        spl_guard s(IPL_NET);
        wi_setmulti(sc);
    }
    w = ltv_words(card->written_of(WI_RID_MCAST_LIST).back());
    // 48 words are 16 addresses of three words each, so a seventeenth group does not fit and the
    // filter is opened instead.
    EXPECT_EQ(w, std::vector<uint16_t>(48, 0));
    EXPECT_TRUE(if_flags_of(ifp) & IFF_ALLMULTI);
    nictest::free_groups(ec);
}

TEST_F(wi_if_test, media_and_power) {
    attached();
    // Disabled: no medium.
    sc->sc_enabled = 0;
    ifmediareq req{};
    wi_mediastatus(ifp, &req);
    EXPECT_EQ(req.ifm_active, 0x82);
    EXPECT_EQ(req.ifm_status, 0);
    sc->sc_enabled = 1;
    up();
    // IBSS at 11 Mb/s: port type 3 and rate 11 written by a new init.
    ifreq r{};
    // The media word shares the request's union with the metric, so it is set through that member.
    r.ifru_metric = 0x187;
    EXPECT_EQ(ioctl(SIOCSIFMEDIA, &r), 0);
    EXPECT_EQ(sc->wi_ptype, WI_PORTTYPE_ADHOC);
    EXPECT_EQ(card->last_value(WI_RID_PORTTYPE), 3);
    EXPECT_EQ(card->last_value(WI_RID_TX_RATE), 8) << "11 in Prism numbering";
    wi_mediastatus(ifp, &req);
    EXPECT_EQ(req.ifm_active, 0x187);
    EXPECT_EQ(req.ifm_status, 3);
    // The same word again changes nothing.
    clear_logs();
    EXPECT_EQ(ioctl(SIOCSIFMEDIA, &r), 0);
    // An unchanged medium must not start another init, which would write the records again.
    EXPECT_TRUE(card->written.empty());
    // Suspend: stopped, handler removed, still enabled; resume: enabled again and running.
    wi_power(sc, 1);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(line_handlers[nictest::board_irq], nullptr);
    // Resume looks at this flag to decide whether to bring the card back, so suspend must leave it
    // set; after the stop(1) below it no longer is.
    EXPECT_EQ(sc->sc_enabled, 1);
    wi_power(sc, 0);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_NE(line_handlers[nictest::board_irq], nullptr);
    // A resume for a card that is not enabled does nothing.
    stop(1);
    clear_logs();
    wi_power(sc, 0);
    EXPECT_TRUE(card->commands.empty());
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
}

TEST_F(wi_if_test, callouts_and_watchdog) {
    attached();
    up();
    wi_inquire(sc);
    EXPECT_EQ(card->commands.back(), (std::pair<uint16_t, uint16_t>{WI_CMD_INQUIRE, WI_INFO_COUNTERS}));
    // While a frame is in the card no inquiry is made.
    card->commands.clear();
    // Set by hand to stand for a frame in the card; it is cleared again before the scan checks.
    if_flags_set(ifp, IFF_OACTIVE);
    wi_inquire(sc);
    EXPECT_TRUE(card->commands.empty());
    if_flags_clear(ifp, IFF_OACTIVE);
    // The scan wait asks for results only while a scan is pending.
    wi_wait_scan(sc);
    EXPECT_TRUE(card->commands.empty());
    sc->wi_scanning = 1;
    wi_wait_scan(sc);
    EXPECT_EQ(card->commands.back(), (std::pair<uint16_t, uint16_t>{WI_CMD_INQUIRE, WI_INFO_SCAN_RESULTS}));
    sc->wi_scanning = 0;
    clear_logs();
    wi_watchdog(ifp);
    EXPECT_THAT(hosted::console_text(), HasSubstr("wi0: device timeout\n"));
    EXPECT_EQ(ifp->if_data.ifi_oerrors, 1u);
    // The watchdog does more than count the error: it sets the card up again, so the interface
    // ends up running.
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
}

}  // namespace
