// The routing socket: request checks, privilege, the echo of each request, delivery by
// protocol and loopback, get replies longer than the request, address splitting, the
// interface messages and the routing sysctl.
#include "tests/host/net/if_fixture.h"

#include "net/raw_cb.h"
#include "net/unpcb.h"

using namespace nettest;

namespace {
// Most tests build a routing message as raw bytes, write it to the routing socket, and check the
// returned error and then the messages queued on the socket. Reading the messages also empties the
// queue, so a test drains it between steps whenever a later step counts what arrives. Routes added
// by one write are the state that later gets, deletes, changes and dumps in the same test work on.
// The remaining tests call the address splitter, the sysctl entries or the protocol's request
// entry directly.
constexpr uint32_t UBASE = 0x40000;

class rtsock_fixture : public routed_fixture {
protected:
    // The socket goes on the shared list of open sockets, so a test that closes it itself must
    // also take it off that list, as the delivery test does.
    socket* another(int protocol = 0) {
        socket* s = route_socket(protocol);
        open.push_back(s);
        return s;
    }
    // The mask is a local that ends with this call, so the returned bytes must hold their own copy
    // of it. The static flag set here is what the flag-filtered dump later looks for.
    std::vector<uint8_t> add_msg(inaddr dst, int bits, inaddr gw, int32_t seq = 0) {
        inaddr m = mask(bits);
        return route_msg(RTM_ADD, RTF_STATIC, {{RTAX_DST, dst.sa()}, {RTAX_GATEWAY, gw.sa()}, {RTAX_NETMASK, m.sa()}}, seq);
    }
};

TEST_F(rtsock_fixture, malformed_requests_are_refused_and_echoed_as_written) {
    inaddr dst = in(10, 1, 0, 0), gw = in(10, 0, 0, 1);
    std::vector<uint8_t> good = add_msg(dst, 16, gw);
    struct bad_case { const char* name; std::vector<uint8_t> msg; int want; };
    // Byte 0 is the low byte of the length, byte 2 the version and byte 3 the type, so this
    // message agrees with its own size and is refused although its length field is right.
    std::vector<uint8_t> short_msg(75, 0);
    short_msg[0] = 75;
    short_msg[2] = RTM_VERSION;
    short_msg[3] = RTM_ADD;
    std::vector<uint8_t> wrong_len = good;
    // The field now claims four bytes fewer than are written; nothing else in the message changes.
    wrong_len[0] = uint8_t(good.size() - 4);
    std::vector<uint8_t> v2 = good;
    v2[2] = 2;
    std::vector<uint8_t> missing = good;
    // Two more address bits are set but no bytes are appended, so the splitter reaches the end of
    // the data with bits still to serve.
    reinterpret_cast<rt_msghdr*>(missing.data())->rtm_addrs |= RTA_GENMASK | RTA_IFA;
    // This one splits without error, but there is no key to add a route under.
    std::vector<uint8_t> no_dst = route_msg(RTM_ADD, 0, {{RTAX_GATEWAY, gw.sa()}});
    const bad_case cases[] = {
        {"75 bytes", short_msg, EINVAL},
        {"length field differs", wrong_len, EINVAL},
        {"version 2", v2, EPROTONOSUPPORT},
        {"addresses announced but absent", missing, EINVAL},
        {"no destination", no_dst, EINVAL},
    };
    // The echo is drained in each pass, so exactly one message must belong to each case. Its size
    // is compared with the bytes written, not with the length field, which matters for the case
    // where the two differ.
    for (const auto& c : cases) {
        EXPECT_EQ(route_write(so, c.msg), c.want) << c.name;
        auto echo = route_messages(so);
        ASSERT_EQ(echo.size(), 1u) << c.name;
        EXPECT_EQ(echo[0].size(), c.msg.size()) << c.name;
    }
}

TEST_F(rtsock_fixture, adding_needs_privilege_a_gateway_and_a_new_route) {
    inaddr dst = in(10, 1, 0, 0), gw = in(10, 0, 0, 1);
    as_user([&] { EXPECT_EQ(route_write(so, add_msg(dst, 16, gw)), EACCES); });
    (void)route_messages(so);
    inaddr m = mask(16);
    // Destination and mask are present, so the missing gateway is what makes this an invalid
    // request.
    EXPECT_EQ(route_write(so, route_msg(RTM_ADD, 0, {{RTAX_DST, dst.sa()}, {RTAX_NETMASK, m.sa()}})), EINVAL);
    (void)route_messages(so);

    ASSERT_EQ(route_write(so, add_msg(dst, 16, gw, 41)), 0);
    auto echo = route_messages(so);
    ASSERT_GE(echo.size(), 1u);
    // The check accepts more than one message after a successful add and takes the last as the
    // echo. The sequence number 41 ties it to this request.
    const rt_msghdr* r = rtm_of(echo.back());
    EXPECT_EQ(r->rtm_type, RTM_ADD);
    EXPECT_TRUE(r->rtm_flags & RTF_DONE);
    EXPECT_EQ(r->rtm_pid, curproc->p_pid);
    EXPECT_EQ(r->rtm_seq, 41);
    EXPECT_EQ(r->rtm_errno, 0);

    // The same key and mask a second time. The error reaches the sender twice, as the result of
    // the write and in the echoed header, and the done flag stays clear.
    EXPECT_EQ(route_write(so, add_msg(dst, 16, gw, 42)), EEXIST);
    echo = route_messages(so);
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(rtm_of(echo[0])->rtm_errno, EEXIST);
    EXPECT_FALSE(rtm_of(echo[0])->rtm_flags & RTF_DONE);

    inaddr host = in(10, 1, 2, 3);
    as_user([&] { EXPECT_EQ(route_write(so, route_msg(RTM_GET, 0, {{RTAX_DST, host.sa()}})), 0); });
    echo = route_messages(so);
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(rtm_of(echo[0])->rtm_addrs, RTA_DST | RTA_GATEWAY | RTA_NETMASK);
}

TEST_F(rtsock_fixture, a_get_reply_longer_than_the_request_arrives_whole) {
    inaddr dst = in(10, 1, 0, 0), gw = in(10, 0, 0, 1), host = in(10, 1, 2, 3);
    ASSERT_EQ(route_write(so, add_msg(dst, 16, gw)), 0);
    (void)route_messages(so);
    std::vector<uint8_t> get = route_msg(RTM_GET, 0, {{RTAX_DST, host.sa()}});
    ASSERT_EQ(route_write(so, get), 0);
    auto reply = route_messages(so);
    ASSERT_EQ(reply.size(), 1u);
    // The request held the header and one 16-byte address. The reply carries 16 + 16 + 8 = 40
    // address bytes, 24 more than were written, so it cannot fit in the space of the request.
    const size_t want = sizeof(rt_msghdr) + 16 + 16 + 8;      // key, gateway, mask
    EXPECT_EQ(reply[0].size(), want);
    EXPECT_EQ(rtm_of(reply[0])->rtm_msglen, want);
    EXPECT_EQ(memcmp(reply[0].data() + sizeof(rt_msghdr), dst.sa(), 16), 0) << "the route's key";
    EXPECT_EQ(memcmp(reply[0].data() + sizeof(rt_msghdr) + 16, gw.sa(), 16), 0);

    // Asking for the interface adds its link address and the route's address.
    get = route_msg(RTM_GET, 0, {{RTAX_DST, host.sa()}, {RTAX_IFP, reinterpret_cast<sockaddr*>(ex->ifp.if_sadl)}});
    ASSERT_EQ(route_write(so, get), 0);
    reply = route_messages(so);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(rtm_of(reply[0])->rtm_addrs, RTA_DST | RTA_GATEWAY | RTA_NETMASK | RTA_IFP | RTA_IFA);
    EXPECT_EQ(rtm_of(reply[0])->rtm_index, ex->ifp.if_index);

    inaddr m = mask(16);
    // The delete names no gateway, yet its reply has one: it describes the route that was removed.
    ASSERT_EQ(route_write(so, route_msg(RTM_DELETE, 0, {{RTAX_DST, dst.sa()}, {RTAX_NETMASK, m.sa()}})), 0);
    reply = route_messages(so);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(rtm_of(reply[0])->rtm_addrs, RTA_DST | RTA_GATEWAY | RTA_NETMASK) << "reported as a get";
    EXPECT_EQ(route_write(so, route_msg(RTM_GET, 0, {{RTAX_DST, host.sa()}})), ESRCH);
}

TEST_F(rtsock_fixture, delivery_follows_the_protocol_word_and_the_loopback_option) {
    // This socket asks for one address family, while the fixture's socket takes every protocol.
    // The first counter covers both sockets, the second only this one.
    socket* inet_only = another(AF_INET);
    EXPECT_EQ(route_cb.any_count, 2);
    EXPECT_EQ(route_cb.ip_count, 1);
    inaddr dst = in(10, 1, 0, 0), gw = in(10, 0, 0, 1);
    ASSERT_EQ(route_write(so, add_msg(dst, 16, gw)), 0);
    {
        spl_guard s(IPL_NET);
        // Taking the interface down queues the interface-info message, and creating another
        // interface below queues the announcement. The expected list depends on this order.
        if_down(&ex->ifp);
    }
    fake_if* other = make_if("ex1");
    (void)other;
    std::vector<uint8_t> all, inet;
    for (auto& m : route_messages(so)) all.push_back(rtm_of(m)->rtm_type);
    for (auto& m : route_messages(inet_only)) inet.push_back(rtm_of(m)->rtm_type);
    EXPECT_EQ(all, (std::vector<uint8_t>{RTM_ADD, RTM_IFINFO, RTM_IFANNOUNCE}));
    EXPECT_EQ(inet, std::vector<uint8_t>{RTM_ADD}) << "interface messages carry protocol 0";

    // With loopback off the sender no longer sees its own request, but other listeners still get
    // their copy.
    so->so_options &= uint16_t(~SO_USELOOPBACK);
    inaddr dst2 = in(10, 2, 0, 0);
    ASSERT_EQ(route_write(so, add_msg(dst2, 16, gw)), 0);
    EXPECT_TRUE(route_messages(so).empty()) << "no echo to its sender";
    EXPECT_EQ(route_messages(inet_only).size(), 1u);
    EXPECT_EQ(soclose(inet_only), 0);
    // The socket was the last one pushed, so removing the last entry keeps a closed socket off the
    // list.
    open.pop_back();
    EXPECT_EQ(route_cb.ip_count, 0);
    inaddr dst3 = in(10, 3, 0, 0);
    ASSERT_EQ(route_write(so, add_msg(dst3, 16, gw)), 0);
    EXPECT_TRUE(route_messages(so).empty()) << "the only routing socket: nothing is sent back";
}

TEST_F(rtsock_fixture, interface_messages_carry_sign_extended_flags_and_the_statistics) {
    // The value needs more than 32 bits; a counter cut to 32 would come back as 0x22334455.
    ex->ifp.if_data.ifi_ipackets = 0x1122334455ull;
    // This flag is bit 15 of a 16-bit field. Widened to the message's 32-bit signed field, it
    // fills the upper half with ones. It must be set before the interface comes up, because that
    // step sends the message being checked.
    if_flags_set(&ex->ifp, IFF_MULTICAST);
    if_up(&ex->ifp);
    auto msgs = route_messages(so);
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0].size(), sizeof(if_msghdr));
    const auto* ifm = reinterpret_cast<const if_msghdr*>(msgs[0].data());
    EXPECT_EQ(ifm->ifm_type, RTM_IFINFO);
    EXPECT_EQ(uint32_t(ifm->ifm_flags) & 0xffff0000u, 0xffff0000u) << "0x8000 sign-extends";
    EXPECT_EQ(ifm->ifm_index, ex->ifp.if_index);
    uint64_t ipackets;
    // Reading at byte 48 of the raw message, instead of through the structure, pins the counter's
    // place in the layout that programs see.
    memcpy(&ipackets, msgs[0].data() + 48, 8);
    EXPECT_EQ(ipackets, 0x1122334455ull);
}

TEST_F(rtsock_fixture, addresses_split_exactly_with_an_unpadded_last_netmask) {
    inaddr dst = in(10, 1, 0, 0);
    // A full 16-byte destination is followed by a 5-byte mask, four leading bytes and one mask
    // byte of 0xff, with no padding to a multiple of four.
    std::vector<uint8_t> buf(16 + 5);
    memcpy(buf.data(), dst.sa(), 16);
    uint8_t m5[5] = {5, 0, 0, 0, 0xff};
    memcpy(buf.data() + 16, m5, 5);
    // The address bits and the length vary while the bytes stay the same. The result is 0 when
    // bits and bytes match exactly and 1 otherwise.
    auto split = [&](int addrs, size_t len) {
        rt_addrinfo info{};
        info.rti_addrs = addrs;
        const char* cp = reinterpret_cast<const char*>(buf.data());
        int r = rt_xaddrs(cp, cp + len, &info);
        return std::make_pair(r, info);
    };
    auto [ok, info] = split(RTA_DST | RTA_NETMASK, 21);
    EXPECT_EQ(ok, 0);
    // The splitter hands back pointers into the caller's buffer, so that buffer must outlive the
    // address table.
    EXPECT_EQ(info.rti_info[RTAX_NETMASK], reinterpret_cast<const sockaddr*>(buf.data() + 16));
    // The same five bytes read as a gateway need padding to 8, which would end at 24 in a 21-byte
    // message. Only a final netmask may stop short.
    EXPECT_EQ(split(RTA_DST | RTA_GATEWAY, 21).first, 1) << "an unpadded gateway";
    EXPECT_EQ(split(RTA_DST | RTA_NETMASK | RTA_GENMASK, 21).first, 1) << "a bit without data";
    EXPECT_EQ(split(RTA_DST, 21).first, 1) << "data left over";
    EXPECT_EQ(split(RTA_DST, 16).first, 0);
}

TEST_F(rtsock_fixture, sysctl_measures_with_room_and_dumps_routes_and_interfaces) {
    inaddr gw = in(10, 0, 0, 1);
    for (uint8_t n : {1, 2, 3}) ASSERT_EQ(route_write(so, add_msg(in(10, n, 0, 0), 16, gw)), 0);
    // Each entry is the header plus 76 bytes of addresses: destination 16, gateway 16, mask 8,
    // link address 20 and interface address 16.
    const int one = int(sizeof(rt_msghdr) + 16 + 16 + 8 + 20 + 16);   // and the link and route addresses
    int name[3] = {0, NET_RT_DUMP, 0};
    size_t len = 0;
    // Without a buffer the call only estimates the size needed, and the estimate is padded because
    // routes may be added before the real call.
    ASSERT_EQ(route_sysctl(name, 3, nullptr, &len, nullptr, 0), 0);
    EXPECT_EQ(len, size_t(3 * one * 11 / 10)) << "ten per cent of room for growth";

    hosted::user_memory_reset(UBASE, 0x1000);
    // The padding belongs to the estimate alone: a buffer of exactly three entries is enough, and
    // the length comes back as the bytes copied.
    len = 3 * one;
    ASSERT_EQ(route_sysctl(name, 3, reinterpret_cast<void*>(UBASE), &len, nullptr, 0), 0);
    EXPECT_EQ(len, size_t(3 * one));
    const auto* first = reinterpret_cast<const rt_msghdr*>(hosted::user_memory_ptr(UBASE, 256));
    EXPECT_EQ(first->rtm_type, RTM_GET);
    EXPECT_EQ(first->rtm_msglen, one);
    EXPECT_EQ(first->rtm_index, ex->ifp.if_index);

    // There is room for one entry and four bytes of the next. Entries are not split, so the
    // returned length covers the first one only.
    len = one + 4;
    EXPECT_EQ(route_sysctl(name, 3, reinterpret_cast<void*>(UBASE), &len, nullptr, 0), ENOMEM);
    EXPECT_EQ(len, size_t(one)) << "what fitted";

    int iflist[3] = {0, NET_RT_IFLIST, 0};
    len = 0x1000;
    ASSERT_EQ(route_sysctl(iflist, 3, reinterpret_cast<void*>(UBASE), &len, nullptr, 0), 0);
    EXPECT_EQ(len, sizeof(if_msghdr) + 20 + sizeof(ifa_msghdr) + 16 + 8);
    int bad[3] = {0, 3, 0};
    EXPECT_EQ(route_sysctl(bad, 3, nullptr, &len, nullptr, 0), EINVAL);
    // Two name words are refused because the node needs all three: family, operation and argument.
    EXPECT_EQ(route_sysctl(name, 2, nullptr, &len, nullptr, 0), EINVAL);
    int v = 1;
    // Passing a new value fails, since the dump can only be read.
    EXPECT_EQ(route_sysctl(name, 3, nullptr, &len, &v, sizeof v), EPERM);
}

TEST_F(rtsock_fixture, raw_requests_answer_by_connection_state) {
    socket* s = nullptr;
    as_user([&] { EXPECT_EQ(socreate(AF_ROUTE, &s, SOCK_RAW, 0), 0) << "no privilege needed"; });
    open.push_back(s);
    EXPECT_TRUE(s->so_state & SS_ISCONNECTED);
    EXPECT_TRUE(s->so_options & SO_USELOOPBACK);
    // Requests go straight to the protocol at network software priority, so the answers are its
    // own and not those of the socket layer above it.
    auto req = [&](int r, mbuf* m, mbuf* nam) {
        spl_guard g(IPL_SOFTNET);
        return s->so_proto->pr_usrreq(s, r, m, nam, nullptr, curproc);
    };
    // One buffer serves first to receive the two address answers and then as the address of a
    // send. The test frees it itself, whereas the data chains given to the sends are left to the
    // call.
    mbuf* nam = m_get(M_WAIT, MT_SONAME);
    EXPECT_EQ(req(PRU_SOCKADDR, nullptr, nam), 0);
    EXPECT_EQ(nam->m_len, 2);
    EXPECT_EQ(mtod<uint8_t>(nam)[1], AF_ROUTE);
    EXPECT_EQ(req(PRU_PEERADDR, nullptr, nam), 0);
    EXPECT_EQ(req(PRU_SEND, make_chain({4}, true), nam), EISCONN) << "an address on a connected socket";
    m_freem(nam);
    EXPECT_EQ(req(PRU_CONTROL, nullptr, nullptr), EOPNOTSUPP);
    EXPECT_EQ(req(PRU_BIND, nullptr, nullptr), EOPNOTSUPP);
    EXPECT_EQ(req(PRU_SENSE, nullptr, nullptr), 0);
    EXPECT_EQ(req(PRU_SENDOOB, make_chain({4}, true), nullptr), EOPNOTSUPP);
}
}  // namespace

namespace {
TEST_F(rtsock_fixture, change_sets_gateway_and_metrics_and_lock_sets_locks) {
    inaddr dst = in(10, 1, 0, 0), m = mask(16), gw = in(10, 0, 0, 1), gw2 = in(10, 0, 0, 2);
    ASSERT_EQ(route_write(so, add_msg(dst, 16, gw)), 0);
    std::vector<uint8_t> change = route_msg(RTM_CHANGE, 0, {{RTAX_DST, dst.sa()}, {RTAX_GATEWAY, gw2.sa()}, {RTAX_NETMASK, m.sa()}});
    auto* h = reinterpret_cast<rt_msghdr*>(change.data());
    // This mask selects the metrics to take from the message. The packet count has no bit in it,
    // so the 99 below must leave the route's count at 0.
    h->rtm_inits = RTV_MTU | RTV_HOPCOUNT;
    h->rtm_rmx.rmx_mtu = 1400;
    h->rtm_rmx.rmx_hopcount = 3;
    h->rtm_rmx.rmx_locks = RTV_MTU;
    h->rtm_rmx.rmx_pksent = 99;            // never copied
    ASSERT_EQ(route_write(so, change), 0);
    inaddr host = in(10, 1, 2, 3);
    // The lookup returns a held entry, which stays valid across the lock request, so the same
    // pointer shows the effect of both writes. It is released once the last metric has been read.
    rtentry* rt = rtalloc1(host.sa(), 0);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(memcmp(rt->rt_gateway, gw2.sa(), 16), 0);
    EXPECT_EQ(rt->rt_rmx.rmx_mtu, 1400u);
    EXPECT_EQ(rt->rt_rmx.rmx_hopcount, 3u);
    EXPECT_EQ(rt->rt_rmx.rmx_pksent, 0u);
    EXPECT_EQ(rt->rt_rmx.rmx_locks, RTV_MTU);

    std::vector<uint8_t> lock = route_msg(RTM_LOCK, 0, {{RTAX_DST, dst.sa()}, {RTAX_NETMASK, m.sa()}});
    auto* l = reinterpret_cast<rt_msghdr*>(lock.data());
    // The first mask says which locks to touch, the second their new state. MTU is in the first
    // only and loses its lock; RTT is in both and gains one.
    l->rtm_inits = RTV_MTU | RTV_RTT;
    l->rtm_rmx.rmx_locks = RTV_RTT;
    ASSERT_EQ(route_write(so, lock), 0);
    EXPECT_EQ(rt->rt_rmx.rmx_locks, RTV_RTT) << "the MTU unlocked, the RTT locked";
    EXPECT_EQ(rt->rt_rmx.rmx_mtu, 1400u) << "lock sets no metric";
    rtfree(rt);
    as_user([&] { EXPECT_EQ(route_write(so, lock), EACCES); });
    std::vector<uint8_t> unknown = lock;
    // Byte 3 is the message type, and 9 is not one the socket handles.
    unknown[3] = 9;
    EXPECT_EQ(route_write(so, unknown), EOPNOTSUPP);
}
}  // namespace

namespace {
TEST_F(rtsock_fixture, a_request_without_memory_for_its_copy_is_echoed_as_written) {
    inaddr dst = in(10, 1, 0, 0), gw = in(10, 0, 0, 1);
    std::vector<uint8_t> msg = add_msg(dst, 16, gw);
    // The failure is armed just before the write and switched off before the echo is read, so it
    // can only hit the request. The check in between proves that the error came from it.
    fail_nowait(1);
    EXPECT_EQ(route_write(so, msg), ENOBUFS);
    EXPECT_TRUE(failure_injected());
    fail_nowait(0);
    auto echo = route_messages(so);
    ASSERT_EQ(echo.size(), 1u);
    // Byte for byte the same: with no copy to work on, neither the error nor the process id is
    // filled into the echo.
    EXPECT_EQ(echo[0], msg);
}
}  // namespace

namespace {
TEST_F(rtsock_fixture, the_local_domains_raw_entry_never_attaches) {
    protosw* raw = nullptr;
    // The entry has type 0, so it is found by walking the domain's protocol table.
    for (protosw* pr = unixdomain.dom_protosw; pr < unixdomain.dom_protoswNPROTOSW; ++pr)
        if (pr->pr_type == 0) raw = pr;
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->pr_usrreq, raw_usrreq);
    // A zeroed socket has no control block. Attaching therefore fails even with privilege, and
    // detaching is invalid.
    socket scratch{};
    scratch.so_proto = raw;
    as_user([&] { EXPECT_EQ(raw->pr_usrreq(&scratch, PRU_ATTACH, nullptr, nullptr, nullptr, curproc), EACCES); });
    EXPECT_EQ(raw->pr_usrreq(&scratch, PRU_ATTACH, nullptr, nullptr, nullptr, curproc), ENOBUFS);
    EXPECT_EQ(raw->pr_usrreq(&scratch, PRU_DETACH, nullptr, nullptr, nullptr, curproc), EINVAL);
    socket* s = nullptr;
    // Asking for type 0 through the normal call does not reach that entry either.
    EXPECT_EQ(socreate(AF_LOCAL, &s, 0, 0), EPROTONOSUPPORT);
}
}  // namespace

namespace {
TEST_F(rtsock_fixture, the_routing_dump_is_reached_through_the_net_node) {
    ASSERT_EQ(route_write(so, add_msg(in(10, 1, 0, 0), 16, in(10, 0, 0, 1))), 0);
    // The last three words are the family, operation and argument that the routing node takes when
    // called directly; the first two lead to it. The operation keeps only routes that have the
    // given flag.
    int name[5] = {AF_ROUTE, 0, AF_INET, NET_RT_FLAGS, RTF_STATIC};
    size_t len = 0;
    ASSERT_EQ(net_sysctl(name, 5, nullptr, &len, nullptr, 0, curproc), 0);
    EXPECT_GT(len, sizeof(rt_msghdr));
    name[4] = RTF_BLACKHOLE;
    len = 0;
    ASSERT_EQ(net_sysctl(name, 5, nullptr, &len, nullptr, 0, curproc), 0);
    EXPECT_EQ(len, 0u) << "no route has the flag";
}
}  // namespace
