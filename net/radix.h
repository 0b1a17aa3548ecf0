// The radix tree: longest-prefix match over variable-length keys with masks.
//
// A two-way tree over bit strings whose leaves carry a key and an optional mask. Several
// masks can be stored under one key (a duplicate chain, most specific first, host entries
// ahead of masked ones). Masks live once, shared, in a tree of masks of their own. Each
// internal node lists annotations for the masks of routes below it, so that a failed exact
// search can back up the tree and try less specific prefixes.
//
// Keys and masks are byte strings whose first byte is their length (the socket-address
// form). Bit b is the bit 0x80 >> (b % 8) of byte b / 8. Bytes past a key's length read as
// zero, and no key is read past rn_key_bound bytes, whatever its length byte says.
//
// Rules:
// - The tree has no locks: callers run at the soft network level and never enter it from
//   handlers of higher levels.
// - The tree neither allocates nor frees leaves: every insertion brings a pair of nodes (a
//   leaf and an internal node, in that order) and deletion hands a pair back. A pair stays
//   the caller's storage but must not be reused while rn_delete has not returned it.
// - Masks passed in need not stay valid: the tree keeps its own shared copies, which are
//   never freed. Keys must stay valid while their leaf is in the tree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

struct radix_mask;

// Flags of radix_node and radix_mask.
enum : uint8_t {
    RNF_NORMAL = 0x1,                  // the mask is contiguous ones
    RNF_ROOT = 0x2,                    // one of the three nodes embedded in a head
    RNF_ACTIVE = 0x4,                  // in the tree
};

struct radix_node {                    // 24 bytes, fields in this order
    radix_mask* rn_mklist;             // annotations listed on this node
    radix_node* rn_p;                  // parent; for a duplicate, its predecessor in the chain
    int16_t rn_b;                      // internal: bit tested; leaf: -1 - mask index (-1: none)
    uint8_t rn_bmask;                  // internal: 0x80 >> (rn_b % 8)
    uint8_t rn_flags;                  // RNF_*
    union {
        struct {                       // a leaf
            const uint8_t* rn_key;
            const uint8_t* rn_mask;    // the shared mask; null for a host key
            radix_node* rn_dupedkey;   // next leaf of the same key, less specific mask
        };
        struct {                       // an internal node
            int32_t rn_off;            // rn_b / 8
            radix_node* rn_l;          // the tested bit is clear
            radix_node* rn_r;          // the tested bit is set
        };
    };
};
static_assert(size_is<radix_node, 24>() && offsetof(radix_node, rn_key) == 12 &&
              offsetof(radix_node, rn_off) == 12 && offsetof(radix_node, rn_r) == 20);

struct radix_mask {                    // 16 bytes, fields in this order
    int16_t rm_b;                      // the leaf's rn_b
    uint8_t rm_unused;
    uint8_t rm_flags;                  // the leaf's flags
    radix_mask* rm_mklist;             // next annotation of the node, by rising rm_b
    union {
        const uint8_t* rm_mask;        // a mask that is not normal: the mask itself
        radix_node* rm_leaf;           // a normal mask: the leaf carrying it
    };
    int32_t rm_refs;                   // extra references; freed when it drops below 0
};
static_assert(size_is<radix_mask, 16>());

struct radix_node_head;
using rn_walk_fn = int (*)(radix_node* rn, void* arg);

struct radix_node_head {
    radix_node* rnh_treetop;
    int rnh_addrsize;                  // not used
    int rnh_pktsize;                   // not used
    radix_node* (*rnh_addaddr)(const void* key, const void* mask, radix_node_head* head,
                               radix_node nodes[2]);
    radix_node* (*rnh_addpkt)(const void* key, const void* mask, radix_node_head* head,
                              radix_node nodes[2]);
    radix_node* (*rnh_deladdr)(const void* key, const void* mask, radix_node_head* head);
    radix_node* (*rnh_delpkt)(const void* key, const void* mask, radix_node_head* head);
    radix_node* (*rnh_matchaddr)(const void* key, radix_node_head* head);
    radix_node* (*rnh_lookup)(const void* key, const void* mask, radix_node_head* head);
    radix_node* (*rnh_matchpkt)(const void* key, radix_node_head* head);
    int (*rnh_walktree)(radix_node_head* head, rn_walk_fn fn, void* arg);
    radix_node rnh_nodes[3];           // the zero end leaf, the root, the ones end leaf
};

// The longest key any domain can register: the encapsulation dispatcher's address pack.
// The shared byte arrays are this long, so a domain that raises max_keylen later (up to this
// bound) never makes the tree read or write past them.
constexpr int rn_key_bound = 34;

// The largest route-key length of the protocol domains; set by the domain layer before
// rn_init, and raised by later users of longer keys. Values above rn_key_bound count as
// rn_key_bound.
extern int max_keylen;
extern uint8_t* rn_zeros;              // rn_key_bound bytes of 0x00
extern uint8_t* rn_ones;               // rn_key_bound bytes of 0xff
extern radix_node_head* mask_rnhead;   // the tree of shared masks (offset 0)

// Once, from the routing domain's init. Panics "rn_init" / "rn_init 2" when it cannot
// allocate its arrays or the mask tree.
void rn_init();
// 1 when *head exists or was created and initialised for keys starting at bit `off`; 0 when
// no memory could be had.
int rn_inithead(radix_node_head** head, int off);
void rn_inithead0(radix_node_head* head, int off);

// The leaf the key's bits lead to from `head`; rn_search_m follows only bits set in the mask.
radix_node* rn_search(const void* key, radix_node* head);
radix_node* rn_search_m(const void* key, radix_node* head, const void* mask);
// 1 when mask m is strictly more specific than mask n.
int rn_refines(const void* m, const void* n);
// An order among non-contiguous masks of equal index: 1 when m goes first.
int rn_mask_lexorder(const void* m, const void* n);
// 1 when key agrees with the leaf's key under its mask from byte `skip` on.
int rn_satisfies_leaf(const void* key, const radix_node* leaf, int skip);
// The shared copy of a mask, inserting it unless `search`; null when absent (search mode)
// or when no memory could be had. A mask with nothing past `skip` gives the mask tree's zero
// end leaf.
radix_node* rn_addmask(const void* mask, int search, int skip);
// Makes nodes[1] an internal node testing bit b over the leaf nodes[0] with the key.
radix_node* rn_newpair(const void* key, int b, radix_node nodes[2]);
// Inserts the key as a leaf (nodes[0]) or finds it: *dupentry says which.
radix_node* rn_insert(const void* key, radix_node_head* head, int* dupentry, radix_node nodes[2]);

// The leaf (nodes[0]) of the new (key, mask) entry; null when it exists or no memory could be
// had. A null mask makes a host entry.
radix_node* rn_addroute(const void* key, const void* mask, radix_node_head* head, radix_node nodes[2]);
// Removes the (key, mask) entry, a null mask naming the host entry; the freed pair (leaf
// first), or null when there is no such entry.
radix_node* rn_delete(const void* key, const void* mask, radix_node_head* head);
// The most specific entry covering the key, or null; never an end leaf.
radix_node* rn_match(const void* key, radix_node_head* head);
// The entry with exactly this mask on the chain rn_match reaches; with a null mask, the
// rn_match result itself.
radix_node* rn_lookup(const void* key, const void* mask, radix_node_head* head);
// Calls fn on every entry in key order, each duplicate chain in order; stops at and returns
// the first non-zero result. fn may delete the entry it was given.
int rn_walktree(radix_node_head* head, rn_walk_fn fn, void* arg);

// Checks the tree's structure (links, bit order, key order, duplicate chains, node-pair
// storage, annotations and their references): null when sound, else what is wrong.
const char* rn_check_tree(radix_node_head* head);
