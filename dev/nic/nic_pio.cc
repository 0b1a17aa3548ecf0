// The receive chain of the programmed-I/O Ethernet drivers; see nic_pio.h.
#include "dev/nic/nic_pio.h"

#include "net/if_var.h"
#include "net/mbuf.h"

// Builds the chain one mbuf at a time, linking each through a tail pointer only after it is
// filled, and frees everything on a shortage. A 2500-byte frame takes 2048 bytes in a cluster; the
// 452 left fall just short of the cluster threshold, so they go into plain mbufs of 236 and 216.
mbuf* nic_pio_chain(ifnet* ifp, int len, bool even, void (*fill)(void* ctx, uint8_t* dst, int n), void* ctx) {
    mbuf* top = m_gethdr(M_DONTWAIT, MT_DATA);
    if (top == nullptr) return nullptr;
    top->m_pkthdr.rcvif = ifp;
    top->m_pkthdr.len = len;
    mbuf** mp = &top;
    mbuf* m = top;
    int room = MHLEN;
    while (len > 0) {
        if (m == nullptr) {
            m = m_get(M_DONTWAIT, MT_DATA);
            if (m == nullptr) break;
            room = MLEN;
        }
        if (len >= MINCLSIZE) {
            MCLGET(m, M_DONTWAIT);
            if ((m->m_flags & M_EXT) == 0) {
                // This mbuf is not linked yet, so it is freed here; top is left to the common
                // cleanup below.
                if (m != top) m_free(m);
                break;
            }
            room = MCLBYTES;
        }
        int n = len < room ? len : room;
        if (even && n < len) n &= ~1;
        fill(ctx, mtod<uint8_t>(m), n);
        m->m_len = n;
        len -= n;
        *mp = m;
        mp = &m->m_next;
        m = nullptr;
    }
    if (len > 0) {
        m_freem(top);
        return nullptr;
    }
    return top;
}
