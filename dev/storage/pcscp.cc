// The Am53c974 PCI front end and its DMA engine; see pcscpvar.h.
//
// Rules:
// - Attach runs during autoconfiguration; a step that fails undoes the earlier ones in
//   reverse, the interrupt included, so nothing reaches a core that never attached.
// - DMA status is read once per interrupt (the emulator's engine clears it on read); later
//   polls add what they see to that first value.
// - A byte the engine left in the chip's FIFO is stored by hand only inside the buffer.
#include "dev/storage/pcscpvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/physio.h"
#include "core/param.h"
#include "sys/errno.h"

// Binds the shared 53C9x core to a PCI chip whose bus-master engine moves the data. Attach maps
// the registers, builds the DMA maps and the page table, then hands the glue table to the core.
// Each transfer goes through set-up, which loads the buffer and lowers the size, then go, which
// starts the engine, then the interrupt hook, which works out the bytes moved and advances the
// core's own pointer and count. The softc carries the state between these calls: sc_loaded guards
// the data map, sc_active marks a started DMA, and sc_linear picks between page-table and
// single-run addressing.
constinit const cfattach pcscp_ca = {
    .ca_devsize = sizeof(pcscp_softc),
    .ca_match = pcscp_match,
    .ca_attach = pcscp_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

constinit const ncr53c9x_glue pcscp_glue = {
    .gl_read_reg = pcscp_read_reg,
    .gl_write_reg = pcscp_write_reg,
    .gl_dma_isintr = pcscp_dma_isintr,
    .gl_dma_reset = pcscp_dma_reset,
    .gl_dma_intr = pcscp_dma_intr,
    .gl_dma_setup = pcscp_dma_setup,
    .gl_dma_go = pcscp_dma_go,
    .gl_dma_stop = pcscp_dma_stop,
    .gl_dma_isactive = pcscp_dma_isactive,
    .gl_clear_latched_intr = nullptr,
};

namespace {
// Valid only while the core's record is the first member of pcscp_softc, which the header's
// static_assert enforces.
pcscp_softc* esc_of(ncr53c9x_softc* sc) { return reinterpret_cast<pcscp_softc*>(sc); }

// DMA register offsets are used as they stand; only the chip registers are scaled by 4.
uint32_t read_dmareg(pcscp_softc* esc, uint32_t reg) { return bus_space_read_4(esc->sc_st, esc->sc_sh, reg); }
void write_dmareg(pcscp_softc* esc, uint32_t reg, uint32_t v) { bus_space_write_4(esc->sc_st, esc->sc_sh, reg, v); }

uint32_t dir_bit(const pcscp_softc* esc) { return esc->sc_datain ? uint32_t(DMACMD_DIR) : 0u; }

// Safe to repeat: sc_loaded makes a second call do nothing, so set-up, stop, reset and the
// interrupt paths can all call it without knowing who released the map first.
void unload(pcscp_softc* esc) {
    if (!esc->sc_loaded) return;
    bus_dma_tag* t = esc->sc_dmat;
    t->dmamap_unload(t, esc->sc_xfermap);
    esc->sc_loaded = false;
}

// The MDL of the loaded map: the bus address of every 4 KB page the transfer touches, in
// order. False when more pages are needed than the MDL holds.
bool build_mdl(pcscp_softc* esc) {
    bus_dmamap_t map = esc->sc_xfermap;
    uint32_t n = 0;
    for (int i = 0; i < map->dm_nsegs; ++i) {
        uint32_t addr = map->dm_segs[i].ds_addr, end = addr + map->dm_segs[i].ds_len;
        // Rounding the start down catches a partly used first page: a segment at 0x12345 of 0x1000
        // bytes ends at 0x13345 and yields 0x12000 and 0x13000. The offset 0x345 is not kept here;
        // set-up passes it in DMA_SPA, and only for the first segment.
        for (uint32_t page = addr & ~0xfffu; page < end; page += 0x1000) {
            if (n == MDL_ENTRIES) return false;
            esc->sc_mdladdr[n++] = page;   // the processor is little-endian, like the engine
        }
    }
    return true;
}
}  // namespace

int pcscp_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    return pci_vendor(pa->pa_id) == PCI_VENDOR_AMD && pci_product(pa->pa_id) == PCI_PRODUCT_AMD_PCSCSI ? 1 : 0;
}

// Autoconfiguration context.
void pcscp_attach(device*, device* self, void* aux) {
    auto* esc = reinterpret_cast<pcscp_softc*>(self);
    ncr53c9x_softc* sc = &esc->sc_ncr53c9x;
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = self->dev_name;

    bus_size_t iosize = 0;
    if (pci_bar_map(pa, PCSCP_IOBA, PCI_MAPREG_TYPE_IO, 0, &esc->sc_st, &esc->sc_sh, nullptr, &iosize) != 0) {
        printf(": unable to map registers\n");
        return;
    }
    // From here on each acquired resource gets its undo object at once, so any early return
    // releases what was obtained so far. Only the keep() calls at the end of a successful attach
    // cancel them; a new resource needs both halves.
    undo unmap_regs([&] { i386_memio_unmap(esc->sc_st, esc->sc_sh, iosize); });
    printf("\n");

    sc->sc_glue = &pcscp_glue;
    esc->sc_dmat = pa->pa_dmat;
    // The old command bits are kept and two are added: I/O decoding for the register accesses, and
    // bus mastering, without which the engine cannot reach memory.
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_IO_ENABLE |
                       PCI_COMMAND_MASTER_ENABLE);
    // The low 16 bits of this register are the subsystem vendor. The result is fixed here and
    // decides in set-up, go and the interrupt hook whether the page table and blast are used.
    esc->sc_linear = (pci_conf_read(pc, pa->pa_tag, PCI_SUBSYS_ID_REG) & 0xffff) == PCI_SUBVENDOR_EMULATOR;

    sc->sc_id = 7;
    sc->sc_cfg1 = static_cast<uint8_t>(sc->sc_id | NCRCFG1_PARENB);
    sc->sc_cfg2 = 0x48;                    // SCSI-2 features, 24-bit count
    sc->sc_cfg3 = 0x88;
    sc->sc_cfg3_fscsi = NCRCFG3_AM_FASTSCSI;
    sc->sc_cfg4 = 0x04;
    sc->sc_rev = NCR_VARIANT_AM53C974;
    sc->sc_features = NCR_F_FASTSCSI;
    sc->sc_freq = 40;
    // The unit is 4 ns, so 25 * 4 = 100 ns.
    sc->sc_minsync = 25;                   // 100 ns: fast SCSI
    // This is only the limit told to the core; pcscp_dma_setup cuts each single DMA to
    // PCSCP_MAXXFER.
    sc->sc_maxxfer = 0x1000000;

    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: couldn't map interrupt\n", name);
        return;
    }
    const char* intrstr = pci_intr_string(pc, ih);
    esc->sc_ih = pci_intr_establish(pc, ih, IPL_BIO, ncr53c9x_intr, sc);
    if (esc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt", name);
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    if (intrstr != nullptr) printf("%s: interrupting at %s\n", name, intrstr);
    undo drop_intr([&] {
        pci_intr_disestablish(pc, esc->sc_ih);
        esc->sc_ih = nullptr;
    });

    bus_dma_tag* t = esc->sc_dmat;
    int error, rseg = 0;
    // Seventeen segments cover the worst alignment: 64 KB starting at page offset 0x200 ends at
    // 0x10200, so it touches 16 full-page steps plus one more page.
    if (t->dmamap_create(t, PCSCP_MAXXFER, MDL_ENTRIES, PCSCP_MAXXFER, 0, BUS_DMA_NOWAIT, &esc->sc_xfermap) != 0) {
        printf("%s: can't create dma maps\n", name);
        return;
    }
    undo drop_xfermap([&] { t->dmamap_destroy(t, esc->sc_xfermap); });
    // One segment is demanded because the engine is given a single start address for the whole
    // table of 17 * 4 = 68 bytes.
    if ((error = t->dmamem_alloc(t, MDL_SIZE, PAGE_SIZE, 0, &esc->sc_mdlseg, 1, &rseg, BUS_DMA_NOWAIT)) != 0) {
        printf("%s: unable to allocate memory for the MDL, error = %d\n", name, error);
        return;
    }
    undo free_mdl([&] { t->dmamem_free(t, &esc->sc_mdlseg, rseg); });
    void* kva;
    if ((error = t->dmamem_map(t, &esc->sc_mdlseg, rseg, MDL_SIZE, &kva, BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) != 0) {
        printf("%s: unable to map the MDL memory, error = %d\n", name, error);
        return;
    }
    esc->sc_mdladdr = static_cast<uint32_t*>(kva);
    undo unmap_mdl([&] { t->dmamem_unmap(t, kva, MDL_SIZE); });
    if ((error = t->dmamap_create(t, MDL_SIZE, 1, MDL_SIZE, 0, BUS_DMA_NOWAIT, &esc->sc_mdldmap)) != 0) {
        printf("%s: unable to map_create for the MDL, error = %d\n", name, error);
        return;
    }
    undo drop_mdlmap([&] { t->dmamap_destroy(t, esc->sc_mdldmap); });
    // Loaded once and left loaded for the life of the device; pcscp_dma_go only syncs it before
    // each start.
    if ((error = t->dmamap_load(t, esc->sc_mdldmap, kva, MDL_SIZE, nullptr, BUS_DMA_NOWAIT)) != 0) {
        printf("%s: unable to load for the MDL, error = %d\n", name, error);
        return;
    }
    undo unload_mdl([&] { t->dmamap_unload(t, esc->sc_mdldmap); });

    printf("%s", name);
    sc->sc_adapter.minphys = physio_clamp_size;
    sc->sc_adapter.request = ncr53c9x_scsipi_request;
    ncr53c9x_attach(sc);
    // A core that did not attach reached no initialisation: it must get no interrupt.
    if (sc->sc_state == NCR_UNINIT) return;
    // Added after the core has attached, so the feature word the core sees during its attach is
    // the one set above.
    sc->sc_features |= NCR_F_DMASELECT;
    unload_mdl.keep();
    drop_mdlmap.keep();
    unmap_mdl.keep();
    free_mdl.keep();
    drop_xfermap.keep();
    drop_intr.keep();
    unmap_regs.keep();
}

// ---- The glue. IPL_BIO.

uint8_t pcscp_read_reg(ncr53c9x_softc* sc, int reg) {
    pcscp_softc* esc = esc_of(sc);
    // The shift gives the 4-byte stride: register 4 is at 0x10, and register 15 at 0x3c is the
    // last below DMA_CMD at 0x40.
    return bus_space_read_1(esc->sc_st, esc->sc_sh, static_cast<bus_size_t>(reg) << 2);
}

void pcscp_write_reg(ncr53c9x_softc* sc, int reg, uint8_t v) {
    pcscp_softc* esc = esc_of(sc);
    bus_space_write_1(esc->sc_st, esc->sc_sh, static_cast<bus_size_t>(reg) << 2, v);
}

// Asks the chip, not the engine: reading DMA_STAT here could clear bits that pcscp_dma_intr still
// needs.
int pcscp_dma_isintr(ncr53c9x_softc* sc) { return pcscp_read_reg(sc, NCR_STAT) & NCRSTAT_INT; }

void pcscp_dma_reset(ncr53c9x_softc* sc) {
    pcscp_softc* esc = esc_of(sc);
    write_dmareg(esc, DMA_CMD, DMACMD_IDLE);
    unload(esc);
    esc->sc_active = 0;
}

int pcscp_dma_isactive(ncr53c9x_softc* sc) {
    // Judged from the command register, not sc_active: 0x93 (to memory, MDL, start) masks to 3 and
    // counts as active, 0x80 (idle) masks to 0.
    return (read_dmareg(esc_of(sc), DMA_CMD) & DMACMD_CMDMASK) != 0;
}

void pcscp_dma_stop(ncr53c9x_softc* sc) {
    pcscp_softc* esc = esc_of(sc);
    // The engine is aborted before the map is released, so it is not left running on an unloaded
    // buffer.
    write_dmareg(esc, DMA_CMD, DMACMD_ABORT | dir_bit(esc));
    unload(esc);
    esc->sc_active = 0;
}

int pcscp_dma_setup(ncr53c9x_softc* sc, uint8_t** addr, int32_t* len, int datain, uint32_t* dmasize) {
    pcscp_softc* esc = esc_of(sc);
    bus_dma_tag* t = esc->sc_dmat;
    unload(esc);                           // a transfer the core gave up on
    esc->sc_datain = datain;
    write_dmareg(esc, DMA_CMD, DMACMD_IDLE | dir_bit(esc));
    // The addresses of the core's variables are kept, not their values. Both must stay valid until
    // pcscp_dma_intr has updated them.
    esc->sc_dmaaddr = addr;
    esc->sc_pdmalen = len;
    // Stored before the early return so that pcscp_dma_go sees 0 for a pad transfer and leaves the
    // engine alone.
    esc->sc_dmasize = *dmasize;
    if (*dmasize == 0) return 0;           // a pad transfer moves nothing through memory

    // Only what this DMA moves is loaded, at most the map.
    uint32_t size = *dmasize;
    // With 100000 bytes asked for and left, this keeps 100000 and the next line cuts it to 65536.
    // The caller must go on with the value written back to *dmasize; the rest needs further DMAs.
    if (*len >= 0 && static_cast<uint32_t>(*len) < size) size = static_cast<uint32_t>(*len);
    if (size > PCSCP_MAXXFER) size = PCSCP_MAXXFER;
    const scsipi_xfer* xs = sc->sc_nexus != nullptr ? sc->sc_nexus->xs : nullptr;
    // Sleeping for map resources is allowed only when a current command exists and does not forbid
    // it.
    int flags = ((xs == nullptr || (xs->control & XFER_NOSLEEP)) ? BUS_DMA_NOWAIT : BUS_DMA_WAITOK) |
                BUS_DMA_STREAMING | (datain ? BUS_DMA_READ : BUS_DMA_WRITE);
    if (int error = t->dmamap_load(t, esc->sc_xfermap, *addr, size, nullptr, flags); error != 0) {
        printf("%s: unable to load dmamap, error = %d\n", sc->sc_dev.dev_name, error);
        return error;
    }
    esc->sc_loaded = true;
    const bus_dma_segment& seg0 = esc->sc_xfermap->dm_segs[0];
    if (esc->sc_linear) {
        // One physically contiguous run, addressed linearly.
        if (size > seg0.ds_len) size = seg0.ds_len;
        write_dmareg(esc, DMA_SPA, seg0.ds_addr);
    } else {
        // On failure the map is released before returning, so an error leaves nothing loaded.
        if (!build_mdl(esc)) {
            unload(esc);
            printf("%s: unable to load dmamap, error = %d\n", sc->sc_dev.dev_name, EFBIG);
            return EFBIG;
        }
        // The page itself comes from the first MDL entry: for 0x12345 the entry holds 0x12000 and
        // this register gets 0x345.
        write_dmareg(esc, DMA_SPA, seg0.ds_addr & 0xfff);
    }
    *dmasize = esc->sc_dmasize = size;
    // Written after every reduction, so the engine's count equals the size reported to the core.
    write_dmareg(esc, DMA_STC, size);
    return 0;
}

void pcscp_dma_go(ncr53c9x_softc* sc) {
    pcscp_softc* esc = esc_of(sc);
    if (esc->sc_dmasize == 0 || !esc->sc_loaded) return;
    bus_dma_tag* t = esc->sc_dmat;
    // The buffer must be synced before the start command, since the engine may access it at once.
    bus_dmamap_sync(t, esc->sc_xfermap, 0, esc->sc_xfermap->dm_mapsize,
                    esc->sc_datain ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
    uint32_t mdl = 0;
    if (!esc->sc_linear) {
        bus_dmamap_sync(t, esc->sc_mdldmap, 0, MDL_SIZE, BUS_DMASYNC_PREWRITE);
        write_dmareg(esc, DMA_SMDLA, esc->sc_mdldmap->dm_segs[0].ds_addr);
        mdl = DMACMD_MDL;
    }
    // The mode bits go in with IDLE first and are repeated with START: an MDL read writes 0x90
    // then 0x93, a linear one 0x80 then 0x83.
    write_dmareg(esc, DMA_CMD, mdl | DMACMD_IDLE | dir_bit(esc));
    write_dmareg(esc, DMA_CMD, mdl | DMACMD_START | dir_bit(esc));
    esc->sc_active = 1;
}

// Returns 0 when the DMA ended or was aborted, -1 on an error. The core's pointer and count move
// only on the full path at the end; the error and abort exits leave them as set-up found them.
int pcscp_dma_intr(ncr53c9x_softc* sc) {
    pcscp_softc* esc = esc_of(sc);
    const char* name = sc->sc_dev.dev_name;
    bus_dma_tag* t = esc->sc_dmat;
    const uint32_t mdl = esc->sc_linear ? 0u : uint32_t(DMACMD_MDL);
    uint32_t dmastat = read_dmareg(esc, DMA_STAT);

    if (dmastat & DMASTAT_ERR) {
        write_dmareg(esc, DMA_CMD, DMACMD_ABORT | dir_bit(esc));
        printf("%s: error: DMA error detected; Aborting.\n", name);
        unload(esc);
        esc->sc_active = 0;
        return -1;
    }
    if (dmastat & DMASTAT_ABT) {
        printf("%s: dma_intr: DMA aborted.\n", name);
        write_dmareg(esc, DMA_CMD, DMACMD_IDLE | dir_bit(esc));
        unload(esc);
        esc->sc_active = 0;
        return 0;
    }
    if (!esc->sc_active) {
        // The engine claims a transfer this driver never started.
        printf("%s: DMA interrupt without an active transfer\n", name);
        write_dmareg(esc, DMA_CMD, DMACMD_IDLE);
        return -1;
    }
    // Cleared before the waits below, so the drain time-out's return also leaves no DMA marked as
    // active.
    esc->sc_active = 0;

    if (esc->sc_dmasize == 0) {
        // A pad transfer: nothing went through memory.
        if (ncr53c9x_debug & NCR_SHOWDMA)
            printf("dmaintr: discarded %d bytes (tcl=%d, tcm=%d)\n", *esc->sc_pdmalen,
                   pcscp_read_reg(sc, NCR_TCL), pcscp_read_reg(sc, NCR_TCM));
        return 0;
    }

    // Bytes the engine moved into the chip but the target did not take.
    uint32_t resid = esc->sc_datain ? 0 : (pcscp_read_reg(sc, NCR_FFLAG) & NCRFIFO_FF);
    if ((ncr53c9x_debug & NCR_SHOWDMA) && resid != 0) printf("pcscp_dma_intr: empty esp FIFO of %d ", resid);
    bool odd_byte = false;
    if (!(sc->sc_espstat & NCRSTAT_TC)) {
        if (esc->sc_datain && !esc->sc_linear) {
            // The target stopped early: what the engine holds goes to memory, except an odd
            // byte the chip keeps in its FIFO.
            int fifo, waited = 0;
            // One remaining byte ends the wait, because a lone byte is not drained by the engine
            // and is fetched by hand later.
            while ((fifo = pcscp_read_reg(sc, NCR_FFLAG) & NCRFIFO_FF) > 1) {
                if (waited++ == PCSCP_FIFO_DRAIN_WAIT) {
                    printf("%s: FIFO does not drain (%d bytes left); DMA error\n", name, fifo);
                    write_dmareg(esc, DMA_CMD, DMACMD_ABORT | DMACMD_DIR);
                    unload(esc);
                    return -1;
                }
                delay(1);
            }
            odd_byte = fifo == 1;
            write_dmareg(esc, DMA_CMD, DMACMD_BLAST | mdl | DMACMD_DIR);
            // Polls are ORed into the first status, so a completion seen earlier is not lost. If
            // the bound is reached, the code continues with the chip's count.
            for (int i = 0; i < PCSCP_BLAST_POLLS && !(dmastat & DMASTAT_BCMP); ++i) dmastat |= read_dmareg(esc, DMA_STAT);
        }
        uint32_t count = pcscp_read_reg(sc, NCR_TCL) | uint32_t(pcscp_read_reg(sc, NCR_TCM)) << 8;
        // The high byte is needed for a full 64 KB, which is 0x10000: the low two bytes alone
        // would read 0.
        if (sc->sc_cfg2 & NCRCFG2_FE) count |= uint32_t(pcscp_read_reg(sc, NCR_TCH)) << 16;
        resid += count;
        // A 16-bit counter shows a whole 64 KB as 0.
        if (resid == 0 && esc->sc_dmasize == 65536 && !(sc->sc_cfg2 & NCRCFG2_FE)) resid = 65536;
    } else {
        // The count ran out: the engine finishes its last bytes; after the bound the chip's
        // count is taken as final.
        for (int waited = 0; !(dmastat & DMASTAT_DONE) && waited < PCSCP_DONE_WAIT; ++waited) {
            delay(1);
            dmastat |= read_dmareg(esc, DMA_STAT);
        }
    }

    write_dmareg(esc, DMA_CMD, DMACMD_IDLE | dir_bit(esc));
    // The sync needs the map still loaded, and on a read it must precede any use of the buffer by
    // the processor, including the odd-byte store below.
    bus_dmamap_sync(t, esc->sc_xfermap, 0, esc->sc_xfermap->dm_mapsize,
                    esc->sc_datain ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
    unload(esc);

    uint32_t trans = resid <= esc->sc_dmasize ? esc->sc_dmasize - resid : esc->sc_dmasize;
    if (odd_byte) {
        // The FIFO is read even if the buffer has no room, which takes the byte out of the chip.
        // For 512 bytes set up and resid 101, trans is 411: the byte lands at index 411 and trans
        // becomes 412. The core's pointer still marks the start of this DMA here.
        uint8_t b = pcscp_read_reg(sc, NCR_FIFO);
        if (trans < esc->sc_dmasize) (*esc->sc_dmaaddr)[trans++] = b;
    }
    if (ncr53c9x_debug & NCR_SHOWDMA)
        printf("dmaintr: tcl=%d, tcm=%d, tch=%d; trans=%u, resid=%u\n", pcscp_read_reg(sc, NCR_TCL),
               pcscp_read_reg(sc, NCR_TCM), (sc->sc_cfg2 & NCRCFG2_FE) ? pcscp_read_reg(sc, NCR_TCH) : 0,
               trans, resid);
    *esc->sc_pdmalen -= static_cast<int32_t>(trans);
    *esc->sc_dmaaddr += trans;
    return 0;
}
