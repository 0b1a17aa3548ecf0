// The MB86960 core: attach and interface set-up, stop and init, the double-buffered
// transmit path, the receive drain, the interrupt, the multicast filter, the ioctl, the
// watchdog, the register dump, media and power. See mb86960var.h.
#include "dev/nic/mb86960var.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/mii/mii_deps.h"
#include "inet/if_inarp.h"
#include "net/bpf.h"
#include "net/if_var.h"
#include "net/mbuf.h"
#include "sys/errno.h"

namespace {

// Drives the chip through a transmit buffer split in two halves and a receive buffer read word by
// word through one port. Frames queued on the interface are packed into the filling half by
// mb86960_start; txb_count and txb_free describe that half, txb_sched the one being sent, and the
// interrupt swaps them when sending ends. Received frames are drained in the interrupt and handed
// to if_input. A multicast filter change waits in filter_change until both halves are idle, and
// holds back new frames meanwhile. The proto_ bytes keep base register values, so mb86960_init can
// rebuild the chip after mb86960_stop.
mb86960_softc* mb_of(ifnet* ifp) { return static_cast<mb86960_softc*>(ifp->if_softc); }
uint8_t rd(const mb86960_softc* sc, uint32_t r) { return bus_space_read_1(sc->sc_bst, sc->sc_bsh, r); }
void wr(const mb86960_softc* sc, uint32_t r, uint8_t v) { bus_space_write_1(sc->sc_bst, sc->sc_bsh, r, v); }
// Successive reads of this port take successive words of the receive buffer, and successive writes
// append to the filling half, so one access too many or too few shifts everything after it. The
// port is in the BMPR bank, which DLCR7 must have selected.
uint16_t rd_word(const mb86960_softc* sc) { return bus_space_read_2(sc->sc_bst, sc->sc_bsh, MB86960_BMPR8); }
void wr_word(const mb86960_softc* sc, uint16_t v) { bus_space_write_2(sc->sc_bst, sc->sc_bsh, MB86960_BMPR8, v); }

// The filled half goes out; the other half becomes the one to fill.
void send_half(mb86960_softc* sc) {
    // Callers make sure that txb_sched is 0 and txb_count is not, since the count of a half still
    // being sent would be overwritten here. The timeout grows with the load: three frames give the
    // watchdog four seconds.
    mb86960_ifp(sc)->if_timer = sc->txb_count + 1;
    sc->txb_sched = sc->txb_count;
    sc->txb_count = 0;
    sc->txb_free = sc->txb_size;
    // The start bit and the frame count share one register, so the count must be moved to
    // txb_sched before this write.
    wr(sc, MB86960_BMPR10, static_cast<uint8_t>(MB86960_B10_START | sc->txb_sched));
}

// The filter registers share their addresses with other banks, so DLCR7 selects the MAR bank for
// the eight writes and then goes back to BMPR, which the data path relies on. The controller is
// disabled meanwhile, which is why callers wait until nothing is being sent.
void load_filter(mb86960_softc* sc) {
    wr(sc, MB86960_DLCR6, sc->proto_dlcr6 | MB86960_D6_DLC_DISABLE);
    wr(sc, MB86960_DLCR7, sc->proto_dlcr7 | MB86960_D7_POWER_UP | MB86960_D7_RBS_MAR);
    for (uint32_t i = 0; i < 8; ++i) wr(sc, MB86960_MAR8 + i, sc->filter[i]);
    wr(sc, MB86960_DLCR7, sc->proto_dlcr7 | MB86960_D7_POWER_UP | MB86960_D7_RBS_BMPR);
    wr(sc, MB86960_DLCR6, sc->proto_dlcr6);
    sc->filter_change = 0;
}

// The receive mode and, outside promiscuous mode, the filter: loaded now when both halves
// are idle and no frame is arriving, else left pending for the interrupt.
void setmode(mb86960_softc* sc) {
    ifnet* ifp = mb86960_ifp(sc);
    // Before init has finished there is nothing to update; mb86960_init sets IFF_RUNNING first and
    // then calls here itself.
    if ((if_flags_of(ifp) & IFF_RUNNING) == 0) return;
    if (if_flags_of(ifp) & IFF_PROMISC) {
        wr(sc, MB86960_DLCR5, sc->proto_dlcr5 | MB86960_D5_AFM_ALL);
        // Promiscuous mode does not use the filter, so a pending load is dropped and mb86960_start
        // is no longer held back by it.
        sc->filter_change = 0;
        return;
    }
    wr(sc, MB86960_DLCR5, sc->proto_dlcr5 | MB86960_D5_AFM_FILTER);
    mb86960_getmcaf(&sc->sc_ec, sc->filter);
    // Set before the idle test: if the load cannot happen now, the flag stops mb86960_start from
    // adding frames, both halves run dry, and mb86960_intr then loads the filter.
    sc->filter_change = 1;
    if (sc->txb_count == 0 && sc->txb_sched == 0 && (rd(sc, MB86960_DLCR1) & MB86960_D1_PKTRDY) == 0)
        load_filter(sc);
}

// One frame into the half being filled: its length word, its bytes as words (a byte left
// at the end of one mbuf joins the first of the next, low byte first), zero words up to
// the shortest frame.
void write_mbufs(mb86960_softc* sc, mbuf* m0) {
    // Consumes nothing: the caller frees the chain whether the frame was written or refused. The
    // caller also checks the room beforehand, as nothing here compares the length with txb_free.
    ifnet* ifp = mb86960_ifp(sc);
    if ((m0->m_flags & M_PKTHDR) == 0) panic("mb86960_write_mbufs: no header mbuf");
    int len = 0;
    // The length is summed from the chain itself, not taken from the packet header, because the
    // length word must match the bytes written below.
    for (mbuf* m = m0; m != nullptr; m = m->m_next) len += m->m_len;
    if (len < ETHER_HDR_LEN || len > ETHERMTU + ETHER_HDR_LEN) {
        log(3, "%s: got a %s packet (%u bytes) to send\n", sc->sc_dev.dev_name, len < ETHER_HDR_LEN ? "partial" : "big",
            static_cast<unsigned>(len));
        ++ifp->if_data.ifi_oerrors;
        return;
    }
    const int padded = len + ether_pad_count(len);
    wr_word(sc, static_cast<uint16_t>(padded));
    // The buffer is filled in whole words, so an odd frame takes one byte more than its length
    // word says. A frame of 101 bytes writes 101 as its length, 102 bytes of data and the 2-byte
    // length word, so txb_free drops by 104.
    const int even = (len + 1) & ~1;
    sc->txb_free = static_cast<uint16_t>(sc->txb_free - (even + ether_pad_count(even) + 2));
    ++sc->txb_count;
    int left = -1;                          // a byte waiting for its partner
    for (mbuf* m = m0; m != nullptr; m = m->m_next) {
        const auto* p = mtod<const uint8_t>(m);
        int i = 0;
        // An empty mbuf must not use up the waiting byte, hence the test on m_len. With mbufs of 3
        // and 4 bytes, the words are bytes 0-1, then byte 2 with the next mbuf's first, then two
        // more, and the last byte is left over.
        if (left >= 0 && m->m_len > 0) {
            wr_word(sc, static_cast<uint16_t>(left | p[0] << 8));
            left = -1;
            i = 1;
        }
        for (; i + 1 < m->m_len; i += 2) wr_word(sc, static_cast<uint16_t>(p[i] | p[i + 1] << 8));
        if (i < m->m_len) left = p[i];
    }
    // The last byte of an odd frame goes out in the low half of a word whose high half is zero.
    if (left >= 0) wr_word(sc, static_cast<uint16_t>(left));
    for (int n = ether_pad_count(even); n > 0; n -= 2) wr_word(sc, 0);
}

// Sixteen collisions are handled before completion, because the frames left after the skipped one
// are counted by the completion branch, possibly in the same call.
void tint(mb86960_softc* sc, uint8_t tstat) {
    ifnet* ifp = mb86960_ifp(sc);
    if (tstat & MB86960_D0_COLL16) {
        // The chip gave up on one frame: it is skipped, the ones before it went out. The
        // count it reports is trusted only as far as the frames it was given.
        int left = rd(sc, MB86960_BMPR10);
        if (left > sc->txb_sched) left = sc->txb_sched;
        ifp->if_data.ifi_collisions += 16;
        ++ifp->if_data.ifi_oerrors;
        ifp->if_data.ifi_opackets += static_cast<uint32_t>(sc->txb_sched - left);
        wr(sc, MB86960_DLCR0, MB86960_D0_COLLID);
        wr(sc, MB86960_BMPR11, MB86960_B11_SKIP);
        // With 5 frames scheduled and 2 reported left, 3 are counted as sent, 1 is skipped and 1
        // stays scheduled. With none left the half is finished, and the code below moves on to the
        // next.
        sc->txb_sched = static_cast<uint8_t>(left > 0 ? left - 1 : 0);
    }
    if (tstat & MB86960_D0_TXDONE) {
        if (rd(sc, MB86960_DLCR0) & MB86960_D0_COLLID) {
            wr(sc, MB86960_DLCR0, MB86960_D0_COLLID);
            int col = (rd(sc, MB86960_DLCR4) & MB86960_D4_COL_MASK) >> MB86960_D4_COL_SHIFT;
            // A collision was flagged, so a counter of zero still adds one.
            ifp->if_data.ifi_collisions += static_cast<uint32_t>(col == 0 ? 1 : col);
        }
        ifp->if_data.ifi_opackets += sc->txb_sched;
        sc->txb_sched = 0;
    }
    if (sc->txb_sched == 0) {
        if_flags_clear(ifp, IFF_OACTIVE);
        ifp->if_timer = 0;
        // The other half may have filled up while this one was going out. Starting it here keeps
        // the transmitter busy without waiting for mb86960_start.
        if (sc->txb_count > 0) send_half(sc);
    }
}

// One frame out of the receive buffer into a single mbuf (a cluster beyond what a header
// mbuf holds), the header behind the Ethernet header 4-byte aligned. False on a shortage.
bool get_packet(mb86960_softc* sc, int len) {
    ifnet* ifp = mb86960_ifp(sc);
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    // Both failure returns come before any data word is read, so the caller can still skip the
    // whole frame in the chip.
    if (m == nullptr) return false;
    // The 2 bytes are the offset added below, which puts the 14-byte Ethernet header at 2 and what
    // follows it at 16. A frame that fits a header mbuf only without that offset needs a cluster.
    if (len > MHLEN - 2) {
        MCLGET(m, M_DONTWAIT);
        if ((m->m_flags & M_EXT) == 0) {
            m_freem(m);
            return false;
        }
    }
    m->m_data += 2;
    m->m_pkthdr.rcvif = ifp;
    m->m_pkthdr.len = m->m_len = len;
    uint8_t* p = mtod<uint8_t>(m);
    for (int i = 0; i < len; i += 2) {
        const uint16_t w = rd_word(sc);
        p[i] = static_cast<uint8_t>(w);
        p[i + 1] = static_cast<uint8_t>(w >> 8);    // the room past an odd frame's end
    }
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    // The mbuf belongs to the input routine from here on and must not be touched again.
    ifp->if_input(ifp, m);
    return true;
}

void rint(mb86960_softc* sc, uint8_t rstat) {
    ifnet* ifp = mb86960_ifp(sc);
    if (rstat & MB86960_D1_ERRORS) ++ifp->if_data.ifi_ierrors;
    // The bound keeps a buffer that never reads as empty from holding the processor in this loop.
    for (int i = 0; i < MB86960_RX_FRAMES; ++i) {
        if (rd(sc, MB86960_DLCR5) & MB86960_D5_BUFEMP) return;
        // Each frame is preceded in the buffer by a status word and a length word, to be read in
        // this order before the data. Every path then either reads the frame to its end or skips
        // it, so that the next pass starts at a status word.
        const uint16_t status = rd_word(sc);
        if ((status & MB86960_RXSTAT_MASK) != MB86960_RXSTAT_GOOD) {
            ++ifp->if_data.ifi_ierrors;
            // In promiscuous mode a damaged frame is still delivered if its length is plausible,
            // so it counts as both an input error and an input packet.
            if ((if_flags_of(ifp) & IFF_PROMISC) == 0) {
                wr(sc, MB86960_BMPR14, MB86960_B14_SKIP);
                continue;
            }
        }
        const int len = rd_word(sc);
        // The length comes from the chip and sizes the copy, so it is bounded to 14 through 1514
        // bytes before get_packet uses it.
        if (len < ETHER_HDR_LEN || len > ETHERMTU + ETHER_HDR_LEN) {
            ++ifp->if_data.ifi_ierrors;
            wr(sc, MB86960_BMPR14, MB86960_B14_SKIP);
            continue;
        }
        if (!get_packet(sc, len)) {
            // Out of mbufs: this frame is lost, the rest wait for the next interrupt.
            ++ifp->if_data.ifi_ierrors;
            wr(sc, MB86960_BMPR14, MB86960_B14_SKIP);
            return;
        }
        ++ifp->if_data.ifi_ipackets;
    }
}

}  // namespace

// ---- Attach. Autoconfiguration.

void mb86960_attach(mb86960_softc* sc, int32_t type, const uint8_t* enaddr) {
    sc->type = type;
    // These are base values: later writes OR mode bits into them, and mb86960_config may still
    // replace the DLCR6 one.
    sc->proto_dlcr4 = 0x06;
    sc->proto_dlcr5 = 0x00;
    sc->proto_dlcr6 = 0x5a;
    sc->proto_dlcr7 = type == MB86960_TYPE_86960 ? 0xc0 : 0x00;
    sc->proto_bmpr13 = 0x00;
    wr(sc, MB86960_DLCR6, 0xda);
    delay(200);
    memcpy(sc->sc_enaddr, enaddr, ETHER_ADDR_LEN);
    // DLCR2 and DLCR3 are the transmit and receive interrupt masks; zero keeps the chip quiet
    // until mb86960_init loads them.
    wr(sc, MB86960_DLCR2, 0);
    wr(sc, MB86960_DLCR3, 0);
}

void mb86960_config(mb86960_softc* sc, const uint32_t* media, int nmedia, uint32_t defmedia) {
    ifnet* ifp = mb86960_ifp(sc);
    // This already runs the stop_card hook if there is one, so the hooks and the base values must
    // be in place before this call.
    mb86960_stop(sc);
    strlcpy(ifp->if_xname, sc->sc_dev.dev_name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_start = mb86960_start;
    ifp->if_ioctl = mb86960_ioctl;
    ifp->if_watchdog = mb86960_watchdog;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_NOTRAILERS | IFF_SIMPLEX | IFF_MULTICAST);
    // The row's flags may give the buffer configuration.
    const cfdata* cf = sc->sc_dev.dev_cfdata;
    // Bit 0x80 says that the low seven bits are a full replacement for the DLCR6 value: flags of
    // 0xda give 0x5a. Without that bit the flags are ignored here.
    if (cf != nullptr && (cf->cf_flags & 0x80)) sc->proto_dlcr6 = static_cast<uint8_t>(cf->cf_flags & 0x7f);
    switch (sc->proto_dlcr6 & MB86960_D6_TXBSIZ_MASK) {
    // txb_size is the size of one half, not of the pair, because txb_free accounts for a single
    // half. Any other setting is turned into two halves of 2 KB, as the transmit path needs two.
    case MB86960_D6_TXBSIZ_2x8KB: sc->txb_size = 8192; break;
    case MB86960_D6_TXBSIZ_2x4KB: sc->txb_size = 4096; break;
    case MB86960_D6_TXBSIZ_2x2KB: sc->txb_size = 2048; break;
    default:
        sc->proto_dlcr6 |= MB86960_D6_TXBSIZ_2x2KB;
        sc->txb_size = 2048;
        break;
    }
    ifmedia_init(&sc->sc_media, 0, mb86960_mediachange, mb86960_mediastatus);
    if (media != nullptr) {
        for (int i = 0; i < nmedia; ++i) ifmedia_add(&sc->sc_media, media[i], 0, nullptr);
        ifmedia_set(&sc->sc_media, defmedia);
    } else {
        ifmedia_add(&sc->sc_media, IFM_ETHER | IFM_MANUAL, 0, nullptr);
        ifmedia_set(&sc->sc_media, IFM_ETHER | IFM_MANUAL);
    }
    if_attach(ifp);
    ether_ifattach(ifp, sc->sc_enaddr);
    printf("%s: Ethernet address %s\n", sc->sc_dev.dev_name, ether_sprintf(sc->sc_enaddr));
    // Set last, as mb86960_detach undoes the attachment only when it finds this flag.
    sc->sc_stat |= MB86960_STAT_ATTACHED;
}

// ---- Stop, init, reset. IPL_NET.

void mb86960_stop(mb86960_softc* sc) {
    // Interrupts are masked first, then the controller is disabled, then stale status is cleared,
    // and only then is DLCR7 written without its power-up bit. IFF_RUNNING is left to the caller.
    wr(sc, MB86960_DLCR2, 0);
    wr(sc, MB86960_DLCR3, 0);
    delay(200);
    wr(sc, MB86960_DLCR6, sc->proto_dlcr6 | MB86960_D6_DLC_DISABLE);
    delay(200);
    wr(sc, MB86960_DLCR0, 0xff);
    wr(sc, MB86960_DLCR1, 0xff);
    delay(200);
    wr(sc, MB86960_DLCR7, sc->proto_dlcr7);
    delay(200);
    sc->filter_change = 0;
    if (sc->stop_card != nullptr) sc->stop_card(sc);
}

void mb86960_init(mb86960_softc* sc) {
    ifnet* ifp = mb86960_ifp(sc);
    spl_guard s(IPL_NET);
    if_flags_clear(ifp, IFF_OACTIVE);
    ifp->if_timer = 0;
    // The transmit accounting starts over, so frames still in either half are forgotten. The
    // watchdog therefore counts them as errors before it resets.
    sc->txb_free = sc->txb_size;
    sc->txb_count = sc->txb_sched = 0;
    if (sc->init_card != nullptr) sc->init_card(sc);

    wr(sc, MB86960_DLCR6, sc->proto_dlcr6 | MB86960_D6_DLC_DISABLE);
    delay(200);
    wr(sc, MB86960_DLCR7, sc->proto_dlcr7 | MB86960_D7_POWER_UP | MB86960_D7_RBS_DLCR);
    delay(200);
    // The station address lies in the DLCR bank, and the BMPR writes further down need the bank
    // switched back first.
    for (uint32_t i = 0; i < ETHER_ADDR_LEN; ++i) wr(sc, MB86960_DLCR8 + i, sc->sc_enaddr[i]);
    wr(sc, MB86960_DLCR7, sc->proto_dlcr7 | MB86960_D7_POWER_UP | MB86960_D7_RBS_BMPR);

    wr(sc, MB86960_DLCR0, 0xff);
    wr(sc, MB86960_DLCR1, 0xff);
    wr(sc, MB86960_DLCR2, 0);
    wr(sc, MB86960_DLCR3, 0);
    wr(sc, MB86960_DLCR4, sc->proto_dlcr4);
    wr(sc, MB86960_DLCR5, sc->proto_dlcr5);
    wr(sc, MB86960_BMPR10, 0);
    wr(sc, MB86960_BMPR11, MB86960_B11_AUTO);
    wr(sc, MB86960_BMPR12, 0);
    wr(sc, MB86960_BMPR13, sc->proto_bmpr13);
    wr(sc, MB86960_BMPR14, MB86960_B14_INIT);
    wr(sc, MB86960_BMPR15, 0);

    wr(sc, MB86960_DLCR2, MB86960_TMASK);
    wr(sc, MB86960_DLCR3, MB86960_RMASK);
    delay(200);
    wr(sc, MB86960_DLCR6, sc->proto_dlcr6);
    delay(200);

    // Whatever the buffer held from before is dropped.
    int i = 0;
    for (; i < MB86960_RX_FRAMES; ++i) {
        if (rd(sc, MB86960_DLCR5) & MB86960_D5_BUFEMP) break;
        wr(sc, MB86960_BMPR14, MB86960_B14_SKIP);
    }
    if (i == MB86960_RX_FRAMES) log(3, "%s: cannot empty receive buffer\n", sc->sc_dev.dev_name);

    // Clears the status raised while the old frames were being skipped, so that the first
    // interrupt reports new events only.
    wr(sc, MB86960_DLCR0, 0xff);
    wr(sc, MB86960_DLCR1, 0xff);
    if_flags_set(ifp, IFF_RUNNING);
    // The filter comes before the queue: both halves are empty now, so it normally loads at once,
    // and if it stays pending mb86960_start sends nothing yet.
    setmode(sc);
    mb86960_start(ifp);
}

void mb86960_reset(mb86960_softc* sc) {
    spl_guard s(IPL_NET);
    mb86960_stop(sc);
    mb86960_init(sc);
}

// ---- The data path. IPL_NET.

void mb86960_start(ifnet* ifp) {
    mb86960_softc* sc = mb_of(ifp);
    // An empty half has all its bytes free and a used one has not; the test is true when the two
    // variables disagree about that.
    if ((sc->txb_count == 0) != (sc->txb_free == sc->txb_size)) {
        log(3, "%s: inconsistent txb variables (%d, %d)\n", sc->sc_dev.dev_name, sc->txb_count, sc->txb_free);
        sc->txb_count = 0;
    }
    if (sc->txb_count > 0 && sc->txb_sched == 0) {
        log(3, "%s: transmitter idle with %d buffered packets\n", sc->sc_dev.dev_name, sc->txb_count);
        send_half(sc);
    }
    if (sc->filter_change) {
        // The filter goes in first, once both halves are idle.
        if_flags_set(ifp, IFF_OACTIVE);
        return;
    }
    for (;;) {
        // Room is checked before a frame is dequeued, so one that might not fit stays on the
        // queue. tint clears IFF_OACTIVE when the sending half is done.
        if (sc->txb_free < MB86960_TXROOM) {
            if_flags_set(ifp, IFF_OACTIVE);
            return;
        }
        mbuf* m = IF_DEQUEUE(&ifp->if_snd);
        if (m == nullptr) {
            if_flags_clear(ifp, IFF_OACTIVE);
            return;
        }
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        write_mbufs(sc, m);
        m_freem(m);
        // A refused frame left the half empty: nothing to start.
        if (sc->txb_sched == 0 && sc->txb_count > 0) send_half(sc);
    }
}

// The chip's interrupt: rounds of transmit and receive status, each cleared as read, a
// bounded number per call.
int mb86960_intr(void* arg) {
    auto* sc = static_cast<mb86960_softc*>(arg);
    ifnet* ifp = mb86960_ifp(sc);
    // A disabled or deactivated card is not touched, and returning 0 says that the interrupt was
    // not ours.
    if ((sc->sc_stat & MB86960_STAT_ENABLED) == 0 || (sc->sc_dev.dev_flags & DVF_ACTIVE) == 0) return 0;
    int rounds = 0;
    for (; rounds < MB86960_INTR_ROUNDS; ++rounds) {
        const uint8_t tstat = rd(sc, MB86960_DLCR0) & MB86960_TMASK;
        const uint8_t rstat = rd(sc, MB86960_DLCR1) & MB86960_RMASK;
        if (tstat == 0 && rstat == 0) break;
        // Cleared before the work is done, so an event arriving during tint or rint sets its bit
        // again and is seen in the next round.
        wr(sc, MB86960_DLCR0, tstat);
        wr(sc, MB86960_DLCR1, rstat);
        if (tstat != 0) tint(sc, tstat);
        if (rstat != 0) rint(sc, rstat);
        // tint may just have started the other half, in which case the filter waits for a later
        // round or interrupt.
        if (sc->filter_change && sc->txb_count == 0 && sc->txb_sched == 0) {
            load_filter(sc);
            if_flags_clear(ifp, IFF_OACTIVE);
        }
        if ((if_flags_of(ifp) & IFF_OACTIVE) == 0) mb86960_start(ifp);
    }
    return rounds > 0 ? 1 : 0;
}

void mb86960_watchdog(ifnet* ifp) {
    mb86960_softc* sc = mb_of(ifp);
    log(3, "%s: device timeout\n", sc->sc_dev.dev_name);
    ifp->if_data.ifi_oerrors += static_cast<uint32_t>(sc->txb_count + sc->txb_sched);
    mb86960_reset(sc);
}

// ---- The multicast filter.

void mb86960_getmcaf(ethercom* ec, uint8_t* af) {
    ifnet* ifp = &ec->ec_if;
    if (if_flags_of(ifp) & IFF_PROMISC) {
        if_flags_set(ifp, IFF_ALLMULTI);
        memset(af, 0xff, 8);
        return;
    }
    memset(af, 0, 8);
    for (ether_multi* enm = ec->ec_multiaddrs.first; enm != nullptr; enm = ether_multi_list::next(enm)) {
        // Unequal ends mean a range of addresses, which the hash cannot express, so all multicast
        // is accepted.
        if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
            if_flags_set(ifp, IFF_ALLMULTI);
            memset(af, 0xff, 8);
            return;
        }
        // The top six bits of the CRC pick one of 64 filter bits. A CRC of 0xac000000 gives index
        // 43, which is byte 5, bit 3. Different addresses can share a bit, so the filter may pass
        // frames for groups not joined.
        const uint32_t index = ether_crc32_le(enm->enm_addrlo, ETHER_ADDR_LEN) >> 26;
        af[index >> 3] = static_cast<uint8_t>(af[index >> 3] | (1u << (index & 7)));
    }
    if_flags_clear(ifp, IFF_ALLMULTI);
}

// ---- The ioctl. Process context; runs at IPL_NET.

int mb86960_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    mb86960_softc* sc = mb_of(ifp);
    auto* ifr = static_cast<ifreq*>(data);
    spl_guard s(IPL_NET);
    int error = 0;
    switch (cmd) {
    case SIOCSIFADDR: {
        auto* ifa = static_cast<ifaddr*>(data);
        // The card must be enabled before mb86960_init writes its registers; on failure the
        // interface is not marked up.
        if ((error = mb86960_enable(sc)) != 0) break;
        if_flags_set(ifp, IFF_UP);
        mb86960_init(sc);
        if (ifa->ifa_addr->sa_family == AF_INET) arp_ifinit(ifp, ifa);
        break;
    }
    case SIOCSIFFLAGS: {
        const bool up = (if_flags_of(ifp) & IFF_UP) != 0;
        const bool running = (if_flags_of(ifp) & IFF_RUNNING) != 0;
        if (!up && running) {
            // The chip is stopped while the card is still enabled, since stopping it writes
            // registers.
            mb86960_stop(sc);
            if_flags_clear(ifp, IFF_RUNNING);
            mb86960_disable(sc);
        } else if (up && running) {
            setmode(sc);                   // a changed promiscuous flag
        } else if (up) {
            if ((error = mb86960_enable(sc)) != 0) return error;
            mb86960_init(sc);
        }
        if (if_flags_of(ifp) & IFF_DEBUG) {
            log(6, "%s: SIOCSIFFLAGS(DEBUG)\n", sc->sc_dev.dev_name);
            mb86960_dump(7, sc);
        }
        break;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        if ((sc->sc_stat & MB86960_STAT_ENABLED) == 0) {
            error = EIO;
            break;
        }
        error = cmd == SIOCADDMULTI ? ether_addmulti(ifr, &sc->sc_ec) : ether_delmulti(ifr, &sc->sc_ec);
        // ENETRESET is not a failure: it says that the multicast list changed and the hardware
        // filter must follow. If the interface is not running, setmode does nothing and the next
        // init builds the filter.
        if (error == ENETRESET) {
            setmode(sc);
            error = 0;
        }
        break;
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA: error = ifmedia_ioctl(ifp, ifr, &sc->sc_media, cmd); break;
    default: error = EINVAL; break;
    }
    return error;
}

// ---- The register dump. IPL_NET.

void mb86960_dump(int level, mb86960_softc* sc) {
    uint8_t r[10];
    auto read8 = [&](uint32_t first) {
        for (uint32_t i = 0; i < 8; ++i) r[i] = rd(sc, first + i);
    };
    // The bank selection is saved and put back at the end, because the data path expects the BMPR
    // bank. The masking changes only the bank bits.
    const uint8_t save = rd(sc, MB86960_DLCR7);
    read8(MB86960_DLCR0);
    log(level, "\tDLCR = %02x %02x %02x %02x %02x %02x %02x %02x\n", r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    wr(sc, MB86960_DLCR7, static_cast<uint8_t>((save & ~MB86960_D7_RBS_MASK) | MB86960_D7_RBS_DLCR));
    read8(MB86960_DLCR8);
    log(level, "\t       %02x %02x %02x %02x %02x %02x %02x %02x\n", r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    wr(sc, MB86960_DLCR7, static_cast<uint8_t>((save & ~MB86960_D7_RBS_MASK) | MB86960_D7_RBS_MAR));
    read8(MB86960_MAR8);
    log(level, "\tMAR  = %02x %02x %02x %02x %02x %02x %02x %02x\n", r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    wr(sc, MB86960_DLCR7, static_cast<uint8_t>((save & ~MB86960_D7_RBS_MASK) | MB86960_D7_RBS_BMPR));
    read8(MB86960_BMPR10);                 // BMPR10-17; the data ports 8, 9 and 18 are not read
    r[8] = rd(sc, 19);
    log(level, "\tBMPR = xx xx %02x %02x %02x %02x %02x %02x %02x %02x xx %02x\n", r[0], r[1], r[2], r[3], r[4], r[5],
        r[6], r[7], r[8]);
    wr(sc, MB86960_DLCR7, save);
}

// ---- Media and power.

int mb86960_mediachange(ifnet* ifp) {
    mb86960_softc* sc = mb_of(ifp);
    return sc->sc_mediachange != nullptr ? sc->sc_mediachange(sc) : 0;
}

void mb86960_mediastatus(ifnet* ifp, ifmediareq* req) {
    mb86960_softc* sc = mb_of(ifp);
    // A disabled card is reported as having no active medium, without calling the hook.
    if ((sc->sc_stat & MB86960_STAT_ENABLED) == 0) {
        req->ifm_active = static_cast<int32_t>(IFM_ETHER | IFM_NONE);
        req->ifm_status = 0;
        return;
    }
    if (sc->sc_mediastatus != nullptr) sc->sc_mediastatus(sc, req);
}

int mb86960_enable(mb86960_softc* sc) {
    // The hook runs only on the change from disabled to enabled, so repeated calls are harmless.
    // If it fails the flag stays clear; without a hook, enabling just sets the flag.
    if ((sc->sc_stat & MB86960_STAT_ENABLED) == 0 && sc->sc_enable != nullptr && sc->sc_enable(sc) != 0) {
        printf("%s: device enable failed\n", sc->sc_dev.dev_name);
        return EIO;
    }
    sc->sc_stat |= MB86960_STAT_ENABLED;
    return 0;
}

void mb86960_disable(mb86960_softc* sc) {
    // Without a disable hook nothing happens and the enabled flag stays set.
    if ((sc->sc_stat & MB86960_STAT_ENABLED) && sc->sc_disable != nullptr) {
        sc->sc_disable(sc);
        sc->sc_stat &= ~MB86960_STAT_ENABLED;
    }
}

int mb86960_activate(device* self, int act) {
    // The cast relies on the device being the first member of the softc.
    auto* sc = reinterpret_cast<mb86960_softc*>(self);
    spl_guard s(IPL_NET);
    if (act == DVACT_ACTIVATE) return EOPNOTSUPP;
    if (act == DVACT_DEACTIVATE) if_deactivate(mb86960_ifp(sc));
    return 0;
}

int mb86960_detach(mb86960_softc* sc) {
    ifnet* ifp = mb86960_ifp(sc);
    // A device that never finished attaching, or was already detached, has nothing to undo and
    // reports success.
    if ((sc->sc_stat & MB86960_STAT_ATTACHED) == 0) return 0;
    ifmedia_delete_instance(&sc->sc_media, IFM_INST_ANY);
    ether_ifdetach(ifp);
    if_detach(ifp);
    mb86960_disable(sc);
    sc->sc_stat &= ~MB86960_STAT_ATTACHED;
    return 0;
}
