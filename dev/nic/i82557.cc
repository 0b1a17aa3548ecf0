// The fxp core's set-up side: attach, the three-wire serial EEPROM, the media (an MII PHY or
// the Seeq 80C24), the power hooks, and the initialisation with its configure, address,
// multicast and microcode commands. See i82557var.h.
//
// Rules:
// - Attach and the EEPROM routines run during autoconfiguration; a failed attach step
//   prints one line and undoes the earlier steps in reverse order.
// - fxp_init and the set-up commands run at IPL_NET; each command is polled to completion
//   for a bounded time before the next is issued.
#include "dev/nic/i82557var.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "arch/i386/softintr.h"
#include "core/hooks.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "dev/nic/nic_dma.h"
#include "net/mbuf.h"
#include "sys/errno.h"

int fxp_tx_threshold = 64;
int fxp_rx_copy_short = 0;
int fxp_ucode_int_delay = 1000;
int fxp_ucode_bundle_max = 6;

namespace {

// The chip maker's receive-bundling images are not carried: each row names the layout of
// its revision's image with no bytes.
constexpr uint32_t fxp_ucode_absent[1] = {0};

constexpr int SCB_WAIT_POLLS = 10000;      // 2 us apart
constexpr int CB_POLLS = 1000;             // 1 us apart
constexpr int UCODE_POLLS = 10000;         // 2 us apart
constexpr int MDI_POLLS = 10000;           // 10 us apart
constexpr int EEPROM_WRITE_POLLS = 1000;   // 50 us apart
constexpr int CU_IDLE_POLLS = 100;         // 1 us apart

// The configuration template; fxp_init sets the bytes that depend on the board.
constexpr uint8_t fxp_cb_config_template[22] = {
    0x16, 0x08, 0x00, 0x00, 0x00, 0x00, 0x2a, 0x02, 0x00, 0x00, 0x2e,
    0x00, 0x60, 0x00, 0xf2, 0x48, 0x00, 0x40, 0xb2, 0x80, 0x3f, 0x05,
};

struct fxp_phytype {
    int fp_phy;                            // -1 for any
    void (*fp_init)(fxp_softc*);
};
constexpr fxp_phytype fxp_phytype_table[] = {
    {FXP_PHY_80C24, fxp_80c24_initmedia},
    {-1, fxp_mii_initmedia},
};

fxp_softc* fxp_of(ifnet* ifp) { return static_cast<fxp_softc*>(ifp->if_softc); }

// The DMA maps and control data made so far, released in reverse order.
void fxp_release_dma(fxp_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    for (bus_dmamap_t& m : sc->sc_rxmaps)
        if (m != nullptr) { t->dmamap_destroy(t, m); m = nullptr; }
    nic_slot_maps_destroy(t, sc->sc_txsoft, &fxp_txsoft::txs_dmamap);
    void* kva = sc->sc_control_data;
    nic_control_data_free(t, sizeof(fxp_control_data), &sc->sc_cdseg, &sc->sc_cdnseg, &kva, &sc->sc_dmamap);
    sc->sc_control_data = nullptr;
}

int fxp_alloc_dma(fxp_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    void* kva;
    int error = nic_control_data_alloc(t, name, sizeof(fxp_control_data), &sc->sc_cdseg, &sc->sc_cdnseg, &kva,
                                       &sc->sc_dmamap, "can't load");
    if (error != 0) return error;
    sc->sc_control_data = static_cast<fxp_control_data*>(kva);
    memset(kva, 0, sizeof(fxp_control_data));
    for (int i = 0; i < FXP_NTXCB; ++i) {
        if ((error = t->dmamap_create(t, MCLBYTES, FXP_NTXSEG, MCLBYTES, 0, 0, &sc->sc_txsoft[i].txs_dmamap)) != 0) {
            sc->sc_txsoft[i].txs_dmamap = nullptr;
            printf("%s: unable to create tx DMA map %d, error = %d\n", name, i, error);
            fxp_release_dma(sc);
            return error;
        }
    }
    for (int i = 0; i < FXP_NRFABUFS; ++i) {
        if ((error = t->dmamap_create(t, MCLBYTES, 1, MCLBYTES, 0, 0, &sc->sc_rxmaps[i])) != 0) {
            sc->sc_rxmaps[i] = nullptr;
            printf("%s: unable to create rx DMA map %d, error = %d\n", name, i, error);
            fxp_release_dma(sc);
            return error;
        }
    }
    return 0;
}

// Starts one set-up command block and polls its complete bit: 0, or 60 with the message.
int fxp_run_cb(fxp_softc* sc, uint32_t off, uint32_t len, int polls, uint32_t usec, int line) {
    fxp_cb_header* cb = reinterpret_cast<fxp_cb_header*>(reinterpret_cast<char*>(sc->sc_control_data) + off);
    fxp_command_wait(sc);
    CSR_WRITE_4(sc, FXP_CSR_SCB_GENERAL, FXP_CDADDR(sc, off));
    CSR_WRITE_1(sc, FXP_CSR_SCB_COMMAND, FXP_SCB_COMMAND_CU_START);
    for (int i = 0; i < polls; ++i) {
        FXP_CDSYNC(sc, off, len, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        if (cb->cb_status & FXP_CB_STATUS_C) return 0;
        delay(usec);
    }
    if (line != 0) printf("%s at line %d: dmasync timeout\n", sc->sc_dev.dev_name, line);
    return ETIMEDOUT;
}

// One EEPROM clock with chip select and the data-in value v.
void fxp_eeprom_clock(fxp_softc* sc, uint16_t v) {
    CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, v);
    CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, v | FXP_EEPROM_EESK);
    delay(4);
    CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, v);
    delay(4);
}

void fxp_eeprom_deselect(fxp_softc* sc) {
    CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, 0);
    delay(4);
}

}  // namespace

const fxp_ucode_entry fxp_ucode_table[] = {
    {4, fxp_ucode_absent, 0, 72, 0},
    {5, fxp_ucode_absent, 0, 72, 0},
    {8, fxp_ucode_absent, 0, 78, 65},
    {9, fxp_ucode_absent, 0, 78, 67},
    {12, fxp_ucode_absent, 0, 91, 115},
    {13, fxp_ucode_absent, 0, 46, 54},
    {0, nullptr, 0, 0, 0},
};
const fxp_ucode_entry* fxp_ucodes = fxp_ucode_table;

// Waits for the chip to take the last command. IPL_NET or autoconfiguration.
void fxp_command_wait(fxp_softc* sc) {
    for (int i = 0; i < SCB_WAIT_POLLS; ++i) {
        if (CSR_READ_1(sc, FXP_CSR_SCB_COMMAND) == 0) return;
        delay(2);
    }
    printf("%s: WARNING: SCB timed out!\n", sc->sc_dev.dev_name);
}

void fxp_attach(fxp_softc* sc) {
    ifnet* ifp = fxp_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    callout_init(&sc->sc_callout);
    sc->sc_rfa_size = sizeof(fxp_rfa);
    if (sc->sc_rev >= 4) sc->sc_flags |= FXPF_EXT_TXCB;

    if (fxp_alloc_dma(sc) != 0) return;

    uint8_t enaddr[ETHER_ADDR_LEN];
    fxp_read_station_info(sc, enaddr);
    printf("%s: Ethernet address %s\n", name, ether_sprintf(enaddr));

    for (const fxp_phytype& fp : fxp_phytype_table) {
        if (fp.fp_phy == -1 || fp.fp_phy == sc->phy_primary_device) {
            fp.fp_init(sc);
            break;
        }
    }

    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    ifp->if_ioctl = fxp_ioctl;
    ifp->if_start = fxp_start;
    ifp->if_watchdog = fxp_watchdog;
    ifp->if_init = fxp_init;
    ifp->if_stop = fxp_stop;
    if (ifp->if_snd.ifq_maxlen == 0) ifp->if_snd.ifq_maxlen = ifqmaxlen;
    sc->sc_ethercom.ec_capabilities |= ETHERCAP_VLAN_MTU;
    if_attach(ifp);
    ether_ifattach(ifp, enaddr);

    sc->sc_sdhook = shutdownhook_establish(fxp_shutdown, sc);
    if (sc->sc_sdhook == nullptr) printf("%s: WARNING: unable to establish shutdown hook\n", name);
    sc->sc_powerhook = powerhook_establish(fxp_power, sc);
    if (sc->sc_powerhook == nullptr) printf("%s: WARNING: unable to establish power hook\n", name);
    // Without the resume's soft interrupt fxp_start resumes the unit itself.
    sc->sc_txsih = softintr_establish(IPL_SOFTNET, fxp_txkick, sc);
    sc->sc_flags |= FXPF_ATTACHED;
}

int fxp_enable(fxp_softc* sc) {
    if (sc->sc_enabled == 0 && sc->sc_enable != nullptr) {
        if (sc->sc_enable(sc) != 0) {
            printf("%s: device enable failed\n", sc->sc_dev.dev_name);
            return EIO;
        }
    }
    sc->sc_enabled = 1;
    return 0;
}

void fxp_disable(fxp_softc* sc) {
    if (sc->sc_enabled != 0 && sc->sc_disable != nullptr) {
        sc->sc_disable(sc);
        sc->sc_enabled = 0;
    }
}

void fxp_shutdown(void* arg) {
    auto* sc = static_cast<fxp_softc*>(arg);
    spl_guard s(IPL_NET);
    fxp_stop(fxp_ifp(sc), 0);
}

void fxp_power(int why, void* arg) {
    auto* sc = static_cast<fxp_softc*>(arg);
    ifnet* ifp = fxp_ifp(sc);
    spl_guard s(IPL_NET);
    switch (why) {
    case PWR_RESUME:
        if (if_flags_of(ifp) & IFF_UP) (void)fxp_init(ifp);
        break;
    case PWR_SUSPEND:
    case PWR_STANDBY:
        fxp_stop(ifp, 0);
        break;
    default: break;
    }
}

int fxp_activate(device* self, int act) {
    auto* sc = reinterpret_cast<fxp_softc*>(self);
    spl_guard s(IPL_NET);
    if (act == DVACT_ACTIVATE) return EOPNOTSUPP;
    if (sc->sc_flags & FXPF_MII) mii_activate(&sc->sc_mii, act, -1, -1);
    if_deactivate(fxp_ifp(sc));
    return 0;
}

int fxp_detach(device* self, int) {
    auto* sc = reinterpret_cast<fxp_softc*>(self);
    ifnet* ifp = fxp_ifp(sc);
    if ((sc->sc_flags & FXPF_ATTACHED) == 0) return 0;
    {
        // The chip must not write into clusters about to be freed.
        spl_guard s(IPL_NET);
        fxp_stop(ifp, 1);
    }
    callout_stop(&sc->sc_callout);
    if (sc->sc_flags & FXPF_MII) mii_detach(&sc->sc_mii, -1, -1);
    ifmedia_delete_instance(&sc->sc_mii.mii_media, IFM_INST_ANY);
    ether_ifdetach(ifp);
    if_detach(ifp);
    fxp_release_dma(sc);
    if (sc->sc_sdhook != nullptr) shutdownhook_disestablish(sc->sc_sdhook);
    if (sc->sc_powerhook != nullptr) powerhook_disestablish(sc->sc_powerhook);
    if (sc->sc_txsih != nullptr) softintr_disestablish(sc->sc_txsih);
    sc->sc_txsih = nullptr;
    sc->sc_sdhook = nullptr;
    sc->sc_powerhook = nullptr;
    sc->sc_flags &= ~FXPF_ATTACHED;
    return 0;
}

// ---- The serial EEPROM.

void fxp_read_station_info(fxp_softc* sc, uint8_t* enaddr) {
    CSR_WRITE_4(sc, FXP_CSR_PORT, FXP_PORT_SELECTIVE_RESET);
    delay(10);
    fxp_eeprom_autosize(sc);
    if (sc->sc_eeprom_size == 0) {
        printf("%s: failed to detect EEPROM size\n", sc->sc_dev.dev_name);
        sc->sc_eeprom_size = 6;
    }
    uint16_t data;
    fxp_eeprom_read_words(sc, &data, FXP_EEPROM_PHY, 1);
    sc->phy_primary_device = (data >> 8) & 0x3f;

    uint16_t myea[3];
    fxp_eeprom_read_words(sc, myea, FXP_EEPROM_ADDR, 3);
    for (int i = 0; i < 3; ++i) {
        enaddr[2 * i] = static_cast<uint8_t>(myea[i] & 0xff);
        enaddr[2 * i + 1] = static_cast<uint8_t>(myea[i] >> 8);
    }

    // Dynamic standby makes some chips lock up: turn it off in the EEPROM once.
    if (sc->sc_flags & FXPF_HAS_RESUME_BUG) {
        fxp_eeprom_read_words(sc, &data, FXP_EEPROM_ID, 1);
        if (data & FXP_EEPROM_ID_DYNSTBY) {
            const char* name = sc->sc_dev.dev_name;
            printf("%s: WARNING: Disabling dynamic standby mode in EEPROM to work around a\n", name);
            printf("%s: WARNING: hardware bug.  You must reset the system before using this\n", name);
            printf("%s: WARNING: interface.\n", name);
            data = static_cast<uint16_t>(data & ~FXP_EEPROM_ID_DYNSTBY);
            fxp_eeprom_write_words(sc, &data, FXP_EEPROM_ID, 1);
            printf("%s: new EEPROM ID: 0x%04x\n", name, data);
            fxp_eeprom_fix_checksum(sc);
        }
    }
}

void fxp_eeprom_send_bits(fxp_softc* sc, uint32_t data, int len) {
    for (uint32_t mask = 1u << (len - 1); mask != 0; mask >>= 1)
        fxp_eeprom_clock(sc, static_cast<uint16_t>(FXP_EEPROM_EECS | ((data & mask) ? FXP_EEPROM_EEDI : 0)));
}

// The EEPROM drives its data line low once it has every address bit: the clocks it took
// are the address width.
void fxp_eeprom_autosize(fxp_softc* sc) {
    CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, FXP_EEPROM_EECS);
    fxp_eeprom_send_bits(sc, FXP_EEPROM_OPC_READ, 3);
    int x;
    for (x = 1; x <= 8; ++x) {
        CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, FXP_EEPROM_EECS);
        CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, FXP_EEPROM_EECS | FXP_EEPROM_EESK);
        delay(4);
        if ((CSR_READ_2(sc, FXP_CSR_EEPROMCONTROL) & FXP_EEPROM_EEDO) == 0) break;
        CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, FXP_EEPROM_EECS);
        delay(4);
    }
    fxp_eeprom_deselect(sc);
    sc->sc_eeprom_size = (x == 6 || x == 8) ? x : 0;
}

void fxp_eeprom_read_words(fxp_softc* sc, uint16_t* data, int offset, int words) {
    for (int i = 0; i < words; ++i) {
        CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, FXP_EEPROM_EECS);
        fxp_eeprom_send_bits(sc, FXP_EEPROM_OPC_READ, 3);
        fxp_eeprom_send_bits(sc, static_cast<uint32_t>(offset + i), sc->sc_eeprom_size);
        uint16_t v = 0;
        for (int x = 16; x > 0; --x) {
            CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, FXP_EEPROM_EECS | FXP_EEPROM_EESK);
            delay(4);
            if (CSR_READ_2(sc, FXP_CSR_EEPROMCONTROL) & FXP_EEPROM_EEDO) v = static_cast<uint16_t>(v | 1u << (x - 1));
            CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, FXP_EEPROM_EECS);
            delay(4);
        }
        data[i] = v;
        fxp_eeprom_deselect(sc);
    }
}

void fxp_eeprom_write_words(fxp_softc* sc, const uint16_t* data, int offset, int words) {
    int width = sc->sc_eeprom_size;
    for (int i = 0; i < words; ++i) {
        // Write enable.
        CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, FXP_EEPROM_EECS);
        fxp_eeprom_send_bits(sc, FXP_EEPROM_OPC_ENABLE, 3);
        fxp_eeprom_send_bits(sc, 3u << (width - 2), width);
        fxp_eeprom_deselect(sc);
        // The word.
        CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, FXP_EEPROM_EECS);
        fxp_eeprom_send_bits(sc, FXP_EEPROM_OPC_WRITE, 3);
        fxp_eeprom_send_bits(sc, static_cast<uint32_t>(offset + i), width);
        fxp_eeprom_send_bits(sc, data[i], 16);
        fxp_eeprom_deselect(sc);
        // Wait for the part to finish: data out goes high.
        CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, FXP_EEPROM_EECS);
        delay(4);
        for (int j = 0; j < EEPROM_WRITE_POLLS; ++j) {
            if (CSR_READ_2(sc, FXP_CSR_EEPROMCONTROL) & FXP_EEPROM_EEDO) break;
            delay(50);
        }
        fxp_eeprom_deselect(sc);
        // Write disable.
        CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, FXP_EEPROM_EECS);
        fxp_eeprom_send_bits(sc, FXP_EEPROM_OPC_ENABLE, 3);
        fxp_eeprom_send_bits(sc, 0, width);
        fxp_eeprom_deselect(sc);
    }
}

void fxp_eeprom_fix_checksum(fxp_softc* sc) {
    int n = 1 << sc->sc_eeprom_size;
    uint16_t sum = 0, data;
    for (int i = 0; i < n - 1; ++i) {
        fxp_eeprom_read_words(sc, &data, i, 1);
        sum = static_cast<uint16_t>(sum + data);
    }
    uint16_t fixed = static_cast<uint16_t>(FXP_EEPROM_CHECKSUM - sum), old;
    fxp_eeprom_read_words(sc, &old, n - 1, 1);
    fxp_eeprom_write_words(sc, &fixed, n - 1, 1);
    printf("%s: EEPROM checksum @ 0x%x: 0x%04x -> 0x%04x\n", sc->sc_dev.dev_name, n - 1, old, fixed);
}

// ---- Media.

namespace {
// Polls the MDI register until the chip finished the frame: the last value read.
uint32_t fxp_mdi_wait(fxp_softc* sc, const char* what) {
    uint32_t value = 0;
    for (int i = 0; i < MDI_POLLS; ++i) {
        value = CSR_READ_4(sc, FXP_CSR_MDICONTROL);
        if (value & FXP_MDI_READY) return value;
        delay(10);
    }
    printf("%s: %s: timed out\n", sc->sc_dev.dev_name, what);
    return value;
}
}  // namespace

int fxp_mdi_read(device* self, int phy, int reg) {
    auto* sc = reinterpret_cast<fxp_softc*>(self);
    CSR_WRITE_4(sc, FXP_CSR_MDICONTROL,
                uint32_t(reg & 0x1f) << FXP_MDI_REG_SHIFT | uint32_t(phy & 0x1f) << FXP_MDI_PHY_SHIFT | FXP_MDI_READ);
    return static_cast<int>(fxp_mdi_wait(sc, "fxp_mdi_read") & 0xffff);
}

void fxp_mdi_write(device* self, int phy, int reg, int value) {
    auto* sc = reinterpret_cast<fxp_softc*>(self);
    CSR_WRITE_4(sc, FXP_CSR_MDICONTROL, uint32_t(reg & 0x1f) << FXP_MDI_REG_SHIFT |
                                            uint32_t(phy & 0x1f) << FXP_MDI_PHY_SHIFT | FXP_MDI_WRITE |
                                            (uint32_t(value) & 0xffff));
    (void)fxp_mdi_wait(sc, "fxp_mdi_write");
}

void fxp_mii_statchg(device*) {}

void fxp_mii_initmedia(fxp_softc* sc) {
    sc->sc_flags |= FXPF_MII;
    sc->sc_mii.mii_ifp = fxp_ifp(sc);
    sc->sc_mii.mii_readreg = fxp_mdi_read;
    sc->sc_mii.mii_writereg = fxp_mdi_write;
    sc->sc_mii.mii_statchg = fxp_mii_statchg;
    ifmedia* ifm = &sc->sc_mii.mii_media;
    ifmedia_init(ifm, 0, fxp_mii_mediachange, fxp_mii_mediastatus);
    int flags = MII_PHYF_NOISOLATE;
    if (sc->sc_rev >= 4) flags |= MII_PHYF_PAUSE;
    mii_attach(&sc->sc_dev, &sc->sc_mii, -1, -1, -1, flags);
    if (sc->sc_mii.mii_phys.first == nullptr) {
        ifmedia_add(ifm, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(ifm, IFM_ETHER | IFM_NONE);
    } else {
        ifmedia_set(ifm, IFM_ETHER | IFM_AUTO);
    }
}

void fxp_80c24_initmedia(fxp_softc* sc) {
    printf("%s: Seeq 80c24 AutoDUPLEX media interface present\n", sc->sc_dev.dev_name);
    ifmedia* ifm = &sc->sc_mii.mii_media;
    ifmedia_init(ifm, 0, fxp_80c24_mediachange, fxp_80c24_mediastatus);
    ifmedia_add(ifm, IFM_ETHER | IFM_MANUAL, 0, nullptr);
    ifmedia_set(ifm, IFM_ETHER | IFM_MANUAL);
}

int fxp_mii_mediachange(ifnet* ifp) {
    fxp_softc* sc = fxp_of(ifp);
    if (if_flags_of(ifp) & IFF_UP) (void)mii_media_change(&sc->sc_mii);
    return 0;
}

void fxp_mii_mediastatus(ifnet* ifp, ifmediareq* req) {
    fxp_softc* sc = fxp_of(ifp);
    if (sc->sc_enabled == 0) {
        req->ifm_active = IFM_ETHER | IFM_NONE;
        req->ifm_status = 0;
        return;
    }
    mii_poll_status(&sc->sc_mii);
    req->ifm_active = static_cast<int32_t>(sc->sc_mii.mii_media_active);
    req->ifm_status = static_cast<int32_t>(sc->sc_mii.mii_media_status);
}

int fxp_80c24_mediachange(ifnet*) { return 0; }

void fxp_80c24_mediastatus(ifnet* ifp, ifmediareq* req) {
    fxp_softc* sc = fxp_of(ifp);
    req->ifm_status = 0;
    const ifmedia_entry* e = sc->sc_mii.mii_media.ifm_cur;
    req->ifm_active = e != nullptr ? static_cast<int32_t>(e->ifm_media) : int32_t(IFM_ETHER | IFM_NONE);
}

// ---- Initialisation. IPL_NET.

int fxp_init(ifnet* ifp) {
    spl_assert(IPL_NET);
    fxp_softc* sc = fxp_of(ifp);
    int error = fxp_enable(sc);
    if (error != 0) goto out;

    fxp_stop(ifp, 0);
    sc->sc_flags &= ~FXPF_WANTINIT;

    // Every address given to the chip from here on is a plain bus address.
    fxp_command_wait(sc);
    CSR_WRITE_4(sc, FXP_CSR_SCB_GENERAL, 0);
    CSR_WRITE_1(sc, FXP_CSR_SCB_COMMAND, FXP_SCB_COMMAND_CU_BASE);
    fxp_command_wait(sc);
    CSR_WRITE_1(sc, FXP_CSR_SCB_COMMAND, FXP_SCB_COMMAND_RU_BASE);

    fxp_multicast_setup(sc);

    {
        bool prm = if_flags_of(ifp) & IFF_PROMISC;
        bool allm = if_flags_of(ifp) & IFF_ALLMULTI;
        bool vlan = sc->sc_ethercom.ec_capenable & ETHERCAP_VLAN_MTU;
        bool mii = sc->sc_flags & FXPF_MII;
        bool r4 = sc->sc_rev >= 4;

        fxp_command_wait(sc);
        CSR_WRITE_4(sc, FXP_CSR_SCB_GENERAL, FXP_CDADDR(sc, FXP_CDSTATSOFF));
        FXP_CDSYNC(sc, FXP_CDSTATSOFF, sizeof(fxp_stats), BUS_DMASYNC_PREREAD);
        CSR_WRITE_1(sc, FXP_CSR_SCB_COMMAND, FXP_SCB_COMMAND_CU_DUMP_ADR);

        fxp_cb_config* cbp = &sc->sc_control_data->fcd_configcb;
        memset(cbp, 0, sizeof *cbp);
        fxp_load_ucode(sc);
        memcpy(cbp->bytes, fxp_cb_config_template, sizeof fxp_cb_config_template);
        cbp->cb.cb_status = 0;
        cbp->cb.cb_command = FXP_CB_COMMAND_CONFIG | FXP_CB_COMMAND_EL;
        cbp->cb.link_addr = FXP_NO_LINK;
        uint8_t* b = cbp->bytes;
        b[3] = (sc->sc_flags & FXPF_MWI) ? 0x01 : 0x00;
        b[6] = static_cast<uint8_t>(0x2a | (r4 ? 0 : 0x10) | (vlan && !r4 ? 0x80 : 0));
        b[7] = static_cast<uint8_t>(0x02 | (prm ? 0 : 0x01));
        b[8] = mii ? 0x01 : 0x00;
        b[15] = static_cast<uint8_t>(0x48 | (prm ? 0x01 : 0) | (mii ? 0 : 0x80));
        b[16] = r4 ? 0x1f : 0x00;
        b[17] = r4 ? 0x01 : 0x40;
        b[18] = static_cast<uint8_t>(0xb2 | (prm ? 0 : 0x01) | (vlan && r4 ? 0x08 : 0));
        b[19] = r4 ? static_cast<uint8_t>(0x98 | (prm ? 0 : 0x20)) : 0x80;
        b[21] = static_cast<uint8_t>(0x05 | (allm ? 0x08 : 0));
        FXP_CDSYNC(sc, FXP_CDCONFIGOFF, sizeof *cbp, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        if ((error = fxp_run_cb(sc, FXP_CDCONFIGOFF, sizeof *cbp, CB_POLLS, 1, 1620)) != 0) goto out;
    }

    {
        fxp_cb_ias* cb_ias = &sc->sc_control_data->fcd_iascb;
        cb_ias->cb.cb_status = 0;
        cb_ias->cb.cb_command = FXP_CB_COMMAND_IAS | FXP_CB_COMMAND_EL;
        cb_ias->cb.link_addr = FXP_NO_LINK;
        memcpy(cb_ias->macaddr, LLADDR(ifp->if_sadl), ETHER_ADDR_LEN);
        FXP_CDSYNC(sc, FXP_CDIASOFF, sizeof *cb_ias, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        if ((error = fxp_run_cb(sc, FXP_CDIASOFF, sizeof *cb_ias, CB_POLLS, 1, 1652)) != 0) goto out;
    }

    // The transmit ring: no-operation blocks that suspend, linked in a circle.
    for (int i = 0; i < FXP_NTXCB; ++i) {
        fxp_cb_tx* txd = &sc->sc_control_data->fcd_txcbs[i];
        memset(txd, 0, sizeof *txd);
        txd->cb.cb_command = FXP_CB_COMMAND_NOP | FXP_CB_COMMAND_S;
        txd->cb.link_addr = FXP_CDADDR(sc, FXP_CDTXOFF(FXP_NEXTTX(i)));
        txd->tbd_array_addr = FXP_CDADDR(sc, FXP_CDTXOFF(i)) + ((sc->sc_flags & FXPF_EXT_TXCB) ? 32 : 16);
        FXP_CDSYNC(sc, FXP_CDTXOFF(i), sizeof *txd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    }
    sc->sc_txpending = 0;
    sc->sc_txdirty = 0;
    sc->sc_txlast = FXP_NTXCB - 1;
    sc->sc_txkick = 0;

    // The receive chain.
    sc->sc_rxq.ifq_maxlen = FXP_NRFABUFS;
    while (sc->sc_rxq.ifq_len < FXP_NRFABUFS) {
        bus_dmamap_t rxmap = sc->sc_rxmaps[sc->sc_rxfree++];
        if ((error = fxp_add_rfabuf(sc, rxmap, 0)) != 0) {
            printf("%s: unable to allocate or map rx buffer %d, error = %d\n", sc->sc_dev.dev_name,
                   sc->sc_rxq.ifq_len, error);
            sc->sc_rxmaps[--sc->sc_rxfree] = rxmap;
            fxp_rx_release_all(sc);
            goto out;
        }
    }
    sc->sc_rxidle = 0;

    fxp_command_wait(sc);
    CSR_WRITE_4(sc, FXP_CSR_SCB_GENERAL, FXP_CDADDR(sc, FXP_CDTXOFF(sc->sc_txlast)));
    CSR_WRITE_1(sc, FXP_CSR_SCB_COMMAND, FXP_SCB_COMMAND_CU_START);

    fxp_command_wait(sc);
    CSR_WRITE_4(sc, FXP_CSR_SCB_GENERAL, fxp_rfa_busaddr(sc->sc_rxq.ifq_head));
    CSR_WRITE_1(sc, FXP_CSR_SCB_COMMAND, FXP_SCB_COMMAND_RU_START);

    if (sc->sc_flags & FXPF_MII) (void)mii_media_change(&sc->sc_mii);

    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
    callout_reset(&sc->sc_callout, hz, fxp_tick, sc);
    fxp_start(ifp);
    return 0;

out:
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
    ifp->if_timer = 0;
    printf("%s: interface not running\n", sc->sc_dev.dev_name);
    return error;
}

void fxp_multicast_setup(fxp_softc* sc) {
    ifnet* ifp = fxp_ifp(sc);
    fxp_cb_mcs* mcsp = &sc->sc_control_data->fcd_mcscb;
    if_flags_clear(ifp, IFF_ALLMULTI);
    int nmcasts = 0;
    for (ether_multi* enm = sc->sc_ethercom.ec_multiaddrs.first; enm != nullptr; enm = ether_multi_list::next(enm)) {
        // The filter holds 80 addresses and no ranges.
        if (nmcasts >= FXP_MAXMCAST || memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
            if_flags_set(ifp, IFF_ALLMULTI);
            return;
        }
        memcpy(mcsp->mc_addr[nmcasts], enm->enm_addrlo, ETHER_ADDR_LEN);
        ++nmcasts;
    }
    mcsp->cb.cb_status = 0;
    mcsp->cb.cb_command = FXP_CB_COMMAND_MCAS | FXP_CB_COMMAND_EL;
    mcsp->cb.link_addr = FXP_CDADDR(sc, FXP_CDTXOFF(FXP_NEXTTX(sc->sc_txlast)));
    mcsp->mc_cnt = static_cast<uint16_t>(nmcasts * ETHER_ADDR_LEN);
    FXP_CDSYNC(sc, FXP_CDMCSOFF, sizeof *mcsp, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);

    int i;
    for (i = 0; i < CU_IDLE_POLLS; ++i) {
        if ((CSR_READ_1(sc, FXP_CSR_SCB_RUSCUS) & FXP_SCB_CUS_MASK) != FXP_SCB_CUS_ACTIVE) break;
        delay(1);
    }
    if (i == CU_IDLE_POLLS) {
        printf("%s at line %d: command queue timeout\n", sc->sc_dev.dev_name, 2008);
        return;
    }
    (void)fxp_run_cb(sc, FXP_CDMCSOFF, sizeof *mcsp, CB_POLLS, 1, 2028);
}

void fxp_load_ucode(fxp_softc* sc) {
    if (sc->sc_flags & FXPF_UCODE_LOADED) return;
    if ((if_flags_of(fxp_ifp(sc)) & IFF_LINK0) == 0) {
        sc->sc_int_delay = 0;
        sc->sc_bundle_max = 0;
        return;
    }
    const fxp_ucode_entry* uc;
    for (uc = fxp_ucodes; uc->ucode != nullptr; ++uc)
        if (uc->revision == static_cast<uint32_t>(sc->sc_rev)) break;
    if (uc->ucode == nullptr) return;
    // The image must fit the command and hold the words the driver patches.
    uint32_t words = uc->length / 4;
    if (uc->length == 0 || uc->length > FXP_UCODE_BYTES || uc->int_delay_offset >= words ||
        uc->bundle_max_offset >= words) {
        printf("%s: no microcode available for rev %d\n", sc->sc_dev.dev_name, sc->sc_rev);
        return;
    }

    fxp_cb_ucode* cbp = &sc->sc_control_data->fcd_ucode;
    cbp->cb.cb_status = 0;
    cbp->cb.cb_command = FXP_CB_COMMAND_UCODE | FXP_CB_COMMAND_EL;
    cbp->cb.link_addr = FXP_NO_LINK;
    memcpy(cbp->ucode, uc->ucode, uc->length);
    auto set16 = [&](uint16_t index, int value) {
        uint16_t v = static_cast<uint16_t>(value);
        memcpy(cbp->ucode + 4 * index, &v, sizeof v);
    };
    if (uc->int_delay_offset != 0) set16(uc->int_delay_offset, fxp_ucode_int_delay + fxp_ucode_int_delay / 2);
    if (uc->bundle_max_offset != 0) set16(uc->bundle_max_offset, fxp_ucode_bundle_max);
    FXP_CDSYNC(sc, FXP_CDUCODEOFF, sizeof *cbp, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    if (fxp_run_cb(sc, FXP_CDUCODEOFF, sizeof *cbp, UCODE_POLLS, 2, 0) != 0) {
        sc->sc_int_delay = 0;
        sc->sc_bundle_max = 0;
        printf("%s: timeout loading microcode\n", sc->sc_dev.dev_name);
        return;
    }
    if (sc->sc_int_delay != fxp_ucode_int_delay || sc->sc_bundle_max != fxp_ucode_bundle_max) {
        sc->sc_int_delay = fxp_ucode_int_delay;
        sc->sc_bundle_max = fxp_ucode_bundle_max;
        printf("%s: Microcode loaded: int delay: %d usec, max bundle: %d\n", sc->sc_dev.dev_name,
               sc->sc_int_delay, uc->bundle_max_offset != 0 ? sc->sc_bundle_max : 0);
    }
    sc->sc_flags |= FXPF_UCODE_LOADED;
}
