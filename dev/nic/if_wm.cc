// The wm driver's configuration side: the product table, match and attach, the EEPROM
// reader, the chip reset, init and stop, the interface ioctl and the receive filter with
// its station-address table and 4096-bit multicast hash table. See if_wmvar.h.
//
// Rules:
// - Attach runs during autoconfiguration; a failed step prints one line and undoes the
//   earlier steps in reverse order (the interrupt is disestablished, the registers unmapped).
// - wm_init, wm_stop, wm_ioctl and wm_set_filter run at IPL_NET.
#include "dev/nic/if_wmvar.h"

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

// Brings a chip from PCI probe to a running interface and keeps its receive filter current. Attach
// sets up registers, interrupt, DMA memory and station address, then registers the interface with
// its hooks; the rings are programmed only when wm_init runs. Init starts with wm_stop and
// wm_reset, rebuilds both rings, and ends in wm_set_filter, whose write to RCTL starts the
// receiver. The softc holds software copies of control registers, such as sc_ctrl and sc_rctl,
// which outlive a reset and are written again by init. Chip differences are settled by comparing
// sc_type, so the order of the WM_T_ values matters.
constinit const cfattach wm_ca = {
    .ca_devsize = sizeof(wm_softc),
    .ca_match = wm_match,
    .ca_attach = wm_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

constexpr uint16_t PCI_VENDOR_INTEL = 0x8086;

// The entry with a null name ends the table. The type steers register offsets and features, while
// the flags serve only to check the medium the chip reports against the one the product should
// have.
constinit const wm_product wm_products[] = {
    {PCI_VENDOR_INTEL, 0x1000, "Intel i82542 1000BASE-X Ethernet", WM_T_82542_2_1, WMP_F_1000X},
    {PCI_VENDOR_INTEL, 0x1001, "Intel i82543GC 1000BASE-X Ethernet", WM_T_82543, WMP_F_1000X},
    {PCI_VENDOR_INTEL, 0x1004, "Intel i82543GC 1000BASE-T Ethernet", WM_T_82543, WMP_F_1000T},
    {PCI_VENDOR_INTEL, 0x1008, "Intel i82544EI 1000BASE-T Ethernet", WM_T_82544, WMP_F_1000T},
    {PCI_VENDOR_INTEL, 0x1009, "Intel i82544EI 1000BASE-X Ethernet", WM_T_82544, WMP_F_1000X},
    {PCI_VENDOR_INTEL, 0x100c, "Intel i82544GC 1000BASE-T Ethernet", WM_T_82544, WMP_F_1000T},
    {PCI_VENDOR_INTEL, 0x100d, "Intel i82544GC (LOM) 1000BASE-T Ethernet", WM_T_82544, WMP_F_1000T},
    {PCI_VENDOR_INTEL, 0x100e, "Intel i82540EM 1000BASE-T Ethernet", WM_T_82540, WMP_F_1000T},
    {PCI_VENDOR_INTEL, 0x100f, "Intel i82545EM 1000BASE-T Ethernet", WM_T_82545, WMP_F_1000T},
    {PCI_VENDOR_INTEL, 0x1010, "Intel i82546EB 1000BASE-T Ethernet", WM_T_82546, WMP_F_1000T},
    {PCI_VENDOR_INTEL, 0x1011, "Intel i82545EM 1000BASE-X Ethernet", WM_T_82545, WMP_F_1000X},
    {PCI_VENDOR_INTEL, 0x1012, "Intel i82546EB 1000BASE-X Ethernet", WM_T_82546, WMP_F_1000X},
    {PCI_VENDOR_INTEL, 0x1015, "Intel i82540EM (LOM) 1000BASE-T Ethernet", WM_T_82540, WMP_F_1000T},
    {0, 0, nullptr, 0, 0},
};

namespace {

constexpr int WM_PCI_MMBA = 0x10;          // the memory base register
constexpr int EEPROM_GRANT_POLLS = 100;    // 5 us apart
constexpr int RESET_POLLS = 1000;          // 20 us apart

// Every map and the control data, released in reverse order of their making. Each step
// undoes only what exists, so attach can call it from any point after the control data.
void wm_release_dma(wm_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    // The maps go first and the memory holding the descriptors last, the reverse of wm_alloc_dma.
    nic_slot_maps_destroy(t, sc->sc_rxsoft, &wm_rx_slot::rxs_dmamap);
    nic_slot_maps_destroy(t, sc->sc_txsoft, &wm_tx_job::txs_dmamap);
    // The helper takes the address of a void pointer, so the typed field is passed through a local
    // and cleared by hand afterwards.
    void* kva = sc->sc_control_data;
    nic_control_data_free(t, sizeof(wm_control_data), &sc->sc_cdseg, &sc->sc_cdnseg, &kva, &sc->sc_cddmamap);
    sc->sc_control_data = nullptr;
}

// Control data and maps: 0, or the step failed with its message printed and nothing left.
int wm_alloc_dma(wm_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    void* kva;
    int error = nic_control_data_alloc(t, name, sizeof(wm_control_data), &sc->sc_cdseg, &sc->sc_cdnseg, &kva,
                                       &sc->sc_cddmamap);
    if (error != 0) return error;
    sc->sc_control_data = static_cast<wm_control_data*>(kva);
    for (int i = 0; i < WM_TXQUEUELEN; ++i) {
        // A transmit job may be spread over up to WM_NTXSEGS pieces, because a packet arrives as a
        // chain of mbufs. The receive maps below take a single piece of one cluster.
        if ((error = t->dmamap_create(t, WM_MAXTXDMA, WM_NTXSEGS, MCLBYTES, 0, 0,
                                      &sc->sc_txsoft[i].txs_dmamap)) != 0) {
            // Clears whatever the failed call left, so that wm_release_dma does not destroy a map
            // that was never made. The maps of earlier slots are destroyed there.
            sc->sc_txsoft[i].txs_dmamap = nullptr;
            printf("%s: unable to create Tx DMA map %d, error = %d\n", name, i, error);
            wm_release_dma(sc);
            return error;
        }
    }
    for (int i = 0; i < WM_NRXDESC; ++i) {
        if ((error = t->dmamap_create(t, MCLBYTES, 1, MCLBYTES, 0, 0,
                                      &sc->sc_rxsoft[i].rxs_dmamap)) != 0) {
            sc->sc_rxsoft[i].rxs_dmamap = nullptr;
            printf("%s: unable to create Rx DMA map %d, error = %d\n", name, i, error);
            wm_release_dma(sc);
            return error;
        }
        // wm_init reads null here as a slot that still needs a buffer.
        sc->sc_rxsoft[i].rxs_mbuf = nullptr;
    }
    return 0;
}

// Clocks one bit out on the EEPROM's data-in pin.
void wm_eeprom_send_bit(wm_softc* sc, uint32_t reg, bool bit) {
    // The data pin is set while the clock is low and held through the whole pulse, so the part
    // sees a steady bit at the rising edge. One bit takes three writes and at least 6 us.
    reg = bit ? reg | EECD_DI : reg & ~EECD_DI;
    CSR_WRITE(sc, WMREG_EECD, reg);
    delay(2);
    CSR_WRITE(sc, WMREG_EECD, reg | EECD_SK);
    delay(2);
    CSR_WRITE(sc, WMREG_EECD, reg);
    delay(2);
}

}  // namespace

const wm_product* wm_lookup(const pci_attach_args* pa) {
    for (const wm_product* p = wm_products; p->wmp_name != nullptr; ++p)
        if (pci_vendor(pa->pa_id) == p->wmp_vendor && pci_product(pa->pa_id) == p->wmp_product)
            return p;
    return nullptr;
}

int wm_match(device*, cfdata*, void* aux) {
    // The same lookup serves attach, which is why attach may panic when it finds no product.
    return wm_lookup(static_cast<pci_attach_args*>(aux)) != nullptr ? 1 : 0;
}

void wm_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<wm_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    ifnet* ifp = wm_ifp(sc);
    const char* name = self->dev_name;
    pci_chipset_tag pc = pa->pa_pc;

    callout_init(&sc->sc_tick_ch);
    const wm_product* wmp = wm_lookup(pa);
    if (wmp == nullptr) {
        printf("\n");
        panic("wm_attach: impossible");
    }
    sc->sc_dmat = pa->pa_dmat;

    int revision = static_cast<int>(pci_revision(pci_conf_read(pc, pa->pa_tag, PCI_CLASS_REG)));
    printf(": %s, rev. %d\n", wmp->wmp_name, revision);

    sc->sc_type = wmp->wmp_type;
    // The 82542 steppings share one product ID and differ by revision: 1 is refused, 2 becomes
    // WM_T_82542_2_0, and 3 keeps the table's WM_T_82542_2_1.
    if (sc->sc_type < WM_T_82543) {
        if (revision < 2) {
            printf("%s: i82542 must be at least rev. 2\n", name);
            return;
        }
        if (revision < 3) sc->sc_type = WM_T_82542_2_0;
    }
    // From the 82540 on, the EEPROM must be requested and granted before its pins are driven;
    // wm_read_eeprom looks at this flag.
    if (sc->sc_type >= WM_T_82540) sc->sc_flags |= WM_F_EEPROM_HANDSHAKE;

    // Registers: the memory base register only.
    int memtype = pci_bar_type(pc, pa->pa_tag, WM_PCI_MMBA);
    bus_size_t memsize = 0;
    if ((memtype != PCI_MAPREG_MEM_TYPE_32BIT && memtype != PCI_MAPREG_MEM_TYPE_64BIT) ||
        pci_bar_map(pa, WM_PCI_MMBA, memtype, 0, &sc->sc_st, &sc->sc_sh, nullptr, &memsize) != 0) {
        printf("%s: unable to map device registers\n", name);
        return;
    }
    // From here on an early return unmaps the registers. The guards run in reverse order of
    // declaration, so unhook_intr, declared later, removes the handler while the registers are
    // still mapped.
    undo unmap_regs([&] { i386_memio_unmap(sc->sc_st, sc->sc_sh, memsize); });

    uint32_t cmd = pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG);
    cmd |= PCI_COMMAND_MASTER_ENABLE;
    // The 2.0 stepping must not use memory-write-and-invalidate cycles, so the bit is cleared even
    // if the firmware had set it.
    if (sc->sc_type == WM_T_82542_2_0) cmd &= ~PCI_COMMAND_INVALIDATE_ENABLE;
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG, cmd);

    int pmreg = 0;
    // Chips without the capability skip this. State 0 is full power and needs nothing; 1 and 2 are
    // left by writing 0. Leaving D3 can cost a device its configuration registers, the base
    // address just mapped among them, so attach gives up there.
    if (pci_capability_search(pc, pa->pa_tag, PCI_CAP_PWRMGMT, &pmreg, nullptr) != 0) {
        uint32_t state = pci_conf_read(pc, pa->pa_tag, pmreg + PCI_PMCSR) & PCI_PMCSR_STATE_MASK;
        if (state == 3) {
            printf("%s: unable to wake from power state D3\n", name);
            return;
        }
        if (state != 0) {
            printf("%s: waking up from power state D%d\n", name, static_cast<int>(state));
            pci_conf_write(pc, pa->pa_tag, pmreg + PCI_PMCSR, 0);
        }
    }

    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: unable to map interrupt\n", name);
        return;
    }
    const char* intrstr = pci_intr_string(pc, ih);
    sc->sc_ih = pci_intr_establish(pc, ih, IPL_NET, wm_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("%s: unable to establish interrupt", name);
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    undo unhook_intr([&] { pci_intr_disestablish(pc, sc->sc_ih); sc->sc_ih = nullptr; });
    printf("%s: interrupting at %s\n", name, intrstr);

    // A failure has already been printed and cleaned up inside; the return lets the two guards
    // undo the interrupt and the mapping.
    if (wm_alloc_dma(sc) != 0) return;

    // The chip is put in a known state before the EEPROM and STATUS are read.
    wm_reset(sc);

    // The station address: low byte of each word first.
    uint16_t myea[3];
    uint8_t enaddr[ETHER_ADDR_LEN];
    wm_read_eeprom(sc, EEPROM_OFF_MACADDR, 3, myea);
    // For example, the words 0x1100, 0x3322 and 0x5544 give the address 00:11:22:33:44:55.
    for (int i = 0; i < 3; ++i) {
        enaddr[2 * i] = static_cast<uint8_t>(myea[i] & 0xff);
        enaddr[2 * i + 1] = static_cast<uint8_t>(myea[i] >> 8);
    }
    // The second port of a dual-port chip answers to the next address.
    if (sc->sc_type == WM_T_82546 && (CSR_READ(sc, WMREG_STATUS) & STATUS_FUNCID)) enaddr[5] ^= 1;
    printf("%s: Ethernet address %s\n", name, ether_sprintf(enaddr));

    // The pins' power-on settings, from the EEPROM.
    uint16_t cfg1, swdpin = 0;
    wm_read_eeprom(sc, EEPROM_OFF_CFG1, 1, &cfg1);
    // Older chips have no such word, and swdpin stays 0 and unused for them. They take only the
    // pin directions, from cfg1, while newer ones take directions and values from swdpin.
    if (sc->sc_type >= WM_T_82544) wm_read_eeprom(sc, EEPROM_OFF_SWDPIN, 1, &swdpin);
    if (cfg1 & EEPROM_CFG1_ILOS) sc->sc_ctrl |= CTRL_ILOS;
    if (sc->sc_type >= WM_T_82544)
        sc->sc_ctrl |= ((uint32_t(swdpin) >> EEPROM_SWDPIN_SWDPIO_SHIFT) & 0xf) << CTRL_SWDPIO_SHIFT |
                       ((uint32_t(swdpin) >> EEPROM_SWDPIN_SWDPIN_SHIFT) & 0xf) << CTRL_SWDPIN_SHIFT;
    else
        sc->sc_ctrl |= ((uint32_t(cfg1) >> EEPROM_CFG1_SWDPIO_SHIFT) & 0xf) << CTRL_SWDPIO_SHIFT;
    // sc_ctrl remains the master copy. A reset drops these settings from the chip, and wm_init
    // writes them back from here.
    CSR_WRITE(sc, WMREG_CTRL, sc->sc_ctrl);

    if (sc->sc_type >= WM_T_82543) {
        // The 82542 keeps its ring tail registers at other offsets. Storing the offsets once
        // spares the packet paths a test of the chip type.
        sc->sc_rdt_reg = WMREG_RDT;
        sc->sc_tdt_reg = WMREG_TDT;
    } else {
        sc->sc_rdt_reg = WMREG_OLD_RDT0;
        sc->sc_tdt_reg = WMREG_OLD_TDT;
    }
    // Flow control, written by init.
    if (sc->sc_type >= WM_T_82542_2_1) sc->sc_ctrl |= CTRL_TFCE | CTRL_RFCE;

    // The chips before the 82543 take the TBI path without a look at STATUS. For the others the
    // chip's own report decides, and a mismatch with the product table only prints a warning.
    if (sc->sc_type < WM_T_82543 || (CSR_READ(sc, WMREG_STATUS) & STATUS_TBIMODE)) {
        if (wmp->wmp_flags & WMP_F_1000T)
            printf("%s: WARNING: TBIMODE set on 1000BASE-T product!\n", name);
        wm_tbi_mediainit(sc);
    } else {
        if (wmp->wmp_flags & WMP_F_1000X)
            printf("%s: WARNING: TBIMODE clear on 1000BASE-X product!\n", name);
        wm_gmii_mediainit(sc);
    }

    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    ifp->if_ioctl = wm_ioctl;
    ifp->if_start = wm_start;
    ifp->if_watchdog = wm_watchdog;
    ifp->if_init = wm_init;
    ifp->if_stop = wm_stop;
    // Takes the larger of the driver's own length and the system default, so a raised default is
    // honoured.
    ifp->if_snd.ifq_maxlen = WM_IFQUEUELEN > ifqmaxlen ? WM_IFQUEUELEN : ifqmaxlen;
    // The 82542 gets neither receive checksum offload nor VLAN-sized frames, so these must not be
    // announced for it.
    if (sc->sc_type >= WM_T_82543) {
        sc->sc_ethercom.ec_capabilities |= ETHERCAP_VLAN_MTU;
        ifp->if_capabilities |= IFCAP_CSUM_IPv4 | IFCAP_CSUM_TCPv4 | IFCAP_CSUM_UDPv4;
    }
    // The hooks are filled in before this call, since the network code may use them once the
    // interface is registered.
    if_attach(ifp);
    ether_ifattach(ifp, enaddr);

    // The interface now refers to the registers and the handler, so both must outlive this
    // function. What follows can fail without undoing the attach.
    unmap_regs.keep();
    unhook_intr.keep();

    sc->sc_sdhook = shutdownhook_establish(wm_shutdown, sc);
    if (sc->sc_sdhook == nullptr) printf("%s: WARNING: unable to establish shutdown hook\n", name);
    // Without the doorbell's soft interrupt wm_start writes TDT itself.
    sc->sc_txsih = softintr_establish(IPL_SOFTNET, wm_txkick, sc);
}

// Reads 16-bit words over the EEPROM's serial pins (a Microwire part with 6 or 8 address
// bits). Autoconfiguration or IPL_NET.
void wm_read_eeprom(wm_softc* sc, int word, int wordcnt, uint16_t* data) {
    // Set to 8 once EECD reports the larger part, which only chips with the handshake are asked.
    int addrbits = 6;
    for (int i = 0; i < wordcnt; ++i) {
        uint32_t reg = 0;
        // Access is requested and released for each word, so the bus is not held across words.
        // Without the handshake reg starts at 0 and the pins are driven directly.
        if (sc->sc_flags & WM_F_EEPROM_HANDSHAKE) {
            reg = CSR_READ(sc, WMREG_EECD);
            if (reg & EECD_EE_SIZE) addrbits = 8;
            reg |= EECD_EE_REQ;
            CSR_WRITE(sc, WMREG_EECD, reg);
            int x;
            for (x = 0; x < EEPROM_GRANT_POLLS; ++x) {
                if (CSR_READ(sc, WMREG_EECD) & EECD_EE_GNT) break;
                delay(5);
            }
            // After about 500 us without a grant the word reads as 0xffff, the request is
            // withdrawn and the loop goes on to the next word. The caller gets no error code, only
            // the message.
            if (x == EEPROM_GRANT_POLLS) {
                printf("%s: could not acquire EEPROM GNT\n", sc->sc_dev.dev_name);
                data[i] = 0xffff;
                reg &= ~EECD_EE_REQ;
                CSR_WRITE(sc, WMREG_EECD, reg);
                continue;
            }
        }
        // Clock and data go low before the part is selected, so that raising chip select does not
        // come with a stray clock edge.
        reg &= ~(EECD_SK | EECD_DI);
        CSR_WRITE(sc, WMREG_EECD, reg);
        reg |= EECD_CS;
        CSR_WRITE(sc, WMREG_EECD, reg);
        delay(2);

        // Opcode and address both go out highest bit first. Word 2 on a 6-bit part is sent as 0,
        // 0, 0, 0, 1, 0; on an 8-bit part two more zeros come first.
        for (int x = 3; x > 0; --x) wm_eeprom_send_bit(sc, reg, (UWIRE_OPC_READ >> (x - 1)) & 1);
        uint32_t addr = static_cast<uint32_t>(word + i);
        for (int x = addrbits; x > 0; --x) wm_eeprom_send_bit(sc, reg, (addr >> (x - 1)) & 1);

        reg &= ~EECD_DI;
        uint16_t val = 0;
        // Sixteen clocks bring the word in, highest bit first. Each bit is sampled 2 us after the
        // rising edge, so the first lands in bit 15 and the last in bit 0.
        for (int x = 16; x > 0; --x) {
            CSR_WRITE(sc, WMREG_EECD, reg | EECD_SK);
            delay(2);
            if (CSR_READ(sc, WMREG_EECD) & EECD_DO) val = static_cast<uint16_t>(val | (1u << (x - 1)));
            CSR_WRITE(sc, WMREG_EECD, reg);
            delay(2);
        }
        data[i] = val;

        // Dropping chip select ends the command; the next word needs a new opcode and address.
        reg &= ~EECD_CS;
        CSR_WRITE(sc, WMREG_EECD, reg);
        delay(2);
        if (sc->sc_flags & WM_F_EEPROM_HANDSHAKE) {
            reg &= ~EECD_EE_REQ;
            CSR_WRITE(sc, WMREG_EECD, reg);
        }
    }
}

void wm_reset(wm_softc* sc) {
    // The chip clears the reset bit itself when it is done. The wait is 10 ms at first and then up
    // to 1000 polls of 20 us, about 30 ms in all.
    CSR_WRITE(sc, WMREG_CTRL, CTRL_RST);
    delay(10000);
    for (int i = 0; i < RESET_POLLS; ++i) {
        if ((CSR_READ(sc, WMREG_CTRL) & CTRL_RST) == 0) return;
        delay(20);
    }
    // Looks once more, because the reset may have finished during the last delay. A timeout is
    // only reported, and callers carry on.
    if (CSR_READ(sc, WMREG_CTRL) & CTRL_RST)
        printf("%s: WARNING: reset failed to complete\n", sc->sc_dev.dev_name);
}

// IPL_NET.
int wm_init(ifnet* ifp) {
    spl_assert(IPL_NET);
    auto* sc = static_cast<wm_softc*>(ifp->if_softc);
    int error = 0;

    // Stopping with 0 keeps the receive buffers, so the ring loop below can reuse them. It also
    // frees pending transmit packets before their slots are cleared.
    wm_stop(ifp, 0);
    wm_reset(sc);

    // The transmit ring, empty.
    memset(sc->sc_control_data->wcd_txdescs, 0, sizeof sc->sc_control_data->wcd_txdescs);
    // The cleared descriptors are handed over for the chip to read and write before it learns
    // where the ring is.
    wm_cdtxsync(sc, 0, WM_NTXDESC, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    sc->sc_txfree = WM_NTXDESC;
    sc->sc_txnext = 0;
    sc->sc_txctx_ipcs = 0xffffffff;
    sc->sc_txctx_tucs = 0xffffffff;
    // Both are 32-bit bus addresses, which is why the high halves of the ring bases are written as
    // 0. Head and tail are both 0, so the transmit ring starts out empty.
    uint32_t txbase = WM_CDADDR(sc, WM_CDTXOFF(0)), rxbase = WM_CDADDR(sc, WM_CDRXOFF(0));
    if (sc->sc_type < WM_T_82543) {
        CSR_WRITE(sc, WMREG_OLD_TBDAH, 0);
        CSR_WRITE(sc, WMREG_OLD_TBDAL, txbase);
        CSR_WRITE(sc, WMREG_OLD_TDLEN, sizeof sc->sc_control_data->wcd_txdescs);
        CSR_WRITE(sc, WMREG_OLD_TDH, 0);
        CSR_WRITE(sc, WMREG_OLD_TDT, 0);
        CSR_WRITE(sc, WMREG_OLD_TIDV, TIDV_DFLT);
    } else {
        CSR_WRITE(sc, WMREG_TBDAH, 0);
        CSR_WRITE(sc, WMREG_TBDAL, txbase);
        CSR_WRITE(sc, WMREG_TDLEN, sizeof sc->sc_control_data->wcd_txdescs);
        CSR_WRITE(sc, WMREG_TDH, 0);
        CSR_WRITE(sc, WMREG_TDT, 0);
        CSR_WRITE(sc, WMREG_TIDV, TIDV_DFLT);
        CSR_WRITE(sc, WMREG_TXDCTL, TXDCTL_DFLT);
        CSR_WRITE(sc, WMREG_RXDCTL, RXDCTL_DFLT);
    }
    CSR_WRITE(sc, WMREG_TQSA_LO, 0);
    CSR_WRITE(sc, WMREG_TQSA_HI, 0);

    // wm_stop has already unloaded and freed these packets, so nothing is lost by clearing the
    // pointers.
    for (wm_tx_job& txs : sc->sc_txsoft) txs.txs_mbuf = nullptr;
    sc->sc_txsfree = WM_TXQUEUELEN;
    sc->sc_txsnext = 0;
    sc->sc_txsdirty = 0;

    // The receive ring.
    if (sc->sc_type < WM_T_82543) {
        CSR_WRITE(sc, WMREG_OLD_RDBAH0, 0);
        CSR_WRITE(sc, WMREG_OLD_RDBAL0, rxbase);
        CSR_WRITE(sc, WMREG_OLD_RDLEN0, sizeof sc->sc_control_data->wcd_rxdescs);
        CSR_WRITE(sc, WMREG_OLD_RDH0, 0);
        CSR_WRITE(sc, WMREG_OLD_RDT0, 0);
        CSR_WRITE(sc, WMREG_OLD_RDTR0, RDTR_DFLT);
        // The 82542 has a second receive ring; it is given no memory and a length of 0.
        CSR_WRITE(sc, WMREG_OLD_RDBAH1, 0);
        CSR_WRITE(sc, WMREG_OLD_RDBAL1, 0);
        CSR_WRITE(sc, WMREG_OLD_RDLEN1, 0);
        CSR_WRITE(sc, WMREG_OLD_RDH1, 0);
        CSR_WRITE(sc, WMREG_OLD_RDT1, 0);
        CSR_WRITE(sc, WMREG_OLD_RDTR1, 0);
    } else {
        CSR_WRITE(sc, WMREG_RDBAH, 0);
        CSR_WRITE(sc, WMREG_RDBAL, rxbase);
        CSR_WRITE(sc, WMREG_RDLEN, sizeof sc->sc_control_data->wcd_rxdescs);
        CSR_WRITE(sc, WMREG_RDH, 0);
        CSR_WRITE(sc, WMREG_RDT, 0);
        CSR_WRITE(sc, WMREG_RDTR, RDTR_DFLT);
    }
    for (int i = 0; i < WM_NRXDESC; ++i) {
        // A buffer kept from the last run stays mapped and only needs its descriptor rewritten.
        // Empty slots, as on the first start or after wm_rxdrain, get a new one.
        if (sc->sc_rxsoft[i].rxs_mbuf != nullptr) {
            wm_init_rxdesc(sc, i);
            continue;
        }
        if ((error = wm_add_rxbuf(sc, i)) != 0) {
            printf("%s: unable to allocate or map rx buffer %d, error = %d\n", sc->sc_dev.dev_name, i, error);
            // The ring must be full to run, so one missing buffer gives up those gathered so far.
            // This happens before interrupts are unmasked or the receiver is started, and
            // IFF_RUNNING stays clear.
            wm_rxdrain(sc);
            goto out;
        }
    }
    sc->sc_rxptr = 0;
    sc->sc_rxdiscard = 0;
    sc->sc_rxlen = 0;
    sc->sc_rxhead = nullptr;
    sc->sc_rxtail = nullptr;
    // The tail pointer refers to the head while no frame is being gathered, so the first fragment
    // can be linked like any later one.
    sc->sc_rxtailp = &sc->sc_rxhead;

    // No VLAN filtering.
    CSR_WRITE(sc, WMREG_VET, 0);
    for (int i = 0; i < WM_VLAN_FILTER_SIZE; ++i) CSR_WRITE(sc, WMREG_VFTA + 4u * i, 0);

    // Attach sets both bits or neither, so an 82542 of stepping 2.0 skips this block.
    if (sc->sc_ctrl & (CTRL_RFCE | CTRL_TFCE)) {
        CSR_WRITE(sc, WMREG_FCAL, FCAL_CONST);
        CSR_WRITE(sc, WMREG_FCAH, FCAH_CONST);
        CSR_WRITE(sc, WMREG_FCT, FCT_CONST);
        if (sc->sc_type < WM_T_82543) {
            CSR_WRITE(sc, WMREG_OLD_FCRTH, FCRTH_DFLT);
            CSR_WRITE(sc, WMREG_OLD_FCRTL, FCRTL_DFLT);
        } else {
            CSR_WRITE(sc, WMREG_FCRTH, FCRTH_DFLT);
            CSR_WRITE(sc, WMREG_FCRTL, FCRTL_DFLT);
        }
        CSR_WRITE(sc, WMREG_FCTTV, FCTTV_DFLT);
    }

    // VLAN tags stay in the frame data; the chip does not strip them.
    sc->sc_ctrl &= ~CTRL_VME;
    CSR_WRITE(sc, WMREG_CTRL, sc->sc_ctrl);

    {
        uint32_t reg = CSR_READ(sc, WMREG_RXCSUM);
        // Checking TCP or UDP turns on the IP header check too, even if only TCP was asked for.
        // With IPv4 alone TUOFL is cleared, and with none of the three both bits are.
        if (ifp->if_capenable & (IFCAP_CSUM_TCPv4 | IFCAP_CSUM_UDPv4)) {
            reg |= RXCSUM_IPOFL | RXCSUM_TUOFL;
        } else {
            reg &= ~RXCSUM_TUOFL;
            if (ifp->if_capenable & IFCAP_CSUM_IPv4) reg |= RXCSUM_IPOFL;
            else reg &= ~RXCSUM_IPOFL;
        }
        CSR_WRITE(sc, WMREG_RXCSUM, reg);
    }

    // Everything is masked first, because writing IMS only adds causes and would leave old ones
    // enabled. RXCFG is added when there is no MII, where link changes have to come from the chip
    // itself.
    CSR_WRITE(sc, WMREG_IMC, 0xffffffff);
    sc->sc_icr = WM_ICR_PROTO;
    if ((sc->sc_flags & WM_F_HAS_MII) == 0) sc->sc_icr |= ICR_RXCFG;
    CSR_WRITE(sc, WMREG_IMS, sc->sc_icr);

    CSR_WRITE(sc, WMREG_TIPG, sc->sc_tipg);
    sc->sc_tctl = TCTL_EN | TCTL_PSP | (TX_COLLISION_THRESHOLD << TCTL_CT_SHIFT) |
                  TCTL_COLD(TX_COLLISION_DISTANCE_FDX);
    CSR_WRITE(sc, WMREG_TCTL, sc->sc_tctl);

    // The link.
    (void)sc->sc_mii.mii_media.ifm_change(ifp);

    sc->sc_mchash_type = 0;
    // RCTL itself is not touched here. wm_set_filter adds the address bits and writes the
    // register, which turns the receiver on only after ring, buffers and filter tables are ready.
    sc->sc_rctl = RCTL_EN | RCTL_DPF;
    wm_set_filter(sc);

    callout_reset(&sc->sc_tick_ch, hz, wm_tick, sc);
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);

out:
    if (error != 0) printf("%s: interface not running\n", sc->sc_dev.dev_name);
    return error;
}

// IPL_NET. The interrupt mask is left as it is: wm_intr ignores causes while not running.
void wm_stop(ifnet* ifp, int disable) {
    spl_assert(IPL_NET);
    auto* sc = static_cast<wm_softc*>(ifp->if_softc);
    // The tick goes first, so it does not run again on a stopped chip.
    callout_stop(&sc->sc_tick_ch);
    if (sc->sc_flags & WM_F_HAS_MII) mii_stop_all(&sc->sc_mii);
    // Transmitter and receiver are switched off before buffers are freed, since the chip could
    // otherwise still be using their memory. sc_rctl keeps its enable bit, so a later
    // wm_set_filter would start the receiver again.
    CSR_WRITE(sc, WMREG_TCTL, 0);
    CSR_WRITE(sc, WMREG_RCTL, 0);
    for (wm_tx_job& txs : sc->sc_txsoft) {
        if (txs.txs_mbuf == nullptr) continue;
        // The map is unloaded before the mbuf is freed, because it still refers to the packet's
        // memory.
        sc->sc_dmat->dmamap_unload(sc->sc_dmat, txs.txs_dmamap);
        m_freem(txs.txs_mbuf);
        txs.txs_mbuf = nullptr;
    }
    // wm_init passes 0 and keeps the buffers for the next run; wm_shutdown passes 1 and gives them
    // back.
    if (disable) wm_rxdrain(sc);
    // A frame half gathered when the receiver stopped is not finished by the next start.
    m_freem(sc->sc_rxhead);
    sc->sc_rxhead = nullptr;
    sc->sc_rxtail = nullptr;
    sc->sc_rxtailp = &sc->sc_rxhead;
    sc->sc_rxlen = 0;
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
    // Disarms the watchdog, which would otherwise fire for packets that were just thrown away.
    ifp->if_timer = 0;
}

void wm_shutdown(void* arg) {
    auto* sc = static_cast<wm_softc*>(arg);
    // wm_stop asserts IPL_NET, and a shutdown hook is not called at that level.
    spl_guard s(IPL_NET);
    wm_stop(wm_ifp(sc), 1);
}

// Process context; runs at IPL_NET.
int wm_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    auto* sc = static_cast<wm_softc*>(ifp->if_softc);
    spl_guard s(IPL_NET);
    int error;
    switch (cmd) {
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA:
        error = ifmedia_ioctl(ifp, static_cast<ifreq*>(data), &sc->sc_mii.mii_media, cmd);
        break;
    default:
        error = ether_ioctl(ifp, cmd, data);
        // ENETRESET means that the multicast list changed and the hardware filter must follow. It
        // is a request to the driver rather than a failure, so the caller sees 0.
        if (error == ENETRESET) {
            // A stopped chip keeps its receiver off: init programs the filter when it starts.
            if (if_flags_of(ifp) & IFF_RUNNING) wm_set_filter(sc);
            error = 0;
        }
        break;
    }
    // Runs after every command, so packets that queued up meanwhile are sent without waiting for
    // the next one.
    wm_start(ifp);
    return error;
}

void wm_write_receive_address(wm_softc* sc, const uint8_t* enaddr, int idx) {
    uint32_t lo = 0, hi = 0;
    // Packs the address lowest byte first and sets bit 31 to mark the slot valid:
    // 00:11:22:33:44:55 gives lo 0x33221100 and hi 0x80005544. A null address writes zeros, which
    // leaves the slot invalid.
    if (enaddr != nullptr) {
        lo = uint32_t(enaddr[0]) | uint32_t(enaddr[1]) << 8 | uint32_t(enaddr[2]) << 16 |
             uint32_t(enaddr[3]) << 24;
        hi = uint32_t(enaddr[4]) | uint32_t(enaddr[5]) << 8 | 0x80000000u;
    }
    // Each slot takes 8 bytes, the low word first; slot 2 starts 16 bytes past the base.
    uint32_t base = sc->sc_type >= WM_T_82544 ? WMREG_RAL_LO : WMREG_RAL_LO_OLD;
    CSR_WRITE(sc, base + 8u * idx, lo);
    CSR_WRITE(sc, base + 8u * idx + 4, hi);
}

uint32_t wm_multicast_hash(wm_softc* sc, const uint8_t* enaddr) {
    static constexpr int lo_shift[4] = {4, 3, 2, 0};
    static constexpr int hi_shift[4] = {4, 5, 6, 8};
    // The type picks which 12 of the last 16 address bits form the hash, and must match the
    // selection programmed into RCTL. wm_init uses type 0.
    int t = sc->sc_mchash_type & 3;
    // With type 0, an address ending in 12:34 gives 0x12 >> 4 = 0x001 and 0x34 << 4 = 0x340,
    // together 0x341. Types 1 to 3 shift further left, and the mask drops the excess bits.
    uint32_t hash = (uint32_t(enaddr[4]) >> lo_shift[t]) | (uint32_t(enaddr[5]) << hi_shift[t]);
    return hash & 0xfff;
}

// IPL_NET.
void wm_set_filter(wm_softc* sc) {
    ifnet* ifp = wm_ifp(sc);
    uint32_t mta_reg = sc->sc_type >= WM_T_82544 ? WMREG_MTA : WMREG_MTA_OLD;

    // Only the three acceptance bits are rebuilt; the enable bit and the rest of sc_rctl stay as
    // wm_init set them.
    sc->sc_rctl &= ~(RCTL_BAM | RCTL_UPE | RCTL_MPE);
    if (if_flags_of(ifp) & IFF_BROADCAST) sc->sc_rctl |= RCTL_BAM;
    if (if_flags_of(ifp) & IFF_PROMISC) {
        // Every unicast frame is accepted, so the address and hash tables are left alone. They are
        // rewritten by the first call after promiscuous mode ends.
        sc->sc_rctl |= RCTL_UPE;
        goto allmulti;
    }

    wm_write_receive_address(sc, reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl)), 0);
    // Slots this driver does not use are cleared, so no old address still matches.
    for (int i = 1; i < WM_RAL_TABSIZE; ++i) wm_write_receive_address(sc, nullptr, i);

    // Bits cannot be removed singly, because several addresses may share one. The table is
    // therefore emptied and built again from the list.
    for (int i = 0; i < WM_MTA_SIZE; ++i) CSR_WRITE(sc, mta_reg + 4u * i, 0);
    for (ether_multi* enm = sc->sc_ethercom.ec_multiaddrs.first; enm != nullptr;
         enm = ether_multi_list::next(enm)) {
        // A range cannot be hashed: take every multicast frame.
        if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) goto allmulti;
        uint32_t hash = wm_multicast_hash(sc, enm->enm_addrlo);
        // The upper 7 bits pick one of 128 words and the lower 5 a bit in it: hash 0x341 sets bit
        // 1 of word 26. The read keeps bits set by earlier addresses.
        uint32_t reg = mta_reg + 4u * ((hash >> 5) & 0x7f);
        CSR_WRITE(sc, reg, CSR_READ(sc, reg) | 1u << (hash & 0x1f));
    }
    if_flags_clear(ifp, IFF_ALLMULTI);
    goto setit;

allmulti:
    if_flags_set(ifp, IFF_ALLMULTI);
    sc->sc_rctl |= RCTL_MPE;

setit:
    // Written once, after the tables, on all paths. During wm_init this is the write that starts
    // reception.
    CSR_WRITE(sc, WMREG_RCTL, sc->sc_rctl);
}
