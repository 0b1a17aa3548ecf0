// Mbuf chain operations: the edge cases of each operation, shared storage, and every no-wait
// failure path freeing what it must (the fixture checks for leaks after each test).
#include "tests/host/net/net_fixture.h"

using namespace nettest;

namespace {
// Runs the mbuf operations on chains from make_chain, whose bytes follow a known pattern, and then
// compares contents, lengths, flags and sharing of storage. Two tables hold scenarios as closures:
// one covers edge cases, the other repeats each operation while fail_nowait makes a later
// allocation fail on each round. After every closure live_count must be zero, so a closure has to
// free whatever the operation left to it, on success and on failure alike. The remaining tests
// cover panics, external storage, type counters and the sysctl node, and they compare or put back
// global values that outlast a test.
class mbuf_test : public net_test {};

// Moves an mbuf's data `by` bytes further into its room, making leading space.
void shift_data(mbuf* m, int by) {
    // The old and new ranges may overlap, hence memmove, and the bytes must move before m_data
    // does. Nothing checks the room: the caller must make sure that m_len + by still fits, as 30 +
    // 100 does in an mbuf of 236.
    memmove(m->m_data + by, m->m_data, static_cast<size_t>(m->m_len));
    m->m_data += by;
}

int clusters_live() {
    int n = 0;
    std::string r = live_report();
    // Counts how often the word occurs in the report text, so the result depends on the report
    // naming each live cluster once.
    for (size_t p = r.find("cluster"); p != std::string::npos; p = r.find("cluster", p + 1)) ++n;
    return n;
}

TEST_F(mbuf_test, layout_sizes) {
    // Lengths used below rest on these sizes: 217 is MHLEN + 1, and 453 is MLEN + MHLEN + 1, the
    // first length that two small mbufs cannot hold.
    static_assert(MLEN == 236 && MHLEN == 216 && MINCLSIZE == 453 && sizeof(mbuf) == 256);
    mbuf* m = m_gethdr(M_WAIT, MT_DATA);
    EXPECT_EQ(M_TRAILINGSPACE(m), MHLEN);
    EXPECT_EQ(M_LEADINGSPACE(m), 0);
    EXPECT_EQ(m->m_pkthdr.aux, nullptr);
    MCLGET(m, M_WAIT);
    // MCLGET gives no result of its own; the flag tells whether a cluster was attached.
    ASSERT_TRUE(m->m_flags & M_EXT);
    EXPECT_EQ(M_TRAILINGSPACE(m), MCLBYTES);
    m_freem(m);
}

// The edge cases of the chain operations, one table.
struct edge_case {
    const char* name;
    // Must free every chain it made, since the loops check for leftovers straight after it
    // returns.
    std::function<void()> run;
};

TEST_F(mbuf_test, edge_cases) {
    const edge_case cases[] = {
        {"zero-length copy gives none and counts a copy failure", [] {
             mbuf* m = make_chain({50}, true);
             uint32_t before = mbstat.m_mcfail;
             EXPECT_EQ(m_copym_ref(m, 0, 0, M_WAIT), nullptr);
             EXPECT_EQ(mbstat.m_mcfail, before + 1);
             m_freem(m);
         }},
        {"a packet copy from 0 has length len and takes the aux chain", [] {
             mbuf* m = make_chain({100, 100}, true);
             mbuf* aux = m_aux_add(m, 18, 0x8100);
             ASSERT_NE(aux, nullptr);
             // 150 bytes are the whole first mbuf and 50 of the second.
             mbuf* c = m_copym_ref(m, 0, 150, M_WAIT);
             ASSERT_NE(c, nullptr);
             EXPECT_TRUE(c->m_flags & M_PKTHDR);
             EXPECT_EQ(c->m_pkthdr.len, 150);
             EXPECT_EQ(c->m_pkthdr.aux, aux);
             // The aux chain moves instead of being duplicated. It now belongs to c and goes away
             // with it, so a later lookup has to start from the copy.
             EXPECT_EQ(m->m_pkthdr.aux, nullptr);
             EXPECT_EQ(m_aux_find(c, 18, 0x8100), aux);
             EXPECT_EQ(chain_bytes(c), pattern(150));
             m_freem(m);
             m_freem(c);
         }},
        {"a copied cluster is shared until its last user is freed", [] {
             mbuf* m = make_chain({1000}, true, 7);
             mbuf* c = m_copym_ref(m, 10, M_COPYALL, M_WAIT);
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(c->m_ext.ext_buf, m->m_ext.ext_buf);
             EXPECT_EQ(M_TRAILINGSPACE(m), 0);   // shared: read-only
             EXPECT_EQ(clusters_live(), 1);
             m_freem(m);
             EXPECT_EQ(clusters_live(), 1);
             // The chain's pattern starts at 7 and the copy at offset 10, so its first byte is 17
             // and 990 bytes remain.
             EXPECT_EQ(chain_bytes(c), pattern(990, 17));
             EXPECT_GT(M_TRAILINGSPACE(c), 0);   // sole owner again: writable
             m_freem(c);
             EXPECT_EQ(clusters_live(), 0);
         }},
        {"auxiliary records are found by both tag words and deleted", [] {
             mbuf* m = make_chain({10}, true);
             mbuf* v = m_aux_add(m, 18, 0x8100);
             mbuf* e = m_aux_add(m, 2, 4);
             ASSERT_NE(v, nullptr);
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(m_aux_add(m, 18, 0x8100), v);    // the existing record
             EXPECT_EQ(m_aux_find(m, 2, 4), e);
             // Each word matches one of the two records, but no record has both.
             EXPECT_EQ(m_aux_find(m, 2, 0x8100), nullptr);
             m_aux_delete(m, v);
             EXPECT_EQ(m_aux_find(m, 18, 0x8100), nullptr);
             EXPECT_EQ(m_aux_find(m, 2, 4), e);
             mbuf* plain = make_chain({10}, false);
             EXPECT_EQ(m_aux_add(plain, 2, 4), nullptr);  // no packet header
             m_freem(plain);
             m_freem(m);                                 // frees the rest of the aux chain
         }},
        {"m_copypacket shares every cluster of the packet", [] {
             mbuf* m = make_chain({100, 1000, 1000}, true);
             mbuf* c = m_copypacket(m, M_WAIT);
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(c->m_pkthdr.len, 2100);
             EXPECT_EQ(c->m_next->m_ext.ext_buf, m->m_next->m_ext.ext_buf);
             // Four mbufs now refer to clusters, yet only two clusters exist; the 100-byte head
             // keeps its data inside the mbuf.
             EXPECT_EQ(clusters_live(), 2);
             EXPECT_EQ(chain_bytes(c), chain_bytes(m));
             m_freem(m);
             m_freem(c);
         }},
        {"m_dup copies cluster data into a cluster of its own", [] {
             mbuf* m = make_chain({600}, false, 3);
             mbuf* c = m_dup(m, 0, M_COPYALL, M_WAIT);
             ASSERT_NE(c, nullptr);
             // Unlike m_copym_ref, m_dup gives the copy storage that can be written without
             // changing the original.
             EXPECT_NE(c->m_ext.ext_buf, m->m_ext.ext_buf);
             EXPECT_EQ(chain_bytes(c), pattern(600, 3));
             EXPECT_EQ(clusters_live(), 2);
             m_freem(m);
             m_freem(c);
         }},
        {"m_pulldown gathers a range across mbufs", [] {
             mbuf* m = make_chain({100, 100, 100}, true);
             int off = -1;
             // Bytes 50 to 169 cross the mbuf boundary at 100. The answer has two parts: the mbuf
             // returned and, through off, where in its data the range begins.
             mbuf* n = m_pulldown(m, 50, 120, &off);
             ASSERT_NE(n, nullptr);
             std::vector<uint8_t> got(n->m_data + off, n->m_data + off + 120);
             EXPECT_EQ(got, pattern(120, 50));
             // The gathering may move mbuf boundaries, but the bytes of the whole chain must read
             // the same.
             EXPECT_EQ(chain_bytes(m), pattern(300));
             m_freem(m);
         }},
        {"m_pulldown of more than a cluster frees the chain", [] {
             mbuf* m = make_chain({1000, 1000, 1000}, true);
             // A null return means the chain has already been freed, so calling m_freem(m) here
             // would free it twice.
             EXPECT_EQ(m_pulldown(m, 0, 2049, nullptr), nullptr);
         }},
        {"m_pulldown inside a shared cluster copies instead of writing", [] {
             mbuf* m = make_chain({1000, 100}, true);
             mbuf* c = m_copym_ref(m, 0, M_COPYALL, M_WAIT);
             // Saves the entire cluster and not just the 1000 data bytes, so that a write into the
             // unused room behind them would show as well.
             std::vector<uint8_t> before(m->m_ext.ext_buf, m->m_ext.ext_buf + MCLBYTES);
             int off = 0;
             // The range takes the last 10 bytes of the shared cluster and 30 from the next mbuf.
             // Appending those 30 behind the 10 would write into storage that m still uses.
             mbuf* n = m_pulldown(c, 990, 40, &off);
             ASSERT_NE(n, nullptr);
             EXPECT_FALSE(n->m_data >= m->m_ext.ext_buf && n->m_data < m->m_ext.ext_buf + MCLBYTES);
             EXPECT_EQ(std::vector<uint8_t>(n->m_data + off, n->m_data + off + 40), pattern(40, 990 & 0xff));
             EXPECT_EQ(std::vector<uint8_t>(m->m_ext.ext_buf, m->m_ext.ext_buf + MCLBYTES), before);
             EXPECT_EQ(chain_bytes(c), pattern(1100));
             m_freem(c);
             m_freem(m);
         }},
        {"m_pulldown moves the head into the next mbuf's leading space only when it holds the rest", [] {
             mbuf* m = make_chain({40, 30}, false);
             shift_data(m->m_next, 100);   // leading space in the second mbuf
             // Bytes 20 to 49 are 20 from the first mbuf and 10 from the second. The second holds
             // all of the rest, so the 20 fit into its 100 bytes of leading space.
             mbuf* n = m_pulldown(m, 20, 30, nullptr);   // off unwanted: not in place
             ASSERT_NE(n, nullptr);
             EXPECT_EQ(std::vector<uint8_t>(n->m_data, n->m_data + 30), pattern(30, 20));
             EXPECT_EQ(chain_bytes(m), pattern(70));
             mbuf* k = make_chain({40, 10, 30}, false);
             shift_data(k->m_next, 100);
             // Of the 40 bytes, 20 lie in the first mbuf, 10 in the second and 10 in the third.
             // The second holds only half of the remaining 20, so its leading space alone does not
             // make the range contiguous.
             n = m_pulldown(k, 20, 40, nullptr);   // the tail spans two followers
             ASSERT_NE(n, nullptr);
             EXPECT_EQ(std::vector<uint8_t>(n->m_data, n->m_data + 40), pattern(40, 20));
             EXPECT_EQ(chain_bytes(k), pattern(80));
             m_freem(m);
             m_freem(k);
         }},
        {"oversized negative m_adj empties every mbuf and keeps them", [] {
             mbuf* m = make_chain({50, 60, 70}, true);
             m_adj(m, -1000);
             // The emptied mbufs stay linked, so code that walks a chain must cope with a length
             // of zero.
             EXPECT_EQ(chain_lens(m), (std::vector<int>{0, 0, 0}));
             EXPECT_EQ(m->m_pkthdr.len, 0);
             m_freem(m);
         }},
        {"m_adj trims head and tail and lowers the packet length", [] {
             mbuf* m = make_chain({50, 60, 70}, true);
             // 55 bytes use up the first mbuf and 5 of the second, leaving 55 there.
             m_adj(m, 55);
             EXPECT_EQ(chain_lens(m), (std::vector<int>{0, 55, 70}));
             // 80 bytes from the end are all 70 of the third mbuf and 10 of the second, so 45
             // remain, starting at pattern value 55.
             m_adj(m, -80);
             EXPECT_EQ(chain_lens(m), (std::vector<int>{0, 45, 0}));
             EXPECT_EQ(m->m_pkthdr.len, 45);
             EXPECT_EQ(chain_bytes(m), pattern(45, 55));
             m_freem(m);
         }},
        {"m_cat links when the data would exactly reach the end of the mbuf", [] {
             mbuf* m = make_chain({MLEN - 20}, false);
             mbuf* n = make_chain({20}, false);
             // 216 + 20 is exactly MLEN, and the copy is made only when the sum stays below it.
             // With MLEN - 21 the sum is 235, and the bytes are copied.
             m_cat(m, n);
             EXPECT_EQ(m->m_next, n);
             mbuf* k = make_chain({MLEN - 21}, false);
             // No other pointer to the appended chain is kept: m_cat takes it over, and must free
             // the mbuf once its bytes are copied.
             m_cat(k, make_chain({20}, false, 7));
             EXPECT_EQ(k->m_next, nullptr);
             EXPECT_EQ(k->m_len, MLEN - 1);
             m_freem(m);
             m_freem(k);
         }},
        {"m_split at the end of an mbuf without header allocates nothing", [] {
             mbuf* m = make_chain({100, 50}, false);
             mbuf* second = m->m_next;
             // Arms the very first no-wait allocation to fail, so the split can succeed only if it
             // never tries one; nowait_seen confirms that.
             fail_nowait(1);
             mbuf* t = m_split(m, 100, M_DONTWAIT);
             EXPECT_EQ(t, second);
             EXPECT_EQ(nowait_seen(), 0);
             // Disarms the failure, which would otherwise hit a later case.
             fail_nowait(0);
             EXPECT_EQ(m->m_next, nullptr);
             m_freem(m);
             m_freem(t);
         }},
        {"m_split of a packet inside a cluster shares it and splits the length", [] {
             mbuf* m = make_chain({1500}, true);
             mbuf* t = m_split(m, 1000, M_WAIT);
             ASSERT_NE(t, nullptr);
             EXPECT_EQ(m->m_pkthdr.len, 1000);
             EXPECT_EQ(t->m_pkthdr.len, 500);
             EXPECT_EQ(t->m_ext.ext_buf, m->m_ext.ext_buf);
             // 1000 & 0xff is 232, the start value that continues the pattern from offset 1000.
             EXPECT_EQ(chain_bytes(t), pattern(500, 1000 & 0xff));
             EXPECT_EQ(clusters_live(), 1);
             m_freem(m);
             m_freem(t);
         }},
        {"m_split of a packet beyond the chain fails and leaves it", [] {
             mbuf* m = make_chain({100}, true);
             // Here null leaves the chain with the caller, who still has to free it. m_pullup and
             // m_pulldown do the opposite.
             EXPECT_EQ(m_split(m, 101, M_WAIT), nullptr);
             EXPECT_EQ(m->m_pkthdr.len, 100);
             m_freem(m);
         }},
        {"m_pullup of more than MHLEN behind a header fails and frees the chain", [] {
             mbuf* m = make_chain({100, 200}, true);
             // The chain holds 300 bytes, so it is not too short; 217 is one more than a header
             // mbuf has room for. The chain is freed on this failure, hence no m_freem.
             EXPECT_EQ(m_pullup(m, 217), nullptr);
         }},
        {"m_pullup returns a plain first mbuf that already holds the bytes unchanged", [] {
             mbuf* m = make_chain({230, 10}, false);
             // The same 217 succeeds here because 230 bytes are already contiguous, so nothing has
             // to be moved into a smaller room.
             EXPECT_EQ(m_pullup(m, 217), m);
             EXPECT_EQ(chain_lens(m), (std::vector<int>{230, 10}));
             m_freem(m);
         }},
        {"m_pullup fills the first mbuf from the followers", [] {
             mbuf* m = make_chain({10, 5, 100}, true);
             // 30 bytes are missing: the second mbuf gives its 5 and the third at least 25. More
             // may be pulled up than asked for, so the length is checked as a minimum.
             mbuf* n = m_pullup(m, 40);
             ASSERT_EQ(n, m);
             EXPECT_GE(n->m_len, 40);
             EXPECT_EQ(chain_bytes(n), pattern(115));
             m_freem(n);
         }},
        {"m_pullup of a cluster first moves the header into a new mbuf", [] {
             mbuf* m = make_chain({600}, true);
             mbuf* n = m_pullup(m, 20);
             ASSERT_NE(n, nullptr);
             EXPECT_NE(n, m);
             EXPECT_TRUE(n->m_flags & M_PKTHDR);
             // Reading m is still valid: it stays in the chain behind n with the bytes that were
             // not moved. The header must exist once only, at the new front.
             EXPECT_FALSE(m->m_flags & M_PKTHDR);
             EXPECT_EQ(n->m_pkthdr.len, 600);
             EXPECT_EQ(chain_bytes(n), pattern(600));
             m_freem(n);
         }},
        {"m_devget leaves link-header room in a small frame and uses one cluster from 453", [] {
             auto frame = pattern(453, 1);
             mbuf* m = m_devget(reinterpret_cast<char*>(frame.data()), 100, 0, nullptr, nullptr);
             ASSERT_NE(m, nullptr);
             // The data starts max_linkhdr bytes into the room, so a link header can later be put
             // in front without another mbuf.
             EXPECT_EQ(m->m_data - m->m_pktdat, max_linkhdr);
             EXPECT_EQ(m->m_pkthdr.len, 100);
             EXPECT_EQ(chain_bytes(m), pattern(100, 1));
             m_freem(m);
             // 453 equals MINCLSIZE, the smallest length that goes into a cluster.
             m = m_devget(reinterpret_cast<char*>(frame.data()), 453, 0, nullptr, nullptr);
             ASSERT_NE(m, nullptr);
             EXPECT_TRUE(m->m_flags & M_CLUSTER);
             EXPECT_EQ(m->m_next, nullptr);
             EXPECT_EQ(chain_bytes(m), frame);
             m_freem(m);
         }},
        {"m_copyback extends the chain and raises the packet length", [] {
             mbuf* m = make_chain({10}, true);
             auto src = pattern(300, 9);
             m_copyback(m, 20, 300, src.data());
             EXPECT_EQ(m->m_pkthdr.len, 320);
             auto all = chain_bytes(m);
             ASSERT_EQ(all.size(), 320u);
             // The chain ended at 10 and the write began at 20, so the gap of 10 bytes must be
             // filled with zeros and not left with old memory.
             EXPECT_EQ(std::vector<uint8_t>(all.begin() + 10, all.begin() + 20), std::vector<uint8_t>(10, 0));
             EXPECT_EQ(std::vector<uint8_t>(all.begin() + 20, all.end()), src);
             m_freem(m);
         }},
        {"m_prepend moves the header and aligns short prepends to the end of the room", [] {
             mbuf* m = make_chain({MHLEN}, true);
             // The first mbuf is full from the start of its room, so the 14 bytes need a new mbuf,
             // which takes over the packet header.
             mbuf* n = M_PREPEND(m, 14, M_WAIT);
             ASSERT_NE(n, nullptr);
             EXPECT_NE(n, m);
             EXPECT_TRUE(n->m_flags & M_PKTHDR);
             EXPECT_FALSE(m->m_flags & M_PKTHDR);
             EXPECT_EQ(n->m_pkthdr.len, MHLEN + 14);
             EXPECT_EQ(n->m_len, 14);
             // The 3 allows for rounding the start down to a multiple of 4: 216 - 14 is 202,
             // rounded to 200, and the bound is 199.
             EXPECT_GE(M_LEADINGSPACE(n), MHLEN - 14 - 3);
             m_freem(n);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
        // Checked per case, so that a leak is reported under the name of the case that caused it.
        EXPECT_EQ(live_count(), 0u) << c.name << ": leaked " << live_report();
    }
}

// Every operation that allocates without waiting, with each of its allocations failing in
// turn: the result is none (or the documented partial result) and nothing leaks.
TEST_F(mbuf_test, failure_injected_paths_leak_nothing) {
    const edge_case ops[] = {
        {"m_copym_ref", [] { mbuf* m = make_chain({100, 1000, 100}, true);
             // The copy may be null or a chain, and is passed to m_freem either way; the original
             // always stays with the caller.
             m_freem(m_copym_ref(m, 50, M_COPYALL, M_DONTWAIT)); m_freem(m); }},
        {"m_dup", [] { mbuf* m = make_chain({100, 1000, 100}, true);
             m_freem(m_dup(m, 0, M_COPYALL, M_DONTWAIT)); m_freem(m); }},
        {"m_prepend", [] { m_freem(m_prepend(make_chain({100}, true), 20, M_DONTWAIT)); }},
        {"m_pullup", [] { m_freem(m_pullup(make_chain({600, 50}, true), 100)); }},
        {"m_pulldown", [] { mbuf* m = make_chain({1000, 1000}, true);
             // The copy is made with M_WAIT to keep it out of the injected failures, which are
             // meant for m_pulldown.
             mbuf* c = m_copym_ref(m, 0, M_COPYALL, M_WAIT); m_freem(m);
             // On null m_pulldown has already freed c, so it is freed here only after success.
             if (m_pulldown(c, 900, 300, nullptr) != nullptr) m_freem(c); }},
        {"m_pulldown offset", [] { mbuf* m = make_chain({1000}, true);
             // The range lies inside a single mbuf, but without an offset pointer the result must
             // begin exactly at byte 100, which forces a split and so an allocation.
             mbuf* c = m_copym_ref(m, 0, M_COPYALL, M_WAIT); m_freem(m);
             if (m_pulldown(c, 100, 300, nullptr) != nullptr) m_freem(c); }},
        {"m_split", [] { mbuf* m = make_chain({200, 300}, true);
             mbuf* t = m_split(m, 250, M_DONTWAIT);
             // A failed split must put back the full packet length, 200 + 300, because the caller
             // goes on using m.
             if (t == nullptr) { EXPECT_EQ(m->m_pkthdr.len, 500); }
             m_freem(t); m_freem(m); }},
        {"m_devget", [] { auto f = pattern(1800);
             m_freem(m_devget(reinterpret_cast<char*>(f.data()), 1800, 0, nullptr, nullptr)); }},
        {"m_copyback", [] { mbuf* m = make_chain({10}, true); auto s = pattern(600);
             // m_copyback reports no failure. If it stops early, the chain holds what was written
             // so far and still belongs to the caller.
             m_copyback(m, 100, 600, s.data()); m_freem(m); }},
        {"m_aux_add", [] { mbuf* m = make_chain({10}, true); m_aux_add(m, 2, 4); m_freem(m); }},
    };
    for (const auto& op : ops) {
        // Round n fails the nth no-wait allocation. An operation that makes three of them runs
        // four times: three rounds with a failure and a last one without.
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(op.name) + " failing allocation " + std::to_string(n));
            fail_nowait(n);
            op.run();
            EXPECT_EQ(live_count(), 0u) << "leaked " << live_report();
            // No failure was injected, so the operation needs fewer than n allocations and every
            // one of them has had its turn.
            if (!failure_injected()) break;
            // Ends the loop if an operation were to meet a failure on every round.
            ASSERT_LT(n, 50);
        }
    }
    fail_nowait(0);
}

TEST_F(mbuf_test, inconsistencies_panic) {
    mbuf* m = make_chain({10}, false);
    // expect_panic returns the panic message, so the exact text is part of what is tested.
    EXPECT_EQ(hosted::expect_panic([&] { (void)m_copym_ref(m, -1, 5, M_WAIT); }),
              "m_copym: off -1, len 5");
    EXPECT_EQ(hosted::expect_panic([&] { (void)m_copym_ref(m, 0, 20, M_WAIT); }),
              "m_copym: m == 0 and not COPYALL");
    char buf[32];
    // Bytes 5 to 14 are asked for, but the chain ends at 10.
    EXPECT_EQ(hosted::expect_panic([&] { m_copydata(m, 5, 10, buf); }), "m_copydata");
    EXPECT_EQ(hosted::expect_panic([&] { (void)m_pulldown(nullptr, 0, 1, nullptr); }),
              "m == NULL in m_pulldown()");
    tracking_reset();   // the panicked copies are abandoned, not leaked by the code
    m_freem(m);
}

TEST_F(mbuf_test, external_storage_release) {
    // A free routine owns the mbuf as well as the storage.
    static int calls;
    // Static, like calls, so that the lambda can use both without a capture and still convert to a
    // plain function pointer.
    static char store[64];
    // The static keeps its value if the test is repeated in one process.
    calls = 0;
    mbuf* m = m_get(M_WAIT, MT_DATA);
    MEXTADD(m, store, sizeof store, M_MBUF, [](mbuf* mm, char* buf, uint32_t size, void* arg) {
        EXPECT_EQ(buf, store);
        EXPECT_EQ(size, sizeof store);
        EXPECT_EQ(arg, &calls);
        ++calls;
        // Returns the mbuf itself; store is static and needs no release.
        m_put_record(mm);
    }, &calls);
    EXPECT_EQ(M_TRAILINGSPACE(m), 0);   // foreign storage is read-only
    // Set by hand, as no data was put in. With a length of 0, the 10-byte copy below would run off
    // the chain and panic.
    m->m_len = 10;
    mbuf* c = m_copym_ref(m, 0, 10, M_WAIT);
    m_freem(m);
    EXPECT_EQ(calls, 0);                // the copy still shares the storage
    m_freem(c);
    EXPECT_EQ(calls, 1);
    // Malloc storage of exact size is freed with its type.
    m = m_get(M_WAIT, MT_SONAME);
    MEXTMALLOC(m, 300, M_WAIT);
    ASSERT_TRUE(m->m_flags & M_EXT);
    // Both kinds of storage set M_EXT; M_CLUSTER is what tells a cluster from a malloc buffer of
    // the requested size.
    EXPECT_FALSE(m->m_flags & M_CLUSTER);
    EXPECT_EQ(m->m_ext.ext_size, 300u);
    m_freem(m);
}

TEST_F(mbuf_test, type_counters) {
    // Other mbufs of this type may be counted already, so the test compares with the starting
    // value.
    uint16_t before = mbstat.m_mtypes[MT_CONTROL];
    mbuf* m = m_get(M_WAIT, MT_CONTROL);
    EXPECT_EQ(mbstat.m_mtypes[MT_CONTROL], before + 1);
    m_free(m);
    EXPECT_EQ(mbstat.m_mtypes[MT_CONTROL], before);
}

TEST_F(mbuf_test, kern_mbuf_node) {
    // The buffers are the caller's: old value, length and new value in user memory.
    constexpr uint32_t UOLD = 0x10000, UNEW = 0x10010;
    // One mapping of 0x1000 bytes covers both buffers, since UNEW lies 16 bytes after UOLD.
    hosted::user_memory_reset(UOLD, 0x1000);
    void* uold = reinterpret_cast<void*>(uintptr_t{UOLD});
    void* unew = reinterpret_cast<void*>(uintptr_t{UNEW});
    auto set_new = [&](int v) { memcpy(hosted::user_memory_ptr(UNEW, 4), &v, 4); };
    auto old_value = [&] { int v; memcpy(&v, hosted::user_memory_ptr(UOLD, 4), 4); return v; };
    size_t len = sizeof(int);
    int name[1] = {MBUF_MSIZE};
    EXPECT_EQ(sysctl_mbuf(name, 1, uold, &len, nullptr, 0), 0);
    EXPECT_EQ(old_value(), 256);
    set_new(4096);
    name[0] = MBUF_NMBCLUSTERS;
    // The cluster limit can be read but not set here: the write is refused and the value stays.
    EXPECT_EQ(sysctl_mbuf(name, 1, nullptr, nullptr, unew, sizeof(int)), EPERM);
    EXPECT_EQ(nmbclusters, 1024);
    name[0] = MBUF_MBLOWAT;
    set_new(-1);
    EXPECT_EQ(sysctl_mbuf(name, 1, nullptr, nullptr, unew, sizeof(int)), EINVAL);
    set_new(32);
    // The length is both input and output, so it is set again before the next read.
    len = sizeof(int);
    EXPECT_EQ(sysctl_mbuf(name, 1, uold, &len, unew, sizeof(int)), 0);
    EXPECT_EQ(mblowat, 32);
    // The new mark must also reach the pool, not just the variable.
    EXPECT_EQ(mbpool.pr_minitems, 32u);
    EXPECT_EQ(old_value(), 16) << "the value before the write";
    // The mark is global and would carry over into later tests, so the value found at the start is
    // written back.
    set_new(16);
    EXPECT_EQ(sysctl_mbuf(name, 1, nullptr, nullptr, unew, sizeof(int)), 0);
    // The node's names are one word long, so a second word gives ENOTDIR, while an unknown single
    // word gives EOPNOTSUPP.
    int two[2] = {1, 1};
    EXPECT_EQ(sysctl_mbuf(two, 2, uold, &len, nullptr, 0), ENOTDIR);
    name[0] = 9;
    EXPECT_EQ(sysctl_mbuf(name, 1, uold, &len, nullptr, 0), EOPNOTSUPP);
}

// Both low-water nodes take the new value and give the old one through the user-copy
// routines: a kernel or unmapped address gets 14 and changes nothing, and an old buffer
// without a length pointer asks for nothing.
TEST_F(mbuf_test, kern_mbuf_low_water_copies_only_user_memory) {
    constexpr uint32_t UBASE = 0x10000;
    hosted::user_memory_reset(UBASE, 0x1000);
    int kernel_value = 77;
    void* user_buf = reinterpret_cast<void*>(uintptr_t{UBASE});
    // Lies beyond the 0x1000 bytes mapped at UBASE.
    void* unmapped = reinterpret_cast<void*>(uintptr_t{0x20000});
    for (int node : {MBUF_MBLOWAT, MBUF_MCLLOWAT}) {
        int name[1] = {node};
        const int before = node == MBUF_MBLOWAT ? mblowat : mcllowat;
        size_t len = sizeof(int);
        // Each bad address is tried first as the source of a new value and then as the target for
        // the old one.
        for (void* bad : {static_cast<void*>(&kernel_value), unmapped}) {
            EXPECT_EQ(sysctl_mbuf(name, 1, nullptr, nullptr, bad, sizeof(int)), EFAULT) << node;
            len = sizeof(int);
            EXPECT_EQ(sysctl_mbuf(name, 1, bad, &len, nullptr, 0), EFAULT) << node;
            EXPECT_EQ(node == MBUF_MBLOWAT ? mblowat : mcllowat, before) << node;
        }
        EXPECT_EQ(kernel_value, 77) << "no kernel byte written";
        // A fill value that makes a stray copy into the buffer visible.
        memset(hosted::user_memory_ptr(UBASE, 16), 0xee, 16);
        for (int sub : {int(MBUF_MSIZE), int(MBUF_MCLBYTES), int(MBUF_NMBCLUSTERS), node}) {
            int n[1] = {sub};
            EXPECT_EQ(sysctl_mbuf(n, 1, user_buf, nullptr, nullptr, 0), 0) << sub;
        }
        EXPECT_EQ(hosted::user_memory_ptr(UBASE, 16)[0], 0xee) << "nothing copied without a length";
    }
}
}  // namespace
