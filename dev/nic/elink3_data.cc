// The ep data path: the FIFO copies by programmed I/O, the start routine, the receive loop
// into one mbuf per frame, the transmit-status and FIFO-diagnostic checks, the receive
// mbuf reserve and the interrupt. See elink3var.h.
//
// Rules:
// - Everything runs at IPL_NET; one frame's FIFO transfer runs at IPL_CLOCK with no other
//   code in between, and nothing is allocated there.
// - The reserve and its refill callout are touched only at IPL_NET.
// - The interrupt serves at most EP_INTR_PASSES status passes, the transmit status stack
//   at most its depth of entries per call.
#include "dev/nic/elink3var.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "net/bpf.h"
#include "net/if_var.h"

namespace {

constexpr int EP_TX_STATUS_DEPTH = 31;     // entries the transmit status stack holds
constexpr int EP_RX_FRAMES_PER_CALL = 32;  // frames one ep_receive takes while overruns persist

bool debugging(ep_softc* sc) { return (if_flags_of(ep_ifp(sc)) & IFF_DEBUG) != 0; }
bool wide_bus(const ep_softc* sc) { return (sc->bustype & ELINK_BUS_32BIT) != 0; }

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t load32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void store16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One buffer into the transmit FIFO: single bytes up to the bus's alignment, whole words,
// then the bytes left.
void fifo_write(const ep_softc* sc, const uint8_t* p, int len) {
    const uint32_t fifo = ep_w1_reg(sc, EP_W1_TX_PIO_WR_1);
    const uintptr_t addr = reinterpret_cast<uintptr_t>(p);
    if (wide_bus(sc) && len >= 4) {
        if (addr & 3) {
            for (int n = 4 - static_cast<int>(addr & 3); n > 0; --n, --len) ep_write_1(sc, fifo, *p++);
        }
        for (; len >= 4; len -= 4, p += 4) bus_space_write_4(sc->sc_iot, sc->sc_ioh, fifo, load32(p));
    } else if (!wide_bus(sc) && len >= 2) {
        if (addr & 1) {
            ep_write_1(sc, fifo, *p++);
            --len;
        }
        for (; len >= 2; len -= 2, p += 2) ep_write_2(sc, fifo, load16(p));
    }
    for (; len > 0; --len) ep_write_1(sc, fifo, *p++);
}

// The same shape out of the receive FIFO.
void fifo_read(const ep_softc* sc, uint8_t* p, int len) {
    const uint32_t fifo = ep_w1_reg(sc, EP_W1_RX_PIO_RD_1);
    const uintptr_t addr = reinterpret_cast<uintptr_t>(p);
    if (wide_bus(sc) && len >= 4) {
        if (addr & 3) {
            for (int n = 4 - static_cast<int>(addr & 3); n > 0; --n, --len) *p++ = ep_read_1(sc, fifo);
        }
        for (; len >= 4; len -= 4, p += 4) store32(p, bus_space_read_4(sc->sc_iot, sc->sc_ioh, fifo));
    } else if (!wide_bus(sc) && len >= 2) {
        if (addr & 1) {
            *p++ = ep_read_1(sc, fifo);
            --len;
        }
        for (; len >= 2; len -= 2, p += 2) store16(p, ep_read_2(sc, fifo));
    }
    for (; len > 0; --len) *p++ = ep_read_1(sc, fifo);
}

// The receive status's condition, for the debug line; null for a good frame.
const char* rx_condition(uint16_t status) {
    if (status & ERR_INCOMPLETE) return "incomplete packet";
    switch (status & ERR_RX_CODE_MASK) {
    case ERR_RX_OVERRUN: return "packet overrun";
    case ERR_RX_RUNT: return "runt packet";
    case ERR_RX_ALIGN: return "bad alignment";
    case ERR_RX_CRC: return "bad crc";
    case ERR_RX_OVERSIZE: return "oversized packet";
    case ERR_RX_DRIBBLE: return "dribble bits";
    default: return nullptr;
    }
}

}  // namespace

// IPL_NET.
void epstart(ifnet* ifp) {
    spl_assert(IPL_NET);
    auto* sc = static_cast<ep_softc*>(ifp->if_softc);
    if ((if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
    for (;;) {
        mbuf* m0 = ifp->if_snd.ifq_head;
        if (m0 == nullptr) return;
        if ((m0->m_flags & M_PKTHDR) == 0) panic("epstart: no header mbuf");
        const int len = m0->m_pkthdr.len;
        const int pad = (4 - len) & 3;
        if (len + pad > EP_FRAME_MAX) {
            ++ifp->if_data.ifi_oerrors;
            m_freem(IF_DEQUEUE(&ifp->if_snd));
        } else {
            if (ep_read_2(sc, ep_w1_reg(sc, EP_W1_FREE_TX)) < len + pad + 4) {
                // The transmit-available interrupt comes back once the frame fits.
                ep_command(sc, static_cast<uint16_t>(SET_TX_AVAIL_THRESH | ((len + pad + 4) >> sc->ep_pktlenshift)));
                if_flags_set(ifp, IFF_OACTIVE);
                return;
            }
            ep_command(sc, SET_TX_AVAIL_THRESH | TX_AVAIL_THRESH_OFF);
            (void)IF_DEQUEUE(&ifp->if_snd);
            ep_command(sc, static_cast<uint16_t>(SET_TX_START_THRESH | (len / 4 + sc->tx_start_thresh)));
            if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
            {
                spl_guard s(IPL_CLOCK);
                const uint32_t fifo = ep_w1_reg(sc, EP_W1_TX_PIO_WR_1);
                ep_write_2(sc, fifo, static_cast<uint16_t>(len));
                ep_write_2(sc, fifo, 0xffff);
                for (mbuf* m = m0; m != nullptr; m = m_free(m))
                    fifo_write(sc, mtod<const uint8_t>(m), m->m_len);
                for (int i = 0; i < pad; ++i) ep_write_1(sc, fifo, 0);
            }
            ++ifp->if_data.ifi_opackets;
        }
        // A frame that arrived meanwhile is taken now, unless the interrupt will.
        const uint16_t rx = ep_read_2(sc, ep_w1_reg(sc, EP_W1_RX_STATUS));
        if ((rx & ERR_INCOMPLETE) == 0) {
            if (ep_read_2(sc, EP_STATUS) & EP_S_INTR_LATCH) return;
            ep_receive(sc);
        } else if (ep_fifo_check(sc) == 1) {
            if (debugging(sc)) printf("%s: adapter reset\n", sc->sc_dev.dev_name);
            ep_reset(sc);
        }
    }
}

// IPL_NET.
void ep_tx_status(ep_softc* sc) {
    ifnet* ifp = ep_ifp(sc);
    const uint32_t reg = ep_w1_reg(sc, EP_W1_TX_STATUS);
    for (int n = 0; n < EP_TX_STATUS_DEPTH; ++n) {
        const uint8_t i = ep_read_1(sc, reg);
        if ((i & TXS_COMPLETE) == 0) return;
        ep_write_1(sc, reg, 0);
        if (i & TXS_JABBER) {
            ++ifp->if_data.ifi_oerrors;
            if (debugging(sc)) printf("%s: jabber (%x)\n", sc->sc_dev.dev_name, i);
            ep_reset(sc);
        } else if (i & TXS_UNDERRUN) {
            ++ifp->if_data.ifi_oerrors;
            if (debugging(sc)) printf("%s: fifo underrun (%x) @%d\n", sc->sc_dev.dev_name, i, sc->tx_start_thresh);
            // Underruns close together: the card starts each frame later.
            if (sc->tx_succ_ok < 100) {
                sc->tx_start_thresh += EP_TX_START_MIN;
                if (sc->tx_start_thresh > EP_FRAME_MAX) sc->tx_start_thresh = EP_FRAME_MAX;
            }
            sc->tx_succ_ok = 0;
            ep_reset(sc);
        } else if (i & TXS_MAX_COLLISION) {
            ++ifp->if_data.ifi_collisions;
            ep_command(sc, TX_ENABLE);
            if_flags_clear(ifp, IFF_OACTIVE);
        } else {
            sc->tx_succ_ok = (sc->tx_succ_ok + 1) & 127;
        }
    }
}

// IPL_NET. 1 when a receive-side overrun is pending.
int ep_fifo_check(ep_softc* sc) {
    GO_WINDOW(sc, 4);
    const uint16_t diag = ep_read_2(sc, EP_W4_FIFO_DIAG);
    GO_WINDOW(sc, 1);
    const char* name = sc->sc_dev.dev_name;
    if (diag & FIFOS_RX_UNDERRUN) {
        if (debugging(sc)) printf("%s: RX underrun\n", name);
        ep_reset(sc);
        return 0;
    }
    if (diag & FIFOS_RX_STATUS_OVERRUN) {
        if (debugging(sc)) printf("%s: RX Status overrun\n", name);
        return 1;
    }
    if (diag & FIFOS_RX_OVERRUN) {
        if (debugging(sc)) printf("%s: RX overrun\n", name);
        return 1;
    }
    if (diag & FIFOS_TX_OVERRUN) {
        if (debugging(sc)) printf("%s: TX overrun\n", name);
        ep_reset(sc);
        return 0;
    }
    return 0;
}

// IPL_NET.
void ep_receive(ep_softc* sc) {
    ifnet* ifp = ep_ifp(sc);
    const uint32_t status_reg = ep_w1_reg(sc, EP_W1_RX_STATUS);
    uint16_t status = ep_read_2(sc, status_reg);
    for (int frames = 0; frames < EP_RX_FRAMES_PER_CALL; ++frames) {
        if (debugging(sc)) {
            if (const char* s = rx_condition(status)) printf("%s: %s\n", sc->sc_dev.dev_name, s);
        }
        if (status & ERR_INCOMPLETE) return;
        mbuf* m = (status & ERR_RX) ? nullptr : ep_fetch_packet(sc, status & RX_BYTES_MASK);
        if (m == nullptr) {
            ++ifp->if_data.ifi_ierrors;
            ep_command(sc, RX_DISCARD_TOP_PACK);
            ep_discard_rxtop(sc);
            return;
        }
        ++ifp->if_data.ifi_ipackets;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        ifp->if_input(ifp, m);
        // With an overrun pending, the next frame is taken at once.
        if (ep_fifo_check(sc) == 0) return;
        status = ep_read_2(sc, status_reg);
        if (status & ERR_INCOMPLETE) {
            if (debugging(sc)) printf("%s: adapter reset\n", sc->sc_dev.dev_name);
            ep_reset(sc);
            return;
        }
    }
    // An overrun that a pass's worth of frames did not clear: the card starts over.
    ep_reset(sc);
}

// IPL_NET. The frame at the top of the receive FIFO, `len` bytes, in one mbuf; null when
// none can be had (the frame is left in the FIFO).
mbuf* ep_fetch_packet(ep_softc* sc, int len) {
    ifnet* ifp = ep_ifp(sc);
    mbuf* m = sc->mb[sc->next_mb];
    sc->mb[sc->next_mb] = nullptr;
    if (m != nullptr) {
        if (sc->next_mb == sc->last_mb) callout_reset(&sc->sc_mbuf_callout, 1, ep_mbuf_fill, sc);
        sc->next_mb = (sc->next_mb + 1) % EP_MAX_MBS;
        m->m_data = m->m_pktdat;
        m->m_flags = M_PKTHDR;
        memset(&m->m_pkthdr, 0, sizeof m->m_pkthdr);
    } else if ((m = m_gethdr(M_DONTWAIT, MT_DATA)) == nullptr) {
        return nullptr;
    }
    m->m_pkthdr.rcvif = ifp;
    m->m_pkthdr.len = len;
    if (len + 3 > MHLEN) {
        if (len + 3 <= MCLBYTES) MCLGET(m, M_DONTWAIT);
        else MEXTMALLOC(m, static_cast<uint32_t>((len + 3 + 3) & ~3), M_DONTWAIT);
        if ((m->m_flags & M_EXT) == 0) {
            m_free(m);
            return nullptr;
        }
    }
    // The header behind the Ethernet header on a 4-byte boundary.
    const uintptr_t d = reinterpret_cast<uintptr_t>(m->m_data);
    m->m_data = reinterpret_cast<char*>(((d + ETHER_HDR_LEN + 3) & ~uintptr_t(3)) - ETHER_HDR_LEN);
    m->m_len = len;
    {
        spl_guard s(IPL_CLOCK);
        fifo_read(sc, mtod<uint8_t>(m), len);
        ep_command(sc, RX_DISCARD_TOP_PACK);
        ep_discard_rxtop(sc);
    }
    return m;
}

// IPL_NET (also the refill callout).
void ep_mbuf_fill(void* arg) {
    auto* sc = static_cast<ep_softc*>(arg);
    spl_guard s(IPL_NET);
    int i = sc->last_mb;
    do {
        if (sc->mb[i] == nullptr) {
            sc->mb[i] = m_get(M_DONTWAIT, MT_DATA);
            if (sc->mb[i] == nullptr) break;
        }
        i = (i + 1) % EP_MAX_MBS;
    } while (i != sc->next_mb);
    sc->last_mb = i;
    if (sc->last_mb != sc->next_mb) callout_reset(&sc->sc_mbuf_callout, 1, ep_mbuf_fill, sc);
}

// IPL_NET.
void ep_mbuf_release(ep_softc* sc) {
    for (mbuf*& m : sc->mb) {
        if (m != nullptr) {
            m_freem(m);
            m = nullptr;
        }
    }
    sc->next_mb = sc->last_mb = 0;
    callout_stop(&sc->sc_mbuf_callout);
}

// IPL_NET.
int ep_intr(void* arg) {
    auto* sc = static_cast<ep_softc*>(arg);
    ifnet* ifp = ep_ifp(sc);
    if (!sc->enabled || (sc->sc_dev.dev_flags & DVF_ACTIVE) == 0) return 0;
    int claimed = 0;
    uint16_t status = ep_read_2(sc, EP_STATUS);
    for (int pass = 0; (status & EP_S_SERVED) != 0 && pass < EP_INTR_PASSES; ++pass) {
        claimed = 1;
        ep_command(sc, static_cast<uint16_t>(ACK_INTR | (status & 0xff)));
        if (status & EP_S_RX_COMPLETE) ep_receive(sc);
        if (status & EP_S_TX_AVAIL) {
            if_flags_clear(ifp, IFF_OACTIVE);
            epstart(ifp);
        }
        if (status & EP_S_CARD_FAILURE) {
            printf("%s: adapter failure (%x)\n", sc->sc_dev.dev_name, status);
            (void)ep_init(ifp);
            return 1;
        }
        if (status & EP_S_TX_COMPLETE) {
            ep_tx_status(sc);
            epstart(ifp);
        }
        status = ep_read_2(sc, EP_STATUS);
    }
    return claimed;
}
