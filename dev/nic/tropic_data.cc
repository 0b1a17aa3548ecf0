// The tr frame paths: the mailbox transmit (the adapter asks for each frame through the
// ARB and takes it from a data-holding buffer), the fast-path transmit (the host writes
// whole frames into the adapter's ring of transmit buffers) and receive (copied out of the
// adapter's chain of receive buffers). See tropicvar.h.
#include "dev/nic/tropicvar.h"

#include "core/kprintf.h"
#include "net/bpf.h"
#include "net/if_token.h"
#include "net/mbuf.h"

namespace {

const char* name_of(const tr_softc* sc) { return sc->sc_dev.dev_name; }
tr_softc* tr_of(ifnet* ifp) { return static_cast<tr_softc*>(ifp->if_softc); }

// A fast-path transmit buffer named by address `a`: its header before it and its data
// after it lie in shared RAM.
bool fp_buf_ok(const tr_softc* sc, uint32_t a) { return a >= TR_FP_HDR && tr_sram_ok(sc, a - TR_FP_HDR, TR_FP_HDR + TR_FP_BUF); }

// The adapter's completion mark, read until two reads agree; false when it never settles.
bool adapter_mark(const tr_softc* sc, uint16_t* mark) {
    // The adapter may change the mark while it is being read, and a half-updated value would send
    // tr_xint to a wrong buffer.
    uint16_t prev = tr_sram_read_2(sc, sc->sc_txca + TR_FPCB_ADAPTERMARK);
    for (int i = 0; i < TR_MARK_POLLS; ++i) {
        const uint16_t now = tr_sram_read_2(sc, sc->sc_txca + TR_FPCB_ADAPTERMARK);
        if (now == prev) {
            *mark = now;
            return true;
        }
        prev = now;
    }
    return false;
}

// Loads the receive cursor with buffer `b`; false when the buffer or its data lies outside
// shared RAM.
bool rbuf_load(tr_softc* sc, uint16_t b) {
    // The 8 bytes checked here are the buffer's own header: the link is at offset 2 and the data
    // length at offset 6.
    if (!tr_sram_ok(sc, b, 8)) return false;
    const uint16_t link = tr_sram_read_2(sc, b + 2), len = tr_sram_read_2(sc, b + 6);
    if (!tr_sram_ok(sc, b + 8u, len)) return false;
    sc->sc_rbuf.current = b;
    // A link points at the next buffer's link field, 2 bytes past its start: 0x2402 leads to the
    // buffer at 0x2400. A link of 0 ends the chain.
    sc->sc_rbuf.next = link == 0 ? 0 : static_cast<uint16_t>(link - 2);
    sc->sc_rbuf.data = static_cast<uint16_t>(b + 8);
    sc->sc_rbuf.left = len;
    // Counts the buffers loaded for this frame; tr_bcopy uses it to stop a chain that loops.
    ++sc->sc_rbuf.walked;
    return true;
}

void sram_read(const tr_softc* sc, uint32_t a, uint8_t* p, int n) {
    for (int i = 0; i < n; ++i) p[i] = tr_sram_read_1(sc, a + static_cast<uint32_t>(i));
}

}  // namespace

// Copies queued frames into the adapter's buffers while enough of them are free. IFF_OACTIVE is
// tested only on entry, so one call may send several frames; later calls wait until tr_xint has
// all buffers back.
void tr_start(ifnet* ifp) {
    tr_softc* sc = tr_of(ifp);
    if ((if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
    while (sc->sc_xmit_buffers >= sc->sc_minbuf && ifp->if_snd.ifq_head != nullptr) {
        mbuf* m0 = IF_DEQUEUE(&ifp->if_snd);
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
        const int len = m0->m_pkthdr.len;
        // Refuses an empty frame and one that needs more buffers than are free. The division
        // rounds up, so TR_FP_DATA + 1 bytes need two buffers.
        if (len <= 0 || (len + TR_FP_DATA - 1) / TR_FP_DATA > sc->sc_xmit_buffers) {
            m_freem(m0);
            ++ifp->if_data.ifi_oerrors;
            continue;
        }
        // The free list starts at the control block's free pointer. It is moved only after the
        // whole frame is in place, so a copy that fails part way has taken nothing off the list.
        const uint16_t first = tr_sram_read_2(sc, sc->sc_txca + TR_FPCB_FREE);
        uint16_t cur = first;
        bool ok = fp_buf_ok(sc, cur);
        // used counts filled buffers, fill the bytes in the current one, and left the bytes of the
        // frame still to copy.
        int used = 0, fill = 0, left = len;
        for (mbuf* m = m0; ok && m != nullptr; m = m->m_next) {
            const uint8_t* p = mtod<uint8_t>(m);
            for (int n = m->m_len; ok && n > 0;) {
                // Takes the smaller of what the mbuf still holds and what the buffer still has
                // room for, so mbuf and buffer boundaries need not match.
                const int k = n < TR_FP_DATA - fill ? n : TR_FP_DATA - fill;
                for (int i = 0; i < k; ++i) tr_sram_write_1(sc, cur + 6u + static_cast<uint32_t>(fill + i), p[i]);
                p += k;
                n -= k;
                fill += k;
                left -= k;
                if (fill < TR_FP_DATA) continue;
                ++used;
                tr_sram_write_2(sc, cur + 4u, TR_FP_DATA);
                // Step to the next buffer only for bytes still to come: a frame that ends
                // exactly at a buffer's end ends in that buffer, which the completion
                // gives back; stepping on would take one more off the free list uncounted.
                if (left == 0) break;
                cur = tr_sram_read_2(sc, cur);
                ok = fp_buf_ok(sc, cur);
                fill = 0;
            }
        }
        // The frame's bytes are now in shared RAM or being given up, so the chain is freed in both
        // cases.
        m_freem(m0);
        if (!ok) {
            ++ifp->if_data.ifi_oerrors;
            tr_bad_structure(sc, "transmit buffer", cur);
            return;
        }
        // Counts a last buffer that is only partly filled. A frame of exactly two buffers leaves
        // fill at TR_FP_DATA, whose remainder is 0, and both buffers were already counted in the
        // loop.
        if (fill % TR_FP_DATA != 0) {
            ++used;
            tr_sram_write_2(sc, cur + 4u, static_cast<uint16_t>(fill));
        }
        // The frame's header lies before its first buffer. It records the total length and the
        // last buffer, from which tr_xint later works out what to give back.
        const uint32_t h = first - TR_FP_HDR;
        tr_sram_write_1(sc, h + 2, 0xfe);
        tr_sram_write_2(sc, h + 6, static_cast<uint16_t>(len));
        tr_sram_write_2(sc, h + 12, cur);
        tr_sram_write_1(sc, h + 0, TR_FASTXMIT);
        tr_sram_write_2(sc, h + 4, 0);
        tr_sram_write_1(sc, h + 1, sc->sc_xmit_correlator);
        // Runs from 0 to 127 and then starts again at 0.
        sc->sc_xmit_correlator = static_cast<uint8_t>((sc->sc_xmit_correlator + 1) % 128);
        // The last buffer's link becomes the new head of the free list, which takes the whole run
        // off in one write.
        tr_sram_write_2(sc, sc->sc_txca + TR_FPCB_FREE, tr_sram_read_2(sc, cur));
        sc->sc_xmit_buffers -= used;
        // The adapter is told only now, with data, header and free pointer all written.
        tr_aca_or(sc, TR_ISRA_ODD, TR_CMD_FASTXMIT);
        if_flags_set(ifp, IFF_OACTIVE);
        ifp->if_timer = 5;
        // Counted at hand-over; tr_xint adds only the errors.
        ++ifp->if_data.ifi_opackets;
    }
}

// Gives back the buffers of completed frames. The host mark is the last buffer already reclaimed
// and the adapter's mark the last one completed, so the frames between the two are done.
void tr_xint(tr_softc* sc) {
    ifnet* ifp = tr_ifp(sc);
    uint16_t mark;
    if (!adapter_mark(sc, &mark)) return;
    // At most one frame a buffer can be outstanding: a longer walk runs in a loop.
    for (int walked = 0; tr_sram_read_2(sc, sc->sc_txca + TR_FPCB_HOSTMARK) != mark; ++walked) {
        const uint16_t host = tr_sram_read_2(sc, sc->sc_txca + TR_FPCB_HOSTMARK);
        if (walked >= sc->sc_nbuf || !fp_buf_ok(sc, host)) {
            tr_bad_structure(sc, "completion mark", host);
            return;
        }
        // The link of the last reclaimed buffer leads to the first buffer of the next completed
        // frame.
        const uint16_t first = tr_sram_read_2(sc, host);
        if (!fp_buf_ok(sc, first)) {
            tr_bad_structure(sc, "transmit link", first);
            return;
        }
        const uint32_t h = first - TR_FP_HDR;
        const uint8_t rc = tr_sram_read_1(sc, h + 2);
        const uint16_t last = tr_sram_read_2(sc, h + 12);
        // Rounds up as tr_start does, so a frame gives back exactly the number it took.
        const int nb = (tr_sram_read_2(sc, h + 6) + TR_FP_DATA - 1) / TR_FP_DATA;
        // Giving back more than the pool holds means the header is not that of a frame sent: with
        // 13 buffers and 11 free, a frame claiming 3 is refused.
        if (!fp_buf_ok(sc, last) || sc->sc_xmit_buffers + nb > sc->sc_nbuf) {
            tr_bad_structure(sc, "transmitted frame", first);
            return;
        }
        if (rc != 0) {
            ++ifp->if_data.ifi_oerrors;
            printf("%s: xmit error = 0x%x\n", name_of(sc), rc);
        }
        sc->sc_xmit_buffers += nb;
        tr_sram_write_2(sc, sc->sc_txca + TR_FPCB_HOSTMARK, last);
        // Reads the mark again, since the adapter may have finished more frames during the walk.
        if (!adapter_mark(sc, &mark)) break;
    }
    // Output opens again only when the pool is full; until then the tr_start call below returns at
    // once.
    if (sc->sc_xmit_buffers == sc->sc_nbuf) {
        if_flags_clear(ifp, IFF_OACTIVE);
        ifp->if_timer = 0;
    }
    tr_start(ifp);
}

// Only announces that there is something to send. The frame stays queued until the adapter asks
// for it through the ARB and tr_oldxint supplies it.
void tr_oldstart(ifnet* ifp) {
    tr_softc* sc = tr_of(ifp);
    if ((if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
    // The flag limits this path to one request at a time; ssb_response clears it when the frame is
    // done.
    if_flags_set(ifp, IFF_OACTIVE);
    ifp->if_timer = 5;
    tr_sram_write_1(sc, sc->sc_srb, TR_XMIT_UI);
    tr_sram_write_2(sc, sc->sc_srb + 4, sc->sc_exsap_station);
    tr_aca_or(sc, TR_ISRA_ODD, TR_CMD_SRB);
}

// Answers the adapter's request for a frame: fills the data-holding buffer the ARB names,
// describes the contents in the ASB and signals it. It runs before tr_int releases the ARB.
void tr_oldxint(tr_softc* sc) {
    ifnet* ifp = tr_ifp(sc);
    const uint32_t asb = sc->sc_asb, arb = sc->sc_arb;
    if (tr_sram_read_1(sc, asb + 2) != 0xff) printf("tr_oldxint: ASB IS NOT FREE!!!\n");
    tr_sram_write_1(sc, asb + 1, tr_sram_read_1(sc, arb + 1));
    tr_sram_write_2(sc, asb + 4, tr_sram_read_2(sc, arb + 4));
    tr_sram_write_1(sc, asb + 2, 0);
    tr_sram_write_1(sc, asb + 9, 0xaa);
    const uint16_t dhb = tr_sram_read_2(sc, arb + 6);
    // The SRB still shows which command the adapter is asking data for. XID and TEST get a header
    // built here; anything else takes the next queued frame.
    const uint8_t srbcmd = tr_sram_read_1(sc, sc->sc_srb);
    if (srbcmd == TR_XMIT_XID || srbcmd == TR_XMIT_TEST) {
        if (!tr_sram_ok(sc, dhb, ISO88025_HDR_LEN)) {
            tr_bad_structure(sc, "data-holding buffer", dhb);
            return;
        }
        tr_sram_write_1(sc, asb, srbcmd);
        tr_sram_write_2(sc, asb + 6, 17);
        tr_sram_write_1(sc, asb + 8, ISO88025_HDR_LEN);
        tr_sram_write_1(sc, dhb, TOKEN_AC);
        tr_sram_write_1(sc, dhb + 1u, TOKEN_FC);
        // Destination address all ones at offsets 2 to 7, source address zero at offsets 8 to 13.
        for (uint32_t i = 0; i < 6; ++i) {
            tr_sram_write_1(sc, dhb + 2u + i, 0xff);
            tr_sram_write_1(sc, dhb + 8u + i, 0x00);
        }
    } else {
        mbuf* m = IF_DEQUEUE(&ifp->if_snd);
        tr_sram_write_1(sc, asb, TR_XMIT_UI);
        if (m == nullptr) {
            printf("%s: unexpected empty mbuf send queue\n", name_of(sc));
            // An answer is sent even with nothing queued, with both lengths 0, because the adapter
            // is waiting for one.
            tr_sram_write_2(sc, asb + 6, 0);
            tr_sram_write_1(sc, asb + 8, 0);
        } else {
            if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
            const int len = m->m_pkthdr.len;
            if (!tr_sram_ok(sc, dhb, static_cast<uint32_t>(len))) {
                m_freem(m);
                ++ifp->if_data.ifi_oerrors;
                tr_bad_structure(sc, "data-holding buffer", dhb);
                return;
            }
            int hdr = ISO88025_HDR_LEN;
            uint8_t b[ISO88025_HDR_LEN + 1];
            if (len > ISO88025_HDR_LEN) {
                m_copydata(m, 0, ISO88025_HDR_LEN + 1, b);
                // Source routing lengthens the header: if the first source-address byte has its
                // routing bit set, the byte after the 14-byte header holds the length, so a value
                // of 6 gives 20. That byte is why 15 bytes are copied and why longer frames alone
                // are examined.
                if (b[8] & TOKEN_RI_PRESENT) hdr += b[14] & TOKEN_RCF_LEN_MASK;
                if (hdr > len) hdr = len;
            }
            (void)tr_mbcopy(sc, dhb, m);
            m_freem(m);
            tr_sram_write_1(sc, asb + 8, static_cast<uint8_t>(hdr));
            tr_sram_write_2(sc, asb + 6, static_cast<uint16_t>(len));
        }
    }
    tr_aca_or(sc, TR_ISRA_ODD, TR_CMD_ASB);
}

// Copies a received frame out of the adapter's chain, then hands the chain back through the ASB,
// and only then passes the mbufs up.
void tr_rint(tr_softc* sc) {
    ifnet* ifp = tr_ifp(sc);
    const uint32_t asb = sc->sc_asb, arb = sc->sc_arb;
    const uint16_t first = tr_sram_read_2(sc, arb + 6);
    const int len = tr_sram_read_2(sc, arb + 10);
    // Must be cleared before the first rbuf_load, or buffers of the previous frame would count
    // against this one.
    sc->sc_rbuf.walked = 0;
    mbuf* m = nullptr;
    // A frame shorter than its header, or a chain that leaves shared RAM, runs past the
    // buffer count or ends before the frame does, is refused: the adapter frees its buffers.
    if (len >= ISO88025_HDR_LEN && rbuf_load(sc, first)) m = tr_get(sc, len, ifp);
    if (tr_sram_read_1(sc, asb + 2) != 0xff) printf("tr_rint: ASB IS NOT FREE!!!\n");
    tr_sram_write_1(sc, asb, TR_REC_DATA);
    tr_sram_write_2(sc, asb + 4, tr_sram_read_2(sc, arb + 4));
    tr_sram_write_2(sc, asb + 6, first);
    if (m == nullptr) {
        // 0x20 tells the adapter that the frame was not taken; 0 below says that it was.
        tr_sram_write_1(sc, asb + 2, 0x20);
        tr_aca_or(sc, TR_ISRA_ODD, TR_CMD_ASB);
        ++ifp->if_data.ifi_ierrors;
        return;
    }
    tr_sram_write_1(sc, asb + 2, 0);
    // Signalled after the copy, since the adapter may then reuse the receive buffers.
    tr_aca_or(sc, TR_ISRA_ODD, TR_CMD_ASB);
    ++ifp->if_data.ifi_ipackets;
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    ifp->if_input(ifp, m);
}

// Builds an mbuf chain for len bytes from the cursor that rbuf_load has set. Returns null when
// mbufs run out or the chain proves bad, with all that was allocated already freed.
mbuf* tr_get(tr_softc* sc, int len, ifnet* ifp) {
    mbuf* top = m_gethdr(M_DONTWAIT, MT_DATA);
    if (top == nullptr) return nullptr;
    top->m_pkthdr.rcvif = ifp;
    top->m_pkthdr.len = len;
    mbuf* m = top;
    int room = MHLEN;
    for (;;) {
        if (len >= MINCLSIZE) {
            MCLGET(m, M_DONTWAIT);
            // MCLGET returns no status; a missing M_EXT is how its failure shows.
            if ((m->m_flags & M_EXT) == 0) {
                m_freem(top);
                return nullptr;
            }
            room = MCLBYTES;
        }
        if (m == top) {
            // The data behind the 14-byte header starts on a 4-byte boundary.
            char* data = reinterpret_cast<char*>(((reinterpret_cast<uintptr_t>(m->m_data) + ISO88025_HDR_LEN + 3) & ~uintptr_t(3)) -
                                                 ISO88025_HDR_LEN);
            // The shift costs room. With m_data at 0x1000, (0x1000 + 17) rounded down to 4 is
            // 0x1010, so the frame starts at 0x1002, the data behind the header at 0x1010, and 2
            // bytes are lost.
            room -= static_cast<int>(data - m->m_data);
            m->m_data = data;
        }
        const int n = len < room ? len : room;
        if (!tr_bcopy(sc, mtod<uint8_t>(m), n)) {
            m_freem(top);
            return nullptr;
        }
        m->m_len = n;
        len -= n;
        if (len == 0) return top;
        mbuf* next = m_get(M_DONTWAIT, MT_DATA);
        if (next == nullptr) {
            m_freem(top);
            return nullptr;
        }
        m->m_next = next;
        m = next;
        room = MLEN;
    }
}

// Copies the next count bytes of the frame, crossing receive buffers as needed. The cursor keeps
// its place between calls, so tr_get can fill one mbuf after another.
bool tr_bcopy(tr_softc* sc, uint8_t* dest, int count) {
    auto& c = sc->sc_rbuf;
    if (count <= 0) return true;
    // With 300 bytes left and 500 wanted, the first pass takes 300, loads the next buffer, and the
    // remaining 200 are copied after the loop.
    while (c.left <= count) {
        sram_read(sc, c.data, dest, c.left);
        dest += c.left;
        count -= c.left;
        c.data = static_cast<uint16_t>(c.data + c.left);
        c.left = 0;
        // Tested before the link, so a frame ending exactly at a buffer's end needs no further
        // buffer.
        if (count == 0) return true;
        if (c.next == 0) {
            printf("tr_bcopy: residual data not copied\n");
            return false;
        }
        // A chain longer than the buffers the adapter was given loops.
        if (c.walked >= (sc->sc_nbuf > 0 ? sc->sc_nbuf : 1) || !rbuf_load(sc, c.next)) return false;
    }
    sram_read(sc, c.data, dest, count);
    c.data = static_cast<uint16_t>(c.data + count);
    // Here left is greater than count, so the subtraction cannot wrap.
    c.left = static_cast<uint16_t>(c.left - count);
    return true;
}

// Writes the chain to shared RAM as one run of bytes and returns their number. The caller must
// have checked beforehand that the target range holds the frame.
int tr_mbcopy(tr_softc* sc, uint32_t dhb, mbuf* m) {
    int total = 0;
    for (; m != nullptr; m = m->m_next) {
        const uint8_t* p = mtod<uint8_t>(m);
        for (int i = 0; i < m->m_len; ++i) tr_sram_write_1(sc, dhb + static_cast<uint32_t>(total + i), p[i]);
        total += m->m_len;
    }
    return total;
}
