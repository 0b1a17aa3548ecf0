// Internet protocol control blocks: anonymous ports counting down with wrap and exhaustion
// from a start each boot draws for itself,
// the reserved ranges, the reuse matrix, connect with its implicit bind, lookups where exact
// matches win, notification and the socket addresses.
#include "tests/host/inet/inet_fixture.h"

#include <set>

#include "core/hashinit.h"
#include "core/time.h"
#include "inet/in_pcb.h"
#include "inet/ip_var.h"

using namespace inettest;

namespace {
// Drives the control-block calls straight against a table of the fixture's own, with no protocol
// above them. A test attaches blocks to bare sockets with block(), moves them through bind and
// connect, and then reads the block's fields or asks the table's lookups. The base class comes up
// first, so that ex0 and its two addresses in 10/8 exist before a test binds to them. Teardown
// runs the other way: blocks, sockets, hash arrays, then the interfaces. Privilege is set by the
// process argument, where a null one has none.
class pcb_fixture : public inet_fixture {
protected:
    void SetUp() override {
        inet_fixture::SetUp();
        in_pcbinit(&table, 16, 16);
        // The search steps below the cursor before it tries a port, so the first anonymous bind in
        // a test gets 65534 and not 65535.
        table.inpt_lastport = 65535;       // the search from a known cursor: the range's top
        ex = make_inet_if("ex0");
        ASSERT_EQ(add_address(ex, A(10, 0, 0, 1), 8), 0);
        ASSERT_EQ(add_address(ex, A(10, 0, 0, 2), 8), 0);
    }
    void TearDown() override {
        // The blocks are linked into the table, so they are detached while its hash arrays still
        // exist. Some tests detach blocks themselves, as reuse_matrix does, and those sockets are
        // skipped.
        for (auto& s : sockets)
            if (s->so_pcb != nullptr) in_pcbdetach(sotoinpcb(s.get()));
        sockets.clear();
        hashfree(table.inpt_bindhashtbl, M_PCB);
        hashfree(table.inpt_connecthashtbl, M_PCB);
        inet_fixture::TearDown();
    }
    // The fixture owns the socket and the returned block belongs to that socket, so a test never
    // frees the socket. Each socket is allocated separately because the block refers to it by
    // address, which must not change when the vector grows.
    inpcb* block(int options = 0, uid_t uid = 0) {
        sockets.push_back(std::make_unique<socket>());
        socket* so = sockets.back().get();
        so->so_options = static_cast<int16_t>(options);
        so->so_uid = uid;
        EXPECT_EQ(in_pcballoc(so, &table), 0);
        return sotoinpcb(so);
    }
    // The address is in network order and the port in host order. The name mbuf stays the
    // caller's, so it is freed here whether the bind worked or not.
    int bind(inpcb* inp, uint32_t addr, uint16_t port, proc* p = curproc) {
        mbuf* nam = name(addr, port);
        int error = in_pcbbind(inp, nam, p);
        m_freem(nam);
        return error;
    }
    int connect(inpcb* inp, uint32_t addr, uint16_t port) {
        mbuf* nam = name(addr, port);
        int error = in_pcbconnect(inp, nam);
        m_freem(nam);
        return error;
    }
    // Builds a name of exactly sizeof(sockaddr_in) bytes, 16. Tests that want a malformed name
    // change the length or family afterwards.
    static mbuf* name(uint32_t addr, uint16_t port) {
        mbuf* nam = m_get(M_WAIT, MT_SONAME);
        sockaddr_in s = sa_in(addr, port);
        memcpy(mtod(nam), &s, sizeof s);
        nam->m_len = sizeof s;
        return nam;
    }
    static uint16_t lport(inpcb* inp) { return ntohs(inp->inp_lport); }

    inpcbtable table{};
    inet_if* ex = nullptr;
    std::vector<std::unique_ptr<socket>> sockets;
};

TEST_F(pcb_fixture, anonymous_ports_count_down_and_wrap) {
    inpcb* a = block();
    inpcb* b = block();
    // A null name asks for any address and any port. A null process is enough, because the
    // ordinary anonymous range needs no privilege.
    ASSERT_EQ(in_pcbbind(a, nullptr, nullptr), 0);
    ASSERT_EQ(in_pcbbind(b, nullptr, nullptr), 0);
    EXPECT_EQ(lport(a), 65534);
    EXPECT_EQ(lport(b), 65533);
    EXPECT_TRUE(a->inp_flags & INP_ANONPORT);
    EXPECT_EQ(a->inp_state, INP_BOUND);

    // With the cursor at 49153 the next port down is 49152, the bottom of the range. The bind
    // after that has nothing below it and goes on at 65535, which is still free because the first
    // two binds took 65534 and 65533.
    table.inpt_lastport = 49153;
    inpcb* c = block();
    inpcb* d = block();
    ASSERT_EQ(in_pcbbind(c, nullptr, nullptr), 0);
    ASSERT_EQ(in_pcbbind(d, nullptr, nullptr), 0);
    EXPECT_EQ(lport(c), 49152);
    EXPECT_EQ(lport(d), 65535) << "below the range the search wraps to its top";

    // Every port of a two-port range in use: no port, and the requested address is let go.
    ip_anonportmin = 60000;
    ip_anonportmax = 60001;
    // The two binds below take 60000 and then, after the wrap, 60001, so a third search comes back
    // round without a free port.
    table.inpt_lastport = 60001;
    ASSERT_EQ(in_pcbbind(block(), nullptr, nullptr), 0);
    ASSERT_EQ(in_pcbbind(block(), nullptr, nullptr), 0);
    inpcb* e = block();
    // The name carries a good address and port 0, so the failure comes only in the port search.
    // The block must then look as it did before the call: no address, no port, still attached.
    mbuf* nam = name(A(10, 0, 0, 1), 0);
    EXPECT_EQ(in_pcbbind(e, nam, curproc), EAGAIN);
    m_freem(nam);
    EXPECT_EQ(inp_laddr(e).s_addr, 0u);
    EXPECT_EQ(e->inp_lport, 0);
    EXPECT_EQ(e->inp_state, INP_ATTACHED);
}

// A table's first anonymous port: the search starts at a point of the range that the boot's
// clock picks, not at the top on every boot (the previous boot's first 4-tuples may still be
// in TIME_WAIT at their servers), and goes on downward from there as always.
TEST_F(pcb_fixture, each_boot_starts_the_anonymous_search_at_a_point_of_its_own) {
    // The clocks differ by single seconds, by microseconds alone (the second and fourth) and by a
    // whole day (the first and last, 86400 seconds apart), so a start that ignored either field
    // would show up as a repeat.
    const timeval boots[] = {
        {1798416000, 0}, {1798416001, 0}, {1798416002, 0}, {1798416001, 731}, {1798502400, 999999},
    };
    const timeval saved = time_of_day;
    // Equal starts collapse into one entry, so the final size equals the number of boots only if
    // no two of them agree.
    std::set<uint16_t> firsts;
    for (const timeval& boot : boots) {
        SCOPED_TRACE(boot.tv_sec);
        SCOPED_TRACE(boot.tv_usec);
        uint16_t first[2];
        // Each clock value is used twice with a new table, which shows that the start depends on
        // nothing left over from the previous round.
        for (int again = 0; again < 2; ++again) {
            time_of_day = boot;
            // Unlike the fixture's table, this one keeps the cursor that in_pcbinit gives it,
            // since that cursor is what is being tested.
            inpcbtable fresh{};
            in_pcbinit(&fresh, 16, 16);
            std::vector<socket> so(3);
            for (socket& s : so) ASSERT_EQ(in_pcballoc(&s, &fresh), 0);
            for (socket& s : so) ASSERT_EQ(in_pcbbind(sotoinpcb(&s), nullptr, nullptr), 0);
            const uint16_t a = lport(sotoinpcb(&so[0])), b = lport(sotoinpcb(&so[1])),
                           c = lport(sotoinpcb(&so[2]));
            EXPECT_GE(a, ip_anonportmin);
            EXPECT_LE(a, ip_anonportmax);
            // If the first port were 49152, the second would be 65535 and the third 65534. The
            // wrap has to be allowed for here because the start may fall anywhere in the range.
            EXPECT_EQ(b, a == ip_anonportmin ? ip_anonportmax : a - 1) << "downward from the start";
            EXPECT_EQ(c, b == ip_anonportmin ? ip_anonportmax : b - 1);
            first[again] = a;
            // These sockets and this table are local to the round, so the blocks must be detached
            // before the hash arrays are freed and both go out of scope.
            for (socket& s : so) in_pcbdetach(sotoinpcb(&s));
            hashfree(fresh.inpt_bindhashtbl, M_PCB);
            hashfree(fresh.inpt_connecthashtbl, M_PCB);
        }
        EXPECT_EQ(first[0], first[1]) << "the boot's clock alone picks the start";
        firsts.insert(first[0]);
    }
    time_of_day = saved;
    EXPECT_EQ(firsts.size(), std::size(boots)) << "every boot starts somewhere else";
}

TEST_F(pcb_fixture, reserved_ports_need_the_superuser) {
    inpcb* low = block();
    // The flag moves the search to the low range, 600 to 1023 in these tests. Both refusals must
    // leave the block unbound, or the privileged bind after them would fail. As in the ordinary
    // range, the first port is one below the top, 1022.
    low->inp_flags |= INP_LOWPORT;
    nettest::as_user([&] { EXPECT_EQ(in_pcbbind(low, nullptr, curproc), EACCES); });
    EXPECT_EQ(in_pcbbind(low, nullptr, nullptr), EACCES) << "no process, no privilege";
    ASSERT_EQ(in_pcbbind(low, nullptr, curproc), 0);
    EXPECT_EQ(lport(low), 1022);

    inpcb* web = block();
    nettest::as_user([&] { EXPECT_EQ(bind(web, 0, 80), EACCES); });
    EXPECT_EQ(bind(web, 0, 80, nullptr), EACCES);
    EXPECT_EQ(bind(web, 0, 80), 0);
    EXPECT_EQ(bind(web, 0, 81), EINVAL) << "already bound";
}

TEST_F(pcb_fixture, bind_refusals) {
    inpcb* a = block();
    EXPECT_EQ(bind(a, A(10, 9, 9, 9), 5000), EADDRNOTAVAIL) << "not an address of this host";
    mbuf* nam = name(A(10, 0, 0, 1), 5000);
    // One byte short of a sockaddr_in.
    nam->m_len = 15;
    EXPECT_EQ(in_pcbbind(a, nam, curproc), EINVAL);
    m_freem(nam);
    EXPECT_EQ(a->inp_state, INP_ATTACHED);
}

TEST_F(pcb_fixture, reuse_matrix) {
    constexpr int RA = SO_REUSEADDR, RP = SO_REUSEPORT;
    const uint32_t any = 0, h1 = A(10, 0, 0, 1), grp = A(239, 1, 2, 3);
    struct reuse_case {
        const char* name;
        int opt1; uint32_t addr1; uid_t uid1;
        int opt2; uint32_t addr2; uid_t uid2;
        int want;
    };
    const reuse_case cases[] = {
        {"same wildcard binding", 0, any, 0, 0, any, 0, EADDRINUSE},
        {"both reuse the port", RP, any, 0, RP, any, 0, 0},
        {"only the second reuses the port", 0, any, 0, RP, any, 0, EADDRINUSE},
        {"reuse-address alone is no sharing", RA, any, 0, RA, any, 0, EADDRINUSE},
        {"specific beside wildcard, reuse-address", 0, any, 0, RA, h1, 0, 0},
        {"specific beside wildcard, no options", 0, any, 0, 0, h1, 0, EADDRINUSE},
        {"wildcard beside specific, no options", 0, h1, 0, 0, any, 0, EADDRINUSE},
        {"two addresses of this host", 0, h1, 0, 0, A(10, 0, 0, 2), 0, 0},
        {"multicast, reuse-address on both", RA, grp, 0, RA, grp, 0, 0},
        {"multicast, no options", 0, grp, 0, 0, grp, 0, EADDRINUSE},
        {"another user beside a shared wildcard", RP, any, 100, RP, any, 101, 0},
        {"another user, specific beside wildcard", RA, any, 100, RA, h1, 101, EADDRINUSE},
        {"the same user, specific beside wildcard", RA, any, 100, RA, h1, 100, 0},
    };
    for (const auto& c : cases) {
        inpcb* a = block(c.opt1, c.uid1);
        inpcb* b = block(c.opt2, c.uid2);
        ASSERT_EQ(bind(a, c.addr1, 7000), 0) << c.name;
        EXPECT_EQ(bind(b, c.addr2, 7000), c.want) << c.name;
        // Both blocks go before the next case, so that port 7000 starts free each time.
        in_pcbdetach(a);
        in_pcbdetach(b);
    }
}

TEST_F(pcb_fixture, connect_selects_source_and_binds_first) {
    nettest::inet_table();
    inpcb* a = block();
    ASSERT_EQ(connect(a, A(0, 0, 0, 0), 9), 0);
    EXPECT_EQ(inp_faddr(a).s_addr, A(10, 0, 0, 1)) << "0.0.0.0 is the first address of this host";
    EXPECT_EQ(inp_laddr(a).s_addr, A(10, 0, 0, 1));
    EXPECT_EQ(lport(a), 65534) << "an unbound block is bound anonymously";
    EXPECT_EQ(a->inp_state, INP_CONNECTED);

    inpcb* b = block();
    EXPECT_EQ(connect(b, A(10, 0, 0, 5), 0), EADDRNOTAVAIL) << "port 0";
    ASSERT_EQ(bind(b, A(10, 0, 0, 1), 65534), EADDRINUSE) << "the first block holds the port";
    // The options are changed on sockets whose blocks already exist, and the same bind that was
    // just refused now succeeds, so the check reads the options at bind time from both sockets.
    b->inp_socket->so_options = SO_REUSEPORT;
    a->inp_socket->so_options = SO_REUSEPORT;
    ASSERT_EQ(bind(b, A(10, 0, 0, 1), 65534), 0);
    EXPECT_EQ(connect(b, A(10, 0, 0, 1), 9), EADDRINUSE) << "the same four values";
    ASSERT_EQ(connect(b, A(10, 0, 0, 1), 10), 0);
    // The foreign address and port come first in this lookup, then the local pair.
    EXPECT_EQ(in_pcblookup_connect(&table, in_addr{A(10, 0, 0, 1)}, htons(10), in_addr{A(10, 0, 0, 1)}, htons(65534)), b);

    inpcb* c = block();
    mbuf* nam = name(A(10, 0, 0, 5), 9);
    mtod<sockaddr_in>(nam)->sin_family = AF_LOCAL;
    EXPECT_EQ(in_pcbconnect(c, nam), EAFNOSUPPORT);
    m_freem(nam);

    // A block with the low-range flag cannot bind without a process: the connect fails with
    // that error instead of going out from port 0.
    c->inp_flags |= INP_LOWPORT;
    EXPECT_EQ(connect(c, A(10, 0, 0, 5), 9), EACCES);
    EXPECT_EQ(c->inp_lport, 0);
    EXPECT_EQ(c->inp_state, INP_ATTACHED);
    EXPECT_EQ(inp_faddr(c).s_addr, 0u);

    // Disconnecting drops the foreign half and keeps the local binding. The first block has the
    // same local address and port but is still connected, so the bind lookup finds this one.
    in_pcbdisconnect(b);
    EXPECT_EQ(b->inp_state, INP_BOUND);
    EXPECT_EQ(inp_faddr(b).s_addr, 0u);
    EXPECT_EQ(in_pcblookup_bind(&table, in_addr{A(10, 0, 0, 1)}, htons(65534)), b);
}

TEST_F(pcb_fixture, exact_lookups_win_over_wildcards) {
    inpcb* wild = block(SO_REUSEADDR);
    inpcb* exact = block(SO_REUSEADDR);
    ASSERT_EQ(bind(wild, 0, 53), 0);
    ASSERT_EQ(bind(exact, A(10, 0, 0, 2), 53), 0);
    EXPECT_EQ(in_pcblookup_bind(&table, in_addr{A(10, 0, 0, 2)}, htons(53)), exact);
    EXPECT_EQ(in_pcblookup_bind(&table, in_addr{A(10, 0, 0, 1)}, htons(53)), wild);
    EXPECT_EQ(in_pcblookup_bind(&table, in_addr{A(10, 0, 0, 1)}, htons(54)), nullptr);
    EXPECT_EQ(in_pcblookup_port(&table, in_addr{A(10, 0, 0, 2)}, htons(53), 1), exact);
    EXPECT_EQ(in_pcblookup_port(&table, in_addr{A(10, 0, 0, 1)}, htons(53), 0), nullptr)
        << "the wildcard binding needs a wildcard lookup";
    EXPECT_EQ(in_pcblookup_port(&table, in_addr{A(10, 0, 0, 1)}, htons(53), 1), wild);

    mbuf* nam = m_get(M_WAIT, MT_SONAME);
    in_setsockaddr(exact, nam);
    ASSERT_EQ(nam->m_len, 16);
    EXPECT_EQ(mtod<sockaddr_in>(nam)->sin_addr.s_addr, A(10, 0, 0, 2));
    EXPECT_EQ(ntohs(mtod<sockaddr_in>(nam)->sin_port), 53);
    EXPECT_EQ(mtod<sockaddr_in>(nam)->sin_family, AF_INET);
    m_freem(nam);
}

// The notify routine is a plain function pointer and cannot capture anything, so its calls are
// collected here. Tests clear the list before they count.
std::vector<std::pair<inpcb*, int>> notified;
void record_notify(inpcb* inp, int error) { notified.emplace_back(inp, error); }
// Frees the block in the middle of the table walk, so the walk must have taken the next link
// before it makes the call.
void detach_notify(inpcb* inp, int) { in_pcbdetach(inp); }

TEST_F(pcb_fixture, notify_reaches_exact_connections_only) {
    nettest::inet_table();
    inpcb* a = block();
    inpcb* b = block();
    inpcb* c = block();
    ASSERT_EQ(connect(a, A(10, 0, 0, 7), 9), 0);
    ASSERT_EQ(connect(b, A(10, 0, 0, 7), 10), 0);
    ASSERT_EQ(connect(c, A(10, 0, 0, 8), 9), 0);
    notified.clear();
    // The result is the number of blocks notified. Only the first agrees in all four values: the
    // second has another foreign port and the third another foreign address.
    EXPECT_EQ(in_pcbnotify(&table, in_addr{A(10, 0, 0, 7)}, htons(9), inp_laddr(a), a->inp_lport, ECONNREFUSED,
                           record_notify), 1);
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].first, a);
    EXPECT_EQ(in_pcbnotify(&table, in_addr{0}, htons(9), inp_laddr(a), a->inp_lport, 1, record_notify), 0);

    notified.clear();
    in_pcbnotifyall(&table, in_addr{A(10, 0, 0, 7)}, EHOSTUNREACH, record_notify);
    EXPECT_EQ(notified.size(), 2u);
    // A notify routine may free the block it is given.
    in_pcbnotifyall(&table, in_addr{A(10, 0, 0, 7)}, 0, detach_notify);
    int left = 0;
    for (inpcb* inp = table.inpt_queue.first; inp != nullptr; inp = inpcb_queue::next(inp)) ++left;
    EXPECT_EQ(left, 1);
}
}  // namespace

namespace {
TEST_F(pcb_fixture, cached_routes_and_their_events) {
    inpcb* a = block();
    inpcb* b = block();
    ASSERT_EQ(connect(a, A(10, 0, 0, 7), 9), 0);
    ASSERT_EQ(connect(b, A(10, 0, 0, 8), 9), 0);
    // A route a redirect made, to a's peer.
    sockaddr_in d = sa_in(A(10, 0, 0, 7)), gw = sa_in(A(10, 0, 0, 1));
    ASSERT_EQ(rtrequest_addrs(RTM_ADD_REQ, sintosa(&d), sintosa(&gw), nullptr,
                              RTF_UP | RTF_HOST | RTF_DYNAMIC, nullptr), 0);
    // Connect ran before the host route existed, so a route cached then would be the prefix route
    // and would hide the new one.
    in_rtchange(a, 0);                     // forget what connect cached
    rtentry* rt = in_pcbrtentry(a);
    ASSERT_NE(rt, nullptr);
    EXPECT_TRUE(rt->rt_flags & RTF_DYNAMIC);
    EXPECT_EQ(in_pcbrtentry(a), rt) << "cached";
    // For a route made by a redirect this both drops the cached pointer and deletes the route from
    // the table. The next lookup therefore falls back to the prefix route.
    in_losing(a);
    EXPECT_EQ(a->inp_route.ro_rt, nullptr);
    rt = in_pcbrtentry(a);
    ASSERT_NE(rt, nullptr);
    EXPECT_FALSE(rt->rt_flags & RTF_DYNAMIC) << "the redirect's route is gone from the table";
    in_losing(a);
    EXPECT_NE(in_pcbrtentry(a), nullptr) << "an ordinary route is only let go";

    // Both blocks must hold a route through ex0 at this point, the first from the check above and
    // the second from this one, or the null checks at the end would prove nothing.
    ASSERT_NE(in_pcbrtentry(b), nullptr);
    inet_if* other = make_inet_if("ex1");
    in_pcbpurgeif_routes(&table, &other->ifp);
    EXPECT_NE(b->inp_route.ro_rt, nullptr) << "another interface's departure";
    in_pcbpurgeif_routes(&table, &ex->ifp);
    EXPECT_EQ(a->inp_route.ro_rt, nullptr);
    EXPECT_EQ(b->inp_route.ro_rt, nullptr);
}

TEST_F(pcb_fixture, a_departing_interface_leaves_the_groups_joined_on_it) {
    inet_if* other = make_inet_if("ex1");
    ASSERT_EQ(add_address(other, A(192, 0, 2, 1), 24), 0);
    inpcb* a = block();
    auto join = [&](uint32_t group, uint32_t ifaddr) {
        mbuf* m = nettest::option_value(ip_mreq{{group}, {ifaddr}});
        int error = ip_ctloutput(PRCO_SETOPT, a->inp_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m);
        EXPECT_EQ(error, 0);
    };
    join(A(239, 0, 0, 1), A(10, 0, 0, 1));
    join(A(239, 0, 0, 2), A(192, 0, 2, 1));
    join(A(239, 0, 0, 3), A(10, 0, 0, 1));
    a->inp_moptions->imo_multicast_ifp = &ex->ifp;
    spl_guard s(IPL_SOFTNET);
    in_pcbpurgeif_multi(&table, &ex->ifp);
    // The first and third memberships were on ex0 and are gone. The middle one has to move down to
    // slot 0, since the array is kept without holes.
    ASSERT_EQ(a->inp_moptions->imo_num_memberships, 1);
    EXPECT_EQ(a->inp_moptions->imo_membership[0]->inm_ifp, &other->ifp);
    EXPECT_EQ(a->inp_moptions->imo_multicast_ifp, nullptr);
    EXPECT_EQ(in_lookup_multi(A(239, 0, 0, 1), &ex->ifp), nullptr);
}
}  // namespace
