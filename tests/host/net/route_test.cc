// The routing table: cloning on lookup, deleting a cloning route with its clones, adding over
// clones and static routes, references of deleted routes, redirects and route timers. The
// messages the changes announce are read from a routing socket.
#include "tests/host/net/if_fixture.h"

#include "core/time.h"

using namespace nettest;

namespace {
// The tests share one pattern: set up routes, drain the routing socket so, act, then compare the
// message types with the exact list expected. A missed drain would let the setup's messages count
// against the step under test.
class route_fixture : public routed_fixture {
protected:
    // The cloning route of 10/8 through the interface address.
    rtentry* add_cloning() {
        inaddr dst = in(10, 0, 0, 0), m = mask(8), gw = in(10, 0, 0, 1);
        rtentry* rt = nullptr;
        EXPECT_EQ(rtrequest_addrs(RTM_ADD_REQ, dst.sa(), gw.sa(), m.sa(), RTF_CLONING, &rt), 0);
        // Gives back the reference the add handed out. The pointer stays good because the table
        // still holds the route, but the caller owns no reference and must not free it.
        if (rt != nullptr) rtfree(rt);
        return rt;
    }
    std::vector<uint8_t> types(const std::vector<std::vector<uint8_t>>& msgs) {
        // Keeps the order of arrival, so comparing the list checks the sequence as well as the
        // kinds.
        std::vector<uint8_t> t;
        for (auto& m : msgs) t.push_back(rtm_of(m)->rtm_type);
        return t;
    }
};

TEST_F(route_fixture, a_lookup_clones_a_host_route_once_and_reuses_it) {
    rtentry* parent = add_cloning();
    (void)route_messages(so);
    inaddr host = in(10, 0, 0, 5);
    // The second argument of 1 asks for a clone, and for an RTM_MISS when nothing matches. Tests
    // that merely want to know whether a route is there pass 0, which does neither.
    rtentry* clone = rtalloc1(host.sa(), 1);
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone, parent);
    // RTF_CLONING is in the tested set but not in the expected value: a clone must not go on to
    // clone in its turn.
    EXPECT_EQ(clone->rt_flags & (RTF_CLONED | RTF_HOST | RTF_CLONING | RTF_UP), RTF_CLONED | RTF_HOST | RTF_UP);
    EXPECT_EQ(clone->rt_parent, parent);
    EXPECT_EQ(memcmp(rt_key(clone), host.sa(), 16), 0);
    EXPECT_EQ(clone->rt_ifa, ifa);
    auto msgs = route_messages(so);
    ASSERT_EQ(types(msgs), std::vector<uint8_t>{RTM_ADD});
    EXPECT_TRUE(rtm_of(msgs[0])->rtm_flags & RTF_DONE);
    EXPECT_TRUE(rtm_of(msgs[0])->rtm_flags & RTF_CLONED);

    rtentry* again = rtalloc1(host.sa(), 1);
    EXPECT_EQ(again, clone) << "the clone answers the second lookup";
    EXPECT_TRUE(route_messages(so).empty());
    // One reference for each of the two lookups; the table's own hold isn't counted.
    EXPECT_EQ(clone->rt_refcnt, 2);
    rtfree(again);
    rtfree(clone);

    inaddr miss = in(20, 0, 0, 1);
    EXPECT_EQ(rtalloc1(miss.sa(), 1), nullptr);
    EXPECT_EQ(types(route_messages(so)), std::vector<uint8_t>{RTM_MISS});
}

TEST_F(route_fixture, deleting_a_cloning_route_deletes_its_clones_first) {
    add_cloning();
    inaddr h1 = in(10, 0, 0, 5), h2 = in(10, 9, 9, 9);
    rtentry* c1 = rtalloc1(h1.sa(), 1);
    // The released clone stays in the table without a holder, so the delete meets one idle clone
    // and one in use.
    rtfree(c1);
    rtentry* c2 = rtalloc1(h2.sa(), 1);    // held across the delete
    (void)route_messages(so);
    inaddr dst = in(10, 0, 0, 0), m = mask(8);
    ASSERT_EQ(rtrequest_addrs(RTM_DELETE_REQ, dst.sa(), nullptr, m.sa(), 0, nullptr), 0);
    // Both messages are for the clones. rtrequest_addrs doesn't announce the route it was itself
    // asked to delete, just those that go as a consequence.
    EXPECT_EQ(types(route_messages(so)), (std::vector<uint8_t>{RTM_DELETE, RTM_DELETE}));
    EXPECT_EQ(rtalloc1(h1.sa(), 0), nullptr);
    // The held clone is out of the table and marked down, but its memory must remain for c2.
    // rttrash counts such entries, and the last rtfree brings both it and the pool back to the
    // start.
    EXPECT_FALSE(c2->rt_flags & RTF_UP);
    EXPECT_EQ(rttrash, 1) << "the held clone waits for its holder";
    EXPECT_EQ(rtentry_pool.pr_nout, base_out + 1);
    rtfree(c2);
    EXPECT_EQ(rttrash, 0);
    EXPECT_EQ(rtentry_pool.pr_nout, base_out);
}

TEST_F(route_fixture, adding_replaces_a_clone_but_not_a_static_route) {
    add_cloning();
    inaddr host = in(10, 0, 0, 5), gw = in(10, 0, 0, 1);
    // Creates the clone and drops its reference at once; it stays in the table for the add below
    // to run into.
    rtfree(rtalloc1(host.sa(), 1));
    (void)route_messages(so);
    rtentry* rt = nullptr;
    // The clone is removed to make room, which explains the lone RTM_DELETE; the static route's
    // own add sends no message at this level.
    ASSERT_EQ(rtrequest_addrs(RTM_ADD_REQ, host.sa(), gw.sa(), nullptr, RTF_HOST | RTF_STATIC, &rt), 0);
    EXPECT_FALSE(rt->rt_flags & RTF_CLONED);
    EXPECT_EQ(types(route_messages(so)), std::vector<uint8_t>{RTM_DELETE}) << "the clone went";
    rtfree(rt);
    EXPECT_EQ(rtrequest_addrs(RTM_ADD_REQ, host.sa(), gw.sa(), nullptr, RTF_HOST | RTF_STATIC, nullptr), EEXIST);
    // The two entries are the cloning route and the static one.
    EXPECT_EQ(rtentry_pool.pr_nout, base_out + 2) << "the failed entry was returned";
    inaddr far = in(20, 0, 0, 0), m = mask(8);
    EXPECT_EQ(rtrequest_addrs(RTM_ADD_REQ, far.sa(), far.sa(), m.sa(), 0, nullptr), ENETUNREACH)
        << "no interface address for the gateway";
    // Length 16 and address family 30, for which no routing table is set up, so the add stops
    // before any entry is made.
    sockaddr odd{16, 30, {}};
    EXPECT_EQ(rtrequest_addrs(RTM_ADD_REQ, &odd, gw.sa(), nullptr, RTF_HOST, nullptr), ESRCH) << "no table";
}

TEST_F(route_fixture, a_deleted_route_lives_until_its_last_holder) {
    inaddr dst = in(10, 1, 0, 0), m = mask(16), gw = in(10, 0, 0, 1);
    ASSERT_EQ(rtrequest_addrs(RTM_ADD_REQ, dst.sa(), gw.sa(), m.sa(), 0, nullptr), 0);
    inaddr host = in(10, 1, 2, 3);
    rtentry* a = rtalloc1(host.sa(), 0);
    rtentry* b = rtalloc1(host.sa(), 0);
    ASSERT_EQ(a, b);
    // The entry leaves the table while a and b still point to it. Each rtfree drops one reference,
    // and the second returns the memory.
    ASSERT_EQ(rtrequest_addrs(RTM_DELETE_REQ, dst.sa(), nullptr, m.sa(), 0, nullptr), 0);
    rtfree(a);
    EXPECT_EQ(rtentry_pool.pr_nout, base_out + 1) << "one holder left";
    rtfree(b);
    EXPECT_EQ(rtentry_pool.pr_nout, base_out);
    EXPECT_EQ(hosted::expect_panic([] { rtfree(nullptr); }), "rtfree");

    // A route taken from a delete's result slot carries no reference of its own.
    ASSERT_EQ(rtrequest_addrs(RTM_ADD_REQ, dst.sa(), gw.sa(), m.sa(), 0, nullptr), 0);
    rtentry* gone = nullptr;
    ASSERT_EQ(rtrequest_addrs(RTM_DELETE_REQ, dst.sa(), nullptr, m.sa(), 0, &gone), 0);
    hosted::console_clear();
    // There is no reference to drop, so the count goes below zero; rtfree reports that and keeps
    // the memory. That is why gone can still be read and repaired below.
    rtfree(gone);
    char want[64];
    snprintf(want, sizeof want, "rtfree: %p not freed (neg refs)\n", static_cast<void*>(gone));
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr(want));
    EXPECT_EQ(rtentry_pool.pr_nout, base_out + 1) << "not freed";
    gone->rt_refcnt = 1;                   // put right by hand, so the test ends clean
    // The closing rtfree takes one off rttrash, so the counter is raised here to balance it.
    ++rttrash;
    rtfree(gone);
    EXPECT_EQ(rtentry_pool.pr_nout, base_out);
}

TEST_F(route_fixture, redirects_are_checked_and_always_reported) {
    inaddr net = in(30, 0, 0, 0), m = mask(8), router = in(10, 0, 0, 2);
    ASSERT_EQ(rtrequest_addrs(RTM_ADD_REQ, net.sa(), router.sa(), m.sa(), RTF_GATEWAY, nullptr), 0);
    (void)route_messages(so);
    struct redirect_case { const char* name; inaddr dst, gw, src; int flags, want; };
    const redirect_case cases[] = {
        {"gateway not on an attached network", in(30, 1, 1, 1), in(20, 0, 0, 1), router, 0, ENETUNREACH},
        {"not from the current gateway", in(30, 1, 1, 1), in(10, 0, 0, 3), in(10, 0, 0, 9), 0, EINVAL},
        {"to one of our own addresses", in(30, 1, 1, 1), in(10, 0, 0, 1), router, 0, EHOSTUNREACH},
        {"a route to an interface", in(10, 5, 5, 5), in(10, 0, 0, 3), in(10, 0, 0, 1), 0, EHOSTUNREACH},
        {"a host redirect", in(30, 1, 1, 1), in(10, 0, 0, 3), router, RTF_HOST, 0},
    };
    // The interface route of 10/8, so that the redirect case for it finds one.
    inaddr ten = in(10, 0, 0, 0), m8 = mask(8), own = in(10, 0, 0, 1);
    ASSERT_EQ(rtrequest_addrs(RTM_ADD_REQ, ten.sa(), own.sa(), m8.sa(), 0, nullptr), 0);
    (void)route_messages(so);
    // Counted from the present value; it must rise by one for each refused case and stay put for
    // the accepted one.
    uint64_t bad = rtstat.rts_badredirect;
    for (const auto& c : cases) {
        EXPECT_EQ(rtredirect(c.dst.sa(), c.gw.sa(), nullptr, c.flags, c.src.sa(), nullptr), c.want) << c.name;
        auto msgs = route_messages(so);
        ASSERT_EQ(types(msgs), std::vector<uint8_t>{RTM_REDIRECT}) << c.name;
        // The message carries the same error as the return value, so a listener on the socket
        // learns of refused redirects too.
        EXPECT_EQ(rtm_of(msgs[0])->rtm_errno, c.want) << c.name;
        EXPECT_EQ(rtm_of(msgs[0])->rtm_addrs, RTA_DST | RTA_GATEWAY | RTA_AUTHOR) << c.name;
        if (c.want != 0) ++bad;
        EXPECT_EQ(rtstat.rts_badredirect, bad) << c.name;
    }
    // The redirect met a network route, so a new host route was made for the one address and 30/8
    // kept its gateway.
    EXPECT_EQ(rtstat.rts_dynamic, 1u);
    inaddr host = in(30, 1, 1, 1);
    rtentry* rt = rtalloc1(host.sa(), 0);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->rt_flags & (RTF_HOST | RTF_GATEWAY | RTF_DYNAMIC), RTF_HOST | RTF_GATEWAY | RTF_DYNAMIC);
    EXPECT_EQ(memcmp(rt->rt_gateway, cases[4].gw.sa(), 16), 0);
    rtfree(rt);
}

// Never reset, so the timer test relies on being the first to use it.
int timer_calls;
void count_timer(rtentry*, rttimer*) { ++timer_calls; }

TEST_F(route_fixture, a_timer_fires_strictly_after_its_time) {
    // Timers hang on host routes (path MTU, link-layer entries): deletion by key alone.
    inaddr host = in(10, 1, 2, 3), gw = in(10, 0, 0, 1);
    rtentry* rt = nullptr;
    ASSERT_EQ(rtrequest_addrs(RTM_ADD_REQ, host.sa(), gw.sa(), nullptr, RTF_HOST, &rt), 0);
    // The clock is set by hand, so expiry depends on the values here and not on how long the test
    // takes.
    mono_time.tv_sec = 1000;
    rttimer_queue* q = rt_timer_queue_create(600);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(rt_timer_add(rt, count_timer, q), 0);
    ASSERT_EQ(rt_timer_add(rt, count_timer, q), 0) << "the same function replaces its timer";
    EXPECT_EQ(rt_timer_count(q), 1u);
    // Started at 1000 with a timeout of 600, the timer is due at 1600 but fires only once the
    // clock has passed that, at 1601.
    mono_time.tv_sec = 1600;
    rt_timer_timer(nullptr);
    EXPECT_EQ(timer_calls, 0) << "at start + timeout it has not expired";
    mono_time.tv_sec = 1601;
    rt_timer_timer(nullptr);
    EXPECT_EQ(timer_calls, 1);
    EXPECT_EQ(rt_timer_count(q), 0u);

    // Without a function an expired timer deletes its route.
    ASSERT_EQ(rt_timer_add(rt, nullptr, q), 0);
    // The reference from the add is dropped before the timer runs, so the delete on expiry also
    // frees the entry and the pool count returns to base_out.
    rtfree(rt);
    // This timer started at 1601 and is due at 2201, so 2202 is the first second at which it may
    // fire.
    mono_time.tv_sec = 2202;
    rt_timer_timer(nullptr);
    EXPECT_EQ(rtalloc1(host.sa(), 0), nullptr);
    EXPECT_EQ(rtentry_pool.pr_nout, base_out);
    rt_timer_queue_destroy(q, 0);
    // Destroying the queue doesn't release its storage, which is left to the caller.
    free(q, M_ROUTETBL);
}
}  // namespace

namespace {
TEST_F(route_fixture, an_address_route_is_added_announced_and_deleted_through_its_address) {
    fake_if* ptp = make_if("pp0", IFF_UP | IFF_POINTOPOINT);
    inaddr peer = in(192, 168, 9, 2);
    ifaddr* pifa = add_addr(ptp, in(192, 168, 9, 1), -1, &peer);
    // Only the new interface is announced; giving it an address sends nothing until rtinit runs.
    EXPECT_EQ(types(route_messages(so)), std::vector<uint8_t>{RTM_IFANNOUNCE});
    ASSERT_EQ(rtinit(pifa, RTM_ADD_REQ, RTF_UP | RTF_HOST), 0);
    auto msgs = route_messages(so);
    // The address is announced before its route, and on deletion the order is reversed: the route
    // goes first, then the address.
    ASSERT_EQ(types(msgs), (std::vector<uint8_t>{RTM_NEWADDR, RTM_ADD}));
    EXPECT_EQ(msgs[0].size(), sizeof(ifa_msghdr) + 16 + 20 + 16) << "address, link address, destination";
    rtentry* rt = rtalloc1(peer.sa(), 0);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->rt_ifa, pifa);
    EXPECT_EQ(rt->rt_ifp, &ptp->ifp);
    EXPECT_EQ(pifa->ifa_refcnt, 2) << "the list and the route";
    rtfree(rt);
    // A delete through another address of the same destination is refused.
    ifaddr* other = add_addr(ptp, in(192, 168, 9, 7), -1, &peer);
    // The route to the peer belongs to pifa, and the refusal keeps one address from taking away a
    // route set up through another. The delete through pifa right after shows that the route was
    // still there.
    EXPECT_EQ(rtinit(other, RTM_DELETE_REQ, RTF_HOST), EHOSTUNREACH);
    ASSERT_EQ(rtinit(pifa, RTM_DELETE_REQ, RTF_HOST), 0);
    EXPECT_EQ(types(route_messages(so)), (std::vector<uint8_t>{RTM_DELETE, RTM_DELADDR}));
    EXPECT_EQ(pifa->ifa_refcnt, 1);
    EXPECT_EQ(rtentry_pool.pr_nout, base_out);
    remove_addr(ptp, other);
    remove_addr(ptp, pifa);
}

TEST_F(route_fixture, detaching_an_interface_deletes_its_routes) {
    inaddr dst = in(10, 1, 0, 0), m = mask(16), gw = in(10, 0, 0, 1);
    ASSERT_EQ(rtrequest_addrs(RTM_ADD_REQ, dst.sa(), gw.sa(), m.sa(), 0, nullptr), 0);
    (void)route_messages(so);
    if_flags_set(&ex->ifp, IFF_UP);
    remove_addr(ex, ifa);                  // as the Internet protocols' purge would
    // A reference of the test's own. Deleting the route during the detach gives back the route's
    // hold, and ifa must stay valid until the IFAFREE at the end.
    IFAREF(ifa);                           // the route still holds the address
    if_detach(&ex->ifp);
    inaddr host = in(10, 1, 2, 3);
    EXPECT_EQ(rtalloc1(host.sa(), 0), nullptr);
    EXPECT_EQ(rtentry_pool.pr_nout, base_out);
    auto msgs = route_messages(so);
    ASSERT_FALSE(msgs.empty());
    // The departure has to be the last message, after whatever the route deletions announced.
    EXPECT_EQ(rtm_of(msgs.back())->rtm_type, RTM_IFANNOUNCE);
    EXPECT_EQ(reinterpret_cast<const if_announcemsghdr*>(msgs.back().data())->ifan_what, IFAN_DEPARTURE);
    IFAFREE(ifa);
}
}  // namespace

namespace {
TEST_F(route_fixture, an_add_that_runs_out_of_memory_leaves_nothing_behind) {
    inaddr dst = in(10, 1, 0, 0), m = mask(17), gw = in(10, 0, 0, 1), host = in(10, 1, 2, 3);
    int failures = 0;
    // Round n makes the nth allocation of the add fail. Each failed round must leave the table as
    // it was, so the next starts from the same state; the loop ends when n is past the last
    // allocation and the add succeeds.
    for (int n = 1;; ++n) {
        nettest::fail_nowait(n);
        int error = rtrequest_addrs(RTM_ADD_REQ, dst.sa(), gw.sa(), m.sa(), 0, nullptr);
        if (!nettest::failure_injected()) {
            EXPECT_EQ(error, 0);
            break;
        }
        ++failures;
        EXPECT_EQ(error, ENOBUFS) << "allocation " << n << " failed";
        EXPECT_EQ(rtalloc1(host.sa(), 0), nullptr) << n;
        EXPECT_EQ(rtentry_pool.pr_nout, base_out) << n;
        // The half-built entry must also give back its hold on the interface address, leaving the
        // count at the 1 it started with.
        EXPECT_EQ(ifa->ifa_refcnt, 1) << n;
    }
    EXPECT_GE(failures, 3) << "the entry, its key storage and the new mask";
    nettest::fail_nowait(0);
    // The entry from the round that succeeded is still in place, so the same add is now refused as
    // a duplicate.
    EXPECT_EQ(rtrequest_addrs(RTM_ADD_REQ, dst.sa(), gw.sa(), m.sa(), 0, nullptr), EEXIST);
}
}  // namespace

namespace {
TEST_F(route_fixture, a_redirect_for_a_host_route_changes_its_gateway) {
    inaddr host = in(30, 1, 1, 1), router = in(10, 0, 0, 2), better = in(10, 0, 0, 3);
    ASSERT_EQ(rtrequest_addrs(RTM_ADD_REQ, host.sa(), router.sa(), nullptr, RTF_HOST | RTF_GATEWAY, nullptr), 0);
    rtentry* rt = nullptr;
    // The existing route is already for this one host, so its gateway is changed in place. That
    // counts as rts_newgateway and not as rts_dynamic, unlike a redirect that meets a network
    // route.
    ASSERT_EQ(rtredirect(host.sa(), better.sa(), nullptr, RTF_HOST, router.sa(), &rt), 0);
    ASSERT_NE(rt, nullptr);
    EXPECT_TRUE(rt->rt_flags & RTF_MODIFIED);
    EXPECT_EQ(memcmp(rt->rt_gateway, better.sa(), 16), 0);
    EXPECT_EQ(rtstat.rts_newgateway, 1u);
    EXPECT_EQ(rtstat.rts_dynamic, 0u);
    rtfree(rt);
    // The stale gateway's redirect is refused now, unless it comes marked done.
    EXPECT_EQ(rtredirect(host.sa(), router.sa(), nullptr, RTF_HOST, router.sa(), nullptr), EINVAL);
    EXPECT_EQ(rtredirect(host.sa(), router.sa(), nullptr, RTF_HOST | RTF_DONE, router.sa(), nullptr), 0);
}

TEST_F(route_fixture, a_route_cache_keeps_a_usable_route) {
    inaddr dst = in(10, 1, 0, 0), m = mask(16), gw = in(10, 0, 0, 1);
    ASSERT_EQ(rtrequest_addrs(RTM_ADD_REQ, dst.sa(), gw.sa(), m.sa(), 0, nullptr), 0);
    route ro{};
    inaddr host = in(10, 1, 2, 3);
    memcpy(&ro.ro_dst, host.sa(), 16);
    rtalloc(&ro);
    ASSERT_NE(ro.ro_rt, nullptr);
    rtentry* first = ro.ro_rt;
    // The cached route is still up, so this call returns without another lookup. A second
    // reference here would leak, since the single rtfree below releases just one.
    rtalloc(&ro);
    EXPECT_EQ(ro.ro_rt, first);
    EXPECT_EQ(first->rt_refcnt, 1) << "a kept route takes no second reference";
    rtfree(ro.ro_rt);
}
}  // namespace
