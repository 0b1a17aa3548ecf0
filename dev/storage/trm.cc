// The trm driver of trmvar.h, request side: PCI match and attach, the one-time set-up with
// its DMA memory, the serial EEPROM (read, and rewritten with the defaults when damaged), the
// chip and bus resets, the request entry, the scheduler and selection, completion with the
// automatic REQUEST SENSE, time-outs and the transfer-mode reports.
//
// What the driver does beyond the chip protocol:
// - A failed set-up releases what it allocated before it.
// - The EEPROM's write-ready wait is bounded.
#include "dev/storage/trmvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "bus/pci/pcivar.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/physio.h"
#include "core/util.h"
#include "dev/scsipi/scsiconf.h"

// Autoconfiguration enters through this record: a match leads to trm_attach, which sets up the
// chip and its memory and then hands a channel to the SCSI framework. Requests arrive in
// trm_scsipi_request, which fills an SRB, queues it on the ready list and, if the bus has no
// active SRB, lets trm_start_next choose one for trm_select_target. trm_done ends a command, or
// turns it into a sense command on the same SRB, and starts the next. Lists, unit claims and
// sc_actsrb are shared with the interrupt side, so they are changed at IPL_BIO.
constinit const cfattach trm_ca = {
    .ca_devsize = sizeof(trm_softc), .ca_match = trm_match, .ca_attach = trm_attach, .ca_detach = nullptr,
    .ca_activate = nullptr,
};

// Synchronous period factors in the SCSI unit of 4 ns, indexed by the low three bits of a target's
// EEPROM period byte. Index 2 gives 25, a 100 ns period; by the standard's special case, 12 means
// 50 ns.
constinit const uint8_t trm_clock_period[8] = {12, 18, 25, 31, 37, 43, 50, 62};

namespace {

uint8_t rd(const trm_softc* sc, uint32_t r) { return bus_space_read_1(sc->sc_iot, sc->sc_ioh, r); }
uint16_t rd2(const trm_softc* sc, uint32_t r) { return bus_space_read_2(sc->sc_iot, sc->sc_ioh, r); }
void wr(const trm_softc* sc, uint32_t r, uint8_t v) { bus_space_write_1(sc->sc_iot, sc->sc_ioh, r, v); }
void wr2(const trm_softc* sc, uint32_t r, uint16_t v) { bus_space_write_2(sc->sc_iot, sc->sc_ioh, r, v); }
const char* name(const trm_softc* sc) { return sc->sc_dev.dev_name; }

constexpr uint16_t PCI_VENDOR_TEKRAM2 = 0x1de1, PCI_PRODUCT_TEKRAM2_DC3X5U = 0x0391;
constexpr uint32_t TRM_SG_AREA = TRM_MAX_SRB * TRM_SG_SIZE;
constexpr uint32_t TRM_EEPROM_READY_WAIT = 3300;   // polls of 30 us: about 100 ms

int trm_init_adapter(trm_softc* sc);
int trm_start_request_sense(trm_softc* sc, trm_srb* srb);

// ---- The serial EEPROM: every port write is followed by 30 us.

void nv_out(trm_softc* sc, uint8_t v) {
    wr(sc, TRM_GEN_NVRAM, v);
    delay(30);
}

// Shifts out ten bits, top first: three of command, the first being the start bit, then seven of
// address. Command 6 at address 5 gives 0x305, or 110 0000101. Each bit is put on the wire with
// the clock low and held while it rises. Select is still on at return, so the caller must finish
// the operation by dropping it.
void trm_seeprom_send_cmd(trm_softc* sc, int cmd, int addr) {
    uint32_t bits = static_cast<uint32_t>(cmd & 7) << 7 | (addr & 0x7f);
    for (int i = 9; i >= 0; --i) {
        uint8_t v = (bits >> i) & 1 ? NVR_SELECT | NVR_BITOUT : NVR_SELECT;
        nv_out(sc, v);
        nv_out(sc, v | NVR_CLOCK);
    }
    nv_out(sc, NVR_SELECT);
}

// Each bit is sampled after a full clock pulse, top bit first. A byte costs 38 port writes of 30
// us, a little over 1 ms, so reading all 128 busy-waits for about 150 ms.
uint8_t trm_seeprom_get_data(trm_softc* sc, int addr) {
    trm_seeprom_send_cmd(sc, 6, addr);
    uint8_t b = 0;
    for (int i = 0; i < 8; ++i) {
        nv_out(sc, NVR_SELECT | NVR_CLOCK);
        nv_out(sc, NVR_SELECT);
        b = static_cast<uint8_t>(b << 1 | ((rd(sc, TRM_GEN_NVRAM) & NVR_BITIN) ? 1 : 0));
    }
    nv_out(sc, 0);
    return b;
}

void trm_seeprom_set_data(trm_softc* sc, int addr, uint8_t data) {
    trm_seeprom_send_cmd(sc, 5, addr);
    for (int i = 7; i >= 0; --i) {
        uint8_t v = (data >> i) & 1 ? NVR_SELECT | NVR_BITOUT : NVR_SELECT;
        nv_out(sc, v);
        nv_out(sc, v | NVR_CLOCK);
    }
    nv_out(sc, NVR_SELECT);
    nv_out(sc, 0);                         // programming starts
    nv_out(sc, NVR_SELECT);
    bool ready = false;
    // With select raised again, the part holds its output low while programming and high when
    // done. A poll makes two port writes, at least 60 us, so one byte waits at most about 200 ms.
    // A byte that never becomes ready is reported and the caller goes on with the next.
    for (uint32_t n = 0; n < TRM_EEPROM_READY_WAIT && !ready; ++n) {
        nv_out(sc, NVR_SELECT | NVR_CLOCK);
        nv_out(sc, NVR_SELECT);
        ready = (rd(sc, TRM_GEN_NVRAM) & NVR_BITIN) != 0;
    }
    if (!ready) printf("%s: EEPROM write did not complete at 0x%02x\n", name(sc), addr);
    nv_out(sc, 0);
}

// Fills the record as 128 raw bytes, so trm_nvram has to keep the EEPROM's byte layout and be at
// least that long. The port is switched to the EEPROM only between the two control writes.
void trm_seeprom_read_all(trm_softc* sc, trm_nvram* ee) {
    auto* b = reinterpret_cast<uint8_t*>(ee);
    wr(sc, TRM_GEN_CONTROL, static_cast<uint8_t>(rd(sc, TRM_GEN_CONTROL) | GCTRL_EEPROM));
    for (int a = 0; a < 128; ++a) b[a] = trm_seeprom_get_data(sc, a);
    wr(sc, TRM_GEN_CONTROL, static_cast<uint8_t>(rd(sc, TRM_GEN_CONTROL) & ~GCTRL_EEPROM));
}

void trm_seeprom_write_all(trm_softc* sc, const trm_nvram* ee) {
    auto* b = reinterpret_cast<const uint8_t*>(ee);
    wr(sc, TRM_GEN_CONTROL, static_cast<uint8_t>(rd(sc, TRM_GEN_CONTROL) | GCTRL_EEPROM));
    trm_seeprom_send_cmd(sc, 4, 0xff);     // write enable
    nv_out(sc, 0);
    for (int a = 0; a < 128; ++a) trm_seeprom_set_data(sc, a, b[a]);
    trm_seeprom_send_cmd(sc, 4, 0);        // write disable
    nv_out(sc, 0);
    wr(sc, TRM_GEN_CONTROL, static_cast<uint8_t>(rd(sc, TRM_GEN_CONTROL) & ~GCTRL_EEPROM));
}

// Adds little-endian 16-bit words modulo 65536, building each from bytes so that host byte order
// does not matter. Bytes 0x34, 0x12 count as 0x1234.
uint16_t nvram_sum(const trm_nvram* ee, int words) {
    auto* b = reinterpret_cast<const uint8_t*>(ee);
    uint16_t sum = 0;
    for (int i = 0; i < words; ++i) sum = static_cast<uint16_t>(sum + (b[2 * i] | b[2 * i + 1] << 8));
    return sum;
}

}  // namespace

// On return the record is usable in either case: the stored contents if all 64 words add up to
// TRM_NVRAM_SUM, else the defaults. The defaults in memory are used even if writing them back
// times out.
void trm_read_seeprom(trm_softc* sc, trm_nvram* ee) {
    trm_seeprom_read_all(sc, ee);
    if (nvram_sum(ee, 64) == TRM_NVRAM_SUM) return;
    // Damaged or blank: the defaults, written back.
    memset(ee, 0, sizeof *ee);
    ee->subvendor_id[0] = 0xe1;
    ee->subvendor_id[1] = 0x1d;
    ee->subsys_id[0] = 0x91;
    ee->subsys_id[1] = 0x03;
    ee->vendor_id[0] = 0xe1;
    ee->vendor_id[1] = 0x1d;
    ee->device_id[0] = 0x91;
    ee->device_id[1] = 0x03;
    for (auto& t : ee->target) t = {0x77, 0, 0, 0};
    ee->scsi_id = 7;
    ee->channel_cfg = 0x0f;
    ee->max_tag = 4;
    ee->reserved1 = 0x15;
    // The checksum is the last word, so the sum runs over the 63 words before it and the remainder
    // brings all 64 to TRM_NVRAM_SUM. The subtraction may wrap, which is harmless because the test
    // is also modulo 65536. Every other field must be set before this line.
    uint16_t check = static_cast<uint16_t>(TRM_NVRAM_SUM - nvram_sum(ee, 63));
    ee->checksum[0] = static_cast<uint8_t>(check);
    ee->checksum[1] = static_cast<uint8_t>(check >> 8);
    trm_seeprom_write_all(sc, ee);
}

// ---- Match and attach.

int trm_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    // The vendor is in the low half of the id register and the product in the high half, so the
    // one accepted value is 0x03911de1.
    return (pa->pa_id & 0xffff) == PCI_VENDOR_TEKRAM2 && (pa->pa_id >> 16) == PCI_PRODUCT_TEKRAM2_DC3X5U ? 1 : 0;
}

// The cast from device to trm_softc works only while sc_dev is the first member;
// trm_scsipi_request and trm_timeout depend on the same layout. trm_init_adapter must come before
// the channel is filled in, since it sets sc_maxid and sc_id.
void trm_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<trm_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    const char* nm = self->dev_name;
    uint32_t cmd = pci_conf_read(pa->pa_pc, pa->pa_tag, PCI_COMMAND_STATUS_REG);
    // Port access and bus mastering have to be on before the registers are mapped and used; bits
    // that are already set stay as they are.
    if ((cmd & (PCI_COMMAND_IO_ENABLE | PCI_COMMAND_MASTER_ENABLE)) != (PCI_COMMAND_IO_ENABLE | PCI_COMMAND_MASTER_ENABLE))
        pci_conf_write(pa->pa_pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                       cmd | PCI_COMMAND_IO_ENABLE | PCI_COMMAND_MASTER_ENABLE);
    bus_size_t iosize;
    if (pci_bar_map(pa, 0x10, PCI_MAPREG_TYPE_IO, 0, &sc->sc_iot, &sc->sc_ioh, nullptr, &iosize) != 0) {
        printf("%s: unable to map registers\n", nm);
        return;
    }
    sc->sc_dmat = pa->pa_dmat;
    if (trm_init_adapter(sc) != 0) {
        printf(": Error during initialization\n");
        return;
    }
    if (sc->sc_config & HCC_WIDE_CARD) printf(": Tekram DC395UW/F (TRM-S1040) Fast40 Ultra Wide SCSI Adapter\n");
    else printf(": Tekram DC395U, DC315/U (TRM-S1040) Fast20 Ultra SCSI Adapter\n");
    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: couldn't map interrupt\n", nm);
        return;
    }
    const char* intrstr = pci_intr_string(pa->pa_pc, ih);
    sc->sc_ih = pci_intr_establish(pa->pa_pc, ih, IPL_BIO, trm_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt", nm);
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    if (intrstr != nullptr) printf("%s: interrupting at %s\n", nm, intrstr);
    scsipi_adapter* adapt = &sc->sc_adapter;
    memset(adapt, 0, sizeof *adapt);
    adapt->dev = self;
    adapt->nchannels = 1;
    // The framework is offered as many openings as there are SRBs. trm_scsipi_request still
    // handles an empty free list.
    adapt->openings = TRM_MAX_SRB;
    adapt->max_periph = TRM_MAX_SRB;
    adapt->request = trm_scsipi_request;
    adapt->minphys = physio_clamp_size;
    scsipi_channel* chan = &sc->sc_channel;
    memset(chan, 0, sizeof *chan);
    chan->bustype = &scsi_bustype;
    chan->adapter = adapt;
    chan->channel = 0;
    // sc_maxid is 7 or 15, giving 8 or 16 targets. The channel has to be complete before
    // config_found, because attaching the bus below it can bring requests at once.
    chan->ntargets = sc->sc_maxid + 1;
    chan->nluns = TRM_MAX_LUNS;
    chan->id = sc->sc_id;
    (void)config_found(self, chan, scsiprint);
}

namespace {

// Returns 0 or a nonzero value, and the caller tests only for that. Each resource gets an undo
// guard as soon as it exists; an early return runs the guards in reverse order, and the keep calls
// at the end disarm them. A new allocation needs its own guard and its own keep.
int trm_init_adapter(trm_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    int rseg, error;
    if ((error = t->dmamem_alloc(t, TRM_SG_AREA, PAGE_SIZE, 0, &sc->sc_sgseg, 1, &rseg, BUS_DMA_NOWAIT)) != 0) {
        printf(": unable to allocate SCSI REQUEST BLOCKS, error = %d\n", error);
        return 1;
    }
    undo free_seg([&] { t->dmamem_free(t, &sc->sc_sgseg, 1); });
    void* kva;
    if ((error = t->dmamem_map(t, &sc->sc_sgseg, 1, TRM_SG_AREA, &kva, BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) != 0) {
        printf(": unable to map SCSI REQUEST BLOCKS, error = %d\n", error);
        return 1;
    }
    undo unmap([&] { t->dmamem_unmap(t, kva, TRM_SG_AREA); });
    // One segment only: the scatter lists of all SRBs must be contiguous on the bus, because each
    // SRB's address is computed below as the base plus an offset.
    if ((error = t->dmamap_create(t, TRM_SG_AREA, 1, TRM_SG_AREA, 0, BUS_DMA_NOWAIT, &sc->sc_dmamap)) != 0) {
        printf(": unable to create SRB DMA maps, error = %d\n", error);
        return 1;
    }
    undo destroy([&] { t->dmamap_destroy(t, sc->sc_dmamap); });
    if ((error = t->dmamap_load(t, sc->sc_dmamap, kva, TRM_SG_AREA, nullptr, BUS_DMA_NOWAIT)) != 0) {
        printf(": unable to load SRB DMA maps, error = %d\n", error);
        return 1;
    }
    undo unload([&] { t->dmamap_unload(t, sc->sc_dmamap); });
    sc->sc_sglist = static_cast<trm_sg_entry*>(kva);
    memset(sc->sc_sglist, 0, TRM_SG_AREA);

    trm_nvram ee;
    trm_read_seeprom(sc, &ee);
    sc->sc_maxid = 7;
    sc->sc_config = 0;
    if (rd(sc, TRM_GEN_STATUS) & GSTAT_WIDECARD) {
        sc->sc_config |= HCC_WIDE_CARD;
        sc->sc_maxid = 15;
    }
    sc->sc_actsrb = nullptr;
    sc->sc_id = ee.scsi_id;
    sc->sc_flag = 0;
    sc->sc_freesrb.init();
    sc->sc_readysrb.init();
    sc->sc_srb = static_cast<trm_srb*>(malloc(sizeof(trm_srb) * TRM_MAX_SRB, M_DEVBUF, M_NOWAIT | M_ZERO));
    if (sc->sc_srb == nullptr) {
        printf(": can not allocate SRB\n");
        return 12;
    }
    int maps = 0;
    // The count rises only after a map has been created, so if creation fails for SRB 3, maps 0 to
    // 2 are destroyed and no uninitialised handle is touched.
    undo drop_srbs([&] {
        for (int i = 0; i < maps; ++i) t->dmamap_destroy(t, sc->sc_srb[i].dmap);
        free(sc->sc_srb, M_DEVBUF);
        sc->sc_srb = nullptr;
    });
    const uint32_t sg_bus = sc->sc_dmamap->dm_segs[0].ds_addr;
    for (int i = 0; i < TRM_MAX_SRB; ++i) {
        trm_srb* srb = &sc->sc_srb[i];
        // The pointer steps by entries and the offset by bytes, so TRM_SG_SIZE must equal
        // TRM_MAX_SG_ENTRIES times the entry size. Otherwise the CPU would fill one list while the
        // chip reads another.
        srb->sgentry = sc->sc_sglist + i * TRM_MAX_SG_ENTRIES;
        srb->sgoffset = static_cast<uint32_t>(i) * TRM_SG_SIZE;
        srb->sgaddr = sg_bus + srb->sgoffset;
        if (t->dmamap_create(t, TRM_MAXPHYS, TRM_MAX_SG_ENTRIES, TRM_MAXPHYS, 0, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW,
                             &srb->dmap) != 0) {
            printf(": unable to create DMA transfer map...\n");
            return 1;
        }
        ++maps;
        sc->sc_freesrb.insert_tail(srb);
    }
    for (int i = 0; i < TRM_MAX_TARGETS; ++i) {
        trm_tinfo& ti = sc->sc_tinfo[i];
        // Clearing the record also empties its linfo pointers; trm_start_next allocates a unit's
        // record at its first command. Wide negotiation needs both the target's EEPROM bit and a
        // wide card, while synchronous negotiation needs the target's bit alone.
        memset(&ti, 0, sizeof ti);
        ti.config0 = ee.target[i].config0;
        ti.period = trm_clock_period[ee.target[i].period & 7];
        ti.flag = 0;
        if ((ti.config0 & NTC_DO_WIDE_NEGO) && (sc->sc_config & HCC_WIDE_CARD)) ti.flag |= WIDE_NEGO_ENABLE;
        if (ti.config0 & NTC_DO_SYNC_NEGO) ti.flag |= SYNC_ENABLE;
        if (!(ti.config0 & NTC_DO_DISCONNECT)) ti.flag |= NO_RESELECT;
    }
    wr(sc, TRM_SCSI_CONFIG0, 0x71);
    wr(sc, TRM_SCSI_CONFIG1, 0x12);
    wr(sc, TRM_SCSI_TIMEOUT, 0x99);
    wr(sc, TRM_DMA_INTEN, 0);
    wr(sc, TRM_SCSI_INTEN, 0);
    wr2(sc, TRM_SCSI_STATUS, DO_RSTMODULE);
    wr(sc, TRM_SCSI_HOSTID, static_cast<uint8_t>(sc->sc_id));
    wr(sc, TRM_SCSI_OFFSET, 0);
    wr2(sc, TRM_GEN_CONTROL, static_cast<uint16_t>(rd2(sc, TRM_GEN_CONTROL) & ~GCTRL_LED));
    wr2(sc, TRM_DMA_CONFIG, static_cast<uint16_t>(rd2(sc, TRM_DMA_CONFIG) | 0x8000));
    (void)rd(sc, TRM_SCSI_INTSTATUS);
    wr(sc, TRM_SCSI_INTEN, 0x7f);
    wr(sc, TRM_DMA_INTEN, 0x01);
    trm_reset_adapter(sc);
    free_seg.keep();
    unmap.keep();
    destroy.keep();
    unload.keep();
    drop_srbs.keep();
    return 0;
}

}  // namespace

// Masks the chip's interrupts, resets the bus and busy-waits 100 ms at IPL_BIO before enabling
// them again. The active SRB is detached but not completed, and keeps its xs. Clearing sc_flag
// last also removes the RESET_DEV mark that trm_reset_bus set.
void trm_reset_adapter(trm_softc* sc) {
    spl_guard s(IPL_BIO);
    wr(sc, TRM_DMA_INTEN, 0);
    wr(sc, TRM_SCSI_INTEN, 0);
    trm_reset_bus(sc);
    delay(100000);
    wr(sc, TRM_SCSI_INTEN, 0x7f);
    wr(sc, TRM_DMA_INTEN, 0x01);
    wr(sc, TRM_DMA_CONTROL, DMA_CLRFIFO);
    wr2(sc, TRM_SCSI_STATUS, DO_CLRFIFO);
    trm_drop_active(sc);
    sc->sc_flag = 0;
}

void trm_drop_active(trm_softc* sc) {
    spl_assert(IPL_BIO);
    trm_srb* act = sc->sc_actsrb;
    sc->sc_actsrb = nullptr;
    if (act == nullptr || act->xs == nullptr) return;
    // Nothing else is started on its unit before it ends. Its claim must not read "sense to
    // start" (busy 2), which names an SRB waiting on the ready list.
    trm_linfo* li = sc->sc_tinfo[act->xs->periph->target].linfo[act->xs->periph->lun];
    // trm_start_request_sense leaves busy at 2 even when it selects the target immediately, with
    // the SRB on no list. After a reset at that point, trm_start_next would take the claim as
    // startable and remove from the ready list an SRB that is not on it. With busy at 1 it skips
    // the unit.
    if (li != nullptr && li->untagged == act) li->busy = 1;
}

void trm_reset_bus(trm_softc* sc) {
    spl_guard s(IPL_BIO);
    sc->sc_flag |= RESET_DEV;
    wr2(sc, TRM_SCSI_STATUS, DO_RSTSCSI);
    // Up to 20000 polls of 1 us, so about 20 ms. On expiry it prints a message and returns as
    // usual; callers get no failure result.
    int n = 20000;
    while (rd(sc, TRM_SCSI_INTSTATUS) & INT_SCSIRESET) {
        if (--n == 0) {
            printf(": scsibus reset timeout\n");
            break;
        }
        delay(1);
    }
}

// Resets the bus and ends, as timed out, the active command and every unit's claimed command whose
// busy is not 0. A claim with busy 0 is left alone.
void trm_wait_expired(trm_softc* sc, const char* what) {
    printf("%s: timed out waiting for %s; resetting\n", name(sc), what);
    spl_guard s(IPL_BIO);
    trm_srb* act = sc->sc_actsrb;
    // With sc_actsrb cleared first, trm_done does not see any of these SRBs as the active one and
    // so does not start a new command in the middle of the sweep.
    sc->sc_actsrb = nullptr;
    sc->sc_state = TRM_IDLE;
    trm_reset_bus(sc);
    // The connected command and the disconnected ones are gone from their targets.
    for (int t = 0; t < TRM_MAX_TARGETS; ++t)
        for (trm_linfo* li : sc->sc_tinfo[t].linfo) {
            if (li == nullptr || li->untagged == nullptr || li->busy == 0) continue;
            trm_srb* srb = li->untagged;
            // The active command usually holds its unit's claim too; forgetting it here keeps the
            // block after the loop from completing it a second time.
            if (srb == act) act = nullptr;
            srb->flag |= SRB_TIMEOUT;
            // A leftover target status would steer trm_done away from the time-out result, and a
            // leftover check condition would even start a sense command. Zero leads to the branch
            // that tests SRB_TIMEOUT.
            srb->tastat = 0;
            trm_done(sc, srb);
        }
    if (act != nullptr) {
        act->flag |= SRB_TIMEOUT;
        act->tastat = 0;
        trm_done(sc, act);
    }
}

// ---- Requests.

void trm_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg) {
    auto* sc = reinterpret_cast<trm_softc*>(chan->adapter->dev);
    switch (req) {
    case REQ_RUN_XFER: {
        auto* xs = static_cast<scsipi_xfer*>(arg);
        if (xs->control & XFER_RESET) {
            trm_reset_adapter(sc);
            xs->error = XERR_RESET;
            scsipi_done(xs);
            return;
        }
        if (scsipi_command_too_long(xs, int(sizeof(trm_srb::cmd)))) return;
        if (xs->status & XFER_DONE) {
            printf("%s: Is it done?\n", name(sc));
            // The polling loop below ends on this bit, so a stale one would make it return before
            // the command has run.
            xs->status &= ~XFER_DONE;
        }
        trm_srb* srb;
        {
            spl_guard s(IPL_BIO);
            srb = sc->sc_freesrb.remove_head();
        }
        if (srb == nullptr) {
            xs->error = XERR_RESOURCE_SHORTAGE;
            scsipi_done(xs);
            return;
        }
        srb->xs = xs;
        srb->cmdlen = xs->cmd_len;
        memcpy(srb->cmd, xs->cmd, static_cast<size_t>(srb->cmdlen));
        bus_dma_tag* t = sc->sc_dmat;
        if (xs->control & (XFER_DATA_IN | XFER_DATA_OUT)) {
            int flags = ((xs->control & XFER_NOSLEEP) ? BUS_DMA_NOWAIT : BUS_DMA_WAITOK) |
                        ((xs->control & XFER_DATA_IN) ? BUS_DMA_READ : BUS_DMA_WRITE) | BUS_DMA_STREAMING;
            if (int error = t->dmamap_load(t, srb->dmap, xs->data, static_cast<uint32_t>(xs->data_len), nullptr, flags);
                error != 0) {
                printf("%s: DMA transfer map unable to load, error = %d\n", name(sc), error);
                xs->error = XERR_DRIVER_ERROR;
                {
                    spl_guard s(IPL_BIO);
                    // The SRB is unhooked and back on the free list before the framework hears of
                    // the failure, so a request issued from the completion can already use it.
                    srb->xs = nullptr;
                    sc->sc_freesrb.insert_tail(srb);
                }
                scsipi_done(xs);
                return;
            }
            bus_dmamap_sync(t, srb->dmap, 0, srb->dmap->dm_mapsize,
                            (xs->control & XFER_DATA_IN) ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
            // The map was created with TRM_MAX_SG_ENTRIES segments at most, so the list cannot
            // overflow. An 8192-byte buffer in two separate 4096-byte pages gives two entries,
            // sgcnt 2 and buflen 8192.
            for (int i = 0; i < srb->dmap->dm_nsegs; ++i)
                srb->sgentry[i] = {srb->dmap->dm_segs[i].ds_addr, srb->dmap->dm_segs[i].ds_len};
            srb->buflen = static_cast<uint32_t>(xs->data_len);
            srb->sgcnt = srb->dmap->dm_nsegs;
        } else {
            srb->sgentry[0] = {0, 0};
            srb->buflen = 0;
            srb->sgcnt = 0;
        }
        // The chip reads the list from memory, so the sync must follow the last write to the
        // entries and come before the SRB is queued.
        bus_dmamap_sync(t, sc->sc_dmamap, srb->sgoffset, TRM_SG_SIZE, BUS_DMASYNC_PREWRITE);
        {
            spl_guard s(IPL_BIO);
            sc->sc_phase = PH_BUS_FREE;
            // SRBs are reused, so results of the last command must go. An old AUTO_REQSENSE flag,
            // for example, would make trm_done report a plain success as sense data.
            srb->sgindex = srb->hastat = srb->tastat = srb->flag = 0;
            sc->sc_readysrb.insert_tail(srb);
            // If another command is active the SRB just waits: trm_done calls trm_start_next when
            // the active one ends.
            if (sc->sc_actsrb == nullptr) trm_start_next(sc);
        }
        if (!(xs->control & XFER_POLL)) return;
        spl_guard s(IPL_BIO);
        // The budget is in milliseconds: each delay takes one and so does each pass, so interrupts
        // that never finish the command still use it up. At IPL_BIO the handler does not run by
        // itself and is called from here. A timeout of 0 or 1 expires on the first pass unless the
        // command is already done.
        int n = xs->timeout;
        while (!(xs->status & XFER_DONE)) {
            --n;
            while (n > 0 && !(rd2(sc, TRM_SCSI_STATUS) & SCSIINTERRUPT)) {
                delay(1000);
                --n;
            }
            if (n <= 0) {
                trm_timeout(srb);
                break;
            }
            (void)trm_intr(sc);
        }
        return;
    }
    case REQ_GROW_RESOURCES: return;
    case REQ_SET_XFER_MODE: {
        auto* xm = static_cast<scsipi_xfer_mode*>(arg);
        if (xm->xm_target < 0 || xm->xm_target >= TRM_MAX_TARGETS) return;
        trm_tinfo& ti = sc->sc_tinfo[xm->xm_target];
        // Clearing a DONE bit while setting its enable bit is what makes trm_select_target
        // negotiate again at the target's next command. Nothing is sent to the target from here.
        ti.flag &= ~(SYNC_ENABLE | WIDE_NEGO_ENABLE | USE_TAG_QUEUING);
        if (xm->xm_mode & CAP_WIDE16) {
            ti.flag &= ~WIDE_NEGO_DONE;
            ti.flag |= WIDE_NEGO_ENABLE;
        }
        if (xm->xm_mode & CAP_SYNC) {
            ti.flag &= ~SYNC_NEGO_DONE;
            ti.flag |= SYNC_ENABLE;
            // Asks for factor 12, the first entry of trm_clock_period, in place of the period
            // taken from the EEPROM.
            ti.period = 12;
        }
        // Both bits survive only when the request asked for neither wide nor synchronous transfers
        // and both negotiations had finished before. In that case no new negotiation is due and
        // the current mode is reported right away.
        if ((ti.flag & (SYNC_NEGO_DONE | WIDE_NEGO_DONE)) == (SYNC_NEGO_DONE | WIDE_NEGO_DONE))
            trm_announce_xfer_mode(sc, xm->xm_target);
        return;
    }
    }
}

// IPL_BIO.
void trm_start_next(trm_softc* sc) {
    // Starts at most one command and overwrites sc_actsrb, so it may be called only when no SRB is
    // active. Units are passed over while busy is 1, which lets a later SRB for another unit go
    // first.
    spl_assert(IPL_BIO);
    for (trm_srb* srb = sc->sc_readysrb.first; srb != nullptr; srb = trm_srb_list::next(srb)) {
        scsipi_periph* periph = srb->xs->periph;
        trm_tinfo& ti = sc->sc_tinfo[periph->target];
        trm_linfo*& li = ti.linfo[periph->lun];
        if (li == nullptr) {
            li = static_cast<trm_linfo*>(malloc(sizeof(trm_linfo), M_DEVBUF, M_NOWAIT | M_ZERO));
            // Without memory for the unit's record the SRB stays on the ready list and is tried
            // again at a later call.
            if (li == nullptr) continue;
        }
        if (li->untagged == nullptr) li->untagged = srb;
        if (li->busy == 1) continue;
        // The claim's owner is started, which need not be the SRB the walk has reached. If A waits
        // to fetch sense (busy 2) and the walk meets B of the same unit, A runs and B stays
        // queued. The owner must therefore be on the ready list whenever busy is not 1.
        trm_srb* owner = li->untagged;
        owner->tag[0] = 0;
        li->busy = 1;
        sc->sc_readysrb.remove(owner);
        sc->sc_actsrb = owner;
        trm_select_target(sc, owner);
        return;
    }
}

// Expects srb to be sc_actsrb already. It loads the target's transfer settings, then the identify
// byte and the CDB into the FIFO; the command register is written last because that starts the
// selection. Polled commands get no callout, as the loop in trm_scsipi_request keeps their time.
void trm_select_target(trm_softc* sc, trm_srb* srb) {
    scsipi_xfer* xs = srb->xs;
    scsipi_periph* periph = xs->periph;
    trm_tinfo& ti = sc->sc_tinfo[periph->target];
    if (!(xs->control & XFER_POLL)) {
        // Milliseconds to ticks. Short times multiply first for precision: 1500 ms at hz 100 is
        // 150 ticks. From 0x20000 ms on, dividing first avoids overflow but drops the part of a
        // second: 200500 ms gives 20000 ticks.
        int ticks = xs->timeout < 0x20000 ? xs->timeout * hz / 1000 : xs->timeout / 1000 * hz;
        callout_reset(&xs->timer, ticks, trm_timeout, srb);
    }
    wr(sc, TRM_SCSI_HOSTID, static_cast<uint8_t>(sc->sc_id));
    wr(sc, TRM_SCSI_TARGETID, static_cast<uint8_t>(periph->target));
    wr(sc, TRM_SCSI_SYNC, ti.synctl);
    wr(sc, TRM_SCSI_OFFSET, ti.offset);
    wr2(sc, TRM_SCSI_STATUS, DO_CLRFIFO);
    delay(10);
    sc->sc_phase = PH_BUS_FREE;
    // True while a wanted negotiation has not been completed. Identify then goes out as 0x80 plus
    // the unit, without permission to disconnect.
    if ((ti.flag & (WIDE_NEGO_ENABLE | WIDE_NEGO_DONE)) == WIDE_NEGO_ENABLE ||
        (ti.flag & (SYNC_ENABLE | SYNC_NEGO_DONE)) == SYNC_ENABLE) {
        sc->sc_state = TRM_MSGOUT;
        wr(sc, TRM_SCSI_FIFO, static_cast<uint8_t>(0x80 | periph->lun));
        for (int i = 0; i < srb->cmdlen; ++i) wr(sc, TRM_SCSI_FIFO, srb->cmd[i]);
        wr2(sc, TRM_SCSI_STATUS, DO_DATALATCH | DO_HWRESELECT);
        wr(sc, TRM_SCSI_COMMAND, SCMD_SEL_ATNSTOP);
        return;
    }
    // Bit 6 of identify lets the target disconnect: unit 2 is sent as 0xc2 with it and 0x82
    // without. Sense commands, automatic or requested by the framework, keep the bus, as do
    // targets marked NO_RESELECT.
    uint8_t identify = (!(ti.flag & NO_RESELECT) && !(srb->flag & AUTO_REQSENSE) && !(xs->control & XFER_REQSENSE))
                           ? static_cast<uint8_t>(0xc0 | periph->lun)
                           : static_cast<uint8_t>(0x80 | periph->lun);
    sc->sc_state = TRM_START;
    wr(sc, TRM_SCSI_FIFO, identify);
    for (int i = 0; i < srb->cmdlen; ++i) wr(sc, TRM_SCSI_FIFO, srb->cmd[i]);
    sc->sc_phase = PH_BUS_FREE;
    wr2(sc, TRM_SCSI_STATUS, DO_DATALATCH | DO_HWRESELECT);
    wr(sc, TRM_SCSI_COMMAND, SCMD_SEL_ATN);
}

// Gives up only what this SRB holds: a claim owned by another SRB stays, and a tag slot is
// released once, so the used count drops only for an occupied slot.
void trm_release_lun(trm_softc* sc, trm_srb* srb) {
    scsipi_periph* periph = srb->xs->periph;
    trm_linfo* li = sc->sc_tinfo[periph->target].linfo[periph->lun];
    if (li == nullptr) return;
    if (li->untagged == srb) {
        li->untagged = nullptr;
        li->busy = 0;
    }
    if (srb->tag[0] != 0 && srb->tag[1] < TRM_MAX_SRB && li->queued[srb->tag[1]] != nullptr) {
        li->queued[srb->tag[1]] = nullptr;
        --li->used;
    }
}

// Can run twice for one command. After a check condition it hands the SRB to
// trm_start_request_sense and returns without completing xs; the end of the sense command brings
// it back here for the final result. An SRB whose xs is already null is ignored.
void trm_done(trm_softc* sc, trm_srb* srb) {
    scsipi_xfer* xs = srb->xs;
    if (xs == nullptr) return;
    // A command the chip reports finished while it waits on the ready list again (its
    // selection lost to a reselection) comes off it: it is not started again, and the free
    // list it goes to shares its link.
    if (trm_srb_list::linked(srb)) {
        spl_guard s(IPL_BIO);
        sc->sc_readysrb.remove(srb);
    }
    if (!(xs->control & XFER_POLL)) callout_stop(&xs->timer);
    bus_dma_tag* t = sc->sc_dmat;
    // The map must be unloaded before the status is examined, because a sense command loads the
    // same map with the sense buffer. When that command ends, the sync direction is a read
    // whatever the original transfer was.
    if ((xs->control & (XFER_DATA_IN | XFER_DATA_OUT)) || (srb->flag & AUTO_REQSENSE)) {
        bus_dmamap_sync(t, srb->dmap, 0, srb->dmap->dm_mapsize,
                        ((xs->control & XFER_DATA_IN) || (srb->flag & AUTO_REQSENSE)) ? BUS_DMASYNC_POSTREAD
                                                                                    : BUS_DMASYNC_POSTWRITE);
        t->dmamap_unload(t, srb->dmap);
    }
    xs->scsi_status = static_cast<uint8_t>(srb->tastat);
    switch (srb->tastat) {
    case 0x00:
        if (srb->hastat & (0x02 | 0x10)) {
            printf("%s: over/under run error\n", name(sc));
            srb->tastat = 0;
            xs->error = XERR_DRIVER_ERROR;
        } else if (srb->flag & PARITY_ERROR) {
            printf("%s: parity error\n", name(sc));
            xs->error = XERR_DRIVER_ERROR;
        } else if (srb->flag & SRB_TIMEOUT) {
            // During a sense command buflen counts sense bytes, so resid keeps the value saved
            // when the check condition came in.
            if (!(srb->flag & AUTO_REQSENSE)) xs->resid = static_cast<int>(srb->buflen);
            xs->error = XERR_TIMEOUT;
        } else {
            srb->hastat = 0;
            if (srb->flag & AUTO_REQSENSE) {
                xs->error = XERR_SENSE;
            } else {
                xs->resid = static_cast<int>(srb->buflen);
                srb->tastat = 0;
                xs->error = XERR_NONE;
            }
        }
        break;
    case SCSI_CHECK:
        // resid has to be saved first, since the sense set-up overwrites buflen with 32. A check
        // condition on the sense command itself, or a failed set-up, falls through to the driver
        // error, so sense is tried only once.
        if (!(srb->flag & AUTO_REQSENSE)) {
            xs->resid = static_cast<int>(srb->buflen);
            if (trm_start_request_sense(sc, srb) == 0) {
                xs->error = XERR_SENSE;
                return;
            }
        }
        printf("%s: request sense failed\n", name(sc));
        xs->error = XERR_DRIVER_ERROR;
        break;
    case 0x08:
    case 0x18:
    case 0x28: xs->error = XERR_BUSY; break;
    case SCSI_SEL_TIMEOUT:
        srb->hastat = H_SEL_TIMEOUT;
        srb->tastat = 0;
        xs->error = XERR_SELTIMEOUT;
        break;
    default:
        srb->hastat = 0;
        printf("%s: trm_done(): unknown status = %02x\n", name(sc), srb->tastat);
        xs->error = XERR_DRIVER_ERROR;
        break;
    }
    spl_guard s(IPL_BIO);
    // The claim is dropped before trm_start_next so that a waiting command for the same unit can
    // be chosen. If a different SRB is active it keeps the bus and nothing is started here.
    trm_release_lun(sc, srb);
    if (srb == sc->sc_actsrb) {
        sc->sc_actsrb = nullptr;
        trm_start_next(sc);
    }
    srb->xs = nullptr;
    sc->sc_freesrb.insert_tail(srb);
    // Comes last: the SRB is already free and the driver no longer uses xs, so the framework may
    // issue new requests from this call.
    scsipi_done(xs);
}

namespace {

// Rebuilds the SRB as a six-byte sense command reading 32 bytes into xs->sense; for unit 2, byte 1
// is 0x40. A failed load returns before the unit's claim is touched, and trm_done then releases it
// in the usual way.
int trm_start_request_sense(trm_softc* sc, trm_srb* srb) {
    scsipi_xfer* xs = srb->xs;
    scsipi_periph* periph = xs->periph;
    srb->flag |= AUTO_REQSENSE;
    srb->hastat = srb->tastat = 0;
    memset(srb->cmd, 0, sizeof srb->cmd);
    srb->cmd[0] = 0x03;
    srb->cmd[1] = static_cast<uint8_t>(periph->lun << 5);
    srb->cmd[4] = 32;
    srb->cmdlen = 6;
    srb->buflen = 32;
    srb->sgcnt = 1;
    srb->sgindex = 0;
    bus_dma_tag* t = sc->sc_dmat;
    if (int error = t->dmamap_load(t, srb->dmap, &xs->sense, 32, nullptr, BUS_DMA_READ | BUS_DMA_NOWAIT); error != 0)
        return error;
    bus_dmamap_sync(t, srb->dmap, 0, 32, BUS_DMASYNC_PREREAD);
    srb->sgentry[0] = {srb->dmap->dm_segs[0].ds_addr, 32};
    bus_dmamap_sync(t, sc->sc_dmamap, srb->sgoffset, TRM_SG_SIZE, BUS_DMASYNC_PREWRITE);
    spl_guard s(IPL_BIO);
    trm_linfo* li = sc->sc_tinfo[periph->target].linfo[periph->lun];
    if (li->busy > 0) li->busy = 0;
    trm_release_lun(sc, srb);
    // Takes the claim again at once, still at IPL_BIO, so no other command reaches the unit and
    // destroys its pending sense data. Busy 2 lets trm_start_next start this owner, where 1 would
    // make it skip the unit.
    li->untagged = srb;
    li->busy = 2;
    if (srb == sc->sc_actsrb) {
        trm_select_target(sc, srb);
    } else {
        // Queued at the head, ahead of commands already waiting. While another SRB is active it
        // stays there, without a callout until it is selected.
        sc->sc_readysrb.insert_head(srb);
        if (sc->sc_actsrb == nullptr) trm_start_next(sc);
    }
    return 0;
}

}  // namespace

// Called by the callout and by the polling loop. The bus reset affects every target, but only this
// command is completed here.
void trm_timeout(void* arg) {
    auto* srb = static_cast<trm_srb*>(arg);
    scsipi_xfer* xs = srb->xs;
    if (xs == nullptr) {
        printf("trm_timeout called with xs == NULL\n");
        return;
    }
    auto* sc = reinterpret_cast<trm_softc*>(xs->periph->channel->adapter->dev);
    scsipi_printaddr(xs->periph);
    printf("SCSI OpCode 0x%02x timed out\n", xs->cmd[0]);
    trm_reset_bus(sc);
    spl_guard s(IPL_BIO);
    srb->flag |= SRB_TIMEOUT;
    trm_done(sc, srb);
    // Its unit is free: what waits on the ready list behind it (after a bus reset, say) runs.
    if (sc->sc_actsrb == nullptr) trm_start_next(sc);
}

// Reports the settings in force, not those asked for. Synchronous mode counts only when both
// period and offset are nonzero; otherwise period and offset are reported as 0, meaning
// asynchronous.
void trm_announce_xfer_mode(trm_softc* sc, int target) {
    const trm_tinfo& ti = sc->sc_tinfo[target];
    scsipi_xfer_mode xm = {.xm_target = target, .xm_mode = 0, .xm_period = 0, .xm_offset = 0};
    if (ti.synctl & WIDE_SYNC) xm.xm_mode |= CAP_WIDE16;
    if (ti.period != 0 && ti.offset != 0) {
        xm.xm_mode |= CAP_SYNC;
        xm.xm_period = ti.period;
        xm.xm_offset = ti.offset;
    }
    scsipi_async_event(&sc->sc_channel, ASYNC_XFER_MODE, &xm);
}
