// The interface layer: index numbering and table growth, link-level addresses, address
// lookups, promiscuous-mode counting and detaching an interface whose addresses no protocol
// takes.
#include "tests/host/net/if_fixture.h"

using namespace nettest;

namespace {
TEST_F(if_fixture, indexes_count_up_and_the_tables_grow_keeping_their_entries) {
    std::vector<fake_if*> ifs;
    for (int i = 0; i < 3; ++i) ifs.push_back(make_if(("ex" + std::to_string(i)).c_str()));
    EXPECT_EQ(ifs[0]->ifp.if_index, 1);
    EXPECT_EQ(ifs[1]->ifp.if_index, 2);
    EXPECT_EQ(ifs[2]->ifp.if_index, 3);
    EXPECT_EQ(if_index, 3) << "the highest index handed out";
    // Index 0 is not handed out, so a table of 8 entries serves indexes 1 to 7.
    EXPECT_EQ(if_indexlim, 8);
    // The last of these five gets index 8, which needs a ninth entry and doubles the tables to 16.
    for (int i = 3; i < 8; ++i) ifs.push_back(make_if(("ex" + std::to_string(i)).c_str()));
    EXPECT_EQ(ifs[7]->ifp.if_index, 8);
    EXPECT_EQ(if_indexlim, 16) << "index 8 does not fit 8 entries";
    // Looks up the interfaces made before the growth as well, so an entry lost in the move to
    // larger tables would show.
    for (fake_if* f : ifs) {
        EXPECT_EQ(ifindex2ifnet[f->ifp.if_index], &f->ifp) << f->ifp.if_xname;
        EXPECT_EQ(ifnet_addrs[f->ifp.if_index]->ifa_addr, reinterpret_cast<sockaddr*>(f->ifp.if_sadl));
        EXPECT_EQ(f->ifp.if_snd.ifq_maxlen, ifqmaxlen);
    }
    EXPECT_EQ(ifunit("ex5"), &ifs[5]->ifp);
    // The name must match in full; sharing the prefix ex5 is not enough.
    EXPECT_EQ(ifunit("ex55"), nullptr);
}

TEST_F(if_fixture, link_level_address_and_mask_sizes) {
    // masklen is the 8-byte header plus the name, and size adds the hardware address, rounds up to
    // 4 and is at least 20. For the last case the mask is 8 + 15 = 23, and 23 + 6 = 29 rounds up
    // to 32.
    struct sadl_case { const char* name; uint8_t alen; int size, masklen; };
    constexpr sadl_case cases[] = {
        {"abc", 0, 20, 11},                 // the 20-byte minimum
        {"ex0", 6, 20, 11},
        {"wlanxyz12", 6, 24, 17},           // 8 + 9 + 6 = 23, rounded up to 4
        {"abcdefghijklmno", 6, 32, 23},
    };
    for (const auto& c : cases) {
        fake_if* f = make_if(c.name, IFF_UP, true, c.alen);
        sockaddr_dl* sdl = f->ifp.if_sadl;
        ifaddr* ifa = ifnet_addrs[f->ifp.if_index];
        ASSERT_NE(sdl, nullptr) << c.name;
        EXPECT_EQ(sdl->sdl_len, c.size) << c.name;
        EXPECT_EQ(sdl->sdl_family, AF_LINK);
        EXPECT_EQ(sdl->sdl_index, f->ifp.if_index);
        EXPECT_EQ(sdl->sdl_nlen, strlen(c.name));
        EXPECT_EQ(sdl->sdl_alen, c.alen);
        EXPECT_EQ(std::string(sdl->sdl_data, sdl->sdl_nlen), c.name);
        const auto* m = reinterpret_cast<const uint8_t*>(ifa->ifa_netmask);
        EXPECT_EQ(m[0], c.masklen) << c.name;
        // The mask covers the name bytes, so comparing two link addresses under it compares
        // interface names.
        for (size_t i = 0; i < strlen(c.name); ++i) EXPECT_EQ(m[8 + i], 0xff) << c.name;
        EXPECT_EQ(f->ifp.if_addrlist.first, ifa) << "at the head of the list";
        EXPECT_EQ(ifa->ifa_refcnt, 2) << "the list and the index table";
        EXPECT_EQ(ifa->ifa_rtrequest, link_rtrequest);
    }
}

TEST_F(if_fixture, ifa_ifwithnet_prefers_the_longer_prefix_whatever_the_order) {
    // Runs once with the /16 added first and once with the /24 first, so a search that just took
    // the first or the last match would fail one pass. The names differ between passes because the
    // earlier interfaces are still attached.
    for (bool narrow_first : {false, true}) {
        fake_if* a = make_if(narrow_first ? "na0" : "wa0");
        fake_if* b = make_if(narrow_first ? "nb0" : "wb0");
        ifaddr* first = add_addr(a, in(10, 1, 2, 1), narrow_first ? 24 : 16);
        ifaddr* second = add_addr(b, in(10, 1, 2, 2), narrow_first ? 16 : 24);
        ifaddr* narrow = narrow_first ? first : second;
        ifaddr* wide = narrow_first ? second : first;
        // host lies in both networks, other just in the /16, and far in neither.
        inaddr host = in(10, 1, 2, 77), other = in(10, 1, 3, 77), far = in(10, 2, 0, 1);
        EXPECT_EQ(ifa_ifwithnet(host.sa()), narrow) << narrow_first;
        EXPECT_EQ(ifa_ifwithnet(other.sa()), wide) << narrow_first;
        EXPECT_EQ(ifa_ifwithnet(far.sa()), nullptr);
        inaddr own = in(10, 1, 2, 2);
        EXPECT_EQ(ifa_ifwithaddr(own.sa()), second);
        // The deactivated interface holds the second address, so host falls back to the first,
        // which is the /16 in one pass and the /24 in the other.
        if_deactivate(&b->ifp);
        EXPECT_EQ(ifa_ifwithaddr(own.sa()), nullptr) << "a deactivated interface is gone";
        EXPECT_EQ(ifa_ifwithnet(host.sa()), first);
        // Both addresses must go before the next pass, or they would match its lookups too.
        remove_addr(a, first);
        remove_addr(b, second);
    }
}

TEST_F(if_fixture, a_link_address_names_its_interface_or_falls_through) {
    fake_if* f = make_if("ex0");
    // A copy, so that changing the index and name below leaves the interface's own address alone.
    sockaddr_dl sdl = *f->ifp.if_sadl;
    EXPECT_EQ(ifa_ifwithnet(reinterpret_cast<sockaddr*>(&sdl)), ifnet_addrs[1]);
    // None of these names an interface: 0 is not handed out, 5 is unused, and 600 lies beyond the
    // tables and must not be used to index them.
    for (uint16_t index : {uint16_t(0), uint16_t(5), uint16_t(600)}) {
        sdl.sdl_index = index;
        // The network search then compares under the link mask: the name bytes must agree.
        EXPECT_EQ(ifa_ifwithnet(reinterpret_cast<sockaddr*>(&sdl)), ifnet_addrs[1]) << index;
        // Turns the name ex0 into xx0, which matches no interface under the mask; the byte is put
        // back for the next index.
        sdl.sdl_data[0] = 'x';
        EXPECT_EQ(ifa_ifwithnet(reinterpret_cast<sockaddr*>(&sdl)), nullptr) << index;
        sdl.sdl_data[0] = 'e';
    }
}

TEST_F(if_fixture, promiscuous_mode_tells_the_driver_at_the_first_on_and_the_last_off) {
    fake_if* f = make_if("ex0");
    // The count goes 1, 2, 1, 0, and the driver hears just of the steps from 0 to 1 and from 1 to
    // 0.
    for (int on : {1, 1, 0, 0}) EXPECT_EQ(ifpromisc(&f->ifp, on), 0);
    EXPECT_EQ(f->ioctls, (std::vector<uint32_t>{SIOCSIFFLAGS, SIOCSIFFLAGS}));
    EXPECT_FALSE(if_flags_of(&f->ifp) & IFF_PROMISC);

    f->ioctl_result = EIO;
    EXPECT_EQ(ifpromisc(&f->ifp, 1), EIO);
    EXPECT_EQ(f->ifp.if_pcount, 0) << "a refusal restores the count";
    EXPECT_FALSE(if_flags_of(&f->ifp) & IFF_PROMISC);
    // The driver would still answer EIO, so the success below shows that it is not called while
    // the interface is down.
    if_flags_clear(&f->ifp, IFF_UP);
    EXPECT_EQ(ifpromisc(&f->ifp, 1), 0) << "a down interface learns it when brought up";
    EXPECT_TRUE(if_flags_of(&f->ifp) & IFF_PROMISC);
}

TEST_F(if_fixture, detach_releases_an_address_no_protocol_purges_and_drops_queued_input) {
    fake_if* keep = make_if("ex0");
    fake_if* f = make_if("ex1");
    ifaddr* ifa = add_addr(f, in(10, 0, 0, 1), 8);
    // With no domain for family 77, no protocol removes the address, and if_detach has to warn and
    // drop it itself.
    ifa->ifa_addr->sa_family = 77;         // a family without a domain
    // Keeps the address alive past the detach, so that its reference count can still be read; the
    // matching IFAFREE releases it.
    IFAREF(ifa);                           // the test's own reference
    mbuf* mine = make_chain({10}, true);
    // The receiving interface decides which packet goes: the one from ex1 must not stay queued
    // with a pointer to a detached interface, while the one from ex0 is kept.
    mine->m_pkthdr.rcvif = &f->ifp;
    mbuf* other = make_chain({10}, true);
    other->m_pkthdr.rcvif = &keep->ifp;
    ipintrq = ifqueue{nullptr, nullptr, 0, ifqmaxlen, 0};
    {
        spl_guard s(IPL_NET);
        IF_ENQUEUE(&ipintrq, mine);
        IF_ENQUEUE(&ipintrq, other);
    }
    hosted::console_clear();
    if_detach(&f->ifp);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("if_detach: WARNING: AF 77 not purged\n"));
    EXPECT_TRUE(f->ifp.if_addrlist.empty());
    EXPECT_EQ(ifa->ifa_refcnt, 1) << "the list's reference was dropped";
    IFAFREE(ifa);
    EXPECT_EQ(ifindex2ifnet[2], nullptr);
    EXPECT_EQ(ifunit("ex1"), nullptr);
    EXPECT_EQ(ipintrq.ifq_len, 1);
    EXPECT_EQ(ipintrq.ifq_drops, 1);
    EXPECT_EQ(ipintrq.ifq_head, other);
    // One packet is left, so head and tail must both point to it; a stale tail would break the
    // next enqueue.
    EXPECT_EQ(ipintrq.ifq_tail, other);
    m_freem(IF_DEQUEUE(&ipintrq));
}
}  // namespace

namespace {
// Starts at -1, so a create call with unit 0 could be told from no call at all.
int created_unit = -1;
int clone_create(if_clone*, int unit) {
    created_unit = unit;
    return 0;
}
// Reports success without detaching anything, so tun3 is still attached after its destroy call.
int clone_destroy(ifnet*) { return 0; }

TEST_F(if_fixture, cloners_match_a_prefix_and_decimal_units) {
    // The 3 is the length of the name prefix. gre has no destroy function, which gives the
    // EOPNOTSUPP case below.
    if_clone tun{{}, "tun", 3, clone_create, clone_destroy};
    if_clone gre{{}, "gre", 3, clone_create, nullptr};
    if_clone_attach(&tun);
    if_clone_attach(&gre);
    int unit = -1;
    EXPECT_EQ(if_clone_lookup("tun12", &unit), &tun);
    EXPECT_EQ(unit, 12);
    EXPECT_EQ(if_clone_lookup("tun", &unit), &tun);
    EXPECT_EQ(unit, 0) << "no digits: unit 0";
    // What follows the prefix must be digits to the end, so a trailing letter rejects the whole
    // name.
    EXPECT_EQ(if_clone_lookup("tun1x", &unit), nullptr);
    EXPECT_EQ(if_clone_lookup("ex0", &unit), nullptr);

    EXPECT_EQ(if_clone_create("tun7"), 0);
    EXPECT_EQ(created_unit, 7);
    EXPECT_EQ(if_clone_create("ppp0"), EINVAL);
    // Attached directly and not through the cloner, so the create call for tun3 meets a name
    // already in use.
    make_if("tun3");
    make_if("gre1");
    EXPECT_EQ(if_clone_create("tun3"), EEXIST);
    EXPECT_EQ(if_clone_destroy("tun3"), 0);
    // The errors differ by what is lacking: ENXIO when the cloner exists but the interface does
    // not, EOPNOTSUPP when the cloner cannot destroy, and EINVAL when no cloner matches.
    EXPECT_EQ(if_clone_destroy("tun4"), ENXIO);
    EXPECT_EQ(if_clone_destroy("gre1"), EOPNOTSUPP);
    EXPECT_EQ(if_clone_destroy("ppp0"), EINVAL);

    constexpr uint32_t UBASE = 0x40000;
    hosted::user_memory_reset(UBASE, 0x1000);
    memset(hosted::user_memory_ptr(UBASE, 64), 0x77, 64);
    // The fields are the total returned, the number of names there is room for, and the buffer.
    if_clonereq req{0, 1, nullptr};
    EXPECT_EQ(if_clone_list(&req), 0);
    EXPECT_EQ(req.ifcr_total, 2) << "a null buffer learns the count";
    req = {0, -1, reinterpret_cast<char*>(UBASE)};
    EXPECT_EQ(if_clone_list(&req), EINVAL);
    req = {0, 1, reinterpret_cast<char*>(UBASE)};
    EXPECT_EQ(if_clone_list(&req), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(hosted::user_memory_ptr(UBASE, 16)), "gre") << "the newest first";
    // Each name takes 16 bytes, so with room for one the byte at 16 keeps its filler.
    EXPECT_EQ(*hosted::user_memory_ptr(UBASE + 16, 1), 0x77) << "one name only";
    // Both cloners are local variables, so they must leave the global list before the test
    // returns.
    if_clone_detach(&gre);
    if_clone_detach(&tun);
    EXPECT_EQ(if_cloners_count, 0);
}

int watchdog_calls;
void watchdog(ifnet*) { ++watchdog_calls; }

TEST_F(if_fixture, the_watchdog_runs_when_the_timer_runs_out) {
    fake_if* f = make_if("ex0");
    f->ifp.if_watchdog = watchdog;
    // Two ticks are needed: the first leaves the timer at 1, and the second brings it to 0 and
    // calls the watchdog.
    f->ifp.if_timer = 2;
    if_slowtimo(nullptr);
    EXPECT_EQ(watchdog_calls, 0);
    if_slowtimo(nullptr);
    EXPECT_EQ(watchdog_calls, 1);
    EXPECT_EQ(f->ifp.if_timer, 0);
    if_slowtimo(nullptr);
    EXPECT_EQ(watchdog_calls, 1) << "an expired timer stays off";
    // if_slowtimo schedules its own next run, so the callout is stopped to keep it from firing
    // after the test.
    callout_stop(&if_slowtimo_ch);
}
}  // namespace

namespace {
TEST_F(if_fixture, a_point_to_point_address_is_found_by_its_destination) {
    fake_if* p = make_if("pp0", IFF_UP | IFF_POINTOPOINT);
    inaddr peer = in(192, 168, 9, 2), local = in(192, 168, 9, 1);
    // The prefix length of -1 leaves the address without a netmask, so a lookup on this interface
    // has to compare destinations.
    ifaddr* ifa = add_addr(p, local, -1, &peer);
    EXPECT_EQ(ifa_ifwithdstaddr(peer.sa()), ifa);
    EXPECT_EQ(ifa_ifwithaddr(peer.sa()), nullptr) << "not a broadcast interface";
    EXPECT_EQ(ifa_ifwithanyaddr(peer.sa()), ifa);
    EXPECT_EQ(ifaof_ifpforaddr(peer.sa(), &p->ifp), ifa) << "no netmask: by destination";
    inaddr stranger = in(172, 16, 0, 1);
    EXPECT_EQ(ifaof_ifpforaddr(stranger.sa(), &p->ifp), ifa) << "else the last of the family";
    // A 16-byte address of family 40, which must be refused before it is used as a table index.
    sockaddr big{16, 40, {}};
    EXPECT_EQ(ifaof_ifpforaddr(&big, &p->ifp), nullptr) << "a family beyond the tables";
    EXPECT_EQ(ifa_ifwithaf(AF_INET), ifa);

    // A route made through the link address moves to the interface's address of the key.
    rtentry rt{};
    // The route's key is the peer, so the hook should pick the interface address whose destination
    // is that peer.
    rt.rt_nodes[0].rn_key = reinterpret_cast<const uint8_t*>(peer.sa());
    ifaddr* link = ifnet_addrs[p->ifp.if_index];
    // Takes the reference that the route holds on its address. The link address goes from 2 to 3
    // here and back to 2 when the route moves, while the new address goes from 1 to 2.
    IFAREF(link);
    rt.rt_ifa = link;
    link_rtrequest(RTM_ADD_REQ, &rt, nullptr);
    EXPECT_EQ(rt.rt_ifa, ifa);
    EXPECT_EQ(ifa->ifa_refcnt, 2);
    EXPECT_EQ(link->ifa_refcnt, 2);
    // Drops the route's reference, since the local route is never freed through the routing code.
    IFAFREE(rt.rt_ifa);
    remove_addr(p, ifa);
}
}  // namespace
