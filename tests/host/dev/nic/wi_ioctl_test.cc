// The wi configuration requests on the card model: the generic record pair (settings,
// statistics, scans, management frames, keys), the network name, WEP keys, power and flags.
#include "tests/host/dev/nic/wi_fixture.h"

#include "tests/host/net/if_fixture.h"

#include "net/if_ieee80211.h"
#include "net/if_var.h"

using namespace witest;
using testing::HasSubstr;

namespace {

constexpr uint32_t KEYS = UBASE + 0x1000;
void* uptr(uint32_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

class wi_ioctl_test : public wi_fixture {
protected:
    void attached(family f = family::intersil) {
        ASSERT_NE(attach(f), nullptr);
        ASSERT_NE(sc, nullptr);
        up();
        for (int i = 0; i < 4 * 32; ++i) hosted::user_memory_ptr(KEYS + i, 1)[0] = static_cast<uint8_t>(0x30 + i);
    }
    int set_keys(int mode, int defkid, std::array<int, 4> lens) {   // -2: no pointer
        ieee80211_nwkey k{};
        k.i_wepon = mode;
        k.i_defkid = defkid;
        for (int i = 0; i < 4; ++i) {
            k.i_key[i].i_keylen = lens[i] == -2 ? 0 : lens[i];
            k.i_key[i].i_keydat = lens[i] == -2 ? nullptr : static_cast<uint8_t*>(uptr(KEYS + 32 * i));
        }
        return ioctl(SIOCS80211NWKEY, &k);
    }
    bytes key_bytes(int slot, int len) { return get_user(KEYS + 32 * slot, static_cast<size_t>(len)); }
    bool reinitialised() const {
        for (uint16_t c : card->codes())
            if (c == WI_CMD_ALLOC_MEM) return true;
        return false;
    }
};

// ---- Generic requests.

TEST_F(wi_ioctl_test, generic_set_lengths_and_settings) {
    attached();
    // No data word, or more than a request holds: refused before anything is written.
    for (uint16_t len : {0, 1, 513, 0xffff}) {
        clear_logs();
        EXPECT_EQ(generic(SIOCSIFGENERIC, len, WI_RID_MAX_SLEEP, {300}), EINVAL) << len;
        EXPECT_TRUE(card->written.empty()) << len;
        EXPECT_EQ(sc->wi_max_sleep, 100) << len;
    }
    // A setting: written, kept, the card set up again.
    clear_logs();
    EXPECT_EQ(generic(SIOCSIFGENERIC, 2, WI_RID_MAX_SLEEP, {300}), 0);
    EXPECT_EQ(sc->wi_max_sleep, 300);
    EXPECT_TRUE(reinitialised());
    // Rate 6 with port type 1: the manual media word.
    EXPECT_EQ(generic(SIOCSIFGENERIC, 2, WI_RID_TX_RATE, {6}), 0);
    EXPECT_EQ(sc->sc_media.ifm_cur->ifm_media, 0x81u);
    EXPECT_EQ(sc->wi_tx_rate, 6);
    // Authentication other than 1 and 2 on Prism firmware; a type the driver does not keep.
    EXPECT_EQ(generic(SIOCSIFGENERIC, 2, WI_RID_CNF_AUTHMODE, {3}), EINVAL);
    EXPECT_EQ(sc->wi_authtype, 1);
    EXPECT_EQ(generic(SIOCSIFGENERIC, 2, 0xfd99, {1}), EINVAL);
    // Names above 32 bytes.
    EXPECT_EQ(generic(SIOCSIFGENERIC, 20, WI_RID_NODENAME, {33}), EINVAL);
    // Only the superuser sets.
    nettest::as_user([&] { EXPECT_EQ(generic(SIOCSIFGENERIC, 2, WI_RID_MAX_SLEEP, {5}), EPERM); });
    EXPECT_EQ(sc->wi_max_sleep, 300);
}

TEST_F(wi_ioctl_test, generic_gets) {
    attached();
    // The counters as 42 words.
    sc->wi_stats[0] = 0x00010002;
    sc->wi_stats[20] = 7;
    ASSERT_EQ(generic(SIOCGIFGENERIC, 512, WI_RID_IFACE_STATS), 0);
    wi_ltv_gen r = user_ltv();
    EXPECT_EQ(r.wi_len, 43);
    EXPECT_EQ(r.wi_val[0], 2);
    EXPECT_EQ(r.wi_val[1], 1);
    EXPECT_EQ(r.wi_val[40], 7);
    // A card record, translated; one longer than asked for; one the card lacks.
    ASSERT_EQ(generic(SIOCGIFGENERIC, 2, WI_RID_TX_RATE), 0);
    EXPECT_EQ(user_ltv().wi_val[0], 3);
    EXPECT_EQ(generic(SIOCGIFGENERIC, 513, WI_RID_TX_RATE), EINVAL);
    card->missing.insert(WI_RID_CUR_TX_RATE);
    EXPECT_EQ(generic(SIOCGIFGENERIC, 2, WI_RID_CUR_TX_RATE), EINVAL);
    // Disabled: answered from the settings.
    stop(1);
    ASSERT_EQ(generic(SIOCGIFGENERIC, 2, WI_RID_MAX_SLEEP), 0);
    EXPECT_EQ(user_ltv().wi_val[0], 100);
    ASSERT_EQ(generic(SIOCGIFGENERIC, 20, WI_RID_OWN_SSID), 0);
    r = user_ltv();
    EXPECT_EQ(r.wi_len, 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.wi_val[1]), r.wi_val[0]), "Mirast IBSS");
    ASSERT_EQ(generic(SIOCGIFGENERIC, 4, WI_RID_MAC_NODE), 0);
    r = user_ltv();
    EXPECT_EQ(bytes(reinterpret_cast<uint8_t*>(r.wi_val), reinterpret_cast<uint8_t*>(r.wi_val) + 6),
              bytes(board_address, board_address + 6));
}

TEST_F(wi_ioctl_test, default_keys_record) {
    attached();
    ASSERT_EQ(set_keys(1, 2, {5, 13, -2, -2}), 0);
    // The superuser reads the keys; others read zeros, without an error.
    ASSERT_EQ(generic(SIOCGIFGENERIC, 35, WI_RID_DEFLT_CRYPT_KEYS, std::vector<uint16_t>(34, 0x7777)), 0);
    wi_ltv_gen r = user_ltv();
    auto* k = reinterpret_cast<wi_ltv_keys*>(&r);
    EXPECT_EQ(k->wi_keys[1].wi_keylen, 13);
    EXPECT_EQ(bytes(k->wi_keys[1].wi_keydat, k->wi_keys[1].wi_keydat + 13), key_bytes(1, 13));
    nettest::as_user([&] {
        ASSERT_EQ(generic(SIOCGIFGENERIC, 35, WI_RID_DEFLT_CRYPT_KEYS, std::vector<uint16_t>(34, 0x7777)), 0);
    });
    r = user_ltv();
    EXPECT_EQ(bytes(reinterpret_cast<uint8_t*>(&r), reinterpret_cast<uint8_t*>(&r) + 68), bytes(68, 0));
    EXPECT_EQ(r.wi_val[32], 0x7777) << "only the record's own 68 bytes";
    // A raw record with a key longer than its field is refused before it reaches the card.
    std::vector<uint16_t> w(34, 0);
    w[16] = 15;                            // key 2's length: 8 words a key
    clear_logs();
    EXPECT_EQ(generic(SIOCSIFGENERIC, 35, WI_RID_DEFLT_CRYPT_KEYS, w), EINVAL);
    EXPECT_TRUE(card->written.empty());
    EXPECT_EQ(sc->wi_keys.wi_keys[2].wi_keylen, 0);
}

TEST_F(wi_ioctl_test, scan_requests) {
    struct fam_case {
        family f;
        uint16_t written;                  // the record a request writes, 0 none
    };
    for (fam_case c : {fam_case{family::intersil, WI_RID_SCAN_REQ}, {family::symbol, WI_RID_SYMBOL_BCAST_SCAN},
                       {family::lucent, 0}}) {
        next_case();
        attached(c.f);
        EXPECT_EQ(generic(SIOCSIFGENERIC, 3, WI_RID_SCAN_APS, {0x3fff, 0x000f}), EINVAL);
        EXPECT_EQ(sc->wi_scanning, 0);
        clear_logs();
        EXPECT_EQ(generic(SIOCSIFGENERIC, 4, WI_RID_SCAN_APS, {0x3fff, 0x000f, 0}), 0);
        EXPECT_EQ(sc->wi_scanning, 1);
        if (c.written == 0) {
            EXPECT_TRUE(card->written.empty());
        } else {
            ASSERT_EQ(card->written.size(), 1u);
            EXPECT_EQ(card->written[0].first, c.written);
        }
        if (c.f == family::symbol) {
            EXPECT_EQ(card->last_value(WI_RID_SYMBOL_BCAST_SCAN), 0x0082);
        }
        if (c.f == family::intersil) {
            EXPECT_EQ(ltv_words(card->written[0].second), (std::vector<uint16_t>{0x3fff, 0x000f, 0}));
        }
        // Pending: results not ready, a second request changes nothing.
        EXPECT_EQ(generic(SIOCGIFGENERIC, 512, WI_RID_READ_APS), EINPROGRESS);
        clear_logs();
        EXPECT_EQ(generic(SIOCSIFGENERIC, 4, WI_RID_SCAN_APS, {0x3fff, 0x000f, 0}), 0);
        EXPECT_TRUE(card->written.empty());
    }
}

TEST_F(wi_ioctl_test, management_frames_outside_30_to_1022_bytes_refused) {
    attached();
    bytes f(64);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i + 1);
    auto send_mgmt = [&](uint16_t len) {
        wi_ltv_gen r{};
        r.wi_len = len;
        r.wi_type = WI_RID_MGMT_XMIT;
        memcpy(r.wi_val, f.data(), f.size());
        put_user(UBASE, &r, sizeof r);
        return ifreq_ioctl(SIOCSIFGENERIC, UBASE);
    };
    for (uint16_t len : {0, 29, 1023, 0xffff}) {
        clear_logs();
        EXPECT_EQ(send_mgmt(len), EINVAL) << len;
        EXPECT_TRUE(card->sent.empty()) << len;
    }
    clear_logs();
    ASSERT_EQ(send_mgmt(40), 0);
    ASSERT_EQ(card->sent.size(), 1u);
    EXPECT_EQ(card->sent_fids[0], sc->wi_tx_mgmt_id);
    const bytes& b = card->sent[0];
    EXPECT_EQ(bytes(b.begin() + WI_F_FRAME_CTL, b.begin() + WI_F_FRAME_CTL + 30), bytes(f.begin(), f.begin() + 30));
    EXPECT_EQ(b[WI_F_DAT_LEN] | b[WI_F_DAT_LEN + 1] << 8, 34);
    EXPECT_EQ(b[WI_F_LEN] << 8 | b[WI_F_LEN + 1], 34);
    EXPECT_EQ(bytes(b.begin() + WI_F_SNAP, b.begin() + WI_F_SNAP + 10), bytes(f.begin() + 30, f.begin() + 40));
    EXPECT_TRUE(send_mgmt(1022) == 0);
    card->fail_status[WI_CMD_TX_RECLAIM] = 0x0100;
    hosted::console_clear();
    EXPECT_EQ(send_mgmt(30), EIO);
    EXPECT_EQ(hosted::console_text(), "wi0: xmit failed\n");
}

// ---- 802.11 requests.

TEST_F(wi_ioctl_test, wep_keys_longer_than_14_bytes_refused) {
    attached();
    // A 15-byte key: refused before anything is written.
    clear_logs();
    EXPECT_EQ(set_keys(1, 1, {5, 15, -2, -2}), EINVAL);
    EXPECT_TRUE(card->written.empty());
    EXPECT_EQ(set_keys(1, 0, {5, -2, -2, -2}), EINVAL) << "default key 0";
    EXPECT_EQ(set_keys(1, 5, {5, -2, -2, -2}), EINVAL);
    // Keys 5 and 13 bytes, transmit key 2: records 0xfcb0, 0xfcb1 and 0xfc20, then init.
    clear_logs();
    ASSERT_EQ(set_keys(1, 2, {5, 13, -2, -2}), 0);
    EXPECT_EQ(sc->wi_tx_key, 1);
    EXPECT_EQ(sc->wi_use_wep, 1);
    EXPECT_EQ(sc->wi_keys.wi_keys[1].wi_keylen, 13);
    const auto t = card->written_types();
    ASSERT_GE(t.size(), 6u);
    EXPECT_EQ(std::vector<uint16_t>(t.begin(), t.begin() + 6),
              (std::vector<uint16_t>{0xfc24, 0xfc25, 0xfc26, 0xfc27, WI_RID_P2_TX_CRYPT_KEY, WI_RID_P2_ENCRYPTION}));
    EXPECT_TRUE(reinitialised());
    // Read back: the superuser, with room for each key.
    ieee80211_nwkey q{};
    for (int i = 0; i < 4; ++i) {
        q.i_key[i].i_keylen = 14;
        q.i_key[i].i_keydat = static_cast<uint8_t*>(uptr(UBASE + 0x800 + 16 * i));
    }
    ASSERT_EQ(ioctl(SIOCG80211NWKEY, &q), 0);
    EXPECT_EQ(q.i_wepon, 1);
    EXPECT_EQ(q.i_defkid, 2);
    EXPECT_EQ(q.i_key[1].i_keylen, 13);
    EXPECT_EQ(get_user(UBASE + 0x810, 13), key_bytes(1, 13));
    q.i_key[1].i_keylen = 12;
    EXPECT_EQ(ioctl(SIOCG80211NWKEY, &q), ENOSPC);
    nettest::as_user([&] { EXPECT_EQ(ioctl(SIOCG80211NWKEY, &q), EPERM); });
    // A card without WEP.
    sc->wi_has_wep = 0;
    EXPECT_EQ(set_keys(1, 1, {5, -2, -2, -2}), ENODEV);
    EXPECT_EQ(ioctl(SIOCG80211NWKEY, &q), ENODEV);
}

TEST_F(wi_ioctl_test, network_name) {
    attached();
    auto set = [&](const std::string& n, int len = -1) {
        ieee80211_nwid w{};
        w.i_len = static_cast<uint8_t>(len >= 0 ? len : static_cast<int>(n.size()));
        memcpy(w.i_nwid, n.data(), std::min<size_t>(n.size(), 32));
        put_user(UBASE, &w, sizeof w);
        return ifreq_ioctl(SIOCS80211NWID, UBASE);
    };
    auto get = [&](int* error = nullptr) {
        const int e = ifreq_ioctl(SIOCG80211NWID, UBASE);
        if (error) *error = e;
        const bytes b = get_user(UBASE, 33);
        return std::string(b.begin() + 1, b.begin() + 1 + b[0]);
    };
    // Disabled: stored, answered 0, read back from the setting.
    stop(1);
    clear_logs();
    EXPECT_EQ(set("lab"), 0);
    EXPECT_TRUE(card->commands.empty());
    EXPECT_EQ(get(), "lab");
    EXPECT_EQ(set(std::string(33, 'x'), 33), EINVAL);
    // Enabled: the card's current name; a count the field cannot hold is refused.
    if_flags_set(ifp, IFF_UP);
    ASSERT_EQ(init(), 0);
    const auto desired = ltv_words(card->written_of(WI_RID_DESIRED_SSID).back());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&desired[1]), desired[0]), "lab");
    card->records[WI_RID_CURRENT_SSID] = ltv(WI_RID_CURRENT_SSID, {4, 'c' | 'a' << 8, 'f' | 'e' << 8});
    EXPECT_EQ(get(), "cafe");
    card->records[WI_RID_CURRENT_SSID] = ltv(WI_RID_CURRENT_SSID, std::vector<uint16_t>(20, 33));
    int e = 0;
    get(&e);
    EXPECT_EQ(e, EINVAL);
    // The same name again: no init.
    clear_logs();
    EXPECT_EQ(set("lab"), 0);
    EXPECT_TRUE(card->commands.empty());
}

TEST_F(wi_ioctl_test, power_and_flags) {
    attached();
    ieee80211_power p{};
    p.i_enabled = 1;
    p.i_maxsleep = 250;
    clear_logs();
    EXPECT_EQ(ioctl(SIOCS80211POWER, &p), 0);
    EXPECT_EQ(card->last_value(WI_RID_PM_ENABLED), 1);
    EXPECT_EQ(card->last_value(WI_RID_MAX_SLEEP), 250);
    ieee80211_power q{};
    EXPECT_EQ(ioctl(SIOCG80211POWER, &q), 0);
    EXPECT_EQ(q.i_enabled, 1);
    EXPECT_EQ(q.i_maxsleep, 250);
    // Promiscuous set while running: 0xfc85 = 1 before the init (which writes it again).
    ifreq r{};
    if_flags_set(ifp, IFF_PROMISC);
    clear_logs();
    EXPECT_EQ(ioctl(SIOCSIFFLAGS, &r), 0);
    ASSERT_FALSE(card->written.empty());
    EXPECT_EQ(card->written[0].first, WI_RID_PROMISC);
    EXPECT_EQ(card->last_value(WI_RID_PROMISC), 1);
    if_flags_clear(ifp, IFF_PROMISC);
    clear_logs();
    EXPECT_EQ(ioctl(SIOCSIFFLAGS, &r), 0);
    EXPECT_EQ(card->written[0].first, WI_RID_PROMISC);
    EXPECT_EQ(card->last_value(WI_RID_PROMISC), 0);
    // Requests this driver does not know.
    EXPECT_EQ(ioctl(0xc0206999, &r), EINVAL);
    // A device that is gone answers 6 at once.
    sc->sc_dev.dev_flags &= ~DVF_ACTIVE;
    EXPECT_EQ(ioctl(SIOCG80211POWER, &q), ENXIO);
    sc->sc_dev.dev_flags |= DVF_ACTIVE;
}

}  // namespace
