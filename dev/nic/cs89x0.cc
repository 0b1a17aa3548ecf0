// The cs core: the PacketPage primitives, the EEPROM, the reset, attach and the EEPROM
// parameters, the programming of a freshly reset chip, the receive filter and the
// interface, media, shutdown, power and activation entries. See cs89x0var.h.
//
// Rules:
// - Attach runs during autoconfiguration; a failed step prints one line and, once the
//   interface exists, cs_attach_cleanup undoes it.
// - Everything else runs at IPL_NET; init, the ioctl, the power hook and activation raise
//   to it themselves.
#include "dev/nic/cs89x0var.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/mii/mii_deps.h"
#include "net/if_var.h"
#include "sys/errno.h"

namespace {

// Relies on cs_attach having stored the softc in if_softc, which it does before if_attach makes
// the interface reachable.
cs_softc* cs_of(ifnet* ifp) { return static_cast<cs_softc*>(ifp->if_softc); }

// Used only when the caller of cs_attach passes no media list. cs_get_default_media can select any
// of these four words, so an entry removed here would leave that choice without a match.
constexpr uint32_t cs_default_media[] = {
    IFM_ETHER | IFM_10_2, IFM_ETHER | IFM_10_5, IFM_ETHER | IFM_10_T, IFM_ETHER | IFM_10_T | IFM_FDX,
};

// A read followed by a write, not one atomic step: a change made to the same register by an
// interrupt in between would be lost. pp_clear has the same limit.
void pp_set(cs_softc* sc, uint16_t reg, uint16_t bits) {
    CS_WRITE_PACKET_PAGE(sc, reg, static_cast<uint16_t>(CS_READ_PACKET_PAGE(sc, reg) | bits));
}
void pp_clear(cs_softc* sc, uint16_t reg, uint16_t bits) {
    CS_WRITE_PACKET_PAGE(sc, reg, static_cast<uint16_t>(CS_READ_PACKET_PAGE(sc, reg) & ~bits));
}

// SelfST through the ports until `bit` reads `want`, at most CS_EEPROM_POLLS reads.
bool self_st_wait(cs_softc* sc, uint16_t bit, bool want) {
    // The bound is a number of reads, not a time, so how long the wait lasts depends on how fast
    // the port cycles are.
    for (int i = 0; i < CS_EEPROM_POLLS; ++i)
        if (((CS_READ_PACKET_PAGE_IO(sc, PKTPG_SELF_ST) & bit) != 0) == want) return true;
    return false;
}

// The two parts that cs_program_chip treats alike: both get the autonegotiation register written
// and take the plain IRQ number.
bool is_cs8920(const cs_softc* sc) { return sc->sc_prodid == PROD_ID_CS8920 || sc->sc_prodid == PROD_ID_CS8920M; }

}  // namespace

// ---- Register access.

uint8_t cs_io_read_1(cs_softc* sc, uint32_t port) {
    // A hook set by the bus front end replaces the bus_space access entirely. Each width and
    // direction is tested on its own, so a front end may override just some of them.
    if (sc->sc_io_read_1 != nullptr) return sc->sc_io_read_1(sc, port);
    return bus_space_read_1(sc->sc_iot, sc->sc_ioh, port);
}
uint16_t cs_io_read_2(cs_softc* sc, uint32_t port) {
    if (sc->sc_io_read_2 != nullptr) return sc->sc_io_read_2(sc, port);
    return bus_space_read_2(sc->sc_iot, sc->sc_ioh, port);
}
void cs_io_write_2(cs_softc* sc, uint32_t port, uint16_t v) {
    if (sc->sc_io_write_2 != nullptr) sc->sc_io_write_2(sc, port, v);
    else bus_space_write_2(sc->sc_iot, sc->sc_ioh, port, v);
}

// Goes through the ports whatever sc_memorymode says, which the EEPROM and reset code depends on.
// The pointer write selects the register for the data read, so nothing else may move the pointer
// between the two.
uint16_t CS_READ_PACKET_PAGE_IO(cs_softc* sc, uint16_t reg) {
    cs_io_write_2(sc, PORT_PKTPG_PTR, reg);
    return cs_io_read_2(sc, PORT_PKTPG_DATA);
}
// Pointer first, then data. In the other order the value would land in whichever register was
// selected before.
void CS_WRITE_PACKET_PAGE_IO(cs_softc* sc, uint16_t reg, uint16_t v) {
    cs_io_write_2(sc, PORT_PKTPG_PTR, reg);
    cs_io_write_2(sc, PORT_PKTPG_DATA, v);
}

// The register offset doubles as the offset into the memory window, so callers need not know which
// mode is active. A wrong sc_memorymode sends every such access to the wrong place.
uint16_t CS_READ_PACKET_PAGE(cs_softc* sc, uint16_t reg) {
    if (sc->sc_memorymode) {
        if (sc->sc_mem_read_2 != nullptr) return sc->sc_mem_read_2(sc, reg);
        return bus_space_read_2(sc->sc_memt, sc->sc_memh, reg);
    }
    cs_io_write_2(sc, PORT_PKTPG_PTR, reg);
    // With this flag the data word is fetched as two byte reads, low half first: 0x0e then 0x63
    // gives 0x630e. Writes have no such split and stay 16 bits wide.
    if (sc->sc_cfgflags & CFGFLG_CARDBUS_HACK) {
        const uint8_t lo = cs_io_read_1(sc, PORT_PKTPG_DATA);
        const uint8_t hi = cs_io_read_1(sc, PORT_PKTPG_DATA + 1);
        return static_cast<uint16_t>(lo | hi << 8);
    }
    return cs_io_read_2(sc, PORT_PKTPG_DATA);
}

void CS_WRITE_PACKET_PAGE(cs_softc* sc, uint16_t reg, uint16_t v) {
    if (sc->sc_memorymode) {
        if (sc->sc_mem_write_2 != nullptr) sc->sc_mem_write_2(sc, reg, v);
        else bus_space_write_2(sc->sc_memt, sc->sc_memh, reg, v);
        return;
    }
    // The byte-read flag plays no part in writes, so the plain port version serves as it is.
    CS_WRITE_PACKET_PAGE_IO(sc, reg, v);
}

// ---- EEPROM and reset.

int cs_verify_eeprom(cs_softc* sc) {
    const uint16_t st = CS_READ_PACKET_PAGE_IO(sc, PKTPG_SELF_ST);
    // Both bits must be set: an EEPROM that is present but did not check out counts as missing.
    // Returns 1 or -1, so callers must compare with -1 and not test for zero.
    return (st & (SELF_ST_EEP_PRES | SELF_ST_EEP_OK)) == (SELF_ST_EEP_PRES | SELF_ST_EEP_OK) ? 1 : -1;
}

// Returns 1 with *value filled in, or -1 with *value untouched. A caller must not use its variable
// after a failure.
int cs_read_eeprom(cs_softc* sc, int word, uint16_t* value) {
    // A command still in progress has to finish before a new one is written.
    if (!self_st_wait(sc, SELF_ST_SI_BUSY, false)) return -1;
    CS_WRITE_PACKET_PAGE_IO(sc, PKTPG_EEPROM_CMD, static_cast<uint16_t>(word | EEPROM_CMD_READ));
    // The data register is valid only after the serial interface goes idle again, hence the second
    // wait.
    if (!self_st_wait(sc, SELF_ST_SI_BUSY, false)) return -1;
    *value = CS_READ_PACKET_PAGE_IO(sc, PKTPG_EEPROM_DATA);
    return 1;
}

// Leaves the chip in I/O mode with none of its programming; cs_init follows it with
// cs_program_chip. On a timeout it returns -1 with sc_resetting still 1, and cs_intr then returns
// early until a later reset succeeds.
int cs_reset_chip(cs_softc* sc) {
    {
        // The flag goes up before the reset is written, and no network interrupt can come between
        // them. The block ends before the polling, so the guard is not held by this function
        // during the waits.
        spl_guard s(IPL_NET);
        sc->sc_resetting = 1;
        CS_WRITE_PACKET_PAGE(sc, PKTPG_SELF_CTL, SELF_CTL_RESET);
    }
    // Must follow the reset write, which still needs the mode the chip was in, and precede any
    // later register access, which needs the ports.
    sc->sc_memorymode = 0;
    // A frame that was in the chip is gone after the reset and will raise no transmit event, so
    // the busy mark is dropped here or cs_start would stay blocked.
    sc->sc_txbusy = 0;
    // The chip comes out of reset in I/O mode; these reads wake its port decoding.
    (void)cs_io_read_1(sc, PORT_PKTPG_PTR);
    (void)cs_io_read_1(sc, PORT_PKTPG_PTR + 1);
    (void)cs_io_read_1(sc, PORT_PKTPG_PTR);
    (void)cs_io_read_1(sc, PORT_PKTPG_PTR + 1);
    if (!self_st_wait(sc, SELF_ST_SI_BUSY, false)) return -1;
    if (!self_st_wait(sc, SELF_ST_INIT_DONE, true)) return -1;
    // Only a reset that got through both waits lets cs_intr look at the status queue again.
    sc->sc_resetting = 0;
    return 1;
}

// ---- Attach. Autoconfiguration context.

int cs_attach(cs_softc* sc, const uint8_t* enaddr, const uint32_t* media, int nmedia, uint32_t defmedia) {
    ifnet* ifp = cs_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    sc->sc_memorymode = 0;
    uint16_t id = 0;
    // The ID may not read correctly at first, so it is read up to CS_ID_READS times. The last
    // value read is the one reported on failure.
    for (int i = 0; i < CS_ID_READS; ++i) {
        id = CS_READ_PACKET_PAGE(sc, PKTPG_EISA_NUM);
        if (id == EISA_REG_CODE) break;
    }
    if (id != EISA_REG_CODE) {
        printf("%s: wrong id(0x%x)\n", name, id);
        return 1;
    }
    const uint16_t prod = CS_READ_PACKET_PAGE(sc, PKTPG_PRODUCT_ID);
    // One word carries both the product and the revision. is_cs8920 later depends on sc_prodid
    // holding the masked value.
    sc->sc_prodid = prod & PROD_ID_MASK;
    sc->sc_prodrev = (prod >> PROD_REV_SHIFT) & PROD_REV_MASK;
    const char* chipname;
    switch (sc->sc_prodid) {
    case PROD_ID_CS8900: chipname = "CS8900"; break;
    case PROD_ID_CS8920: chipname = "CS8920"; break;
    case PROD_ID_CS8920M: chipname = "CS8920M"; break;
    default: panic("cs_attach: impossible");
    }

    sc->sc_txbusy = 0;
    sc->sc_xe_ent = 0;
    // The adaptive transmit start begins at row 0 of the table. The row and its countdown must be
    // set together, here and wherever the row changes.
    sc->sc_xe_togo = cs_xmit_early_table[0].better_count;

    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_start = cs_start;
    ifp->if_ioctl = cs_ioctl;
    ifp->if_init = cs_init;
    ifp->if_stop = cs_stop;
    ifp->if_watchdog = nullptr;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_NOTRAILERS | IFF_SIMPLEX | IFF_MULTICAST);

    ifmedia_init(&sc->sc_media, 0, cs_mediachange, cs_mediastatus);
    if (media != nullptr) {
        for (int i = 0; i < nmedia; ++i) ifmedia_add(&sc->sc_media, media[i], 0, nullptr);
        // ifm_cur is dereferenced further down and in cs_program_chip without a null test, so
        // defmedia has to match one of the entries just added.
        ifmedia_set(&sc->sc_media, defmedia);
    } else {
        for (uint32_t m : cs_default_media) ifmedia_add(&sc->sc_media, m, 0, nullptr);
        cs_get_default_media(sc);
    }

    // Skipped for boards marked as having no EEPROM. Nothing has been registered with the system
    // yet, so this failure and the address failure below return without cs_attach_cleanup.
    if ((sc->sc_cfgflags & CFGFLG_NOT_EEPROM) == 0 && cs_get_params(sc) == -1) {
        printf("%s: unable to get settings from EEPROM\n", name);
        return 1;
    }
    // Three sources in order of preference: the caller's address, the chip's own address registers
    // when there is no EEPROM, then the EEPROM.
    if (enaddr != nullptr) {
        memcpy(sc->sc_enaddr, enaddr, ETHER_ADDR_LEN);
    } else if (sc->sc_cfgflags & CFGFLG_NOT_EEPROM) {
        for (int i = 0; i < 3; ++i) {
            // Each register holds two address bytes, the lower one first: a word of 0x3412 gives
            // the bytes 0x12, 0x34. cs_program_chip packs them back the same way.
            const uint16_t w = CS_READ_PACKET_PAGE(sc, static_cast<uint16_t>(PKTPG_IND_ADDR + 2 * i));
            sc->sc_enaddr[2 * i] = static_cast<uint8_t>(w);
            sc->sc_enaddr[2 * i + 1] = static_cast<uint8_t>(w >> 8);
        }
    } else if (cs_get_enaddr(sc) == -1) {
        printf("%s: unable to read Ethernet address\n", name);
        return 1;
    }

    const uint32_t cur = sc->sc_media.ifm_cur->ifm_media;
    const char* port;
    switch (ifm_subtype(cur)) {
    case IFM_10_2: port = "BNC"; break;
    case IFM_10_5: port = "AUI"; break;
    case IFM_10_T: port = (cur & IFM_FDX) ? "UTP <full-duplex>" : "UTP"; break;
    default: panic("cs_attach: impossible");
    }
    // The revision is printed as a letter counted from A: 0 gives A, 2 gives C.
    printf("%s: %s rev. %c, address %s, media %s\n", name, chipname, 'A' + static_cast<int>(sc->sc_prodrev),
           ether_sprintf(sc->sc_enaddr), port);

    if (sc->sc_dma_attach != nullptr) sc->sc_dma_attach(sc);

    // From here on a failure has something to undo. sc_sh, CFGFLG_ATTACHED and sc_powerhook record
    // how far attach got, and cs_attach_cleanup goes by them.
    sc->sc_sh = shutdownhook_establish(cs_shutdown, sc);
    if (sc->sc_sh == nullptr) {
        printf("%s: unable to establish shutdownhook\n", name);
        cs_attach_cleanup(sc);
        return 1;
    }
    if_attach(ifp);
    ether_ifattach(ifp, sc->sc_enaddr);
    // Set only after both attach calls, since cs_attach_cleanup undoes both when it sees the flag.
    sc->sc_cfgflags |= CFGFLG_ATTACHED;

    // Only resets the chip. It stays unprogrammed until cs_init runs.
    if (cs_reset_chip(sc) == -1) {
        printf("%s: reset failed\n", name);
        cs_attach_cleanup(sc);
        return 1;
    }
    sc->sc_powerhook = powerhook_establish(cs_power, sc);
    // Not fatal: without the hook the interface works but cs_power is not called on suspend and
    // resume.
    if (sc->sc_powerhook == nullptr) printf("%s: warning: powerhook_establish failed\n", name);
    return 0;
}

// Chooses by EEPROM contents and never fails: any read error prints a line and falls back to
// half-duplex 10BASE-T. The media list must be filled in before the call.
void cs_get_default_media(cs_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    uint16_t adp = 0, xmit = 0;
    bool ok = false;
    if (cs_verify_eeprom(sc) == -1) printf("%s: cs_get_default_media: EEPROM missing or bad\n", name);
    else if (cs_read_eeprom(sc, EEPROM_ADPTR_CFG, &adp) == -1)
        printf("%s: unable to read adapter config from EEPROM\n", name);
    else if (cs_read_eeprom(sc, EEPROM_XMIT_CTL, &xmit) == -1)
        printf("%s: unable to read transmit control from EEPROM\n", name);
    else ok = true;
    uint32_t media = IFM_ETHER | IFM_10_T;
    if (!ok) {
        printf("%s: WARNING: default media setting may be inaccurate\n", name);
    } else {
        // The adapter word names the connector, while full duplex comes from the transmit control
        // word and matters only for twisted pair. An unrecognised connector value is treated as
        // twisted pair.
        switch (adp & ADPTR_CFG_MEDIA) {
        case ADPTR_CFG_AUI: media = IFM_ETHER | IFM_10_5; break;
        case ADPTR_CFG_10BASE2: media = IFM_ETHER | IFM_10_2; break;
        default: media = (xmit & XMIT_CTL_FDX) ? IFM_ETHER | IFM_10_T | IFM_FDX : IFM_ETHER | IFM_10_T; break;
        }
    }
    ifmedia_set(&sc->sc_media, media);
}

// Only ever adds flags to sc_cfgflags, so those already set by the front end survive. Both words
// are read before any flag changes, and a failure leaves the flags as they were.
int cs_get_params(cs_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    if (cs_verify_eeprom(sc) == -1) {
        printf("%s: cs_get_params: EEPROM missing or bad\n", name);
        return -1;
    }
    uint16_t isa_cfg, adp;
    if (cs_read_eeprom(sc, EEPROM_ISA_CFG, &isa_cfg) == -1 || cs_read_eeprom(sc, EEPROM_ADPTR_CFG, &adp) == -1) {
        printf("%s: cs_get_params: unable to read from EEPROM\n", name);
        return -1;
    }
    if (isa_cfg & ISA_CFG_USE_SA) sc->sc_cfgflags |= CFGFLG_USE_SA;
    if (isa_cfg & ISA_CFG_IOCHRDY) sc->sc_cfgflags |= CFGFLG_IOCHRDY;
    if (adp & ADPTR_CFG_DCDC_POL) sc->sc_cfgflags |= CFGFLG_DCDC_POL;
    return 1;
}

// Stores each word as it is read, so a failure part way leaves sc_enaddr partly filled; cs_attach
// gives up in that case.
int cs_get_enaddr(cs_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    if (cs_verify_eeprom(sc) == -1) {
        printf("%s: cs_get_enaddr: EEPROM missing or bad\n", name);
        return -1;
    }
    for (int i = 0; i < 3; ++i) {
        uint16_t w;
        if (cs_read_eeprom(sc, EEPROM_IND_ADDR_H + i, &w) == -1) {
            printf("%s: cs_get_enaddr: unable to read from EEPROM\n", name);
            return -1;
        }
        sc->sc_enaddr[2 * i] = static_cast<uint8_t>(w);
        sc->sc_enaddr[2 * i + 1] = static_cast<uint8_t>(w >> 8);
    }
    return 1;
}

// Works after a partial attach and can be called again: each step tests its own mark and clears
// it. The Ethernet layer is detached before the interface beneath it, the reverse of attach.
int cs_attach_cleanup(cs_softc* sc) {
    if (sc->sc_powerhook != nullptr) {
        powerhook_disestablish(sc->sc_powerhook);
        sc->sc_powerhook = nullptr;
    }
    if (sc->sc_cfgflags & CFGFLG_ATTACHED) {
        ether_ifdetach(cs_ifp(sc));
        if_detach(cs_ifp(sc));
        sc->sc_cfgflags &= ~CFGFLG_ATTACHED;
    }
    if (sc->sc_sh != nullptr) {
        shutdownhook_disestablish(sc->sc_sh);
        sc->sc_sh = nullptr;
    }
    return 0;
}

// ---- Programming. IPL_NET, a freshly reset chip in I/O mode.

void cs_program_chip(cs_softc* sc) {
    const uint32_t media = sc->sc_media.ifm_cur->ifm_media;
    const uint32_t sub = ifm_subtype(media);
    // Receiver, transmitter and interrupts stay off until the last two lines, so no frame or event
    // meets a half-programmed chip.
    pp_clear(sc, PKTPG_LINE_CTL, LINE_CTL_RX_ON | LINE_CTL_TX_ON);
    pp_clear(sc, PKTPG_BUS_CTL, BUS_CTL_INT_ENBL);
    if (sc->sc_cfgflags & CFGFLG_IOCHRDY) pp_clear(sc, PKTPG_BUS_CTL, BUS_CTL_IOCHRDY);
    else pp_set(sc, PKTPG_BUS_CTL, BUS_CTL_IOCHRDY);

    // Both the coax and the AUI port take the AUI-only setting; just twisted pair writes 0. The
    // whole register is replaced, which also keeps the receiver and transmitter off.
    CS_WRITE_PACKET_PAGE(sc, PKTPG_LINE_CTL, sub == IFM_10_T ? 0 : LINE_CTL_AUI_ONLY);
    // The DC/DC converter's polarity: the coax port needs it the other way round.
    const bool hcb1 = (sub == IFM_10_2) != ((sc->sc_cfgflags & CFGFLG_DCDC_POL) != 0);
    // HCB1 is set when exactly one of the two conditions holds: coax without the polarity flag, or
    // another port with it. Coax with the flag leaves it clear.
    CS_WRITE_PACKET_PAGE(sc, PKTPG_SELF_CTL, static_cast<uint16_t>(SELF_CTL_HC1E | (hcb1 ? SELF_CTL_HCB1 : 0)));
    if (is_cs8920(sc)) CS_WRITE_PACKET_PAGE(sc, PKTPG_AUTONEG_CTL, AUTOCTL_CS8920);
    if (media & IFM_FDX) CS_WRITE_PACKET_PAGE(sc, PKTPG_TEST_CTL, TEST_CTL_FDX);

    CS_WRITE_PACKET_PAGE(sc, PKTPG_TX_CFG, TX_CFG_ALL_IE);
    CS_WRITE_PACKET_PAGE(sc, PKTPG_RX_CFG, RX_CFG_ALL_IE);
    CS_WRITE_PACKET_PAGE(sc, PKTPG_BUF_CFG, BUF_CFG_ALL_IE);
    // The DMA hook runs after the interrupt configuration writes and while the chip is still
    // reached through the ports.
    if (sc->sc_dma_chipinit != nullptr) sc->sc_dma_chipinit(sc);

    if (sc->sc_cfgflags & CFGFLG_MEM_MODE) {
        // Address bits 20 to 23 go out through the EEPROM command register: a window at 0xd00000
        // gives 0xd in the low four bits.
        if (CS_READ_PACKET_PAGE(sc, PKTPG_SELF_ST) & SELF_ST_MEMBASE_TEST)
            CS_WRITE_PACKET_PAGE(sc, PKTPG_EEPROM_CMD,
                                 static_cast<uint16_t>(EEPROM_CMD_ELSEL | ((sc->sc_pktpgaddr >> 20) & 0x0f)));
        // The base is written in halves and before the mode is enabled: 0x000d0000 goes out as
        // 0x0000 and then 0x000d.
        CS_WRITE_PACKET_PAGE(sc, PKTPG_MEM_BASE, static_cast<uint16_t>(sc->sc_pktpgaddr));
        CS_WRITE_PACKET_PAGE(sc, PKTPG_MEM_BASE + 2, static_cast<uint16_t>(sc->sc_pktpgaddr >> 16));
        pp_set(sc, PKTPG_BUS_CTL,
               (sc->sc_cfgflags & CFGFLG_USE_SA) ? BUS_CTL_MEM_MODE | BUS_CTL_USE_SA : BUS_CTL_MEM_MODE);
        // Switched before the ID check so that the check itself reads through the window. If the
        // ID is wrong the flag goes back to 0 and the rest of the programming uses the ports.
        sc->sc_memorymode = 1;
        delay(10000);
        if (CS_READ_PACKET_PAGE(sc, PKTPG_EISA_NUM) == EISA_REG_CODE) {
            // Early receive through the window, unless DMA delivers the frames.
            if ((sc->sc_cfgflags & CFGFLG_DMA_MODE) == 0) CS_WRITE_PACKET_PAGE(sc, PKTPG_BUF_CFG, BUF_CFG_RX_EARLY);
        } else {
            printf("%s: failed to enable memory mode\n", sc->sc_dev.dev_name);
            sc->sc_memorymode = 0;
        }
    }

    for (int i = 0; i < 3; ++i)
        CS_WRITE_PACKET_PAGE(sc, static_cast<uint16_t>(PKTPG_IND_ADDR + 2 * i),
                             static_cast<uint16_t>(sc->sc_enaddr[2 * i] | sc->sc_enaddr[2 * i + 1] << 8));
    // With -1 no interrupt line is programmed. Otherwise the CS8900 takes a code instead of the
    // IRQ number: 10, 11 and 12 become 0, 1 and 2, and 5 becomes 3.
    if (sc->sc_irq != -1) {
        if (is_cs8920(sc)) CS_WRITE_PACKET_PAGE(sc, PKTPG_8920_INT_NUM, static_cast<uint16_t>(sc->sc_irq));
        else CS_WRITE_PACKET_PAGE(sc, PKTPG_INT_NUM, static_cast<uint16_t>(sc->sc_irq == 5 ? 3 : sc->sc_irq - 10));
    }
    // The filter is loaded before the receiver is switched on, so the first frame is already
    // judged by it.
    cs_set_rx_filter(sc, &sc->sc_ethercom);
    pp_set(sc, PKTPG_LINE_CTL, LINE_CTL_RX_ON | LINE_CTL_TX_ON);
    pp_set(sc, PKTPG_BUS_CTL, BUS_CTL_INT_ENBL);
}

// The top six bits of the CRC, giving 0 to 63, one for each bit of the four 16-bit filter words.
int cs_mcast_hash(const uint8_t* addr) { return static_cast<int>(ether_crc32_le(addr, ETHER_ADDR_LEN) >> 26); }

// Rebuilds the filter from scratch on each call, so a group that was left disappears without
// separate bookkeeping. IFF_ALLMULTI is an output here and is kept in step with what the chip
// accepts.
void cs_set_rx_filter(cs_softc* sc, ethercom* ec) {
    ifnet* ifp = &ec->ec_if;
    // The hash words are left as they were in this case; they are written again on the first call
    // after promiscuous mode ends.
    if (if_flags_of(ifp) & IFF_PROMISC) {
        CS_WRITE_PACKET_PAGE(sc, PKTPG_RX_CTL, RX_CTL_PROMISC);
        if_flags_set(ifp, IFF_ALLMULTI);
        return;
    }
    CS_WRITE_PACKET_PAGE(sc, PKTPG_RX_CTL, RX_CTL_NORMAL);
    if_flags_clear(ifp, IFF_ALLMULTI);
    uint16_t af[4] = {};
    for (ether_multi* enm = ec->ec_multiaddrs.first; enm != nullptr; enm = ether_multi_list::next(enm)) {
        if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
            // A range: every multicast frame is taken.
            if_flags_set(ifp, IFF_ALLMULTI);
            for (uint16_t& w : af) w = 0xffff;
            break;
        }
        // The upper two bits of the hash pick the word and the lower four the bit: 37 sets bit 5
        // of word 2. Groups that share a hash share a bit.
        const int h = cs_mcast_hash(enm->enm_addrlo);
        af[h >> 4] = static_cast<uint16_t>(af[h >> 4] | (1u << (h & 15)));
    }
    for (int i = 0; i < 4; ++i) CS_WRITE_PACKET_PAGE(sc, static_cast<uint16_t>(PKTPG_LOG_ADDR + 2 * i), af[i]);
}

// ---- Interface entries.

int cs_init(ifnet* ifp) {
    cs_softc* sc = cs_of(ifp);
    // Has to come first, because cs_stop and the reset touch registers that may not respond before
    // the enable hook has run.
    if (cs_enable(sc) != 0) return EIO;
    // Also clears IFF_RUNNING, so if the reset below fails the interface is left marked as not
    // running.
    cs_stop(ifp, 0);
    spl_guard s(IPL_NET);
    if (cs_reset_chip(sc) == -1) {
        printf("%s: unable to reset chip\n", sc->sc_dev.dev_name);
        return EIO;
    }
    cs_program_chip(sc);
    // Set only once the chip is programmed, because cs_start refuses to send without it.
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
    ifp->if_timer = 0;
    // Carrier is assumed until a transmit event reports it lost; received frames and clean
    // transmits set it again.
    sc->sc_carrier = 1;
    return 0;
}

// With disable zero the chip is silenced but stays enabled, as cs_init and cs_power need. Frames
// on the send queue are not freed here.
void cs_stop(ifnet* ifp, int disable) {
    cs_softc* sc = cs_of(ifp);
    CS_WRITE_PACKET_PAGE(sc, PKTPG_RX_CFG, 0);
    CS_WRITE_PACKET_PAGE(sc, PKTPG_TX_CFG, 0);
    CS_WRITE_PACKET_PAGE(sc, PKTPG_BUF_CFG, 0);
    CS_WRITE_PACKET_PAGE(sc, PKTPG_BUS_CTL, 0);
    // Must follow the register writes, as the chip may no longer answer once the disable hook has
    // run.
    if (disable) cs_disable(sc);
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
}

// Process context; runs at IPL_NET.
int cs_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    cs_softc* sc = cs_of(ifp);
    spl_guard s(IPL_NET);
    if (cmd == SIOCSIFMEDIA || cmd == SIOCGIFMEDIA) return ifmedia_ioctl(ifp, static_cast<ifreq*>(data), &sc->sc_media, cmd);
    int error = ether_ioctl(ifp, cmd, data);
    if (error == ENETRESET) {
        // ENETRESET from ether_ioctl means the multicast list changed, which needs a new filter
        // but no reset. A chip that is not enabled is left alone; cs_init loads the filter from
        // the same list later.
        if (sc->sc_cfgflags & CFGFLG_ENABLED) cs_set_rx_filter(sc, &sc->sc_ethercom);
        error = 0;
    }
    return error;
}

// Nothing is switched piecemeal: the new choice is already in ifm_cur, and a full cs_init resets
// the chip and programs it from there.
int cs_mediachange(ifnet* ifp) {
    (void)cs_init(ifp);
    return 0;
}

void cs_mediastatus(ifnet* ifp, ifmediareq* req) {
    cs_softc* sc = cs_of(ifp);
    req->ifm_active = static_cast<int32_t>(sc->sc_media.ifm_cur->ifm_media);
    if ((if_flags_of(ifp) & IFF_UP) == 0) {
        req->ifm_status = 0;
        return;
    }
    // sc_carrier comes from past receive and transmit events, not from a link register, so on an
    // idle interface it can be out of date.
    req->ifm_status = IFM_AVALID | (sc->sc_carrier ? IFM_ACTIVE : 0);
}

int cs_enable(cs_softc* sc) {
    // Calling this on an enabled chip does nothing, so cs_init can call it every time.
    if ((sc->sc_cfgflags & CFGFLG_ENABLED) == 0) {
        if (sc->sc_enable != nullptr) {
            if (const int error = sc->sc_enable(sc); error != 0) return error;
        }
        // Set only after the hook succeeds; after a failure the next cs_init tries the hook again.
        sc->sc_cfgflags |= CFGFLG_ENABLED;
    }
    return 0;
}

void cs_disable(cs_softc* sc) {
    if (sc->sc_cfgflags & CFGFLG_ENABLED) {
        if (sc->sc_disable != nullptr) sc->sc_disable(sc);
        sc->sc_cfgflags &= ~CFGFLG_ENABLED;
    }
}

void cs_shutdown(void* arg) {
    auto* sc = static_cast<cs_softc*>(arg);
    // Cleared before the reset so that cs_start hands no frame to a chip that is going down.
    if_flags_clear(cs_ifp(sc), IFF_RUNNING);
    (void)cs_reset_chip(sc);
}

void cs_power(int why, void* arg) {
    auto* sc = static_cast<cs_softc*>(arg);
    ifnet* ifp = cs_ifp(sc);
    spl_guard s(IPL_NET);
    switch (why) {
    case PWR_RESUME:
        // Resume goes through a full cs_init, with its reset and reprogramming, and only for an
        // interface that is marked up.
        if (if_flags_of(ifp) & IFF_UP) (void)cs_init(ifp);
        break;
    case PWR_SUSPEND:
    // Stops with disable zero, so CFGFLG_ENABLED stays set and the cs_init on resume does not call
    // the enable hook again.
    case PWR_STANDBY: cs_stop(ifp, 0); break;
    default: break;
    }
}

int cs_activate(device* self, int act) {
    // The cast relies on the device structure lying at the very start of cs_softc.
    auto* sc = reinterpret_cast<cs_softc*>(self);
    spl_guard s(IPL_NET);
    if (act == DVACT_ACTIVATE) return EOPNOTSUPP;
    if (act == DVACT_DEACTIVATE) if_deactivate(cs_ifp(sc));
    return 0;
}
