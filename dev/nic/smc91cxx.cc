// The smc91cxx core: attach, media with and without MII, init, stop, reset, the ioctl and
// the watchdog; the data path: the start routine that allocates a chip packet, copies the
// frame in and queues it, the receive loop over the receive FIFO, and the interrupt. See
// smc91cxxvar.h.
#include "dev/nic/smc91cxxvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/format_bytes.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "inet/if_inarp.h"
#include "net/bpf.h"
#include "net/if_var.h"
#include "sys/errno.h"

constinit const char* const smc91cxx_idstrs[16] = {
    nullptr, nullptr, nullptr, "SMC91C90/91C92", "SMC91C94/91C96", "SMC91C95", nullptr, "SMC91C100",
    "SMC91C100FD", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

namespace {

smc91cxx_softc* smc_of(ifnet* ifp) { return static_cast<smc91cxx_softc*>(ifp->if_softc); }
smc91cxx_softc* smc_of(device* d) { return reinterpret_cast<smc91cxx_softc*>(d); }

uint16_t rd2(const smc91cxx_softc* sc, uint32_t r) { return bus_space_read_2(sc->sc_bst, sc->sc_bsh, r); }
uint8_t rd1(const smc91cxx_softc* sc, uint32_t r) { return bus_space_read_1(sc->sc_bst, sc->sc_bsh, r); }
void wr2(const smc91cxx_softc* sc, uint32_t r, uint16_t v) { bus_space_write_2(sc->sc_bst, sc->sc_bsh, r, v); }
void wr1(const smc91cxx_softc* sc, uint32_t r, uint8_t v) { bus_space_write_1(sc->sc_bst, sc->sc_bsh, r, v); }
void bank(const smc91cxx_softc* sc, int b) { wr2(sc, BANK_SEL_REG_W, static_cast<uint16_t>(b)); }

// The MMU's busy bit, polled a bounded number of times; false (with the message) when the
// MMU never finished.
bool mmu_wait(smc91cxx_softc* sc) {
    for (int i = 0; i < SMC_MMU_POLLS; ++i)
        if ((rd2(sc, MMU_CMD_REG_W) & MMUCR_BUSY) == 0) return true;
    printf("%s: timed out waiting for the MMU\n", sc->sc_dev.dev_name);
    return false;
}

uint32_t bb_read(device* self) {
    return bus_space_read_2(smc_of(self)->sc_bst, smc_of(self)->sc_bsh, MGMT_REG_W);
}
void bb_write(device* self, uint32_t v) {
    bus_space_write_2(smc_of(self)->sc_bst, smc_of(self)->sc_bsh, MGMT_REG_W, static_cast<uint16_t>(v));
}

}  // namespace

constinit const mii_bitbang_ops smc91cxx_mii_bitbang_ops = {
    .mbo_read = bb_read,
    .mbo_write = bb_write,
    .mbo_mdo = MR_MDO,
    .mbo_mdi = MR_MDI,
    .mbo_mdc = MR_MCLK,
    .mbo_dir_host2phy = MR_MDOE,
    .mbo_dir_phy2host = 0,
};

// ---- Attach. Autoconfiguration context.

void smc91cxx_attach(smc91cxx_softc* sc, const uint8_t* enaddr) {
    ifnet* ifp = smc_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    callout_init(&sc->sc_mii_callout);
    smc91cxx_stop(sc);

    bank(sc, 3);
    const uint16_t rev = rd2(sc, REVISION_REG_W);
    sc->sc_chipid = static_cast<uint8_t>((rev & REV_CHIPID_MASK) >> REV_CHIPID_SHIFT);
    const char* idstr = nullptr;
    if ((rev & BSR_DETECT_MASK) != BSR_DETECT_VALUE) printf("%s: invalid BSR 0x%04x\n", name, rev);
    else idstr = smc91cxx_idstrs[sc->sc_chipid];
    printf("%s: ", name);
    if (idstr != nullptr) printf("%s, ", idstr);
    else printf("unknown chip id %d, ", sc->sc_chipid);
    printf("revision %d, ", rev & REV_REVISION_MASK);

    bank(sc, 0);
    int units = rd2(sc, MEM_INFO_REG_W) & 0xff;
    if (units == 0xff) units = 256;
    const int mult = (rd2(sc, MEM_CFG_REG_W) & MCR_MEM_MULT_MASK) >> MCR_MEM_MULT_SHIFT;
    char pbuf[9];
    format_bytes(pbuf, sizeof pbuf, static_cast<uint64_t>(units) * 256 * static_cast<uint64_t>(mult));
    printf("buffer size: %s\n", pbuf);

    bank(sc, 1);
    uint8_t eaddr[ETHER_ADDR_LEN];
    if (enaddr == nullptr) {
        for (uint32_t i = 0; i < ETHER_ADDR_LEN; i += 2) {
            const uint16_t w = rd2(sc, IAR_ADDR0_REG_W + i);
            eaddr[i] = static_cast<uint8_t>(w);
            eaddr[i + 1] = static_cast<uint8_t>(w >> 8);
        }
    } else {
        memcpy(eaddr, enaddr, ETHER_ADDR_LEN);
    }
    printf("%s: MAC address %s, ", name, ether_sprintf(eaddr));

    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_start = smc91cxx_start;
    ifp->if_ioctl = smc91cxx_ioctl;
    ifp->if_watchdog = smc91cxx_watchdog;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_NOTRAILERS | IFF_SIMPLEX | IFF_MULTICAST);
    if_attach(ifp);
    ether_ifattach(ifp, eaddr);

    mii_data* mii = &sc->sc_mii;
    mii->mii_ifp = ifp;
    mii->mii_readreg = smc91cxx_mii_readreg;
    mii->mii_writereg = smc91cxx_mii_writereg;
    mii->mii_statchg = smc91cxx_mii_statchg;
    ifmedia* ifm = &mii->mii_media;
    ifmedia_init(ifm, 0, smc91cxx_mediachange, smc91cxx_mediastatus);

    bank(sc, 1);
    const uint16_t cfg = rd2(sc, CONFIG_REG_W);
    if ((sc->sc_chipid == CHIP_91100 || sc->sc_chipid == CHIP_91100FD) && (cfg & CR_MII_SELECT)) {
        printf("default media MII\n");
        mii_attach(&sc->sc_dev, mii, sc->sc_chipid == CHIP_91100 ? 0xae08 : 0xfe08, -1, -1, 0);
        if (mii->mii_phys.empty()) {
            ifmedia_add(ifm, IFM_ETHER | IFM_NONE, 0, nullptr);
            ifmedia_set(ifm, IFM_ETHER | IFM_NONE);
        } else {
            ifmedia_set(ifm, IFM_ETHER | IFM_AUTO);
        }
        sc->sc_flags |= SMC_FLAGS_HAS_MII;
    } else {
        const bool aui = (cfg & CR_AUI_SELECT) != 0;
        printf("default media %s\n", aui ? "AUI" : "UTP");
        ifmedia_add(ifm, IFM_ETHER | IFM_10_T, 0, nullptr);
        ifmedia_add(ifm, IFM_ETHER | IFM_10_5, 0, nullptr);
        ifmedia_set(ifm, aui ? IFM_ETHER | IFM_10_5 : IFM_ETHER | IFM_10_T);
    }
    sc->sc_flags |= SMC_FLAGS_ATTACHED;
}

// ---- Control. IPL_NET.

void smc91cxx_init(smc91cxx_softc* sc) {
    ifnet* ifp = smc_ifp(sc);
    spl_guard s(IPL_NET);
    bank(sc, 0);
    wr2(sc, RECV_CONTROL_REG_W, RCR_SOFTRESET);
    delay(100);
    wr2(sc, RECV_CONTROL_REG_W, 0);
    delay(200);
    wr2(sc, TXMIT_CONTROL_REG_W, 0);

    bank(sc, 1);
    const auto* lla = reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl));
    for (uint32_t i = 0; i < ETHER_ADDR_LEN; i += 2)
        wr2(sc, IAR_ADDR0_REG_W + i, static_cast<uint16_t>(lla[i] | lla[i + 1] << 8));
    wr2(sc, CONTROL_REG_W, CTR_AUTO_RELEASE | CTR_LE_ENABLE | CTR_CR_ENABLE | CTR_TE_ENABLE);

    bank(sc, 2);
    wr2(sc, MMU_CMD_REG_W, MMUCR_RESET);
    (void)mmu_wait(sc);
    wr1(sc, INTR_MASK_REG_B, 0);

    (void)smc91cxx_set_media(sc, sc->sc_mii.mii_media.ifm_cur->ifm_media);

    bank(sc, 0);
    wr2(sc, RECV_CONTROL_REG_W,
        static_cast<uint16_t>(RCR_STRIP_CRC | RCR_ENABLE | RCR_ALMUL | ((if_flags_of(ifp) & IFF_PROMISC) ? RCR_PROMISC : 0)));
    wr2(sc, TXMIT_CONTROL_REG_W, TCR_ENABLE);

    bank(sc, 2);
    wr1(sc, INTR_MASK_REG_B, IM_EPH_INT | IM_RX_OVRN_INT | IM_RCV_INT | IM_TX_INT);

    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
    if (sc->sc_flags & SMC_FLAGS_HAS_MII) callout_reset(&sc->sc_mii_callout, hz, smc91cxx_tick, sc);
    smc91cxx_start(ifp);
}

void smc91cxx_stop(smc91cxx_softc* sc) {
    bank(sc, 2);
    wr1(sc, INTR_MASK_REG_B, 0);
    bank(sc, 0);
    wr2(sc, RECV_CONTROL_REG_W, 0);
    wr2(sc, TXMIT_CONTROL_REG_W, 0);
    smc_ifp(sc)->if_timer = 0;
}

void smc91cxx_reset(smc91cxx_softc* sc) {
    spl_guard s(IPL_NET);
    smc91cxx_stop(sc);
    smc91cxx_init(sc);
}

void smc91cxx_watchdog(ifnet* ifp) {
    smc91cxx_softc* sc = smc_of(ifp);
    log(3, "%s: device timeout\n", sc->sc_dev.dev_name);
    ++ifp->if_data.ifi_oerrors;
    smc91cxx_reset(sc);
}

int smc91cxx_set_media(smc91cxx_softc* sc, uint32_t media) {
    if ((sc->sc_flags & SMC_FLAGS_ENABLED) == 0) return 0;
    if ((media & 0xe0) != IFM_ETHER) return EINVAL;
    if (sc->sc_flags & SMC_FLAGS_HAS_MII) return mii_media_change(&sc->sc_mii);
    switch (ifm_subtype(media)) {
    case IFM_10_T:
    case IFM_10_5: {
        bank(sc, 1);
        uint16_t cfg = rd2(sc, CONFIG_REG_W);
        if (ifm_subtype(media) == IFM_10_5) cfg |= CR_AUI_SELECT;
        else cfg &= static_cast<uint16_t>(~CR_AUI_SELECT);
        wr2(sc, CONFIG_REG_W, cfg);
        delay(20000);
        return 0;
    }
    default: return EINVAL;
    }
}

int smc91cxx_mediachange(ifnet* ifp) {
    smc91cxx_softc* sc = smc_of(ifp);
    return smc91cxx_set_media(sc, sc->sc_mii.mii_media.ifm_media);
}

void smc91cxx_mediastatus(ifnet* ifp, ifmediareq* req) {
    smc91cxx_softc* sc = smc_of(ifp);
    if ((sc->sc_flags & SMC_FLAGS_ENABLED) == 0) {
        req->ifm_active = IFM_ETHER | IFM_NONE;
        req->ifm_status = 0;
        return;
    }
    if (sc->sc_flags & SMC_FLAGS_HAS_MII) {
        mii_poll_status(&sc->sc_mii);
        req->ifm_active = static_cast<int32_t>(sc->sc_mii.mii_media_active);
        req->ifm_status = static_cast<int32_t>(sc->sc_mii.mii_media_status);
        return;
    }
    bank(sc, 1);
    req->ifm_active = static_cast<int32_t>((rd2(sc, CONFIG_REG_W) & CR_AUI_SELECT) ? IFM_ETHER | IFM_10_5 : IFM_ETHER | IFM_10_T);
}

int smc91cxx_mii_readreg(device* self, int phy, int reg) {
    smc91cxx_softc* sc = smc_of(self);
    bank(sc, 3);
    const int v = mii_bitbang_read_reg(self, &smc91cxx_mii_bitbang_ops, phy, reg);
    bank(sc, 2);
    return v;
}

void smc91cxx_mii_writereg(device* self, int phy, int reg, int value) {
    smc91cxx_softc* sc = smc_of(self);
    bank(sc, 3);
    mii_bitbang_write_reg(self, &smc91cxx_mii_bitbang_ops, phy, reg, value);
    bank(sc, 2);
}

void smc91cxx_mii_statchg(device* self) {
    smc91cxx_softc* sc = smc_of(self);
    bank(sc, 0);
    uint16_t tcr = rd2(sc, TXMIT_CONTROL_REG_W);
    if (sc->sc_mii.mii_media_active & IFM_FDX) tcr |= TCR_SWFDUP;
    else tcr &= static_cast<uint16_t>(~TCR_SWFDUP);
    wr2(sc, TXMIT_CONTROL_REG_W, tcr);
    bank(sc, 2);
}

void smc91cxx_tick(void* arg) {
    auto* sc = static_cast<smc91cxx_softc*>(arg);
    if ((sc->sc_dev.dev_flags & DVF_ACTIVE) == 0) return;
    spl_guard s(IPL_NET);
    mii_periodic_tick(&sc->sc_mii);
    callout_reset(&sc->sc_mii_callout, hz, smc91cxx_tick, sc);
}

// Process context; runs at IPL_NET.
int smc91cxx_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    smc91cxx_softc* sc = smc_of(ifp);
    auto* ifr = static_cast<ifreq*>(data);
    spl_guard s(IPL_NET);
    int error = 0;
    switch (cmd) {
    case SIOCSIFADDR: {
        auto* ifa = static_cast<ifaddr*>(data);
        if ((error = smc91cxx_enable(sc)) != 0) break;
        if_flags_set(ifp, IFF_UP);
        smc91cxx_init(sc);
        if (ifa->ifa_addr->sa_family == AF_INET) arp_ifinit(ifp, ifa);
        break;
    }
    case SIOCSIFFLAGS: {
        const bool up = (if_flags_of(ifp) & IFF_UP) != 0;
        const bool running = (if_flags_of(ifp) & IFF_RUNNING) != 0;
        if (!up && running) {
            smc91cxx_stop(sc);
            if_flags_clear(ifp, IFF_RUNNING);
            smc91cxx_disable(sc);
        } else if (up && running) {
            smc91cxx_reset(sc);
        } else if (up) {
            if ((error = smc91cxx_enable(sc)) != 0) break;
            smc91cxx_init(sc);
        }
        break;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        if ((sc->sc_flags & SMC_FLAGS_ENABLED) == 0) {
            error = EIO;
            break;
        }
        error = cmd == SIOCADDMULTI ? ether_addmulti(ifr, &sc->sc_ec) : ether_delmulti(ifr, &sc->sc_ec);
        if (error == ENETRESET) {
            // Every multicast frame is received: only the chip's state needs renewing.
            smc91cxx_reset(sc);
            error = 0;
        }
        break;
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA: error = ifmedia_ioctl(ifp, ifr, &sc->sc_mii.mii_media, cmd); break;
    default: error = EINVAL; break;
    }
    return error;
}

int smc91cxx_enable(smc91cxx_softc* sc) {
    if ((sc->sc_flags & SMC_FLAGS_ENABLED) == 0 && sc->sc_enable != nullptr && sc->sc_enable(sc) != 0) {
        printf("%s: device enable failed\n", sc->sc_dev.dev_name);
        return EIO;
    }
    sc->sc_flags |= SMC_FLAGS_ENABLED;
    return 0;
}

void smc91cxx_disable(smc91cxx_softc* sc) {
    if ((sc->sc_flags & SMC_FLAGS_ENABLED) && sc->sc_disable != nullptr) {
        sc->sc_disable(sc);
        sc->sc_flags &= ~SMC_FLAGS_ENABLED;
    }
}

int smc91cxx_activate(device* self, int act) {
    smc91cxx_softc* sc = smc_of(self);
    spl_guard s(IPL_NET);
    if (act == DVACT_ACTIVATE) return EOPNOTSUPP;
    if (act == DVACT_DEACTIVATE) if_deactivate(smc_ifp(sc));
    return 0;
}

int smc91cxx_detach(device* self, int) {
    smc91cxx_softc* sc = smc_of(self);
    if ((sc->sc_flags & SMC_FLAGS_ATTACHED) == 0) return 0;
    smc91cxx_disable(sc);
    ifmedia_delete_instance(&sc->sc_mii.mii_media, IFM_INST_ANY);
    ether_ifdetach(smc_ifp(sc));
    if_detach(smc_ifp(sc));
    return 0;
}

// ---- The data path. IPL_NET.

void smc91cxx_start(ifnet* ifp) {
    smc91cxx_softc* sc = smc_of(ifp);
    if ((if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
    for (;;) {
        mbuf* m0 = ifp->if_snd.ifq_head;
        if (m0 == nullptr) return;
        int len = 0;
        for (mbuf* m = m0; m != nullptr; m = m->m_next) len += m->m_len;
        int pad = len & 1;
        if (len + pad > SMC_FRAME_MAX_TX) {
            printf("%s: large packet discarded\n", sc->sc_dev.dev_name);
            ++ifp->if_data.ifi_oerrors;
            m_freem(IF_DEQUEUE(&ifp->if_snd));
        } else {
            if (const int short_pad = ether_pad_count(len); short_pad != 0) pad = short_pad;
            const int total = len + pad;
            bank(sc, 2);
            wr2(sc, MMU_CMD_REG_W, static_cast<uint16_t>(MMUCR_ALLOCATE | ((total + 6) >> 8)));
            int polls = SMC_ALLOC_POLLS;
            while (polls > 0 && (rd1(sc, INTR_STAT_REG_B) & IM_ALLOC_INT) == 0) {
                delay(1);
                --polls;
            }
            const uint8_t packetno = rd1(sc, ALLOC_RESULT_REG_B);
            if ((packetno & ARR_FAILED) || polls == 0) {
                // The allocation interrupt restarts the output once memory is free.
                wr1(sc, INTR_MASK_REG_B, static_cast<uint8_t>(rd1(sc, INTR_MASK_REG_B) | IM_ALLOC_INT));
                ifp->if_timer = 5;
                if_flags_set(ifp, IFF_OACTIVE);
                return;
            }
            wr1(sc, PACKET_NUM_REG_B, packetno);
            wr2(sc, POINTER_REG_W, PTR_AUTOINC);
            wr2(sc, DATA_REG_W, 0);
            wr1(sc, DATA_REG_B, static_cast<uint8_t>(total + 6));
            wr1(sc, DATA_REG_B, static_cast<uint8_t>((total + 6) >> 8));
            (void)IF_DEQUEUE(&ifp->if_snd);
            for (mbuf* m = m0; m != nullptr; m = m->m_next) {
                const auto* p = mtod<const uint8_t>(m);
                for (int i = 0; i + 1 < m->m_len; i += 2) wr2(sc, DATA_REG_W, static_cast<uint16_t>(p[i] | p[i + 1] << 8));
                if (m->m_len & 1) wr1(sc, DATA_REG_B, p[m->m_len - 1]);
            }
            for (; pad > 1; pad -= 2) wr2(sc, DATA_REG_W, 0);
            if (pad) wr1(sc, DATA_REG_B, 0);
            wr2(sc, DATA_REG_W, 0);        // the control word
            wr1(sc, INTR_MASK_REG_B, static_cast<uint8_t>(rd1(sc, INTR_MASK_REG_B) | IM_TX_INT | IM_TX_EMPTY_INT));
            wr2(sc, MMU_CMD_REG_W, MMUCR_ENQUEUE);
            ifp->if_timer = 5;
            if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
            ++ifp->if_data.ifi_opackets;
            m_freem(m0);
        }
        // Frames waiting in the receive FIFO are served first.
        if ((rd2(sc, FIFO_PORTS_REG_W) & FIFO_REMPTY) == 0) return;
    }
}

void smc91cxx_read(smc91cxx_softc* sc) {
    ifnet* ifp = smc_ifp(sc);
    for (int frames = 0; frames < SMC_RX_FRAMES; ++frames) {
        wr2(sc, POINTER_REG_W, PTR_READ | PTR_RCV | PTR_AUTOINC);
        const uint16_t status = rd2(sc, DATA_REG_W);
        const int count = rd2(sc, DATA_REG_W);
        int len = count - 6;
        if (status & RS_ODDFRAME) ++len;
        if ((status & RS_ERRORS) || count < 6 + ETHER_HDR_LEN || len > SMC_FRAME_MAX_RX) {
            // Errors and counts that cannot be a frame's: the chip's word is not trusted.
            ++ifp->if_data.ifi_ierrors;
        } else if (mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA); m != nullptr) {
            MCLGET(m, M_DONTWAIT);
            if ((m->m_flags & M_EXT) == 0) {
                m_freem(m);
                ++ifp->if_data.ifi_ierrors;
                printf("%s: can't allocate cluster for incoming packet\n", sc->sc_dev.dev_name);
            } else {
                m->m_pkthdr.rcvif = ifp;
                const uintptr_t start = reinterpret_cast<uintptr_t>(m->m_ext.ext_buf);
                m->m_data = reinterpret_cast<char*>(((start + ETHER_HDR_LEN + 3) & ~uintptr_t(3)) - ETHER_HDR_LEN);
                auto* p = mtod<uint8_t>(m);
                for (int i = 0; i + 1 < len; i += 2) {
                    const uint16_t w = rd2(sc, DATA_REG_W);
                    p[i] = static_cast<uint8_t>(w);
                    p[i + 1] = static_cast<uint8_t>(w >> 8);
                }
                if (len & 1) p[len - 1] = rd1(sc, DATA_REG_B);
                ++ifp->if_data.ifi_ipackets;
                const auto* lla = reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl));
                if ((if_flags_of(ifp) & IFF_PROMISC) && memcmp(p + ETHER_ADDR_LEN, lla, ETHER_ADDR_LEN) == 0) {
                    m_freem(m);            // our own frame, heard in promiscuous mode
                } else {
                    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
                    m->m_pkthdr.len = m->m_len = len;
                    ifp->if_input(ifp, m);
                }
            }
        }
        if (!mmu_wait(sc)) return;
        wr2(sc, MMU_CMD_REG_W, MMUCR_REMOVE_RELEASE);
        if (rd2(sc, FIFO_PORTS_REG_W) & FIFO_REMPTY) return;
    }
}

int smc91cxx_intr(void* arg) {
    auto* sc = static_cast<smc91cxx_softc*>(arg);
    ifnet* ifp = smc_ifp(sc);
    if ((sc->sc_flags & SMC_FLAGS_ENABLED) == 0 || (sc->sc_dev.dev_flags & DVF_ACTIVE) == 0) return 0;
    bank(sc, 2);
    uint8_t mask = rd1(sc, INTR_MASK_REG_B);
    const uint8_t status = rd1(sc, INTR_STAT_REG_B) & mask;
    if (status == 0) return 0;
    wr1(sc, INTR_MASK_REG_B, 0);

    if (status & IM_RX_OVRN_INT) {
        wr1(sc, INTR_ACK_REG_B, IM_RX_OVRN_INT);
        ++ifp->if_data.ifi_ierrors;
    }
    if (status & IM_RCV_INT) {
        if (rd2(sc, FIFO_PORTS_REG_W) & FIFO_REMPTY) {
            printf("%s: receive interrupt on empty fifo\n", sc->sc_dev.dev_name);
            goto out;
        }
        smc91cxx_read(sc);
    }
    if (status & IM_ALLOC_INT) {
        mask &= static_cast<uint8_t>(~IM_ALLOC_INT);
        // The buffer just allocated is the one to release: the start routine allocates again.
        wr1(sc, PACKET_NUM_REG_B, rd1(sc, ALLOC_RESULT_REG_B));
        if (mmu_wait(sc)) wr2(sc, MMU_CMD_REG_W, MMUCR_RELEASE);
        if_flags_clear(ifp, IFF_OACTIVE);
        ifp->if_timer = 0;
    }
    if (status & IM_TX_INT) {
        wr1(sc, INTR_ACK_REG_B, IM_TX_INT);
        wr1(sc, PACKET_NUM_REG_B, static_cast<uint8_t>(rd2(sc, FIFO_PORTS_REG_W) & FIFO_TX_MASK));
        wr2(sc, POINTER_REG_W, PTR_AUTOINC | PTR_READ);
        const uint16_t txstat = rd2(sc, DATA_REG_W);
        if ((txstat & EPHSR_TX_SUC) == 0) ++ifp->if_data.ifi_oerrors;
        else printf("%s: successful packet caused TX interrupt?!\n", sc->sc_dev.dev_name);
        if (txstat & EPHSR_LATCOL) ++ifp->if_data.ifi_collisions;
        bank(sc, 0);
        wr2(sc, TXMIT_CONTROL_REG_W, TCR_ENABLE);
        bank(sc, 2);
        if (mmu_wait(sc)) wr2(sc, MMU_CMD_REG_W, MMUCR_RELEASE);
        ifp->if_timer = 0;
    }
    if (status & IM_TX_EMPTY_INT) {
        wr1(sc, INTR_ACK_REG_B, IM_TX_EMPTY_INT);
        mask &= static_cast<uint8_t>(~IM_TX_EMPTY_INT);
        bank(sc, 0);
        const uint16_t col = rd2(sc, COUNTER_REG_W);
        ifp->if_data.ifi_collisions += (col & 0x0f) + ((col >> 4) & 0x0f);
        bank(sc, 2);
        ifp->if_timer = 0;
    }
    if (status & IM_EPH_INT) {
        smc91cxx_stop(sc);
        smc91cxx_init(sc);
    }
    smc91cxx_start(ifp);
out:
    bank(sc, 2);
    wr1(sc, INTR_MASK_REG_B, static_cast<uint8_t>(rd1(sc, INTR_MASK_REG_B) | mask));
    return 1;
}
