// The radix tree: insertion, deletion, longest-prefix match and walks over the two-way tree,
// the shared mask tree and the mask annotations of internal nodes.
//
// Rules:
// - Soft network level, no locks (see radix.h).
// - Every active internal node lives in the internal slot (leaf + 1) of a pair whose leaf is
//   in the tree: exactly one member of each duplicate chain holds one, and the members of the
//   chains of the end leaves hold none. Deletion keeps this by moving a node that is still in
//   use into the storage of a node that stays.
// - A masked leaf whose mask index is not above the bit of its chain's parent is annotated
//   on the highest ancestor, reached from that parent, whose parent tests a bit below the
//   index. Annotation lists are ordered by rising rm_b (most specific first).
// - The end leaves stay at the head of their duplicate chains, so a walk always ends and a
//   stored entry with an end leaf's key is found and visited like any other.
#include "net/radix.h"

#include <bit>

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"

int max_keylen;
uint8_t* rn_zeros;
uint8_t* rn_ones;
radix_node_head* mask_rnhead;

namespace {
uint8_t* addmask_key;                  // the scratch mask; zero from last_zeroed on
int last_zeroed;
radix_mask* rn_mkfreelist;

constexpr uint8_t normal_chars[9] = {0x00, 0x80, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe, 0xff};

// A key's length, never past the bound (the ones key's length byte is 0xff).
inline int rn_len(const uint8_t* k) { return k[0] < rn_key_bound ? k[0] : rn_key_bound; }
// Byte i of a key; bytes past its length read as zero.
inline uint8_t rn_byte(const uint8_t* k, int i) { return i < rn_len(k) ? k[i] : 0; }
inline const uint8_t* bytes(const void* p) { return static_cast<const uint8_t*>(p); }

inline bool rn_bit_set(const uint8_t* key, const radix_node* x) {
    return (rn_byte(key, x->rn_off) & x->rn_bmask) != 0;
}

// The first byte in [from, to) where a and b differ, or -1.
int rn_first_diff(const uint8_t* a, const uint8_t* b, int from, int to) {
    for (int i = from; i < to; ++i)
        if (rn_byte(a, i) != rn_byte(b, i)) return i;
    return -1;
}

// The bit number of the highest bit in which the bytes at index i differ.
inline int rn_diff_bit(const uint8_t* a, const uint8_t* b, int i) {
    return i * 8 + std::countl_zero(static_cast<uint8_t>(rn_byte(a, i) ^ rn_byte(b, i)));
}

inline int rn_keylen_limit() { return max_keylen < rn_key_bound ? max_keylen : rn_key_bound; }

void rn_mkfree(radix_mask* m) {
    m->rm_mklist = rn_mkfreelist;
    rn_mkfreelist = m;
}

// A new annotation for leaf tt, ahead of `next`; also becomes tt's rn_mklist.
radix_mask* rn_new_radix_mask(radix_node* tt, radix_mask* next) {
    radix_mask* m = rn_mkfreelist;
    if (m != nullptr)
        rn_mkfreelist = m->rm_mklist;
    else
        m = static_cast<radix_mask*>(malloc(sizeof(radix_mask), M_ROUTETBL, M_NOWAIT));
    if (m == nullptr) {
        log(LOG_ERR, "Mask for route not entered\n");
        return nullptr;
    }
    *m = radix_mask{};
    m->rm_b = tt->rn_b;
    m->rm_flags = tt->rn_flags;
    if (tt->rn_flags & RNF_NORMAL)
        m->rm_leaf = tt;
    else
        m->rm_mask = tt->rn_mask;
    m->rm_mklist = next;
    tt->rn_mklist = m;
    return m;
}

inline void rn_replace_child(radix_node* parent, radix_node* old_child, radix_node* new_child) {
    if (parent->rn_l == old_child)
        parent->rn_l = new_child;
    else
        parent->rn_r = new_child;
}

// The node whose annotation list holds the annotation of a leaf with mask index b below
// chain parent t: the climb stops below the first ancestor testing a bit under b.
radix_node* rn_annotation_node(radix_node* t, int b, const radix_node* top) {
    radix_node* x;
    do {
        x = t;
        t = t->rn_p;
    } while (b <= t->rn_b && x != top);
    return x;
}

// The leftmost leaf under x.
inline radix_node* rn_leftmost(radix_node* x) {
    while (x->rn_b >= 0) x = x->rn_l;
    return x;
}

// The head of the chain following chain head rn in key order (the ones end leaf last).
radix_node* rn_next_chain(radix_node* rn) {
    while (rn->rn_p->rn_r == rn && !(rn->rn_flags & RNF_ROOT)) rn = rn->rn_p;
    return rn_leftmost(rn->rn_p->rn_r);
}
}  // namespace

radix_node* rn_search(const void* key, radix_node* head) {
    const uint8_t* v = bytes(key);
    radix_node* x = head;
    while (x->rn_b >= 0) x = rn_bit_set(v, x) ? x->rn_r : x->rn_l;
    return x;
}

radix_node* rn_search_m(const void* key, radix_node* head, const void* mask) {
    const uint8_t* v = bytes(key);
    const uint8_t* m = bytes(mask);
    radix_node* x = head;
    while (x->rn_b >= 0) x = (rn_bit_set(m, x) && rn_bit_set(v, x)) ? x->rn_r : x->rn_l;
    return x;
}

int rn_refines(const void* m_arg, const void* n_arg) {
    const uint8_t* m = bytes(m_arg);
    const uint8_t* n = bytes(n_arg);
    int mlen = rn_len(m), nlen = rn_len(n);
    int common = mlen < nlen ? mlen : nlen;
    bool equal = true;
    for (int i = 1; i < common; ++i) {
        if (n[i] & ~m[i]) return 0;
        if (n[i] != m[i]) equal = false;
    }
    for (int i = common; i < nlen; ++i)
        if (n[i] != 0) return 0;
    if (!equal) return 1;
    for (int i = common; i < mlen; ++i)
        if (m[i] != 0) return 1;
    return 0;
}

int rn_mask_lexorder(const void* m_arg, const void* n_arg) {
    const uint8_t* m = bytes(m_arg);
    const uint8_t* n = bytes(n_arg);
    int mlen = rn_len(m), nlen = rn_len(n);
    if (mlen > nlen) return 1;
    if (mlen < nlen) return 0;
    for (int i = 1; i < mlen; ++i)
        if (m[i] > n[i]) return 1;
    return 0;
}

int rn_satisfies_leaf(const void* key, const radix_node* leaf, int skip) {
    const uint8_t* v = bytes(key);
    const uint8_t* k = leaf->rn_key;
    const uint8_t* m = leaf->rn_mask;
    int length = rn_len(v) < rn_len(k) ? rn_len(v) : rn_len(k);
    if (m == nullptr)
        m = rn_ones;
    else if (rn_len(m) < length)
        length = rn_len(m);
    for (int i = skip; i < length; ++i)
        if ((v[i] ^ k[i]) & m[i]) return 0;
    return 1;
}

radix_node* rn_newpair(const void* key, int b, radix_node nodes[2]) {
    radix_node* tt = &nodes[0];
    radix_node* t = &nodes[1];
    *tt = radix_node{};
    *t = radix_node{};
    t->rn_b = static_cast<int16_t>(b);
    t->rn_bmask = static_cast<uint8_t>(0x80 >> (b & 7));
    t->rn_off = b >> 3;
    t->rn_l = tt;
    t->rn_flags = RNF_ACTIVE;
    tt->rn_b = -1;
    tt->rn_key = bytes(key);
    tt->rn_p = t;
    tt->rn_flags = RNF_ACTIVE;
    return t;
}

radix_node* rn_insert(const void* key, radix_node_head* head, int* dupentry, radix_node nodes[2]) {
    const uint8_t* v = bytes(key);
    radix_node* top = head->rnh_treetop;
    radix_node* t = rn_search(v, top);
    int i = rn_first_diff(v, t->rn_key, top->rn_off, rn_len(v));
    if (i < 0) {
        *dupentry = 1;
        return t;
    }
    *dupentry = 0;
    int b = rn_diff_bit(v, t->rn_key, i);

    // Down the key's path to the first node testing a bit at or past b (leaves stop it).
    radix_node* p;
    radix_node* x = top;
    do {
        p = x;
        x = rn_bit_set(v, x) ? x->rn_r : x->rn_l;
    } while (x->rn_b >= 0 && b > x->rn_b);

    t = rn_newpair(v, b, nodes);
    radix_node* tt = t->rn_l;
    if (rn_bit_set(v, p))
        p->rn_r = t;
    else
        p->rn_l = t;
    x->rn_p = t;
    t->rn_p = p;
    if (rn_bit_set(v, t)) {
        t->rn_l = x;
        t->rn_r = tt;
    } else {
        t->rn_r = x;
    }
    return tt;
}

radix_node* rn_addmask(const void* mask, int search, int skip) {
    const uint8_t* netmask = bytes(mask);
    int mlen = netmask[0];
    if (mlen > rn_keylen_limit()) mlen = rn_keylen_limit();
    if (skip == 0) skip = 1;
    if (mlen <= skip) return mask_rnhead->rnh_nodes;

    if (skip > 1) memset(addmask_key + 1, 0xff, skip - 1);
    int m0 = mlen;
    memcpy(addmask_key + skip, netmask + skip, mlen - skip);
    while (mlen > skip && addmask_key[mlen - 1] == 0) --mlen;
    if (mlen <= skip) {
        if (m0 >= last_zeroed) last_zeroed = mlen;
        return mask_rnhead->rnh_nodes;
    }
    if (m0 < last_zeroed) memset(addmask_key + m0, 0, last_zeroed - m0);
    addmask_key[0] = static_cast<uint8_t>(mlen);
    last_zeroed = mlen;

    radix_node* x = rn_search(addmask_key, mask_rnhead->rnh_treetop);
    if (rn_first_diff(addmask_key, x->rn_key, 0, mlen) >= 0) x = nullptr;
    if (x != nullptr || search) return x;

    // A new shared mask: two nodes with the mask's bytes behind them, never freed.
    constexpr uint32_t size = 2 * sizeof(radix_node) + rn_key_bound;
    auto* nodes = static_cast<radix_node*>(malloc(size, M_ROUTETBL, M_NOWAIT));
    if (nodes == nullptr) return nullptr;
    memset(nodes, 0, size);
    auto* copy = reinterpret_cast<uint8_t*>(nodes + 2);
    memcpy(copy, addmask_key, mlen);
    int dup;
    x = rn_insert(copy, mask_rnhead, &dup, nodes);
    if (dup) {
        log(LOG_ERR, "rn_addmask: mask impossibly already in tree\n");
        free(nodes, M_ROUTETBL);
        return x;
    }

    // The index: the first clear bit from the tree's offset on; normal when the ones are
    // contiguous and end in the last byte.
    int i = skip;
    while (i < mlen && copy[i] == 0xff) ++i;
    int b = i * 8;
    bool normal = true;
    if (i != mlen) {
        int ones = std::countl_one(copy[i]);
        b += ones;
        if (copy[i] != normal_chars[ones] || i != mlen - 1) normal = false;
    }
    x->rn_b = static_cast<int16_t>(-1 - b);
    if (normal) x->rn_flags |= RNF_NORMAL;
    return x;
}

radix_node* rn_addroute(const void* key, const void* mask_arg, radix_node_head* head, radix_node nodes[2]) {
    radix_node* top = head->rnh_treetop;
    const uint8_t* v = bytes(key);
    const uint8_t* mask = nullptr;
    radix_node* mleaf = nullptr;
    int b = 0, b_leaf = 0;
    if (mask_arg != nullptr) {
        mleaf = rn_addmask(mask_arg, 0, top->rn_off);
        if (mleaf == nullptr) return nullptr;
        mask = mleaf->rn_key;
        b_leaf = mleaf->rn_b;
        b = -1 - b_leaf;
    }

    int dup;
    radix_node* saved_tt = rn_insert(v, head, &dup, nodes);
    radix_node* tt = saved_tt;
    if (dup) {
        for (radix_node* x = saved_tt; x != nullptr; x = x->rn_dupedkey)
            if (!(x->rn_flags & RNF_ROOT) && x->rn_mask == mask) return nullptr;
        // Host entries first, then from the most specific mask to the least.
        radix_node* prev = nullptr;
        radix_node* cur = saved_tt;
        if (cur->rn_flags & RNF_ROOT) {
            prev = cur;
            cur = cur->rn_dupedkey;
        }
        for (; cur != nullptr; prev = cur, cur = cur->rn_dupedkey) {
            if (mask == nullptr) break;
            if (cur->rn_mask != nullptr &&
                (b_leaf < cur->rn_b || rn_refines(mask, cur->rn_mask) || rn_mask_lexorder(mask, cur->rn_mask)))
                break;
        }
        tt = &nodes[0];
        nodes[0] = radix_node{};
        nodes[1] = radix_node{};       // the internal slot stays unused
        tt->rn_key = v;
        tt->rn_b = -1;
        tt->rn_flags = RNF_ACTIVE;
        tt->rn_dupedkey = cur;
        if (prev == nullptr) {
            radix_node* p = cur->rn_p;
            tt->rn_p = p;
            cur->rn_p = tt;
            rn_replace_child(p, cur, tt);
            saved_tt = tt;
        } else {
            prev->rn_dupedkey = tt;
            tt->rn_p = prev;
            if (cur != nullptr) cur->rn_p = tt;
        }
    }
    if (mask != nullptr) {
        tt->rn_mask = mask;
        tt->rn_b = mleaf->rn_b;
        tt->rn_flags |= mleaf->rn_flags & RNF_NORMAL;
    }

    radix_node* t = saved_tt->rn_p;
    if (!dup) {
        // The new node t now sits above its other child x: masks of x's subtree that t's bit
        // covers are listed on t.
        int bl = -1 - t->rn_b;
        radix_node* x = t->rn_r == tt ? t->rn_l : t->rn_r;
        if (x->rn_b < 0) {
            radix_mask** mp = &t->rn_mklist;
            for (; x != nullptr; x = x->rn_dupedkey) {
                if (x->rn_mask != nullptr && x->rn_b >= bl && x->rn_mklist == nullptr) {
                    radix_mask* m = rn_new_radix_mask(x, nullptr);
                    if (m != nullptr) {
                        *mp = m;
                        mp = &m->rm_mklist;
                    }
                }
            }
        } else if (x->rn_mklist != nullptr) {
            radix_mask** mp = &x->rn_mklist;
            while (*mp != nullptr && (*mp)->rm_b < bl) mp = &(*mp)->rm_mklist;
            t->rn_mklist = *mp;
            *mp = nullptr;
        }
    }

    if (mask == nullptr || b > t->rn_b) return tt;   // nothing to lift
    b_leaf = tt->rn_b;
    radix_node* x = rn_annotation_node(t, b, top);
    radix_mask** mp;
    for (mp = &x->rn_mklist; *mp != nullptr; mp = &(*mp)->rm_mklist) {
        radix_mask* m = *mp;
        if (m->rm_b < b_leaf) continue;
        if (m->rm_b > b_leaf) break;
        const uint8_t* mmask;
        if (m->rm_flags & RNF_NORMAL) {
            mmask = m->rm_leaf->rn_mask;
            if (tt->rn_flags & RNF_NORMAL) {
                log(LOG_ERR, "Non-unique normal route, mask not entered\n");
                return tt;
            }
        } else {
            mmask = m->rm_mask;
        }
        if (mmask == mask) {
            m->rm_refs++;
            tt->rn_mklist = m;
            return tt;
        }
        if (rn_refines(mask, mmask) || rn_mask_lexorder(mask, mmask)) break;
    }
    radix_mask* m = rn_new_radix_mask(tt, *mp);
    if (m != nullptr) *mp = m;
    return tt;
}

radix_node* rn_delete(const void* key, const void* mask_arg, radix_node_head* head) {
    const uint8_t* v = bytes(key);
    radix_node* top = head->rnh_treetop;
    int head_off = top->rn_off;
    radix_node* saved_tt = rn_search(v, top);
    if (rn_first_diff(v, saved_tt->rn_key, head_off, rn_len(v)) >= 0) return nullptr;
    const uint8_t* mask = nullptr;
    if (mask_arg != nullptr) {
        radix_node* mleaf = rn_addmask(mask_arg, 1, head_off);
        if (mleaf == nullptr) return nullptr;
        mask = mleaf->rn_key;
    }
    // A null mask names the host entry, never a masked one that happens to head the chain.
    radix_node* tt = saved_tt;
    while (tt != nullptr && ((tt->rn_flags & RNF_ROOT) || tt->rn_mask != mask)) tt = tt->rn_dupedkey;
    if (tt == nullptr) return nullptr;

    // Off the annotation lists.
    radix_mask* saved_m = tt->rn_mklist;
    if (tt->rn_mask != nullptr && saved_m != nullptr) {
        bool drop = true;
        if (tt->rn_flags & RNF_NORMAL) {
            if (saved_m->rm_leaf != tt || saved_m->rm_refs > 0) {
                log(LOG_ERR, "rn_delete: inconsistent annotation\n");
                return nullptr;
            }
        } else if (saved_m->rm_mask != tt->rn_mask) {
            log(LOG_ERR, "rn_delete: inconsistent annotation\n");
            drop = false;
        } else if (--saved_m->rm_refs >= 0) {
            drop = false;
        }
        int b = -1 - tt->rn_b;
        radix_node* t = saved_tt->rn_p;
        if (drop && b <= t->rn_b) {
            radix_node* x = rn_annotation_node(t, b, top);
            radix_mask** mp = &x->rn_mklist;
            while (*mp != nullptr && *mp != saved_m) mp = &(*mp)->rm_mklist;
            if (*mp != nullptr) {
                *mp = saved_m->rm_mklist;
                rn_mkfree(saved_m);
            } else {
                log(LOG_ERR, "rn_delete: couldn't find our annotation\n");
                if (tt->rn_flags & RNF_NORMAL) return nullptr;
            }
        }
    }

    radix_node* t = tt->rn_p;
    if (saved_tt->rn_dupedkey != nullptr) {
        // Off the duplicate chain. x: the member whose pair takes over tt's internal node.
        radix_node* x;
        if (tt == saved_tt) {
            x = saved_tt->rn_dupedkey;
            x->rn_p = t;
            rn_replace_child(t, tt, x);
        } else {
            x = saved_tt;
            radix_node* p = saved_tt;
            while (p != nullptr && p->rn_dupedkey != tt) p = p->rn_dupedkey;
            if (p != nullptr) {
                p->rn_dupedkey = tt->rn_dupedkey;
                if (tt->rn_dupedkey != nullptr) tt->rn_dupedkey->rn_p = p;
            } else {
                log(LOG_ERR, "rn_delete: couldn't find us\n");
            }
        }
        radix_node* ti = tt + 1;
        if (ti->rn_flags & RNF_ACTIVE) {
            radix_node* xi = x + 1;
            *xi = *ti;
            rn_replace_child(ti->rn_p, ti, xi);
            xi->rn_l->rn_p = xi;
            xi->rn_r->rn_p = xi;
        }
    } else {
        // Out with the leaf and its parent: the sibling takes the parent's place.
        radix_node* x = t->rn_l == tt ? t->rn_r : t->rn_l;
        radix_node* p = t->rn_p;
        rn_replace_child(p, t, x);
        x->rn_p = p;
        if (t->rn_mklist != nullptr) {
            if (x->rn_b >= 0) {
                radix_mask** mp = &x->rn_mklist;
                while (*mp != nullptr) mp = &(*mp)->rm_mklist;
                *mp = t->rn_mklist;
            } else {
                // The sibling's own entries were listed on t, in chain order.
                radix_mask* m = t->rn_mklist;
                for (radix_node* y = x; m != nullptr && y != nullptr; y = y->rn_dupedkey) {
                    if (m == y->rn_mklist) {
                        radix_mask* mm = m->rm_mklist;
                        y->rn_mklist = nullptr;
                        if (--m->rm_refs < 0) rn_mkfree(m);
                        m = mm;
                    }
                }
                if (m != nullptr)
                    log(LOG_ERR, "%s %p at %p\n", "rn_delete: Orphaned Mask", static_cast<void*>(m),
                        static_cast<void*>(x));
            }
        }
        // tt's own internal node may still be in use elsewhere: move it into t's storage.
        radix_node* ti = tt + 1;
        if (t != ti) {
            *t = *ti;
            t->rn_l->rn_p = t;
            t->rn_r->rn_p = t;
            rn_replace_child(ti->rn_p, ti, t);
        }
    }
    tt->rn_flags &= ~RNF_ACTIVE;
    tt[1].rn_flags &= ~RNF_ACTIVE;
    tt->rn_mklist = nullptr;
    return tt;
}

radix_node* rn_match(const void* key, radix_node_head* head) {
    const uint8_t* v = bytes(key);
    radix_node* top = head->rnh_treetop;
    radix_node* t = rn_search(v, top);
    int vlen = t->rn_mask != nullptr ? rn_len(t->rn_mask) : rn_len(v);
    int i = rn_first_diff(v, t->rn_key, top->rn_off, vlen);
    int matched_off, rn_b;
    radix_node* saved_t = t;
    if (i < 0) {
        if (!(t->rn_flags & RNF_ROOT)) return t;
        // An exact hit on an end leaf stands for the entry stored behind it; with none, the
        // key still falls under the less specific entries up the tree (a default route).
        if (t->rn_dupedkey != nullptr) return t->rn_dupedkey;
        matched_off = vlen;
        rn_b = -1 - vlen * 8;
    } else {
        matched_off = i;
        rn_b = -1 - rn_diff_bit(v, t->rn_key, i);
        // Less specific masks of the same key.
        if (t->rn_mask == nullptr) t = t->rn_dupedkey;
        for (; t != nullptr; t = t->rn_dupedkey) {
            if (t->rn_flags & RNF_NORMAL) {
                if (rn_b <= t->rn_b) return t;
            } else if (rn_satisfies_leaf(v, t, matched_off)) {
                return t;
            }
        }
    }

    // Back up the tree through the annotations.
    t = saved_t;
    do {
        t = t->rn_p;
        for (radix_mask* m = t->rn_mklist; m != nullptr; m = m->rm_mklist) {
            if (m->rm_flags & RNF_NORMAL) {
                if (rn_b <= m->rm_b) return m->rm_leaf;
            } else {
                int off = t->rn_off < matched_off ? t->rn_off : matched_off;
                radix_node* x = rn_search_m(v, t, m->rm_mask);
                while (x != nullptr && x->rn_mask != m->rm_mask) x = x->rn_dupedkey;
                if (x != nullptr && rn_satisfies_leaf(v, x, off)) return x;
            }
        }
    } while (t != top);
    return nullptr;
}

radix_node* rn_lookup(const void* key, const void* mask_arg, radix_node_head* head) {
    const uint8_t* mask = nullptr;
    if (mask_arg != nullptr) {
        radix_node* mleaf = rn_addmask(mask_arg, 1, head->rnh_treetop->rn_off);
        if (mleaf == nullptr) return nullptr;
        mask = mleaf->rn_key;
    }
    radix_node* x = rn_match(key, head);
    if (mask != nullptr)
        while (x != nullptr && x->rn_mask != mask) x = x->rn_dupedkey;
    return x;
}

int rn_walktree(radix_node_head* head, rn_walk_fn fn, void* arg) {
    radix_node* rn = rn_leftmost(head->rnh_treetop);
    for (;;) {
        radix_node* base = rn;
        // The next chain is found first: fn may delete the entry it is given.
        radix_node* next = rn == &head->rnh_nodes[2] ? nullptr : rn_next_chain(rn);
        while ((rn = base) != nullptr) {
            base = rn->rn_dupedkey;
            if (!(rn->rn_flags & RNF_ROOT)) {
                int error = fn(rn, arg);
                if (error != 0) return error;
            }
        }
        if (next == nullptr) return 0;
        rn = next;
    }
}

void rn_inithead0(radix_node_head* rnh, int off) {
    *rnh = radix_node_head{};
    radix_node* t = rn_newpair(rn_zeros, off, rnh->rnh_nodes);
    radix_node* ttt = &rnh->rnh_nodes[2];
    t->rn_r = ttt;
    t->rn_p = t;
    radix_node* tt = t->rn_l;
    tt->rn_flags = t->rn_flags = RNF_ROOT | RNF_ACTIVE;
    tt->rn_b = static_cast<int16_t>(-1 - off);
    *ttt = *tt;
    ttt->rn_key = rn_ones;
    rnh->rnh_addaddr = rn_addroute;
    rnh->rnh_deladdr = rn_delete;
    rnh->rnh_matchaddr = rn_match;
    rnh->rnh_lookup = rn_lookup;
    rnh->rnh_walktree = rn_walktree;
    rnh->rnh_treetop = t;
}

int rn_inithead(radix_node_head** head, int off) {
    if (*head != nullptr) return 1;
    auto* rnh = static_cast<radix_node_head*>(malloc(sizeof(radix_node_head), M_ROUTETBL, M_NOWAIT));
    if (rnh == nullptr) return 0;
    rn_inithead0(rnh, off);
    *head = rnh;
    return 1;
}

void rn_init() {
    if (max_keylen == 0) {
        log(LOG_ERR, "rn_init: radix functions require max_keylen be set\n");
        return;
    }
    if (rn_zeros != nullptr) return;
    // Sized for the longest key any domain can register, not for the domains known now.
    auto* cp = static_cast<uint8_t*>(malloc(3 * rn_key_bound, M_ROUTETBL, M_NOWAIT));
    if (cp == nullptr) panic("rn_init");
    memset(cp, 0, 3 * rn_key_bound);
    rn_zeros = cp;
    rn_ones = cp + rn_key_bound;
    addmask_key = cp + 2 * rn_key_bound;
    memset(rn_ones, 0xff, rn_key_bound);
    if (rn_inithead(&mask_rnhead, 0) == 0) panic("rn_init 2");
}

// ---- The invariant checker.

namespace {
// The node after x in pre-order (internal nodes before their children), or null after the
// ones end leaf.
radix_node* rn_preorder_next(radix_node* x, const radix_node* top) {
    if (x->rn_b >= 0) return x->rn_l;
    while (x != top && x->rn_p->rn_r == x) x = x->rn_p;
    return x == top ? nullptr : x->rn_p->rn_r;
}

// <0, 0, >0 as key a sorts before, with, after key b from byte off on.
int rn_key_order(const uint8_t* a, const uint8_t* b, int off) {
    int i = rn_first_diff(a, b, off, rn_key_bound);
    return i < 0 ? 0 : rn_byte(a, i) < rn_byte(b, i) ? -1 : 1;
}

const char* rn_check_node(radix_node* x, const radix_node* top) {
    if (!(x->rn_flags & RNF_ACTIVE)) return "inactive internal node in the tree";
    if (x->rn_off != x->rn_b >> 3 || x->rn_bmask != (0x80 >> (x->rn_b & 7)))
        return "internal node's byte offset or bit mask disagrees with its bit";
    if (x->rn_l->rn_p != x || x->rn_r->rn_p != x) return "child does not point back at its parent";
    for (radix_node* c : {x->rn_l, x->rn_r})
        if (c->rn_b >= 0 && c->rn_b <= x->rn_b) return "child tests a bit not past its parent's";
    for (radix_mask* m = x->rn_mklist; m != nullptr && m->rm_mklist != nullptr; m = m->rm_mklist)
        if (m->rm_b > m->rm_mklist->rm_b) return "annotation list out of order";
    if (x == top) return nullptr;
    // Every internal node but the root is the internal slot of a leaf in the tree.
    radix_node* leaf = x - 1;
    if (leaf->rn_b >= 0 || !(leaf->rn_flags & RNF_ACTIVE) || (leaf->rn_flags & RNF_ROOT))
        return "internal node outside the pair of an active leaf";
    return nullptr;
}

const char* rn_check_chain(radix_node* h, radix_node_head* head, int* chains) {
    radix_node* top = head->rnh_treetop;
    int off = top->rn_off;
    bool root_chain = (h->rn_flags & RNF_ROOT) != 0;
    if (root_chain && h != &head->rnh_nodes[0] && h != &head->rnh_nodes[2])
        return "root flag on a leaf that is not an end leaf";
    // The leaf lies on the side each ancestor's bit gives.
    for (radix_node *c = h, *a = h->rn_p;; c = a, a = a->rn_p) {
        if ((a->rn_r == c) != rn_bit_set(h->rn_key, a)) return "leaf on the wrong side of an ancestor";
        if (a == top) break;
    }
    int slots = 0;
    radix_node* prev = nullptr;
    for (radix_node* y = h; y != nullptr; prev = y, y = y->rn_dupedkey) {
        if (y->rn_b >= 0) return "internal node on a duplicate chain";
        if (!(y->rn_flags & RNF_ACTIVE)) return "inactive leaf in the tree";
        if (y == h) {
            if (root_chain) continue;
        } else {
            if (y->rn_p != prev) return "duplicate does not point back at its predecessor";
            if (y->rn_flags & RNF_ROOT) return "end leaf behind the head of a chain";
            if (rn_first_diff(y->rn_key, h->rn_key, off, rn_len(y->rn_key)) >= 0)
                return "duplicate with another key";
        }
        for (radix_node* z = root_chain ? h->rn_dupedkey : h; z != y; z = z->rn_dupedkey)
            if (z->rn_mask == y->rn_mask) return "the same mask twice on a chain";
        if (y->rn_mask == nullptr) {
            if (y->rn_b != -1 || (y->rn_flags & RNF_NORMAL)) return "host entry with an index or normal flag";
            if (prev != nullptr && !(prev->rn_flags & RNF_ROOT)) return "host entry behind another entry";
        } else {
            radix_node* ml = rn_search(y->rn_mask, mask_rnhead->rnh_treetop);
            if (ml->rn_key != y->rn_mask) return "mask that is not the shared copy";
            if (y->rn_b != ml->rn_b || (y->rn_flags & RNF_NORMAL) != (ml->rn_flags & RNF_NORMAL))
                return "entry's index or normal flag differs from its mask's";
            if (prev != nullptr && prev->rn_mask != nullptr && (prev->rn_flags & y->rn_flags & RNF_NORMAL) &&
                prev->rn_b >= y->rn_b)
                return "normal masks of a chain not from the most specific down";
        }
        if ((y + 1)->rn_flags & RNF_ACTIVE) {
            if (root_chain) return "entry of an end leaf's chain holds an internal node";
            radix_node* s = y + 1;
            if (s->rn_b < 0 || (s->rn_p->rn_l != s && s->rn_p->rn_r != s))
                return "active internal slot that is not in the tree";
            ++slots;
        }
    }
    if (!root_chain) {
        ++*chains;
        if (slots != 1) return "chain does not hold exactly one internal node";
    }
    return nullptr;
}

// The leaf's annotation sits where its index puts it, and says what the leaf says.
const char* rn_check_annotation(radix_node* y, radix_node* h, const radix_node* top) {
    if (y->rn_mask == nullptr || (y->rn_flags & RNF_ROOT)) {
        if (y->rn_mklist != nullptr) return "annotation on an entry without a mask";
        return nullptr;
    }
    radix_node* t = h->rn_p;
    int b = -1 - y->rn_b;
    radix_mask* m = y->rn_mklist;
    if (b > t->rn_b) return m != nullptr ? "annotation on an entry that cannot be lifted" : nullptr;
    if (m == nullptr) return "liftable entry without annotation";
    radix_node* x = rn_annotation_node(t, b, top);
    radix_mask* on = x->rn_mklist;
    while (on != nullptr && on != m) on = on->rm_mklist;
    if (on == nullptr) return "annotation not on the node its index gives";
    if (m->rm_b != y->rn_b || (m->rm_flags & RNF_NORMAL) != (y->rn_flags & RNF_NORMAL))
        return "annotation's index or normal flag differs from its entry's";
    if ((y->rn_flags & RNF_NORMAL) ? m->rm_leaf != y || m->rm_refs != 0 : m->rm_mask != y->rn_mask)
        return "annotation names another entry or mask";
    return nullptr;
}

// Every annotation is held: a normal one by its leaf, another by rm_refs + 1 leaves.
const char* rn_check_holders(radix_node* x, radix_node_head* head) {
    radix_node* top = head->rnh_treetop;
    for (radix_mask* m = x->rn_mklist; m != nullptr; m = m->rm_mklist) {
        if (m->rm_flags & RNF_NORMAL) {
            if (m->rm_leaf->rn_mklist != m || !(m->rm_leaf->rn_flags & RNF_ACTIVE))
                return "normal annotation whose leaf does not hold it";
            continue;
        }
        int holders = 0;
        for (radix_node* n = top; n != nullptr; n = rn_preorder_next(n, top))
            if (n->rn_b < 0)
                for (radix_node* y = n; y != nullptr; y = y->rn_dupedkey) holders += y->rn_mklist == m;
        if (holders != m->rm_refs + 1) return "annotation's references differ from its holders";
    }
    return nullptr;
}
}  // namespace

const char* rn_check_tree(radix_node_head* head) {
    radix_node* top = head->rnh_treetop;
    radix_node* zeros = &head->rnh_nodes[0];
    radix_node* ones = &head->rnh_nodes[2];
    if (top != &head->rnh_nodes[1] || top->rn_p != top) return "root node misplaced";
    for (radix_node* n : {zeros, top, ones})
        if ((n->rn_flags & (RNF_ROOT | RNF_ACTIVE)) != (RNF_ROOT | RNF_ACTIVE)) return "end node flags";
    if (zeros->rn_key != rn_zeros || ones->rn_key != rn_ones) return "end leaf keys";

    int internal = 0, chains = 0;
    const uint8_t* prev_key = nullptr;
    radix_node* last = nullptr;
    for (radix_node* x = top; x != nullptr; x = rn_preorder_next(x, top)) {
        const char* why;
        if (x->rn_b >= 0) {
            if ((why = rn_check_node(x, top)) != nullptr) return why;
            if (x != top) ++internal;
            continue;
        }
        if (prev_key == nullptr ? x != zeros : rn_key_order(prev_key, x->rn_key, top->rn_off) >= 0)
            return "leaves out of key order";
        prev_key = x->rn_key;
        if ((why = rn_check_chain(x, head, &chains)) != nullptr) return why;
        last = x;
    }
    if (last != ones) return "the ones end leaf is not the last leaf";
    if (internal != chains) return "internal nodes and duplicate chains differ in number";

    for (radix_node* x = top; x != nullptr; x = rn_preorder_next(x, top)) {
        const char* why;
        if (x->rn_b >= 0) {
            if ((why = rn_check_holders(x, head)) != nullptr) return why;
            continue;
        }
        for (radix_node* y = x; y != nullptr; y = y->rn_dupedkey)
            if ((why = rn_check_annotation(y, x, top)) != nullptr) return why;
    }
    return nullptr;
}
