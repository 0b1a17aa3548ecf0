// The PCI IDE product table, and the generic chip routine for controllers this system has
// no family routine for: compatibility or native channels, PIO only unless the row or the
// configuration says DMA may be tried.
//
// Rules:
// - The table is constant; rows are matched by vendor, then product.
// - default_chip_map runs once, during configuration.
#include "core/kprintf.h"
#include "dev/ata/pciidevar.h"

namespace {
// Tested against cf_flags in default_chip_map, where it matters just for a device on the
// default_product_desc row.
constexpr int PCIIDE_OPTIONS_DMA = 0x01;   // configuration flag: try DMA on a generic controller

// Each product table ends with a zero row whose chip routine is null. A new Ultra-DMA id for
// piix_setup_chip must also be added to is_udma_product and, where it applies, to the ICH tests
// beside it, or it is set up without Ultra-DMA or with the wrong limit. 0x1222 uses
// default_chip_map but is a listed row, so it may try DMA without the configuration flag.
constexpr pciide_product_desc pciide_intel_products[] = {
    {0x1222, 0, "Intel 82092AA IDE controller", default_chip_map},
    {0x1230, 0, "Intel 82371FB IDE controller (PIIX)", piix_setup_chip},
    {0x7010, 0, "Intel 82371SB IDE Interface (PIIX3)", piix_setup_chip},
    {0x7111, 0, "Intel 82371AB IDE controller (PIIX4)", piix_setup_chip},
    {0x7199, 0, "Intel 82440MX IDE controller", piix_setup_chip},
    {0x2411, 0, "Intel 82801AA IDE Controller (ICH)", piix_setup_chip},
    {0x2421, 0, "Intel 82801AB IDE Controller (ICH0)", piix_setup_chip},
    {0x244b, 0, "Intel 82801BA IDE Controller (ICH2)", piix_setup_chip},
    {0x244a, 0, "Intel 82801BAM IDE Controller (ICH2)", piix_setup_chip},
    {0x248a, 0, "Intel 82801CA IDE Controller", piix_setup_chip},
    {0x248b, 0, "Intel 82801CA IDE Controller", piix_setup_chip},
    {0x24cb, 0, "Intel 82801DB IDE Controller (ICH4)", piix_setup_chip},
    {0, 0, nullptr, nullptr},
};
constexpr pciide_product_desc pciide_cmd_products[] = {
    {0x0640, 0, "CMD Technology PCI0640", cmd_chip_map},
    {0x0643, 0, "CMD Technology PCI0643", cmd0643_9_chip_map},
    {0x0646, 0, "CMD Technology PCI0646", cmd0643_9_chip_map},
    {0x0648, IDE_PCI_CLASS_OVERRIDE, "CMD Technology PCI0648", cmd0643_9_chip_map},
    {0x0649, IDE_PCI_CLASS_OVERRIDE, "CMD Technology PCI0649", cmd0643_9_chip_map},
    {0, 0, nullptr, nullptr},
};
// Both names are null, so code that prints a row's name must allow for that.
constexpr pciide_product_desc pciide_via_products[] = {
    {0x1571, 0, nullptr, apollo_chip_map},
    {0x0571, 0, nullptr, apollo_chip_map},
    {0, 0, nullptr, nullptr},
};
constexpr pciide_product_desc pciide_cypress_products[] = {
    {0xc693, IDE_16BIT_IOSPACE, "Cypress 82C693 IDE Controller", cy693_chip_map},
    {0, 0, nullptr, nullptr},
};
// One id covers several generations; sis_chip_map tells them apart by revision and bridges, and
// allows Ultra-DMA from revision 0xd0 on.
constexpr pciide_product_desc pciide_sis_products[] = {
    {0x5513, 0, "Silicon Integrated System 5597/5598 IDE controller", sis_chip_map},
    {0, 0, nullptr, nullptr},
};
constexpr pciide_product_desc pciide_acer_products[] = {
    {0x5229, 0, "Acer Labs M5229 UDMA IDE Controller", acer_chip_map},
    {0, 0, nullptr, nullptr},
};
constexpr pciide_product_desc pciide_promise_products[] = {
    {0x4d33, IDE_PCI_CLASS_OVERRIDE, "Promise Ultra33/ATA Bus Master IDE Accelerator", pdc202xx_setup_chip},
    {0x4d38, IDE_PCI_CLASS_OVERRIDE, "Promise Ultra66/ATA Bus Master IDE Accelerator", pdc202xx_setup_chip},
    {0x4d30, IDE_PCI_CLASS_OVERRIDE, "Promise Ultra100/ATA Bus Master IDE Accelerator", pdc202xx_setup_chip},
    {0x0d30, IDE_PCI_CLASS_OVERRIDE, "Promise Ultra100/ATA Bus Master IDE Accelerator", pdc202xx_setup_chip},
    {0x4d68, IDE_PCI_CLASS_OVERRIDE, "Promise Ultra100TX2/ATA Bus Master IDE Accelerator", pdc202xx_setup_chip},
    {0x6268, IDE_PCI_CLASS_OVERRIDE, "Promise Ultra100TX2v2/ATA Bus Master IDE Accelerator", pdc202xx_setup_chip},
    {0x4d69, IDE_PCI_CLASS_OVERRIDE, "Promise Ultra133/ATA Bus Master IDE Accelerator", pdc202xx_setup_chip},
    {0, 0, nullptr, nullptr},
};
constexpr pciide_product_desc pciide_amd_products[] = {
    {0x7409, 0, "Advanced Micro Devices AMD756 IDE Controller", amd7x6_chip_map},
    {0x7411, 0, "Advanced Micro Devices AMD766 IDE Controller", amd7x6_chip_map},
    {0x7441, 0, "Advanced Micro Devices AMD768 IDE Controller", amd7x6_chip_map},
    {0, 0, nullptr, nullptr},
};
constexpr pciide_product_desc pciide_opti_products[] = {
    {0xc621, 0, "OPTi 82c621 PCI IDE controller", opti_chip_map},
    {0xc568, 0, "OPTi 82c568 (82c621 compatible) PCI IDE controller", opti_chip_map},
    {0xd568, 0, "OPTi 82d568 (82c621 compatible) PCI IDE controller", opti_chip_map},
    {0, 0, nullptr, nullptr},
};
// These names are null as well.
constexpr pciide_product_desc pciide_triones_products[] = {
    {0x0004, IDE_PCI_CLASS_OVERRIDE, nullptr, hpt_chip_map},
    {0x0008, IDE_PCI_CLASS_OVERRIDE, nullptr, hpt_chip_map},
    {0, 0, nullptr, nullptr},
};
constexpr pciide_product_desc pciide_acard_products[] = {
    {0x0005, IDE_PCI_CLASS_OVERRIDE, "Acard ATP850U Ultra33 IDE Controller", acard_chip_map},
    {0x0006, IDE_PCI_CLASS_OVERRIDE, "Acard ATP860 Ultra66 IDE Controller", acard_chip_map},
    {0x0007, IDE_PCI_CLASS_OVERRIDE, "Acard ATP860-A Ultra66 IDE Controller", acard_chip_map},
    {0, 0, nullptr, nullptr},
};
// The shared routine splits on the id again: 0x0211 is held to Ultra-DMA 2, while 0x0212 gets 5
// from revision 0x92 on and 4 below that.
constexpr pciide_product_desc pciide_serverworks_products[] = {
    {0x0211, 0, "ServerWorks OSB4 IDE Controller", serverworks_chip_map},
    {0x0212, 0, "ServerWorks CSB5 IDE Controller", serverworks_chip_map},
    {0, 0, nullptr, nullptr},
};
// Product 0x0105 also appears in the Winbond table, so a product id means nothing without its
// vendor.
constexpr pciide_product_desc pciide_symphony_products[] = {
    {0x0105, 0, "Symphony Labs 82C105 IDE controller", sl82c105_chip_map},
    {0, 0, nullptr, nullptr},
};
constexpr pciide_product_desc pciide_winbond_products[] = {
    {0x0105, 0, "Winbond W83C553F IDE controller", sl82c105_chip_map},
    {0, 0, nullptr, nullptr},
};
}  // namespace

// A product table is reachable through its row here, so a new one needs an entry above the closing
// zero row, whose null pointer marks the end.
constinit const pciide_vendor_desc pciide_vendors[] = {
    {0x8086, pciide_intel_products},
    {0x1095, pciide_cmd_products},
    {0x1106, pciide_via_products},
    {0x1080, pciide_cypress_products},
    {0x1039, pciide_sis_products},
    {0x10b9, pciide_acer_products},
    {0x105a, pciide_promise_products},
    {0x1022, pciide_amd_products},
    {0x1045, pciide_opti_products},
    {0x1103, pciide_triones_products},
    {0x1191, pciide_acard_products},
    {0x1166, pciide_serverworks_products},
    {0x10ad, pciide_symphony_products},
    {0x1050, pciide_winbond_products},
    {0, nullptr},
};

// default_chip_map recognises this row by its address, not its contents, so sc_pp must point at
// this object; a copy would be taken for a listed product and have DMA tried without the flag.
constinit const pciide_product_desc default_product_desc = {0, 0, "Generic PCI IDE controller",
                                                             default_chip_map};

// During configuration.
void default_chip_map(pciide_softc* sc, pci_attach_args* pa) {
    const char* name = sc->sc_wdcdev.sc_dev.dev_name;
    // The interface byte decides both whether DMA is considered and, per channel, whether native
    // or compatibility mapping is used.
    int interface = static_cast<int>(pci_interface(pa->pa_class));
    if (pciide_chipen(sc, pa) == 0) return;
    if (interface & PCIIDE_INTERFACE_BUS_MASTER_DMA) {
        printf("%s: bus-master DMA support present", name);
        cfdata* cf = sc->sc_wdcdev.sc_dev.dev_cfdata;
        int cf_flags = cf != nullptr ? cf->cf_flags : 0;
        // An unlisted controller needs the configuration flag before DMA is tried; a listed one
        // that uses this routine, such as 0x1222, does not.
        if (sc->sc_pp == &default_product_desc && !(cf_flags & PCIIDE_OPTIONS_DMA)) {
            printf(", but unused (no driver support)");
            sc->sc_dma_ok = 0;
        } else {
            pciide_mapreg_dma(sc, pa);
            // Checked again because mapping the registers decides whether DMA is really usable.
            if (sc->sc_dma_ok) printf(", used without full driver support");
        }
    } else {
        printf("%s: hardware does not support DMA", name);
        sc->sc_dma_ok = 0;
    }
    printf("\n");
    wdc_softc& wdc = sc->sc_wdcdev;
    // Unlike piix_setup_chip, this claims neither 32-bit data nor mode setting and installs no
    // set_modes hook, since no timing registers are known here. The zero mode caps below go with
    // that.
    wdc.cap |= WDC_CAP_DATA16;
    if (sc->sc_dma_ok) {
        wdc.cap |= WDC_CAP_DMA | WDC_CAP_IRQACK;
        wdc.irqack = pciide_irqack;
    }
    wdc.PIO_cap = 0;
    wdc.DMA_cap = 0;
    wdc.channels = sc->wdc_chanarray;
    wdc.nchannels = PCIIDE_NUM_CHANNELS;
    for (int channel = 0; channel < PCIIDE_NUM_CHANNELS; ++channel) {
        pciide_channel* cp = &sc->pciide_channels[channel];
        // A channel that fails at any step is skipped with continue, so the other one still gets
        // its turn.
        if (pciide_chansetup(sc, channel, interface) == 0) continue;
        wdc_channel* chp = &cp->wdc_chan;
        // Filled in by the mapping call and kept because the failure path below needs the same
        // sizes to unmap.
        bus_size_t cmdsize, ctlsize;
        if (interface & PCIIDE_INTERFACE_PCI(channel))
            cp->hw_ok = pciide_mapregs_native(pa, cp, &cmdsize, &ctlsize, pciide_pci_intr);
        else
            cp->hw_ok = pciide_mapregs_compat(pa, cp, channel, &cmdsize, &ctlsize);
        if (!cp->hw_ok) continue;
        // A generic controller may not decode these ports at all: something must answer, and
        // must stop answering when the function's I/O decoding is off.
        const char* failreason = nullptr;
        if (wdcprobe(chp) == 0) {
            failreason = "not responding; disabled or no drives?";
        } else {
            // With I/O decoding off, this function cannot answer, so a reply to the second probe
            // comes from other hardware at the same ports. The saved value must be restored
            // whatever the result: the bit covers the whole function, including the other channel
            // and the bus-master registers.
            uint32_t csr = pci_conf_read(sc->sc_pc, sc->sc_tag, PCI_COMMAND_STATUS_REG);
            pci_conf_write(sc->sc_pc, sc->sc_tag, PCI_COMMAND_STATUS_REG, csr & ~PCI_COMMAND_IO_ENABLE);
            if (wdcprobe(chp) != 0) failreason = "other hardware responding at addresses";
            pci_conf_write(sc->sc_pc, sc->sc_tag, PCI_COMMAND_STATUS_REG, csr);
        }
        // Whatever the probes left in the flags is dropped, so the DRV_DMA test further down sees
        // what was set from here on.
        chp->ch_drive[0].drive_flags = chp->ch_drive[1].drive_flags = 0;
        if (failreason != nullptr) {
            printf("%s: %s channel ignored (%s)\n", name, cp->name, failreason);
            cp->hw_ok = 0;
            // Both register blocks are released before the channel is given up. The control block
            // goes back through ctl_ioh for a compatibility channel but through ctl_baseioh for a
            // native one.
            i386_memio_unmap(chp->cmd_iot, chp->cmd_ioh, cmdsize);
            if (cp->compat) i386_memio_unmap(chp->ctl_iot, chp->ctl_ioh, ctlsize);
            else i386_memio_unmap(chp->ctl_iot, cp->ctl_baseioh, ctlsize);
            continue;
        }
        // Done after the probes, so a rejected channel does not claim an interrupt. It can clear
        // hw_ok, hence the second test.
        pciide_map_compat_intr(pa, cp, channel, interface);
        if (!cp->hw_ok) continue;
        // 32-bit data access reuses the command block's handles, which must be in place before
        // wdcattach.
        chp->data32iot = chp->cmd_iot;
        chp->data32ioh = chp->cmd_ioh;
        wdcattach(chp);
        if (!sc->sc_dma_ok) continue;
        uint8_t idedma_ctl = 0;
        for (int drive = 0; drive < 2; ++drive) {
            ata_drive_data* drvp = &chp->ch_drive[drive];
            if (!(drvp->drive_flags & DRV_DMA)) continue;
            // A failure costs just this drive its DMA: clearing the flag leaves it on PIO, and its
            // partner is still tried.
            if (pciide_dma_table_setup(sc, channel, drive) != 0) {
                printf("%s:%d:%d: can't allocate DMA maps, using PIO transfers\n", name, channel, drive);
                drvp->drive_flags &= ~DRV_DMA;
                continue;
            }
            printf("%s:%d:%d: using DMA data transfers\n", name, channel, drive);
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
        }
        // The bits of both drives are gathered first because they share one control register per
        // channel, which is left alone when neither drive uses DMA.
        if (idedma_ctl != 0)
            bus_space_write_1(sc->sc_dma_iot, sc->sc_dma_ioh, IDEDMA_CTL + IDEDMA_SCH_OFFSET * channel, idedma_ctl);
    }
}
