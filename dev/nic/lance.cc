// The LANCE driver's common layer: the division of the chip's memory into buffers, attach,
// initialization and reset through CSR0-3, frames copied between mbuf chains and buffers,
// the multicast filter, the ioctl, media callbacks, the watchdog and shutdown, and the copy
// hooks and DMA memory of the front ends whose memory the host addresses directly.
// See lancevar.h.
//
// Rules:
// - lance_config runs during autoconfiguration and may sleep; everything else touching the
//   chip runs at IPL_NET.
// - A frame is copied out of a buffer only after its length has been checked against the
//   largest frame, which a buffer always holds.
#include "dev/nic/lancevar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "dev/mii/mii_deps.h"
#include "dev/nic/lancereg.h"
#include "dev/nic/nic_dma.h"
#include "net/bpf.h"
#include "net/mbuf.h"
#include "sys/errno.h"

namespace {

constexpr int INIT_POLLS = 100000;         // CSR0 reads waiting for init done
constexpr int LE_MAXFRAME = 1514;          // the longest frame without its CRC
static_assert(LE_MAXFRAME + ETHER_VLAN_ENCAP_LEN + ETHER_CRC_LEN <= LEBLEN);

lance_softc* lance_of(ifnet* ifp) { return static_cast<lance_softc*>(ifp->if_softc); }

bool is_pow2(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// The received frame in an mbuf chain: a packet header mbuf, then plain ones, a cluster
// wherever at least MINCLSIZE bytes remain; the data after the Ethernet header 4-byte
// aligned. Null when mbufs are short (nothing kept).
mbuf* lance_mbufs(lance_softc* sc, int boff, int len) {
    mbuf* m0 = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m0 == nullptr) return nullptr;
    m0->m_pkthdr.rcvif = lance_ifp(sc);
    m0->m_pkthdr.len = len;
    mbuf* m = m0;
    int room = MHLEN;
    for (;;) {
        if (len >= MINCLSIZE) {
            MCLGET(m, M_DONTWAIT);
            if ((m->m_flags & M_EXT) == 0) {
                m_freem(m0);
                return nullptr;
            }
            room = MCLBYTES;
        }
        if (m == m0) {
            auto hdr_end = reinterpret_cast<uintptr_t>(m->m_data) + ETHER_HDR_LEN;
            int pad = static_cast<int>(round_up(hdr_end, 4) - hdr_end);
            m->m_data += pad;
            room -= pad;
        }
        int chunk = len < room ? len : room;
        m->m_len = chunk;
        sc->sc_copyfrombuf(sc, mtod(m), boff, chunk);
        boff += chunk;
        len -= chunk;
        if (len == 0) return m0;
        mbuf* n = m_get(M_DONTWAIT, MT_DATA);
        if (n == nullptr) {
            m_freem(m0);
            return nullptr;
        }
        m->m_next = n;
        m = n;
        room = MLEN;
    }
}

}  // namespace

// ---- Memory layout and attach.

void lance_buffer_counts(uint32_t memsize, int32_t* nrbuf, int32_t* ntbuf) {
    switch (memsize) {
    case 8192: *nrbuf = 4; *ntbuf = 1; return;
    case 16384: *nrbuf = 8; *ntbuf = 2; return;
    case 32768: *nrbuf = 16; *ntbuf = 4; return;
    case 65536: *nrbuf = 32; *ntbuf = 8; return;
    case 131072: *nrbuf = 64; *ntbuf = 16; return;
    case 262144: *nrbuf = 128; *ntbuf = 32; return;
    default: {
        auto n = static_cast<int32_t>(memsize / LEBLEN);
        *ntbuf = n / 5;
        *nrbuf = n - *ntbuf;
        return;
    }
    }
}

// The chip takes each ring's length as a power of two, and the buffers must end inside the
// memory: other sizes are refused here rather than laid out past the memory's end.
int lance_check_layout(lance_softc* sc, int descsize, int maxlog2) {
    int32_t nrbuf, ntbuf;
    lance_buffer_counts(sc->sc_memsize, &nrbuf, &ntbuf);
    uint64_t end = LE_INIT_SIZE + uint64_t(descsize + LEBLEN) * uint64_t(nrbuf + ntbuf);
    if (is_pow2(nrbuf) && is_pow2(ntbuf) && lance_ring_log2(nrbuf) <= maxlog2 && lance_ring_log2(ntbuf) <= maxlog2 &&
        end <= sc->sc_memsize)
        return 0;
    printf(": memory size %u: %d receive and %d transmit buffers cannot be laid out\n",
           static_cast<unsigned>(sc->sc_memsize), static_cast<int>(nrbuf), static_cast<int>(ntbuf));
    return EINVAL;
}

void lance_layout(lance_softc* sc, int descsize) {
    sc->sc_initaddr = 0;
    sc->sc_rmdaddr = LE_INIT_SIZE;
    sc->sc_tmdaddr = sc->sc_rmdaddr + descsize * sc->sc_nrbuf;
    int32_t bufs = sc->sc_tmdaddr + descsize * sc->sc_ntbuf;
    for (int i = 0; i < sc->sc_nrbuf; ++i) sc->sc_rbufaddr[i] = bufs + LEBLEN * i;
    for (int i = 0; i < sc->sc_ntbuf; ++i) sc->sc_tbufaddr[i] = bufs + LEBLEN * (sc->sc_nrbuf + i);
}

void lance_config(lance_softc* sc) {
    assert_may_sleep();
    ifnet* ifp = lance_ifp(sc);
    const char* name = sc->sc_dev.dev_name;

    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_start = sc->sc_start;
    ifp->if_ioctl = lance_ioctl;
    ifp->if_watchdog = lance_watchdog;
    ifp->if_init = lance_init;
    ifp->if_stop = lance_stop;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_SIMPLEX | IFF_NOTRAILERS | IFF_MULTICAST);

    ifmedia_init(&sc->sc_media, 0, lance_mediachange, lance_mediastatus);
    if (sc->sc_supmedia != nullptr) {
        for (int i = 0; i < sc->sc_nsupmedia; ++i) ifmedia_add(&sc->sc_media, sc->sc_supmedia[i], 0, nullptr);
        ifmedia_set(&sc->sc_media, sc->sc_defaultmedia);
    } else {
        ifmedia_add(&sc->sc_media, IFM_ETHER | IFM_MANUAL, 0, nullptr);
        ifmedia_set(&sc->sc_media, IFM_ETHER | IFM_MANUAL);
    }

    lance_buffer_counts(sc->sc_memsize, &sc->sc_nrbuf, &sc->sc_ntbuf);
    printf(": address %s\n", ether_sprintf(sc->sc_enaddr));
    printf("%s: %d receive buffers, %d transmit buffers\n", name, static_cast<int>(sc->sc_nrbuf),
           static_cast<int>(sc->sc_ntbuf));

    {
        // A front end may have established the interrupt already.
        spl_guard s(IPL_NET);
        lance_stop(ifp, 0);
    }
    sc->sc_ethercom.ec_capabilities |= ETHERCAP_VLAN_MTU;
    if_attach(ifp);
    ether_ifattach(ifp, sc->sc_enaddr);

    sc->sc_sh = shutdownhook_establish(lance_shutdown, ifp);
    if (sc->sc_sh == nullptr) panic("lance_config: can't establish shutdownhook");
    sc->sc_rbufaddr = static_cast<int32_t*>(malloc(uint32_t(sc->sc_nrbuf) * sizeof(int32_t), M_DEVBUF, 0));
    sc->sc_tbufaddr = static_cast<int32_t*>(malloc(uint32_t(sc->sc_ntbuf) * sizeof(int32_t), M_DEVBUF, 0));
}

// ---- Initialization, stop and recovery. IPL_NET.

int lance_init(ifnet* ifp) {
    spl_assert(IPL_NET);
    lance_softc* sc = lance_of(ifp);
    int error = 0;

    sc->sc_wrcsr(sc, LE_CSR0, LE_C0_STOP);
    delay(100);
    if (sc->sc_hwreset != nullptr) sc->sc_hwreset(sc);
    sc->sc_wrcsr(sc, LE_CSR3, sc->sc_conf3);
    sc->sc_meminit(sc);

    uint32_t a = sc->sc_addr + static_cast<uint32_t>(sc->sc_initaddr);
    sc->sc_wrcsr(sc, LE_CSR1, static_cast<uint16_t>(a & 0xffff));
    sc->sc_wrcsr(sc, LE_CSR2, static_cast<uint16_t>(a >> 16));
    delay(100);

    sc->sc_wrcsr(sc, LE_CSR0, LE_C0_INIT);
    int i;
    for (i = 0; i < INIT_POLLS; ++i)
        if (sc->sc_rdcsr(sc, LE_CSR0) & LE_C0_IDON) break;
    if (i < INIT_POLLS) {
        sc->sc_wrcsr(sc, LE_CSR0, LE_C0_IDON | LE_C0_INEA | LE_C0_STRT);
        if_flags_set(ifp, IFF_RUNNING);
        if_flags_clear(ifp, IFF_OACTIVE);
        ifp->if_timer = 0;
        sc->sc_start(ifp);
    } else {
        // Reported to the caller too: an interface that never came up is not "set up".
        printf("%s: controller failed to initialize\n", sc->sc_dev.dev_name);
        error = EIO;
    }
    if (sc->sc_hwinit != nullptr) sc->sc_hwinit(sc);
    return error;
}

// The interface stops being running with the chip: nothing left for the watchdog to find.
void lance_stop(ifnet* ifp, int) {
    spl_assert(IPL_NET);
    lance_softc* sc = lance_of(ifp);
    sc->sc_wrcsr(sc, LE_CSR0, LE_C0_STOP);
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
    ifp->if_timer = 0;
}

// Any level up to IPL_NET.
void lance_reset(lance_softc* sc) {
    spl_guard s(IPL_NET);
    (void)lance_init(lance_ifp(sc));
}

void lance_shutdown(void* arg) {
    spl_guard s(IPL_NET);
    lance_stop(static_cast<ifnet*>(arg), 0);
}

void lance_watchdog(ifnet* ifp) {
    lance_softc* sc = lance_of(ifp);
    log(LOG_ERR, "%s: device timeout\n", sc->sc_dev.dev_name);
    ++ifp->if_data.ifi_oerrors;
    lance_reset(sc);
}

// ---- Media.

int lance_mediachange(ifnet* ifp) {
    lance_softc* sc = lance_of(ifp);
    return sc->sc_mediachange != nullptr ? sc->sc_mediachange(sc) : 0;
}

void lance_mediastatus(ifnet* ifp, ifmediareq* req) {
    lance_softc* sc = lance_of(ifp);
    if ((if_flags_of(ifp) & IFF_RUNNING) == 0) return;
    req->ifm_status = IFM_AVALID;
    if (sc->sc_havecarrier) req->ifm_status |= IFM_ACTIVE;
    if (sc->sc_mediastatus != nullptr) sc->sc_mediastatus(sc, req);
}

// ---- Frames in and out of the buffers. IPL_NET.

int lance_put(lance_softc* sc, int boff, mbuf* m) {
    int tlen = 0;
    for (; m != nullptr; m = m_free(m)) {
        int len = m->m_len;
        if (len == 0) continue;
        sc->sc_copytobuf(sc, mtod(m), boff, len);
        boff += len;
        tlen += len;
    }
    if (int pad = ether_pad_count(tlen); pad != 0) {
        sc->sc_zerobuf(sc, boff, pad);
        tlen += pad;
    }
    return tlen;
}

void lance_get(lance_softc* sc, int boff, int len) {
    ifnet* ifp = lance_ifp(sc);
    int most = LE_MAXFRAME + ((sc->sc_ethercom.ec_capenable & ETHERCAP_VLAN_MTU) ? ETHER_VLAN_ENCAP_LEN : 0);
    if (len <= ETHER_HDR_LEN || len > most) {
        ++ifp->if_data.ifi_ierrors;
        return;
    }
    mbuf* m = lance_mbufs(sc, boff, len);
    if (m == nullptr) {
        ++ifp->if_data.ifi_ierrors;
        return;
    }
    ++ifp->if_data.ifi_ipackets;
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    ifp->if_input(ifp, m);
}

// Word 0 holds filter bits 0-15. A range of addresses cannot be hashed: every multicast
// frame is taken then.
void lance_setladrf(ethercom* ec, uint16_t* af) {
    ifnet* ifp = &ec->ec_if;
    if (if_flags_of(ifp) & IFF_PROMISC) goto allmulti;
    for (int i = 0; i < 4; ++i) af[i] = 0;
    for (ether_multi* enm = ec->ec_multiaddrs.first; enm != nullptr; enm = ether_multi_list::next(enm)) {
        if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) goto allmulti;
        uint32_t crc = ether_crc32_le(enm->enm_addrlo, ETHER_ADDR_LEN) >> 26;
        af[crc >> 4] = static_cast<uint16_t>(af[crc >> 4] | 1u << (crc & 0xf));
    }
    if_flags_clear(ifp, IFF_ALLMULTI);
    return;

allmulti:
    if_flags_set(ifp, IFF_ALLMULTI);
    for (int i = 0; i < 4; ++i) af[i] = 0xffff;
}

uint32_t lance_mode(lance_softc* sc) {
    uint32_t mode = 0;
    if (if_flags_of(lance_ifp(sc)) & IFF_PROMISC) mode |= LE_MODE_PROM;
    if (sc->sc_initmodemedia == 1) mode |= LE_MODE_PORTSEL_10T;
    return mode;
}

// ---- The interface ioctl. Process context; runs at IPL_NET.

int lance_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    lance_softc* sc = lance_of(ifp);
    auto* ifr = static_cast<ifreq*>(data);
    spl_guard s(IPL_NET);
    int error;
    switch (cmd) {
    case SIOCSIFADDR:
    case SIOCSIFFLAGS:
        error = ether_ioctl(ifp, cmd, data);
        break;
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        error = cmd == SIOCADDMULTI ? ether_addmulti(ifr, &sc->sc_ethercom) : ether_delmulti(ifr, &sc->sc_ethercom);
        if (error == ENETRESET) {
            // The filter lives in the init block: a running chip is initialized again; a
            // stopped one takes it when the interface comes up, and stays down until then.
            if (if_flags_of(ifp) & IFF_RUNNING) lance_reset(sc);
            error = 0;
        }
        break;
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA:
        error = ifmedia_ioctl(ifp, ifr, &sc->sc_media, cmd);
        break;
    default:
        error = EINVAL;
        break;
    }
    return error;
}

// ---- Memory the host addresses directly.

void lance_copytobuf_contig(lance_softc* sc, const void* from, int off, int len) {
    memcpy(static_cast<char*>(sc->sc_mem) + off, from, static_cast<size_t>(len));
}

void lance_copyfrombuf_contig(lance_softc* sc, void* to, int off, int len) {
    memcpy(to, static_cast<const char*>(sc->sc_mem) + off, static_cast<size_t>(len));
}

void lance_zerobuf_contig(lance_softc* sc, int off, int len) {
    memset(static_cast<char*>(sc->sc_mem) + off, 0, static_cast<size_t>(len));
}

int lance_dmamem_setup(lance_softc* sc, bus_dma_tag* t, uint32_t size, bus_dma_segment* seg, bus_dmamap_t* map) {
    const char* name = sc->sc_dev.dev_name;
    int nseg = 0;
    void* kva = nullptr;
    *map = nullptr;
    int error = t->dmamem_alloc(t, size, PAGE_SIZE, 0, seg, 1, &nseg, BUS_DMA_NOWAIT);
    if (error != 0) {
        printf("%s: couldn't allocate memory for card\n", name);
        return error;
    }
    if ((error = t->dmamem_map(t, seg, nseg, size, &kva, BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) != 0) {
        kva = nullptr;
        printf("%s: couldn't map memory for card\n", name);
    } else if ((error = t->dmamap_create(t, size, 1, size, 0, BUS_DMA_NOWAIT, map)) != 0) {
        *map = nullptr;
        printf("%s: couldn't create DMA map\n", name);
    } else if ((error = t->dmamap_load(t, *map, kva, size, nullptr, BUS_DMA_NOWAIT)) != 0) {
        printf("%s: coundn't load DMA map\n", name);
    }
    if (error != 0) {
        nic_control_data_free(t, size, seg, &nseg, &kva, map);
        return error;
    }
    sc->sc_mem = kva;
    sc->sc_addr = (*map)->dm_segs[0].ds_addr;
    sc->sc_memsize = size;
    sc->sc_copytodesc = lance_copytobuf_contig;
    sc->sc_copyfromdesc = lance_copyfrombuf_contig;
    sc->sc_copytobuf = lance_copytobuf_contig;
    sc->sc_copyfrombuf = lance_copyfrombuf_contig;
    sc->sc_zerobuf = lance_zerobuf_contig;
    return 0;
}

void lance_dmamem_release(lance_softc* sc, bus_dma_tag* t, bus_dma_segment* seg, bus_dmamap_t* map) {
    int nseg = 1;
    nic_control_data_free(t, sc->sc_memsize, seg, &nseg, &sc->sc_mem, map);
}
