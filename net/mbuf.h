// Mbufs: the one buffer of the network stack, its two pools, the chain operations, the
// auxiliary records of a packet and the `kern.mbuf` node.
//
// Rules:
// - Whoever receives a chain owns it and frees it or hands it on, on every path. m_prepend,
//   m_pullup and m_pulldown free the whole chain when they fail; m_copym frees only its partial
//   copy; m_split leaves the chain as it was; m_copyback stops silently.
// - Pool-cache calls, the per-type counters and every change of a storage-sharing ring are
//   made at IPL_VM, which the routines here raise themselves: any level up to IPL_NET may
//   allocate with M_DONTWAIT and free.
// - M_WAIT allocations may sleep: process context only. They fail only at a pool's hard
//   limit (only the cluster pool has one).
// - A chain's operations take no lock: one owner at a time.
// - Storage is writable when it is the mbuf's own room or a cluster whose ring holds only
//   this mbuf; shared clusters, malloc storage and loaned pages are read-only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/intr.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/pool.h"
#include "core/util.h"

struct ifnet;
struct mbuf;

constexpr int MSIZE = 256;                 // one mbuf, header included
constexpr int MCLBYTES = 2048;             // one cluster
constexpr int M_COPYALL = 1000000000;      // length: up to the end of the chain

// Flags (16-bit).
enum : uint16_t {
    M_EXT = 0x0001,                        // data lies in external storage
    M_PKTHDR = 0x0002,                     // first mbuf of a packet; m_pkthdr is valid
    M_EOR = 0x0004,                        // end of record
    M_CLUSTER = 0x0008,                    // the external storage is a cluster
    M_BCAST = 0x0100,
    M_MCAST = 0x0200,
    M_HASFCS = 0x1000,                     // the frame still carries its 4-byte FCS
};
constexpr uint16_t M_COPYFLAGS = 0x7ff6;   // carried whenever a packet header moves

// Types (16-bit); one allocation counter per value.
enum : uint16_t {
    MT_FREE = 0, MT_DATA = 1, MT_HEADER = 2, MT_SONAME = 3, MT_SOOPTS = 4, MT_FTABLE = 5,
    MT_CONTROL = 6, MT_OOBDATA = 7,
};
constexpr int MT_NTYPES = 256;

// Wait flags of the allocation routines.
enum : int { M_WAIT = 0, M_DONTWAIT = 1 };

struct pkthdr {                            // 20 bytes
    ifnet* rcvif;                          // receiving interface; null for local packets
    int32_t len;                           // total length of the packet
    uint32_t csum_flags;
    uint32_t csum_data;
    mbuf* aux;                             // auxiliary mbufs, freed with the packet
};

using m_ext_free_fn = void (*)(mbuf* m, char* buf, uint32_t size, void* arg);

struct m_ext_storage {                     // 28 bytes
    char* ext_buf;                         // start of the storage
    m_ext_free_fn ext_free;                // owns the mbuf as well as the storage; or null
    void* ext_arg;
    uint32_t ext_size;
    malloc_type ext_type;                  // for malloc storage without a free routine
    mbuf* ext_nextref;                     // ring of the mbufs sharing the storage
    mbuf* ext_prevref;
};

constexpr int MLEN = MSIZE - 20;            // room of an mbuf without packet header: 236
constexpr int MHLEN = MLEN - 20;           // room behind a packet header: 216
constexpr int MINCLSIZE = MHLEN + MLEN + 1;                            // 453

struct mbuf {                              // 256 bytes, fields in this order
    mbuf* m_next;                          // next mbuf of the packet or record
    mbuf* m_nextpkt;                       // next packet or record
    char* m_data;                          // first valid byte
    int32_t m_len;                         // valid bytes at m_data
    uint16_t m_type;
    uint16_t m_flags;
    union {
        struct {
            pkthdr m_pkthdr;               // M_PKTHDR
            union {
                m_ext_storage m_ext;       // M_EXT
                char m_pktdat[MHLEN];
            };
        };
        char m_dat[MLEN];
    };
};
static_assert(size_is<mbuf, MSIZE>() && offsetof(mbuf, m_dat) == 20 &&
              offsetof(mbuf, m_pktdat) == 40 && offsetof(mbuf, m_ext) == 40);
static_assert(MLEN == 236 && MHLEN == 216 && MINCLSIZE == 453);
static_assert(sizeof(pkthdr) == 20 && sizeof(m_ext_storage) == 28);

template <class T = char>
inline T* mtod(const mbuf* m) { return reinterpret_cast<T*>(m->m_data); }

struct m_aux_tag {                         // at the start of an auxiliary mbuf's room
    int af;
    int type;
};

struct mbstat_record {                     // layout free; no reader inside the system
    uint32_t m_drain;                      // pool drains
    uint16_t m_mtypes[MT_NTYPES];          // allocated mbufs per type
    uint32_t m_mcfail;                     // failed copies
    uint32_t m_mpfail;                     // failed pull-ups
};

extern pool mbpool, mclpool;
extern pool_cache mbpool_cache, mclpool_cache;
extern mbstat_record mbstat;
extern int nmbclusters;                    // 1024; sizes mb_map
extern int mblowat, mcllowat;              // 16, 8
extern int max_linkhdr, max_protohdr, max_hdr, max_datalen;
extern const malloc_type mbtypes[8];

void mbinit();

// ---- Allocation fast paths.

// Any level up to IPL_NET; sleeps only with M_WAIT.
inline mbuf* m_alloc_record(int how, int type) {
    uint32_t s = spl_raise(IPL_VM);
    auto* m = static_cast<mbuf*>(pool_cache_get(&mbpool_cache, how == M_WAIT ? PR_WAITOK : 0));
    if (m != nullptr) ++mbstat.m_mtypes[type];
    spl_restore(s);
    return m;
}
// Returns the record of an mbuf whose counter was already lowered (free routines of
// foreign storage, which own the mbuf).
inline void m_put_record(mbuf* m) {
    uint32_t s = spl_raise(IPL_VM);
    pool_cache_put(&mbpool_cache, m);
    spl_restore(s);
}

// The header fields of a fresh mbuf.
inline void m_init(mbuf* m, int type, char* data, uint16_t flags) {
    m->m_next = nullptr;
    m->m_nextpkt = nullptr;
    m->m_data = data;
    m->m_len = 0;
    m->m_type = static_cast<uint16_t>(type);
    m->m_flags = flags;
}

inline mbuf* m_get(int how, int type) {
    mbuf* m = m_alloc_record(how, type);
    if (m != nullptr) m_init(m, type, m->m_dat, 0);
    return m;
}

inline mbuf* m_gethdr(int how, int type) {
    mbuf* m = m_alloc_record(how, type);
    if (m != nullptr) {
        m_init(m, type, m->m_pktdat, M_PKTHDR);
        m->m_pkthdr.csum_flags = 0;
        m->m_pkthdr.csum_data = 0;
        m->m_pkthdr.aux = nullptr;
    }
    return m;
}

mbuf* m_getclr(int how, int type);
// The slow path of m_free: external storage or an aux chain.
mbuf* m_free_storage(mbuf* m);
// Frees one mbuf and returns its next.
inline mbuf* m_free(mbuf* m) {
    if ((m->m_flags & M_EXT) || ((m->m_flags & M_PKTHDR) && m->m_pkthdr.aux != nullptr))
        return m_free_storage(m);
    mbuf* next = m->m_next;
    uint32_t s = spl_raise(IPL_VM);
    --mbstat.m_mtypes[m->m_type];
    pool_cache_put(&mbpool_cache, m);
    spl_restore(s);
    return next;
}
void m_freem(mbuf* m);

// ---- Storage of one mbuf.

inline char* mbuf_end(const mbuf* m) {
    return const_cast<char*>(reinterpret_cast<const char*>(m)) + MSIZE;
}
inline bool m_writable_ext(const mbuf* m) {
    return (m->m_flags & M_CLUSTER) && m->m_ext.ext_nextref == m;
}
inline bool M_READONLY(const mbuf* m) { return (m->m_flags & M_EXT) && !m_writable_ext(m); }

inline int M_TRAILINGSPACE(const mbuf* m) {
    if (!(m->m_flags & M_EXT)) return static_cast<int>(mbuf_end(m) - (m->m_data + m->m_len));
    if (!m_writable_ext(m)) return 0;
    return static_cast<int>(m->m_ext.ext_buf + m->m_ext.ext_size - (m->m_data + m->m_len));
}
inline int M_LEADINGSPACE(const mbuf* m) {
    if (!(m->m_flags & M_EXT)) {
        const char* room = (m->m_flags & M_PKTHDR) ? m->m_pktdat : m->m_dat;
        return static_cast<int>(m->m_data - room);
    }
    if (!m_writable_ext(m)) return 0;
    return static_cast<int>(m->m_data - m->m_ext.ext_buf);
}

// Data placed so that len bytes end near the end of the room (4-byte aligned start).
inline void MH_ALIGN(mbuf* m, int len) { m->m_data += (MHLEN - len) & ~3; }
inline void M_ALIGN(mbuf* m, int len) { m->m_data += (MLEN - len) & ~3; }

// Moves the packet header (and its aux chain) from `from` to `to`; to's data at its room.
inline void M_COPY_PKTHDR(mbuf* to, mbuf* from) {
    to->m_pkthdr = from->m_pkthdr;
    from->m_pkthdr.aux = nullptr;
    to->m_flags = from->m_flags & M_COPYFLAGS;
    to->m_data = to->m_pktdat;
}

// Joins n to the storage ring of m (n's m_ext already copied from m). At IPL_VM inside.
inline void MCLADDREFERENCE(mbuf* m, mbuf* n) {
    uint32_t s = spl_raise(IPL_VM);
    n->m_ext.ext_nextref = m->m_ext.ext_nextref;
    n->m_ext.ext_prevref = m;
    m->m_ext.ext_nextref = n;
    n->m_ext.ext_nextref->m_ext.ext_prevref = n;
    spl_restore(s);
}
inline bool MCLISREFERENCED(const mbuf* m) { return m->m_ext.ext_nextref != m; }

// A cluster for m; on failure m is unchanged (callers test M_EXT). A waiting request still
// fails at the cluster limit.
inline void MCLGET(mbuf* m, int how) {
    uint32_t s = spl_raise(IPL_VM);
    void* c = pool_cache_get(&mclpool_cache, how == M_WAIT ? (PR_WAITOK | PR_LIMITFAIL) : 0);
    spl_restore(s);
    if (c == nullptr) return;
    m->m_ext.ext_buf = static_cast<char*>(c);
    m->m_ext.ext_free = nullptr;
    m->m_ext.ext_arg = nullptr;
    m->m_ext.ext_size = MCLBYTES;
    m->m_ext.ext_nextref = m->m_ext.ext_prevref = m;
    m->m_data = m->m_ext.ext_buf;
    m->m_flags |= M_EXT | M_CLUSTER;
}

// Exactly `size` bytes of malloc storage of the mbuf type's malloc type.
void MEXTMALLOC(mbuf* m, uint32_t size, int how);
// Caller-owned storage.
inline void MEXTADD(mbuf* m, void* buf, uint32_t size, malloc_type type, m_ext_free_fn fn,
                    void* arg) {
    m->m_flags = static_cast<uint16_t>((m->m_flags | M_EXT) & ~M_CLUSTER);
    m->m_data = m->m_ext.ext_buf = static_cast<char*>(buf);
    m->m_ext.ext_size = size;
    m->m_ext.ext_free = fn;
    m->m_ext.ext_arg = arg;
    m->m_ext.ext_type = type;
    m->m_ext.ext_nextref = m->m_ext.ext_prevref = m;
}

// ---- Chain operations.

mbuf* m_prepend(mbuf* m, int len, int how);
// Room for len bytes in front of the data: in place when there is leading space, else by
// m_prepend (which frees the chain on failure; the result is then null).
inline mbuf* M_PREPEND(mbuf* m, int len, int how) {
    if (M_LEADINGSPACE(m) >= len) {
        m->m_data -= len;
        m->m_len += len;
    } else {
        m = m_prepend(m, len, how);
    }
    if (m != nullptr && (m->m_flags & M_PKTHDR)) m->m_pkthdr.len += len;
    return m;
}
mbuf* m_copym(mbuf* m, int off, int len, int how, bool deep);
inline mbuf* m_copym_ref(mbuf* m, int off, int len, int how) { return m_copym(m, off, len, how, false); }
inline mbuf* m_dup(mbuf* m, int off, int len, int how) { return m_copym(m, off, len, how, true); }
mbuf* m_copypacket(mbuf* m, int how);
void m_copydata(const mbuf* m, int off, int len, void* cp);
void m_copyback(mbuf* m, int off, int len, const void* cp);
void m_cat(mbuf* m, mbuf* n);
void m_adj(mbuf* m, int len);
mbuf* m_pullup(mbuf* m, int len);
mbuf* m_pulldown(mbuf* m, int off, int len, int* offp);
mbuf* m_split(mbuf* m, int len, int how);
using m_devget_copy_fn = void (*)(const void* from, void* to, size_t len);
mbuf* m_devget(char* buf, int totlen, int off0, ifnet* ifp, m_devget_copy_fn copy);

mbuf* m_aux_add(mbuf* m, int af, int type);
mbuf* m_aux_find(mbuf* m, int af, int type);
void m_aux_delete(mbuf* m, mbuf* victim);

// Drain hook of both pools.
void m_reclaim(void* arg, int flags);
// The kern.mbuf node. `name` is what follows kern.mbuf.
[[nodiscard]] int sysctl_mbuf(const int* name, uint32_t namelen, void* oldp, size_t* oldlenp,
                              const void* newp, size_t newlen);
// kern.mbuf node numbers.
enum : int { MBUF_MSIZE = 1, MBUF_MCLBYTES = 2, MBUF_NMBCLUSTERS = 3, MBUF_MBLOWAT = 4,
             MBUF_MCLLOWAT = 5 };
