// IGMP: the report schedule of a join, a join without its router record, suppression by
// another member's report, queries of both versions and their timers, the version-1 router
// fallback and its expiry, leaves, bad messages, and messages on a loopback interface.
#include "tests/host/inet/inet_fixture.h"

#include "inet/igmp_var.h"
#include "inet/in_cksum.h"
#include "inet/raw_ip.h"

using namespace inettest;

namespace {
const uint32_t group = A(239, 1, 2, 3), allhosts = A(224, 0, 0, 1);

class igmp_fixture : public one_if_fixture {
protected:
    void SetUp() override {
        one_if_fixture::SetUp();
        igmpstat = {};
        ex->sent.clear();
    }
    void TearDown() override {
        for (in_multi* inm : joined) in_delmulti(inm);
        joined.clear();
        while (router_info* rti = rti_head) {
            rti_head = rti->rti_next;
            free(rti, M_MRT);
        }
        igmp_timers_are_running = 0;
        one_if_fixture::TearDown();
    }
    in_multi* join(uint32_t g, inet_if* f = nullptr) {
        in_addr a{g};
        in_multi* inm = in_addmulti(&a, &(f != nullptr ? f : ex)->ifp);
        EXPECT_NE(inm, nullptr);
        if (inm != nullptr) joined.push_back(inm);
        return inm;
    }
    void leave(in_multi* inm) {
        std::erase(joined, inm);
        in_delmulti(inm);
    }
    // An IGMP message from another host.
    void receive(uint8_t type, uint8_t code, uint32_t grp, uint32_t dst, inet_if* f = nullptr,
                 bool bad_sum = false) {
        std::vector<uint8_t> msg = {type, code, 0, 0};
        msg.resize(8);
        memcpy(msg.data() + 4, &grp, 4);
        uint16_t sum = in_cksum_buf(msg.data(), 8);
        if (bad_sum) sum ^= 1;
        memcpy(msg.data() + 2, &sum, 2);
        dgram d;
        d.src = A(10, 0, 0, 2);
        d.dst = dst;
        d.p = IPPROTO_IGMP;
        d.ttl = 1;
        d.payload = msg;
        inject(build(d, &(f != nullptr ? f : ex)->ifp));
    }
    // Runs the fast timer n times; the reports sent meanwhile.
    std::vector<sent_packet> tick(int n) {
        ex->sent.clear();
        for (int i = 0; i < n; ++i) igmp_fasttimo();
        return std::move(ex->sent);
    }
    std::vector<in_multi*> joined;
};

struct igmp_seen {
    uint8_t type, code, ttl;
    uint32_t group, ip_dst;
};
igmp_seen parse(const sent_packet& p) {
    EXPECT_EQ(p.bytes.size(), 28u);
    const ip_header* ip = hdr(p.bytes);
    EXPECT_EQ(ip->ip_p, IPPROTO_IGMP);
    EXPECT_EQ(in_cksum_buf(p.bytes.data() + 20, 8), 0) << "message checksum";
    igmp_seen s{p.bytes[20], p.bytes[21], ip->ip_ttl, 0, ip->ip_dst.s_addr};
    memcpy(&s.group, p.bytes.data() + 24, 4);
    return s;
}

TEST_F(igmp_fixture, a_join_reports_at_once_and_again_after_a_delay) {
    in_multi* local = join(A(224, 0, 0, 5));
    EXPECT_TRUE(ex->sent.empty()) << "link-local groups are never reported";
    EXPECT_EQ(local->inm_timer, 0u);

    in_multi* inm = join(group);
    ASSERT_EQ(ex->sent.size(), 1u);
    const igmp_seen r = parse(ex->sent[0]);
    EXPECT_EQ(r.type, IGMP_v2_HOST_MEMBERSHIP_REPORT);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.ttl, 1);
    EXPECT_EQ(r.group, group);
    EXPECT_EQ(r.ip_dst, group);
    EXPECT_EQ(hdr(ex->sent[0].bytes)->ip_src.s_addr, A(10, 0, 0, 1)) << "output chose the interface address";
    EXPECT_EQ(igmpstat.igps_snd_reports, 1u);
    EXPECT_EQ(inm->inm_state, IGMP_DELAYING_MEMBER);
    const uint32_t t = inm->inm_timer;
    ASSERT_GE(t, 1u);
    ASSERT_LE(t, 50u) << "0.2 to 10 s";

    EXPECT_TRUE(tick(static_cast<int>(t) - 1).empty());
    std::vector<sent_packet> again = tick(1);
    ASSERT_EQ(again.size(), 1u) << "the repeat goes out when the timer runs out";
    EXPECT_EQ(parse(again[0]).type, IGMP_v2_HOST_MEMBERSHIP_REPORT);
    EXPECT_EQ(inm->inm_state, IGMP_IDLE_MEMBER);
    EXPECT_TRUE(tick(60).empty());
    EXPECT_EQ(igmp_timers_are_running, 0);

    // Idle: this host sent the last report, so leaving says so.
    leave(inm);
    ASSERT_EQ(ex->sent.size(), 1u);
    const igmp_seen l = parse(ex->sent[0]);
    EXPECT_EQ(l.type, IGMP_HOST_LEAVE_MESSAGE);
    EXPECT_EQ(l.ip_dst, group) << "leaves go to the group address";
}

// An interface's router record is allocated without waiting. A join whose allocation fails
// leaves the membership without one: its reports go out as toward a version-2 router, also
// after a version-1 query has made the interface's record, instead of following a null
// record. Each no-wait allocation of the join is failed in turn until one is the record's.
TEST_F(igmp_fixture, a_router_record_that_cannot_be_allocated_leaves_version_2_reports) {
    bool met = false;
    for (int n = 1; n <= 8 && !met; ++n) {
        SCOPED_TRACE(n);
        while (router_info* rti = rti_head) {
            rti_head = rti->rti_next;
            free(rti, M_MRT);
        }
        ex->sent.clear();
        nettest::fail_nowait(n);
        in_addr a{group};
        in_multi* inm = in_addmulti(&a, &ex->ifp);
        const bool failed = nettest::failure_injected();
        nettest::fail_nowait(0);
        if (inm == nullptr) continue;
        joined.push_back(inm);
        if (failed && inm->inm_rti == nullptr && rti_head == nullptr) {
            met = true;
            ASSERT_EQ(ex->sent.size(), 1u);
            EXPECT_EQ(parse(ex->sent[0]).type, IGMP_v2_HOST_MEMBERSHIP_REPORT);
            receive(IGMP_HOST_MEMBERSHIP_QUERY, 0, 0, allhosts);
            ASSERT_NE(rti_head, nullptr) << "the query made the interface's record";
            std::vector<sent_packet> later = tick(60);
            ASSERT_FALSE(later.empty());
            for (const sent_packet& r : later) EXPECT_EQ(parse(r).type, IGMP_v2_HOST_MEMBERSHIP_REPORT);
        }
        leave(inm);
    }
    EXPECT_TRUE(met) << "no join met a failed router record";
}

TEST_F(igmp_fixture, another_members_report_suppresses_ours_and_our_leave) {
    socket* raw = inet_socket(SOCK_RAW, IPPROTO_IGMP);
    open.push_back(raw);
    in_multi* inm = join(group);
    ex->sent.clear();
    receive(IGMP_v2_HOST_MEMBERSHIP_REPORT, 0, group, group);
    EXPECT_EQ(igmpstat.igps_rcv_reports, 1u);
    EXPECT_EQ(igmpstat.igps_rcv_ourreports, 1u);
    EXPECT_EQ(inm->inm_state, IGMP_LAZY_MEMBER);
    EXPECT_EQ(inm->inm_timer, 0u);
    EXPECT_TRUE(tick(60).empty());
    EXPECT_EQ(take_received(raw).size(), 1u) << "raw sockets see every valid message";
    leave(inm);
    EXPECT_TRUE(ex->sent.empty()) << "someone else reported last";

    // A version-1 report from another host puts a delaying member to sleep (no v1 router).
    inm = join(group);
    receive(IGMP_v1_HOST_MEMBERSHIP_REPORT, 0, group, group);
    EXPECT_EQ(inm->inm_state, IGMP_SLEEPING_MEMBER);
    (void)take_received(raw);
}

TEST_F(igmp_fixture, version_2_query_timers) {
    struct query_case { uint8_t max_resp; uint32_t lo, hi; };
    constexpr query_case cases[] = {{100, 1, 50}, {1, 1, 1}, {20, 1, 10}};
    in_multi* inm = join(group);
    for (const auto& c : cases) {
        for (int round = 0; round < 8; ++round) {
            inm->inm_state = IGMP_IDLE_MEMBER;
            inm->inm_timer = 0;
            receive(IGMP_HOST_MEMBERSHIP_QUERY, c.max_resp, 0, allhosts);
            EXPECT_EQ(inm->inm_state, IGMP_DELAYING_MEMBER);
            EXPECT_GE(inm->inm_timer, c.lo) << int(c.max_resp);
            EXPECT_LE(inm->inm_timer, c.hi) << int(c.max_resp);
        }
    }
    // A pending report sooner than the query asks for is kept.
    inm->inm_timer = 3;
    receive(IGMP_HOST_MEMBERSHIP_QUERY, 100, group, group);
    EXPECT_EQ(inm->inm_timer, 3u);
    // A query for another group leaves it alone; a sleeping member wakes up.
    in_multi* other = join(A(239, 9, 9, 9));
    inm->inm_state = IGMP_SLEEPING_MEMBER;
    inm->inm_timer = 0;
    receive(IGMP_HOST_MEMBERSHIP_QUERY, 100, A(239, 9, 9, 9), A(239, 9, 9, 9));
    EXPECT_EQ(other->inm_state, IGMP_DELAYING_MEMBER);
    EXPECT_EQ(inm->inm_state, IGMP_SLEEPING_MEMBER);
    receive(IGMP_HOST_MEMBERSHIP_QUERY, 100, group, group);
    EXPECT_EQ(inm->inm_state, IGMP_AWAKENING_MEMBER);
    EXPECT_EQ(inm->inm_timer, 0u);
    EXPECT_EQ(igmpstat.igps_rcv_queries, 8u * 3 + 3);
    EXPECT_EQ(igmpstat.igps_rcv_badqueries, 0u);
}

TEST_F(igmp_fixture, a_version_1_query_switches_to_version_1_reports_for_270_seconds) {
    in_multi* inm = join(group);
    (void)tick(60);                        // idle, timer 0
    receive(IGMP_HOST_MEMBERSHIP_QUERY, 0, 0, allhosts);
    ASSERT_NE(inm->inm_rti, nullptr);
    EXPECT_EQ(inm->inm_rti->rti_type, IGMP_v1_ROUTER);
    EXPECT_EQ(inm->inm_state, IGMP_DELAYING_MEMBER);
    EXPECT_GE(inm->inm_timer, 1u);
    EXPECT_LE(inm->inm_timer, 50u);
    std::vector<sent_packet> r = tick(50);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(parse(r[0]).type, IGMP_v1_HOST_MEMBERSHIP_REPORT);

    in_multi* other = join(A(239, 4, 5, 6));
    ASSERT_EQ(ex->sent.size(), 1u);
    EXPECT_EQ(parse(ex->sent[0]).type, IGMP_v1_HOST_MEMBERSHIP_REPORT) << "joins follow the router";
    ex->sent.clear();
    leave(inm);
    EXPECT_TRUE(ex->sent.empty()) << "version-1 routers get no leave";

    for (int i = 0; i < 539; ++i) igmp_slowtimo();
    EXPECT_EQ(other->inm_rti->rti_type, IGMP_v1_ROUTER);
    igmp_slowtimo();
    EXPECT_EQ(other->inm_rti->rti_type, IGMP_v2_ROUTER) << "270 s without version-1 queries";
    leave(other);
    ASSERT_EQ(ex->sent.size(), 1u);
    EXPECT_EQ(parse(ex->sent[0]).type, IGMP_HOST_LEAVE_MESSAGE);
}

TEST_F(igmp_fixture, bad_messages_are_counted_and_not_passed_on) {
    socket* raw = inet_socket(SOCK_RAW, IPPROTO_IGMP);
    open.push_back(raw);
    in_multi* inm = join(group);
    const uint32_t timer = inm->inm_timer;
    receive(IGMP_v2_HOST_MEMBERSHIP_REPORT, 0, A(239, 7, 7, 7), group);   // group is not the destination
    receive(IGMP_v1_HOST_MEMBERSHIP_REPORT, 0, A(10, 0, 0, 5), group);    // group is not multicast
    receive(IGMP_HOST_MEMBERSHIP_QUERY, 0, 0, group);       // v1 query not to all-hosts
    receive(IGMP_HOST_MEMBERSHIP_QUERY, 100, 0, A(10, 0, 0, 1));   // v2 query not multicast
    receive(IGMP_v2_HOST_MEMBERSHIP_REPORT, 0, group, group, nullptr, true);
    dgram d;
    d.src = A(10, 0, 0, 2);
    d.dst = group;
    d.p = IPPROTO_IGMP;
    d.payload = {IGMP_v2_HOST_MEMBERSHIP_REPORT, 0, 0, 0};
    inject(build(d, &ex->ifp));
    EXPECT_EQ(igmpstat.igps_rcv_total, 6u);
    EXPECT_EQ(igmpstat.igps_rcv_badreports, 2u);
    EXPECT_EQ(igmpstat.igps_rcv_badqueries, 2u);
    EXPECT_EQ(igmpstat.igps_rcv_badsum, 1u);
    EXPECT_EQ(igmpstat.igps_rcv_tooshort, 1u);
    EXPECT_TRUE(take_received(raw).empty());
    EXPECT_EQ(inm->inm_state, IGMP_DELAYING_MEMBER);
    EXPECT_EQ(inm->inm_timer, timer);
}

TEST_F(igmp_fixture, messages_on_a_loopback_interface_change_nothing) {
    inet_if* lo = make_inet_if("lo7", IFF_UP | IFF_LOOPBACK | IFF_MULTICAST);
    ASSERT_EQ(add_address(lo, A(127, 0, 0, 1), 8), 0);
    socket* raw = inet_socket(SOCK_RAW, IPPROTO_IGMP);
    open.push_back(raw);
    in_multi* inm = join(group, lo);
    EXPECT_TRUE(lo->sent.empty()) << "nothing is reported on loopback";
    EXPECT_EQ(inm->inm_state, IGMP_IDLE_MEMBER);
    receive(IGMP_HOST_MEMBERSHIP_QUERY, 100, 0, allhosts, lo);
    receive(IGMP_v2_HOST_MEMBERSHIP_REPORT, 0, group, group, lo);
    EXPECT_EQ(inm->inm_state, IGMP_IDLE_MEMBER);
    EXPECT_EQ(inm->inm_timer, 0u);
    EXPECT_EQ(take_received(raw).size(), 2u);
    leave(inm);
    EXPECT_TRUE(lo->sent.empty());
}
}  // namespace
