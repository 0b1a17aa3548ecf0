// The tl driver: attach with the station address from the serial EEPROM, the internal
// registers, the MII management lines, statistics, the 64-bit hash, init and stop with the
// lists' resources, the transmit and receive lists, the interrupt and the restart. See
// if_tlvar.h.
//
// Rules:
// - Attach runs during autoconfiguration; a failed step prints one line and undoes the
//   earlier steps, the interrupt and the register mapping included.
// - Everything else runs at IPL_NET.
// - A received frame whose buffer cannot be replaced keeps its buffer in the chain, loaded
//   and armed again; the frame is dropped and counted, the buffer neither handed up nor freed.
// - A frame shorter than 60 bytes goes out with a segment of the page's zeros.
#include "dev/nic/if_tlvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/util.h"
#include "dev/nic/nic_dma.h"
#include "dev/nic/nic_pci.h"
#include "net/bpf.h"
#include "sys/errno.h"

// Autoconfiguration reaches the driver through this table. ca_devsize gives the size of the softc,
// which attach receives as a plain device pointer and casts back. The detach hook is null, so
// nothing here takes an attached interface apart again.
constinit const cfattach tl_ca = {
    .ca_devsize = sizeof(tl_softc),
    .ca_match = tl_pci_match,
    .ca_attach = tl_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
// tl_lookup_product walks a product table until tp_desc is null, so the closing entry must stay
// last and a real entry must have a description.
constinit const tl_product tl_compaq_products[] = {
    {0xae32, 0x4, "Compaq Netelligent 10/100 TX"},
    {0xae34, 0x2, "Compaq Netelligent 10 T"},
    {0xae35, 0x1, "Compaq Integrated NetFlex 3/P"},
    {0xae43, 0x5, "Compaq ProLiant Integrated Netelligent 10/100 TX"},
    {0xae40, 0x6, "Compaq Dual Port Netelligent 10/100 TX"},
    {0xb011, 0x6, "Compaq Deskpro 4000 5233MMX"},
    {0xf150, 0x1, "Compaq NetFlex 3/P w/ BNC"},
    {0xf130, 0x2, "Compaq NetFlex 3/P"},
    {0, 0, nullptr},
};
constinit const tl_product tl_ti_products[] = {
    {0x0500, 0, "Texas Instruments ThunderLAN"},
    {0, 0, nullptr},
};
}  // namespace

// The walk over vendors ends at a null tv_products, not at a zero vendor id. A vendor belongs here
// once, because the lookup stops at the first entry that matches the id.
constinit const tl_vendor tl_vendors[] = {
    {0x0e11, tl_compaq_products},
    {0x104c, tl_ti_products},
    {0, nullptr},
};

namespace {

constexpr int TL_PCI_BAR0 = 0x10, TL_PCI_BAR1 = 0x14;
// First of the six consecutive EEPROM bytes that hold the station address; attach reads 0x83
// through 0x88.
constexpr int TL_EEPROM_ENADDR = 0x83;
constexpr int TL_TX_TIMEOUT = 5;           // seconds
// One page, allocated at attach, carries the receive lists, the transmit lists and the padding
// zeros. init carves it up by the TL_*_OFF offsets, so a larger TL_NBUF or list must still fit.
constexpr uint32_t TL_PAGE = 4096;
constexpr uint32_t TL_RXLISTS_LEN = TL_NBUF * sizeof(tl_Rx_list);
constexpr uint32_t TL_TXLISTS_LEN = TL_NBUF * sizeof(tl_Tx_list);
// No frame needs more padding than the minimum length itself, so one run of zeros this long serves
// any short frame.
constexpr uint32_t TL_PAD_LEN = TL_MIN_FRAMELEN;

tl_softc* tl_of(ifnet* ifp) { return static_cast<tl_softc*>(ifp->if_softc); }
void cmd(tl_softc* sc, uint32_t v) { bus_space_write_4(sc->tl_bustag, sc->tl_bushandle, TL_HOST_CMD, v); }

// A read, change and write of one byte shared by the EEPROM lines, the MII lines and TL_SIO_NMRST.
// Two such sequences must not interleave, or one would write back stale bits of the other; hence
// IPL_NET.
void sio_set(tl_softc* sc, uint8_t bits) {
    tl_intreg_write_byte(sc, TL_INT_NET_SIO, static_cast<uint8_t>(tl_intreg_read_byte(sc, TL_INT_NET_SIO) | bits));
}
void sio_clr(tl_softc* sc, uint8_t bits) {
    tl_intreg_write_byte(sc, TL_INT_NET_SIO, static_cast<uint8_t>(tl_intreg_read_byte(sc, TL_INT_NET_SIO) & ~bits));
}

// Maps the generic I2C line to its bit in the serial I/O byte. Zero means an unknown line, which
// the three callers report instead of touching the register.
uint8_t tl_i2c_bit(int line) {
    switch (line) {
    case I2C_BIT_SDA: return TL_SIO_EDATA;
    case I2C_BIT_SCL: return TL_SIO_ECLOK;
    case I2C_BIT_OUTPUT: return TL_SIO_ETXEN;
    default: return 0;
    }
}

// The null test lets a caller name a map that init has not made. The whole map is synced, so one
// call covers the lists of that direction.
void lists_sync(tl_softc* sc, bus_dmamap_t map, int ops) {
    if (map != nullptr) bus_dmamap_sync(sc->tl_dmatag, map, 0, map->dm_mapsize, ops);
}

// A receive chain's own buffer, loaded already, handed to the chip again.
void tl_rx_arm(tl_softc* sc, tl_chain* c) {
    // Precondition: c->map is loaded with the whole cluster of c->m. The map is neither loaded nor
    // unloaded here, which is why a kept buffer can be rearmed without a step that might fail.
    mbuf* m = c->m;
    // Starting 2 bytes in puts the end of the 14-byte Ethernet header at offset 16, so the IP
    // header behind it is 4-byte aligned. The bus address and the length below shift by the same
    // 2.
    m->m_data = m->m_ext.ext_buf + 2;
    bus_dmamap_sync(sc->tl_dmatag, c->map, 0, c->map->dm_mapsize, BUS_DMASYNC_PREREAD);
    tl_Rx_list* l = rx_list(c);
    uint32_t len = c->map->dm_segs[0].ds_len - 2;
    l->seg_size = len;
    l->seg_addr = c->map->dm_segs[0].ds_addr + 2;
    l->size = static_cast<uint16_t>(len);
    // The status goes in last, after address and sizes, since it marks the list as ready for the
    // chip. The list memory itself is not synced here; callers do that once for the whole batch.
    l->stat = TL_CSTAT_READY;
}

// Everything init made for the lists, each step only what exists: what a failed init and
// stop both release.
void tl_release_lists(tl_softc* sc) {
    // The chip must no longer be using the lists when this runs. The null tests work because init
    // allocates the chains zeroed, and because the pointers are cleared here, so a second call
    // finds nothing to do.
    bus_dma_tag* t = sc->tl_dmatag;
    if (sc->Rx_list != nullptr) {
        for (int i = 0; i < TL_NBUF; ++i) {
            tl_chain* c = &sc->Rx_list[i];
            if (c->m != nullptr) {
                // The mapping is undone before the mbuf is freed, so no live DMA map refers to
                // memory that has gone back to the pool.
                t->dmamap_unload(t, c->map);
                m_freem(c->m);
            }
            if (c->map != nullptr) t->dmamap_destroy(t, c->map);
        }
        free(sc->Rx_list, M_DEVBUF);
        sc->Rx_list = nullptr;
    }
    if (sc->Tx_list != nullptr) {
        for (int i = 0; i < TL_NBUF; ++i) {
            tl_chain* c = &sc->Tx_list[i];
            if (c->m != nullptr) {
                tx_list(c)->stat = 0;
                t->dmamap_unload(t, c->map);
                m_freem(c->m);
            }
            if (c->map != nullptr) t->dmamap_destroy(t, c->map);
        }
        free(sc->Tx_list, M_DEVBUF);
        sc->Tx_list = nullptr;
    }
    // The loop goes over the addresses of the softc's fields so that each can be set to null after
    // its map is destroyed. The page behind the maps stays allocated for the next init.
    for (bus_dmamap_t* map : {&sc->Rx_dmamap, &sc->Tx_dmamap, &sc->null_dmamap}) {
        if (*map == nullptr) continue;
        t->dmamap_unload(t, *map);
        t->dmamap_destroy(t, *map);
        *map = nullptr;
    }
    sc->active_Rx = sc->last_Rx = nullptr;
    sc->active_Tx = sc->last_Tx = sc->Free_Tx = nullptr;
}

// Hands back the caller's error so that init can report, release and return in one statement.
// IFF_RUNNING is still clear at that point, which keeps tl_start and the list interrupts away from
// the released lists.
int tl_init_fail(tl_softc* sc, const char* why, int error) {
    printf("%s: %s\n", sc->sc_dev.dev_name, why);
    tl_release_lists(sc);
    return error;
}

// A reset now, init one tick later.
int tl_restart_later(tl_softc* sc) {
    // The reset quiets the chip at once, while the lists stay in place. They are released when the
    // callout runs tl_init, whose tl_stop still finds IFF_RUNNING set. Returning 1 claims the
    // interrupt.
    tl_reset(sc);
    callout_reset(&sc->tl_restart_ch, 1, tl_restart, sc);
    return 1;
}

int tl_ack(tl_softc* sc, uint32_t type, int n) {
    // The acknowledgement carries the interrupt type as read from the chip and, in the low bits,
    // the number of lists handled: three received frames give type | 3. The same write turns
    // interrupts on again after tl_intr turned them off.
    cmd(sc, type | uint32_t(n) | HOST_CMD_Ack | HOST_CMD_IntOn);
    return 1;
}

}  // namespace

// ---- Registers.

uint32_t tl_intreg_read(tl_softc* sc, uint32_t reg) {
    // Internal registers are reached in two steps, address first and data second, through one
    // shared address register. Another access between the two would redirect the data cycle, so
    // callers must not be interrupted by code that also uses the pair.
    bus_space_write_4(sc->tl_bustag, sc->tl_bushandle, TL_HOST_DIO_ADDR, reg & 0xffff);
    return bus_space_read_4(sc->tl_bustag, sc->tl_bushandle, TL_HOST_DIO_DATA);
}
uint8_t tl_intreg_read_byte(tl_softc* sc, uint32_t reg) {
    // The address selects the aligned 32-bit word and the low two bits pick the byte within the
    // data window. Register 6, for example, becomes address 4 and data offset 2.
    bus_space_write_4(sc->tl_bustag, sc->tl_bushandle, TL_HOST_DIO_ADDR, reg & 0xfffc);
    return bus_space_read_1(sc->tl_bustag, sc->tl_bushandle, TL_HOST_DIO_DATA + (reg & 3));
}
void tl_intreg_write(tl_softc* sc, uint32_t reg, uint32_t val) {
    bus_space_write_4(sc->tl_bustag, sc->tl_bushandle, TL_HOST_DIO_ADDR, reg & 0xffff);
    bus_space_write_4(sc->tl_bustag, sc->tl_bushandle, TL_HOST_DIO_DATA, val);
}
void tl_intreg_write_byte(tl_softc* sc, uint32_t reg, uint8_t val) {
    // Only the addressed byte is written; the other three of the word are left alone, which a
    // 32-bit write would not do.
    bus_space_write_4(sc->tl_bustag, sc->tl_bushandle, TL_HOST_DIO_ADDR, reg & 0xfffc);
    bus_space_write_1(sc->tl_bustag, sc->tl_bushandle, TL_HOST_DIO_DATA + (reg & 3), val);
}

// ---- The products. Autoconfiguration.

const tl_product* tl_lookup_product(uint32_t id) {
    for (const tl_vendor* v = tl_vendors; v->tv_products != nullptr; ++v) {
        if (pci_vendor(id) != v->tv_vendor) continue;
        for (const tl_product* p = v->tv_products; p->tp_desc != nullptr; ++p)
            if (pci_product(id) == p->tp_product) return p;
        // The vendor matched but the product did not. Returning here ends the search without
        // trying the remaining vendors.
        return nullptr;
    }
    return nullptr;
}

int tl_pci_match(device*, cfdata*, void* aux) {
    return tl_lookup_product(static_cast<pci_attach_args*>(aux)->pa_id) != nullptr ? 1 : 0;
}

void tl_pci_attach(device*, device* self, void* aux) {
    // The cast relies on the device being the first member of tl_softc. The MII callbacks make the
    // same cast, as mii_attach is given &sc->sc_dev.
    auto* sc = reinterpret_cast<tl_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    ifnet* ifp = tl_ifp(sc);
    const char* name = self->dev_name;

    printf("\n");
    callout_init(&sc->tl_tick_ch);
    callout_init(&sc->tl_restart_ch);
    sc->tl_prod = tl_lookup_product(pa->pa_id);
    // Match accepted this id through the same lookup, so a miss here can only mean that attach was
    // called without a successful match.
    if (sc->tl_prod == nullptr) panic("tl_pci_attach: impossible");

    // I/O space where a BAR offers it, memory space otherwise.
    int ioreg = -1, memreg = -1;
    // Bit 0 of a PCI base address register is 1 for I/O space and 0 for memory space. Both
    // registers are examined because the two kinds may come in either order.
    if (pci_conf_read(pc, pa->pa_tag, TL_PCI_BAR0) & 1) {
        ioreg = TL_PCI_BAR0;
        if ((pci_conf_read(pc, pa->pa_tag, TL_PCI_BAR1) & 1) == 0) memreg = TL_PCI_BAR1;
    } else {
        memreg = TL_PCI_BAR0;
        if (pci_conf_read(pc, pa->pa_tag, TL_PCI_BAR1) & 1) ioreg = TL_PCI_BAR1;
    }
    // I/O space is tried first, and memory space only if there is no I/O register or mapping it
    // failed. Attach gives up when neither works. Either way the tag and handle land in the same
    // softc fields, so later code need not know which was used.
    if (!(ioreg >= 0 && pci_bar_map(pa, ioreg, PCI_MAPREG_TYPE_IO, 0, &sc->tl_bustag, &sc->tl_bushandle, nullptr,
                                    &sc->tl_regsize) == 0) &&
        !(memreg >= 0 && pci_bar_map(pa, memreg, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT, 0, &sc->tl_bustag,
                                     &sc->tl_bushandle, nullptr, &sc->tl_regsize) == 0)) {
        printf("%s: unable to map device registers\n", name);
        return;
    }
    // From here each early return unmaps the registers. The guards run in reverse order of
    // declaration, so the interrupt is unhooked before the registers its handler reads disappear.
    undo unmap_regs([&] { i386_memio_unmap(sc->tl_bustag, sc->tl_bushandle, sc->tl_regsize); });
    sc->tl_dmatag = pa->pa_dmat;
    // The chip fetches lists and frame data by itself, which needs bus mastering enabled. The
    // other command bits are kept as found.
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);
    printf("%s: %s\n", name, sc->tl_prod->tp_desc);

    // The reset comes before the handler is established and leaves chip interrupts off.
    // IFF_RUNNING is not set yet, so it skips the statistics and the tick callout.
    tl_reset(sc);
    sc->tl_i2c = {sc, tl_i2c_set, tl_i2c_clr, tl_i2c_read};
    for (int i = 0; i < ETHER_ADDR_LEN; ++i) {
        int b = i2c_eeprom_read(&sc->tl_i2c, static_cast<uint8_t>(TL_EEPROM_ENADDR + i));
        // A negative result is a failed read; valid bytes are 0 to 255, hence the int. One bad
        // byte gives up the whole attach, since a partial station address is useless.
        if (b < 0) {
            printf("%s: error reading Ethernet adress\n", name);
            return;
        }
        sc->tl_enaddr[i] = static_cast<uint8_t>(b);
    }
    printf("%s: Ethernet address %s\n", name, ether_sprintf(sc->tl_enaddr));

    if ((sc->tl_if = nic_pci_intr_establish(pa, name, tl_intr, sc, "couldn't")) == nullptr) return;
    undo unhook_intr([&] {
        pci_intr_disestablish(pc, sc->tl_if);
        sc->tl_if = nullptr;
    });

    sc->Rx_list = nullptr;
    sc->Tx_list = nullptr;
    bus_dma_tag* t = sc->tl_dmatag;
    if (t->dmamem_alloc(t, TL_PAGE, PAGE_SIZE, TL_PAGE, &sc->ctrl_segs, 1, &sc->ctrl_nsegs, BUS_DMA_NOWAIT) != 0) {
        sc->ctrl_nsegs = 0;
        printf("%s: can't allocate DMA memory for lists\n", name);
        return;
    }
    if (t->dmamem_map(t, &sc->ctrl_segs, sc->ctrl_nsegs, TL_PAGE, &sc->ctrl, BUS_DMA_NOWAIT | BUS_DMA_COHERENT) != 0) {
        // The segments were allocated but not mapped, and no guard covers them, so this path frees
        // them by hand. After this block nothing in attach can fail.
        t->dmamem_free(t, &sc->ctrl_segs, sc->ctrl_nsegs);
        sc->ctrl_nsegs = 0;
        printf("%s: can't allocate DMA memory for lists\n", name);
        return;
    }

    sc->tl_sdhook = shutdownhook_establish(tl_shutdown, sc);
    sc->tl_mii.mii_ifp = ifp;
    sc->tl_mii.mii_readreg = tl_mii_readreg;
    sc->tl_mii.mii_writereg = tl_mii_writereg;
    sc->tl_mii.mii_statchg = tl_mii_statchg;
    ifmedia* ifm = &sc->tl_mii.mii_media;
    ifmedia_init(ifm, IFM_IMASK, tl_mediachange, tl_mediastatus);
    mii_attach(&sc->sc_dev, &sc->tl_mii, static_cast<int>(0xffffffff), -1, -1, 0);
    // Without a PHY the media list would be empty, so a "none" medium is added and selected to
    // give the media ioctls a current entry. With a PHY, autonegotiation is the default.
    if (sc->tl_mii.mii_phys.first == nullptr) {
        ifmedia_add(ifm, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(ifm, IFM_ETHER | IFM_NONE);
    } else {
        ifmedia_set(ifm, IFM_ETHER | IFM_AUTO);
    }

    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_SIMPLEX | IFF_NOTRAILERS | IFF_MULTICAST);
    ifp->if_ioctl = tl_ioctl;
    ifp->if_start = tl_start;
    ifp->if_watchdog = tl_watchdog;
    ifp->if_init = tl_init;
    ifp->if_stop = tl_stop;
    ifp->if_timer = 0;
    if (ifp->if_snd.ifq_maxlen == 0) ifp->if_snd.ifq_maxlen = ifqmaxlen;
    if_attach(ifp);
    ether_ifattach(ifp, sc->tl_enaddr);
    // Attach has succeeded: both guards are disarmed, and the mapping and the handler live on with
    // the interface.
    unmap_regs.keep();
    unhook_intr.keep();
}

void tl_shutdown(void* arg) {
    auto* sc = static_cast<tl_softc*>(arg);
    // Shutdown hooks do not arrive at IPL_NET by themselves, while tl_stop asserts it.
    spl_guard s(IPL_NET);
    tl_stop(tl_ifp(sc), 1);
}

// ---- Reset and statistics.

void tl_reset(tl_softc* sc) {
    // The counters are collected before the reset so that what they hold is not lost. The tick is
    // stopped first, as it would go on polling a chip in reset; tl_init starts it again.
    if (if_flags_of(tl_ifp(sc)) & IFF_RUNNING) {
        callout_stop(&sc->tl_tick_ch);
        tl_read_stats(sc);
    }
    cmd(sc, bus_space_read_4(sc->tl_bustag, sc->tl_bushandle, TL_HOST_CMD) | HOST_CMD_Ad_Rst);
    // delay counts microseconds, so this is a busy wait of a tenth of a second, as is the one at
    // the end.
    delay(100000);
    cmd(sc, HOST_CMD_IntOff);
    // Clears the station address registers and both hash words, one 32-bit word at a time. tl_init
    // therefore has to write the address and the filter again after each reset.
    for (uint32_t r = TL_INT_AREG0; r <= TL_INT_HASH2; r += 4) tl_intreg_write(sc, r, 0);
    tl_intreg_write(sc, TL_INT_NET_CONFIG, TL_NET_CONFIG_RESET);
    cmd(sc, TL_CMD_RESET_DONE);
    cmd(sc, TL_CMD_RESET_LDTMR);
    sio_set(sc, TL_SIO_NMRST);
    delay(100000);
    sc->tl_mii.mii_media_status &= ~IFM_ACTIVE;
}

// Each register packs several counters, split by shifts and masks: a transmit word of 0x02000064
// is 2 underruns and a frame count of 100. The values are added to running totals, so each read is
// taken as the count since the one before. Callers are the tick, the statistics interrupt, stop
// and reset.
void tl_read_stats(tl_softc* sc) {
    ifnet* ifp = tl_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    uint32_t tx = tl_intreg_read(sc, TL_INT_STATS_TX);
    uint32_t rx = tl_intreg_read(sc, TL_INT_STATS_RX);
    uint32_t ferr = tl_intreg_read(sc, TL_INT_STATS_FERR);
    uint32_t coll = tl_intreg_read(sc, TL_INT_STATS_COLL);
    uint32_t misc = tl_intreg_read(sc, TL_INT_STATS_MISC);
    uint32_t tx_under = tx >> 24, rx_over = rx >> 24;
    ifp->if_data.ifi_opackets += tx & 0xffffff;
    ifp->if_data.ifi_ipackets += rx & 0xffffff;
    // Output errors are the sum of underruns, late collisions, excessive collisions and carrier
    // losses. Deferred frames have their own counter below and do not count as errors.
    ifp->if_data.ifi_oerrors += tx_under + (misc & 0xff) + ((misc >> 8) & 0xff) + ((misc >> 16) & 0xff);
    ifp->if_data.ifi_collisions += (coll & 0xffff) + (coll >> 16);
    ifp->if_data.ifi_ierrors += rx_over + ((ferr >> 16) & 0xff) + (ferr >> 24);
    if (rx_over != 0) printf("%s: receiver ring buffer overrun\n", name);
    if (tx_under != 0) printf("%s: transmit buffer underrun\n", name);
    sc->ierr_overr += rx_over;
    sc->ierr_code += ferr >> 24;
    sc->ierr_crc += (ferr >> 16) & 0xff;
    sc->oerr_underr += tx_under;
    sc->oerr_deferred += ferr & 0xffff;
    sc->oerr_coll += coll >> 16;
    sc->oerr_multicoll += coll & 0xffff;
    sc->oerr_exesscoll += (misc >> 8) & 0xff;
    sc->oerr_latecoll += misc & 0xff;
    sc->oerr_carrloss += (misc >> 16) & 0xff;
}

// ---- The filter.

int tl_multicast_hash(const uint8_t* a) {
    // The 48 address bits are cut into eight groups of 6, which are XORed into a number from 0 to
    // 63. For 01:00:5e:00:00:01 the nonzero groups are 0x01, 0x1e, 0x01 and 0x10, giving 0x0e, bit
    // 14 of the filter.
    uint64_t v = 0;
    for (int i = 0; i < ETHER_ADDR_LEN; ++i) v = v << 8 | a[i];
    int h = 0;
    for (int f = 0; f < 8; ++f) h ^= static_cast<int>((v >> (6 * f)) & 0x3f);
    return h;
}

void tl_addr_filter(tl_softc* sc) {
    ifnet* ifp = tl_ifp(sc);
    uint32_t hash[2] = {0, 0};
    // The flag is cleared first and set again only if a range turns up, so it follows the current
    // list even after a range has been removed.
    if_flags_clear(ifp, IFF_ALLMULTI);
    for (ether_multi* enm = sc->tl_ec.ec_multiaddrs.first; enm != nullptr; enm = enm->enm_list.next) {
        // Differing low and high addresses mean a range, which the hash cannot express member by
        // member. All 64 bits are set instead, and the rest of the list no longer matters.
        if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
            hash[0] = hash[1] = 0xffffffff;
            if_flags_set(ifp, IFF_ALLMULTI);
            break;
        }
        int h = tl_multicast_hash(enm->enm_addrlo);
        // The hash selects one of two 32-bit words and a bit in it: 45 is bit 13 of hash[1].
        // Different addresses can share a bit, so the filter may let through groups nobody joined.
        hash[h / 32] |= 1u << (h & 31);
    }
    tl_intreg_write(sc, TL_INT_HASH1, hash[0]);
    tl_intreg_write(sc, TL_INT_HASH2, hash[1]);
}

// ---- The MII lines of the serial I/O byte.

void tl_mii_sync(tl_softc* sc) {
    // With the output driver off the data line floats to its pull-up, so the 32 clocks carry ones.
    // That is the MII preamble, which brings the PHY to the start of a frame.
    sio_clr(sc, TL_SIO_MTXEN);
    for (int i = 0; i < 32; ++i) {
        sio_clr(sc, TL_SIO_MCLK);
        sio_set(sc, TL_SIO_MCLK);
    }
}

// Sends the low nbits of data, highest bit first: data 2 with nbits 2 goes out as 1, then 0. The
// data line changes while the clock is low and is stable when it rises, which is when the PHY
// samples it. The output driver stays on for the caller to release.
void tl_mii_sendbits(tl_softc* sc, uint32_t data, int nbits) {
    sio_set(sc, TL_SIO_MTXEN);
    for (int i = nbits - 1; i >= 0; --i) {
        sio_clr(sc, TL_SIO_MCLK);
        (void)tl_intreg_read_byte(sc, TL_INT_NET_SIO);
        if ((data >> i) & 1) sio_set(sc, TL_SIO_MDATA);
        else sio_clr(sc, TL_SIO_MDATA);
        sio_set(sc, TL_SIO_MCLK);
        (void)tl_intreg_read_byte(sc, TL_INT_NET_SIO);
    }
}

int tl_mii_readreg(device* self, int phy, int reg) {
    auto* sc = reinterpret_cast<tl_softc*>(self);
    tl_mii_sync(sc);
    // The frame is start 01, opcode 10 for a read, then five bits each of PHY and register number.
    // Higher bits of either number are not sent.
    tl_mii_sendbits(sc, 1, 2);
    tl_mii_sendbits(sc, 2, 2);
    tl_mii_sendbits(sc, static_cast<uint32_t>(phy), 5);
    tl_mii_sendbits(sc, static_cast<uint32_t>(reg), 5);
    // The driver lets go of the data line before the turnaround, because from there on the PHY
    // drives it.
    sio_clr(sc, TL_SIO_MTXEN);
    sio_clr(sc, TL_SIO_MCLK);
    sio_set(sc, TL_SIO_MCLK);
    sio_clr(sc, TL_SIO_MCLK);
    // The PHY drives the turnaround's second bit low; high means nobody answered.
    bool absent = (tl_intreg_read_byte(sc, TL_INT_NET_SIO) & TL_SIO_MDATA) != 0;
    uint32_t val = 0;
    // The 16 clocks run even when no PHY answered, so that the frame is completed on the wire. The
    // bits arrive highest first and are shifted in from the right.
    for (int i = 0; i < 16; ++i) {
        sio_set(sc, TL_SIO_MCLK);
        sio_clr(sc, TL_SIO_MCLK);
        if (!absent) val = val << 1 | ((tl_intreg_read_byte(sc, TL_INT_NET_SIO) & TL_SIO_MDATA) ? 1 : 0);
    }
    sio_set(sc, TL_SIO_MCLK);
    sio_clr(sc, TL_SIO_MCLK);
    sio_set(sc, TL_SIO_MCLK);
    // A missing PHY reads as 0, not as the all-ones value that an undriven line would give.
    return absent ? 0 : static_cast<int>(val);
}

void tl_mii_writereg(device* self, int phy, int reg, int val) {
    auto* sc = reinterpret_cast<tl_softc*>(self);
    tl_mii_sync(sc);
    tl_mii_sendbits(sc, 1, 2);
    // Opcode 01 makes this a write. The driver keeps the line throughout, so it sends the
    // turnaround 10 itself and then the 16 data bits.
    tl_mii_sendbits(sc, 1, 2);
    tl_mii_sendbits(sc, static_cast<uint32_t>(phy), 5);
    tl_mii_sendbits(sc, static_cast<uint32_t>(reg), 5);
    tl_mii_sendbits(sc, 2, 2);
    tl_mii_sendbits(sc, static_cast<uint32_t>(val) & 0xffff, 16);
    sio_clr(sc, TL_SIO_MCLK);
    sio_set(sc, TL_SIO_MCLK);
}

// Brings the chip's duplex setting in line with what the PHY negotiated, changing just that bit so
// the promiscuous and other command bits survive.
void tl_mii_statchg(device* self) {
    auto* sc = reinterpret_cast<tl_softc*>(self);
    uint8_t netcmd = tl_intreg_read_byte(sc, TL_INT_NET_CMD);
    if (sc->tl_mii.mii_media_active & IFM_FDX) netcmd |= TL_CMD_DUPLEX;
    else netcmd = static_cast<uint8_t>(netcmd & ~TL_CMD_DUPLEX);
    tl_intreg_write_byte(sc, TL_INT_NET_CMD, netcmd);
}

// ---- The EEPROM lines of the serial I/O byte.

void tl_i2c_set(void* arg, int line) {
    uint8_t bit = tl_i2c_bit(line);
    if (bit == 0) {
        printf("tl_i2c_set: unknown bit %d\n", line);
        return;
    }
    sio_set(static_cast<tl_softc*>(arg), bit);
}

void tl_i2c_clr(void* arg, int line) {
    uint8_t bit = tl_i2c_bit(line);
    if (bit == 0) {
        printf("tl_i2c_clr: unknown bit %d\n", line);
        return;
    }
    sio_clr(static_cast<tl_softc*>(arg), bit);
}

int tl_i2c_read(void* arg, int line) {
    uint8_t bit = tl_i2c_bit(line);
    if (bit == 0) {
        printf("tl_i2c_read: unknown bit %d\n", line);
        return -1;
    }
    // The bit is returned in place, so a high line gives the mask value and not 1; -1 is kept for
    // an unknown line.
    return tl_intreg_read_byte(static_cast<tl_softc*>(arg), TL_INT_NET_SIO) & bit;
}

// ---- Media, callouts, ioctl and the watchdog.

int tl_mediachange(ifnet* ifp) {
    // A new medium is applied by a full init, which ends in mii_media_change. On an interface that
    // is down the choice just waits for the next init.
    if (if_flags_of(ifp) & IFF_UP) (void)tl_init(ifp);
    return 0;
}

void tl_mediastatus(ifnet* ifp, ifmediareq* req) {
    tl_softc* sc = tl_of(ifp);
    mii_media_report(&sc->tl_mii, req);
}

void tl_ticks(void* arg) {
    auto* sc = static_cast<tl_softc*>(arg);
    spl_guard s(IPL_NET);
    tl_read_stats(sc);
    mii_periodic_tick(&sc->tl_mii);
    // The tick rearms itself, once a second. It runs until tl_stop or tl_reset removes it, and
    // both do so at IPL_NET.
    callout_reset(&sc->tl_tick_ch, hz, tl_ticks, sc);
}

void tl_restart(void* arg) {
    auto* sc = static_cast<tl_softc*>(arg);
    (void)tl_init(tl_ifp(sc));
}

// Process context; runs at IPL_NET.
int tl_ioctl(ifnet* ifp, uint32_t command, void* data) {
    tl_softc* sc = tl_of(ifp);
    spl_guard s(IPL_NET);
    int error;
    switch (command) {
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA:
        error = ifmedia_ioctl(ifp, static_cast<ifreq*>(data), &sc->tl_mii.mii_media, command);
        break;
    default:
        error = ether_ioctl(ifp, command, data);
        // ENETRESET from ether_ioctl reports a changed multicast list. Rewriting the hash
        // registers is enough, so the chip keeps running and the caller sees success.
        if (error == ENETRESET) {
            tl_addr_filter(sc);
            error = 0;
        }
        break;
    }
    return error;
}

void tl_watchdog(ifnet* ifp) {
    // The timer is armed by tl_start and cleared when the last transmit completes, so its expiry
    // means that frames got stuck. The init that follows drops them along with the lists.
    if ((if_flags_of(ifp) & IFF_RUNNING) == 0) return;
    printf("%s: device timeout\n", tl_of(ifp)->sc_dev.dev_name);
    ++ifp->if_data.ifi_oerrors;
    (void)tl_init(ifp);
}

// ---- Init and stop.

// Raises to IPL_NET itself.
int tl_init(ifnet* ifp) {
    tl_softc* sc = tl_of(ifp);
    spl_guard s(IPL_NET);
    bus_dma_tag* t = sc->tl_dmatag;
    // Old lists go before new ones are made, so init may be called on a running interface. On a
    // stopped one tl_stop returns at once and the reset alone does the work.
    tl_stop(ifp, 1);
    tl_reset(sc);
    // An interface marked down ends here, stopped and reset, and that counts as success.
    if ((if_flags_of(ifp) & IFF_UP) == 0) return 0;

    tl_intreg_write_byte(sc, TL_INT_NET_CMD,
                         (if_flags_of(ifp) & IFF_PROMISC) ? uint8_t(TL_NETCMD_INIT | TL_CMD_CAF) : TL_NETCMD_INIT);
    tl_intreg_write_byte(sc, TL_INT_LERR, 0);
    tl_intreg_write_byte(sc, TL_INT_MAXRX, 8);
    const auto* lla = reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl));
    // The address comes from the interface's link-level address and not from the EEPROM copy, so
    // the one in use by the stack is the one the chip filters on.
    for (int i = 0; i < ETHER_ADDR_LEN; ++i) tl_intreg_write_byte(sc, TL_INT_AREG0 + i, lla[i]);
    tl_addr_filter(sc);

    // M_ZERO matters: tl_release_lists tells by null pointers how far a failed init got.
    sc->Rx_list = static_cast<tl_chain*>(malloc(sizeof(tl_chain) * TL_NBUF, M_DEVBUF, M_NOWAIT | M_ZERO));
    sc->Tx_list = static_cast<tl_chain*>(malloc(sizeof(tl_chain) * TL_NBUF, M_DEVBUF, M_NOWAIT | M_ZERO));
    if (sc->Rx_list == nullptr || sc->Tx_list == nullptr) return tl_init_fail(sc, "out of memory for lists", ENOMEM);

    int error;
    if ((error = t->dmamap_create(t, TL_RXLISTS_LEN, 1, TL_RXLISTS_LEN, 0, BUS_DMA_NOWAIT, &sc->Rx_dmamap)) != 0 ||
        (error = t->dmamap_create(t, TL_TXLISTS_LEN, 1, TL_TXLISTS_LEN, 0, BUS_DMA_NOWAIT, &sc->Tx_dmamap)) != 0 ||
        (error = t->dmamap_create(t, TL_PAD_LEN, 1, TL_PAD_LEN, 0, BUS_DMA_NOWAIT, &sc->null_dmamap)) != 0)
        return tl_init_fail(sc, "can't allocate DMA maps for lists", error);

    memset(sc->ctrl, 0, TL_PAGE);
    auto* page = static_cast<char*>(sc->ctrl);
    sc->hw_Rx_list = page + TL_RXLISTS_OFF;
    sc->hw_Tx_list = page + TL_TXLISTS_OFF;
    // Each map was created for one segment, so each region is contiguous for the bus. That lets
    // the loop below compute a list's bus address as the region's start plus i times the list
    // size.
    struct {
        bus_dmamap_t map;
        uint32_t off, len;
    } loads[] = {{sc->Rx_dmamap, TL_RXLISTS_OFF, TL_RXLISTS_LEN},
                 {sc->Tx_dmamap, TL_TXLISTS_OFF, TL_TXLISTS_LEN},
                 {sc->null_dmamap, TL_PAD_OFF, TL_PAD_LEN}};
    for (auto& l : loads)
        if ((error = t->dmamap_load(t, l.map, page + l.off, l.len, nullptr, BUS_DMA_NOWAIT)) != 0)
            return tl_init_fail(sc, "can't DMA map DMA memory for lists", error);

    for (int i = 0; i < TL_NBUF; ++i) {
        tl_chain* rc = &sc->Rx_list[i];
        tl_chain* tc = &sc->Tx_list[i];
        if ((error = t->dmamap_create(t, MCLBYTES, 1, MCLBYTES, 0, BUS_DMA_NOWAIT, &rc->map)) != 0 ||
            (error = t->dmamap_create(t, MCLBYTES, TL_NSEG, MCLBYTES, 0, BUS_DMA_NOWAIT, &tc->map)) != 0)
            return tl_init_fail(sc, "can't allocate DMA maps for mbufs", error);
        rc->hw = static_cast<tl_Rx_list*>(sc->hw_Rx_list) + i;
        rc->hw_addr = sc->Rx_dmamap->dm_segs[0].ds_addr + uint32_t(i * sizeof(tl_Rx_list));
        tc->hw = static_cast<tl_Tx_list*>(sc->hw_Tx_list) + i;
        tc->hw_addr = sc->Tx_dmamap->dm_segs[0].ds_addr + uint32_t(i * sizeof(tl_Tx_list));
        // The hw pointer and its bus address must be set first, since this arms the list through
        // them. A null old packet means there is nothing to fall back on, so running out of
        // clusters fails the init.
        if (tl_add_RxBuff(sc, rc, nullptr) == 0) return tl_init_fail(sc, "out of mbuf for receive list", ENOMEM);
        if (i > 0) {
            sc->Rx_list[i - 1].next = rc;
            sc->Tx_list[i - 1].next = tc;
            // The previous receive list can be linked only now that this one's bus address is
            // known. Transmit lists get no hardware link here; tl_start writes it when it appends
            // to a busy queue.
            rx_list(&sc->Rx_list[i - 1])->fwd = rc->hw_addr;
        }
    }
    rx_list(&sc->Rx_list[TL_NBUF - 1])->fwd = 0;
    tx_list(&sc->Tx_list[TL_NBUF - 1])->fwd = 0;
    sc->Rx_list[TL_NBUF - 1].next = nullptr;
    sc->Tx_list[TL_NBUF - 1].next = nullptr;
    sc->active_Rx = &sc->Rx_list[0];
    sc->last_Rx = &sc->Rx_list[TL_NBUF - 1];
    // At the start the transmit chains are all on the free list. A null active_Tx also tells
    // tl_start that the chip is idle and must be started.
    sc->active_Tx = sc->last_Tx = nullptr;
    sc->Free_Tx = &sc->Tx_list[0];

    // The CPU's writes to the page have to be visible to the chip before it learns the address of
    // the first list.
    lists_sync(sc, sc->Rx_dmamap, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    lists_sync(sc, sc->Tx_dmamap, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    lists_sync(sc, sc->null_dmamap, BUS_DMASYNC_PREWRITE);
    (void)mii_media_change(&sc->tl_mii);
    callout_reset(&sc->tl_tick_ch, hz, tl_ticks, sc);
    bus_space_write_4(sc->tl_bustag, sc->tl_bushandle, TL_HOST_CH_PARM, sc->active_Rx->hw_addr);
    cmd(sc, TL_CMD_START_RX);
    // The flag is set last. Until then tl_start refuses to run and tl_intr only acknowledges the
    // list interrupts, so neither meets half-built lists.
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
    return 0;
}

void tl_stop(ifnet* ifp, int) {
    spl_assert(IPL_NET);
    tl_softc* sc = tl_of(ifp);
    // Not running means there are no lists to release: a failed init has already cleaned up after
    // itself.
    if ((if_flags_of(ifp) & IFF_RUNNING) == 0) return;
    cmd(sc, HOST_CMD_IntOff);
    cmd(sc, TL_CMD_STOP_RX);
    cmd(sc, TL_CMD_STOP_TX);
    // Both channels get a tenth of a second to finish before the buffers are freed below; memory
    // released while a transfer is under way could be overwritten by the chip.
    delay(100000);
    callout_stop(&sc->tl_tick_ch);
    tl_read_stats(sc);
    mii_stop_all(&sc->tl_mii);
    tl_release_lists(sc);
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
    ifp->if_timer = 0;
    sc->tl_mii.mii_media_status &= ~IFM_ACTIVE;
}

// ---- Transmit. IPL_NET.

void tl_start(ifnet* ifp) {
    spl_assert(IPL_NET);
    tl_softc* sc = tl_of(ifp);
    bus_dma_tag* t = sc->tl_dmatag;
    // Both flags are tested at once: the interface must be running and must not have exhausted its
    // transmit chains.
    if ((if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
    for (;;) {
        if (sc->Free_Tx == nullptr) {
            // IFF_OACTIVE keeps further calls out until tl_txdone has returned a chain. The check
            // comes before the dequeue, so a frame is not taken off the queue without a place to
            // go.
            if_flags_set(ifp, IFF_OACTIVE);
            return;
        }
        mbuf* m0 = IF_DEQUEUE(&ifp->if_snd);
        if (m0 == nullptr) return;
        tl_chain* c = sc->Free_Tx;
        tl_Tx_list* l = tx_list(c);
        memset(l, 0, sizeof *l);
        bus_dmamap_t map = c->map;
        // A frame larger than MCLBYTES is refused without trying the map, and with a copy
        // impossible too it is dropped and counted below.
        int error = m0->m_pkthdr.len > MCLBYTES ? EFBIG : t->dmamap_load_mbuf(t, map, m0, BUS_DMA_WRITE | BUS_DMA_NOWAIT);
        // A short frame needs a segment for its padding: with all ten taken, a copy.
        if (error == 0 && m0->m_pkthdr.len < TL_MIN_FRAMELEN && map->dm_nsegs == TL_NSEG) {
            t->dmamap_unload(t, map);
            error = EFBIG;
        }
        if (error != 0) {
            // Too many fragments are cured by a copy, after which the same map describes the new
            // mbuf. The original is freed whether or not the copy succeeded.
            mbuf* copy = m0->m_pkthdr.len <= MCLBYTES ? nic_tx_copy(t, map, sc->sc_dev.dev_name, m0, false) : nullptr;
            m_freem(m0);
            if (copy == nullptr) {
                ++ifp->if_data.ifi_oerrors;
                return;                    // the chain stays free
            }
            m0 = copy;
            ++sc->oerr_mcopy;
        }
        // The chain leaves the free list only once its map is loaded, so the failure above has
        // nothing to put back.
        sc->Free_Tx = c->next;
        c->next = nullptr;
        c->m = m0;
        int len = m0->m_pkthdr.len;
        int nseg = map->dm_nsegs;
        for (int seg = 0; seg < nseg; ++seg) {
            l->seg[seg].data_count = map->dm_segs[seg].ds_len;
            l->seg[seg].data_addr = map->dm_segs[seg].ds_addr;
        }
        bus_dmamap_sync(t, map, 0, map->dm_mapsize, BUS_DMASYNC_PREWRITE);
        if (len < TL_MIN_FRAMELEN) {
            // A 42-byte ARP frame gets an extra segment of 18 zeros and goes out as 60 bytes.
            // Index nseg is in range because a short frame that used each segment was replaced by
            // a copy above.
            l->seg[nseg].data_count = static_cast<uint32_t>(TL_MIN_FRAMELEN - len);
            l->seg[nseg].data_addr = sc->null_dmamap->dm_segs[0].ds_addr;
            ++nseg;
            len = TL_MIN_FRAMELEN;
        }
        // The end mark shares the word with the byte count, so it is ORed in after the padding has
        // settled which segment is last.
        l->seg[nseg - 1].data_count |= TL_LAST_SEG;
        l->size = static_cast<uint16_t>(len);
        l->stat = TL_CSTAT_READY;
        if (sc->active_Tx != nullptr) {
            // The chip is already working through the queue, so the new list is just linked behind
            // the last one. If the chip passed that list's end before the link was written, the
            // TxEOC case of tl_intr restarts it at active_Tx.
            tx_list(sc->last_Tx)->fwd = c->hw_addr;
            lists_sync(sc, sc->Tx_dmamap, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
            sc->last_Tx->next = c;
            sc->last_Tx = c;
        } else {
            sc->active_Tx = sc->last_Tx = c;
            lists_sync(sc, sc->Tx_dmamap, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
            // The address goes in before the go command, which starts the channel at whatever this
            // register holds.
            bus_space_write_4(sc->tl_bustag, sc->tl_bushandle, TL_HOST_CH_PARM, c->hw_addr);
            cmd(sc, HOST_CMD_GO);
        }
        // The mbuf is still valid although the chip has it: it is freed only by tl_txdone, and
        // IPL_NET holds off that interrupt.
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
        ifp->if_timer = TL_TX_TIMEOUT;
    }
}

// ---- Receive buffers. IPL_NET.

// Puts a fresh cluster into the chain and arms its list: 1. Without a fresh one the old
// packet stays, loaded and armed again: 0; with no old packet either, the chain has none: 0.
int tl_add_RxBuff(tl_softc* sc, tl_chain* c, mbuf* oldm) {
    bus_dma_tag* t = sc->tl_dmatag;
    // On a return of 1 the old mbuf, if there was one, belongs to the caller; on 0 with an old
    // mbuf it still belongs to the chain and must not be touched.
    mbuf* m = nic_rx_cluster();
    if (m == nullptr) {
        if (oldm == nullptr) return 0;
        c->m = oldm;
        tl_rx_arm(sc, c);
        return 0;
    }
    // The old mapping is undone only when a replacement is in hand, because a map holds one buffer
    // at a time.
    if (oldm != nullptr) t->dmamap_unload(t, c->map);
    c->m = m;
    int error = t->dmamap_load(t, c->map, m->m_ext.ext_buf, MCLBYTES, nullptr, BUS_DMA_READ | BUS_DMA_NOWAIT);
    if (error != 0) {
        printf("%s: bus_dmamap_load() failed (error %d) for tl_add_RxBuff\n", sc->sc_dev.dev_name, error);
        printf("size %d (%d)\n", m->m_pkthdr.len, MCLBYTES);
        m_freem(m);
        c->m = nullptr;
        if (oldm == nullptr) return 0;
        // The old buffer goes back in: the chain never returns to the chip without one.
        if (t->dmamap_load(t, c->map, oldm->m_ext.ext_buf, MCLBYTES, nullptr, BUS_DMA_READ | BUS_DMA_NOWAIT) != 0)
            panic("tl_add_RxBuff");
        c->m = oldm;
        tl_rx_arm(sc, c);
        return 0;
    }
    tl_rx_arm(sc, c);
    return 1;
}

// ---- The interrupt. IPL_NET: 1 when the chip interrupted.

namespace {

int tl_rxeof(tl_softc* sc, uint32_t type) {
    ifnet* ifp = tl_ifp(sc);
    bus_dma_tag* t = sc->tl_dmatag;
    lists_sync(sc, sc->Rx_dmamap, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    int n = 0;
    // Each chain at most once: a re-queued one is the chip's again.
    while (n < TL_NBUF && sc->active_Rx != nullptr && (rx_list(sc->active_Rx)->stat & TL_CSTAT_CPLT)) {
        ++n;
        tl_chain* c = sc->active_Rx;
        sc->active_Rx = c->next;
        mbuf* m = c->m;
        bus_dmamap_sync(t, c->map, 0, c->map->dm_mapsize, BUS_DMASYNC_POSTREAD);
        // The size is saved now, because rearming the list overwrites it with the buffer length.
        uint32_t size = rx_list(c)->size;
        // A size the buffer cannot hold or no frame can have is an input error.
        if (size < ETHER_HDR_LEN || size > TL_RXBUF_LEN) {
            ++ifp->if_data.ifi_ierrors;
            // The buffer is still mapped, so it is simply armed again; no new cluster is spent on
            // a bad frame.
            tl_rx_arm(sc, c);
            m = nullptr;
        } else if (tl_add_RxBuff(sc, c, m) == 0) {
            ++sc->ierr_nomem;
            ++ifp->if_data.ifi_ierrors;
            m = nullptr;                   // kept in the chain
        }
        c->next = nullptr;
        rx_list(c)->fwd = 0;
        // An empty queue here means that c was the only chain and is also last_Rx. Linking through
        // last_Rx would then make c its own successor, so c just becomes the head.
        if (sc->active_Rx == nullptr) {
            sc->active_Rx = c;
        } else {
            // The chain goes to the tail with a null end, so the queue is a line that keeps moving
            // and not a ring. Chip link and driver link are set together and must agree.
            rx_list(sc->last_Rx)->fwd = c->hw_addr;
            sc->last_Rx->next = c;
        }
        sc->last_Rx = c;
        if (m != nullptr) {
            m->m_pkthdr.rcvif = ifp;
            m->m_pkthdr.len = m->m_len = static_cast<int>(size);
            // The tap has to come before if_input, which takes over the mbuf.
            if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
            ++ifp->if_data.ifi_ipackets;
            ifp->if_input(ifp, m);
        }
    }
    lists_sync(sc, sc->Rx_dmamap, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    // The chip announced a frame but the head list is not complete, so driver and chip disagree
    // about the position. Restarting builds both sides afresh.
    if (n == 0) {
        printf("%s: EOF intr without anything to read !\n", sc->sc_dev.dev_name);
        return tl_restart_later(sc);
    }
    return tl_ack(sc, type, n);
}

int tl_txdone(tl_softc* sc) {
    ifnet* ifp = tl_ifp(sc);
    bus_dma_tag* t = sc->tl_dmatag;
    lists_sync(sc, sc->Tx_dmamap, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    int n = 0;
    // Completed lists are taken from the head in the order they were queued; the first unfinished
    // one ends the walk.
    while (n < TL_NBUF && sc->active_Tx != nullptr && (tx_list(sc->active_Tx)->stat & TL_CSTAT_CPLT)) {
        ++n;
        tl_chain* c = sc->active_Tx;
        tx_list(c)->stat = 0;
        nic_tx_done(t, c->map, &c->m);
        sc->active_Tx = c->next;
        // last_Tx must not keep pointing at a chain that is now free. With both null, the next
        // tl_start takes its start-the-chip branch.
        if (sc->active_Tx == nullptr) sc->last_Tx = nullptr;
        c->next = sc->Free_Tx;
        sc->Free_Tx = c;
        ++ifp->if_data.ifi_opackets;
    }
    lists_sync(sc, sc->Tx_dmamap, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    // Any freed chain is enough to let tl_start in again; the caller then restarts the queue.
    if (n != 0) if_flags_clear(ifp, IFF_OACTIVE);
    return n;
}

}  // namespace

int tl_intr(void* arg) {
    auto* sc = static_cast<tl_softc*>(arg);
    ifnet* ifp = tl_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    uint32_t v = bus_space_read_4(sc->tl_bustag, sc->tl_bushandle, TL_HOST_INT);
    uint32_t type = v & TL_INTR_MASK;
    // No interrupt type means that another device on the line interrupted; 0 lets its handler have
    // a turn.
    if (type == 0) return 0;
    cmd(sc, HOST_CMD_IntOff);
    // Nothing runs on lists a failed init did not make.
    if ((if_flags_of(ifp) & IFF_RUNNING) == 0 && type != TL_INTR_Adc && type != TL_INTR_Stat)
        return tl_ack(sc, type, 0);
    switch (type) {
    case TL_INTR_RxEOF: return tl_rxeof(sc, type);
    case TL_INTR_RxEOC:
        lists_sync(sc, sc->Rx_dmamap, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        // The chip has run off the end of its receive lists. It is pointed at active_Rx, the
        // oldest chain the driver has not yet handled, and the acknowledgement sets it going
        // again.
        bus_space_write_4(sc->tl_bustag, sc->tl_bushandle, TL_HOST_CH_PARM, sc->active_Rx->hw_addr);
        cmd(sc, type | TL_CMD_ACK_RXEOC);
        return 1;
    case TL_INTR_TxEOF:
    case TL_INTR_TxEOC: {
        // Finished chains are reclaimed for both types before anything is restarted, so active_Tx
        // then names the first frame not yet sent.
        int n = tl_txdone(sc);
        if (type == TL_INTR_TxEOC) {
            cmd(sc, TL_CMD_ACK_TXEOC);
            // The chip stopped at the end of its list, but frames were linked on too late for it
            // to see. It is started again at the first of them.
            if (sc->active_Tx != nullptr) {
                bus_space_write_4(sc->tl_bustag, sc->tl_bushandle, TL_HOST_CH_PARM, sc->active_Tx->hw_addr);
                cmd(sc, HOST_CMD_GO);
            }
        }
        // The watchdog is disarmed only when nothing is outstanding. This precedes tl_start, which
        // arms it again if it queues a frame.
        if (sc->active_Tx == nullptr) ifp->if_timer = 0;
        if (ifp->if_snd.ifq_head != nullptr) tl_start(ifp);
        // An end of channel was acknowledged above, so going on to tl_ack would acknowledge it
        // twice.
        if (type == TL_INTR_TxEOC) return 1;
        // No list was complete, so there is no count to acknowledge; interrupts are only turned
        // back on.
        if (n == 0) {
            cmd(sc, HOST_CMD_IntOn);
            return 0;
        }
        return tl_ack(sc, type, n);
    }
    case TL_INTR_Stat:
        tl_read_stats(sc);
        return tl_ack(sc, type, 1);
    case TL_INTR_Adc:
        // A nonzero vector marks an adapter check, after which the chip needs a reset. With a zero
        // vector the same type reports a network status change, which is printed and acknowledged
        // without a restart.
        if (uint32_t vec = v & TL_INTVEC_MASK; vec != 0) {
            // The channel parameter is read before the restart, since the reset may change what it
            // holds.
            uint32_t ch = bus_space_read_4(sc->tl_bustag, sc->tl_bushandle, TL_HOST_CH_PARM);
            printf("%s: check condition, intvect=0x%x, ch_param=0x%x\n", name, vec, ch);
            return tl_restart_later(sc);
        } else {
            uint8_t netsts = tl_intreg_read_byte(sc, TL_INT_NET_STS);
            printf("%s: network status, NetSts=%x\n", name, netsts);
            tl_intreg_write_byte(sc, TL_INT_NET_STS, netsts);
        }
        return tl_ack(sc, type, 1);
    default:
        printf("%s: unhandled interrupt code %x!\n", name, type);
        return tl_ack(sc, type, 1);
    }
}
