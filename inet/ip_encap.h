// The IP encapsulation dispatcher: protocols carried inside IPv4 (IP-in-IP and the like) are
// claimed by entries that name an address pair with masks (looked up in a radix tree) or a
// match function, and the best entry's protocol receives the datagram with the entry's
// argument attached. Datagrams no entry claims go to raw sockets.
//
// Rules:
// - IPL_SOFTNET: input runs there, attach and detach raise to it.
// - Only the Internet family (2) is supported; other families give 47.
// - An entry's priority is the matched mask length estimate (address entries) or its match
//   function's answer; the strictly greatest wins, ties keep the first found.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/queue.h"
#include "core/util.h"
#include "net/radix.h"
#include "netinet/in.h"

struct mbuf;
struct protosw;
struct sockaddr;

// The radix key of an address entry, 34 bytes: length (34), family, then the local address
// (inbound: the IP destination) and the remote address (inbound: the IP source) as 16-byte
// socket addresses at offsets 2 and 18. A byte array: the addresses in it are unaligned. The
// tree skips the first two bytes.
constexpr int ENCAP_PACK4_LEN = 34;
constexpr int ENCAP_PACK4_MINE = 2, ENCAP_PACK4_YOURS = 18;
static_assert(ENCAP_PACK4_LEN <= rn_key_bound);

using encap_match_fn = int (*)(mbuf* m, int off, int proto, void* arg);

struct encaptab {
    radix_node ep_nodes[2];                // first: the radix code gives back &ep_nodes[0]
    list_link<encaptab> ep_chain;          // on encaptab_list
    int ep_af;
    int ep_proto;                          // negative: any
    uint8_t* ep_addrpack;                  // ENCAP_PACK4_LEN bytes; null for a function entry
    uint8_t* ep_maskpack;
    uint8_t* ep_src;                       // socket addresses inside the packs
    uint8_t* ep_srcmask;
    uint8_t* ep_dst;
    uint8_t* ep_dstmask;
    encap_match_fn ep_func;                // null for an address entry
    const protosw* ep_psw;
    void* ep_arg;
};
static_assert(offsetof(encaptab, ep_nodes) == 0);

using encaptab_head = list_head<encaptab, &encaptab::ep_chain>;
extern encaptab_head encaptab_list;        // newest first
extern radix_node_head* encap_head;        // the family-2 tree, key offset 16 bits

enum : int { ENCAP_INBOUND = 0, ENCAP_OUTBOUND = 1 };

void encap_init();
// Input slot: (m, int off, int proto); consumes m.
void encap4_input(mbuf* m, ...);
encaptab* encap4_lookup(mbuf* m, int off, int proto, int direction);
encaptab* encap_attach(int af, int proto, const sockaddr* sp, const sockaddr* sm, const sockaddr* dp,
                       const sockaddr* dm, const protosw* psw, void* arg);
encaptab* encap_attach_func(int af, int proto, encap_match_fn func, const protosw* psw, void* arg);
[[nodiscard]] int encap_detach(encaptab* ep);
void* encap_getarg(mbuf* m);
