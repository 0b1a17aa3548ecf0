// The an configuration requests on the card model: interface flags and multicast, the
// network name, power saving, WEP keys (temporary, permanent, the transmit key), LEAP and
// the raw card records.
#include "tests/host/dev/nic/an_fixture.h"

#include "tests/host/net/if_fixture.h"

#include "net/if_ieee80211.h"
#include "net/if_var.h"

using namespace antest;
using testing::HasSubstr;

namespace {

constexpr uint32_t KEYS = UBASE + 0x1000;  // key bytes, 64 per slot
constexpr uint32_t REC = UBASE + 0x2000;   // a raw record

void* uptr(uint32_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

class an_ioctl_test : public an_fixture {
protected:
    void SetUp() override {
        an_fixture::SetUp();
        ASSERT_NE(attach_pci(), nullptr);
        ASSERT_NE(sc, nullptr);
        up();
        for (int i = 0; i < 4 * 64; ++i) hosted::user_memory_ptr(KEYS + i, 1)[0] = static_cast<uint8_t>(0x40 + i);
    }
    // SIOCS80211NWKEY with these lengths (-2: no pointer), bytes from KEYS.
    int set_keys(int mode, int defkid, std::array<int, 4> lens) {
        ieee80211_nwkey k{};
        k.i_wepon = mode;
        k.i_defkid = defkid;
        for (int i = 0; i < 4; ++i) {
            k.i_key[i].i_keylen = lens[i] == -2 ? -1 : lens[i];
            k.i_key[i].i_keydat = lens[i] == -2 ? nullptr : static_cast<uint8_t*>(uptr(KEYS + 64 * i));
        }
        return ioctl(SIOCS80211NWKEY, &k);
    }
    bytes key_bytes(int slot, int len) { return get_user(KEYS + 64 * slot, static_cast<size_t>(len)); }
    int set_nwid(const std::string& name, int len = -1) {
        ieee80211_nwid n{};
        n.i_len = static_cast<uint8_t>(len >= 0 ? len : static_cast<int>(name.size()));
        memcpy(n.i_nwid, name.data(), std::min<size_t>(name.size(), 32));
        put_user(UBASE, &n, sizeof n);
        return ifreq_ioctl(SIOCS80211NWID, UBASE);
    }
    std::string get_nwid() {
        EXPECT_EQ(ifreq_ioctl(SIOCG80211NWID, UBASE), 0);
        const bytes b = get_user(UBASE, 33);
        return std::string(b.begin() + 1, b.begin() + 1 + b[0]);
    }
    // A raw record request: length field, identifier, data.
    int raw(uint32_t cmd, uint16_t len, uint16_t rid, const bytes& data = {}) {
        an_rid_buf r{};
        r.an_len = len;
        r.an_type = rid;
        std::copy(data.begin(), data.end(), r.an_val);
        put_user(REC, &r, sizeof r);
        return ifreq_ioctl(cmd, REC);
    }
    bool reinitialised() const {
        for (uint16_t c : card->codes())
            if (c == AN_CMD_ALLOC_MEM) return true;
        return false;
    }
    // The key records the last writes of `rid` carried: {index, address byte, length, bytes}.
    struct key_rec {
        uint16_t index;
        uint8_t addr0;
        uint16_t len;
        bytes key;
        bool operator==(const key_rec&) const = default;
    };
    std::vector<key_rec> keys_written(uint16_t rid) {
        std::vector<key_rec> v;
        for (const bytes& r : card->written_of(rid)) {
            EXPECT_EQ(rec16(r, 0), AN_LEN_WEPKEY - 2);
            const uint16_t len = rec16(r, AN_KEY_LEN);
            v.push_back({rec16(r, AN_KEY_INDEX), r.at(AN_KEY_MAC), len,
                         bytes(r.begin() + AN_KEY_DATA, r.begin() + AN_KEY_DATA + std::min<int>(len, 13))});
        }
        return v;
    }
};

// ---- Flags and multicast.

TEST_F(an_ioctl_test, interface_flags) {
    // Running: a flags change only sets the receive mode.
    if_flags_set(ifp, IFF_PROMISC);
    clear_logs();
    ifreq r{};
    EXPECT_EQ(ioctl(SIOCSIFFLAGS, &r), 0);
    EXPECT_EQ(card->commands, (std::vector<std::pair<uint16_t, uint16_t>>{{AN_CMD_SET_MODE, 0xffff}}));
    // Down: stopped, power given up.
    if_flags_clear(ifp, IFF_UP | IFF_PROMISC);
    EXPECT_EQ(ioctl(SIOCSIFFLAGS, &r), 0);
    EXPECT_EQ(sc->sc_enabled, 0);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    // Up again: initialised.
    if_flags_set(ifp, IFF_UP);
    EXPECT_EQ(ioctl(SIOCSIFFLAGS, &r), 0);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(sc->sc_enabled, 1);
}

TEST_F(an_ioctl_test, up_on_a_card_enabled_but_never_initialised) {
    // The front end leaves the card enabled; the first "up" must still bring it to life.
    stop(0);
    ASSERT_EQ(sc->sc_enabled, 1);
    ifreq r{};
    EXPECT_EQ(ioctl(SIOCSIFFLAGS, &r), 0);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_EQ(card->int_en, AN_INTRS);
}

TEST_F(an_ioctl_test, multicast_needs_no_reinit) {
    ether().ioctl_result = ENETRESET;
    clear_logs();
    ifreq r{};
    EXPECT_EQ(ioctl(SIOCADDMULTI, &r), 0);
    EXPECT_EQ(ioctl(SIOCDELMULTI, &r), 0);
    EXPECT_TRUE(card->commands.empty());
    ether().ioctl_result = EINVAL;
    EXPECT_EQ(ioctl(SIOCADDMULTI, &r), EINVAL);
}

// ---- Network name and power saving.

TEST_F(an_ioctl_test, network_name) {
    EXPECT_EQ(get_nwid(), "");
    clear_logs();
    EXPECT_EQ(set_nwid("lab"), 0);
    EXPECT_TRUE(reinitialised());
    EXPECT_EQ(get_nwid(), "lab");
    const bytes ssid = card->written_of(AN_RID_SSIDLIST).at(0);
    EXPECT_EQ(rec16(ssid, AN_SSID1_LEN), 3);
    bytes want(32, 0);
    std::copy_n("lab", 3, want.begin());
    EXPECT_EQ(bytes(ssid.begin() + AN_SSID1, ssid.begin() + AN_SSID1 + 32), want);
    // The same name again: nothing to do.
    clear_logs();
    EXPECT_EQ(set_nwid("lab"), 0);
    EXPECT_TRUE(card->commands.empty());
    // Too long.
    EXPECT_EQ(set_nwid(std::string(33, 'x'), 33), EINVAL);
    EXPECT_EQ(get_nwid(), "lab");
    // Associated: the name the card reports; a length beyond the field is held to it.
    associate();
    card->records[AN_RID_STATUS] = rec_data(AN_LEN_STATUS).u16(AN_STATUS_OPMODE, 0x10).u16(AN_STATUS_SSIDLEN, 4)
                                       .put(AN_STATUS_SSID, {'c', 'a', 'f', 'e'}).record();
    an_stats_update(sc);
    EXPECT_EQ(get_nwid(), "cafe");
    card->records[AN_RID_STATUS] = rec_data(AN_LEN_STATUS).u16(AN_STATUS_OPMODE, 0x10).u16(AN_STATUS_SSIDLEN, 0x01c8)
                                       .put(AN_STATUS_SSID, bytes(32, 'z')).record();
    an_stats_update(sc);
    EXPECT_EQ(get_nwid(), std::string(32, 'z'));
}

TEST_F(an_ioctl_test, power_saving) {
    ieee80211_power p{};
    p.i_enabled = 1;
    p.i_maxsleep = 200;
    clear_logs();
    EXPECT_EQ(ioctl(SIOCS80211POWER, &p), 0);
    const bytes cfg = card->written_of(AN_RID_GENCONFIG).at(0);
    EXPECT_EQ(rec16(cfg, AN_CFG_PSAVE), AN_PSAVE_PSP);
    EXPECT_EQ(rec16(cfg, AN_CFG_LISTEN), 200);
    ieee80211_power q{};
    EXPECT_EQ(ioctl(SIOCG80211POWER, &q), 0);
    EXPECT_EQ(q.i_enabled, 1);
    EXPECT_EQ(q.i_maxsleep, 200);
    // Disabled card: stored, answered 0, applied at the next init.
    stop(1);
    p.i_enabled = 0;
    EXPECT_EQ(ioctl(SIOCS80211POWER, &p), 0);
    EXPECT_EQ(ioctl(SIOCG80211POWER, &q), 0);
    EXPECT_EQ(q.i_enabled, 0);
}

// ---- WEP.

TEST_F(an_ioctl_test, wep_key_lengths) {
    struct len_case {
        int len;
        int want;
        bool loaded;                       // the card gets a key record for it
    };
    constexpr len_case cases[] = {
        {4, EINVAL, false}, {65, EINVAL, false}, {0, 0, true}, {5, 0, true},
        {13, 0, true},      {14, 0, false},      {64, 0, false},
    };
    for (const len_case& c : cases) {
        sc->sc_wepkeys[2] = {{}, -1};
        clear_logs();
        EXPECT_EQ(set_keys(1, 0, {-2, -2, c.len, -2}), c.want) << c.len;
        if (c.want != 0) {
            EXPECT_TRUE(card->commands.empty()) << c.len << ": a refused request touched the card";
            EXPECT_EQ(sc->sc_wepkeys[2].an_keylen, -1) << c.len;
            continue;
        }
        EXPECT_EQ(sc->sc_wepkeys[2].an_keylen, c.len);
        EXPECT_EQ(bytes(sc->sc_wepkeys[2].an_key, sc->sc_wepkeys[2].an_key + c.len), key_bytes(2, c.len));
        const auto recs = keys_written(AN_RID_WEP_TEMP);
        const bool has = std::any_of(recs.begin(), recs.end(), [](const key_rec& k) { return k.index == 2; });
        EXPECT_EQ(has, c.loaded) << c.len;
        if (c.loaded) {
            EXPECT_EQ(recs.at(0), (key_rec{2, 1, static_cast<uint16_t>(c.len), key_bytes(2, c.len)})) << c.len;
        }
    }
}

TEST_F(an_ioctl_test, transmit_key_choices) {
    // Key id 0: no transmit key; the next init writes no selector record. (Slots 2 and 3,
    // of which the card reported nothing, hold empty keys.)
    clear_logs();
    EXPECT_EQ(set_keys(1, 0, {5, -2, -2, -2}), 0);
    EXPECT_EQ(sc->sc_tx_key, -1);
    const key_rec empty2{2, 1, 0, {}}, empty3{3, 1, 0, {}};
    EXPECT_EQ(keys_written(AN_RID_WEP_TEMP), (std::vector<key_rec>{{0, 1, 5, key_bytes(0, 5)}, empty2, empty3}));
    EXPECT_EQ(an_rec_get16(&sc->sc_config, AN_CFG_AUTHTYPE), AN_AUTH_WEP);
    // Key id 1: the selector names slot 0.
    clear_logs();
    EXPECT_EQ(set_keys(1, 1, {-2, -2, -2, -2}), 0);
    EXPECT_EQ(keys_written(AN_RID_WEP_TEMP),
              (std::vector<key_rec>{{0, 1, 5, key_bytes(0, 5)}, empty2, empty3, {0xffff, 0, 0, bytes(0)}}));
    // Refused default keys, nothing changed.
    struct kid_case {
        const char* name;
        int kid;
        std::array<int, 4> lens;
    };
    const kid_case bad[] = {
        {"past the four slots", 5, {-2, -2, -2, -2}},
        {"an empty new key", 3, {-2, -2, 0, -2}},
        {"a slot the card holds no key for", 4, {-2, -2, -2, -2}},
    };
    for (const kid_case& c : bad) {
        clear_logs();
        EXPECT_EQ(set_keys(1, c.kid, c.lens), EINVAL) << c.name;
        EXPECT_EQ(sc->sc_tx_key, 0) << c.name;
        EXPECT_TRUE(card->commands.empty()) << c.name;
    }
    // A slot the card holds a permanent key for may be chosen without a new key.
    EXPECT_EQ(set_keys(1, 2, {-2, -2, -2, -2}), 0);
    EXPECT_EQ(sc->sc_tx_key, 1);
}

TEST_F(an_ioctl_test, wep_to_open_reinitialises) {
    ASSERT_EQ(set_keys(1, 1, {5, -2, -2, -2}), 0);
    clear_logs();
    EXPECT_EQ(set_keys(0, 0, {-2, -2, -2, -2}), 0);
    EXPECT_TRUE(reinitialised()) << "the type changed";
    EXPECT_EQ(rec16(card->written_of(AN_RID_GENCONFIG).at(0), AN_CFG_AUTHTYPE), AN_AUTH_OPEN);
    EXPECT_TRUE(card->written_of(AN_RID_WEP_TEMP).empty());
    // Open again: no change, no init.
    clear_logs();
    EXPECT_EQ(set_keys(0, 0, {-2, -2, -2, -2}), 0);
    EXPECT_TRUE(card->commands.empty());
    EXPECT_EQ(set_keys(3, 0, {-2, -2, -2, -2}), EINVAL);
}

TEST_F(an_ioctl_test, permanent_keys) {
    ASSERT_EQ(set_keys(1, 1, {5, -2, -2, -2}), 0);   // a temporary key and transmit index
    // Enabled card: written as permanent records between disable and enable; the temporary
    // keys are dropped, which resets the card.
    clear_logs();
    EXPECT_EQ(set_keys(0x101, 3, {-2, -2, 7, -2}), 0);
    const auto c = card->codes();
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(c[0], AN_CMD_DISABLE);
    EXPECT_EQ(keys_written(AN_RID_WEP_PERM), (std::vector<key_rec>{{2, 1, 7, key_bytes(2, 7)}, {0xffff, 2, 0, bytes(0)}}));
    EXPECT_EQ(std::count(c.begin(), c.end(), AN_CMD_FW_RESTART), 1) << "reset once";
    EXPECT_EQ(sc->sc_tx_perskey, 2);
    EXPECT_EQ(sc->sc_tx_key, -1);
    EXPECT_EQ(sc->sc_perskeylen[2], 7);
    for (const an_wepkey& k : sc->sc_wepkeys) {
        EXPECT_EQ(k.an_keylen, -1);
        EXPECT_EQ(bytes(k.an_key, k.an_key + 64), bytes(64, 0));
    }
    // Disabled card: powered for the write only.
    stop(1);
    clear_logs();
    EXPECT_EQ(set_keys(0x101, 0, {-2, -2, -2, 5}), 0);
    EXPECT_EQ(keys_written(AN_RID_WEP_PERM), (std::vector<key_rec>{{3, 1, 5, key_bytes(3, 5)}}));
    EXPECT_EQ(sc->sc_enabled, 0);
    // A failed write is answered.
    card->fail_status[AN_CMD_ACCESS_WRITE] = 0x0100;
    EXPECT_EQ(set_keys(0x101, 0, {-2, -2, -2, 5}), EIO);
}

TEST_F(an_ioctl_test, reading_keys) {
    ASSERT_EQ(set_keys(1, 1, {5, -2, -2, -2}), 0);
    ieee80211_nwkey q{};
    for (int i = 0; i < 4; ++i) {
        q.i_key[i].i_keylen = 64;
        q.i_key[i].i_keydat = static_cast<uint8_t*>(uptr(UBASE + 0x400 + 64 * i));
    }
    // Without a pointer anyone gets the mode and the default key; with one, only the superuser.
    ieee80211_nwkey plain{};
    nettest::as_user([&] {
        EXPECT_EQ(ioctl(SIOCG80211NWKEY, &q), EPERM);
        EXPECT_EQ(ioctl(SIOCG80211NWKEY, &plain), 0);
    });
    EXPECT_EQ(plain.i_wepon, 1);
    EXPECT_EQ(plain.i_defkid, 1);
    ASSERT_EQ(ioctl(SIOCG80211NWKEY, &q), 0);
    EXPECT_EQ(q.i_key[0].i_keylen, 5);
    EXPECT_EQ(get_user(UBASE + 0x400, 5), key_bytes(0, 5));
    EXPECT_EQ(q.i_key[1].i_keylen, -1) << "the card holds a permanent key";
    EXPECT_EQ(q.i_key[2].i_keylen, 0) << "no key at all";
    // A slot smaller than the key: refused, nothing written past it.
    hosted::user_memory_ptr(UBASE + 0x400, 5)[4] = 0xee;
    q.i_key[0].i_keylen = 4;
    EXPECT_EQ(ioctl(SIOCG80211NWKEY, &q), ENOSPC);
    EXPECT_EQ(hosted::user_memory_ptr(UBASE + 0x400, 5)[4], 0xee);
    // No temporary transmit key: the permanent one is reported.
    sc->sc_tx_key = -1;
    EXPECT_EQ(ioctl(SIOCG80211NWKEY, &plain), 0);
    EXPECT_EQ(plain.i_defkid, 2);
}

// ---- LEAP.

TEST_F(an_ioctl_test, leap_records_and_digests) {
    const std::string user = "alice", pass = "clientPass";
    memcpy(hosted::user_memory_ptr(KEYS, 5), user.data(), 5);
    memcpy(hosted::user_memory_ptr(KEYS + 64, 10), pass.data(), 10);
    clear_logs();
    EXPECT_EQ(set_keys(2, 0, {5, 10, -2, -2}), 0);
    const bytes name = card->written_of(AN_RID_LEAPUSERNAME).at(0);
    EXPECT_EQ(rec16(name, 0), AN_LEN_LEAP - 2);
    EXPECT_EQ(rec16(name, AN_LEAP_LEN), 5);
    EXPECT_EQ(std::string(name.begin() + AN_LEAP_DATA, name.begin() + AN_LEAP_DATA + 5), user);
    const bytes pw = card->written_of(AN_RID_LEAPPASSWORD).at(0);
    EXPECT_EQ(rec16(pw, AN_LEAP_LEN), 32);
    // The password's MD4 over its bytes as 16-bit code units, then the MD4 of that digest.
    const bytes want{0x44, 0xeb, 0xba, 0x8d, 0x53, 0x12, 0xb8, 0xd6, 0x11, 0x47, 0x44, 0x11, 0xf5, 0x69, 0x89, 0xae,
                     0x41, 0xc0, 0x0c, 0x58, 0x4b, 0xd2, 0xd9, 0x1c, 0x40, 0x17, 0xa2, 0xa1, 0x2f, 0xa5, 0x9f, 0x3f};
    EXPECT_EQ(bytes(pw.begin() + AN_LEAP_DATA, pw.begin() + AN_LEAP_DATA + 32), want);
    EXPECT_EQ(card->codes().at(0), AN_CMD_DISABLE);
    EXPECT_TRUE(card->mac_enabled);
    EXPECT_EQ(an_rec_get16(&sc->sc_config, AN_CFG_AUTHTYPE), AN_AUTH_LEAP);
    EXPECT_TRUE(reinitialised());
}

TEST_F(an_ioctl_test, leap_lengths_out_of_range) {
    struct leap_case {
        const char* name;
        int user, pass;
        int writes;                        // records written before the refusal
    };
    constexpr leap_case cases[] = {
        {"a 33-byte password", 5, 33, 1},
        {"a 33-byte user name", 33, 5, 0},
        {"a negative password length", 5, -5, 1},
    };
    for (const leap_case& c : cases) {
        clear_logs();
        EXPECT_EQ(set_keys(2, 0, {c.user, c.pass, -2, -2}), EINVAL) << c.name;
        EXPECT_EQ(static_cast<int>(card->written.size()), c.writes) << c.name;
        EXPECT_EQ(card->codes().back(), AN_CMD_ENABLE) << c.name << ": the MAC stays disabled";
        EXPECT_TRUE(card->mac_enabled) << c.name;
        EXPECT_EQ(an_rec_get16(&sc->sc_config, AN_CFG_AUTHTYPE), 0) << c.name;
    }
    // A copy fault re-enables the MAC too.
    ieee80211_nwkey k{};
    k.i_wepon = 2;
    k.i_key[0].i_keylen = 5;
    k.i_key[0].i_keydat = static_cast<uint8_t*>(uptr(0x90000));
    clear_logs();
    EXPECT_EQ(ioctl(SIOCS80211NWKEY, &k), EFAULT);
    EXPECT_EQ(card->codes().back(), AN_CMD_ENABLE);
    // A disabled card is not asked.
    stop(1);
    EXPECT_EQ(set_keys(2, 0, {5, 5, -2, -2}), ENXIO);
    // The MAC that will not come back.
    next_case();
    card->fail_status[AN_CMD_ENABLE] = 0x0100;
    hosted::console_clear();
    EXPECT_EQ(set_keys(2, 0, {5, 5, -2, -2}), EIO);
    EXPECT_EQ(hosted::console_text(), "an0: an_set_nwkey: failed to enable MAC\n");
}

// ---- Raw records.

TEST_F(an_ioctl_test, raw_record_lengths) {
    struct raw_case {
        uint32_t cmd;
        uint16_t len;
        int want;
    };
    constexpr raw_case cases[] = {
        {SIOCSIFGENERIC, 3, EINVAL}, {SIOCSIFGENERIC, 1029, EINVAL}, {SIOCSIFGENERIC, 0, EINVAL},
        {SIOCSIFGENERIC, 4, 0},      {SIOCSIFGENERIC, 1028, 0},      {SIOCGIFGENERIC, 3, EINVAL},
        {SIOCGIFGENERIC, 1029, EINVAL}, {SIOCGIFGENERIC, 1028, 0},   {SIOCGIFGENERIC, 0xffff, EINVAL},
    };
    card->records[AN_RID_STATUS] = rec_data(AN_LEN_STATUS).u16(AN_STATUS_CUR_RATE, 22).record();
    for (const raw_case& c : cases) {
        const uint16_t rid = c.cmd == SIOCSIFGENERIC ? AN_RID_TX_SPEED : AN_RID_STATUS;
        sc->sc_tx_rate = 0;
        clear_logs();
        EXPECT_EQ(raw(c.cmd, c.len, rid, {22, 0}), c.want) << std::hex << c.cmd << " " << std::dec << c.len;
        if (c.want != 0) {
            EXPECT_TRUE(card->commands.empty()) << c.len;
            EXPECT_EQ(sc->sc_tx_rate, 0) << c.len;
        }
    }
    // The get's answer: the card's record length and bytes.
    ASSERT_EQ(raw(SIOCGIFGENERIC, 1028, AN_RID_STATUS), 0);
    an_rid_buf r;
    memcpy(&r, hosted::user_memory_ptr(REC, sizeof r), sizeof r);
    EXPECT_EQ(r.an_len, AN_LEN_STATUS - 2);
    EXPECT_EQ(an_rec_get16(&r, AN_STATUS_CUR_RATE), 22);
    // A get whose record does not fit the caller's length: the read's error.
    EXPECT_EQ(raw(SIOCGIFGENERIC, 20, AN_RID_STATUS), ENOSPC);
}

TEST_F(an_ioctl_test, raw_record_writes) {
    // The transmit rate: stored, answered 0, nothing sent to the card.
    clear_logs();
    EXPECT_EQ(raw(SIOCSIFGENERIC, 6, AN_RID_TX_SPEED, {11, 0}), 0);
    EXPECT_EQ(sc->sc_tx_rate, 11);
    EXPECT_TRUE(card->commands.empty());
    // The configuration: its station address becomes the interface's; the card is set again.
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    rec_data cfg(AN_LEN_GENCONFIG);
    cfg.put(AN_CFG_MACADDR, bytes(mac, mac + 6)).u16(AN_CFG_OPMODE, 1).u16(AN_CFG_LISTEN, 77);
    bytes cfg_bytes = cfg.d;
    clear_logs();
    EXPECT_EQ(raw(SIOCSIFGENERIC, AN_LEN_GENCONFIG, AN_RID_GENCONFIG, cfg_bytes), 0);
    EXPECT_EQ(bytes(LLADDR(ifp->if_sadl), LLADDR(ifp->if_sadl) + 6), bytes(mac, mac + 6));
    const bytes w = card->written_of(AN_RID_GENCONFIG).at(0);
    EXPECT_EQ(bytes(w.begin() + AN_CFG_MACADDR, w.begin() + AN_CFG_MACADDR + 6), bytes(mac, mac + 6));
    EXPECT_EQ(rec16(w, AN_CFG_LISTEN), 77);
    EXPECT_EQ(w.size(), size_t(AN_LEN_GENCONFIG - 2)) << "written at its own length";
    // Key and LEAP records go straight to the card between disable and enable.
    clear_logs();
    EXPECT_EQ(raw(SIOCSIFGENERIC, AN_LEN_WEPKEY, AN_RID_WEP_TEMP, key_record(1, 1, 5)), 0);
    EXPECT_EQ(card->codes(), (std::vector<uint16_t>{AN_CMD_DISABLE, AN_CMD_ACCESS, AN_CMD_ACCESS_WRITE, AN_CMD_ENABLE}));
    // Unknown records, a non-superuser, a disabled card.
    if_flags_set(ifp, IFF_DEBUG);
    hosted::console_clear();
    EXPECT_EQ(raw(SIOCSIFGENERIC, 8, 0xfe00), EINVAL);
    EXPECT_EQ(hosted::console_text(), "an0: unknown RID: fe00\n");
    nettest::as_user([&] { EXPECT_EQ(raw(SIOCSIFGENERIC, 6, AN_RID_TX_SPEED, {2, 0}), EPERM); });
    EXPECT_EQ(sc->sc_tx_rate, 11);
    stop(1);
    EXPECT_EQ(raw(SIOCSIFGENERIC, AN_LEN_LEAP, AN_RID_LEAPPASSWORD), ENXIO);
    EXPECT_EQ(raw(SIOCGIFGENERIC, 1028, AN_RID_STATUS), ENXIO);
}

}  // namespace
