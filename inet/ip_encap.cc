// The IP encapsulation dispatcher: the entry list, the address tree of family 2, lookup by
// priority, delivery with the entry's argument attached, and the fallback to raw sockets.
//
// Rules:
// - IPL_SOFTNET throughout; attach and detach raise to it.
// - Entries and their packs are allocated without waiting; a failed attach frees whatever
//   it allocated and leaves the list and the tree as they were.
#include "inet/ip_encap.h"

#include <cstdarg>

#include "arch/i386/intr.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "inet/in_var.h"
#include "inet/ip_var.h"
#include "inet/raw_ip.h"
#include "net/domain.h"
#include "net/mbuf.h"
#include "sys/errno.h"

// Keeps every registered entry on one list, and those that name addresses in a radix tree as well,
// then picks the entry that receives a datagram. Attaching builds an entry and links it; an entry
// with a match function stays out of the tree. For a packet, the tree proposes an address entry,
// the function entries on the list then try to beat its priority, and on input the winner's
// argument travels with the packet until encap_getarg takes it off. encap_init has to run before
// the first attach: until then the tree head is null and address entries are refused.
encaptab_head encaptab_list;
radix_node_head* encap_head;

namespace {
// Makes encap_init harmless to repeat: a second run would reinitialise the list and lose the
// entries on it.
bool encap_ready;

// The entries are counted under malloc type 49.
constexpr malloc_type M_ENCAP = M_EXPORT_HOST;

radix_node_head* encap_rnh(int af) { return af == AF_INET ? encap_head : nullptr; }

// 8 for every nonzero byte past the length and family: an estimate of the bits matched.
int mask_matchlen(const uint8_t* mask) {
    const int len = mask[0] < sizeof(sockaddr_in) ? mask[0] : int(sizeof(sockaddr_in));
    int n = 0;
    for (int i = 2; i < len; ++i)
        if (mask[i] != 0) n += 8;
    return n;
}

// Both addresses or neither; given ones of the family and, for family 2, 16 bytes long.
int encap_afcheck(int af, const sockaddr* sp, const sockaddr* dp) {
    if ((sp == nullptr) != (dp == nullptr)) return EINVAL;
    if (sp != nullptr && (sp->sa_len != dp->sa_len || sp->sa_family != af || dp->sa_family != af))
        return EINVAL;
    if (af != AF_INET) return EAFNOSUPPORT;
    // encap_attach copies sa_len bytes into 16-byte slots of the packs, so any other length has to
    // be refused here. encap_attach_func passes two nulls and is tested for the family alone.
    if (sp != nullptr && sp->sa_len != sizeof(sockaddr_in)) return EINVAL;
    return 0;
}

int encap_add(encaptab* ep) {
    encaptab_list.insert_head(ep);
    if (ep->ep_func == nullptr) {
        radix_node_head* rnh = encap_rnh(ep->ep_af);
        // A null answer from the tree is a refusal. The entry then comes off the list again, so
        // the caller can free it without leaving a pointer to it behind.
        if (rnh == nullptr || rnh->rnh_addaddr(ep->ep_addrpack, ep->ep_maskpack, rnh, ep->ep_nodes) == nullptr) {
            encaptab_head::remove(ep);
            return EEXIST;
        }
    }
    return 0;
}

int encap_remove(encaptab* ep) {
    int error = 0;
    if (ep->ep_func == nullptr) {
        radix_node_head* rnh = encap_rnh(ep->ep_af);
        if (rnh == nullptr || rnh->rnh_deladdr(ep->ep_addrpack, ep->ep_maskpack, rnh) == nullptr) error = ESRCH;
    }
    encaptab_head::remove(ep);
    return error;
}

void free_entry(encaptab* ep) {
    // The packs are null in a function entry, and either may be null when encap_attach ran out of
    // memory halfway; the zeroed allocation makes these tests valid. ep_src and its three
    // companions point into the packs and are not freed themselves.
    if (ep->ep_addrpack != nullptr) free(ep->ep_addrpack, M_ENCAP);
    if (ep->ep_maskpack != nullptr) free(ep->ep_maskpack, M_ENCAP);
    free(ep, M_ENCAP);
}

// Completes a new entry and registers it; null (and the entry freed) when that fails.
encaptab* add_or_free(encaptab* ep, const protosw* psw, void* arg) {
    ep->ep_psw = psw;
    ep->ep_arg = arg;
    if (encap_add(ep) != 0) {
        free_entry(ep);
        return nullptr;
    }
    return ep;
}

// Attaches the entry's argument to the packet, for encap_getarg.
void encap_fillarg(mbuf* m, const encaptab* ep) {
    mbuf* n = m_aux_add(m, AF_INET, IPPROTO_IPIP);
    // Running out of mbufs does not stop delivery: the packet goes on without the argument, and
    // encap_getarg returns null for it.
    if (n == nullptr) return;
    memcpy(mtod(n), &ep->ep_arg, sizeof(void*));
    n->m_len = sizeof(void*);
}

void fill_sin(uint8_t* at, in_addr a) {
    // Built in an aligned local and then copied, because the slots in a pack are unaligned. Port
    // and padding stay zero, so they are the same in every lookup key.
    sockaddr_in sin{};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_addr = a;
    memcpy(at, &sin, sizeof sin);
}

bool same_address_entry(const encaptab* ep, int af, int proto, const sockaddr* sp, const sockaddr* sm,
                        const sockaddr* dp, const sockaddr* dm) {
    // Function entries are ruled out first, since their pack pointers are null and must not reach
    // memcmp.
    if (ep->ep_func != nullptr || ep->ep_af != af || ep->ep_proto != proto) return false;
    return memcmp(ep->ep_src, sp, sp->sa_len) == 0 && memcmp(ep->ep_srcmask, sm, sp->sa_len) == 0 &&
           memcmp(ep->ep_dst, dp, dp->sa_len) == 0 && memcmp(ep->ep_dstmask, dm, dp->sa_len) == 0;
}
}  // namespace

void encap_init() {
    if (encap_ready) return;
    encap_ready = true;
    encaptab_list.init();
    // Only ever raised, so a larger limit needed by other trees stays in force.
    if (max_keylen < ENCAP_PACK4_LEN) max_keylen = ENCAP_PACK4_LEN;
    (void)rn_inithead(&encap_head, 16);
}

encaptab* encap4_lookup(mbuf* m, int off, int proto, int direction) {
    (void)off;
    const auto* ip = mtod<ip_header>(m);
    uint8_t pack[ENCAP_PACK4_LEN] = {};
    pack[0] = ENCAP_PACK4_LEN;
    pack[1] = AF_INET;
    // The first slot holds the local end in either direction, so one attached entry matches both
    // the packets it receives and those it sends.
    fill_sin(pack + ENCAP_PACK4_MINE, direction == ENCAP_INBOUND ? ip->ip_dst : ip->ip_src);
    fill_sin(pack + ENCAP_PACK4_YOURS, direction == ENCAP_INBOUND ? ip->ip_src : ip->ip_dst);

    encaptab* match = nullptr;
    int matchprio = 0;
    if (radix_node_head* rnh = encap_rnh(AF_INET); rnh != nullptr) {
        radix_node* rn = rnh->rnh_matchaddr(pack, rnh);
        // A root node belongs to the tree itself and is not embedded in an encaptab, so the cast
        // below would be wrong for it; it counts as no match.
        if (rn != nullptr && !(rn->rn_flags & RNF_ROOT)) {
            match = reinterpret_cast<encaptab*>(rn);
            matchprio = mask_matchlen(match->ep_srcmask) + mask_matchlen(match->ep_dstmask);
        }
    }
    for (encaptab* ep = encaptab_list.first; ep != nullptr; ep = encaptab_head::next(ep)) {
        // Address entries have already competed through the tree, so the walk asks the match
        // functions alone.
        if (ep->ep_af != AF_INET || ep->ep_func == nullptr) continue;
        if (ep->ep_proto >= 0 && ep->ep_proto != proto) continue;
        const int prio = ep->ep_func(m, off, proto, ep->ep_arg);
        // Zero and negative answers mean no match. If the tree gave an entry with two full address
        // masks, priority 64, a function answering 64 loses to it and one answering 65 wins.
        if (prio > 0 && prio > matchprio) {
            match = ep;
            matchprio = prio;
        }
    }
    return match;
}

void encap4_input(mbuf* m, ...) {
    spl_assert(IPL_SOFTNET);
    va_list ap;
    va_start(ap, m);
    const int off = va_arg(ap, int);
    const int proto = va_arg(ap, int);
    va_end(ap);

    const encaptab* ep = encap4_lookup(m, off, proto, ENCAP_INBOUND);
    if (ep == nullptr) {
        rip_input(m, off, proto);
        return;
    }
    // The entry claimed the packet but has no input routine to consume it, so it is freed here; on
    // the other two paths the callee takes it over.
    if (ep->ep_psw == nullptr || ep->ep_psw->pr_input == nullptr) {
        m_freem(m);
        return;
    }
    encap_fillarg(m, ep);
    ep->ep_psw->pr_input(m, off, proto);
}

encaptab* encap_attach(int af, int proto, const sockaddr* sp, const sockaddr* sm, const sockaddr* dp,
                       const sockaddr* dm, const protosw* psw, void* arg) {
    spl_guard s(IPL_SOFTNET);
    if (sp == nullptr || sm == nullptr || dp == nullptr || dm == nullptr) return nullptr;
    if (encap_afcheck(af, sp, dp) != 0) return nullptr;
    // Runs after encap_afcheck because the comparison reads sa_len bytes from the stored packs,
    // which is within bounds once that length is known to be 16.
    for (encaptab* ep = encaptab_list.first; ep != nullptr; ep = encaptab_head::next(ep))
        if (same_address_entry(ep, af, proto, sp, sm, dp, dm)) return nullptr;

    auto* ep = static_cast<encaptab*>(malloc(sizeof(encaptab), M_ENCAP, M_NOWAIT | M_CANFAIL | M_ZERO));
    if (ep == nullptr) return nullptr;
    ep->ep_addrpack = static_cast<uint8_t*>(malloc(ENCAP_PACK4_LEN, M_ENCAP, M_NOWAIT | M_CANFAIL | M_ZERO));
    ep->ep_maskpack = static_cast<uint8_t*>(malloc(ENCAP_PACK4_LEN, M_ENCAP, M_NOWAIT | M_CANFAIL | M_ZERO));
    if (ep->ep_addrpack == nullptr || ep->ep_maskpack == nullptr) {
        free_entry(ep);
        return nullptr;
    }
    ep->ep_af = af;
    ep->ep_proto = proto;
    ep->ep_addrpack[0] = ep->ep_maskpack[0] = ENCAP_PACK4_LEN;
    ep->ep_addrpack[1] = ep->ep_maskpack[1] = static_cast<uint8_t>(af);
    ep->ep_src = ep->ep_addrpack + ENCAP_PACK4_MINE;
    ep->ep_srcmask = ep->ep_maskpack + ENCAP_PACK4_MINE;
    ep->ep_dst = ep->ep_addrpack + ENCAP_PACK4_YOURS;
    ep->ep_dstmask = ep->ep_maskpack + ENCAP_PACK4_YOURS;
    // The masks are copied with the length of their addresses, so the caller's mask structures
    // must also have 16 readable bytes, whatever their own length byte says.
    memcpy(ep->ep_src, sp, sp->sa_len);
    memcpy(ep->ep_srcmask, sm, sp->sa_len);
    memcpy(ep->ep_dst, dp, dp->sa_len);
    memcpy(ep->ep_dstmask, dm, dp->sa_len);
    return add_or_free(ep, psw, arg);
}

encaptab* encap_attach_func(int af, int proto, encap_match_fn func, const protosw* psw, void* arg) {
    spl_guard s(IPL_SOFTNET);
    if (func == nullptr || encap_afcheck(af, nullptr, nullptr) != 0) return nullptr;
    auto* ep = static_cast<encaptab*>(malloc(sizeof(encaptab), M_ENCAP, M_NOWAIT | M_CANFAIL | M_ZERO));
    if (ep == nullptr) return nullptr;
    ep->ep_af = af;
    ep->ep_proto = proto;
    ep->ep_func = func;
    return add_or_free(ep, psw, arg);
}

int encap_detach(encaptab* cookie) {
    spl_guard s(IPL_SOFTNET);
    for (encaptab* ep = encaptab_list.first; ep != nullptr; ep = encaptab_head::next(ep)) {
        // The cookie is compared before anything in it is read, so a pointer that is not on the
        // list ends in ENOENT without being dereferenced.
        if (ep != cookie) continue;
        if (int error = encap_remove(ep); error != 0) return error;
        free_entry(ep);
        return 0;
    }
    return ENOENT;
}

void* encap_getarg(mbuf* m) {
    mbuf* n = m_aux_find(m, AF_INET, IPPROTO_IPIP);
    if (n == nullptr) return nullptr;
    void* p = nullptr;
    if (n->m_len == sizeof(void*)) memcpy(&p, mtod(n), sizeof(void*));
    // Fetching removes the attachment, so a second call for the same packet does not find this
    // argument again.
    m_aux_delete(m, n);
    return p;
}
