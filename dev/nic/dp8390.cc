// The DP8390 core: configuration and the buffer geometry, initialisation, stop and reset,
// the multicast filter, the ioctl, media and power hooks, detach; the interrupt, the
// transmit buffers, the receive-ring walk, the watchdog and the shared-memory defaults.
// See dp8390var.h.
//
// Rules:
// - dp8390_config runs during autoconfiguration; everything else at IPL_NET.
// - The receive ring is walked from next_packet to the chip's current page; the boundary
//   register trails next_packet by one page, so that the chip never overwrites an unread
//   frame.
// - A copy into the board that does not complete drops its frame; the chip is reset once
//   the transmit loop has let go of its buffers, and the queue goes on from the fresh state.
#include "dev/nic/dp8390var.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/mii/mii_deps.h"
#include "inet/if_inarp.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/mbuf.h"
#include "sys/errno.h"

namespace {

constexpr int STOP_POLLS = 5000;           // 1 us apart
constexpr int INTR_ROUNDS = 32;            // status passes per interrupt
constexpr int TX_TIMEOUT = 2;              // seconds
constexpr int MAX_RING_LEN = 2048;         // longer is a corrupt header
// The smallest length worth reading: the ring header and an Ethernet header.
constexpr int MIN_RING_LEN = int(sizeof(dp8390_ring)) + ETHER_HDR_LEN;

dp8390_softc* dp8390_of(ifnet* ifp) { return static_cast<dp8390_softc*>(ifp->if_softc); }

// Steps 1-16 of the initialisation and the running state; dp8390_init adds the queue's
// restart.
void dp8390_program(dp8390_softc* sc) {
    ifnet* ifp = dp8390_ifp(sc);
    ifp->if_timer = 0;
    sc->txb_inuse = 0;
    sc->txb_new = 0;
    sc->txb_next_tx = 0;

    NIC_PUT(sc, ED_P0_CR, sc->cr_proto | ED_CR_PAGE_0 | ED_CR_STP);
    NIC_PUT(sc, ED_P0_DCR, (sc->dcr_reg & ED_DCR_LS) ? sc->dcr_reg : ED_DCR_FT1 | ED_DCR_LS);
    NIC_PUT(sc, ED_P0_RBCR0, 0);
    NIC_PUT(sc, ED_P0_RBCR1, 0);
    // Nothing is stored while the ring is set up.
    NIC_PUT(sc, ED_P0_RCR, sc->rcr_proto | ED_RCR_MON);
    NIC_PUT(sc, ED_P0_TCR, ED_TCR_LB0);
    if (sc->is790) NIC_PUT(sc, 0x09, 0);
    NIC_PUT(sc, ED_P0_BNRY, static_cast<uint8_t>(sc->rec_page_start));
    NIC_PUT(sc, ED_P0_PSTART, static_cast<uint8_t>(sc->rec_page_start));
    NIC_PUT(sc, ED_P0_PSTOP, static_cast<uint8_t>(sc->rec_page_stop));
    NIC_PUT(sc, ED_P0_IMR, ED_IMR_ALL);
    NIC_PUT(sc, ED_P0_ISR, 0xff);

    NIC_PUT(sc, ED_P0_CR, sc->cr_proto | ED_CR_PAGE_1 | ED_CR_STP);
    // The interface's address, which may have been changed from the station address.
    const auto* lla = reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl));
    for (uint32_t i = 0; i < ETHER_ADDR_LEN; ++i) NIC_PUT(sc, ED_P1_PAR0 + i, lla[i]);
    uint8_t mcaf[8];
    dp8390_getmcaf(&sc->sc_ec, mcaf);
    for (uint32_t i = 0; i < 8; ++i) NIC_PUT(sc, ED_P1_MAR0 + i, mcaf[i]);
    sc->next_packet = static_cast<uint16_t>(sc->rec_page_start + 1);
    NIC_PUT(sc, ED_P1_CURR, static_cast<uint8_t>(sc->next_packet));

    NIC_PUT(sc, ED_P0_CR, sc->cr_proto | ED_CR_PAGE_0 | ED_CR_STP);
    uint8_t rcr = sc->rcr_proto | ED_RCR_AB | ED_RCR_AM;
    if (if_flags_of(ifp) & IFF_PROMISC) rcr |= ED_RCR_PRO | ED_RCR_AR | ED_RCR_SEP;
    NIC_PUT(sc, ED_P0_RCR, rcr);
    NIC_PUT(sc, ED_P0_TCR, 0);
    if (sc->init_card != nullptr) sc->init_card(sc);
    NIC_PUT(sc, ED_P0_CR, sc->cr_proto | ED_CR_PAGE_0 | ED_CR_STA);

    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
}

// Starts the oldest frame waiting in adapter memory.
void dp8390_xmit(dp8390_softc* sc) {
    ifnet* ifp = dp8390_ifp(sc);
    const uint16_t len = sc->txb_len[sc->txb_next_tx];
    NIC_PUT(sc, ED_P0_CR, sc->cr_proto | ED_CR_PAGE_0 | ED_CR_STA);
    NIC_PUT(sc, ED_P0_TPSR, static_cast<uint8_t>(sc->tx_page_start + sc->txb_next_tx * ED_TXBUF_SIZE));
    NIC_PUT(sc, ED_P0_TBCR0, static_cast<uint8_t>(len));
    NIC_PUT(sc, ED_P0_TBCR1, static_cast<uint8_t>(len >> 8));
    NIC_PUT(sc, ED_P0_CR, sc->cr_proto | ED_CR_PAGE_0 | ED_CR_TXP | ED_CR_STA);
    if (++sc->txb_next_tx == sc->txb_cnt) sc->txb_next_tx = 0;
    ifp->if_timer = TX_TIMEOUT;
}

}  // namespace

// ---- Configuration. Autoconfiguration.

int dp8390_config(dp8390_softc* sc) {
    ifnet* ifp = dp8390_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    debug_assert(sc->media_init != nullptr);
    if (sc->test_mem == nullptr) sc->test_mem = dp8390_test_mem;

    sc->txb_cnt = (sc->mem_size < 16384 || (sc->sc_flags & DP8390_NO_MULTI_BUFFERING)) ? 1
                  : sc->mem_size < 24576 ? 2 : 3;
    sc->tx_page_start = static_cast<uint16_t>(sc->mem_start / ED_PAGE_SIZE);
    sc->rec_page_start = static_cast<uint16_t>(sc->tx_page_start + sc->txb_cnt * ED_TXBUF_SIZE);
    sc->rec_page_stop = static_cast<uint16_t>(sc->tx_page_start + sc->mem_size / ED_PAGE_SIZE);
    sc->mem_ring = sc->mem_start + sc->txb_cnt * ED_PAGE_SIZE * ED_TXBUF_SIZE;
    sc->mem_end = sc->mem_start + sc->mem_size;

    if (sc->test_mem(sc) != 0) return 1;   // it printed why
    {
        spl_guard s(IPL_NET);
        dp8390_stop(sc);
    }

    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_start = dp8390_start;
    ifp->if_ioctl = dp8390_ioctl;
    if (ifp->if_watchdog == nullptr) ifp->if_watchdog = dp8390_watchdog;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_SIMPLEX | IFF_NOTRAILERS | IFF_MULTICAST);

    printf("%s: Ethernet address %s\n", name, ether_sprintf(sc->sc_enaddr));
    sc->media_init(sc);

    sc->sc_ec.ec_capabilities |= ETHERCAP_VLAN_MTU;
    if_attach(ifp);
    ether_ifattach(ifp, sc->sc_enaddr);
    sc->sc_flags |= DP8390_ATTACHED;
    return 0;
}

// Autoconfiguration: the buffer memory cleared and read back, a byte at a time.
int dp8390_test_mem(dp8390_softc* sc) {
    for (int i = 0; i < sc->mem_size; ++i)
        bus_space_write_1(sc->sc_buft, sc->sc_bufh, static_cast<bus_size_t>(sc->mem_start + i), 0);
    for (int i = 0; i < sc->mem_size; ++i) {
        if (bus_space_read_1(sc->sc_buft, sc->sc_bufh, static_cast<bus_size_t>(sc->mem_start + i)) != 0) {
            printf(": failed to clear NIC buffer at offset %x - check configuration\n", sc->mem_start + i);
            return 1;
        }
    }
    return 0;
}

// ---- Initialisation, stop, reset. IPL_NET.

void dp8390_init(dp8390_softc* sc) {
    spl_assert(IPL_NET);
    dp8390_program(sc);
    dp8390_start(dp8390_ifp(sc));
}

void dp8390_stop(dp8390_softc* sc) {
    spl_assert(IPL_NET);
    NIC_PUT(sc, ED_P0_CR, sc->cr_proto | ED_CR_PAGE_0 | ED_CR_STP);
    // A chip that never reports the stop is left as it is: the next programming starts it
    // from its registers anyway.
    for (int i = 0; i < STOP_POLLS; ++i) {
        if (NIC_GET(sc, ED_P0_ISR) & ED_ISR_RST) break;
        delay(1);
    }
    if (sc->stop_card != nullptr) sc->stop_card(sc);
}

void dp8390_reset(dp8390_softc* sc) {
    spl_guard s(IPL_NET);
    dp8390_stop(sc);
    dp8390_init(sc);
}

// IPL_NET. Eight bytes, MAR0 first: every group's bit by the top 6 bits of its big-endian
// CRC; all ones when promiscuous or when a range cannot be hashed.
void dp8390_getmcaf(ethercom* ec, uint8_t* af) {
    ifnet* ifp = &ec->ec_if;
    if (if_flags_of(ifp) & IFF_PROMISC) {
        if_flags_set(ifp, IFF_ALLMULTI);
        memset(af, 0xff, 8);
        return;
    }
    memset(af, 0, 8);
    for (ether_multi* enm = ec->ec_multiaddrs.first; enm != nullptr; enm = ether_multi_list::next(enm)) {
        if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
            if_flags_set(ifp, IFF_ALLMULTI);
            memset(af, 0xff, 8);
            return;
        }
        uint32_t index = ether_crc32_be(enm->enm_addrlo, ETHER_ADDR_LEN) >> 26;
        af[index >> 3] = static_cast<uint8_t>(af[index >> 3] | (1u << (index & 7)));
    }
    if_flags_clear(ifp, IFF_ALLMULTI);
}

// ---- Media and power.

void dp8390_media_init(dp8390_softc* sc) {
    ifmedia_init(&sc->sc_media, 0, dp8390_mediachange, dp8390_mediastatus);
    ifmedia_add(&sc->sc_media, IFM_ETHER | IFM_MANUAL, 0, nullptr);
    ifmedia_set(&sc->sc_media, IFM_ETHER | IFM_MANUAL);
}

int dp8390_mediachange(ifnet* ifp) {
    dp8390_softc* sc = dp8390_of(ifp);
    return sc->mediachange != nullptr ? sc->mediachange(sc) : 0;
}

void dp8390_mediastatus(ifnet* ifp, ifmediareq* req) {
    dp8390_softc* sc = dp8390_of(ifp);
    if (!sc->sc_enabled) {
        req->ifm_active = static_cast<int32_t>(IFM_ETHER | IFM_NONE);
        req->ifm_status = 0;
        return;
    }
    if (sc->mediastatus != nullptr) sc->mediastatus(sc, req);
}

int dp8390_enable(dp8390_softc* sc) {
    if (!sc->sc_enabled && sc->enable != nullptr) {
        if (sc->enable(sc) != 0) {
            printf("%s: device enable failed\n", sc->sc_dev.dev_name);
            return EIO;
        }
    }
    sc->sc_enabled = 1;
    return 0;
}

void dp8390_disable(dp8390_softc* sc) {
    if (sc->sc_enabled && sc->disable != nullptr) {
        sc->disable(sc);
        sc->sc_enabled = 0;
    }
}

// ---- The interface's ioctl. Process context; runs at IPL_NET.

int dp8390_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    dp8390_softc* sc = dp8390_of(ifp);
    auto* ifr = static_cast<ifreq*>(data);
    spl_guard s(IPL_NET);
    int error = 0;
    switch (cmd) {
    case SIOCSIFADDR: {
        auto* ifa = static_cast<ifaddr*>(data);
        if ((error = dp8390_enable(sc)) != 0) break;
        if_flags_set(ifp, IFF_UP);
        dp8390_init(sc);
        if (ifa->ifa_addr->sa_family == AF_INET) arp_ifinit(ifp, ifa);
        break;
    }
    case SIOCSIFFLAGS: {
        const bool up = (if_flags_of(ifp) & IFF_UP) != 0;
        const bool running = (if_flags_of(ifp) & IFF_RUNNING) != 0;
        if (!up && running) {
            dp8390_stop(sc);
            if_flags_clear(ifp, IFF_RUNNING);
            dp8390_disable(sc);
        } else if (up && !running) {
            if ((error = dp8390_enable(sc)) != 0) break;
            dp8390_init(sc);
        } else if (up && running) {
            // Picks up a changed promiscuous flag.
            dp8390_stop(sc);
            dp8390_init(sc);
        }
        break;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        if (!sc->sc_enabled) {
            error = EIO;
            break;
        }
        error = cmd == SIOCADDMULTI ? ether_addmulti(ifr, &sc->sc_ec) : ether_delmulti(ifr, &sc->sc_ec);
        if (error == ENETRESET) {
            // The filter is part of the programming.
            dp8390_stop(sc);
            dp8390_init(sc);
            error = 0;
        }
        break;
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA: error = ifmedia_ioctl(ifp, ifr, &sc->sc_media, cmd); break;
    default: error = EINVAL; break;
    }
    return error;
}

// ---- Autoconfiguration support for the back ends.

int dp8390_activate(device* self, int act) {
    auto* sc = reinterpret_cast<dp8390_softc*>(self);
    spl_guard s(IPL_NET);
    if (act == DVACT_ACTIVATE) return EOPNOTSUPP;
    if (act == DVACT_DEACTIVATE) if_deactivate(dp8390_ifp(sc));
    return 0;
}

int dp8390_detach(dp8390_softc* sc, int) {
    ifnet* ifp = dp8390_ifp(sc);
    if ((sc->sc_flags & DP8390_ATTACHED) == 0) return 0;
    dp8390_disable(sc);
    if (sc->media_fini != nullptr) sc->media_fini(sc);
    ifmedia_delete_instance(&sc->sc_media, IFM_INST_ANY);
    ether_ifdetach(ifp);
    if_detach(ifp);
    sc->sc_flags &= ~DP8390_ATTACHED;
    return 0;
}

// ---- The data path. IPL_NET.

// The chip's interrupt: claimed when it had something to report.
int dp8390_intr(void* arg) {
    auto* sc = static_cast<dp8390_softc*>(arg);
    ifnet* ifp = dp8390_ifp(sc);
    if (!sc->sc_enabled || (sc->sc_dev.dev_flags & DVF_ACTIVE) == 0) return 0;

    NIC_PUT(sc, ED_P0_CR, sc->cr_proto | ED_CR_PAGE_0 | ED_CR_STA);
    uint8_t isr = NIC_GET(sc, ED_P0_ISR);
    if (isr == 0) return 0;
    // A chip whose status never quiets (one that reads all ones) is served a bounded number
    // of times.
    for (int round = 1;; ++round) {
        NIC_PUT(sc, ED_P0_ISR, isr);       // exactly the causes about to be handled

        if ((isr & (ED_ISR_PTX | ED_ISR_TXE)) && sc->txb_inuse != 0) {
            uint32_t collisions = NIC_GET(sc, ED_P0_NCR) & 0x0f;
            if (isr & ED_ISR_TXE) {
                // The chip gave up after 16 collisions and counted none.
                if ((NIC_GET(sc, ED_P0_TSR) & ED_TSR_ABT) && collisions == 0) collisions = 16;
                ++ifp->if_data.ifi_oerrors;
            } else {
                (void)NIC_GET(sc, ED_P0_TSR);
                ++ifp->if_data.ifi_opackets;
            }
            ifp->if_timer = 0;
            if_flags_clear(ifp, IFF_OACTIVE);
            ifp->if_data.ifi_collisions += collisions;
            if (--sc->txb_inuse != 0) dp8390_xmit(sc);
        }

        if (isr & (ED_ISR_PRX | ED_ISR_RXE | ED_ISR_OVW)) {
            if (isr & ED_ISR_OVW) {
                // The ring ran over an unread frame: nothing in it can be trusted.
                ++ifp->if_data.ifi_ierrors;
                dp8390_reset(sc);
            } else {
                if (isr & ED_ISR_RXE) ++ifp->if_data.ifi_ierrors;
                if (sc->recv_int != nullptr) sc->recv_int(sc);
                else dp8390_rint(sc);
            }
        }

        // Received frames first, then new transmissions.
        dp8390_start(ifp);
        // Clearing the transmit bit here is harmless: the chip starts on its rising edge.
        NIC_PUT(sc, ED_P0_CR, sc->cr_proto | ED_CR_PAGE_0 | ED_CR_STA);
        if (isr & ED_ISR_CNT) {
            (void)NIC_GET(sc, ED_P0_CNTR0);
            (void)NIC_GET(sc, ED_P0_CNTR1);
            (void)NIC_GET(sc, ED_P0_CNTR2);
        }
        isr = NIC_GET(sc, ED_P0_ISR);
        if (isr == 0 || round == INTR_ROUNDS) return 1;
    }
}

void dp8390_start(ifnet* ifp) {
    spl_assert(IPL_NET);
    dp8390_softc* sc = dp8390_of(ifp);
    // Each copy that does not complete drops one frame off the queue, so this ends.
    for (;;) {
        if ((if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
        for (;;) {
            if (sc->txb_inuse == sc->txb_cnt) {
                if_flags_set(ifp, IFF_OACTIVE);
                return;
            }
            mbuf* m0 = IF_DEQUEUE(&ifp->if_snd);
            if (m0 == nullptr) return;
            if ((m0->m_flags & M_PKTHDR) == 0) panic("dp8390_start: no header mbuf");
            if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
            // The chip sends the length it is given from the board's buffer, which holds an
            // earlier frame's bytes: a short frame is written with its zero padding.
            if (ether_pad_mbuf(m0) != 0) {
                m_freem(m0);
                ++ifp->if_data.ifi_oerrors;
                continue;
            }
            const int buffer = sc->mem_start + sc->txb_new * ED_TXBUF_SIZE * ED_PAGE_SIZE;
            const int len = (sc->write_mbuf != nullptr ? sc->write_mbuf : dp8390_write_mbuf)(sc, m0, buffer);
            m_freem(m0);
            if (len < 0) {
                ++ifp->if_data.ifi_oerrors;
                break;
            }
            sc->txb_len[sc->txb_new] = static_cast<uint16_t>(len > ETHER_MIN_FRAMELEN ? len : ETHER_MIN_FRAMELEN);
            if (++sc->txb_new == sc->txb_cnt) sc->txb_new = 0;
            if (sc->txb_inuse++ == 0) dp8390_xmit(sc);
        }
        // The copy left the chip in an unknown state: reset it, with nothing in its buffers,
        // and go on with the rest of the queue.
        dp8390_stop(sc);
        dp8390_program(sc);
    }
}

void dp8390_watchdog(ifnet* ifp) {
    dp8390_softc* sc = dp8390_of(ifp);
    log(LOG_ERR, "%s: device timeout\n", sc->sc_dev.dev_name);
    ++ifp->if_data.ifi_oerrors;
    dp8390_reset(sc);
}

void dp8390_rint(dp8390_softc* sc) {
    spl_assert(IPL_NET);
    ifnet* ifp = dp8390_ifp(sc);
    // Every frame takes at least one page: a walk longer than the ring has gone wrong.
    int budget = sc->rec_page_stop - sc->rec_page_start;
    for (;;) {
        NIC_PUT(sc, ED_P0_CR, sc->cr_proto | ED_CR_PAGE_1 | ED_CR_STA);
        const uint8_t current = NIC_GET(sc, ED_P1_CURR);
        if (sc->next_packet == current) return;
        NIC_PUT(sc, ED_P0_CR, sc->cr_proto | ED_CR_PAGE_0 | ED_CR_STA);
        do {
            if (budget-- <= 0) return;
            const int packet_ptr = sc->mem_ring + ((sc->next_packet - sc->rec_page_start) << 8);
            dp8390_ring hdr;
            (sc->read_hdr != nullptr ? sc->read_hdr : dp8390_read_hdr)(sc, packet_ptr, &hdr);
            const uint8_t nxt = hdr.next_packet;
            const uint8_t low = static_cast<uint8_t>(hdr.count & 0xff);
            // Only the low byte of the count is trusted (clones get the high byte wrong);
            // the pages come from the next-page pointer, in 8-bit arithmetic.
            uint8_t pages = nxt >= sc->next_packet
                                ? static_cast<uint8_t>(nxt - sc->next_packet - 1)
                                : static_cast<uint8_t>((sc->rec_page_stop - sc->next_packet) + (nxt - sc->rec_page_start) - 1);
            if (low + 4 > 256) --pages;
            const uint16_t len = static_cast<uint16_t>(pages * 256 + low);
            if (len > MAX_RING_LEN || nxt < sc->rec_page_start || nxt >= sc->rec_page_stop) {
                log(LOG_ERR, "%s: NIC memory corrupt - invalid packet length %d\n", sc->sc_dev.dev_name, len);
                ++ifp->if_data.ifi_ierrors;
                dp8390_reset(sc);
                return;
            }
            // Shorter than a ring header and an Ethernet header: no frame, but a pointer to
            // go on with.
            if (len < MIN_RING_LEN) ++ifp->if_data.ifi_ierrors;
            else dp8390_read(sc, packet_ptr + int(sizeof(dp8390_ring)), static_cast<uint16_t>(len - sizeof(dp8390_ring)));
            sc->next_packet = nxt;
            int boundary = sc->next_packet - 1;
            if (boundary < sc->rec_page_start) boundary = sc->rec_page_stop - 1;
            NIC_PUT(sc, ED_P0_BNRY, static_cast<uint8_t>(boundary));
        } while (sc->next_packet != current);
    }
}

void dp8390_read(dp8390_softc* sc, int buf, uint16_t len) {
    ifnet* ifp = dp8390_ifp(sc);
    mbuf* m = dp8390_get(sc, buf, len);
    if (m == nullptr) {
        ++ifp->if_data.ifi_ierrors;
        return;
    }
    ++ifp->if_data.ifi_ipackets;
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    ifp->if_input(ifp, m);
}

mbuf* dp8390_get(dp8390_softc* sc, int src, uint16_t total_len) {
    ifnet* ifp = dp8390_ifp(sc);
    int (*copy)(dp8390_softc*, int, char*, uint16_t) = sc->ring_copy != nullptr ? sc->ring_copy : dp8390_ring_copy;
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    m->m_pkthdr.rcvif = ifp;
    m->m_pkthdr.len = total_len;
    mbuf* top = m;
    mbuf** mp = &top;
    int room = MHLEN;
    int left = total_len;
    for (;;) {
        // A cluster once the rest would not fit a header mbuf and a plain one.
        if (left >= MINCLSIZE) {
            MCLGET(m, M_DONTWAIT);
            if ((m->m_flags & M_EXT) == 0) {
                if (m != top) m_free(m);
                m_freem(top);
                return nullptr;
            }
            room = MCLBYTES;
        }
        if (m == top) {
            // The header behind the Ethernet header lands 4-byte aligned.
            char* aligned = reinterpret_cast<char*>(
                                (reinterpret_cast<uintptr_t>(m->m_data) + ETHER_HDR_LEN + 3) & ~uintptr_t(3)) - ETHER_HDR_LEN;
            room -= static_cast<int>(aligned - m->m_data);
            m->m_data = aligned;
        }
        const int chunk = left < room ? left : room;
        m->m_len = chunk;
        src = copy(sc, src, mtod<char>(m), static_cast<uint16_t>(chunk));
        left -= chunk;
        *mp = m;
        mp = &m->m_next;
        if (left == 0) return top;
        if ((m = m_get(M_DONTWAIT, MT_DATA)) == nullptr) {
            m_freem(top);
            return nullptr;
        }
        room = MLEN;
    }
}

// ---- The defaults for buffer memory in the buffer space.

void dp8390_read_hdr(dp8390_softc* sc, int buf, dp8390_ring* hdr) {
    hdr->rsr = bus_space_read_1(sc->sc_buft, sc->sc_bufh, static_cast<bus_size_t>(buf));
    hdr->next_packet = bus_space_read_1(sc->sc_buft, sc->sc_bufh, static_cast<bus_size_t>(buf + 1));
    hdr->count = static_cast<uint16_t>(bus_space_read_1(sc->sc_buft, sc->sc_bufh, static_cast<bus_size_t>(buf + 2)) |
                                       bus_space_read_1(sc->sc_buft, sc->sc_bufh, static_cast<bus_size_t>(buf + 3)) << 8);
}

int dp8390_ring_copy(dp8390_softc* sc, int src, char* dst, uint16_t amount) {
    int n = amount;
    auto copy = [&](int from, int count) {
        for (int i = 0; i < count; ++i)
            *dst++ = static_cast<char>(bus_space_read_1(sc->sc_buft, sc->sc_bufh, static_cast<bus_size_t>(from + i)));
    };
    if (src + n > sc->mem_end) {
        const int first = sc->mem_end - src;
        copy(src, first);
        n -= first;
        src = sc->mem_ring;
    }
    copy(src, n);
    return src + n;
}

int dp8390_write_mbuf(dp8390_softc* sc, mbuf* m, int buf) {
    int total = 0;
    for (; m != nullptr; m = m->m_next) {
        if (m->m_len <= 0) continue;
        const auto* p = mtod<uint8_t>(m);
        for (int i = 0; i < m->m_len; ++i)
            bus_space_write_1(sc->sc_buft, sc->sc_bufh, static_cast<bus_size_t>(buf + total + i), p[i]);
        total += m->m_len;
    }
    return total;
}
