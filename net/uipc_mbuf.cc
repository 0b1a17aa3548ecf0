// Mbuf pools and chain operations (see net/mbuf.h for the rules).
//
// The allocation and free fast paths are inline in the header; this file holds the pools,
// freeing, the chain operations, the auxiliary records, the drain hook and kern.mbuf.
#include "net/mbuf.h"

#include "arch/i386/user_access.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "net/domain.h"
#include "vm/uvm_km.h"

// Hands out mbufs and clusters from two pools and edits packets held as chains of mbufs. A chain
// is linked by m_next; its first mbuf may carry a packet header with the total length, which some
// operations here keep in step and others leave to the caller. Data sits in the mbuf itself or in
// external storage, which several mbufs can share through a ring of references; freeing one only
// leaves the ring until the last goes. Several operations free the whole chain on failure, so
// their callers must drop the old pointer. mbinit must run before anything is allocated.
pool mbpool, mclpool;
pool_cache mbpool_cache, mclpool_cache;
mbstat_record mbstat;
int nmbclusters = 1024;
int mblowat = 16;
int mcllowat = 8;
int max_linkhdr, max_protohdr, max_hdr, max_datalen;

const malloc_type mbtypes[8] = {
    M_FREE, M_MBUF, M_MBUF, M_MBUF, M_SOOPTS, M_FRAGTBL, M_MBUF, M_MBUF,
};

namespace {
constexpr const char* mclpool_warning = "WARNING: mclpool limit reached; increase NMBCLUSTERS";

// Cluster pages come from mb_map, a map of their own; the request may wait for memory only if the
// pool was called with PR_WAITOK.
void* mclpool_alloc(pool*, int flags) {
    return reinterpret_cast<void*>(uvm_km_alloc_poolpage(mb_map, nullptr, (flags & PR_WAITOK) != 0));
}
void mclpool_release(pool*, void* v) { uvm_km_free_poolpage(mb_map, reinterpret_cast<vaddr_t>(v)); }

pool_allocator mclpool_allocator = {
    .pa_alloc = mclpool_alloc, .pa_free = mclpool_release, .pa_pagesz = 0,
    .pa_list = {}, .pa_flags = 0, .pa_pagemask = 0, .pa_pageshift = 0,
};

inline int imin(int a, int b) { return a < b ? a : b; }

// A writable mbuf with room for len bytes (a cluster above MLEN), without waiting.
mbuf* m_get_room(int type, int len) {
    // The cluster macro reports failure only by leaving M_EXT clear, so the flag is tested and the
    // bare mbuf freed.
    mbuf* o = m_get(M_DONTWAIT, type);
    if (o != nullptr && len > MLEN) {
        MCLGET(o, M_DONTWAIT);
        if (!(o->m_flags & M_EXT)) {
            m_free(o);
            return nullptr;
        }
    }
    return o;
}
inline int imax(int a, int b) { return a > b ? a : b; }
}  // namespace

void mbinit() {
    pool_init(&mbpool, MSIZE, 0, 0, 0, "mbpl", nullptr);
    pool_init(&mclpool, MCLBYTES, 0, 0, 0, "mclpl", &mclpool_allocator);
    // When a pool runs short it can call m_reclaim, which asks the protocols to give up memory
    // they can spare.
    pool_set_drain_hook(&mbpool, m_reclaim, nullptr);
    pool_set_drain_hook(&mclpool, m_reclaim, nullptr);
    pool_cache_init(&mbpool_cache, &mbpool, nullptr, nullptr, nullptr);
    pool_cache_init(&mclpool_cache, &mclpool, nullptr, nullptr, nullptr);
    // Only clusters have a hard limit; the mbuf pool gets just a low-water mark.
    pool_set_hardlimit(&mclpool, static_cast<uint32_t>(nmbclusters), mclpool_warning, 60);
    pool_set_lowat(&mbpool, static_cast<uint32_t>(mblowat));
    pool_set_lowat(&mclpool, static_cast<uint32_t>(mcllowat));
}

mbuf* m_getclr(int how, int type) {
    mbuf* m = m_get(how, type);
    if (m != nullptr) memset(m->m_dat, 0, MLEN);
    return m;
}

// On failure the mbuf is left as it was, so the caller must test M_EXT.
void MEXTMALLOC(mbuf* m, uint32_t size, int how) {
    malloc_type t = m->m_type < array_count(mbtypes) ? mbtypes[m->m_type] : M_MBUF;
    void* buf = malloc(size, t, how == M_DONTWAIT ? M_NOWAIT : 0);
    if (buf == nullptr) return;
    m->m_data = m->m_ext.ext_buf = static_cast<char*>(buf);
    // M_CLUSTER is cleared and ext_free is null, so m_free_storage will return this buffer with
    // free() and not to the cluster pool. ext_type is saved because free() needs the type used at
    // allocation.
    m->m_flags = static_cast<uint16_t>((m->m_flags | M_EXT) & ~M_CLUSTER);
    m->m_ext.ext_size = size;
    m->m_ext.ext_free = nullptr;
    m->m_ext.ext_arg = nullptr;
    m->m_ext.ext_type = t;
    // A ring that points only to itself means a single reference.
    m->m_ext.ext_nextref = m->m_ext.ext_prevref = m;
}

// Returns the next mbuf, read first because m may be gone or queued elsewhere by the end.
// Auxiliary records belong to the packet header and are freed with it.
mbuf* m_free_storage(mbuf* m) {
    mbuf* next = m->m_next;
    uint32_t s = spl_raise(IPL_VM);
    --mbstat.m_mtypes[m->m_type];
    if ((m->m_flags & M_PKTHDR) && m->m_pkthdr.aux != nullptr) {
        mbuf* aux = m->m_pkthdr.aux;
        m->m_pkthdr.aux = nullptr;
        m_freem(aux);
    }
    if (m->m_flags & M_EXT) {
        // Other mbufs still use the storage, so m only leaves the ring: freeing B from A-B-C links
        // A to C and keeps the buffer.
        if (MCLISREFERENCED(m)) {
            m->m_ext.ext_nextref->m_ext.ext_prevref = m->m_ext.ext_prevref;
            m->m_ext.ext_prevref->m_ext.ext_nextref = m->m_ext.ext_nextref;
        } else if (m->m_flags & M_CLUSTER) {
            pool_cache_put(&mclpool_cache, m->m_ext.ext_buf);
        } else if (m->m_ext.ext_free != nullptr) {
            // The free routine disposes of the mbuf too.
            m->m_ext.ext_free(m, m->m_ext.ext_buf, m->m_ext.ext_size, m->m_ext.ext_arg);
            spl_restore(s);
            return next;
        } else {
            free(m->m_ext.ext_buf, m->m_ext.ext_type);
        }
    }
    pool_cache_put(&mbpool_cache, m);
    spl_restore(s);
    return next;
}

void m_freem(mbuf* m) {
    while (m != nullptr) m = m_free(m);
}

// Takes over the chain: if no mbuf can be had, m is freed and null returned. The packet header
// moves to the new first mbuf, but its length is copied as it stands; len is not added here.
mbuf* m_prepend(mbuf* m, int len, int how) {
    mbuf* mn = m_get(how, m->m_type);
    if (mn == nullptr) {
        m_freem(m);
        return nullptr;
    }
    if (m->m_flags & M_PKTHDR) {
        M_COPY_PKTHDR(mn, m);
        m->m_flags &= static_cast<uint16_t>(~M_PKTHDR);
    }
    mn->m_next = m;
    // Puts the data at the end of the mbuf, so that further headers can be prepended in the space
    // before it. A len of MHLEN or more leaves the data pointer alone.
    if (len < MHLEN) MH_ALIGN(mn, len);
    mn->m_len = len;
    return mn;
}

// Copies len bytes from off0 into a new chain and leaves the source data alone. With deep false,
// external storage is shared by reference; with deep true its bytes are copied. M_COPYALL is a
// marker length that is never counted down and lets the copy end with the chain; with any other
// length, running out of data panics.
mbuf* m_copym(mbuf* m, int off0, int len, int how, bool deep) {
    int off = off0;
    if (off < 0 || len < 0) panic("m_copym: off %d, len %d", off, len);
    // The header is copied only when the copy starts at the packet's first byte.
    bool copyhdr = off == 0 && (m->m_flags & M_PKTHDR);
    while (off > 0) {
        if (m == nullptr) panic("m_copym: m == 0");
        if (off < m->m_len) break;
        off -= m->m_len;
        m = m->m_next;
    }
    mbuf* top = nullptr;
    mbuf** np = &top;
    while (len > 0) {
        if (m == nullptr) {
            if (len != M_COPYALL) panic("m_copym: m == 0 and not COPYALL");
            break;
        }
        mbuf* n = m_get(how, m->m_type);
        if (n == nullptr) {
            m_freem(top);
            ++mbstat.m_mcfail;
            return nullptr;
        }
        *np = n;
        if (copyhdr) {
            M_COPY_PKTHDR(n, m);
            n->m_pkthdr.len = len == M_COPYALL ? m->m_pkthdr.len : len;
            copyhdr = false;
        }
        n->m_len = imin(len, m->m_len - off);
        if (m->m_flags & M_EXT) {
            if (!deep) {
                n->m_data = m->m_data + off;
                n->m_ext = m->m_ext;
                n->m_flags |= m->m_flags & (M_EXT | M_CLUSTER);
                MCLADDREFERENCE(m, n);
            } else {
                MCLGET(n, how);
                // One new mbuf may hold less than the source mbuf, so the loop can visit the same
                // source again. With 2048-byte clusters, 3000 bytes are copied as 2048, then off
                // is 2048 and the next round takes 952. If no cluster was available, the mbuf's
                // own space is used in the same way.
                n->m_len = 0;   // the room measured empty: a cluster, or the mbuf's own
                n->m_len = imin(imin(M_TRAILINGSPACE(n), len), m->m_len - off);
                memcpy(n->m_data, m->m_data + off, static_cast<size_t>(n->m_len));
            }
        } else {
            memcpy(n->m_data, m->m_data + off, static_cast<size_t>(n->m_len));
        }
        if (len != M_COPYALL) len -= n->m_len;
        off += n->m_len;
        if (off == m->m_len) {
            m = m->m_next;
            off = 0;
        }
        np = &n->m_next;
    }
    // A request for zero bytes also ends here with null and counts as a failure.
    if (top == nullptr) ++mbstat.m_mcfail;
    return top;
}

mbuf* m_copypacket(mbuf* m, int how) { return m_copym_ref(m, 0, M_COPYALL, how); }

// Flattens part of a chain into vp. The chain must hold off + len bytes, or this panics.
void m_copydata(const mbuf* m, int off, int len, void* vp) {
    char* cp = static_cast<char*>(vp);
    if (off < 0 || len < 0) panic("m_copydata");
    while (off > 0) {
        if (m == nullptr) panic("m_copydata");
        if (off < m->m_len) break;
        off -= m->m_len;
        m = m->m_next;
    }
    while (len > 0) {
        if (m == nullptr) panic("m_copydata");
        int count = imin(m->m_len - off, len);
        memcpy(cp, m->m_data + off, static_cast<size_t>(count));
        len -= count;
        cp += count;
        off = 0;
        m = m->m_next;
    }
}

// Overwrites the chain from off and lengthens it when it is too short. With one 10-byte mbuf, off
// 14 and len 4, a zeroed mbuf of 8 bytes is added: its first 4 fill the gap, the data follows, and
// totlen ends at 18. Nothing is returned, so if an mbuf cannot be had the copy just stops early.
void m_copyback(mbuf* m0, int off, int len, const void* vp) {
    const char* cp = static_cast<const char*>(vp);
    if (m0 == nullptr) return;
    mbuf* m = m0;
    int totlen = 0;
    int mlen;
    while (off > (mlen = m->m_len)) {
        off -= mlen;
        totlen += mlen;
        if (m->m_next == nullptr) {
            mbuf* n = m_getclr(M_DONTWAIT, m->m_type);
            if (n == nullptr) goto out;
            // Covers the rest of the gap and as much of the data as fits; a gap longer than MLEN
            // takes another round.
            n->m_len = imin(MLEN, len + off);
            m->m_next = n;
        }
        m = m->m_next;
    }
    while (len > 0) {
        mlen = imin(m->m_len - off, len);
        memcpy(m->m_data + off, cp, static_cast<size_t>(mlen));
        cp += mlen;
        len -= mlen;
        totlen += mlen + off;
        off = 0;
        if (len == 0) break;
        if (m->m_next == nullptr) {
            mbuf* n = m_get(M_DONTWAIT, m->m_type);
            if (n == nullptr) break;
            n->m_len = imin(MLEN, len);
            m->m_next = n;
        }
        m = m->m_next;
    }
out:
    // The packet length only grows: writing inside the packet leaves it unchanged.
    if ((m0->m_flags & M_PKTHDR) && m0->m_pkthdr.len < totlen) m0->m_pkthdr.len = totlen;
}

// Joins n behind m and takes it over. Small mbufs are copied into m's last mbuf and freed; the
// first that does not fit is linked with all that follows it. No packet length is changed, so the
// caller must add n's bytes to m's header.
void m_cat(mbuf* m, mbuf* n) {
    while (m->m_next != nullptr) m = m->m_next;
    while (n != nullptr) {
        // An exact fit is refused: the data must stay below the end of the mbuf.
        if ((m->m_flags & M_EXT) || m->m_data + m->m_len + n->m_len >= mbuf_end(m)) {
            m->m_next = n;
            return;
        }
        memcpy(m->m_data + m->m_len, n->m_data, static_cast<size_t>(n->m_len));
        m->m_len += n->m_len;
        n = m_free(n);
    }
}

// A positive count trims the head, a negative one the tail. Emptied mbufs stay linked with length
// 0, so the caller's pointer remains valid and code walking a chain must accept empty mbufs.
void m_adj(mbuf* mp, int req_len) {
    if (mp == nullptr) return;
    mbuf* m = mp;
    int len = req_len;
    if (len >= 0) {
        while (m != nullptr && len > 0) {
            if (m->m_len <= len) {
                len -= m->m_len;
                m->m_len = 0;
                m = m->m_next;
            } else {
                m->m_len -= len;
                m->m_data += len;
                len = 0;
            }
        }
        // Subtracts what was really removed: asking for 150 of a 100-byte packet leaves len at 50,
        // so 100 comes off.
        if (mp->m_flags & M_PKTHDR) mp->m_pkthdr.len -= req_len - len;
        return;
    }
    // Trim from the tail: find the total and the last mbuf.
    len = -len;
    int count = 0;
    mbuf* last = nullptr;
    for (m = mp; m != nullptr; m = m->m_next) {
        count += m->m_len;
        last = m;
    }
    if (last->m_len >= len) {
        last->m_len -= len;
        if (mp->m_flags & M_PKTHDR) mp->m_pkthdr.len -= len;
        return;
    }
    // From here count is the number of bytes to keep, 0 if more was asked than exists. Trimming 25
    // from mbufs of 40, 30 and 10 keeps 55: the first stays whole, the second is cut to 15 and the
    // third emptied.
    count = imax(count - len, 0);
    if (mp->m_flags & M_PKTHDR) mp->m_pkthdr.len = count;
    for (m = mp; m != nullptr; m = m->m_next) {
        if (m->m_len >= count) {
            m->m_len = count;
            break;
        }
        count -= m->m_len;
    }
    if (m != nullptr) {
        while ((m = m->m_next) != nullptr) m->m_len = 0;
    }
}

// Makes the first len bytes contiguous in the first mbuf. On failure the whole chain is freed and
// null returned, so the caller must go on with the result and never with the old pointer.
mbuf* m_pullup(mbuf* n, int len) {
    mbuf* m;
    // Reuses the first mbuf if its data is internal and the request fits behind its data pointer.
    // Otherwise a fresh mbuf goes in front, which can hold at most MHLEN bytes.
    if (!(n->m_flags & M_EXT) && n->m_data + len < mbuf_end(n) && n->m_next != nullptr) {
        if (n->m_len >= len) return n;
        m = n;
        n = n->m_next;
        len -= m->m_len;
    } else {
        if (len > MHLEN) goto bad;
        m = m_get(M_DONTWAIT, n->m_type);
        if (m == nullptr) goto bad;
        if (n->m_flags & M_PKTHDR) {
            M_COPY_PKTHDR(m, n);
            n->m_flags &= static_cast<uint16_t>(~M_PKTHDR);
        }
    }
    {
        int space = static_cast<int>(mbuf_end(m) - (m->m_data + m->m_len));
        do {
            // Takes up to max_protohdr bytes even if fewer were asked, so that a later pullup for
            // the next header may find them already there.
            int count = imin(imin(imax(len, max_protohdr), space), n->m_len);
            memcpy(m->m_data + m->m_len, n->m_data, static_cast<size_t>(count));
            len -= count;
            m->m_len += count;
            n->m_len -= count;
            space -= count;
            if (n->m_len != 0)
                n->m_data += count;
            else
                n = m_free(n);
        } while (len > 0 && n != nullptr);
        // The chain was shorter than len. By now n is null and its mbufs have been freed, so only
        // m is left to release.
        if (len > 0) {
            m_free(m);
            goto bad;
        }
        m->m_next = n;
        return m;
    }
bad:
    m_freem(n);
    ++mbstat.m_mpfail;
    return nullptr;
}

// Makes len bytes at off contiguous somewhere in the chain, without moving the bytes before off,
// and returns the mbuf that holds them. The position within it goes to offp; a caller that passes
// null needs the data at the very start. On failure the whole chain is freed.
mbuf* m_pulldown(mbuf* m, int off, int len, int* offp) {
    if (m == nullptr) panic("m == NULL in m_pulldown()");
    if (len > MCLBYTES) {
        m_freem(m);
        return nullptr;
    }
    mbuf* n = m;
    while (n != nullptr && off > 0) {
        if (n->m_len > off) break;
        off -= n->m_len;
        n = n->m_next;
    }
    while (n != nullptr && n->m_len == 0) n = n->m_next;
    if (n == nullptr) {
        m_freem(m);
        return nullptr;
    }
    // An offset is acceptable if it is 0 or the caller can be told about it.
    const bool offok = off == 0 || offp != nullptr;
    const int hlen = n->m_len - off;
    const bool shared = M_READONLY(n);
    if (offok && len <= hlen && !shared) goto ok;

    if (len <= hlen) {
        // The bytes are all in n, but n is read-only or the offset is unwanted: copy them
        // into a writable mbuf of their own behind n.
        mbuf* o = m_get_room(m->m_type, hlen);
        if (o == nullptr) {
            m_freem(m);
            return nullptr;
        }
        memcpy(o->m_data, n->m_data + off, static_cast<size_t>(hlen));
        o->m_len = hlen;
        // n keeps only the bytes before off, and everything behind them moves. With 100 bytes in n
        // and off 40, n keeps 40 and the new mbuf holds 60, even if only 20 were asked for.
        n->m_len = off;
        o->m_next = n->m_next;
        n->m_next = o;
        n = o;
        off = 0;
        goto ok;
    }
    {
        const int tlen = len - hlen;
        int olen = 0;
        for (mbuf* o = n->m_next; o != nullptr; o = o->m_next) olen += o->m_len;
        // Checked before any data moves; the m_copydata calls below would panic on a short chain.
        if (olen < tlen) {
            m_freem(m);
            return nullptr;
        }
        // Cheapest way when the range crosses mbufs: the missing tail is copied into free space
        // behind n's data, then trimmed from the mbufs after it.
        if (offok && !shared && M_TRAILINGSPACE(n) >= tlen) {
            m_copydata(n->m_next, 0, tlen, n->m_data + n->m_len);
            n->m_len += tlen;
            m_adj(n->m_next, tlen);
            goto ok;
        }
        // The next mbuf must hold all of the tail itself, or the result would not be
        // contiguous.
        mbuf* nx = n->m_next;
        // Otherwise n's part may go in front of the next mbuf's data. With n at 30 bytes, off 10
        // and len 50, hlen is 20 and tlen 30: nx needs 30 bytes of data and 20 of space before it.
        // n is then left with 10 bytes.
        if (offok && !shared && nx->m_len >= tlen && M_LEADINGSPACE(nx) >= hlen) {
            nx->m_data -= hlen;
            nx->m_len += hlen;
            memcpy(nx->m_data, n->m_data + off, static_cast<size_t>(hlen));
            n->m_len -= hlen;
            n = nx;
            off = 0;
            goto ok;
        }
        // Last resort: a new mbuf with the whole range goes between n and the rest. The check on
        // MCLBYTES at the top ensures that one cluster can hold it.
        mbuf* o = m_get_room(m->m_type, len);
        if (o == nullptr) {
            m_freem(m);
            return nullptr;
        }
        memcpy(o->m_data, n->m_data + off, static_cast<size_t>(hlen));
        m_copydata(n->m_next, 0, tlen, o->m_data + hlen);
        o->m_len = len;
        n->m_len -= hlen;
        m_adj(n->m_next, tlen);
        o->m_next = n->m_next;
        n->m_next = o;
        n = o;
        off = 0;
    }
ok:
    if (offp != nullptr) *offp = off;
    return n;
}

// Cuts the chain after len0 bytes: m0 keeps the front and the rest is returned. Null comes back if
// len0 exceeds the data or no mbuf is available. It also comes back when a chain without a header
// is cut exactly at its end, as nothing follows.
mbuf* m_split(mbuf* m0, int len0, int how) {
    mbuf* m = m0;
    int len = len0;
    // Stops in the mbuf that holds the cut: for two mbufs of 100 bytes and len0 150, len becomes
    // 50 in the second and remain is 50. A cut on a boundary stops in the earlier mbuf with remain
    // 0.
    for (; m != nullptr && len > m->m_len; m = m->m_next) len -= m->m_len;
    if (m == nullptr) return nullptr;
    const int remain = m->m_len - len;
    mbuf* n;
    if (m0->m_flags & M_PKTHDR) {
        n = m_gethdr(how, m0->m_type);
        if (n == nullptr) return nullptr;
        const int olen = m0->m_pkthdr.len;
        n->m_pkthdr.rcvif = m0->m_pkthdr.rcvif;
        n->m_pkthdr.len = olen - len0;
        m0->m_pkthdr.len = len0;
        if (!(m->m_flags & M_EXT)) {
            if (remain > MHLEN) {
                // The tail does not fit behind a header: split the mbuf without one.
                MH_ALIGN(n, 0);
                // m has no packet header here, since an mbuf with one holds at most MHLEN internal
                // bytes. The inner call therefore takes the branch without a header and does not
                // come back to this case.
                n->m_next = m_split(m, len, how);
                if (n->m_next == nullptr) {
                    m_free(n);
                    // m0's length was already changed, so it is restored for the caller, who still
                    // owns the whole packet.
                    m0->m_pkthdr.len = olen;
                    return nullptr;
                }
                return n;
            }
            MH_ALIGN(n, remain);
        }
    } else if (remain == 0) {
        n = m->m_next;
        m->m_next = nullptr;
        return n;
    } else {
        n = m_get(how, m->m_type);
        if (n == nullptr) return nullptr;
        M_ALIGN(n, remain);
    }
    if (m->m_flags & M_EXT) {
        n->m_ext = m->m_ext;
        n->m_flags |= M_EXT | (m->m_flags & M_CLUSTER);
        // External bytes are not copied: both halves refer to one buffer, with n's data starting
        // len bytes further on.
        MCLADDREFERENCE(m, n);
        n->m_data = m->m_data + len;
    } else {
        memcpy(n->m_data, m->m_data + len, static_cast<size_t>(remain));
    }
    n->m_len = remain;
    m->m_len = len;
    n->m_next = m->m_next;
    m->m_next = nullptr;
    return n;
}

// Copies a received frame out of a device buffer into a new packet. With a nonzero off0, copying
// starts behind it and wraps to the start of the buffer: for totlen 104 and off0 60, it takes
// bytes 64 to 103 and then 0 to 59. Bytes 60 to 63 are dropped, so the packet is 100 long.
mbuf* m_devget(char* buf, int totlen, int off0, ifnet* ifp, m_devget_copy_fn copy) {
    char* cp = buf;
    char* const epkt = buf + totlen;
    if (off0 != 0) {
        cp += off0 + 4;
        totlen -= 4;
    }
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    m->m_pkthdr.rcvif = ifp;
    m->m_pkthdr.len = totlen;
    int mlen = MHLEN;
    mbuf* top = nullptr;
    mbuf** mp = &top;
    while (totlen > 0) {
        if (top != nullptr) {
            m = m_get(M_DONTWAIT, MT_DATA);
            if (m == nullptr) {
                m_freem(top);
                return nullptr;
            }
            mlen = MLEN;
        }
        // One round never crosses the end of the buffer, so the wrap always starts a new mbuf.
        int len = imin(totlen, static_cast<int>(epkt - cp));
        if (len >= MINCLSIZE) {
            MCLGET(m, M_DONTWAIT);
            if (!(m->m_flags & M_EXT)) {
                // m is not linked to top yet, so each must be freed.
                m_free(m);
                m_freem(top);
                return nullptr;
            }
            m->m_len = len = imin(len, MCLBYTES);
        } else {
            // Room in the first mbuf for a link header to be prepended later.
            if (len < mlen) {
                if (top == nullptr && len + max_linkhdr <= mlen) m->m_data += max_linkhdr;
                m->m_len = len;
            } else {
                len = m->m_len = mlen;
            }
        }
        if (copy != nullptr)
            copy(cp, m->m_data, static_cast<size_t>(len));
        else
            memcpy(m->m_data, cp, static_cast<size_t>(len));
        cp += len;
        *mp = m;
        mp = &m->m_next;
        totlen -= len;
        if (cp == epkt) cp = buf;
    }
    return top;
}

// Returns the record for this af and type, creating it if needed, so a packet has at most one for
// each pair made here. The tag sits at the start of the mbuf's storage and m_data is moved past
// it: the user sees an empty mbuf and fills it from there.
mbuf* m_aux_add(mbuf* m, int af, int type) {
    if (!(m->m_flags & M_PKTHDR)) return nullptr;
    if (mbuf* n = m_aux_find(m, af, type)) return n;
    mbuf* n = m_get(M_DONTWAIT, m->m_type);
    if (n == nullptr) return nullptr;
    auto* t = mtod<m_aux_tag>(n);
    t->af = af;
    t->type = type;
    n->m_data += sizeof(m_aux_tag);
    n->m_len = 0;
    n->m_next = m->m_pkthdr.aux;
    m->m_pkthdr.aux = n;
    return n;
}

mbuf* m_aux_find(mbuf* m, int af, int type) {
    if (!(m->m_flags & M_PKTHDR)) return nullptr;
    for (mbuf* n = m->m_pkthdr.aux; n != nullptr; n = n->m_next) {
        // Reads the tag from m_dat, as m_data already points past it.
        const auto* t = reinterpret_cast<const m_aux_tag*>(n->m_dat);
        if (t->af == af && t->type == type) return n;
    }
    return nullptr;
}

// Frees the victim only if it is on this packet's list; otherwise, or for null, nothing happens.
void m_aux_delete(mbuf* m, mbuf* victim) {
    if (!(m->m_flags & M_PKTHDR)) return;
    for (mbuf** np = &m->m_pkthdr.aux; *np != nullptr; np = &(*np)->m_next) {
        if (*np == victim) {
            *np = victim->m_next;
            victim->m_next = nullptr;
            m_free(victim);
            return;
        }
    }
}

// The drain hook of both pools; its arguments are unused. Drain routines run at IPL_VM and so must
// not sleep. Before domaininit the list is empty and only the counter changes.
void m_reclaim(void*, int) {
    uint32_t s = spl_raise(IPL_VM);
    for (domain* dp = domains; dp != nullptr; dp = dp->dom_next)
        for (const protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; ++pr)
            if (pr->pr_drain != nullptr) pr->pr_drain();
    ++mbstat.m_drain;
    spl_restore(s);
}

namespace {
// The integer nodes: the old value goes out and the new one comes in through the user-copy
// routines (the buffers are the caller's), the new one through a temporary so that a fault
// leaves the value as it was. Without an old-length pointer nothing is copied out.
int sysctl_int_value(void* oldp, size_t* oldlenp, const void* newp, size_t newlen, int* valp) {
    if (newp != nullptr && newlen != sizeof(int)) return EINVAL;
    if (oldlenp != nullptr) {
        // A null oldp with a length pointer only asks for the size; a buffer that is too small is
        // an error and gets no partial value.
        if (oldp != nullptr && *oldlenp < sizeof(int)) return ENOMEM;
        *oldlenp = sizeof(int);
        if (oldp != nullptr) {
            int error = copy_to_user(valp, oldp, sizeof(int));
            if (error != 0) return error;
        }
    }
    if (newp == nullptr) return 0;
    int v;
    int error = copy_from_user(newp, &v, sizeof v);
    if (error == 0) *valp = v;
    return error;
}
// Works on its own copy of the value, whose address can be passed on without exposing the real
// variable.
int sysctl_int_constant(void* oldp, size_t* oldlenp, const void* newp, int value) {
    if (newp != nullptr) return EPERM;
    return sysctl_int_value(oldp, oldlenp, nullptr, 0, &value);
}
}  // namespace

int sysctl_mbuf(const int* name, uint32_t namelen, void* oldp, size_t* oldlenp, const void* newp,
                size_t newlen) {
    if (namelen != 1) return ENOTDIR;
    switch (name[0]) {
    case MBUF_MSIZE: return sysctl_int_constant(oldp, oldlenp, newp, MSIZE);
    case MBUF_MCLBYTES: return sysctl_int_constant(oldp, oldlenp, newp, MCLBYTES);
    case MBUF_NMBCLUSTERS:
        // mb_map is sized from nmbclusters at start-up, so the limit is fixed from then on.
        return sysctl_int_constant(oldp, oldlenp, newp, nmbclusters);
    case MBUF_MBLOWAT:
    case MBUF_MCLLOWAT: {
        int* var = name[0] == MBUF_MBLOWAT ? &mblowat : &mcllowat;
        // The new value lands in a local first, so a negative one is refused before it reaches the
        // variable or the pool.
        int v = *var;
        int error = sysctl_int_value(oldp, oldlenp, newp, newlen, &v);
        if (error != 0 || newp == nullptr) return error;
        if (v < 0) return EINVAL;
        *var = v;
        // The pool keeps its own mark, set from the variable in mbinit, so it must be told of the
        // change.
        pool_set_lowat(name[0] == MBUF_MBLOWAT ? &mbpool : &mclpool, static_cast<uint32_t>(v));
        return 0;
    }
    default: return EOPNOTSUPP;
    }
}
