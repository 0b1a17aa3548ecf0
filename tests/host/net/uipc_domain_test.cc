// Protocol lookups, control-event distribution, the protocol timers, the drain hook and the
// net sysctl node.
#include "tests/host/net/net_fixture.h"

#include "net/unpcb.h"

using namespace nettest;

namespace {
// Checks protocol lookup and event delivery from the caller's side, using the protocols that
// test_domains_attach registers and the UNIX domain. SetUp runs the base fixture before attaching
// them, so every test finds AF_TESTLOOKUP in place. Protocol hooks leave their traces in
// test_proto(), and the tests read its counters and its ctlinputs list after calling the
// distributing function or moving the clock.
class domain_test : public net_test {
protected:
    void SetUp() override {
        net_test::SetUp();
        test_domains_attach();
    }
};

TEST_F(domain_test, lookups) {
    // A want_protocol of -1 means the lookup must return null, and want_type is then not compared.
    struct proto_case { int family, protocol, type; int want_protocol; int want_type; };
    const proto_case cases[] = {
        {AF_TESTLOOKUP, 99, SOCK_RAW, 0, SOCK_RAW},         // the raw wildcard entry
        {AF_TESTLOOKUP, 1, SOCK_RAW, 1, SOCK_RAW},          // an exact raw match first
        {AF_TESTLOOKUP, 17, SOCK_DGRAM, 17, SOCK_DGRAM},
        {AF_TESTLOOKUP, 99, SOCK_DGRAM, -1, 0},             // no wildcard but for raw
        {AF_TESTLOOKUP, 17, SOCK_STREAM, -1, 0},
        {0, 0, SOCK_RAW, -1, 0},                            // family 0
        {77, 0, SOCK_RAW, -1, 0},                           // no such domain
    };
    for (const auto& c : cases) {
        protosw* pr = pffindproto(c.family, c.protocol, c.type);
        SCOPED_TRACE(testing::Message() << c.family << "/" << c.protocol << "/" << c.type);
        if (c.want_protocol < 0) {
            EXPECT_EQ(pr, nullptr);
        } else {
            ASSERT_NE(pr, nullptr);
            EXPECT_EQ(pr->pr_protocol, c.want_protocol);
            EXPECT_EQ(pr->pr_type, c.want_type);
        }
    }
    protosw* dg = pffindtype(AF_LOCAL, SOCK_DGRAM);
    ASSERT_NE(dg, nullptr);
    EXPECT_EQ(dg->pr_domain, &unixdomain);
    EXPECT_EQ(dg->pr_flags, PR_ATOMIC | PR_ADDR | PR_RIGHTS);
    EXPECT_EQ(pffindtype(AF_TESTLOOKUP, 0), nullptr);      // type-0 entries never match
    EXPECT_EQ(pffinddomain(AF_LOCAL), &unixdomain);
    EXPECT_STREQ(unixdomain.dom_name, "unix");
}

TEST_F(domain_test, socreate_uses_the_lookups) {
    socket* so = nullptr;
    // Protocol 17 exists in this family as a datagram entry, so asking for it as a stream finds
    // nothing.
    EXPECT_EQ(socreate(AF_TESTLOOKUP, &so, SOCK_STREAM, 17), EPROTONOSUPPORT);
    EXPECT_EQ(socreate(AF_TESTLOOKUP, &so, SOCK_RAW, 99), 0);
    EXPECT_EQ(so->so_proto->pr_protocol, 0);
    EXPECT_EQ(soclose(so), 0);
    // Protocol 0 leaves the choice to the socket type, which leads to the datagram entry with
    // protocol 17.
    EXPECT_EQ(socreate(AF_TESTLOOKUP, &so, SOCK_DGRAM, 0), 0);
    EXPECT_EQ(so->so_proto->pr_protocol, 17);
    EXPECT_EQ(soclose(so), 0);
    EXPECT_EQ(socreate(AF_TESTLOOKUP, &so, 0, 0), EPROTONOSUPPORT);   // the entry has no usrreq
}

TEST_F(domain_test, net_sysctl_dispatch) {
    // A name reads family, protocol, then words for the protocol's own hook. One or two words stop
    // short of a hook and give EISDIR, except under family 0, where {0, 5} succeeds.
    struct sysctl_case { std::vector<int> name; int want; };
    const sysctl_case cases[] = {
        {{2}, EISDIR},
        {{0, 5}, 0},
        {{7, 0, 1}, ENOPROTOOPT},
        {{AF_TESTLOOKUP, 0}, EISDIR},
        {{AF_TESTLOOKUP, 0, 7}, 0},                  // the entry's own hook
        {{AF_TESTLOOKUP, 0, 8}, EOPNOTSUPP},
        {{AF_TESTLOOKUP, 17, 1}, ENOPROTOOPT},       // no hook on that entry
    };
    // Each row is copied so that name.data() yields a writable int pointer.
    for (auto c : cases)
        EXPECT_EQ(net_sysctl(c.name.data(), static_cast<uint32_t>(c.name.size()), nullptr, nullptr,
                             nullptr, 0, nullptr), c.want) << c.name.size();
}

TEST_F(domain_test, control_events) {
    sockaddr sa{16, AF_TESTLOOKUP, {}};
    int param = 0;
    pfctlinput(3, &sa);                            // every protocol that has the hook
    EXPECT_EQ(test_proto().ctlinputs.size(), 2u);
    test_proto().ctlinputs.clear();
    pfctlinput2(5, &sa, &param);                   // only the address's family
    ASSERT_EQ(test_proto().ctlinputs.size(), 1u);
    EXPECT_EQ(test_proto().ctlinputs[0], (std::pair<int, void*>{5, &param}));
    // Without an address there is no family to select, so the count stays at 1.
    pfctlinput2(5, nullptr, &param);
    EXPECT_EQ(test_proto().ctlinputs.size(), 1u);
}

TEST_F(domain_test, header_sizes_after_start_up) {
    EXPECT_GE(max_linkhdr, 16);
    EXPECT_EQ(max_hdr, max_linkhdr + max_protohdr);
    EXPECT_EQ(max_datalen, MHLEN - max_hdr);
}

TEST_F(domain_test, timers_and_drain_reach_the_protocols) {
    // The two callouts were armed at start-up on an earlier test's wheel; arm them afresh.
    for (callout* c : {&pffasttimo_ch, &pfslowtimo_ch}) {
        // Saved before callout_init, because callout_reset must be given the same handler again.
        auto fn = c->c_func;
        ASSERT_NE(fn, nullptr);
        callout_init(c);
        callout_reset(c, 1, fn, nullptr);
    }
    hosted::clock_tick(1);
    EXPECT_EQ(test_proto().fasttimo_calls, 1);
    EXPECT_EQ(test_proto().slowtimo_calls, 1);
    // The handlers rearm themselves, the fast one after hz/5 ticks and the slow one after hz/2.
    // With hz at 100, both run at tick 1, the fast one again at 21, and the slow one at 51, within
    // the advance to 71.
    hosted::clock_tick(hz / 5);
    EXPECT_EQ(test_proto().fasttimo_calls, 2);
    EXPECT_EQ(test_proto().slowtimo_calls, 1);
    hosted::clock_tick(hz / 2);
    EXPECT_EQ(test_proto().slowtimo_calls, 2);

    // mbstat is global and keeps earlier counts, so only the difference is checked.
    uint32_t drains = mbstat.m_drain;
    m_reclaim(nullptr, 0);
    EXPECT_EQ(test_proto().drain_calls, 1);
    EXPECT_EQ(mbstat.m_drain, drains + 1);
}
}  // namespace
