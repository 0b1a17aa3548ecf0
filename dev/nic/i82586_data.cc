// The i82586 core's data path: the interrupt, the receive ring walk with frames copied out
// of 256-byte board buffers into mbuf chains, and the two transmit buffers. See
// i82586var.h.
//
// Rules:
// - Everything runs at IPL_NET.
// - A buffer count beyond its buffer is clamped, a frame shorter than a header or longer
//   than 1518 bytes is dropped with its buffers freed, and a buffer chain without an end
//   is walked at most once round the ring.
// - The interrupt serves at most IE_INTR_PASSES status passes, the receive walk at most
//   one ring's worth of frames per pass.
#include "dev/nic/i82586var.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "net/bpf.h"
#include "net/if_var.h"

constinit int ie_stats_countdown = 1024;

namespace {

constexpr int IE_INTR_PASSES = 32;
constexpr char IE_RX_ERR_BITS[] = "\20\20COMPLT\17BUSY\16OK\14CRC\13ALGN\12RNR\11OVR\10SHORT\7NOEOF";

uint16_t rd16(i82586_softc* sc, int off) { return sc->ie_bus_read16(sc, off); }
void wr16(i82586_softc* sc, int off, uint16_t v) { sc->ie_bus_write16(sc, off, v); }
void barrier(i82586_softc* sc, int off, int len, int flags) {
    if (sc->ie_bus_barrier != nullptr) sc->ie_bus_barrier(sc, off, len, flags);
}

void log_rx_error(i82586_softc* sc, int frame, uint16_t status) {
    char bits[128];
    bitmask_snprintf(status, IE_RX_ERR_BITS, bits, sizeof bits);
    log(3, "%s: rx error (frame# %d): %s\n", sc->sc_dev.dev_name, frame, bits);
}

}  // namespace

int i82586_intr(void* arg) {
    auto* sc = static_cast<i82586_softc*>(arg);
    if (sc->intrhook != nullptr) (void)sc->intrhook(sc, INTR_ENTER);
    barrier(sc, sc->scb, 2, BUS_BARRIER_READ);
    uint16_t status = rd16(sc, sc->scb + IE_SCB_STATUS);
    if ((status & IE_ST_WHENCE) == 0) {
        if (sc->intrhook != nullptr) (void)sc->intrhook(sc, INTR_EXIT);
        return 0;
    }
    bool reset = false;
    for (int pass = 0; pass < IE_INTR_PASSES && (status & IE_ST_WHENCE) != 0; ++pass) {
        (void)i82586_start_cmd(sc, status & IE_ST_WHENCE, 0, 0, 1);
        if ((status & (IE_ST_RECV | IE_ST_RNR)) && i82586_rint(sc, status) != 0) {
            reset = true;
            break;
        }
        if ((status & IE_ST_CMD_DONE) && i82586_tint(sc, status) != 0) {
            reset = true;
            break;
        }
        if (sc->intrhook != nullptr) (void)sc->intrhook(sc, INTR_LOOP);
        if (i82586_cmd_wait(sc) != 0) {
            reset = true;
            break;
        }
        barrier(sc, sc->scb, 2, BUS_BARRIER_READ);
        status = rd16(sc, sc->scb + IE_SCB_STATUS);
    }
    if (reset) {
        (void)i82586_cmd_wait(sc);
        i82586_reset(sc, 1);
    }
    if (sc->intrhook != nullptr) (void)sc->intrhook(sc, INTR_EXIT);
    return 1;
}

int i82586_rint(i82586_softc* sc, int scbstatus) {
    ifnet* ifp = ie_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    for (int walked = 0; walked <= sc->nframes; ++walked) {
        const int i = sc->rfhead;
        const int f = IE_RFRAME_ADDR(sc, i);
        barrier(sc, f, IE_RFRAME_SZ, BUS_BARRIER_READ);
        const uint16_t status = rd16(sc, f + IE_RFRAME_STATUS);
        if ((status & IE_FD_COMPLETE) == 0) {
            if (status & IE_FD_OK) {
                printf("%s: rint: weird: ", name);
                log_rx_error(sc, i, status);
            } else if (--ie_stats_countdown == 0) {
                uint32_t errs = 0;
                for (int r = IE_SCB_ERRCRC; r <= IE_SCB_ERROVR; r += 2) {
                    errs += rd16(sc, sc->scb + r);
                    wr16(sc, sc->scb + r, 0);
                }
                ifp->if_data.ifi_ierrors += errs;
                ie_stats_countdown = 1024;
            }
            if ((scbstatus & IE_ST_RNR) == 0) return 0;
            if (scbstatus & IE_RUS_SUSPEND) {
                printf("RINT: SUSPENDED; scbstatus=0x%x\n", scbstatus);
                if (i82586_start_cmd(sc, IE_RUC_RESUME, 0, 0, 0) != 0) {
                    printf("%s: RU RESUME command timed out\n", name);
                    return 1;
                }
            } else if (sc->rnr_expect) {
                i82586_rx_start(sc);
                sc->rnr_expect = 0;
            } else if (scbstatus & IE_RUS_NOSPACE) {
                if (i82586_rx_ring_check(sc) != 0) return 1;
                i82586_rx_start(sc);
                ++ifp->if_data.ifi_ierrors;
            } else {
                printf("%s: receiver not ready; scbstatus=0x%x\n", name, scbstatus);
                ++ifp->if_data.ifi_ierrors;
                return 1;
            }
            return 0;
        }
        const bool drop = (status & IE_FD_OK) == 0;
        if (drop) log_rx_error(sc, i, status);
        wr16(sc, f + IE_RFRAME_STATUS, 0);
        wr16(sc, f + IE_RFRAME_LAST, IE_FD_EOL | IE_FD_SUSP);
        wr16(sc, f + IE_RFRAME_BUFDESC, 0xffff);
        wr16(sc, IE_RFRAME_ADDR(sc, sc->rftail) + IE_RFRAME_LAST, 0);
        sc->rftail = (sc->rftail + 1) % sc->nframes;
        sc->rfhead = (sc->rfhead + 1) % sc->nframes;
        if (drop) {
            (void)i82586_skip_frame(sc);
            if (status & IE_FD_RNR) sc->rnr_expect = 1;
            ++ifp->if_data.ifi_ierrors;
        } else if (i82586_rx_frame(sc, i) != 0) {
            return 1;
        }
    }
    return 0;
}

int i82586_rbd_chain_scan(i82586_softc* sc, int* pstart, int* pend, int* plen) {
    int i = sc->rbhead;
    *pstart = i;
    int len = 0, count = 0;
    for (;;) {
        // A chain that never ends is walked once round the ring at most.
        if (count >= sc->nrxbuf) {
            log(3, "%s: receive descriptors out of sync at %d\n", sc->sc_dev.dev_name, i);
            return 0;
        }
        const int b = IE_RBD_ADDR(sc, i);
        barrier(sc, b, IE_RBD_SZ, BUS_BARRIER_READ);
        const uint16_t st = rd16(sc, b + IE_RBD_STATUS);
        if ((st & IE_RBD_USED) == 0) {
            log(3, "%s: receive descriptors out of sync at %d\n", sc->sc_dev.dev_name, i);
            return 0;
        }
        int n = st & IE_RBD_CNTMASK;
        if (n > IE_RBUF_SIZE) n = IE_RBUF_SIZE;
        len += n;
        ++count;
        i = (i + 1) % sc->nrxbuf;
        if (st & IE_RBD_LAST) break;
    }
    *pend = i;
    *plen = len;
    return count;
}

void i82586_rbd_chain_free(i82586_softc* sc, int start, int end) {
    int i = start;
    do {
        wr16(sc, IE_RBD_ADDR(sc, i) + IE_RBD_STATUS, 0);
        i = (i + 1) % sc->nrxbuf;
    } while (i != end);
    const int last = (end + sc->nrxbuf - 1) % sc->nrxbuf;
    wr16(sc, IE_RBD_ADDR(sc, last) + IE_RBD_BUFLEN, IE_RBUF_SIZE | IE_RBD_EOL);
    wr16(sc, IE_RBD_ADDR(sc, sc->rbtail) + IE_RBD_BUFLEN, IE_RBUF_SIZE);
    sc->rbtail = last;
    sc->rbhead = end;
}

int i82586_skip_frame(i82586_softc* sc) {
    int start, end, len;
    if (i82586_rbd_chain_scan(sc, &start, &end, &len) == 0) return 1;
    i82586_rbd_chain_free(sc, start, end);
    return 0;
}

int i82586_rx_ring_check(i82586_softc* sc) {
    for (int i = 0; i < sc->nrxbuf; ++i) {
        const bool eol = (rd16(sc, IE_RBD_ADDR(sc, i) + IE_RBD_BUFLEN) & IE_RBD_EOL) != 0;
        if (eol != (i == sc->rbtail)) {
            log(3, "%s: rx buffer descriptors out of sync at %d\n", sc->sc_dev.dev_name, i);
            return 1;
        }
    }
    for (int i = 0; i < sc->nframes; ++i) {
        const bool end = rd16(sc, IE_RFRAME_ADDR(sc, i) + IE_RFRAME_LAST) >= IE_FD_SUSP;
        if (end != (i == sc->rftail)) {
            log(3, "%s: rx frame list out of sync at %d\n", sc->sc_dev.dev_name, i);
            return 1;
        }
    }
    return 0;
}

int i82586_rx_frame(i82586_softc* sc, int) {
    ifnet* ifp = ie_ifp(sc);
    int start, end, totlen;
    if (i82586_rbd_chain_scan(sc, &start, &end, &totlen) == 0) {
        ++ifp->if_data.ifi_ierrors;
        return 1;
    }
    // A frame's size, or nothing: the buffers go back either way.
    if (totlen < ETHER_HDR_LEN || totlen > IE_TBUF_SIZE) {
        i82586_rbd_chain_free(sc, start, end);
        ++ifp->if_data.ifi_ierrors;
        return 0;
    }
    uint8_t eh[ETHER_HDR_LEN];
    sc->memcopyin(sc, eh, IE_RBUF_ADDR(sc, start), ETHER_HDR_LEN);

    // The chain for the whole frame, built before anything is copied.
    mbuf* top = m_gethdr(M_DONTWAIT, MT_DATA);
    if (top != nullptr) {
        top->m_pkthdr.rcvif = ifp;
        top->m_pkthdr.len = totlen;
        mbuf** mp = &top;
        mbuf* m = top;
        int resid = totlen;
        int room = MHLEN;
        bool first = true;
        while (resid > 0) {
            if (!first) {
                m = m_get(M_DONTWAIT, MT_DATA);
                if (m == nullptr) break;
                room = MLEN;
            }
            if (resid >= MINCLSIZE) {
                MCLGET(m, M_DONTWAIT);
                if ((m->m_flags & M_EXT) == 0) {
                    if (!first) m_free(m);
                    m = nullptr;
                    break;
                }
                room = MCLBYTES;
            }
            if (first) {
                const uintptr_t d = reinterpret_cast<uintptr_t>(m->m_data);
                const uintptr_t nd = ((d + ETHER_HDR_LEN + 3) & ~uintptr_t(3)) - ETHER_HDR_LEN;
                room -= static_cast<int>(nd - d);
                m->m_data = reinterpret_cast<char*>(nd);
            }
            m->m_len = resid < room ? resid : room;
            resid -= m->m_len;
            *mp = m;
            mp = &m->m_next;
            first = false;
        }
        if (resid > 0) {
            m_freem(top);
            top = nullptr;
        }
    }
    if (top != nullptr) {
        memcpy(top->m_data, eh, ETHER_HDR_LEN);
        mbuf* m = top;
        int moff = ETHER_HDR_LEN;
        int b = start;
        int boff = ETHER_HDR_LEN;
        int bleft = (rd16(sc, IE_RBD_ADDR(sc, b) + IE_RBD_STATUS) & IE_RBD_CNTMASK);
        if (bleft > IE_RBUF_SIZE) bleft = IE_RBUF_SIZE;
        bleft -= ETHER_HDR_LEN;
        int resid = totlen - ETHER_HDR_LEN;
        while (resid > 0 && m != nullptr) {
            if (moff == m->m_len) {
                m = m->m_next;
                moff = 0;
                continue;
            }
            if (bleft <= 0) {
                b = (b + 1) % sc->nrxbuf;
                boff = 0;
                bleft = rd16(sc, IE_RBD_ADDR(sc, b) + IE_RBD_STATUS) & IE_RBD_CNTMASK;
                if (bleft > IE_RBUF_SIZE) bleft = IE_RBUF_SIZE;
                continue;
            }
            int n = m->m_len - moff;
            if (n > bleft) n = bleft;
            if (n > resid) n = resid;
            sc->memcopyin(sc, m->m_data + moff, IE_RBUF_ADDR(sc, b) + boff, static_cast<size_t>(n));
            moff += n;
            boff += n;
            bleft -= n;
            resid -= n;
        }
    }
    i82586_rbd_chain_free(sc, start, end);
    if (top == nullptr) {
        ++ifp->if_data.ifi_ierrors;
        return 0;
    }
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, top);
    ifp->if_input(ifp, top);
    ++ifp->if_data.ifi_ipackets;
    return 0;
}

// IPL_NET.
void i82586_start(ifnet* ifp) {
    auto* sc = static_cast<i82586_softc*>(ifp->if_softc);
    if ((if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
    while (sc->xmit_busy < IE_NTXBUF) {
        mbuf* m0 = IF_DEQUEUE(&ifp->if_snd);
        if (m0 == nullptr) return;
        if ((m0->m_flags & M_PKTHDR) == 0) panic("i82586_start: no header mbuf");
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
        if (m0->m_pkthdr.len > IE_TBUF_SIZE) {
            // The transmit buffer holds a frame and no more: nothing of this one is copied.
            printf("%s: tbuf overflow\n", sc->sc_dev.dev_name);
            ++ifp->if_data.ifi_oerrors;
            m_freem(m0);
            continue;
        }
        const int buf = IE_XBUF_ADDR(sc, sc->xchead);
        int off = 0;
        for (mbuf* m = m0; m != nullptr; m = m->m_next) {
            sc->memcopyout(sc, m->m_data, buf + off, static_cast<size_t>(m->m_len));
            off += m->m_len;
        }
        // The chip sends the length it is given from a buffer an earlier frame used: a short
        // frame is written with its zero padding.
        int len = m0->m_pkthdr.len;
        if (const int pad = ether_pad_count(len, IE_FRAME_MIN); pad != 0) {
            static constexpr uint8_t zeros[IE_FRAME_MIN] = {};
            sc->memcopyout(sc, zeros, buf + len, static_cast<size_t>(pad));
            len += pad;
        }
        m_freem(m0);
        const int xbd = IE_XBD_ADDR(sc, sc->xchead);
        wr16(sc, xbd + IE_XBD_LEN, static_cast<uint16_t>(len | IE_XBD_LAST));
        wr16(sc, xbd + IE_XBD_NEXT, 0xffff);
        sc->ie_bus_write24(sc, xbd + IE_XBD_BUF, buf);
        sc->xchead = (sc->xchead + 1) % IE_NTXBUF;
        spl_guard s(IPL_NET);
        if (sc->xmit_busy == 0) iexmit(sc);
        ++sc->xmit_busy;
    }
    if_flags_set(ifp, IFF_OACTIVE);
}

void iexmit(i82586_softc* sc) {
    const int cmd = IE_CMD_XMIT_ADDR(sc, sc->xctail);
    wr16(sc, cmd + IE_CMD_XMIT_DESC, static_cast<uint16_t>(IE_XBD_ADDR(sc, sc->xctail)));
    wr16(sc, cmd + IE_CMD_COMMON_STATUS, 0);
    wr16(sc, cmd + IE_CMD_COMMON_LINK, 0xffff);
    wr16(sc, cmd + IE_CMD_COMMON_CMD, IE_CMD_LAST | IE_CMD_INTR | IE_CMD_XMIT);
    wr16(sc, sc->scb + IE_SCB_CMDLST, static_cast<uint16_t>(cmd));
    barrier(sc, cmd, IE_CMD_XMIT_SZ, BUS_BARRIER_WRITE);
    if (i82586_start_cmd(sc, IE_CUC_START, 0, 0, 1) != 0)
        printf("%s: iexmit: start xmit command timed out\n", sc->sc_dev.dev_name);
    ie_ifp(sc)->if_timer = 5;
}

int i82586_tint(i82586_softc* sc, int scbstatus) {
    ifnet* ifp = ie_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    ifp->if_timer = 0;
    if_flags_clear(ifp, IFF_OACTIVE);
    const uint16_t status = rd16(sc, IE_CMD_XMIT_ADDR(sc, sc->xctail) + IE_CMD_COMMON_STATUS);
    if ((status & (IE_STAT_COMPL | IE_STAT_BUSY)) != IE_STAT_COMPL) {
        printf("i82586_tint: command still busy; status=0x%x; tail=%d\n", status, sc->xctail);
        printf("iestatus = 0x%x\n", scbstatus);
    }
    if (status & IE_STAT_OK) {
        ++ifp->if_data.ifi_opackets;
        ifp->if_data.ifi_collisions += status & IE_XS_MAXCOLL;
    } else {
        ++ifp->if_data.ifi_oerrors;
        if (status & IE_XS_ABORTED) {
            printf("%s: send aborted\n", name);
        } else if (status & IE_XS_NOCARRIER) {
            printf("%s: no carrier\n", name);
        } else if (status & IE_XS_LOSTCTS) {
            printf("%s: lost CTS\n", name);
        } else if (status & IE_XS_UNDERRUN) {
            printf("%s: DMA underrun\n", name);
        } else if (status & IE_XS_EXCMAX) {
            printf("%s: too many collisions\n", name);
            ifp->if_data.ifi_collisions += 16;
        }
    }
    if (sc->want_mcsetup) {
        (void)i82586_load_multicast(sc, IE_XBUF_ADDR(sc, sc->xctail));
        sc->want_mcsetup = 0;
    }
    --sc->xmit_busy;
    sc->xctail = (sc->xctail + 1) % IE_NTXBUF;
    if (sc->xmit_busy > 0) iexmit(sc);
    i82586_start(ifp);
    return 0;
}
