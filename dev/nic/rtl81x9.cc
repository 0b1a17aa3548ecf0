// The rtk core: attach, the three-wire serial EEPROM, PHY access (the RTL8139's internal
// PHY registers, the RTL8129's bit-banged management frames), the power hooks, and the data
// path: the 64 KB receive ring the chip writes frames into back to back, the four transmit
// slots, the interrupt, the receive filter, stop, the watchdog and the ioctl.
// See rtl81x9var.h.
//
// Rules:
// - Attach and the EEPROM routines run during autoconfiguration; a failed attach step
//   prints one line and undoes the earlier steps in reverse order, leaving RTK_ATTACHED
//   clear so that the front end gives back what it made.
// - Everything else runs at IPL_NET; the tick, the ioctl and the hooks raise to it.
// - A frame is copied out of the ring only when its whole space (header, frame, padding to
//   4 bytes) lies before the chip's write address.
#include "dev/nic/rtl81x9var.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/util.h"
#include "dev/nic/nic_dma.h"
#include "net/bpf.h"
#include "sys/errno.h"

namespace {

constexpr int RESET_POLLS = 1000;          // 10 us apart
constexpr int RTK_INTR_ROUNDS = 16;        // status passes per interrupt
constexpr int RTK_TX_TIMEOUT = 5;          // seconds
// Frames one receive pass can find: each takes at least a header and a minimal frame.
constexpr int RTK_RX_FRAMES_MAX = int(RTK_RXBUFLEN / (RTK_RXHDR_LEN + RTK_RXLEN_MIN)) + 1;

rtk_softc* rtk_of(ifnet* ifp) { return static_cast<rtk_softc*>(ifp->if_softc); }

// EEPROM pins: a read-modify-write of the control register, then the part's settling time.
void ee_set(rtk_softc* sc, uint8_t bits) {
    CSR_WRITE_1(sc, RTK_EECMD, static_cast<uint8_t>(CSR_READ_1(sc, RTK_EECMD) | bits));
    delay(4);
}
void ee_clr(rtk_softc* sc, uint8_t bits) {
    CSR_WRITE_1(sc, RTK_EECMD, static_cast<uint8_t>(CSR_READ_1(sc, RTK_EECMD) & ~bits));
    delay(4);
}

// RTL8129 management pins: read-modify-write; the caller waits.
void mii_set(rtk_softc* sc, uint8_t bits) {
    CSR_WRITE_1(sc, RTK_MII, static_cast<uint8_t>(CSR_READ_1(sc, RTK_MII) | bits));
}
void mii_clr(rtk_softc* sc, uint8_t bits) {
    CSR_WRITE_1(sc, RTK_MII, static_cast<uint8_t>(CSR_READ_1(sc, RTK_MII) & ~bits));
}
// One clock with the line as it is: low, then high.
void mii_pulse(rtk_softc* sc) {
    mii_clr(sc, RTK_MII_CLK);
    delay(1);
    mii_set(sc, RTK_MII_CLK);
    delay(1);
}

void rtk_release_ring(rtk_softc* sc, bool mapped, bool created, bool loaded) {
    bus_dma_tag* t = sc->sc_dmat;
    if (created) {
        if (loaded) t->dmamap_unload(t, sc->recv_dmamap);
        t->dmamap_destroy(t, sc->recv_dmamap);
        sc->recv_dmamap = nullptr;
    }
    if (mapped) t->dmamem_unmap(t, sc->rtk_rx_buf, RTK_RXBUF_ALLOC);
    sc->rtk_rx_buf = nullptr;
    t->dmamem_free(t, &sc->sc_dmaseg, sc->sc_dmanseg);
    sc->sc_dmanseg = 0;
}

void rtk_destroy_tx_maps(rtk_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    for (rtk_tx_desc& txd : sc->rtk_tx_descs) {
        if (txd.txd_dmamap == nullptr) continue;
        t->dmamap_destroy(t, txd.txd_dmamap);
        txd.txd_dmamap = nullptr;
    }
}

// The receive ring and the slot maps: 0, or the step failed with its message printed and
// nothing left.
int rtk_alloc_dma(rtk_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    int error = t->dmamem_alloc(t, RTK_RXBUF_ALLOC, PAGE_SIZE, 0, &sc->sc_dmaseg, 1, &sc->sc_dmanseg, BUS_DMA_NOWAIT);
    if (error != 0) {
        sc->sc_dmanseg = 0;
        printf("%s: can't allocate recv buffer, error = %d\n", name, error);
        return error;
    }
    void* kva = nullptr;
    if ((error = t->dmamem_map(t, &sc->sc_dmaseg, sc->sc_dmanseg, RTK_RXBUF_ALLOC, &kva,
                               BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) != 0) {
        printf("%s: can't map recv buffer, error = %d\n", name, error);
        rtk_release_ring(sc, false, false, false);
        return error;
    }
    sc->rtk_rx_buf = static_cast<uint8_t*>(kva);
    if ((error = t->dmamap_create(t, RTK_RXBUF_ALLOC, 1, RTK_RXBUF_ALLOC, 0, BUS_DMA_NOWAIT, &sc->recv_dmamap)) != 0) {
        printf("%s: can't create recv buffer DMA map, error = %d\n", name, error);
        rtk_release_ring(sc, true, false, false);
        return error;
    }
    if ((error = t->dmamap_load(t, sc->recv_dmamap, kva, RTK_RXBUF_ALLOC, nullptr,
                                BUS_DMA_READ | BUS_DMA_NOWAIT)) != 0) {
        printf("%s: can't load recv buffer DMA map, error = %d\n", name, error);
        rtk_release_ring(sc, true, true, false);
        return error;
    }
    for (int i = 0; i < RTK_TX_LIST_CNT; ++i) {
        rtk_tx_desc& txd = sc->rtk_tx_descs[i];
        if ((error = t->dmamap_create(t, MCLBYTES, 1, MCLBYTES, 0, BUS_DMA_NOWAIT, &txd.txd_dmamap)) != 0) {
            txd.txd_dmamap = nullptr;
            printf("%s: can't create snd buffer DMA map, error = %d\n", name, error);
            rtk_destroy_tx_maps(sc);
            rtk_release_ring(sc, true, true, true);
            return error;
        }
        txd.txd_txaddr = RTK_TXADDR(i);
        txd.txd_txstat = RTK_TXSTAT(i);
    }
    return 0;
}

// The interrupt mask, written only when it changes: every register access is a bus cycle,
// and the routine and the start would otherwise write the same mask again and again.
void rtk_set_imr(rtk_softc* sc, uint16_t mask) {
    if (sc->sc_imr == mask) return;
    sc->sc_imr = mask;
    CSR_WRITE_2(sc, RTK_IMR, mask);
}

// Copies `len` bytes of the ring from `pos` out, syncing the range around the copy.
void rtk_ring_copy(rtk_softc* sc, uint32_t pos, uint32_t len, char* to) {
    bus_dma_tag* t = sc->sc_dmat;
    bus_dmamap_sync(t, sc->recv_dmamap, pos, len, BUS_DMASYNC_POSTREAD);
    memcpy(to, sc->rtk_rx_buf + pos, len);
    bus_dmamap_sync(t, sc->recv_dmamap, pos, len, BUS_DMASYNC_PREREAD);
}

}  // namespace

// ---- Attach. Autoconfiguration.

void rtk_attach(rtk_softc* sc) {
    ifnet* ifp = rtk_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    callout_init(&sc->rtk_tick_ch);

    // An EEPROM with 8 address bits shows its signature at word 0; a 93C46 read with 8
    // address bits does not.
    int addr_len = rtk_eeprom_read_word(sc, RTK_EE_ID, RTK_EEADDR_LEN1) == RTK_EE_SIGNATURE ? RTK_EEADDR_LEN1
                                                                                            : RTK_EEADDR_LEN0;
    uint8_t eaddr[ETHER_ADDR_LEN];
    for (int i = 0; i < 3; ++i) {
        uint16_t val = rtk_eeprom_read_word(sc, RTK_EE_EADDR + i, addr_len);
        eaddr[2 * i] = static_cast<uint8_t>(val & 0xff);
        eaddr[2 * i + 1] = static_cast<uint8_t>(val >> 8);
    }

    if (rtk_alloc_dma(sc) != 0) return;

    sc->rtk_tx_free.init();
    sc->rtk_tx_dirty.init();
    sc->sc_flags |= RTK_ATTACHED;
    sc->sc_txthresh = RTK_TXTH_DEFAULT;
    rtk_reset(sc);

    printf("%s: Ethernet address %s\n", name, ether_sprintf(eaddr));

    ifp->if_softc = sc;
    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    ifp->if_ioctl = rtk_ioctl;
    ifp->if_start = rtk_start;
    ifp->if_watchdog = rtk_watchdog;
    ifp->if_init = rtk_init;
    ifp->if_stop = rtk_stop;
    if (ifp->if_snd.ifq_maxlen == 0) ifp->if_snd.ifq_maxlen = ifqmaxlen;

    sc->sc_mii.mii_ifp = ifp;
    sc->sc_mii.mii_readreg = rtk_mii_readreg;
    sc->sc_mii.mii_writereg = rtk_mii_writereg;
    sc->sc_mii.mii_statchg = rtk_mii_statchg;
    ifmedia* ifm = &sc->sc_mii.mii_media;
    ifmedia_init(ifm, 0, rtk_mediachange, rtk_mediastatus);
    mii_attach(&sc->sc_dev, &sc->sc_mii, static_cast<int>(0xffffffff), -1, -1, 0);
    if (sc->sc_mii.mii_phys.first == nullptr) {
        ifmedia_add(ifm, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(ifm, IFM_ETHER | IFM_NONE);
    } else {
        ifmedia_set(ifm, IFM_ETHER | IFM_AUTO);
    }

    if_attach(ifp);
    ether_ifattach(ifp, eaddr);

    sc->sc_sdhook = shutdownhook_establish(rtk_shutdown, sc);
    if (sc->sc_sdhook == nullptr) printf("%s: WARNING: unable to establish shutdown hook\n", name);
    sc->sc_powerhook = powerhook_establish(rtk_power, sc);
    if (sc->sc_powerhook == nullptr) printf("%s: WARNING: unable to establish power hook\n", name);
}

// ---- The serial EEPROM: start bit, read opcode and address clocked in most significant
// bit first, then 16 data bits clocked out.

void rtk_eeprom_send_command(rtk_softc* sc, uint32_t addr, int addr_len) {
    uint32_t d = (RTK_EECMD_READ << addr_len) | addr;
    for (uint32_t bit = 1u << (addr_len + 3); bit != 0; bit >>= 1) {
        if (d & bit) ee_set(sc, RTK_EE_DATAIN);
        else ee_clr(sc, RTK_EE_DATAIN);
        ee_set(sc, RTK_EE_CLK);
        ee_clr(sc, RTK_EE_CLK);
    }
}

uint16_t rtk_eeprom_read_word(rtk_softc* sc, int addr, int addr_len) {
    CSR_WRITE_1(sc, RTK_EECMD, RTK_EEMODE_PROGRAM | RTK_EE_SEL);
    rtk_eeprom_send_command(sc, static_cast<uint32_t>(addr), addr_len);
    CSR_WRITE_1(sc, RTK_EECMD, RTK_EEMODE_PROGRAM | RTK_EE_SEL);
    uint16_t word = 0;
    for (uint32_t bit = 0x8000; bit != 0; bit >>= 1) {
        ee_set(sc, RTK_EE_CLK);
        if (CSR_READ_1(sc, RTK_EECMD) & RTK_EE_DATAOUT) word = static_cast<uint16_t>(word | bit);
        ee_clr(sc, RTK_EE_CLK);
    }
    CSR_WRITE_1(sc, RTK_EECMD, 0);         // the pins back to the chip
    return word;
}

// ---- PHY access.

void rtk_mii_preamble(rtk_softc* sc) {
    mii_set(sc, RTK_MII_DIR | RTK_MII_DATAOUT);
    for (int i = 0; i < 32; ++i) {
        mii_set(sc, RTK_MII_CLK);
        delay(1);
        mii_clr(sc, RTK_MII_CLK);
        delay(1);
    }
}

// Data changes while the clock is low; the PHY takes it on the rising edge.
void rtk_mii_send_bits(rtk_softc* sc, uint32_t bits, int count) {
    mii_clr(sc, RTK_MII_CLK);
    for (uint32_t bit = 1u << (count - 1); bit != 0; bit >>= 1) {
        if (bits & bit) mii_set(sc, RTK_MII_DATAOUT);
        else mii_clr(sc, RTK_MII_DATAOUT);
        delay(1);
        mii_clr(sc, RTK_MII_CLK);
        delay(1);
        mii_set(sc, RTK_MII_CLK);
    }
}

// IPL_NET.
void rtk_mii_frame_read(rtk_softc* sc, rtk_mii_frame* frame) {
    spl_guard s(IPL_NET);
    frame->mii_stdelim = 0x1;
    frame->mii_opcode = 0x2;
    frame->mii_turnaround = 0;
    frame->mii_data = 0;
    CSR_WRITE_1(sc, RTK_MII, 0);
    mii_set(sc, RTK_MII_DIR);
    rtk_mii_preamble(sc);
    rtk_mii_send_bits(sc, frame->mii_stdelim, 2);
    rtk_mii_send_bits(sc, frame->mii_opcode, 2);
    rtk_mii_send_bits(sc, frame->mii_phyaddr, 5);
    rtk_mii_send_bits(sc, frame->mii_regaddr, 5);
    // The idle bit, then the line handed to the PHY, which must drive it low.
    mii_clr(sc, RTK_MII_CLK | RTK_MII_DATAOUT);
    delay(1);
    mii_set(sc, RTK_MII_CLK);
    delay(1);
    mii_clr(sc, RTK_MII_DIR);
    mii_pulse(sc);
    bool ack = (CSR_READ_1(sc, RTK_MII) & RTK_MII_DATAIN) != 0;
    if (ack) {
        // Nobody answered: clock the data bits by without taking them.
        for (int i = 0; i < 16; ++i) mii_pulse(sc);
    } else {
        uint16_t data = 0;
        for (uint32_t bit = 0x8000; bit != 0; bit >>= 1) {
            mii_clr(sc, RTK_MII_CLK);
            delay(1);
            if (CSR_READ_1(sc, RTK_MII) & RTK_MII_DATAIN) data = static_cast<uint16_t>(data | bit);
            delay(1);
            mii_set(sc, RTK_MII_CLK);
            delay(1);
        }
        frame->mii_data = data;
    }
    mii_pulse(sc);
}

// IPL_NET.
void rtk_mii_frame_write(rtk_softc* sc, const rtk_mii_frame* frame) {
    spl_guard s(IPL_NET);
    mii_set(sc, RTK_MII_DIR);
    rtk_mii_preamble(sc);
    rtk_mii_send_bits(sc, frame->mii_stdelim, 2);
    rtk_mii_send_bits(sc, frame->mii_opcode, 2);
    rtk_mii_send_bits(sc, frame->mii_phyaddr, 5);
    rtk_mii_send_bits(sc, frame->mii_regaddr, 5);
    rtk_mii_send_bits(sc, frame->mii_turnaround, 2);
    rtk_mii_send_bits(sc, frame->mii_data, 16);
    mii_set(sc, RTK_MII_CLK);
    delay(1);
    mii_clr(sc, RTK_MII_CLK);
    delay(1);
    mii_clr(sc, RTK_MII_DIR);
}

namespace {
// The RTL8139's chip register for a PHY register, or 0 for one the internal PHY lacks.
uint32_t rtk_8139_phy_reg(int reg) {
    switch (reg) {
    case MII_BMCR: return RTK_BMCR;
    case MII_BMSR: return RTK_BMSR;
    case MII_ANAR: return RTK_ANAR;
    case MII_ANLPAR: return RTK_LPAR;
    case MII_ANER: return RTK_ANER;
    default: return 0;
    }
}
}  // namespace

int rtk_mii_readreg(device* self, int phy, int reg) {
    auto* sc = reinterpret_cast<rtk_softc*>(self);
    if (sc->rtk_type == RTK_8139) {
        uint32_t r = rtk_8139_phy_reg(reg);
        if (phy != RTK_PHYADDR || r == 0) return 0;
        return CSR_READ_2(sc, r);
    }
    rtk_mii_frame frame{};
    frame.mii_phyaddr = static_cast<uint8_t>(phy & 0x1f);
    frame.mii_regaddr = static_cast<uint8_t>(reg & 0x1f);
    rtk_mii_frame_read(sc, &frame);
    return frame.mii_data;
}

void rtk_mii_writereg(device* self, int phy, int reg, int value) {
    auto* sc = reinterpret_cast<rtk_softc*>(self);
    if (sc->rtk_type == RTK_8139) {
        uint32_t r = rtk_8139_phy_reg(reg);
        if (phy != RTK_PHYADDR || r == 0) return;
        CSR_WRITE_2(sc, r, static_cast<uint16_t>(value));
        return;
    }
    rtk_mii_frame frame{};
    frame.mii_stdelim = 0x1;
    frame.mii_opcode = 0x1;
    frame.mii_phyaddr = static_cast<uint8_t>(phy & 0x1f);
    frame.mii_regaddr = static_cast<uint8_t>(reg & 0x1f);
    frame.mii_turnaround = 0x2;
    frame.mii_data = static_cast<uint16_t>(value);
    rtk_mii_frame_write(sc, &frame);
}

void rtk_mii_statchg(device*) {}

int rtk_mediachange(ifnet* ifp) { return mii_media_change(&rtk_of(ifp)->sc_mii); }

void rtk_mediastatus(ifnet* ifp, ifmediareq* req) {
    rtk_softc* sc = rtk_of(ifp);
    mii_media_report(&sc->sc_mii, req);
}

// Autoconfiguration or IPL_NET. A reset that does not end is reported and left.
void rtk_reset(rtk_softc* sc) {
    CSR_WRITE_1(sc, RTK_COMMAND, RTK_CMD_RESET);
    sc->sc_imr = 0;                        // the reset clears the mask
    for (int i = 0; i < RESET_POLLS; ++i) {
        delay(10);
        if ((CSR_READ_1(sc, RTK_COMMAND) & RTK_CMD_RESET) == 0) return;
    }
    printf("%s: reset never completed!\n", sc->sc_dev.dev_name);
}

// ---- Power.

int rtk_enable(rtk_softc* sc) {
    if ((sc->sc_flags & RTK_ENABLED) == 0 && sc->sc_enable != nullptr) {
        if (sc->sc_enable(sc) != 0) {
            printf("%s: device enable failed\n", sc->sc_dev.dev_name);
            return EIO;
        }
        sc->sc_flags |= RTK_ENABLED;
    }
    return 0;
}

void rtk_disable(rtk_softc* sc) {
    if ((sc->sc_flags & RTK_ENABLED) && sc->sc_disable != nullptr) {
        sc->sc_disable(sc);
        sc->sc_flags &= ~RTK_ENABLED;
    }
}

void rtk_power(int why, void* arg) {
    auto* sc = static_cast<rtk_softc*>(arg);
    ifnet* ifp = rtk_ifp(sc);
    spl_guard s(IPL_NET);
    switch (why) {
    case PWR_RESUME:
        if (if_flags_of(ifp) & IFF_UP) {
            if (sc->sc_power != nullptr) sc->sc_power(sc, why);
            (void)rtk_init(ifp);
        }
        break;
    case PWR_SUSPEND:
    case PWR_STANDBY:
        rtk_stop(ifp, 0);
        if (sc->sc_power != nullptr) sc->sc_power(sc, why);
        break;
    default: break;
    }
}

void rtk_shutdown(void* arg) {
    auto* sc = static_cast<rtk_softc*>(arg);
    spl_guard s(IPL_NET);
    rtk_stop(rtk_ifp(sc), 0);
}

int rtk_activate(device* self, int act) {
    auto* sc = reinterpret_cast<rtk_softc*>(self);
    spl_guard s(IPL_NET);
    if (act == DVACT_ACTIVATE) return EOPNOTSUPP;
    mii_activate(&sc->sc_mii, act, -1, -1);
    if_deactivate(rtk_ifp(sc));
    return 0;
}

int rtk_detach(device* self, int) {
    auto* sc = reinterpret_cast<rtk_softc*>(self);
    ifnet* ifp = rtk_ifp(sc);
    if ((sc->sc_flags & RTK_ATTACHED) == 0) return 0;
    {
        // The chip must not write into a ring about to be freed.
        spl_guard s(IPL_NET);
        rtk_stop(ifp, 1);
    }
    callout_stop(&sc->rtk_tick_ch);
    mii_detach(&sc->sc_mii, -1, -1);
    ifmedia_delete_instance(&sc->sc_mii.mii_media, IFM_INST_ANY);
    ether_ifdetach(ifp);
    if_detach(ifp);
    rtk_destroy_tx_maps(sc);
    rtk_release_ring(sc, true, true, true);
    if (sc->sc_sdhook != nullptr) shutdownhook_disestablish(sc->sc_sdhook);
    if (sc->sc_powerhook != nullptr) powerhook_disestablish(sc->sc_powerhook);
    sc->sc_sdhook = nullptr;
    sc->sc_powerhook = nullptr;
    sc->sc_flags &= ~RTK_ATTACHED;
    return 0;
}

// ---- The data path. IPL_NET.

int rtk_init(ifnet* ifp) {
    spl_assert(IPL_NET);
    rtk_softc* sc = rtk_of(ifp);
    int error = rtk_enable(sc);
    if (error != 0) {
        if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
        ifp->if_timer = 0;
        printf("%s: interface not running\n", sc->sc_dev.dev_name);
        return error;
    }
    rtk_stop(ifp, 0);
    // The chip takes the transmit slots strictly in turn and keeps its place in the ring
    // across a stop: only a reset brings both back to their starts, where the driver begins.
    rtk_reset(sc);

    const auto* lla = reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl));
    for (int i = 0; i < ETHER_ADDR_LEN; ++i) CSR_WRITE_1(sc, RTK_IDR0 + static_cast<uint32_t>(i), lla[i]);

    bus_dmamap_sync(sc->sc_dmat, sc->recv_dmamap, 0, RTK_RXBUF_ALLOC, BUS_DMASYNC_PREREAD);
    CSR_WRITE_4(sc, RTK_RXADDR, sc->recv_dmamap->dm_segs[0].ds_addr);
    // The reset moves the chip's write address to the ring's start but leaves the read
    // address where the driver last put it: unless it is brought to the start as well, the
    // chip sees a ring full of unread frames and takes none.
    CSR_WRITE_2(sc, RTK_CURRXADDR, static_cast<uint16_t>(0u - RTK_CURRXADDR_BIAS));

    rtk_tx_slots_init(sc);
    sc->sc_txthresh = RTK_TXTH_DEFAULT;

    CSR_WRITE_1(sc, RTK_COMMAND, RTK_CMD_TX_ENB | RTK_CMD_RX_ENB);

    CSR_WRITE_4(sc, RTK_TXCFG, RTK_TXCFG_CONFIG);
    CSR_WRITE_4(sc, RTK_RXCFG, RTK_RXCFG_CONFIG);
    uint32_t rxcfg = CSR_READ_4(sc, RTK_RXCFG) | RTK_RXCFG_RX_INDIV;
    CSR_WRITE_4(sc, RTK_RXCFG, rxcfg);
    if (if_flags_of(ifp) & IFF_PROMISC) rxcfg |= RTK_RXCFG_RX_ALLPHYS;
    else rxcfg &= ~RTK_RXCFG_RX_ALLPHYS;
    CSR_WRITE_4(sc, RTK_RXCFG, rxcfg);
    if (if_flags_of(ifp) & IFF_BROADCAST) rxcfg |= RTK_RXCFG_RX_BROAD;
    else rxcfg &= ~RTK_RXCFG_RX_BROAD;
    CSR_WRITE_4(sc, RTK_RXCFG, rxcfg);
    rtk_set_filter(sc);

    sc->sc_imr = RTK_IMR_RUNNING;
    CSR_WRITE_2(sc, RTK_IMR, RTK_IMR_RUNNING);
    CSR_WRITE_4(sc, RTK_MISSEDPKT, 0);
    CSR_WRITE_1(sc, RTK_COMMAND, RTK_CMD_TX_ENB | RTK_CMD_RX_ENB);
    CSR_WRITE_1(sc, RTK_CFG1, RTK_CFG1_DEFAULT);

    (void)mii_media_change(&sc->sc_mii);

    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
    callout_reset(&sc->rtk_tick_ch, hz, rtk_tick, sc);
    return 0;
}

void rtk_set_filter(rtk_softc* sc) {
    spl_assert(IPL_NET);
    ifnet* ifp = rtk_ifp(sc);
    uint32_t rxfilt = CSR_READ_4(sc, RTK_RXCFG);
    uint32_t hashes[2] = {0, 0};
    int mcnt = 0;
    if (if_flags_of(ifp) & IFF_PROMISC) goto allmulti;

    CSR_WRITE_4(sc, RTK_MAR0, 0);
    CSR_WRITE_4(sc, RTK_MAR4, 0);
    for (ether_multi* enm = sc->sc_ethercom.ec_multiaddrs.first; enm != nullptr; enm = ether_multi_list::next(enm)) {
        // A range cannot be hashed: take every multicast frame.
        if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) goto allmulti;
        uint32_t h = ether_crc32_be(enm->enm_addrlo, ETHER_ADDR_LEN) >> 26;
        hashes[h >> 5] |= 1u << (h & 31);
        ++mcnt;
    }
    if_flags_clear(ifp, IFF_ALLMULTI);
    if (mcnt != 0) rxfilt |= RTK_RXCFG_RX_MULTI;
    else rxfilt &= ~RTK_RXCFG_RX_MULTI;
    CSR_WRITE_4(sc, RTK_RXCFG, rxfilt);
    CSR_WRITE_4(sc, RTK_MAR0, hashes[0]);
    CSR_WRITE_4(sc, RTK_MAR4, hashes[1]);
    return;

allmulti:
    if_flags_set(ifp, IFF_ALLMULTI);
    CSR_WRITE_4(sc, RTK_RXCFG, rxfilt | RTK_RXCFG_RX_MULTI);
    CSR_WRITE_4(sc, RTK_MAR0, 0xffffffff);
    CSR_WRITE_4(sc, RTK_MAR4, 0xffffffff);
}

void rtk_tx_slots_init(rtk_softc* sc) {
    sc->rtk_tx_free.init();
    sc->rtk_tx_dirty.init();
    for (rtk_tx_desc& txd : sc->rtk_tx_descs) {
        txd.txd_mbuf = nullptr;
        CSR_WRITE_4(sc, txd.txd_txaddr, 0);
        sc->rtk_tx_free.insert_tail(&txd);
    }
}

void rtk_start(ifnet* ifp) {
    spl_assert(IPL_NET);
    rtk_softc* sc = rtk_of(ifp);
    bus_dma_tag* t = sc->sc_dmat;
    for (;;) {
        mbuf* m_head = ifp->if_snd.ifq_head;
        if (m_head == nullptr) break;
        // Good completions do not interrupt while a slot is free: take back the slots the
        // chip has finished when none is left.
        if (sc->rtk_tx_free.empty() && !sc->rtk_tx_dirty.empty()) rtk_tx_complete(sc);
        rtk_tx_desc* txd = sc->rtk_tx_free.first;
        if (txd == nullptr) break;
        // Longer than a cluster: no copy could hold it, and no frame is that long.
        if (m_head->m_pkthdr.len > MCLBYTES) {
            m_freem(IF_DEQUEUE(&ifp->if_snd));
            ++ifp->if_data.ifi_oerrors;
            continue;
        }
        bus_dmamap_t map = txd->txd_dmamap;
        mbuf* m_new = nullptr;
        // Sent as it is only when it is one aligned buffer of a whole frame; a short frame
        // goes out of a copy zeroed after its end.
        // A chain of several buffers cannot load into the slot's one segment: it is not tried.
        bool direct = m_head->m_pkthdr.len >= RTK_MIN_FRAMELEN && m_head->m_next == nullptr &&
                      (reinterpret_cast<uintptr_t>(m_head->m_data) & 3) == 0 &&
                      t->dmamap_load_mbuf(t, map, m_head, BUS_DMA_WRITE | BUS_DMA_NOWAIT) == 0;
        // The chip is given the padded length, so it reads nothing beyond the copy.
        if (!direct && (m_new = nic_tx_copy(t, map, sc->sc_dev.dev_name, m_head, true)) == nullptr)
            break;
        (void)IF_DEQUEUE(&ifp->if_snd);
        if (m_new != nullptr) {
            m_freem(m_head);
            m_head = m_new;
        }
        txd->txd_mbuf = m_head;
        sc->rtk_tx_free.remove(txd);
        sc->rtk_tx_dirty.insert_tail(txd);
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m_head);
        bus_dmamap_sync(t, map, 0, map->dm_mapsize, BUS_DMASYNC_PREWRITE);

        uint32_t len = map->dm_segs[0].ds_len;
        if (len < RTK_MIN_FRAMELEN) len = RTK_MIN_FRAMELEN;
        CSR_WRITE_4(sc, txd->txd_txaddr, map->dm_segs[0].ds_addr);
        // Writing the status register starts the transmission.
        CSR_WRITE_4(sc, txd->txd_txstat,
                    len | (uint32_t(sc->sc_txthresh) & RTK_TXSTAT_THRESH_MASK) << RTK_TXSTAT_THRESH_SHIFT);
    }
    // Every slot in use: the next completion interrupts, so the queue moves on. A chip that
    // sends at once has often finished the oldest slot already, and the good completions
    // it flagged while they were masked would interrupt the moment they are unmasked: the
    // stale cause is acknowledged first, then the oldest slot looked at. One that finishes
    // after the acknowledgement flags the cause again, so unmasking it cannot miss it.
    if (sc->rtk_tx_free.empty() && (if_flags_of(ifp) & IFF_RUNNING)) {
        CSR_WRITE_2(sc, RTK_ISR, RTK_ISR_TX_OK);
        rtk_tx_complete(sc);
        if (sc->rtk_tx_free.empty()) rtk_set_imr(sc, RTK_IMR_RUNNING);
    }
    if (sc->rtk_tx_free.empty()) if_flags_set(ifp, IFF_OACTIVE);
    ifp->if_timer = RTK_TX_TIMEOUT;
}

void rtk_tx_complete(rtk_softc* sc) {
    spl_assert(IPL_NET);
    ifnet* ifp = rtk_ifp(sc);
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    ifp->if_timer = 0;
    while (rtk_tx_desc* txd = sc->rtk_tx_dirty.first) {
        uint32_t txstat = CSR_READ_4(sc, txd->txd_txstat);
        if ((txstat & (RTK_TXSTAT_TX_OK | RTK_TXSTAT_TX_UNDERRUN | RTK_TXSTAT_TXABRT)) == 0) break;
        sc->rtk_tx_dirty.remove(txd);
        nic_tx_done(t, txd->txd_dmamap, &txd->txd_mbuf);
        ifp->if_data.ifi_collisions += (txstat & RTK_TXSTAT_COLLCNT) >> RTK_TXSTAT_COLLCNT_SHIFT;
        if (txstat & RTK_TXSTAT_TX_OK) {
            ++ifp->if_data.ifi_opackets;
        } else {
            ++ifp->if_data.ifi_oerrors;
            if (txstat & RTK_TXSTAT_TX_UNDERRUN) {
                printf("%s: transmit underrun;", name);
                if (sc->sc_txthresh < RTK_TXTH_MAX) {
                    sc->sc_txthresh += RTK_TXTH_STEP;
                    printf(" new threshold: %d bytes", sc->sc_txthresh * 32);
                }
                printf("\n");
            }
        }
        // An abort leaves the transmitter needing its configuration again.
        if (txstat & (RTK_TXSTAT_OUTOFWIN | RTK_TXSTAT_TXABRT)) CSR_WRITE_4(sc, RTK_TXCFG, RTK_TXCFG_CONFIG);
        sc->rtk_tx_free.insert_tail(txd);
        if_flags_clear(ifp, IFF_OACTIVE);
    }
}

void rtk_receive(rtk_softc* sc) {
    spl_assert(IPL_NET);
    ifnet* ifp = rtk_ifp(sc);
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    uint32_t cur_rx = (CSR_READ_2(sc, RTK_CURRXADDR) + RTK_CURRXADDR_BIAS) & RTK_RXBUF_MASK;
    uint32_t limit = CSR_READ_2(sc, RTK_CURRXBUF);
    // The bytes the chip has filled; every frame's whole space counts against them, in a
    // sum that cannot wrap.
    uint32_t max_bytes = (limit - cur_rx) & RTK_RXBUF_MASK;
    uint32_t total_len = 0;
    // The read address goes to the chip once, after the last frame taken: each write
    // releases ring space to the chip, and one write per pass is as good as one per frame.
    const uint32_t start_rx = cur_rx;
    if (CSR_READ_1(sc, RTK_COMMAND) & RTK_CMD_EMPTY_RXBUF) return;

    // The budget the write address gave ends the pass; the ring-empty bit is not asked again
    // for every frame.
    for (int n = 0; n < RTK_RX_FRAMES_MAX && total_len < max_bytes; ++n) {
        bus_dmamap_sync(t, sc->recv_dmamap, cur_rx, RTK_RXHDR_LEN, BUS_DMASYNC_POSTREAD);
        uint32_t rxstat;
        memcpy(&rxstat, sc->rtk_rx_buf + cur_rx, sizeof rxstat);
        bus_dmamap_sync(t, sc->recv_dmamap, cur_rx, RTK_RXHDR_LEN, BUS_DMASYNC_PREREAD);
        uint32_t total = rxstat >> 16;
        if (total == RTK_RXSTAT_UNFINISHED) break;     // the chip is still writing it

        // A header the chip cannot have meant: start the ring over.
        if ((rxstat & RTK_RXSTAT_RXOK) == 0 || total < uint32_t(RTK_RXLEN_MIN) || total > uint32_t(RTK_RXLEN_MAX)) {
            ++ifp->if_data.ifi_ierrors;
            (void)rtk_init(ifp);
            return;
        }
        total_len += RTK_RXHDR_LEN + round_up(total, 4);
        if (total_len > max_bytes) break;              // not all of it is written yet

        cur_rx = (cur_rx + RTK_RXHDR_LEN) & RTK_RXBUF_MASK;
        uint32_t room = RTK_RXBUFLEN - cur_rx;
        uint32_t new_rx = total > room ? total - room : (cur_rx + total) & RTK_RXBUF_MASK;
        new_rx = round_up(new_rx, 4) & RTK_RXBUF_MASK;

        mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
        if (m == nullptr) {
            printf("%s: unable to allocate Rx mbuf\n", name);
            ++ifp->if_data.ifi_ierrors;
        } else if (total > uint32_t(MHLEN - 2)) {
            MCLGET(m, M_DONTWAIT);
            if ((m->m_flags & M_EXT) == 0) {
                printf("%s: unable to allocate Rx cluster\n", name);
                ++ifp->if_data.ifi_ierrors;
                m_freem(m);
                m = nullptr;
            }
        }
        if (m != nullptr) {
            m->m_data += 2;                    // the IP header 4-byte aligned
            m->m_pkthdr.rcvif = ifp;
            m->m_pkthdr.len = m->m_len = static_cast<int>(total);
            if (total > room) {
                rtk_ring_copy(sc, cur_rx, room, mtod<char>(m));
                rtk_ring_copy(sc, 0, total - room, mtod<char>(m) + room);
            } else {
                rtk_ring_copy(sc, cur_rx, total, mtod<char>(m));
            }
        }
        cur_rx = new_rx;
        if (m == nullptr) continue;            // dropped; the ring moved on
        m->m_flags |= M_HASFCS;
        ++ifp->if_data.ifi_ipackets;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        ifp->if_input(ifp, m);
    }
    if (cur_rx != start_rx) CSR_WRITE_2(sc, RTK_CURRXADDR, static_cast<uint16_t>(cur_rx - RTK_CURRXADDR_BIAS));
}

// The chip's interrupt, at IPL_NET: claimed whenever the device is active.
int rtk_intr(void* arg) {
    auto* sc = static_cast<rtk_softc*>(arg);
    ifnet* ifp = rtk_ifp(sc);
    if ((sc->sc_dev.dev_flags & DVF_ACTIVE) == 0) return 0;
    // The chip's mask is cleared while the routine runs and set again at its end: the PC's
    // interrupt controller sees edges, and a cause left pending when the routine ends (the
    // rounds ran out, or it came after the last look) raises the line anew only so.
    rtk_set_imr(sc, 0);
    // A chip whose status never quiets is served a bounded number of times.
    for (int round = 0; round < RTK_INTR_ROUNDS; ++round) {
        uint16_t status = CSR_READ_2(sc, RTK_ISR);
        if (status != 0) CSR_WRITE_2(sc, RTK_ISR, status);
        if ((status & RTK_INTRS) == 0) break;
        if (status & RTK_ISR_RX_OK) rtk_receive(sc);
        if (status & RTK_ISR_RX_ERR) rtk_receive(sc);
        if (status & (RTK_ISR_TX_OK | RTK_ISR_TX_ERR)) rtk_tx_complete(sc);
        if (status & RTK_ISR_SYSTEM_ERR) {
            rtk_reset(sc);
            (void)rtk_init(ifp);
        }
    }
    // A stopped chip keeps its interrupts masked; good completions interrupt only while
    // every slot is in use.
    if (if_flags_of(ifp) & IFF_RUNNING)
        rtk_set_imr(sc, sc->rtk_tx_free.empty() ? RTK_IMR_RUNNING : RTK_IMR_SLOTS_FREE);
    if (ifp->if_snd.ifq_head != nullptr) rtk_start(ifp);
    return 1;
}

void rtk_stop(ifnet* ifp, int disable) {
    spl_assert(IPL_NET);
    rtk_softc* sc = rtk_of(ifp);
    bus_dma_tag* t = sc->sc_dmat;
    callout_stop(&sc->rtk_tick_ch);
    mii_stop_all(&sc->sc_mii);
    CSR_WRITE_1(sc, RTK_COMMAND, 0);
    sc->sc_imr = 0;
    CSR_WRITE_2(sc, RTK_IMR, 0);
    while (rtk_tx_desc* txd = sc->rtk_tx_dirty.remove_head()) {
        t->dmamap_unload(t, txd->txd_dmamap);
        m_freem(txd->txd_mbuf);
        txd->txd_mbuf = nullptr;
        CSR_WRITE_4(sc, txd->txd_txaddr, 0);
        sc->rtk_tx_free.insert_tail(txd);
    }
    if (disable) rtk_disable(sc);
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
    ifp->if_timer = 0;
}

void rtk_watchdog(ifnet* ifp) {
    rtk_softc* sc = rtk_of(ifp);
    // Good completions may not have interrupted: a chip that finished every slot is not stuck.
    rtk_tx_complete(sc);
    if (sc->rtk_tx_dirty.empty()) {
        if (ifp->if_snd.ifq_head != nullptr) rtk_start(ifp);
        return;
    }
    printf("%s: watchdog timeout\n", sc->sc_dev.dev_name);
    ++ifp->if_data.ifi_oerrors;
    rtk_tx_complete(sc);
    rtk_receive(sc);
    (void)rtk_init(ifp);
}

// Process context; runs at IPL_NET.
int rtk_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    rtk_softc* sc = rtk_of(ifp);
    spl_guard s(IPL_NET);
    int error;
    switch (cmd) {
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA:
        error = ifmedia_ioctl(ifp, static_cast<ifreq*>(data), &sc->sc_mii.mii_media, cmd);
        break;
    default:
        error = ether_ioctl(ifp, cmd, data);
        if (error == ENETRESET) {
            // A running chip takes the new filter at once; a stopped one gets it at init.
            if (if_flags_of(ifp) & IFF_RUNNING) rtk_set_filter(sc);
            error = 0;
        }
        break;
    }
    return error;
}

void rtk_tick(void* arg) {
    auto* sc = static_cast<rtk_softc*>(arg);
    spl_guard s(IPL_NET);
    mii_periodic_tick(&sc->sc_mii);
    callout_reset(&sc->rtk_tick_ch, hz, rtk_tick, sc);
}
