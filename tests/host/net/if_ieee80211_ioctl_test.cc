// The 802.11 ioctls: network name, WEP keys (lengths, default key, capability, who sees the
// bytes), power management, and the configuration records of the generic driver requests.
#include "tests/host/net/ieee80211_fixture.h"

#include "core/init_main.h"

using namespace wifitest;

namespace {
// Drives the 802.11 ioctl handler with requests good and bad, then checks both the returned error
// and the state left in the radio's ic structure. Records and key bytes that the handler fetches
// by user address are first placed in a small hosted user memory; the outer request structures are
// ordinary host objects. ENETRESET is the answer to an accepted change that needs the radio
// reinitialised, while 0 means that nothing more is to be done. Most tests call the handler
// directly and so see ENETRESET itself; the last one goes through a socket, where the driver's
// hook acts on it.
constexpr uint32_t UBASE = 0x20000;
constexpr uint32_t KEYS = UBASE + 0x1000;  // key bytes, 32 per slot
constexpr uint32_t BAD = 0x90000;          // outside user memory

void* uptr(uint32_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }
void put_user(uint32_t a, const void* p, size_t n) { memcpy(hosted::user_memory_ptr(a, static_cast<uint32_t>(n)), p, n); }
bytes get_user(uint32_t a, size_t n) {
    const uint8_t* p = hosted::user_memory_ptr(a, static_cast<uint32_t>(n));
    return bytes(p, p + n);
}

class ioctl_fixture : public ieee80211_fixture {
protected:
    void SetUp() override {
        ieee80211_fixture::SetUp();
        // The window runs from 0x20000 to 0x21fff: records go in its first half, key bytes in the
        // second from KEYS, and BAD lies beyond it.
        hosted::user_memory_reset(UBASE, 0x2000);
        r = make_radio();
    }
    int ioctl(uint32_t cmd, void* data) {
        // The handler is entered at network interrupt level, with no interface layer or driver
        // hook in between.
        spl_guard s(IPL_NET);
        return ieee80211_ioctl(r->ifp(), cmd, data);
    }
    int ifreq_ioctl(uint32_t cmd, uint32_t uaddr) {
        ifreq ifr{};
        strlcpy(ifr.ifr_name, "wi0", sizeof ifr.ifr_name);
        // Only this pointer is a user address; the ifreq itself is passed as a host object.
        ifr.ifru_data = uptr(uaddr);
        return ioctl(cmd, &ifr);
    }
    // SIOCS80211NWKEY with these key lengths (bytes from KEYS; -1: no pointer).
    int set_keys(int wepon, int defkid, std::array<int, 4> lens, uint32_t keys = KEYS) {
        ieee80211_nwkey k{};
        k.i_wepon = wepon;
        k.i_defkid = defkid;
        for (int i = 0; i < 4; ++i) {
            k.i_key[i].i_keylen = lens[i];
            // Slot i reads its bytes at keys + 32 * i, so slot 2 starts at KEYS + 64. The 32-byte
            // spacing keeps even the 17-byte case clear of the next slot.
            k.i_key[i].i_keydat = static_cast<uint8_t*>(uptr(keys + 32 * i));
        }
        return ioctl(SIOCS80211NWKEY, &k);
    }
    int cfg_set(uint16_t type, std::vector<uint16_t> vals, int len = -1) {
        ieee80211_cfg c{};
        // cfg_len counts 16-bit words including the type word, so one value gives 2 and no value
        // gives 1. A len of 0 or more replaces the computed count, to send a malformed record.
        c.cfg_len = static_cast<uint16_t>(len >= 0 ? len : static_cast<int>(vals.size()) + 1);
        c.cfg_type = type;
        // No bound is checked here: the caller's values must fit in cfg_val.
        std::copy(vals.begin(), vals.end(), c.cfg_val);
        // The whole record is written, zeros included, so nothing of an earlier request remains
        // behind a short one.
        put_user(UBASE, &c, sizeof c);
        return ifreq_ioctl(SIOCSIFGENERIC, UBASE);
    }
    // The value words of a get, or {error} when it fails.
    std::vector<uint16_t> cfg_get(uint16_t type, int* error = nullptr) {
        ieee80211_cfg c{};
        c.cfg_type = type;
        put_user(UBASE, &c, sizeof c);
        const int e = ifreq_ioctl(SIOCGIFGENERIC, UBASE);
        if (error != nullptr) *error = e;
        // A failure and a record without values both return an empty vector; a caller that must
        // tell them apart passes error.
        if (e != 0) return {};
        // The reply overwrites the request at the same user address, so it is read back from
        // there.
        memcpy(&c, hosted::user_memory_ptr(UBASE, sizeof c), sizeof c);
        // The type word is counted in cfg_len but is not a value: a length of 4 returns three
        // words.
        return std::vector<uint16_t>(c.cfg_val, c.cfg_val + c.cfg_len - 1);
    }
    fake_radio* r = nullptr;
};
}  // namespace

TEST_F(ioctl_fixture, network_name) {
    ieee80211_nwid id{};
    // One more than the 32 bytes a network name can have.
    id.i_len = 33;
    put_user(UBASE, &id, sizeof id);
    EXPECT_EQ(ifreq_ioctl(SIOCS80211NWID, UBASE), EINVAL);
    EXPECT_EQ(r->ic.ic_des_esslen, 0);
    id.i_len = 6;
    memcpy(id.i_nwid, "mirast", 6);
    put_user(UBASE, &id, sizeof id);
    EXPECT_EQ(ifreq_ioctl(SIOCS80211NWID, UBASE), ENETRESET);
    EXPECT_EQ(r->ic.ic_des_esslen, 6);
    EXPECT_EQ(memcmp(r->ic.ic_des_essid, "mirast", 6), 0);
    EXPECT_EQ(ifreq_ioctl(SIOCS80211NWID, BAD), EFAULT);
    // Get: the desired name while not joined, the network's once joined.
    EXPECT_EQ(ifreq_ioctl(SIOCG80211NWID, UBASE + 0x100), 0);
    // One length byte and 32 name bytes. The reply goes 0x100 past the request, so the name set
    // above cannot be mistaken for it.
    bytes got = get_user(UBASE + 0x100, 33);
    EXPECT_EQ(got[0], 6);
    EXPECT_EQ(bytes(got.begin() + 1, got.begin() + 7), bytes({'m', 'i', 'r', 'a', 's', 't'}));
    // The state is forced by hand, without a real join, and put back to INIT at the end of the
    // test.
    r->ic.ic_state = IEEE80211_S_RUN;
    r->ic.ic_bss.ni_esslen = 3;
    memcpy(r->ic.ic_bss.ni_essid, "net", 3);
    EXPECT_EQ(ifreq_ioctl(SIOCG80211NWID, UBASE + 0x100), 0);
    got = get_user(UBASE + 0x100, 33);
    EXPECT_EQ(got[0], 3);
    EXPECT_EQ(bytes(got.begin() + 1, got.begin() + 4), bytes({'n', 'e', 't'}));
    r->ic.ic_state = IEEE80211_S_INIT;
}

TEST_F(ioctl_fixture, wep_keys) {
    bytes material(128);
    // Each byte differs from the rest (0x40 to 0xbf), so a key copied from the wrong slot cannot
    // compare equal: slot 0 starts at 0x40, slot 1 at 0x60.
    for (int i = 0; i < 128; ++i) material[i] = static_cast<uint8_t>(0x40 + i);
    put_user(KEYS, material.data(), material.size());
    struct key_case {
        const char* name;
        int defkid;
        std::array<int, 4> lens;
        int want;
    };
    // A slot's length is 0 for empty, or 5 to 16; the rows try both sides of each limit. The
    // default key counts from 1 and must name a filled slot, so default 2 with only the first slot
    // filled is refused.
    const key_case cases[] = {
        {"a 4-byte key", 1, {4, 0, 0, 0}, EINVAL},
        {"a 17-byte key", 1, {17, 0, 0, 0}, EINVAL},
        {"a negative length", 1, {13, -1, 0, 0}, EINVAL},
        {"default key 0", 0, {13, 0, 0, 0}, EINVAL},
        {"default key 5", 5, {13, 0, 0, 0}, EINVAL},
        {"default key names an empty slot", 2, {13, 0, 0, 0}, EINVAL},
        {"one 13-byte key at index 1, default 1", 1, {13, 0, 0, 0}, ENETRESET},
        {"four keys of 5, 16, 0, 13, default 4", 4, {5, 16, 0, 13}, ENETRESET},
    };
    for (const key_case& c : cases) {
        r->ic.ic_flags &= ~IEEE80211_F_WEPON;
        // Each row starts from empty slots with WEP off, so whatever is found afterwards came from
        // that row.
        memset(r->ic.ic_nw_keys, 0, sizeof r->ic.ic_nw_keys);
        EXPECT_EQ(set_keys(1, c.defkid, c.lens), c.want) << c.name;
        const bool on = c.want == ENETRESET;
        EXPECT_EQ((r->ic.ic_flags & IEEE80211_F_WEPON) != 0, on) << c.name;
        for (int i = 0; i < 4; ++i) {
            // A refused request must fill no slot at all. With lengths 13 and -1 the good first
            // key must not be stored before the bad second one is noticed.
            EXPECT_EQ(r->ic.ic_nw_keys[i].wk_len, on ? c.lens[i] : 0) << c.name << " slot " << i;
            if (on && c.lens[i] > 0) {
                EXPECT_EQ(memcmp(r->ic.ic_nw_keys[i].wk_key, &material[32 * i], static_cast<size_t>(c.lens[i])), 0) << c.name;
            }
        }
        if (on) {
            // The request counts keys from 1, the radio from 0: default 4 becomes index 3.
            EXPECT_EQ(r->ic.ic_wep_txkey, c.defkid - 1) << c.name;
        }
    }
    // A key the user cannot be read from: nothing changes.
    EXPECT_EQ(set_keys(1, 1, {5, 0, 0, 0}, BAD), EFAULT);
    // 16 is left from the last row of the table. The failed request gave slot 1 a length of 0, so
    // a partial update would show here.
    EXPECT_EQ(r->ic.ic_nw_keys[1].wk_len, 16);
    // Off: 52 when it was on, 0 when it was not.
    EXPECT_EQ(set_keys(0, 0, {0, 0, 0, 0}), ENETRESET);
    // Switching off accepts default key 0, which the table shows refused when switching on.
    EXPECT_FALSE(r->ic.ic_flags & IEEE80211_F_WEPON);
    EXPECT_EQ(set_keys(0, 0, {0, 0, 0, 0}), 0);
    // Without the capability.
    r->ic.ic_flags &= ~IEEE80211_F_HASWEP;
    // The same arguments were accepted in the table, so the missing capability alone causes the
    // refusal.
    EXPECT_EQ(set_keys(1, 1, {13, 0, 0, 0}), EINVAL);
}

TEST_F(ioctl_fixture, reading_keys) {
    bytes k(16, 0x5a);
    // The second slot's place in user memory, matching the length given at index 1 below.
    put_user(KEYS + 32, k.data(), 16);
    ASSERT_EQ(set_keys(1, 2, {0, 13, 0, 0}), ENETRESET);
    ieee80211_nwkey q{};
    for (int i = 0; i < 4; ++i) {
        // The length is used both ways: room in the buffer on the way in, the key's size on the
        // way out. Here 16 goes in and 13 comes back.
        q.i_key[i].i_keylen = 16;
        q.i_key[i].i_keydat = static_cast<uint8_t*>(uptr(UBASE + 0x200 + 32 * i));
    }
    EXPECT_EQ(ioctl(SIOCG80211NWKEY, &q), 0);
    EXPECT_EQ(q.i_wepon, 1);
    EXPECT_EQ(q.i_defkid, 2);
    EXPECT_EQ(q.i_key[1].i_keylen, 13);
    EXPECT_EQ(q.i_key[0].i_keylen, 0);
    EXPECT_EQ(get_user(UBASE + 0x200 + 32, 13), bytes(13, 0x5a));
    // Room smaller than the key: refused, nothing written past it.
    q.i_key[1].i_keylen = 5;
    EXPECT_EQ(ioctl(SIOCG80211NWKEY, &q), ENOSPC);
    // Key bytes go only to the superuser; the rest is answered to anyone.
    ieee80211_nwkey plain{};
    nettest::as_user([&] {
        // The superuser got ENOSPC for this same request, so privilege is judged before room. The
        // plain request has null key pointers, asks for no bytes and is answered.
        EXPECT_EQ(ioctl(SIOCG80211NWKEY, &q), EPERM);
        EXPECT_EQ(ioctl(SIOCG80211NWKEY, &plain), 0);
    });
    EXPECT_EQ(plain.i_wepon, 1);
    EXPECT_EQ(plain.i_defkid, 2);
}

TEST_F(ioctl_fixture, power_management) {
    ieee80211_power p{};
    p.i_enabled = 1;
    p.i_maxsleep = 300;
    r->ic.ic_flags &= ~IEEE80211_F_HASPMGT;
    EXPECT_EQ(ioctl(SIOCS80211POWER, &p), EINVAL);
    // 100 is the interval in force before any request, not a value set by this test.
    EXPECT_EQ(r->ic.ic_lintval, 100) << "a refused request changes nothing";
    r->ic.ic_flags |= IEEE80211_F_HASPMGT;
    EXPECT_EQ(ioctl(SIOCS80211POWER, &p), ENETRESET);
    EXPECT_EQ(r->ic.ic_lintval, 300);
    // Enabling again with the same interval changes nothing, hence 0 and no reset.
    EXPECT_EQ(ioctl(SIOCS80211POWER, &p), 0);   // already on
    ieee80211_power g{};
    EXPECT_EQ(ioctl(SIOCG80211POWER, &g), 0);
    EXPECT_EQ(g.i_enabled, 1);
    EXPECT_EQ(g.i_maxsleep, 300);
    p.i_enabled = 0;
    EXPECT_EQ(ioctl(SIOCS80211POWER, &p), ENETRESET);
    EXPECT_EQ(ioctl(SIOCS80211POWER, &p), 0);
    p.i_maxsleep = 70000;                  // does not fit the 16-bit listen interval
    EXPECT_EQ(ioctl(SIOCS80211POWER, &p), EINVAL);
    // Cut to 16 bits, 70000 would have been stored as 4464; the old value shows that the request
    // was refused whole.
    EXPECT_EQ(r->ic.ic_lintval, 300);
}

TEST_F(ioctl_fixture, other_commands_go_to_ethernet) {
    ifreq ifr{};
    // The MTU travels in the same union member as the metric.
    ifr.ifru_metric = 1400;
    EXPECT_EQ(ioctl(SIOCSIFMTU, &ifr), 0);
    EXPECT_EQ(r->ifp()->if_data.ifi_mtu, 1400u);
    ifr.ifru_metric = 20;
    EXPECT_EQ(ioctl(SIOCSIFMTU, &ifr), EINVAL);
    // A command that neither the 802.11 handler nor the Ethernet one knows.
    EXPECT_EQ(ioctl(0xc0206999, &ifr), ENOTTY);
}

TEST_F(ioctl_fixture, configuration_records_read) {
    // This flag is what makes record 0xfc00 read as port type 2.
    r->ic.ic_flags |= IEEE80211_F_ADHOC;
    memcpy(r->ic.ic_des_essid, "abc", 3);
    r->ic.ic_des_esslen = 3;
    r->ic.ic_state = IEEE80211_S_RUN;
    memcpy(r->ic.ic_bss.ni_bssid, "\x00\x11\x22\x33\x44\x55", 6);
    r->ic.ic_bss.ni_rssi = 42;
    r->ic.ic_bss.ni_chan = 6;
    r->ic.ic_bss.ni_nrate = 2;
    r->ic.ic_bss.ni_rates[0] = 0x82;
    // Rates are in units of 500 kb/s with the top bit as a flag. ni_txrate 1 picks 0x16, which is
    // 22 units, and record 0xfd44 reports 11.
    r->ic.ic_bss.ni_rates[1] = 0x16;
    r->ic.ic_bss.ni_txrate = 1;
    // An index into the supported rates, not a speed; it picks the 0x0b that 0xfc84 reports as 5.
    r->ic.ic_fixed_rate = 2;
    strlcpy(hostname, "box", MAXHOSTNAMELEN);
    hostnamelen = 3;
    struct get_case {
        uint16_t type;
        std::vector<uint16_t> want;
    };
    // Strings are a byte count followed by words with the earlier byte in the low half: "abc" is
    // 3, 0x6261, 0x0063. Hardware addresses are packed the same way without a count, so 00:11
    // becomes 0x1100.
    const get_case cases[] = {
        {0x0100, {}},
        {0xfc00, {2}},
        {0xfc01, {0x0002, 0x0000, 0x0100}},
        {0xfc02, {3, 0x6261, 0x0063}},
        {0xfc03, {1}},
        {0xfc07, {2312}},
        {0xfc0c, {100}},
        {0xfc0e, {3, 0x6f62, 0x0078}},
        {0xfc20, {0}},
        {0xfc84, {5}},                     // 0x0b = 5.5 Mb/s, shown whole
        {0xfd10, {0x0ffe}},                // channels 1-11, trailing zero words left out
        {0xfd41, {3, 0x6261, 0x0063}},
        {0xfd42, {0x1100, 0x3322, 0x5544}},
        {0xfd43, {0, 42, 0}},
        {0xfd44, {11}},
        {0xfd4f, {1}},
        {0xfdc1, {6}},
    };
    r->ic.ic_bss.ni_esslen = 3;
    memcpy(r->ic.ic_bss.ni_essid, "abc", 3);
    for (const get_case& c : cases) {
        int error = -1;
        EXPECT_EQ(cfg_get(c.type, &error), c.want) << std::hex << c.type;
        EXPECT_EQ(error, 0) << std::hex << c.type;
    }
    // Outside RUN the current name and BSSID are empty.
    r->ic.ic_state = IEEE80211_S_SCAN;
    // An empty name still has its count word, and an empty BSSID keeps its three words, now zero.
    EXPECT_EQ(cfg_get(0xfd41), std::vector<uint16_t>{0});
    EXPECT_EQ(cfg_get(0xfd42), std::vector<uint16_t>({0, 0, 0}));
    r->ic.ic_state = IEEE80211_S_INIT;
    int error = 0;
    (void)cfg_get(0x1234, &error);
    EXPECT_EQ(error, EINVAL);
    ifreq ifr{};
    // The record itself cannot be fetched, so the request fails before any type is looked at.
    ifr.ifru_data = uptr(BAD);
    EXPECT_EQ(ioctl(SIOCGIFGENERIC, &ifr), EFAULT);
    // The host name is global, not part of the radio, so the test clears its length itself.
    hostnamelen = 0;
}

TEST_F(ioctl_fixture, configuration_records_written) {
    struct set_case {
        const char* name;
        uint16_t type;
        std::vector<uint16_t> vals;
        int want;
    };
    // The rows run in order on one radio and build on each other: port type 2 gives ENETRESET the
    // first time and 0 the second. The 33-byte name comes with 17 data words, room for 34 bytes,
    // so it is the name limit that refuses it. The record claiming 6 bytes carries only 2.
    const set_case cases[] = {
        {"read-only address", 0xfc01, {1, 2, 3}, EPERM},
        {"read-only current channel", 0xfdc1, {1}, EPERM},
        {"port type 2", 0xfc00, {2}, ENETRESET},
        {"port type 2 again", 0xfc00, {2}, 0},
        {"port type 3", 0xfc00, {3}, EINVAL},
        {"port type without a value", 0xfc00, {}, EINVAL},
        {"name of 33 bytes", 0xfc02, std::vector<uint16_t>(18, 33), EINVAL},
        {"name longer than the record", 0xfc02, {6, 0x6261}, EINVAL},
        {"name", 0xfc02, {3, 0x6261, 0x0063}, ENETRESET},
        {"IBSS channel not active", 0xfc03, {12}, EINVAL},
        {"IBSS channel", 0xfc03, {5}, 0},
        {"threshold 2312", 0xfc07, {2312}, 0},
        {"threshold 100", 0xfc07, {100}, EINVAL},
        {"only 1", 0xfc06, {2}, EINVAL},
        {"auth type 0", 0xfc25, {0}, 0},
        {"fixed rate 11 Mb/s", 0xfc84, {11}, ENETRESET},
        {"fixed rate 3 Mb/s", 0xfc84, {3}, EINVAL},
        {"key index 3", 0xfcb1, {3}, ENETRESET},
        {"key index 4", 0xfcb1, {4}, EINVAL},
        {"promiscuous", 0xfc85, {1}, ENETRESET},
        {"unknown record", 0x1234, {1}, EINVAL},
    };
    for (const set_case& c : cases) EXPECT_EQ(cfg_set(c.type, c.vals), c.want) << c.name;
    // The checks from here read what the accepted rows left; the refused rows after them must not
    // have disturbed it.
    EXPECT_TRUE(r->ic.ic_flags & IEEE80211_F_ADHOC);
    EXPECT_EQ(r->ic.ic_des_esslen, 3);
    EXPECT_EQ(memcmp(r->ic.ic_des_essid, "abc", 3), 0);
    EXPECT_EQ(r->ic.ic_ibss_chan, 5);
    // 11 Mb/s is stored as its index among the rates; the refused 3 Mb/s leaves it alone.
    EXPECT_EQ(r->ic.ic_fixed_rate, 3);
    // Record 0xfcb1 counts keys from 0, unlike i_defkid, so 3 is the last slot and 4 is refused.
    EXPECT_EQ(r->ic.ic_wep_txkey, 3);
    EXPECT_TRUE(if_flags_of(r->ifp()) & IFF_PROMISC);
    // A zero or overlong length.
    EXPECT_EQ(cfg_set(0xfc00, {1}, 0), EINVAL);
    EXPECT_EQ(cfg_set(0xfc00, {1}, 514), EINVAL);
    // Only the superuser sets.
    nettest::as_user([&] { EXPECT_EQ(cfg_set(0xfc00, {1}), EPERM); });
    // The port type 2 set in the table still stands after three refused attempts to write type 1.
    EXPECT_TRUE(r->ic.ic_flags & IEEE80211_F_ADHOC);
}

TEST_F(ioctl_fixture, configuration_keys) {
    // Four key records of 8 words: a length word, then 7 words or 14 key bytes. Slot n starts at
    // word 8 * n.
    std::vector<uint16_t> v(32, 0);
    v[0] = 5;
    // The low byte comes first, so 0x4241 holds "AB"; the fifth byte, "E", sits alone in 0x0045.
    v[1] = 0x4241;
    v[2] = 0x4443;
    v[3] = 0x0045;
    v[8 * 3] = 14;
    EXPECT_EQ(cfg_set(0xfcb0, v), ENETRESET);
    EXPECT_EQ(r->ic.ic_nw_keys[0].wk_len, 5);
    EXPECT_EQ(memcmp(r->ic.ic_nw_keys[0].wk_key, "ABCDE", 5), 0);
    EXPECT_EQ(r->ic.ic_nw_keys[3].wk_len, 14);
    // Read back by the superuser; an empty record for others.
    EXPECT_EQ(cfg_get(0xfcb0), v);
    nettest::as_user([&] { EXPECT_TRUE(cfg_get(0xfcb0).empty()); });
    // Bad lengths and a short record change nothing.
    std::vector<uint16_t> bad = v;
    // Word 8 is the length of slot 1, and 4 is below the shortest key of 5 bytes.
    bad[8] = 4;
    EXPECT_EQ(cfg_set(0xfcb0, bad), EINVAL);
    bad[8] = 15;                           // more than a 16-byte record holds
    EXPECT_EQ(cfg_set(0xfcb0, bad), EINVAL);
    // 31 words, one short of four full records.
    EXPECT_EQ(cfg_set(0xfcb0, std::vector<uint16_t>(v.begin(), v.end() - 1)), EINVAL);
    EXPECT_EQ(r->ic.ic_nw_keys[0].wk_len, 5);
    EXPECT_EQ(r->ic.ic_nw_keys[1].wk_len, 0);
}

TEST_F(ioctl_fixture, configuration_channels_and_flags) {
    // Channels: a subset of the available ones is taken; one outside them goes to the driver.
    EXPECT_EQ(cfg_set(0xfd10, {0x0006}), ENETRESET);   // channels 1 and 2
    EXPECT_TRUE(ieee80211_chan_isset(r->ic.ic_chan_active, 2));
    EXPECT_FALSE(ieee80211_chan_isset(r->ic.ic_chan_active, 3));
    // Bit n of word w stands for channel 16 * w + n, so 0x0006 is channels 1 and 2. The IBSS
    // channel must be one of the active ones and ends up on 1 here, and on 16 further down.
    EXPECT_EQ(r->ic.ic_ibss_chan, 1);
    EXPECT_EQ(cfg_set(0xfd10, {}), EINVAL);
    EXPECT_EQ(cfg_set(0xfd10, {0, 0}), EINVAL);
    EXPECT_EQ(cfg_set(0xfd10, std::vector<uint16_t>(17, 1)), EINVAL);
    r->chancheck_result = EINVAL;
    EXPECT_EQ(cfg_set(0xfd10, {0, 0x0001}), EINVAL);    // channel 16
    // This was the first request to reach the driver's check: the subset was taken without asking,
    // and the empty and overlong lists were refused before it.
    EXPECT_EQ(r->chanchecks, 1);
    EXPECT_FALSE(ieee80211_chan_isset(r->ic.ic_chan_active, 16));
    r->chancheck_result = 0;
    EXPECT_EQ(cfg_set(0xfd10, {0, 0x0001}), ENETRESET);
    EXPECT_TRUE(ieee80211_chan_isset(r->ic.ic_chan_active, 16));
    EXPECT_EQ(r->ic.ic_ibss_chan, 16);
    r->ic.ic_chancheck = nullptr;
    // Channel 17 is not available, and without a hook there is no driver to allow it.
    EXPECT_EQ(cfg_set(0xfd10, {0, 0x0002}), EPERM);
    // IBSS creation: capability needed; 52 when it changes a scan in IBSS mode; turning it off
    // ends an IBSS this station made.
    r->ic.ic_flags &= ~IEEE80211_F_HASIBSS;
    EXPECT_EQ(cfg_set(0xfc81, {1}), EINVAL);
    r->ic.ic_flags |= IEEE80211_F_HASIBSS;
    EXPECT_EQ(cfg_set(0xfc81, {1}), 0);
    r->ic.ic_flags |= IEEE80211_F_ADHOC;
    r->ic.ic_state = IEEE80211_S_SCAN;
    EXPECT_EQ(cfg_set(0xfc81, {1}), ENETRESET);
    r->ic.ic_state = IEEE80211_S_INIT;
    // The flag is set by hand, standing for an IBSS that this station started. Turning creation
    // off must clear it along with the setting itself, and a second request then finds nothing to
    // change.
    r->ic.ic_flags |= IEEE80211_F_SIBSS;
    EXPECT_EQ(cfg_set(0xfc81, {0}), ENETRESET);
    EXPECT_FALSE(r->ic.ic_flags & (IEEE80211_F_SIBSS | IEEE80211_F_IBSSON));
    EXPECT_EQ(cfg_set(0xfc81, {0}), 0);
    // WEP and power management need their capabilities.
    r->ic.ic_flags &= ~(IEEE80211_F_HASWEP | IEEE80211_F_HASPMGT);
    EXPECT_EQ(cfg_set(0xfc20, {1}), EINVAL);
    EXPECT_EQ(cfg_set(0xfc09, {1}), EINVAL);
    // Turning WEP off needs no capability; only turning it on does.
    EXPECT_EQ(cfg_set(0xfc20, {0}), 0);
}

// As a program sets them: through a socket, the interface layer's privilege check, the
// Internet control path and the driver's ioctl hook, which reinitialises the radio.
TEST_F(ioctl_fixture, keys_through_a_socket) {
    socket* so = nullptr;
    ASSERT_EQ(socreate(AF_INET, &so, SOCK_DGRAM, 0), 0);
    open.push_back(so);
    put_user(KEYS, "0123456789abc", 13);
    ieee80211_nwkey k{};
    // The interface layer finds the interface by this name; the direct calls in the other tests
    // pass the interface itself.
    strlcpy(k.i_name, "wi0", sizeof k.i_name);
    k.i_wepon = 1;
    k.i_defkid = 1;
    k.i_key[0] = {13, static_cast<uint8_t*>(uptr(KEYS))};
    nettest::as_user([&] { EXPECT_EQ(ifioctl(so, SIOCS80211NWKEY, &k, curproc), EPERM); });
    EXPECT_FALSE(r->ic.ic_flags & IEEE80211_F_WEPON);
    // The handler's ENETRESET does not reach the caller: the driver's hook reinitialises the radio
    // and the program sees 0.
    EXPECT_EQ(ifioctl(so, SIOCS80211NWKEY, &k, curproc), 0);
    EXPECT_TRUE(r->ic.ic_flags & IEEE80211_F_WEPON);
    EXPECT_EQ(r->ic.ic_nw_keys[0].wk_len, 13);
    // Exactly one, so the ordinary user's refused attempt did not reinitialise the radio either.
    EXPECT_EQ(r->inits, 1);
    k.i_key[0].i_keylen = 4;
    EXPECT_EQ(ifioctl(so, SIOCS80211NWKEY, &k, curproc), EINVAL);
    EXPECT_EQ(r->inits, 1);
}
