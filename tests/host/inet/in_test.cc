// Internet interface addresses: the derived masks and broadcast addresses, the prefix route
// handed over between addresses of one subnet, in_broadcast, the alias and address-list
// ioctls with their refusals, a driver refusing an address, and shared memberships.
#include "tests/host/inet/inet_fixture.h"

using namespace inettest;

namespace {
// Configures interfaces through in_control, the way ioctls reach it, and checks what follows from
// each request: the fields of the address record, the address lookup, the prefix route and the
// group memberships. Requests go either through the small helpers here, which set one value, or
// through add_address, which sends an alias request with a mask. Interfaces and addresses left at
// the end of a test are removed by the base fixture's teardown.
class in_fixture : public inet_fixture {};

// Works on an interface that has no address yet: the record then holds only a mask, which the next
// address set picks up.
int set_netmask(inet_if* f, uint32_t mask) {
    ifreq r{};
    strlcpy(r.ifr_name, f->ifp.if_xname, sizeof r.ifr_name);
    sockaddr_in m = sa_in(mask);
    memcpy(&r.ifru_addr, &m, sizeof m);
    return in_control(nullptr, SIOCSIFNETMASK, &r, &f->ifp, curproc);
}
// Carries no mask, so the result depends on a mask set earlier or, failing that, on the class of
// the address. It replaces the interface's address, where add_address can add one.
int set_address(inet_if* f, uint32_t addr) {
    ifreq r{};
    strlcpy(r.ifr_name, f->ifp.if_xname, sizeof r.ifr_name);
    sockaddr_in a = sa_in(addr);
    memcpy(&r.ifru_addr, &a, sizeof a);
    return in_control(nullptr, SIOCSIFADDR, &r, &f->ifp, curproc);
}

// The lookup takes a reference and this gives it straight back, so callers need not free anything.
// The pointer is therefore only good while the route stays in the table. Null means that no route
// covers the address.
rtentry* route_to(uint32_t addr) {
    sockaddr_in d = sa_in(addr);
    rtentry* rt = rtalloc1(sintosa(&d), 0);
    if (rt != nullptr) --rt->rt_refcnt;
    return rt;
}

TEST_F(in_fixture, netmask_and_broadcast_table) {
    struct mask_case {
        const char* name;
        uint32_t addr, subnetmask;         // subnetmask 0: none set first
        uint32_t netmask, net, subnet, bcast, netbcast;
        uint8_t socklen;
        bool address_first = true;         // an address before the mask, then the address again
    };
    const mask_case cases[] = {
        {"class A, no mask", A(10, 1, 2, 3), 0, A(255, 0, 0, 0), A(10, 0, 0, 0), A(10, 0, 0, 0),
         A(10, 255, 255, 255), A(10, 255, 255, 255), 5},
        {"class A, /24 first", A(10, 1, 2, 3), A(255, 255, 255, 0), A(255, 0, 0, 0), A(10, 0, 0, 0),
         A(10, 1, 2, 0), A(10, 1, 2, 255), A(10, 255, 255, 255), 7, false},
        {"class B, no mask", A(172, 16, 5, 4), 0, A(255, 255, 0, 0), A(172, 16, 0, 0), A(172, 16, 0, 0),
         A(172, 16, 255, 255), A(172, 16, 255, 255), 6},
        {"class C, no mask", A(192, 0, 2, 7), 0, A(255, 255, 255, 0), A(192, 0, 2, 0), A(192, 0, 2, 0),
         A(192, 0, 2, 255), A(192, 0, 2, 255), 7},
        {"class C, supernet", A(192, 0, 2, 7), A(255, 255, 0, 0), A(255, 255, 0, 0), A(192, 0, 0, 0),
         A(192, 0, 0, 0), A(192, 0, 255, 255), A(192, 0, 255, 255), 6},
    };
    for (const auto& c : cases) {
        inet_if* f = make_inet_if("ex0");
        if (c.subnetmask != 0) {
            // The mask takes effect at the next address set; with an address already there
            // its old prefix route must not be left behind.
            if (c.address_first) {
                ASSERT_EQ(set_address(f, c.addr), 0) << c.name;
            }
            ASSERT_EQ(set_netmask(f, c.subnetmask), 0) << c.name;
        }
        ASSERT_EQ(set_address(f, c.addr), 0) << c.name;
        in_ifaddr* ia = first_address(f);
        ASSERT_NE(ia, nullptr);
        EXPECT_EQ(ia->ia_netmask, c.netmask) << c.name;
        EXPECT_EQ(ia->ia_net, c.net) << c.name;
        EXPECT_EQ(ia->ia_subnet, c.subnet) << c.name;
        // On a broadcast interface this field holds the subnet's broadcast address.
        EXPECT_EQ(ia->ia_dstaddr.sin_addr.s_addr, c.bcast) << c.name;
        EXPECT_EQ(ia->ia_netbroadcast.s_addr, c.netbcast) << c.name;
        EXPECT_EQ(ia->ia_sockmask.sin_len, c.socklen) << c.name;
        EXPECT_EQ(in_ifaddr_lookup(c.addr), ia) << c.name;
        rtentry* rt = route_to(c.addr);
        ASSERT_NE(rt, nullptr) << c.name;
        EXPECT_EQ(rt->rt_ifa, &ia->ia_ifa) << c.name;
        EXPECT_TRUE(ia->ia_ifa.ifa_flags & IFA_ROUTE) << c.name;
        spl_guard s(IPL_SOFTNET);
        // The next case makes another interface named ex0 and expects the address list to start
        // empty, so each case removes its own address and route.
        in_purgeif(&f->ifp);
        EXPECT_EQ(route_to(c.addr), nullptr) << c.name << ": the prefix route goes with the address";
        EXPECT_EQ(in_ifaddr_lookup(c.addr), nullptr) << c.name;
        EXPECT_TRUE(in_ifaddr_list.empty()) << c.name << ": one record only";
    }
}

TEST_F(in_fixture, prefix_route_is_handed_to_the_second_address) {
    inet_if* a = make_inet_if("ex0");
    inet_if* b = make_inet_if("ex1");
    ASSERT_EQ(add_address(a, A(192, 0, 2, 1), 24), 0);
    ASSERT_EQ(add_address(b, A(192, 0, 2, 2), 24), 0) << "the same prefix is not added twice";
    in_ifaddr* ia = first_address(a);
    in_ifaddr* ib = first_address(b);
    // The flag marks the address that owns the prefix route. Of several addresses in one prefix
    // just one carries it.
    EXPECT_TRUE(ia->ia_ifa.ifa_flags & IFA_ROUTE);
    EXPECT_FALSE(ib->ia_ifa.ifa_flags & IFA_ROUTE);
    EXPECT_EQ(route_to(A(192, 0, 2, 99))->rt_ifa, &ia->ia_ifa);

    // A third address of the prefix, after the one that owns the route.
    inet_if* c = make_inet_if("ex2");
    ASSERT_EQ(add_address(c, A(192, 0, 2, 3), 24), 0);
    EXPECT_FALSE(first_address(c)->ia_ifa.ifa_flags & IFA_ROUTE);

    in_aliasreq del{};
    del.ifra_addr = sa_in(A(192, 0, 2, 1));
    // Removing the owner must not cut off the subnet. The route passes to the second interface's
    // address, which comes before the third's.
    ASSERT_EQ(in_control(nullptr, SIOCDIFADDR, &del, &a->ifp, curproc), 0);
    rtentry* rt = route_to(A(192, 0, 2, 99));
    ASSERT_NE(rt, nullptr) << "the subnet stays reachable";
    EXPECT_EQ(rt->rt_ifa, &ib->ia_ifa);
    EXPECT_EQ(rt->rt_ifp, &b->ifp);
    EXPECT_TRUE(ib->ia_ifa.ifa_flags & IFA_ROUTE);
    EXPECT_EQ(first_address(a), nullptr);

    // A round trip through another mask hands the route on to the third address, so that the
    // owner now comes after an address that does not own it.
    ASSERT_EQ(add_address(b, A(192, 0, 2, 2), 25), 0);
    ASSERT_EQ(add_address(b, A(192, 0, 2, 2), 24), 0);
    in_ifaddr* ic = first_address(c);
    EXPECT_FALSE(ib->ia_ifa.ifa_flags & IFA_ROUTE);
    EXPECT_TRUE(ic->ia_ifa.ifa_flags & IFA_ROUTE);
    ASSERT_EQ(add_address(a, A(192, 0, 2, 1), 24), 0) << "the owner is found behind the one that is not";
    EXPECT_FALSE(first_address(a)->ia_ifa.ifa_flags & IFA_ROUTE);
    EXPECT_EQ(route_to(A(192, 0, 2, 99))->rt_ifa, &ic->ia_ifa);
}

TEST_F(in_fixture, in_broadcast_cases) {
    inet_if* f = make_inet_if("ex0");
    inet_if* p = make_inet_if("pp0", IFF_UP | IFF_POINTOPOINT);
    ASSERT_EQ(add_address(f, A(10, 1, 2, 3), 24), 0);
    ASSERT_EQ(add_address(p, A(10, 9, 0, 1), 32, A(10, 9, 0, 2)), 0);
    struct bcast_case { const char* name; uint32_t addr; ifnet* ifp; int zero_on, zero_off; };
    const bcast_case cases[] = {
        {"all ones", A(255, 255, 255, 255), &p->ifp, 1, 1},
        {"all zeros", A(0, 0, 0, 0), &p->ifp, 1, 1},
        {"subnet broadcast", A(10, 1, 2, 255), &f->ifp, 1, 1},
        {"network broadcast", A(10, 255, 255, 255), &f->ifp, 1, 1},
        {"subnet number", A(10, 1, 2, 0), &f->ifp, 1, 0},
        {"network number", A(10, 0, 0, 0), &f->ifp, 1, 0},
        {"own address", A(10, 1, 2, 3), &f->ifp, 0, 0},
        {"another host", A(10, 1, 2, 4), &f->ifp, 0, 0},
        {"subnet broadcast on a point-to-point link", A(10, 1, 2, 255), &p->ifp, 0, 0},
    };
    for (const auto& c : cases) {
        ip_hostzerobroadcast = 1;
        EXPECT_EQ(in_broadcast(in_addr{c.addr}, c.ifp), c.zero_on) << c.name;
        ip_hostzerobroadcast = 0;
        EXPECT_EQ(in_broadcast(in_addr{c.addr}, c.ifp), c.zero_off) << c.name;
    }
    // Back to the default for the check below.
    ip_hostzerobroadcast = 1;

    // An address whose own host part is all ones is still not a broadcast address of its
    // interface.
    inet_if* g = make_inet_if("ex2");
    ASSERT_EQ(add_address(g, A(172, 16, 255, 255), 16), 0);
    EXPECT_EQ(in_broadcast(in_addr{A(172, 16, 255, 255)}, &g->ifp), 0);
}

TEST_F(in_fixture, alias_request_with_empty_address_changes_only_the_mask) {
    inet_if* f = make_inet_if("ex0");
    ASSERT_EQ(add_address(f, A(10, 1, 2, 3), 8), 0);
    in_aliasreq r{};
    // The address part is still all zeros, so its family is 0 and the first request is refused.
    r.ifra_mask = sa_in(0);
    in_len2mask(&r.ifra_mask.sin_addr, 16);
    ASSERT_EQ(in_control(nullptr, SIOCAIFADDR, &r, &f->ifp, curproc), EAFNOSUPPORT)
        << "an alias request needs family 2";
    // Only the family and the address are filled in. The length stays 0, which marks the address
    // as not being replaced, so the request changes just the mask.
    r.ifra_addr.sin_family = AF_INET;      // the address, but length 0: keep it
    r.ifra_addr.sin_addr.s_addr = A(10, 1, 2, 3);
    ASSERT_EQ(in_control(nullptr, SIOCAIFADDR, &r, &f->ifp, curproc), 0);
    in_ifaddr* ia = first_address(f);
    EXPECT_EQ(ia->ia_addr.sin_addr.s_addr, A(10, 1, 2, 3));
    EXPECT_EQ(ia->ia_subnetmask, A(255, 255, 0, 0));
    EXPECT_EQ(ia->ia_dstaddr.sin_addr.s_addr, A(10, 1, 255, 255));
    EXPECT_EQ(route_to(A(10, 2, 0, 1)), nullptr) << "the old /8 route went";
    EXPECT_NE(route_to(A(10, 1, 9, 9)), nullptr);

    in_aliasreq g{};
    g.ifra_addr = sa_in(A(10, 1, 2, 3));
    ASSERT_EQ(in_control(nullptr, SIOCGIFALIAS, &g, &f->ifp, curproc), 0);
    EXPECT_EQ(g.ifra_mask.sin_addr.s_addr, A(255, 255, 0, 0));
    EXPECT_EQ(g.ifra_dstaddr.sin_addr.s_addr, A(10, 1, 255, 255));
    g.ifra_addr = sa_in(A(10, 1, 2, 4));
    EXPECT_EQ(in_control(nullptr, SIOCGIFALIAS, &g, &f->ifp, curproc), EADDRNOTAVAIL);
}

TEST_F(in_fixture, address_list_requests_and_their_refusals) {
    inet_if* f = make_inet_if("ex0");
    auto lreq = [](uint32_t addr, uint32_t plen, uint32_t flags) {
        if_laddrreq r{};
        strlcpy(r.iflr_name, "ex0", sizeof r.iflr_name);
        sockaddr_in a = sa_in(addr);
        memcpy(&r.addr, &a, sizeof a);
        r.prefixlen = plen;
        r.flags = flags;
        return r;
    };
    if_laddrreq add = lreq(A(192, 0, 2, 5), 24, 0);
    // The refused request must add nothing. The same request is then sent with privilege.
    nettest::as_user([&] { EXPECT_EQ(in_control(nullptr, SIOCALIFADDR, &add, &f->ifp, curproc), EPERM); });
    ASSERT_EQ(in_control(nullptr, SIOCALIFADDR, &add, &f->ifp, curproc), 0);
    if_laddrreq big = lreq(A(192, 0, 2, 6), 33, 0);
    EXPECT_EQ(in_control(nullptr, SIOCALIFADDR, &big, &f->ifp, curproc), EINVAL);

    // Without the prefix flag the request asks for the interface's first address, whatever address
    // it carries itself.
    if_laddrreq get = lreq(0, 0, 0);
    ASSERT_EQ(in_control(nullptr, SIOCGLIFADDR, &get, &f->ifp, curproc), 0);
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&get.addr)->sin_addr.s_addr, A(192, 0, 2, 5));
    EXPECT_EQ(get.prefixlen, 24u);

    struct del_case { const char* name; if_laddrreq r; int want; };
    const del_case cases[] = {
        {"not on the interface", lreq(A(192, 0, 2, 9), 0, 0), EADDRNOTAVAIL},
        {"prefix with host bits", lreq(A(192, 0, 2, 5), 24, IFLR_PREFIX), EINVAL},
        {"prefix of no address", lreq(A(198, 51, 100, 0), 24, IFLR_PREFIX), EADDRNOTAVAIL},
        {"prefix of the address", lreq(A(192, 0, 2, 0), 24, IFLR_PREFIX), 0},
    };
    // Each case is copied because in_control takes a pointer to a request it may write to.
    for (auto c : cases) EXPECT_EQ(in_control(nullptr, SIOCDLIFADDR, &c.r, &f->ifp, curproc), c.want) << c.name;
    EXPECT_EQ(first_address(f), nullptr);
}

TEST_F(in_fixture, driver_refusal_restores_the_old_address) {
    inet_if* f = make_inet_if("ex0");
    ASSERT_EQ(set_address(f, A(10, 0, 0, 1)), 0);
    // From here on the fixture's driver answers SIOCSIFADDR with this error. By then in_control
    // has begun to change the address, so the record, the address lookup and the route all have to
    // return to the old value.
    f->ioctl_result = EINVAL;
    EXPECT_EQ(set_address(f, A(10, 0, 0, 2)), EINVAL);
    in_ifaddr* ia = first_address(f);
    EXPECT_EQ(ia->ia_addr.sin_addr.s_addr, A(10, 0, 0, 1));
    EXPECT_EQ(in_ifaddr_lookup(A(10, 0, 0, 1)), ia);
    EXPECT_EQ(in_ifaddr_lookup(A(10, 0, 0, 2)), nullptr);
    EXPECT_NE(route_to(A(10, 0, 0, 1)), nullptr) << "the old route stays";

    // A refused first address leaves no empty record behind.
    inet_if* g = make_inet_if("ex1");
    g->ioctl_result = EIO;
    // Both ways of giving an interface its first address are tried, the alias request and the
    // plain set, since either could leave a record behind.
    EXPECT_EQ(add_address(g, A(10, 1, 0, 1), 16), EIO);
    EXPECT_EQ(set_address(g, A(10, 1, 0, 1)), EIO);
    EXPECT_EQ(in_ifp_first_addr(&g->ifp), nullptr);
    // The list must hold the first interface's record and nothing after it.
    EXPECT_EQ(in_ifaddr_list.first, ia);
    EXPECT_EQ(in_ifaddr_tailq::next(ia), nullptr);

    nettest::as_user([&] { EXPECT_EQ(set_address(f, A(10, 0, 0, 3)), EPERM); });
    ifreq r{};
    EXPECT_EQ(in_control(nullptr, SIOCGIFDSTADDR, &r, &f->ifp, curproc), EINVAL) << "not point-to-point";
    ASSERT_EQ(in_control(nullptr, SIOCGIFBRDADDR, &r, &f->ifp, curproc), 0);
    EXPECT_EQ(satosin(&r.ifru_addr)->sin_addr.s_addr, A(10, 255, 255, 255));
}

TEST_F(in_fixture, memberships_are_shared_and_joined_for_all_hosts) {
    inet_if* f = make_inet_if("ex0");
    ASSERT_EQ(add_address(f, A(10, 0, 0, 1), 8), 0);
    in_ifaddr* ia = first_address(f);
    ASSERT_NE(ia->ia_allhosts, nullptr) << "a multicast interface joins 224.0.0.1";
    EXPECT_EQ(ia->ia_allhosts->inm_refcount, 1u);
    spl_guard s(IPL_SOFTNET);
    in_addr allhosts{A(224, 0, 0, 1)};
    // The group is already joined on this interface, so the same record comes back with its count
    // raised from 1 to 2. One leave takes it back to 1 and the record stays.
    in_multi* again = in_addmulti(&allhosts, &f->ifp);
    EXPECT_EQ(again, ia->ia_allhosts);
    EXPECT_EQ(again->inm_refcount, 2u);
    in_delmulti(again);
    EXPECT_EQ(in_lookup_multi(A(224, 0, 0, 1), &f->ifp), ia->ia_allhosts) << "one leave keeps it";

    f->multi_result = EINVAL;
    in_addr g{A(239, 1, 1, 1)};
    EXPECT_EQ(in_addmulti(&g, &f->ifp), nullptr) << "the driver refused the group";
    EXPECT_EQ(in_lookup_multi(A(239, 1, 1, 1), &f->ifp), nullptr);
}

TEST_F(in_fixture, predicates) {
    struct fwd_case { uint32_t addr; int want; };
    const fwd_case fwd[] = {
        {A(10, 1, 1, 1), 1}, {A(0, 1, 2, 3), 0}, {A(127, 0, 0, 1), 0}, {A(224, 0, 0, 5), 0},
        {A(240, 0, 0, 1), 0}, {A(192, 0, 2, 1), 1}, {A(172, 16, 0, 1), 1},
    };
    for (const auto& c : fwd) EXPECT_EQ(in_canforward(in_addr{c.addr}), c.want) << in_fmtaddr(in_addr{c.addr});
    EXPECT_STREQ(in_fmtaddr(in_addr{A(192, 0, 2, 33)}), "192.0.2.33");
    for (int len : {0, 1, 7, 8, 13, 24, 31, 32}) {
        in_addr m;
        in_len2mask(&m, len);
        EXPECT_EQ(in_mask2len(&m), len);
        // For length 13 the shift is 19 and the mask is 255.248.0.0. Length 0 is handled apart
        // because shifting a 32-bit value by 32 is undefined in C++.
        EXPECT_EQ(m.s_addr, len == 0 ? 0u : htonl(~0u << (32 - len)));
    }

    // A record with a mask but no address yet makes nothing local.
    inet_if* pending = make_inet_if("ex9");
    ASSERT_EQ(set_netmask(pending, A(255, 255, 255, 0)), 0);
    EXPECT_EQ(in_localaddr(in_addr{A(10, 7, 7, 7)}), 0);
    EXPECT_EQ(in_localaddr(in_addr{A(0, 0, 0, 9)}), 0);

    inet_if* f = make_inet_if("ex0");
    ASSERT_EQ(add_address(f, A(10, 1, 2, 3), 24), 0);
    EXPECT_EQ(in_localaddr(in_addr{A(10, 7, 7, 7)}), 1) << "subnets of an attached network are local";
    ip_subnetsarelocal = 0;
    EXPECT_EQ(in_localaddr(in_addr{A(10, 7, 7, 7)}), 0);
    EXPECT_EQ(in_localaddr(in_addr{A(10, 1, 2, 7)}), 1);
    EXPECT_EQ(in_maxmtu, 1500);
}
}  // namespace
