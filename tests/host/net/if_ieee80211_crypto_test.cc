// WEP: the CRC-32, encryption checked against an independent RC4 and CRC written here, the
// round trip across chains of every shape, integrity failures, short frames, empty keys,
// allocation failures, and WEP frames through the station's input.
#include "tests/host/net/ieee80211_fixture.h"

using namespace wifitest;

namespace {
// Independent reference: RC4 and the bitwise reflected CRC-32.
bytes rc4(const bytes& key, const bytes& data) {
    uint8_t s[256];
    for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + key[i % key.size()]) & 0xff;
        std::swap(s[i], s[j]);
    }
    bytes out(data.size());
    for (size_t n = 0, i = 0, j = 0; n < data.size(); ++n) {
        i = (i + 1) & 0xff;
        j = (j + s[i]) & 0xff;
        std::swap(s[i], s[j]);
        out[n] = data[n] ^ s[(s[i] + s[j]) & 0xff];
    }
    return out;
}
uint32_t crc32_bitwise(const bytes& d) {
    uint32_t c = 0xffffffffu;
    for (uint8_t b : d) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

const bytes key13 = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c'};

class wep_fixture : public ieee80211_fixture {
protected:
    void SetUp() override {
        ieee80211_fixture::SetUp();
        r = make_radio();
        set_key(1, key13);
        r->ic.ic_wep_txkey = 1;
        r->ic.ic_flags |= IEEE80211_F_WEPON;
    }
    void set_key(int slot, const bytes& k) {
        r->ic.ic_nw_keys[slot].wk_len = static_cast<int>(k.size());
        memcpy(r->ic.ic_nw_keys[slot].wk_key, k.data(), k.size());
    }
    // The result's bytes, or empty when the result is null.
    bytes crypt(const bytes& f, bool tx, const std::vector<int>& cuts = {}) {
        mbuf* m = ieee80211_wep_crypt(r->ifp(), frame_chain(f, cuts), tx);
        if (m == nullptr) return {};
        bytes out = nettest::chain_bytes(m);
        EXPECT_EQ(static_cast<int>(out.size()), m->m_pkthdr.len);
        m_freem(m);
        return out;
    }
    fake_radio* r = nullptr;
};

bytes data_frame(size_t payload, uint8_t fc1 = IEEE80211_FC1_DIR_TODS) {
    return wframe(IEEE80211_FC0_TYPE_DATA, fc1, bcast, own, bcast, nettest::pattern(static_cast<int>(payload), 3), 5);
}
}  // namespace

TEST(ieee80211_crc, check_value) {
    const uint8_t text[] = "123456789";
    EXPECT_EQ(~ieee80211_crc_update(0xffffffffu, text, 9), 0xcbf43926u);
    // Continued piecewise, the same.
    EXPECT_EQ(~ieee80211_crc_update(ieee80211_crc_update(0xffffffffu, text, 4), text + 4, 5), 0xcbf43926u);
}

// The encrypted frame matches what RC4 keyed by IV + key and the complemented CRC give, and
// decrypting it gives the frame back, whatever the shape of the chains.
TEST_F(wep_fixture, round_trip_matches_the_reference) {
    const std::vector<std::pair<size_t, std::vector<int>>> shapes = {
        {0, {}}, {1, {}}, {100, {}}, {100, {24}}, {100, {10, 3}}, {100, {24, 1, 1, 1, 1}},
        {1500, {}}, {1500, {100, 700}}, {2200, {30, 400}},
    };
    for (const auto& [len, cuts] : shapes) {
        const bytes plain = data_frame(len);
        const bytes enc = crypt(plain, true, cuts);
        ASSERT_EQ(enc.size(), plain.size() + 8) << len;
        EXPECT_EQ(enc[1], plain[1] | IEEE80211_FC1_WEP);
        EXPECT_EQ(bytes(enc.begin() + 2, enc.begin() + 24), bytes(plain.begin() + 2, plain.begin() + 24));
        EXPECT_EQ(enc[27], 1 << 6) << "the key index in the top two bits";
        bytes seed(enc.begin() + 24, enc.begin() + 27);
        seed.insert(seed.end(), key13.begin(), key13.end());
        bytes want(plain.begin() + 24, plain.end());
        const uint32_t icv = crc32_bitwise(want);
        for (int i = 0; i < 4; ++i) want.push_back(static_cast<uint8_t>(icv >> (8 * i)));
        EXPECT_EQ(bytes(enc.begin() + 28, enc.end()), rc4(seed, want)) << len;

        const std::vector<int> back_cuts = cuts.empty() ? std::vector<int>{} : std::vector<int>{27, 2};
        const bytes dec = crypt(enc, false, back_cuts);
        EXPECT_EQ(dec, plain) << len;
    }
    // Successive frames take different IVs.
    const bytes a = crypt(data_frame(10), true), b = crypt(data_frame(10), true);
    EXPECT_NE(bytes(a.begin() + 24, a.begin() + 27), bytes(b.begin() + 24, b.begin() + 27));
}

TEST_F(wep_fixture, integrity_failures_drop_the_frame) {
    const bytes plain = data_frame(64);
    const bytes enc = crypt(plain, true);
    ASSERT_FALSE(enc.empty());
    // Any payload or ICV byte changed.
    for (size_t at : {size_t(28), size_t(50), enc.size() - 1}) {
        bytes bad = enc;
        bad[at] ^= 0x01;
        EXPECT_TRUE(crypt(bad, false).empty()) << at;
    }
    // The wrong key in the named slot.
    set_key(1, {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'd'});
    EXPECT_TRUE(crypt(enc, false).empty());
    // The right key, but the frame names another slot.
    set_key(1, key13);
    set_key(2, key13);
    bytes other = enc;
    other[27] = 2 << 6;
    EXPECT_EQ(crypt(other, false), plain);
}

TEST_F(wep_fixture, short_frames_and_empty_keys) {
    const bytes enc = crypt(data_frame(0), true);
    ASSERT_EQ(enc.size(), 32u);
    EXPECT_EQ(crypt(enc, false), data_frame(0));
    // Shorter than header, IV and ICV: refused, nothing read past the end.
    for (size_t n : {size_t(0), size_t(10), size_t(24), size_t(28), size_t(31)})
        EXPECT_TRUE(crypt(bytes(enc.begin(), enc.begin() + n), false).empty()) << n;
    EXPECT_TRUE(crypt(bytes(enc.begin(), enc.begin() + 10), true).empty());
    // A slot without a key neither encrypts nor decrypts.
    r->ic.ic_wep_txkey = 0;
    EXPECT_TRUE(crypt(data_frame(20), true).empty());
    bytes slot0 = enc;
    slot0[27] = 0;
    EXPECT_TRUE(crypt(slot0, false).empty());
}

// Each allocation failing in turn: no result, nothing leaked (the fixture checks).
TEST_F(wep_fixture, allocation_failures) {
    const bytes plain = data_frame(1200);
    const bytes enc = crypt(plain, true);
    for (bool tx : {true, false}) {
        for (int n = 1; n < 10; ++n) {
            mbuf* m = frame_chain(tx ? plain : enc, {600});
            nettest::fail_nowait(n);
            mbuf* out = ieee80211_wep_crypt(r->ifp(), m, tx);
            const bool failed = nettest::failure_injected();
            nettest::fail_nowait(0);
            if (out != nullptr) {
                // A missing cluster is made up with plain mbufs.
                if (!tx) {
                    EXPECT_EQ(nettest::chain_bytes(out), plain) << n;
                }
                m_freem(out);
            } else {
                EXPECT_TRUE(failed) << n;
            }
            if (!failed) break;
        }
    }
}

// A WEP data frame from the access point reaches the stack decrypted; one under the wrong key
// is an input error.
TEST_F(joined_fixture, wep_frames_through_the_station) {
    r->ic.ic_nw_keys[0].wk_len = 5;
    memcpy(r->ic.ic_nw_keys[0].wk_key, "abcde", 5);
    r->ic.ic_flags |= IEEE80211_F_WEPON;
    const bytes ip = {0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00, 0x45, 0, 0, 20};
    const bytes plain = wframe(IEEE80211_FC0_TYPE_DATA, IEEE80211_FC1_DIR_FROMDS, own, ap, ap, ip, 3);
    mbuf* m = ieee80211_wep_crypt(r->ifp(), frame_chain(plain, {}), true);
    ASSERT_NE(m, nullptr);
    bytes enc = nettest::chain_bytes(m);
    m_freem(m);
    inject(r, enc, 0, {26});
    ASSERT_EQ(r->delivered.size(), 1u);
    EXPECT_EQ(bytes(r->delivered[0].begin() + 12, r->delivered[0].end()), bytes({0x08, 0x00, 0x45, 0, 0, 20}));
    const uint64_t errors = r->ifp()->if_data.ifi_ierrors;
    memcpy(r->ic.ic_nw_keys[0].wk_key, "abcdf", 5);
    enc[22] = 0x40;                        // a new sequence number
    inject(r, enc);
    EXPECT_EQ(r->delivered.size(), 1u);
    EXPECT_EQ(r->ifp()->if_data.ifi_ierrors, errors + 1);
    // Data sent with WEP on leaves encrypted, and the peer's reference decrypts it.
    memcpy(r->ic.ic_nw_keys[0].wk_key, "abcde", 5);
    r->ic.ic_wep_txkey = 0;
    send_ethernet(r, ap, own, {0x08, 0x00, 1, 2, 3});
    ASSERT_EQ(r->data.size(), 1u);
    const bytes& f = r->data[0];
    ASSERT_EQ(f.size(), 24u + 4 + 8 + 3 + 4);
    EXPECT_TRUE(f[1] & IEEE80211_FC1_WEP);
    bytes seed(f.begin() + 24, f.begin() + 27);
    seed.insert(seed.end(), {'a', 'b', 'c', 'd', 'e'});
    const bytes dec = rc4(seed, bytes(f.begin() + 28, f.end()));
    EXPECT_EQ(bytes(dec.begin(), dec.begin() + 11), bytes({0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00, 1, 2, 3}));
}
