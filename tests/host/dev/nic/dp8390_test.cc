// The DP8390 core's record, buffer geometry, initialisation, multicast filter, ioctl,
// media and power hooks and detach, over the shared-memory board of dp8390_fixture.h.
#include "tests/host/dev/nic/dp8390_fixture.h"

#include "tests/host/dev/mii/phy_model.h"

#include "dev/mii/mii_deps.h"
#include "inet/if_inarp.h"
#include "netinet/in.h"
#include "net/if.h"
#include "sys/errno.h"

namespace dp8390test {
namespace {

using ::testing::HasSubstr;
using core = dp8390_fixture;

// The filter bit a group should set: the top 6 bits of the big-endian CRC-32 of its
// address, taken bit by bit as the chip does (least significant bit of each byte first).
int filter_index(const uint8_t (&a)[6]) {
    uint32_t crc = 0xffffffffu;
    for (uint8_t byte : a)
        for (int bit = 0; bit < 8; ++bit) {
            const bool in = ((byte >> bit) & 1) != ((crc >> 31) & 1);
            crc <<= 1;
            if (in) crc ^= 0x04c11db7u;
        }
    return static_cast<int>(crc >> 26);
}

ifreq group(const uint8_t (&a)[6]) {
    ifreq r{};
    r.ifru_addr.sa_family = AF_UNSPEC;
    memcpy(r.ifru_addr.sa_data, a, 6);
    return r;
}
ifreq all_ip_groups() {
    ifreq r{};
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifru_addr);
    sin->sin_len = sizeof(sockaddr_in);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = INADDR_ANY;     // the whole IP multicast range
    return r;
}

struct geometry_case {
    const char* name;
    int mem_start, mem_size, flags;
    int txb_cnt, tx_page_start, rec_page_start, rec_page_stop;
};
constexpr geometry_case geometry_cases[] = {
    {"NE1000: 8 KB at 8192", 8192, 8192, 0, 1, 0x20, 0x26, 0x40},
    {"NE2000: 16 KB at 16384", 16384, 16384, 0, 2, 0x40, 0x4c, 0x80},
    {"16 KB at 0, one buffer by flag", 0, 16384, DP8390_NO_MULTI_BUFFERING, 1, 0x00, 0x06, 0x40},
    {"32 KB: three buffers", 0, 32768, 0, 3, 0x00, 0x12, 0x80},
};

// The buffers, ring and registers each memory size gives, and what the chip is left with
// after initialisation: the ring bounds, the boundary one page behind the current page, the
// station address, the multicast filter and the receive configuration.
TEST_F(core, buffer_geometry_and_initialisation) {
    for (const auto& c : geometry_cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(attach_shm(c.mem_start, c.mem_size, c.flags), 0);
        EXPECT_THAT(hosted::console_text(), HasSubstr("dp0: Ethernet address 52:54:00:12:34:56\n"));
        EXPECT_EQ(sc->txb_cnt, c.txb_cnt);
        EXPECT_EQ(sc->tx_page_start, c.tx_page_start);
        EXPECT_EQ(sc->rec_page_start, c.rec_page_start);
        EXPECT_EQ(sc->rec_page_stop, c.rec_page_stop);
        EXPECT_EQ(sc->mem_ring, c.mem_start + 1536 * c.txb_cnt);
        EXPECT_EQ(sc->mem_end, c.mem_start + c.mem_size);
        EXPECT_EQ(sc->sc_flags & DP8390_ATTACHED, DP8390_ATTACHED);
        EXPECT_EQ(if_flags_of(ifp), 0x8822);
        EXPECT_EQ(sc->sc_ec.ec_capabilities & ETHERCAP_VLAN_MTU, ETHERCAP_VLAN_MTU);
        EXPECT_FALSE(chip->started()) << "left stopped until the interface is up";

        up();
        EXPECT_TRUE(chip->started());
        EXPECT_EQ(chip->pstart, c.rec_page_start);
        EXPECT_EQ(chip->pstop, c.rec_page_stop & 0xff);
        EXPECT_EQ(chip->bnry, c.rec_page_start);
        EXPECT_EQ(chip->curr, c.rec_page_start + 1);
        EXPECT_EQ(sc->next_packet, c.rec_page_start + 1);
        EXPECT_EQ(memcmp(chip->par, board_ea, 6), 0);
        EXPECT_EQ(chip->dcr, ED_DCR_FT1 | ED_DCR_LS);
        EXPECT_EQ(chip->imr, 0x1f);
        EXPECT_EQ(chip->rcr, 0x0c);
        EXPECT_EQ(chip->tcr, 0);
        EXPECT_EQ(chip->unread_pages(), 0);
        for (uint8_t b : chip->mar) EXPECT_EQ(b, 0);
        EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
        // Transmit buffer i starts at memory start + 1536 i: the last one's page.
        for (int i = 0; i < c.txb_cnt; ++i) send(packet({100}, static_cast<uint8_t>(i)));
        ASSERT_EQ(chip->sent.size(), 1u);
        EXPECT_EQ(chip->sent[0].page, c.tx_page_start);
        for (int i = 0; i < c.txb_cnt; ++i) {
            const auto b = chip->read_mem(static_cast<uint32_t>(c.mem_start + 1536 * i), 100);
            EXPECT_EQ(b, nettest::pattern(100, static_cast<uint8_t>(i))) << "buffer " << i;
        }
        next_case();
    }
}

// A group sets its hash bit; a range cannot be hashed: all ones and IFF_ALLMULTI, until
// the range is removed and the filter is programmed again.
TEST_F(core, multicast_filter_groups_and_ranges) {
    ASSERT_EQ(attach_shm(0, 16384), 0);
    up();
    const uint8_t all_hosts[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    ifreq g = group(all_hosts);
    ASSERT_EQ(ioctl(SIOCADDMULTI, &g), 0);
    const int index = filter_index(all_hosts);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(chip->mar[i], i == index / 8 ? 1u << (index % 8) : 0u) << "MAR" << i;
    EXPECT_FALSE(if_flags_of(ifp) & IFF_ALLMULTI);

    ifreq range = all_ip_groups();
    ASSERT_EQ(ioctl(SIOCADDMULTI, &range), 0);
    for (uint8_t b : chip->mar) EXPECT_EQ(b, 0xff);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_ALLMULTI);

    ASSERT_EQ(ioctl(SIOCDELMULTI, &range), 0);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_ALLMULTI);
    EXPECT_EQ(chip->mar[index / 8], 1u << (index % 8));
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    ASSERT_EQ(ioctl(SIOCDELMULTI, &g), 0);
    for (uint8_t b : chip->mar) EXPECT_EQ(b, 0);
}

// A promiscuous interface takes runts and errored frames too: the receive configuration
// written last is the prototype with 0x1f, the filter all ones.
TEST_F(core, promiscuous_receive_configuration) {
    ASSERT_EQ(attach_shm(0, 16384), 0);
    up();
    if_flags_set(ifp, IFF_PROMISC);
    ASSERT_EQ(ioctl(SIOCSIFFLAGS, nullptr), 0);
    EXPECT_EQ(chip->rcr, 0x1f);
    for (uint8_t b : chip->mar) EXPECT_EQ(b, 0xff);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_ALLMULTI);
    // While the ring was set up, nothing was stored.
    bool monitored = false;
    for (const auto& w : chip->writes)
        if (w.page == 0 && w.reg == ED_P0_RCR && w.value == ED_RCR_MON) monitored = true;
    EXPECT_TRUE(monitored);
    if_flags_clear(ifp, IFF_PROMISC);
    ASSERT_EQ(ioctl(SIOCSIFFLAGS, nullptr), 0);
    EXPECT_EQ(chip->rcr, 0x0c);
    EXPECT_FALSE(if_flags_of(ifp) & IFF_ALLMULTI);
}

int enable_calls, disable_calls, enable_result;
int fake_enable(dp8390_softc*) {
    ++enable_calls;
    return enable_result;
}
void fake_disable(dp8390_softc*) { ++disable_calls; }

// The power hooks: enable runs the back end's hook once; disable without a hook leaves the
// record enabled, so that multicast changes still work; with one, they answer EIO.
TEST_F(core, power_hooks_and_the_enabled_flag) {
    struct {
        const char* name;
        bool with_disable;
        int want_enabled_after_down;
        int want_addmulti;
    } cases[] = {
        {"without a disable hook", false, 1, 0},
        {"with one", true, 0, EIO},
    };
    const uint8_t g0[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x05};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        enable_calls = disable_calls = enable_result = 0;
        shm.enable = fake_enable;
        shm.disable = c.with_disable ? fake_disable : nullptr;
        ASSERT_EQ(attach_shm(0, 16384), 0);
        up();
        EXPECT_EQ(enable_calls, 0) << "already enabled";
        if_flags_clear(ifp, IFF_UP);
        ASSERT_EQ(ioctl(SIOCSIFFLAGS, nullptr), 0);
        EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
        EXPECT_FALSE(chip->started());
        EXPECT_EQ(sc->sc_enabled, c.want_enabled_after_down);
        EXPECT_EQ(disable_calls, c.with_disable ? 1 : 0);
        ifreq g = group(g0);
        EXPECT_EQ(ioctl(SIOCADDMULTI, &g), c.want_addmulti);
        if (c.want_addmulti == 0) {
            EXPECT_EQ(ioctl(SIOCDELMULTI, &g), 0);
        }
        // Up again: the hook runs (when the record was disabled) and the chip starts.
        if_flags_set(ifp, IFF_UP);
        ASSERT_EQ(ioctl(SIOCSIFFLAGS, nullptr), 0);
        EXPECT_EQ(enable_calls, c.with_disable ? 1 : 0);
        EXPECT_TRUE(chip->started());
        next_case();
    }
}

// A failing enable hook: the message, EIO, and the chip not programmed.
TEST_F(core, enable_failure_leaves_the_interface_down) {
    shm.enable = fake_enable;
    shm.disable = fake_disable;
    ASSERT_EQ(attach_shm(0, 16384), 0);
    sc->sc_enabled = 0;
    enable_result = 1;
    enable_calls = 0;
    hosted::console_clear();
    if_flags_set(ifp, IFF_UP);
    EXPECT_EQ(ioctl(SIOCSIFFLAGS, nullptr), EIO);
    EXPECT_EQ(hosted::console_text(), "dp0: device enable failed\n");
    EXPECT_FALSE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_FALSE(chip->started());
    // While disabled the medium reads as none.
    ifmediareq req{};
    req.ifm_status = 7;
    dp8390_mediastatus(ifp, &req);
    EXPECT_EQ(uint32_t(req.ifm_active), IFM_ETHER | IFM_NONE);
    EXPECT_EQ(req.ifm_status, 0);
    enable_result = 0;
}

// An address brings the interface up; for an Internet address the ARP hook is installed.
// Requests the core does not know answer EINVAL.
TEST_F(core, ioctl_address_and_unknown_requests) {
    ASSERT_EQ(attach_shm(0, 16384), 0);
    sockaddr_in sin{};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    ifaddr ifa{};
    ifa.ifa_addr = reinterpret_cast<sockaddr*>(&sin);
    ifa.ifa_ifp = ifp;
    EXPECT_EQ(ioctl(SIOCSIFADDR, &ifa), 0);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_UP);
    EXPECT_TRUE(if_flags_of(ifp) & IFF_RUNNING);
    EXPECT_TRUE(chip->started());
    EXPECT_EQ(ifa.ifa_rtrequest, arp_rtrequest);
    ifreq r{};
    EXPECT_EQ(ioctl(SIOCSIFMTU, &r), EINVAL);
    // The media requests go to the core's single manual entry.
    ifmediareq req{};
    EXPECT_EQ(ioctl(SIOCGIFMEDIA, &req), 0);
    EXPECT_EQ(uint32_t(req.ifm_current), IFM_ETHER | IFM_MANUAL);
}

// A buffer test that fails ends the configuration with 1 and no interface; detaching such a
// record does nothing. The default test clears and reads back every byte, and names the
// first that would not clear.
TEST_F(core, failed_memory_test_leaves_nothing_and_detach_does_nothing) {
    // Buffer memory with one bit stuck at 1, reached here through ports.
    std::vector<uint8_t> mem(0x2000, 0);
    hosted::ports_attach(0x8000, 0x9fff,
                         {[&](uint16_t p, int) -> uint32_t { return mem[p - 0x8000] | (p == 0x8234 ? 0x10 : 0); },
                          [&](uint16_t p, uint32_t v, int) { mem[p - 0x8000] = static_cast<uint8_t>(v); }});
    strcpy(shm.sc_dev.dev_name, "dp0");
    shm.sc_dev.dev_flags = DVF_ACTIVE;
    shm.sc_buft = I386_BUS_SPACE_IO;
    shm.sc_bufh = 0x8000;
    shm.mem_start = 0x100;
    shm.mem_size = 0x1000;
    shm.media_init = dp8390_media_init;
    hosted::console_clear();
    EXPECT_EQ(dp8390_config(&shm), 1);
    EXPECT_EQ(hosted::console_text(), ": failed to clear NIC buffer at offset 234 - check configuration\n");
    EXPECT_EQ(shm.sc_flags & DP8390_ATTACHED, 0);
    EXPECT_EQ(ifunit("dp0"), nullptr);
    EXPECT_EQ(dp8390_detach(&shm, 0), 0);
    EXPECT_EQ(ifunit("dp0"), nullptr);
}

// Detach of an attached record: disabled, media gone, interface gone; a second detach does
// nothing.
TEST_F(core, detach_takes_the_interface_away_once) {
    shm.disable = fake_disable;
    disable_calls = 0;
    ASSERT_EQ(attach_shm(0, 16384), 0);
    ASSERT_EQ(ifunit("dp0"), ifp);
    EXPECT_EQ(dp8390_detach(sc, 0), 0);
    EXPECT_EQ(disable_calls, 1);
    EXPECT_EQ(ifunit("dp0"), nullptr);
    EXPECT_EQ(sc->sc_media.ifm_list.first, nullptr);
    EXPECT_EQ(dp8390_detach(sc, 0), 0);
    EXPECT_EQ(disable_calls, 1);
}

// Activation is not supported; deactivation cuts the interface off.
TEST_F(core, activate_and_deactivate) {
    ASSERT_EQ(attach_shm(0, 16384), 0);
    EXPECT_EQ(dp8390_activate(&sc->sc_dev, DVACT_ACTIVATE), EOPNOTSUPP);
    EXPECT_EQ(dp8390_activate(&sc->sc_dev, DVACT_DEACTIVATE), 0);
    EXPECT_NE(ifp->if_ioctl, dp8390_ioctl);
    EXPECT_NE(ifp->if_start, dp8390_start);
}

// A chip that never shows the reset bit after a stop is given up on after 5000 polls.
TEST_F(core, stop_without_the_reset_bit_gives_up) {
    ASSERT_EQ(attach_shm(0, 16384), 0);
    up();
    chip->stop_silent = true;
    chip->isr = 0;
    miitest::delay_reset();
    {
        spl_guard s(IPL_NET);
        dp8390_stop(sc);
    }
    EXPECT_EQ(miitest::delayed_usec(), 5000u);
    EXPECT_FALSE(chip->started());
}

}  // namespace
}  // namespace dp8390test
