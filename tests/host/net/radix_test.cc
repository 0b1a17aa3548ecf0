// The radix tree: host and network entries, duplicate chains, default routes, non-contiguous
// masks, deletion that relocates internal nodes, walks that delete, hostile key lengths, and a
// seeded add/delete property run against a plain longest-prefix reference with the tree's
// invariant checker after every step, over Internet-shaped and 34-byte keys.
#include "tests/host/support/hosted.h"

#include "tests/host/support/kmem.h"

#include <algorithm>
#include <memory>
#include <random>

#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "net/radix.h"

namespace {
// A route record as the routing table keeps one: the node pair, then the key and the mask.
struct route {
    // The node pair has to stay the first member: rn_addroute returns &nodes[0], and the deleting
    // walk casts that pointer straight back to a route. nodes[0] is the leaf that holds the key;
    // nodes[1] is the internal node the tree may need to branch to it.
    radix_node nodes[2];
    uint8_t key[rn_key_bound];
    uint8_t mask[rn_key_bound];
};

// The geometry of a tree's keys: total length and the first byte that is compared.
struct key_shape {
    int len;                           // key length byte
    int off;                           // first byte of the address part
    int addr_bytes;                    // bytes of the address part that vary
    int bits() const { return addr_bytes * 8; }
};
// Address bytes 4 to 7 vary here; make leaves bytes 8 to 15 zero, although the tree compares up to
// the length in byte 0.
constexpr key_shape inet_shape{16, 4, 4};
// Offset 2 plus 32 address bytes ends exactly at length 34, so there is no tail after the address.
constexpr key_shape pack_shape{34, 2, 32};

class radix_fixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The map and max_keylen are process-wide, so each is set only if nothing before this
        // suite has done it. max_keylen must be non-zero before rn_init, which otherwise just
        // prints a complaint.
        if (kmem_map == nullptr) kmem_map_init();
        if (max_keylen == 0) max_keylen = 16;   // what the domains ask for at start-up
        rn_init();
    }
    // Each test starts with an inet tree; one that wants longer keys calls make_head again, which
    // frees this tree first.
    void SetUp() override { make_head(inet_shape); }
    void TearDown() override { free(head, M_ROUTETBL); }

    void make_head(key_shape s) {
        if (head != nullptr) free(head, M_ROUTETBL);
        // Cleared before rn_inithead, so that a failure there doesn't leave a freed pointer for
        // TearDown to free again.
        head = nullptr;
        shape = s;
        // The offset is passed in bits: 4 * 8 = 32 for inet_shape, 2 * 8 = 16 for pack_shape.
        ASSERT_EQ(rn_inithead(&head, s.off * 8), 1);
    }

    // A route for addr/plen (plen < 0: a host route), its key masked as the routing table
    // stores it. The mask's bytes before the address part are junk the tree must ignore.
    route* make(const std::vector<uint8_t>& addr, int plen, int mask_len = 0) {
        auto r = std::make_unique<route>();
        memset(r.get(), 0, sizeof(route));
        r->key[0] = static_cast<uint8_t>(shape.len);
        r->key[1] = 2;
        // mask_len changes only the length byte. The mask bytes below are still written in full,
        // so one mask can be offered under several lengths.
        r->mask[0] = static_cast<uint8_t>(mask_len ? mask_len : shape.len);
        for (int i = 1; i < shape.off; ++i) r->mask[i] = static_cast<uint8_t>(0x5a + i);
        for (int i = 0; i < shape.addr_bytes; ++i) {
            // Number of one bits that fall in byte i. For plen 20 the four bytes get 8, 8, 4 and 0
            // ones, and the shift below turns these into ff, ff, f0 and 00. A host route gets an
            // all-ones mask, which covers() relies on even though the tree is given a null mask.
            int ones = plen < 0 ? 8 : std::clamp(plen - 8 * i, 0, 8);
            uint8_t m = static_cast<uint8_t>(0xff00 >> ones);
            r->mask[shape.off + i] = m;
            // Address bytes the caller left out become zero, so make({}, -1) is the all-zero key.
            r->key[shape.off + i] = static_cast<uint8_t>(i < int(addr.size()) ? addr[i] & m : 0);
        }
        // The tree links straight into the node pairs, so each route has its own allocation and
        // keeps its address when the vector grows. Rejected and deleted routes stay here too, so
        // routes[i] counts calls of make, not stored entries.
        routes.push_back(std::move(r));
        return routes.back().get();
    }
    // A null mask is what marks a host entry. The result is the route's own leaf, or null when the
    // same key and mask are already stored.
    radix_node* add(route* r, bool host) { return rn_addroute(r->key, host ? nullptr : r->mask, head, r->nodes); }
    radix_node* add(const std::vector<uint8_t>& addr, int plen) {
        route* r = make(addr, plen);
        return add(r, plen < 0);
    }
    // A search key for an address.
    std::vector<uint8_t> key(const std::vector<uint8_t>& addr) {
        // The buffer is the full bound and zeroed, so the bytes after a short address compare
        // equal to those of a key built by make.
        std::vector<uint8_t> k(rn_key_bound, 0);
        k[0] = static_cast<uint8_t>(shape.len);
        k[1] = 2;
        for (size_t i = 0; i < addr.size(); ++i) k[shape.off + i] = addr[i];
        return k;
    }
    radix_node* match(const std::vector<uint8_t>& addr) { return rn_match(key(addr).data(), head); }
    void expect_sound() {
        // Null means the invariants hold; otherwise the text says which one is broken, and it
        // becomes the failure message.
        const char* why = rn_check_tree(head);
        EXPECT_EQ(why, nullptr) << why;
    }

    radix_node_head* head = nullptr;
    key_shape shape{};
    std::vector<std::unique_ptr<route>> routes;
};

std::vector<const radix_node*> walk(radix_node_head* h) {
    std::vector<const radix_node*> seen;
    // The callback is a plain function pointer, so the lambda can't capture and the vector travels
    // through arg. Returning 0 keeps the walk going.
    rn_walktree(h, [](radix_node* rn, void* arg) {
        static_cast<std::vector<const radix_node*>*>(arg)->push_back(rn);
        return 0;
    }, &seen);
    return seen;
}

TEST_F(radix_fixture, entries_exist_once_and_host_entries_head_their_chain) {
    radix_node* net = add({10, 1, 0, 0}, 16);
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(add({10, 1, 0, 0}, 16), nullptr) << "same key and mask twice";
    // The same mask written with another length is the same shared mask.
    route* short_mask = make({10, 1, 0, 0}, 16, 8);
    // Length 8 still takes in bytes 4 to 7, the whole address part, so both masks read ff ff 00 00
    // and the add is a duplicate of the first.
    EXPECT_EQ(add(short_mask, false), nullptr);
    radix_node* host = add({10, 1, 0, 0}, -1);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(add({10, 1, 0, 0}, -1), nullptr) << "same host twice";
    expect_sound();

    EXPECT_EQ(host->rn_dupedkey, net) << "the host entry heads the chain";
    EXPECT_EQ(match({10, 1, 0, 0}), host) << "exact lookup finds the host entry";
    EXPECT_EQ(match({10, 1, 0, 9}), net) << "a host bit off finds the network";
    // routes[0] is the network route from the first add. With its mask the lookup picks the /16
    // from the chain, and with a null mask it picks the host entry under the same key.
    EXPECT_EQ(rn_lookup(key({10, 1, 0, 0}).data(), routes[0]->mask, head), net);
    EXPECT_EQ(rn_lookup(key({10, 1, 0, 0}).data(), nullptr, head), host);
    route* never = make({10, 1, 0, 0}, 20);
    EXPECT_EQ(rn_lookup(never->key, never->mask, head), nullptr) << "a mask never stored";
    route* other = make({10, 1, 0, 0}, 8);   // /8 is stored nowhere on this chain
    // This add makes /8 a mask the tree knows. The lookup below must then fail because no such
    // entry exists for its key, not because the mask is unknown, which the /20 case above has
    // covered.
    ASSERT_NE(add({20, 0, 0, 0}, 8), nullptr);
    EXPECT_EQ(rn_lookup(other->key, other->mask, head), nullptr);
}

TEST_F(radix_fixture, longest_prefix_and_default_route) {
    radix_node* n8 = add({10, 0, 0, 0}, 8);
    radix_node* n16 = add({10, 1, 0, 0}, 16);
    // Before a default route exists, an address outside 10/8 must give null and not one of the
    // tree's own end leaves. The same addresses are asked again once the default is in.
    struct { std::vector<uint8_t> addr; radix_node* want; } cases[] = {
        {{10, 1, 2, 3}, n16}, {{10, 2, 0, 1}, n8}, {{11, 0, 0, 1}, nullptr}, {{0, 0, 0, 0}, nullptr},
    };
    for (auto& c : cases) EXPECT_EQ(match(c.addr), c.want) << int(c.addr[0]) << "." << int(c.addr[1]);

    radix_node* def = add({0, 0, 0, 0}, 0);
    ASSERT_NE(def, nullptr);
    expect_sound();
    // The default route's key is all zeros, the same as the first end leaf's, so it can't get a
    // leaf position of its own and joins that leaf's chain.
    EXPECT_EQ(head->rnh_nodes[0].rn_dupedkey, def) << "stored behind the zero end leaf";
    EXPECT_EQ(match({11, 0, 0, 1}), def);
    EXPECT_EQ(match({0, 0, 0, 0}), def);
    EXPECT_EQ(match({255, 255, 255, 255}), def);
    EXPECT_EQ(match({10, 1, 2, 3}), n16);
    EXPECT_EQ(walk(head), (std::vector<const radix_node*>{def, n8, n16}));

    // routes[0] is the 10/8 network. A null mask asks for a host entry, so the delete must not
    // fall back to the network stored under the same key.
    EXPECT_EQ(rn_delete(routes[0]->key, nullptr, head), nullptr) << "no host entry 10.0.0.0";
    EXPECT_EQ(match({10, 2, 0, 1}), n8) << "the network entry survives a host delete";
    EXPECT_EQ(rn_delete(routes[2]->key, routes[2]->mask, head), def);
    EXPECT_EQ(match({11, 0, 0, 1}), nullptr);
    expect_sound();
}

TEST_F(radix_fixture, host_entries_with_end_leaf_keys_are_found_and_walked) {
    radix_node* zero = add({0, 0, 0, 0}, -1);
    radix_node* def = add({0, 0, 0, 0}, 0);
    route* ones = make({}, -1);
    // The tree compares bytes 4 to 15. Filling just the four address bytes would leave zeros after
    // them, and the key would no longer equal the ones end leaf.
    memset(ones->key + 4, 0xff, 12);           // the whole compared part all ones
    radix_node* top = add(ones, true);
    ASSERT_TRUE(zero && def && top);
    expect_sound();
    EXPECT_EQ(match({0, 0, 0, 0}), zero);
    EXPECT_EQ(match({0, 0, 0, 1}), def);
    EXPECT_EQ(rn_match(ones->key, head), top);
    EXPECT_EQ(walk(head), (std::vector<const radix_node*>{zero, def, top}));
    EXPECT_EQ(rn_delete(ones->key, nullptr, head), top);
    EXPECT_EQ(rn_delete(routes[0]->key, nullptr, head), zero);
    // With the host entry gone, the zero key still leads to the default route and the tree's own
    // leaf. Neither is a host entry of the caller's, so the delete returns null and the default
    // keeps matching.
    EXPECT_EQ(rn_delete(routes[0]->key, nullptr, head), nullptr) << "end leaves are never deleted";
    EXPECT_EQ(match({0, 0, 0, 0}), def);
    expect_sound();
}

TEST_F(radix_fixture, non_contiguous_masks_match_under_their_bits) {
    auto odd_route = [&](std::vector<uint8_t> addr) {
        route* r = make(addr, -1);
        const uint8_t m[] = {255, 0, 255, 0};
        for (int i = 0; i < 4; ++i) {
            r->mask[4 + i] = m[i];
            r->key[4 + i] &= m[i];
        }
        return r;
    };
    route* r = odd_route({10, 0, 5, 0});
    radix_node* odd = add(r, false);
    radix_node* n8 = add({10, 0, 0, 0}, 8);
    ASSERT_TRUE(odd && n8);
    // RNF_NORMAL marks a contiguous mask; here a zero byte comes before a byte of ones.
    EXPECT_FALSE(odd->rn_flags & RNF_NORMAL);
    expect_sound();
    EXPECT_EQ(match({10, 7, 5, 9}), odd);
    EXPECT_EQ(match({10, 7, 6, 9}), n8);
    EXPECT_EQ(match({11, 0, 5, 0}), nullptr);
    // A second key under the same odd mask.
    route* r2 = odd_route({10, 0, 6, 0});
    ASSERT_NE(add(r2, false), nullptr);
    expect_sound();
    EXPECT_EQ(match({10, 9, 6, 1}), &r2->nodes[0]);
    EXPECT_EQ(match({10, 9, 5, 1}), odd);
    EXPECT_EQ(rn_delete(r->key, r->mask, head), odd);
    expect_sound();
    EXPECT_EQ(match({10, 7, 5, 9}), n8);
    EXPECT_EQ(match({10, 9, 6, 1}), &r2->nodes[0]);
}

TEST(radix_masks, refines_and_lexical_order) {
    auto mask = [](std::vector<uint8_t> b) {
        // The leading length byte counts itself, so two mask bytes give a length of 3.
        b.insert(b.begin(), static_cast<uint8_t>(b.size() + 1));
        return b;
    };
    auto m16 = mask({0xff, 0xff}), m24 = mask({0xff, 0xff, 0xff}), m24b = mask({0xff, 0xff, 0xff, 0});
    auto odd = mask({0xff, 0x00, 0xff}), odd2 = mask({0xff, 0x0f, 0x00});
    // refines is 1 when m has all the bits of n and more; lex compares length first and then
    // bytes. A trailing zero byte makes m24b longer but adds no bits, hence 0 and 1. The two odd
    // masks each have a larger byte somewhere, 0xff over 0x00 in one and 0x0f over 0x00 in the
    // other, so lex is 1 both ways round.
    struct { const char* name; const std::vector<uint8_t>& m; const std::vector<uint8_t>& n; int refines, lex; } cases[] = {
        {"itself", m24, m24, 0, 0},
        {"/24 over /16", m24, m16, 1, 1},
        {"/16 over /24", m16, m24, 0, 0},
        {"trailing zero byte only", m24b, m24, 0, 1},
        {"odd over /16", odd, m16, 0, 1},
        {"odd over odd", odd, odd2, 0, 1},
        {"odd2 over odd", odd2, odd, 0, 1},
    };
    for (auto& c : cases) {
        EXPECT_EQ(rn_refines(c.m.data(), c.n.data()), c.refines) << c.name;
        EXPECT_EQ(rn_mask_lexorder(c.m.data(), c.n.data()), c.lex) << c.name;
    }
}

TEST_F(radix_fixture, delete_moves_an_internal_node_still_in_use) {
    // A's internal node is made when A goes in; B then hangs below it, so deleting A removes
    // B's node and must keep A's (still the parent of the pair) in B's storage.
    route* a = make({10, 0, 0, 0}, -1);
    route* b = make({10, 0, 0, 1}, -1);
    route* c = make({192, 168, 0, 0}, 16);
    for (route* r : {a, b}) ASSERT_NE(add(r, true), nullptr);
    ASSERT_NE(add(c, false), nullptr);
    // These two checks pin the layout the test depends on: B's leaf under B's internal node, and
    // that under A's. With another layout the delete below might not have to relocate anything.
    ASSERT_EQ(b->nodes[0].rn_p, &b->nodes[1]);
    ASSERT_EQ(b->nodes[1].rn_p, &a->nodes[1]);
    ASSERT_EQ(rn_delete(a->key, nullptr, head), &a->nodes[0]);
    EXPECT_FALSE(a->nodes[0].rn_flags & RNF_ACTIVE);
    EXPECT_FALSE(a->nodes[1].rn_flags & RNF_ACTIVE);
    // Any link still leading into A's pair now reads garbage, so the checker and the lookups below
    // would trip over it.
    memset(a->nodes, 0xa5, sizeof a->nodes);   // the caller reuses the pair at once
    expect_sound();
    EXPECT_EQ(match({10, 0, 0, 1}), &b->nodes[0]);
    EXPECT_EQ(match({192, 168, 3, 4}), &c->nodes[0]);
    EXPECT_EQ(match({10, 0, 0, 0}), nullptr);
}

TEST_F(radix_fixture, walk_that_deletes_each_entry_visits_each_once) {
    // The fixed seed makes the run repeatable. Some adds may repeat an entry and be refused, so
    // the expected count comes from a walk and not from the 60 rounds.
    std::mt19937 rng(7);
    for (int i = 0; i < 60; ++i) {
        std::vector<uint8_t> addr{uint8_t(rng() % 4), uint8_t(rng()), uint8_t(rng()), 0};
        add(addr, std::vector<int>{-1, 8, 16, 24, 0}[rng() % 5]);
    }
    size_t stored = walk(head).size();
    struct ctx { radix_node_head* h; std::vector<const radix_node*> seen; } cx{head, {}};
    // The callback's result ends the walk and becomes its return value, so a failure shows what
    // went wrong: 1 for a delete that returned another node, 2 for a tree that is no longer sound.
    EXPECT_EQ(rn_walktree(head, [](radix_node* rn, void* arg) {
        auto* c = static_cast<ctx*>(arg);
        c->seen.push_back(rn);
        auto* r = reinterpret_cast<route*>(rn);
        // Read before the delete and the overwrite, since the node's fields mean nothing
        // afterwards.
        bool host = rn->rn_mask == nullptr;
        if (rn_delete(r->key, host ? nullptr : r->mask, c->h) != rn) return 1;
        // The walk must have worked out its next node before the callback ran; reading it from
        // this pair now would give garbage.
        memset(r->nodes, 0xa5, sizeof r->nodes);
        return rn_check_tree(c->h) == nullptr ? 0 : 2;
    }, &cx), 0);
    EXPECT_EQ(cx.seen.size(), stored);
    // Sorting brings equal pointers together for adjacent_find. The pointers are compared and
    // never followed, as their nodes are overwritten by now.
    std::sort(cx.seen.begin(), cx.seen.end());
    EXPECT_EQ(std::adjacent_find(cx.seen.begin(), cx.seen.end()), cx.seen.end()) << "visited twice";
    EXPECT_TRUE(walk(head).empty());
    expect_sound();
}

TEST_F(radix_fixture, walk_stops_at_the_first_non_zero_result) {
    for (uint8_t i = 1; i <= 5; ++i) add({i, 0, 0, 0}, 8);
    int calls = 0;
    // The third of five entries returns 42. The walk must hand back that very value and leave the
    // last two unvisited.
    EXPECT_EQ(rn_walktree(head, [](radix_node*, void* arg) { return ++*static_cast<int*>(arg) == 3 ? 42 : 0; },
                          &calls), 42);
    EXPECT_EQ(calls, 3);
}

TEST_F(radix_fixture, key_lengths_past_the_bound_read_no_further) {
    // A hostile length byte in a buffer of exactly the bound: nothing past it is read (the
    // sanitizer build catches a stray read), and the key acts as its first rn_key_bound bytes.
    make_head(pack_shape);
    // This is a global and stays raised for the tests that run later; the fixture sets it only
    // when it is zero.
    max_keylen = rn_key_bound;
    // A heap block of exactly the bound puts the first byte past it outside the allocation, where
    // a sanitizer can see the read. The key inside a route would run on into its mask unnoticed.
    auto long_key = std::make_unique<uint8_t[]>(rn_key_bound);
    memset(long_key.get(), 0x11, rn_key_bound);
    long_key[0] = 0xff;
    route* r = make({}, -1);
    memcpy(r->key, long_key.get(), rn_key_bound);
    ASSERT_NE(add(r, true), nullptr);
    EXPECT_EQ(rn_match(long_key.get(), head), &r->nodes[0]);
    // The same length byte is then tried on a mask, which must be accepted with its length cut to
    // the bound as well.
    EXPECT_NE(rn_addmask(long_key.get(), 0, 2), nullptr);
    EXPECT_EQ(rn_delete(long_key.get(), nullptr, head), &r->nodes[0]);
    expect_sound();
}

TEST_F(radix_fixture, key_buffers_cover_keys_longer_than_those_known_at_start) {
    // The tree started with 16-byte keys in mind; a 34-byte user raising the limit later must
    // find the all-ones and all-zeros keys compared over all 34 bytes.
    make_head(pack_shape);
    max_keylen = rn_key_bound;
    route* ones = make({}, -1);
    memset(ones->key + 2, 0xff, 32);
    route* near = make({}, -1);
    memset(near->key + 2, 0xff, 32);
    // near differs from ones in the very last bit. A comparison that stopped after 16 bytes would
    // take them for the same key and refuse the second add.
    near->key[33] = 0xfe;
    // 250 = 31 * 8 + 2, so the last mask byte is 0xc0. The zero key lies under this prefix, and so
    // does tiny, which wins for its own address because it is a host entry.
    route* low = make({}, 250);             // a prefix reaching into the last bytes
    std::vector<uint8_t> addr(32, 0);
    addr[31] = 1;
    route* tiny = make(addr, -1);
    for (route* r : {ones, near, tiny}) ASSERT_NE(add(r, true), nullptr);
    ASSERT_NE(add(low, false), nullptr);
    expect_sound();
    // rnh_nodes[2] is the end leaf with the all-ones key, the counterpart of the zero leaf in
    // rnh_nodes[0].
    EXPECT_EQ(head->rnh_nodes[2].rn_dupedkey, &ones->nodes[0]) << "a duplicate of the ones end leaf";
    EXPECT_EQ(rn_match(ones->key, head), &ones->nodes[0]);
    EXPECT_EQ(rn_match(near->key, head), &near->nodes[0]);
    EXPECT_EQ(rn_match(tiny->key, head), &tiny->nodes[0]);
    EXPECT_EQ(match(std::vector<uint8_t>(32, 0)), &low->nodes[0]);
    EXPECT_EQ(walk(head), (std::vector<const radix_node*>{&low->nodes[0], &tiny->nodes[0], &near->nodes[0],
                                                           &ones->nodes[0]}));
}

TEST(radix_init, refuses_to_start_without_a_key_length) {
    // The limit is shared with the other tests in the process, so it is put back at the end.
    int saved = max_keylen;
    max_keylen = 0;
    // Earlier output is dropped, so that the text found below can only come from this rn_init.
    hosted::console_clear();
    rn_init();
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("rn_init: radix functions require max_keylen be set\n"));
    max_keylen = saved;
}

// ---- The property run: random adds and deletes against a list of routes.

struct model_route {
    // Points into the fixture's routes, which keeps the route alive after the entry leaves the
    // model.
    route* r;
    int plen;                          // -1: host
};

class radix_property : public radix_fixture, public ::testing::WithParamInterface<std::tuple<key_shape, uint32_t>> {
protected:
    // Addresses cluster around a few bases so that keys share prefixes and chains form.
    std::vector<uint8_t> random_addr(std::mt19937& rng, const std::vector<std::vector<uint8_t>>& bases) {
        std::vector<uint8_t> a = bases[rng() % bases.size()];
        // Up to three flips, and the same bit may be hit twice. Bits count from the top of the
        // first byte: bit 10 is 0x20 in byte 1.
        for (int flips = rng() % 4; flips > 0; --flips) {
            int bit = rng() % shape.bits();
            a[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
        return a;
    }
    int random_plen(std::mt19937& rng) {
        // One case in six is a host, one a prefix of length 0 to 2, one within two bits of full
        // length (30 to 32 for inet_shape), and the rest are spread evenly. The extremes are
        // favoured because they meet the default route and sit beside host entries.
        switch (rng() % 6) {
        case 0: return -1;
        case 1: return static_cast<int>(rng() % 3);
        case 2: return shape.bits() - static_cast<int>(rng() % 3);
        default: return static_cast<int>(rng() % (shape.bits() + 1));
        }
    }
    // The stored key is already masked, so masking k alone is enough for the comparison.
    bool covers(const model_route& m, const std::vector<uint8_t>& k) const {
        for (int i = 0; i < shape.addr_bytes; ++i)
            if ((k[shape.off + i] & m.r->mask[shape.off + i]) != m.r->key[shape.off + i]) return false;
        return true;
    }
    const radix_node* reference_match(const std::vector<uint8_t>& k) const {
        const model_route* best = nullptr;
        // A host entry ranks above a full-length prefix, 33 against 32 for inet_shape, as the tree
        // puts it first in the chain. Ties can't arise: two entries of equal length that cover the
        // same address would have the same key, and the model holds no duplicates.
        auto rank = [&](const model_route& m) { return m.plen < 0 ? shape.bits() + 1 : m.plen; };
        for (auto& m : model)
            if (covers(m, k) && (best == nullptr || rank(m) > rank(*best))) best = &m;
        return best ? &best->r->nodes[0] : nullptr;
    }
    // Key order, then host entries, then from the longest prefix down.
    std::vector<const radix_node*> reference_walk() const {
        // Sorts a copy, so the model keeps its order and the random indexes stay repeatable.
        std::vector<model_route> sorted = model;
        std::sort(sorted.begin(), sorted.end(), [&](const model_route& a, const model_route& b) {
            int c = memcmp(a.r->key + shape.off, b.r->key + shape.off, shape.addr_bytes);
            if (c != 0) return c < 0;
            // 1000 is above the longest prefix, 256 for pack_shape, so hosts come first among
            // equal keys.
            int ra = a.plen < 0 ? 1000 : a.plen, rb = b.plen < 0 ? 1000 : b.plen;
            return ra > rb;
        });
        std::vector<const radix_node*> out;
        for (auto& m : sorted) out.push_back(&m.r->nodes[0]);
        return out;
    }
    std::vector<model_route> model;
};

TEST_P(radix_property, random_adds_and_deletes_agree_with_a_prefix_list) {
    auto [s, seed] = GetParam();
    make_head(s);
    size_t peak = 0;
    if (s.len > max_keylen) max_keylen = s.len;   // as a user of longer keys does
    std::mt19937 rng(seed);
    std::vector<std::vector<uint8_t>> bases;
    // The all-zeros and all-ones bases make keys that coincide with or lie next to the tree's end
    // leaves.
    bases.push_back(std::vector<uint8_t>(s.addr_bytes, 0));
    bases.push_back(std::vector<uint8_t>(s.addr_bytes, 0xff));
    for (int i = 0; i < 4; ++i) {
        std::vector<uint8_t> b(s.addr_bytes);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        bases.push_back(b);
    }

    for (int step = 0; step < 1200; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Six steps in ten add, about three delete a stored entry and one tries to delete an
        // absent one, so the tree tends to grow while it churns.
        if (model.empty() || rng() % 10 < 6) {
            int plen = random_plen(rng);
            // Half the masks get the shortest length that holds their ones: /20 in inet_shape
            // gives 4 + 27 / 8 = 7. The tree must treat the short and the full form as the same
            // mask.
            route* r = make(random_addr(rng, bases), plen, rng() % 2 ? s.off + (plen + 7) / 8 : 0);
            // A /0 or a host gives a length no greater than the offset, which leaves no address
            // byte in the mask, so the full length is used instead.
            if (r->mask[0] <= s.off) r->mask[0] = static_cast<uint8_t>(s.len);
            bool exists = std::any_of(model.begin(), model.end(), [&](const model_route& m) {
                return m.plen == plen && memcmp(m.r->key, r->key, s.len) == 0;
            });
            radix_node* rn = add(r, plen < 0);
            ASSERT_EQ(rn == nullptr, exists);
            if (!exists) {
                ASSERT_EQ(rn, &r->nodes[0]);
                model.push_back({r, plen});
            }
        } else if (rng() % 4 != 0) {
            size_t i = rng() % model.size();
            // A copy, because the erase below would leave a reference pointing at another entry or
            // past the end.
            model_route m = model[i];
            ASSERT_EQ(rn_delete(m.r->key, m.plen < 0 ? nullptr : m.r->mask, head), &m.r->nodes[0]);
            memset(m.r->nodes, 0xa5, sizeof m.r->nodes);
            model.erase(model.begin() + static_cast<long>(i));
        } else {
            // A delete of something absent: another prefix length of a stored key.
            model_route m = model[rng() % model.size()];
            int plen = random_plen(rng);
            // The new prefix length masks the key again, so a shorter one can give a different
            // key. It may also happen to name a stored entry; the step then deletes nothing, so
            // that tree and model stay equal.
            route* r = make(std::vector<uint8_t>(m.r->key + s.off, m.r->key + s.off + s.addr_bytes), plen);
            bool exists = std::any_of(model.begin(), model.end(), [&](const model_route& x) {
                return x.plen == plen && memcmp(x.r->key, r->key, s.len) == 0;
            });
            if (!exists) {
                ASSERT_EQ(rn_delete(r->key, plen < 0 ? nullptr : r->mask, head), nullptr);
            }
        }

        const char* why = rn_check_tree(head);
        ASSERT_EQ(why, nullptr) << why;
        for (auto& m : model)
            ASSERT_EQ(rn_lookup(m.r->key, m.plen < 0 ? nullptr : m.r->mask, head), &m.r->nodes[0])
                << "stored route not found, prefix " << m.plen;
        for (int probe = 0; probe < 8; ++probe) {
            // Near the bases, or a stored key with at most one bit changed.
            std::vector<uint8_t> k = key(random_addr(rng, bases));
            if (probe % 2 && !model.empty()) {
                memcpy(k.data(), model[rng() % model.size()].r->key, s.len);
                // Eight of the values lie past the last address bit and leave the stored key as it
                // is, so exact hits are probed too.
                int bit = static_cast<int>(rng() % (s.bits() + 8));
                if (bit < s.bits()) k[s.off + bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
            }
            radix_node* got = rn_match(k.data(), head);
            ASSERT_EQ(got, reference_match(k)) << "probe " << probe;
        }
        ASSERT_EQ(walk(head), reference_walk());
        peak = std::max(peak, model.size());
    }
    // Guards the test itself: if most adds were refused as duplicates, the checks above would pass
    // on a tree too small to mean much.
    EXPECT_GT(peak, 100u) << "the run should build a sizeable tree";
}

INSTANTIATE_TEST_SUITE_P(seeds, radix_property,
                         ::testing::Combine(::testing::Values(inet_shape, pack_shape),
                                            ::testing::Values(1u, 2u, 3u)),
                         [](const auto& info) {
                             // The length byte tells the two shapes apart, giving names such as
                             // inet_1 and pack_3.
                             return std::string(std::get<0>(info.param).len == 16 ? "inet" : "pack") + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });
}  // namespace
