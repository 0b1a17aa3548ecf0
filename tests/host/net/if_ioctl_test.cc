// The interface ioctls: flags a user cannot change, privilege, capabilities, the interface
// list with short and empty buffers, and the media ioctls through a driver that passes them
// to ifmedia_ioctl.
#include "tests/host/net/if_fixture.h"

#include "net/if_media.h"

using namespace nettest;

namespace {
// User address handed to the kernel as an output buffer. Tests call user_memory_reset here before
// use and read the result back through user_memory_ptr.
constexpr uint32_t UBASE = 0x40000;

// Builds a zeroed request that holds just the interface name, so a field the test does not set
// reads as zero; strlcpy keeps the name terminated.
ifreq request(const char* name) {
    ifreq r{};
    strlcpy(r.ifr_name, name, sizeof r.ifr_name);
    return r;
}

class if_ioctl_fixture : public if_fixture {
protected:
    void SetUp() override {
        if_fixture::SetUp();
        so = route_socket();
        open.push_back(so);
    }
    // Issues the request on the fixture's routing socket as curproc, so the same helper serves the
    // privileged calls and those wrapped in as_user.
    int ioctl(uint32_t cmd, void* data) { return ifioctl(so, cmd, data, curproc); }
    socket* so = nullptr;
};

TEST_F(if_ioctl_fixture, set_flags_keeps_the_bits_users_cannot_change) {
    fake_if* f = make_if("ex0", IFF_BROADCAST | IFF_RUNNING | IFF_SIMPLEX);
    ifreq r = request("ex0");
    // Two of these bits may be changed (IFF_UP, IFF_LINK0) and two are in IFF_CANTCHANGE
    // (IFF_PROMISC, IFF_MULTICAST), so just the first pair shows up below. The field is a signed
    // 16-bit value and IFF_MULTICAST is its top bit, hence the cast here and the uint16_t on
    // reading back.
    r.ifru_flags = int16_t(IFF_UP | IFF_PROMISC | IFF_LINK0 | IFF_MULTICAST);
    ASSERT_EQ(ioctl(SIOCSIFFLAGS, &r), 0);
    EXPECT_EQ(if_flags_of(&f->ifp), IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_SIMPLEX | IFF_LINK0);
    EXPECT_EQ(f->ioctls, std::vector<uint32_t>{SIOCSIFFLAGS});

    r.ifru_flags = 0;
    ASSERT_EQ(ioctl(SIOCSIFFLAGS, &r), 0);
    EXPECT_EQ(if_flags_of(&f->ifp), IFF_BROADCAST | IFF_RUNNING | IFF_SIMPLEX) << "running stays";

    ifreq g = request("ex0");
    ASSERT_EQ(ioctl(SIOCGIFFLAGS, &g), 0);
    EXPECT_EQ(uint16_t(g.ifru_flags), IFF_BROADCAST | IFF_RUNNING | IFF_SIMPLEX);
    static_assert(IFF_CANTCHANGE == 0x8f52);
}

TEST_F(if_ioctl_fixture, privilege_and_missing_interfaces) {
    fake_if* f = make_if("ex0");
    f->ifp.if_data.ifi_metric = 3;
    // One command with the result expected first for an ordinary user and then for root. Reading
    // commands succeed for both; changing commands give the user EPERM.
    struct priv_case { uint32_t cmd; int user, root; };
    const priv_case cases[] = {
        {SIOCGIFMETRIC, 0, 0},
        {SIOCSIFMETRIC, EPERM, 0},
        {SIOCSIFFLAGS, EPERM, 0},
        {SIOCSIFMTU, EPERM, 0},
        {SIOCADDMULTI, EPERM, 0},
        {SIOCGIFMTU, 0, 0},
    };
    for (const auto& c : cases) {
        ifreq r = request("ex0");
        r.ifru_metric = -2;
        as_user([&] { EXPECT_EQ(ioctl(c.cmd, &r), c.user) << std::hex << c.cmd; });
        r = request("ex0");
        // The request's fields share storage, so the metric also supplies the flags. There -2
        // would arrive as 0xfffe, which has IFF_UP clear, so the flags command sends IFF_UP
        // instead.
        r.ifru_metric = c.cmd == SIOCSIFFLAGS ? IFF_UP : -2;
        EXPECT_EQ(ioctl(c.cmd, &r), c.root) << std::hex << c.cmd;
    }
    EXPECT_EQ(f->ifp.if_data.ifi_metric, uint64_t(-2)) << "the metric is sign-extended";
    ifreq r = request("ex9");
    EXPECT_EQ(ioctl(SIOCGIFFLAGS, &r), ENXIO);
    r = request("ex0");
    // The interface exists, so the result comes from the unknown command and not from a failed
    // name lookup.
    EXPECT_EQ(ioctl(0xc0206999u, &r), EOPNOTSUPP) << "the routing protocol has no control requests";
}

TEST_F(if_ioctl_fixture, capabilities_are_checked_and_imply_checksum_flags) {
    fake_if* f = make_if("ex0");
    // UDP checksums are offered for receive only. Asking for IFCAP_CSUM_UDPv4 therefore goes
    // beyond the offer, and the accepted set below must add UDP to the receive flags but not to
    // the transmit flags.
    f->ifp.if_capabilities = IFCAP_CSUM_IPv4 | IFCAP_CSUM_TCPv4 | IFCAP_CSUM_UDPv4_Rx;
    ifcapreq c{};
    strlcpy(c.ifcr_name, "ex0", sizeof c.ifcr_name);
    c.ifcr_capenable = IFCAP_CSUM_UDPv4;
    EXPECT_EQ(ioctl(SIOCSIFCAP, &c), EINVAL) << "not offered";
    c.ifcr_capenable = IFCAP_CSUM_IPv4 | IFCAP_CSUM_TCPv4 | IFCAP_CSUM_UDPv4_Rx;
    ASSERT_EQ(ioctl(SIOCSIFCAP, &c), 0);
    EXPECT_EQ(f->ifp.if_csum_flags_tx, M_CSUM_IPv4 | M_CSUM_TCPv4);
    EXPECT_EQ(f->ifp.if_csum_flags_rx, M_CSUM_IPv4 | M_CSUM_TCPv4 | M_CSUM_UDPv4);
    // The single entry also shows that the refused request never reached the driver.
    EXPECT_EQ(f->ioctls, std::vector<uint32_t>{SIOCSIFFLAGS}) << "an up interface is reprogrammed";
    ifcapreq g{};
    strlcpy(g.ifcr_name, "ex0", sizeof g.ifcr_name);
    ASSERT_EQ(ioctl(SIOCGIFCAP, &g), 0);
    EXPECT_EQ(g.ifcr_capenable, c.ifcr_capenable);
    EXPECT_EQ(g.ifcr_capabilities, f->ifp.if_capabilities);
}

TEST_F(if_ioctl_fixture, interface_list_measures_what_it_cannot_copy) {
    make_if("ex0", IFF_UP, true);          // its link address (20 bytes) is a long record
    make_if("ex1", IFF_UP, false);         // no addresses: one record
    fake_if* f = make_if("ex2", IFF_UP, false);
    ifaddr* ifa = add_addr(f, in(10, 0, 0, 1), 8);
    // A record is a 16-byte name followed by an address of at least 16 bytes. The 20-byte link
    // address makes ex0's record 36 bytes, the other two take 32 each, and the sum is 100.
    const int full = (16 + 20) + 32 + 32;

    hosted::user_memory_reset(UBASE, 0x1000);
    // The 0x77 fill marks bytes the kernel has not written, so a stray copy can be seen.
    memset(hosted::user_memory_ptr(UBASE, 256), 0x77, 256);
    struct ifconf ifc{0, reinterpret_cast<void*>(UBASE)};
    ASSERT_EQ(ioctl(SIOCGIFCONF, &ifc), 0);
    EXPECT_EQ(ifc.ifc_len, full) << "an empty buffer learns the whole size";
    EXPECT_EQ(*hosted::user_memory_ptr(UBASE, 1), 0x77) << "nothing copied";

    // With exactly enough room the records lie end to end: ex0 at 0, ex1 at 36, ex2 at 68, and the
    // filler resumes at 100.
    ifc = {full, reinterpret_cast<void*>(UBASE)};
    ASSERT_EQ(ioctl(SIOCGIFCONF, &ifc), 0);
    EXPECT_EQ(ifc.ifc_len, full);
    const uint8_t* u = hosted::user_memory_ptr(UBASE, 256);
    EXPECT_STREQ(reinterpret_cast<const char*>(u), "ex0");
    EXPECT_EQ(u[16], 20) << "the whole link address follows the name";
    EXPECT_EQ(u[17], AF_LINK);
    EXPECT_STREQ(reinterpret_cast<const char*>(u + 36), "ex1");
    EXPECT_EQ(u[36 + 16], 0) << "a zeroed address";
    EXPECT_STREQ(reinterpret_cast<const char*>(u + 68), "ex2");
    EXPECT_EQ(memcmp(u + 68 + 16, ifa->ifa_addr, 16), 0);
    EXPECT_EQ(u[full], 0x77);

    memset(hosted::user_memory_ptr(UBASE, 256), 0x77, 256);
    // The first record uses 36 of the 40 bytes and the 4 left cannot hold ex1's 32. Copying stops
    // there, but counting goes on, so a caller finds the list was cut by comparing the returned
    // length with its own.
    ifc = {40, reinterpret_cast<void*>(UBASE)};
    ASSERT_EQ(ioctl(SIOCGIFCONF, &ifc), 0);
    EXPECT_EQ(ifc.ifc_len, full) << "charged beyond the buffer";
    EXPECT_EQ(u[36], 0x77) << "no record past the space";
    remove_addr(f, ifa);
}

// A driver that hands the media ioctls to the media layer.
ifmedia drv_media;
// What the change hook returns; a test sets it to make the driver accept or refuse a new medium.
int drv_change_result;
int drv_change(ifnet*) { return drv_change_result; }
void drv_status(ifnet*, ifmediareq* req) { req->ifm_status = 1; }
// Both media commands pass through one ifreq pointer, although SIOCGIFMEDIA really carries an
// ifmediareq. Any other command gets EINVAL.
int drv_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    if (cmd == SIOCSIFMEDIA || cmd == SIOCGIFMEDIA)
        return ifmedia_ioctl(ifp, static_cast<ifreq*>(data), &drv_media, cmd);
    return EINVAL;
}

TEST_F(if_ioctl_fixture, media_ioctls_reach_the_drivers_media_list) {
    fake_if* f = make_if("ex0");
    f->ifp.if_ioctl = drv_ioctl;
    ifmedia_init(&drv_media, 0, drv_change, drv_status);
    // The order matters: the list is copied out in the order of adding, and the test compares the
    // first 8 bytes of user memory with the first two words here.
    const uint32_t words[] = {IFM_ETHER | IFM_AUTO, IFM_ETHER | 3, IFM_ETHER | 6, IFM_ETHER | 5, IFM_ETHER | 7};
    for (uint32_t w : words) ifmedia_add(&drv_media, w, 0, nullptr);
    ifmedia_set(&drv_media, IFM_ETHER | 3);

    hosted::user_memory_reset(UBASE, 0x1000);
    ifmediareq req{};
    strlcpy(req.ifm_name, "ex0", sizeof req.ifm_name);
    req.ifm_count = 2;
    req.ifm_ulist = reinterpret_cast<int32_t*>(UBASE);
    // Room for 2 of 5 words gives E2BIG, yet the two that fit are copied and the count is set to
    // 5, so the caller can retry with enough room.
    EXPECT_EQ(ioctl(SIOCGIFMEDIA, &req), E2BIG);
    EXPECT_EQ(req.ifm_count, 5);
    EXPECT_EQ(memcmp(hosted::user_memory_ptr(UBASE, 8), words, 8), 0);
    EXPECT_EQ(req.ifm_current, int32_t(IFM_ETHER | 3));

    ifreq r = request("ex0");
    const uint32_t want = IFM_ETHER | 6;
    // The media word travels in the bytes of the metric field; memcpy moves the bit pattern
    // without a signed conversion.
    memcpy(&r.ifru_metric, &want, 4);
    drv_change_result = EIO;
    EXPECT_EQ(ioctl(SIOCSIFMEDIA, &r), EIO);
    EXPECT_EQ(drv_media.ifm_cur->ifm_media, IFM_ETHER | 3u) << "a failed change keeps the old selection";
    // The hook would still answer EIO here, so EPERM shows that privilege is checked before the
    // driver is asked.
    as_user([&] { EXPECT_EQ(ioctl(SIOCSIFMEDIA, &r), EPERM); });
    drv_change_result = 0;
    EXPECT_EQ(ioctl(SIOCSIFMEDIA, &r), 0);
    EXPECT_EQ(drv_media.ifm_cur->ifm_media, want);
    // The media list is a global that outlives the test, so its entries are freed here.
    ifmedia_delete_instance(&drv_media, IFM_INST_ANY);
}
}  // namespace
