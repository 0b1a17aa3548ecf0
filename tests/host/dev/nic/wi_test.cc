// The wi card access layer on the card model: commands, access paths and the verified write,
// records and their translation on each firmware family, card memory, identification, and
// the PCI front end (bridged and native cards).
#include "tests/host/dev/nic/wi_fixture.h"

#include "tests/host/dev/mii/phy_model.h"
#include "tests/host/support/intr_model.h"

#include "net/if_var.h"

using namespace witest;
using testing::HasSubstr;

namespace {

// Runs the driver's attach, record, command and buffer code against the card model and checks both
// sides: what the driver returns or prints, and what the card logged. A test attaches a card of a
// chosen firmware family, plants records or failure scripts in the model, calls a driver routine
// and compares the results. The read and write helpers hold a spl_guard at IPL_NET around the
// record calls, and tests that call the record, command or buffer routines directly hold one
// themselves. Tests that go through several cards call next_case() between them.
class wi_test : public wi_fixture {
protected:
    // A failed assertion here leaves only this helper, not the calling test. The logs are cleared
    // last so that checks such as an empty card->written concern the test's own traffic and not
    // that of attach.
    void attached(family f = family::intersil, bool native = false) {
        ASSERT_NE(attach(f, native), nullptr);
        ASSERT_NE(sc, nullptr);
        clear_logs();
    }
    int read(wi_ltv_gen* r) {
        spl_guard s(IPL_NET);
        return wi_read_record(sc, r);
    }
    // The length includes the type word, so a single value is sent with wi_len 2. The words must
    // fit in wi_val, as the copy does not check.
    int write(uint16_t type, std::vector<uint16_t> words) {
        wi_ltv_gen r{};
        r.wi_len = static_cast<uint16_t>(words.size() + 1);
        r.wi_type = type;
        std::copy(words.begin(), words.end(), r.wi_val);
        spl_guard s(IPL_NET);
        return wi_write_record(sc, &r);
    }
    // A record read with this capacity: the error and the data words read.
    std::pair<int, std::vector<uint16_t>> read_words(uint16_t type, uint16_t cap = 16) {
        // The capacity also counts the type word: 16 leaves room for 15 data words. On success the
        // driver replaces it with the length it found, which is what the loop below relies on.
        wi_ltv_gen r{};
        r.wi_len = cap;
        r.wi_type = type;
        const int e = read(&r);
        std::vector<uint16_t> w;
        if (e == 0)
            for (int i = 0; i < r.wi_len - 1; ++i) w.push_back(r.wi_val[i]);
        return {e, w};
    }
};

// ---- Identification.

TEST_F(wi_test, card_and_firmware_identification) {
    struct id_case {
        const char* name;
        uint16_t card_id;
        std::vector<uint16_t> sta;         // variant, major, minor
        const char* symbol;                // version string, or null
        int family;
        const char* lines;
    };
    // The variant is stored first but printed last: {1, 6, 16} appears as 6.16.1. The Symbol row
    // and the one after it share card and station words, so the dash in the version string alone
    // decides the family, and its 2.90.6 replaces the station version.
    const id_case cases[] = {
        {"a Lucent card", 0x0001, {1, 6, 16}, nullptr, WI_LUCENT,
         "wi0: using Lucent Technologies, WaveLAN/IEEE\nwi0: Lucent Firmware: Station (6.16.1)\n"},
        {"a Prism card from the table", 0x800b, {1, 1, 5}, nullptr, WI_INTERSIL,
         "wi0: using RF:PRISM2.5 MAC:ISL3873B(PCMCIA)\nwi0: Intersil Firmware: Primary (1.1.0), Station (1.5.1)\n"},
        {"card 0x8030, not in the table", 0x8030, {1, 1, 5}, nullptr, WI_INTERSIL,
         "wi0: using Unknown PRISM2 chip\nwi0: Intersil Firmware: Primary (1.1.0), Station (1.5.1)\n"},
        {"an unknown card without bit 15", 0x0042, {1, 6, 16}, nullptr, WI_LUCENT,
         "wi0: using Unknown Lucent chip\nwi0: Lucent Firmware: Station (6.16.1)\n"},
        {"Symbol firmware V2.90-06", 0x8003, {2, 1, 1}, "V2.90-06", WI_SYMBOL,
         "wi0: using RF:PRISM2 MAC:HFA3841 CARD:HWB3163 rev.B\nwi0: Symbol Firmware: Primary (1.1.0), Station (2.90.6)\n"},
        {"a version string of another shape", 0x8003, {2, 1, 1}, "V2.90.06", WI_INTERSIL,
         "wi0: using RF:PRISM2 MAC:HFA3841 CARD:HWB3163 rev.B\nwi0: Intersil Firmware: Primary (1.1.0), Station (1.1.2)\n"},
        {"no version string at all", 0x8003, {2, 2, 1}, nullptr, WI_INTERSIL,
         "wi0: using RF:PRISM2 MAC:HFA3841 CARD:HWB3163 rev.B\nwi0: Intersil Firmware: Primary (1.1.0), Station (2.1.2)\n"},
    };
    for (const id_case& c : cases) {
        next_case();
        // The card is filled before attach because identification happens during attach; records
        // changed afterwards would not affect the family or the console lines.
        card = std::make_unique<wi_card>(bridged_base, 1);
        card_records(*card, family::intersil);
        card->records[WI_RID_CARD_ID] = ltv(WI_RID_CARD_ID, {c.card_id, 0, 0, 0});
        card->records[WI_RID_STA_IDENTITY] = ltv(WI_RID_STA_IDENTITY, {0, c.sta[0], c.sta[1], c.sta[2]});
        card->records.erase(WI_RID_SYMBOL_IDENTITY);
        if (c.symbol != nullptr) {
            char s[12] = {};
            strncpy(s, c.symbol, sizeof s);
            std::vector<uint16_t> w;
            // Characters are packed low byte first, so "V2" becomes 0x3256. The unused tail of the
            // 12 bytes is zero.
            for (int i = 0; i < 6; ++i) w.push_back(static_cast<uint16_t>(uint8_t(s[2 * i]) | uint8_t(s[2 * i + 1]) << 8));
            card->records[WI_RID_SYMBOL_IDENTITY] = ltv(WI_RID_SYMBOL_IDENTITY, w);
        } else {
            // Erasing the record is not enough: the model would open an absent record as an empty
            // one with a good status. Listing it as missing makes the open itself fail.
            card->missing.insert(WI_RID_SYMBOL_IDENTITY);
        }
        ASSERT_NE(attach(), nullptr) << c.name;
        ASSERT_NE(sc, nullptr) << c.name;
        EXPECT_EQ(sc->sc_firmware_type, c.family) << c.name;
        // Joining the address line to the expected lines also requires that nothing is printed
        // between them.
        EXPECT_THAT(hosted::console_text(), HasSubstr(std::string("wi0: 802.11 address 52:54:00:12:34:56\n") + c.lines))
            << c.name;
    }
}

// ---- Records.

TEST_F(wi_test, record_lengths_from_the_card_0_or_too_long) {
    attached();
    // Length 0: not even the type word.
    card->records[WI_RID_MAX_SLEEP] = ltv(WI_RID_MAX_SLEEP, {}, 0);
    EXPECT_EQ(read_words(WI_RID_MAX_SLEEP).first, EIO);
    // Longer than the caller's capacity: refused, the caller's words untouched.
    card->records[WI_RID_NODENAME] = ltv(WI_RID_NODENAME, std::vector<uint16_t>(20, 0x4141));
    wi_ltv_gen r;
    // The fill pattern makes a stray store visible. The record is 21 words long against a capacity
    // of 8, and neither the length nor the data may change on refusal.
    memset(&r, 0x5c, sizeof r);
    r.wi_len = 8;
    r.wi_type = WI_RID_NODENAME;
    EXPECT_EQ(read(&r), ENOSPC);
    EXPECT_EQ(r.wi_len, 8);
    EXPECT_EQ(r.wi_val[0], 0x5c5c);
    // A length word claiming more than the request could ever hold.
    card->records[WI_RID_NODENAME] = ltv(WI_RID_NODENAME, {1, 2}, 0xffff);
    EXPECT_EQ(read_words(WI_RID_NODENAME, WI_MAX_DATALEN).first, ENOSPC);
    // Exactly the capacity; another type word; a record the card will not open.
    card->records[WI_RID_NODENAME] = ltv(WI_RID_NODENAME, std::vector<uint16_t>(7, 9));
    // Seven data words and the type word make exactly 8, the largest record this capacity accepts.
    EXPECT_EQ(read_words(WI_RID_NODENAME, 8), (std::pair<int, std::vector<uint16_t>>{0, std::vector<uint16_t>(7, 9)}));
    // The record sits under one type but carries another in its type word, so the open succeeds
    // and the driver has to notice the mismatch itself.
    card->records[WI_RID_NODENAME] = ltv(WI_RID_PORTTYPE, {1});
    EXPECT_EQ(read_words(WI_RID_NODENAME).first, EIO);
    card->missing.insert(WI_RID_NODENAME);
    EXPECT_EQ(read_words(WI_RID_NODENAME).first, EIO);
}

TEST_F(wi_test, translations_on_intersil_firmware) {
    attached(family::intersil);
    // Rates: 3 (automatic) is 15 on the card and reads back as 3; 4 has no Prism number.
    EXPECT_EQ(write(WI_RID_TX_RATE, {4}), EINVAL);
    EXPECT_TRUE(card->written.empty());
    struct rate_case {
        uint16_t lucent, prism;
    };
    // Each pair is the Lucent number and the Prism number. The write checks one direction and the
    // read of the stored record the other: 5 is stored as 4 and comes back as 5, while 6 is stored
    // as 3.
    for (rate_case c : {rate_case{1, 1}, {2, 2}, {3, 15}, {5, 4}, {6, 3}, {7, 7}, {11, 8}}) {
        ASSERT_EQ(write(WI_RID_TX_RATE, {c.lucent}), 0) << c.lucent;
        EXPECT_EQ(card->last_value(WI_RID_TX_RATE), c.prism) << c.lucent;
        EXPECT_EQ(read_words(WI_RID_TX_RATE).second, std::vector<uint16_t>{c.lucent}) << c.lucent;
    }
    // Planted directly in the card, since the driver would not write it. The unmatched 9 comes
    // back with 0x100 added, which keeps it apart from a translated rate.
    card->records[WI_RID_CUR_TX_RATE] = ltv(WI_RID_CUR_TX_RATE, {9});
    EXPECT_EQ(read_words(WI_RID_CUR_TX_RATE).second, std::vector<uint16_t>{0x109}) << "no Lucent number";
    // 0xfc25 is answered without the card.
    card->commands.clear();
    wi_ltv_gen r{};
    r.wi_len = 16;
    r.wi_type = WI_RID_MICROWAVE_OVEN;
    EXPECT_EQ(read(&r), 0);
    // A length of 1 is the type word alone, so the caller sees a successful read with no data.
    EXPECT_EQ(r.wi_len, 1);
    EXPECT_TRUE(card->commands.empty());
    card->written.clear();
    EXPECT_EQ(write(WI_RID_MICROWAVE_OVEN, {1}), 0);
    EXPECT_TRUE(card->written.empty());
    // WEP on/off through the WEP flags.
    ASSERT_EQ(write(WI_RID_ENCRYPTION, {1}), 0);
    // The value is looked up under the P2 type, which shows that both the record type and the
    // value were translated on the way to the card.
    EXPECT_EQ(card->last_value(WI_RID_P2_ENCRYPTION), 0x0003);
    EXPECT_EQ(read_words(WI_RID_ENCRYPTION).second, std::vector<uint16_t>{1});
    ASSERT_EQ(write(WI_RID_ENCRYPTION, {0}), 0);
    EXPECT_EQ(card->last_value(WI_RID_P2_ENCRYPTION), 0x0090);
    EXPECT_EQ(read_words(WI_RID_ENCRYPTION).second, std::vector<uint16_t>{0});
    // The transmit key index under its Prism type.
    ASSERT_EQ(write(WI_RID_TX_CRYPT_KEY, {2}), 0);
    EXPECT_EQ(card->last_value(WI_RID_P2_TX_CRYPT_KEY), 2);
    EXPECT_EQ(read_words(WI_RID_TX_CRYPT_KEY).second, std::vector<uint16_t>{2});
    // Authentication: 1 and 2 only; the card's bits read back as 1 or 2.
    for (uint16_t v : {0, 3, 4, 0x8000}) EXPECT_EQ(write(WI_RID_CNF_AUTHMODE, {v}), EINVAL) << v;
    ASSERT_EQ(write(WI_RID_CNF_AUTHMODE, {2}), 0);
    EXPECT_EQ(card->last_value(WI_RID_CNF_AUTHMODE), 2);
    // A write of 3 is refused above, so this value has to be planted to test the reading side.
    card->records[WI_RID_CNF_AUTHMODE] = ltv(WI_RID_CNF_AUTHMODE, {3});
    EXPECT_EQ(read_words(WI_RID_CNF_AUTHMODE).second, std::vector<uint16_t>{1});
}

TEST_F(wi_test, default_keys_become_four_prism_records) {
    attached(family::intersil);
    struct keys_case {
        int tx_key;
        uint16_t tx_len;
        uint16_t words;
    };
    // Words include the type word: a 5-byte transmit key gives 4, or 6 data bytes, and 13 gives 8,
    // or 14 data bytes. A length of 6 already takes the larger size.
    for (keys_case c : {keys_case{0, 5, 4}, {1, 13, 8}, {1, 6, 8}, {7, 13, 8}}) {
        wi_ltv_keys k{};
        k.wi_len = WI_KEYS_REC_WORDS;
        k.wi_type = WI_RID_DEFLT_CRYPT_KEYS;
        for (int i = 0; i < 4; ++i) {
            k.wi_keys[i].wi_keylen = 13;
            // Every slot and byte position gets its own value, for example 0x23 for byte 3 of key
            // 2, so swapped keys or shifted bytes show up.
            for (int j = 0; j < 14; ++j) k.wi_keys[i].wi_keydat[j] = static_cast<uint8_t>(0x10 * i + j);
        }
        // The transmit key's length sets every record's size (an index out of range: slot 0).
        k.wi_keys[c.tx_key & 3].wi_keylen = c.tx_len;
        if (c.tx_key > 3) k.wi_keys[0].wi_keylen = c.tx_len;
        // The index is set in the driver's own state, because the key record written below does
        // not carry it.
        sc->wi_tx_key = c.tx_key;
        card->written.clear();
        spl_guard s(IPL_NET);
        ASSERT_EQ(wi_write_record(sc, reinterpret_cast<wi_ltv_gen*>(&k)), 0);
        ASSERT_EQ(card->written.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(card->written[i].first, WI_RID_P2_CRYPT_KEY0 + i);
            const bytes& b = card->written[i].second;
            EXPECT_EQ(b[0] | b[1] << 8, c.words) << c.tx_key;
            // The data is compared over the full field, not the key length: with 4 words, 2 * 3 =
            // 6 bytes are expected, so the byte after a 5-byte key comes from the caller's buffer
            // too.
            EXPECT_EQ(bytes(b.begin() + 4, b.end()), bytes(k.wi_keys[i].wi_keydat, k.wi_keys[i].wi_keydat + 2 * (c.words - 1)));
        }
    }
    // A key longer than its field is refused before anything is written.
    wi_ltv_keys k{};
    k.wi_len = WI_KEYS_REC_WORDS;
    k.wi_type = WI_RID_DEFLT_CRYPT_KEYS;
    // The bad length is in the last slot, behind three acceptable ones. An empty log therefore
    // shows that all lengths are checked before the first record goes out.
    k.wi_keys[3].wi_keylen = 15;
    card->written.clear();
    spl_guard s(IPL_NET);
    EXPECT_EQ(wi_write_record(sc, reinterpret_cast<wi_ltv_gen*>(&k)), EINVAL);
    EXPECT_TRUE(card->written.empty());
}

TEST_F(wi_test, symbol_and_lucent_records_and_authentication_types) {
    attached(family::symbol);
    // Symbol has no roaming setting: skipped both ways; authentication limited as on Intersil.
    EXPECT_EQ(write(WI_RID_ROAMING_MODE, {1}), 0);
    EXPECT_TRUE(card->written.empty());
    // A skipped read succeeds with no data words rather than returning an error.
    EXPECT_EQ(read_words(WI_RID_ROAMING_MODE), (std::pair<int, std::vector<uint16_t>>{0, {}}));
    EXPECT_EQ(write(WI_RID_CNF_AUTHMODE, {5}), EINVAL);
    // Lucent firmware takes every record as it is.
    next_case();
    attached(family::lucent);
    // Rate 4 is refused on Intersil firmware and authentication type 5 on Symbol, so their passing
    // unchanged here shows that neither check nor translation is applied to Lucent.
    for (auto [type, v] : {std::pair<uint16_t, uint16_t>{WI_RID_TX_RATE, 4}, {WI_RID_CNF_AUTHMODE, 5},
                           {WI_RID_ENCRYPTION, 1}, {WI_RID_MICROWAVE_OVEN, 1}, {WI_RID_ROAMING_MODE, 3}}) {
        card->written.clear();
        ASSERT_EQ(write(type, {v}), 0) << std::hex << type;
        ASSERT_EQ(card->written.size(), 1u);
        EXPECT_EQ(card->written[0].first, type);
        EXPECT_EQ(card->last_value(type), v);
        EXPECT_EQ(read_words(type).second, std::vector<uint16_t>{v});
    }
}

// ---- Commands, paths, memory.

TEST_F(wi_test, commands_that_fail) {
    attached();
    spl_guard s(IPL_NET);
    // The model still raises the done event for this command, so EIO comes from the error bits in
    // the status and not from a timeout.
    card->fail_status[WI_CMD_INQUIRE] = 0x0200;
    EXPECT_EQ(wi_cmd(sc, WI_CMD_INQUIRE, WI_INFO_COUNTERS), EIO);
    card->never_done.insert(WI_CMD_ENABLE);
    hosted::console_clear();
    EXPECT_EQ(wi_cmd(sc, WI_CMD_ENABLE, 0), ETIMEDOUT);
    EXPECT_EQ(hosted::console_text(), "wi0: command timed out, cmd=0x1\n");
    sc->wi_scanning = 1;                   // quiet while a scan is pending
    hosted::console_clear();
    EXPECT_EQ(wi_cmd(sc, WI_CMD_ENABLE, 0), ETIMEDOUT);
    EXPECT_EQ(hosted::console_text(), "");
    sc->wi_scanning = 0;
    card->busy_forever = true;
    // With the log emptied, the last check shows that the driver gives up before writing the
    // command register while the card stays busy.
    card->commands.clear();
    EXPECT_EQ(wi_cmd(sc, WI_CMD_DISABLE, 0), EIO);
    EXPECT_EQ(hosted::console_text(), "wi0: wi_cmd: BUSY did not clear, cmd=0x2\n");
    EXPECT_TRUE(card->commands.empty());
}

TEST_F(wi_test, verified_buffer_write_gives_up_after_four_tries) {
    attached();
    spl_guard s(IPL_NET);
    uint16_t fid = 0;
    ASSERT_EQ(wi_alloc_nicmem(sc, 16, &fid), 0);
    // The model hands out buffers filled with 0xaa, so zeros mean that the driver cleared the
    // memory after allocating it.
    EXPECT_EQ(card->buffers[fid], bytes(16, 0));
    const bytes data{1, 2, 3, 4, 5, 6};
    // Markers lost twice: written again until they read back.
    card->drop_markers = 2;
    card->marker_writes = 0;
    EXPECT_EQ(wi_write_data(sc, fid, 2, data.data(), 6), 0);
    // One marker goes out per try: the first two are lost and the third reads back, giving 3.
    EXPECT_EQ(card->marker_writes, 3);
    // Six bytes written at offset 2 occupy bytes 2 to 7, and the rewrites must land at the same
    // place.
    EXPECT_EQ(bytes(card->buffers[fid].begin() + 2, card->buffers[fid].begin() + 8), data);
    // Markers never read back: four tries, then 5.
    card->drop_markers = -1;
    card->marker_writes = 0;
    EXPECT_EQ(wi_write_data(sc, fid, 2, data.data(), 6), EIO);
    EXPECT_EQ(card->marker_writes, WI_WRITE_TRIES);
    // Lengths below 2 move nothing.
    card->marker_writes = 0;
    EXPECT_EQ(wi_write_data(sc, fid, 0, data.data(), 1), 0);
    EXPECT_EQ(card->marker_writes, 0);
    // A path that stays busy; a path that does not exist.
    card->seek_busy = true;
    hosted::console_clear();
    uint8_t in[4];
    EXPECT_EQ(wi_seek(sc, fid, 4, WI_DATA1), ETIMEDOUT);
    char want[80];
    // The 8000 is what the model's offset registers return while seek_busy is set. The read below
    // fails for the same reason, but reports EIO instead of the seek's own error.
    snprintf(want, sizeof want, "wi0: timeout in wi_seek to %x/4; last status 8000\n", fid);
    EXPECT_EQ(hosted::console_text(), want);
    EXPECT_EQ(wi_read_data(sc, fid, 0, in, 4), EIO);
    card->seek_busy = false;
    hosted::console_clear();
    // The model's data ports are 0x36 and 0x38. Seeking is no longer busy here, so the refusal is
    // due to the path alone.
    EXPECT_EQ(wi_seek(sc, fid, 0, 0x3a), EIO);
    EXPECT_EQ(hosted::console_text(), "wi0: invalid data path: 3a\n");
    // Card memory refused.
    card->fail_status[WI_CMD_ALLOC_MEM] = 0x0100;
    hosted::console_clear();
    EXPECT_EQ(wi_alloc_nicmem(sc, 1594, &fid), ENOMEM);
    EXPECT_EQ(hosted::console_text(), "wi0: failed to allocate 1594 bytes on NIC\n");
}

// ---- The PCI front end.

TEST_F(wi_test, pci_match_table) {
    struct id_case {
        uint16_t vendor, product;
        bool match;
    };
    // The two negative rows are near misses: a known vendor with a neighbouring product, and a
    // known vendor and a known product that do not belong together.
    constexpr id_case cases[] = {
        {0x16ab, 0x1101, true}, {0x16ab, 0x1102, true}, {0x1638, 0x1100, true}, {0x10b7, 0x7770, true},
        {0x1385, 0x4100, true}, {0x1260, 0x3873, true}, {0x1260, 0x3872, false}, {0x16ab, 0x3873, false},
    };
    for (const id_case& c : cases) {
        pci_attach_args a{};
        // The vendor is the low half and the product the high half: 0x1260 with 0x3873 gives
        // 0x38731260.
        a.pa_id = c.vendor | uint32_t(c.product) << 16;
        EXPECT_EQ(wi_pci_match(nullptr, nullptr, &a), c.match ? 1 : 0) << std::hex << c.vendor << ":" << c.product;
    }
}

TEST_F(wi_test, bridged_and_native_cards) {
    attached(family::intersil, false);
    EXPECT_EQ(sc->sc_pci, 0);
    EXPECT_EQ(attr_mem[0x3e0], 0x41);
    EXPECT_EQ(line_handlers[nictest::board_irq] != nullptr, true);
    next_case();
    ASSERT_NE(attach(family::intersil, true), nullptr);
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->sc_pci, 1);
    // The model logs this register only at spacing 2. Comparing the whole list fixes the order,
    // 0x0080 and then 0, and excludes further writes.
    EXPECT_EQ(card->reset_writes, (std::vector<uint16_t>{0x0080, 0}));
    EXPECT_THAT(hosted::console_text(), HasSubstr(": Intersil Prism2.5 Wireless Lan\nwi0: interrupting at irq 11\n"));
    // Registers at twice the spacing: the card answers records and commands there.
    up();
    // The flag changes only when an enable command arrives, so it shows that the driver scales its
    // register offsets for this card.
    EXPECT_TRUE(card->port_enabled);
    EXPECT_EQ(card->int_en, WI_INTRS);
    // Down runs the disable hook (the handler goes); up establishes it again and resets.
    ifreq r{};
    // Changing the flag alone does not run the driver; the ioctl that follows makes it act on the
    // new value.
    if_flags_clear(ifp, IFF_UP);
    EXPECT_EQ(ioctl(SIOCSIFFLAGS, &r), 0);
    EXPECT_EQ(sc->sc_enabled, 0);
    EXPECT_EQ(line_handlers[nictest::board_irq], nullptr);
    // Emptied so that the pair expected below can come only from bringing the interface up again.
    card->reset_writes.clear();
    if_flags_set(ifp, IFF_UP);
    EXPECT_EQ(ioctl(SIOCSIFFLAGS, &r), 0);
    EXPECT_NE(line_handlers[nictest::board_irq], nullptr);
    EXPECT_EQ(card->reset_writes, (std::vector<uint16_t>{0x0080, 0}));
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
}

TEST_F(wi_test, attach_without_station_address) {
    card = std::make_unique<wi_card>(bridged_base, 1);
    card_records(*card, family::intersil);
    card->records[WI_RID_MAC_NODE] = ltv(WI_RID_MAC_NODE, {0, 0, 0});
    // The result is ignored and sc checked instead, since this attach has to fail. A refused card
    // must leave neither an interrupt handler nor a registered interface behind.
    attach();
    EXPECT_EQ(sc, nullptr);
    EXPECT_THAT(hosted::console_text(), HasSubstr("wi0:could not get mac address, attach failed\nwi0: failed to attach controller\n"));
    EXPECT_EQ(line_handlers[nictest::board_irq], nullptr);
    EXPECT_EQ(ifunit("wi0"), nullptr);
}

}  // namespace
