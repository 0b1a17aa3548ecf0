// The encapsulation dispatcher: datagrams nobody claims go to raw sockets without an ICMP
// error, the best of address and function entries receives the datagram with its argument,
// ties keep the first found, and a second attach of the same addresses fails.
#include "tests/host/inet/inet_fixture.h"

#include "inet/ip_encap.h"
#include "inet/raw_ip.h"
#include "net/domain.h"

using namespace inettest;

namespace {
const uint32_t us = A(10, 0, 0, 1), peer = A(10, 0, 0, 2);

// Holds two successive encap_getarg results for one datagram, so a test can check both the value
// delivered and what a second read yields.
struct got_input {
    void* arg;
    void* arg_again;
    int off, proto;
};
// Global because the input callback gets no pointer to the fixture. SetUp clears it, so indexes
// start from 0 in each test.
std::vector<got_input> inputs;
void record_input(mbuf* m, ...) {
    va_list ap;
    va_start(ap, m);
    // The variadic arguments carry no type information: they must be read as int, offset first and
    // protocol second, or the two values are swapped.
    const int off = va_arg(ap, int);
    const int proto = va_arg(ap, int);
    va_end(ap);
    // Read into a local before the record is built, and before m_freem releases the packet that
    // carries the argument.
    void* arg = encap_getarg(m);
    inputs.push_back({arg, encap_getarg(m), off, proto});
    m_freem(m);
}
protosw tunnel_sw{.pr_type = SOCK_RAW, .pr_domain = &inetdomain, .pr_protocol = IPPROTO_IPIP, .pr_flags = 0,
                  .pr_input = record_input, .pr_output = nullptr, .pr_ctlinput = nullptr,
                  .pr_ctloutput = nullptr, .pr_usrreq = nullptr, .pr_init = nullptr, .pr_fasttimo = nullptr,
                  .pr_slowtimo = nullptr, .pr_drain = nullptr, .pr_sysctl = nullptr};

// These matchers ignore the datagram and return a fixed priority. 64 equals what a full host pair
// scores (32 + 32), 65 is one above it, and 0 declines.
int prio32(mbuf*, int, int, void*) { return 32; }
int prio64(mbuf*, int, int, void*) { return 64; }
int prio65(mbuf*, int, int, void*) { return 65; }
int never(mbuf*, int, int, void*) { return 0; }

sockaddr* sa(sockaddr_in& s) { return reinterpret_cast<sockaddr*>(&s); }

class encap_fixture : public one_if_fixture {
protected:
    void SetUp() override {
        one_if_fixture::SetUp();
        inputs.clear();
    }
    void TearDown() override {
        // Each entry still listed must detach with 0, so a test that detaches one itself has to
        // erase it from the vector first.
        for (encaptab* ep : entries) EXPECT_EQ(encap_detach(ep), 0);
        entries.clear();
        EXPECT_TRUE(encaptab_list.empty());
        one_if_fixture::TearDown();
    }
    encaptab* func(encap_match_fn fn, void* arg, int proto = IPPROTO_IPIP) {
        encaptab* ep = encap_attach_func(AF_INET, proto, fn, &tunnel_sw, arg);
        // A refused attach returns null and is not recorded, which keeps TearDown from detaching
        // it.
        if (ep != nullptr) entries.push_back(ep);
        return ep;
    }
    // The local end is passed as source and the remote end as destination, the reverse of an
    // arriving datagram: host_pair(us, peer) matches one sent from peer to us. The all-ones masks
    // make both addresses match exactly.
    encaptab* host_pair(uint32_t mine, uint32_t yours, void* arg) {
        sockaddr_in s = sa_in(mine), d = sa_in(yours), sm = sa_in(0xffffffff), dm = sa_in(0xffffffff);
        encaptab* ep = encap_attach(AF_INET, IPPROTO_IPIP, sa(s), sa(sm), sa(d), sa(dm), &tunnel_sw, arg);
        if (ep != nullptr) entries.push_back(ep);
        return ep;
    }
    void tunnelled(uint32_t src = peer, uint32_t dst = us) {
        dgram d;
        d.src = src;
        d.dst = dst;
        d.p = IPPROTO_IPIP;
        d.payload = dgram_bytes(dgram{});
        inject(build(d, &ex->ifp));
    }
    std::vector<encaptab*> entries;
    int a = 1, b = 2, c = 3;
};

TEST_F(encap_fixture, unclaimed_datagrams_go_to_raw_sockets_without_an_error) {
    tunnelled();
    EXPECT_TRUE(icmp_errors().empty()) << "IP-in-IP has a kernel handler: no protocol unreachable";
    EXPECT_EQ(ipstat.ips_noproto, 0u);
    socket* ipip = inet_socket(SOCK_RAW, IPPROTO_IPIP);
    socket* any = inet_socket(SOCK_RAW, 0);
    open.push_back(ipip);
    open.push_back(any);
    tunnelled();
    EXPECT_EQ(take_received(ipip).size(), 1u);
    EXPECT_EQ(take_received(any).size(), 1u);
    // A function entry that declines leaves it to raw sockets as well.
    func(never, &a);
    tunnelled();
    EXPECT_EQ(take_received(ipip).size(), 1u);
    EXPECT_TRUE(inputs.empty());
}

TEST_F(encap_fixture, the_highest_priority_wins_and_ties_keep_the_first) {
    func(prio32, &a);
    func(prio64, &b);
    tunnelled();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].arg, &b);
    EXPECT_EQ(inputs[0].arg_again, nullptr) << "the argument is taken off the packet";
    // 20 is the length of an IPv4 header without options, so the offset points at the inner
    // datagram.
    EXPECT_EQ(inputs[0].off, 20);
    EXPECT_EQ(inputs[0].proto, IPPROTO_IPIP);

    func(prio64, &c);                      // newest first on the list: wins the tie
    tunnelled();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[1].arg, &c);

    // A host-pair entry estimates 32 + 32 matched bits and is found before the functions.
    host_pair(us, peer, &a);
    tunnelled();
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[2].arg, &a);
    tunnelled(A(10, 0, 0, 3), us);         // another remote end: the functions again
    ASSERT_EQ(inputs.size(), 4u);
    EXPECT_EQ(inputs[3].arg, &c);
    func(prio65, &b);
    tunnelled();
    ASSERT_EQ(inputs.size(), 5u);
    EXPECT_EQ(inputs[4].arg, &b) << "strictly greater beats the address match";

    // Entries of another protocol are not asked.
    func(prio65, &c, IPPROTO_UDP);
    dgram d;
    d.src = peer;
    d.p = IPPROTO_IPIP;
    mbuf* m = build(d, &ex->ifp);
    EXPECT_EQ(encap4_lookup(m, 20, IPPROTO_IPIP, ENCAP_INBOUND)->ep_arg, &b);
    // The lookup only selects an entry and leaves the packet with the caller, unlike the input
    // path, where record_input frees it.
    m_freem(m);
}

TEST_F(encap_fixture, attach_checks_and_duplicates) {
    ASSERT_NE(host_pair(us, peer, &a), nullptr);
    // The differing argument, &b instead of &a, does not make the entry distinct.
    EXPECT_EQ(host_pair(us, peer, &b), nullptr) << "same addresses and masks";
    ASSERT_NE(host_pair(us, A(10, 0, 0, 3), &b), nullptr);

    sockaddr_in s = sa_in(us), m = sa_in(0xffffffff);
    // A length of 8 is shorter than a sockaddr_in. The masks keep their proper length, so the
    // address length is what gets the attach refused.
    s.sin_len = 8;
    EXPECT_EQ(encap_attach(AF_INET, 4, sa(s), sa(m), sa(s), sa(m), &tunnel_sw, nullptr), nullptr);
    EXPECT_EQ(encap_attach_func(AF_INET, 4, nullptr, &tunnel_sw, nullptr), nullptr);
    EXPECT_EQ(encap_attach_func(AF_LOCAL, 4, prio32, &tunnel_sw, nullptr), nullptr);

    // Detached, the pair can be attached again; an unknown entry is refused.
    EXPECT_EQ(encap_detach(entries[0]), 0);
    // Drops the detached pointer so that TearDown does not detach it a second time.
    entries.erase(entries.begin());
    EXPECT_NE(host_pair(us, peer, &c), nullptr);
    encaptab bogus{};
    EXPECT_EQ(encap_detach(&bogus), ENOENT);
}
}  // namespace
