// The adv host driver: configuration and start-up through the chip library, the control
// area of CCBs, the storage framework's request entry, completions from the library's
// callback, polling, the busy-chip watchdog and time-outs. See advvar.h.
//
// Rules:
// - CCB lists, the hash and the library are used at IPL_BIO.
// - A CCB is freed only after its transfer map is unloaded and before scsipi_done.
// - The control area exists before the chip is started: the microcode is told the overrun
//   buffer's bus address at start-up.
#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/physio.h"
#include "core/util.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/storage/advvar.h"
#include "fs/vfs/buf.h"
#include "sys/errno.h"

namespace {
int ms_to_ticks(int ms) { return ms > 131071 ? ms / 1000 * hz : ms * hz / 1000; }

void print_get_warning(const char* name, int w) {
    printf("%s -get: ", name);
    switch (w) {
    case 0x02: printf("EEPROM checksum error\n"); break;
    case 0x08: printf("I/O port increment switch enabled\n"); break;
    case 0x10: printf("tag queuing enabled w/o disconnects\n"); break;
    case -2: printf("Couldn't get MicroCode Start address\n"); break;
    case -1: printf("Chip is not halted\n"); break;
    default: printf("unknown warning %d\n", w); break;
    }
}

adv_ccb* get_ccb(adv_softc* sc) {
    spl_guard s(IPL_BIO);
    adv_ccb* ccb = sc->sc_free_ccb.first;
    if (ccb == nullptr) return nullptr;
    sc->sc_free_ccb.remove(ccb);
    ccb->flags |= ADV_CCB_ALLOC;
    return ccb;
}

void free_ccb(adv_softc* sc, adv_ccb* ccb) {
    spl_guard s(IPL_BIO);
    ccb->flags = 0;
    ccb->xs = nullptr;
    sc->sc_free_ccb.insert_head(ccb);
}

void unload_xfer(adv_softc* sc, adv_ccb* ccb) {
    scsipi_xfer* xs = ccb->xs;
    if (xs->data_len == 0) return;
    bus_dma_tag* t = sc->sc_dmat;
    if (t->dmamap_sync != nullptr)
        t->dmamap_sync(t, ccb->dmamap_xfer, 0, ccb->dmamap_xfer->dm_mapsize,
                       (xs->control & XFER_DATA_IN) ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
    t->dmamap_unload(t, ccb->dmamap_xfer);
}

// The transfer of `ccb` ended with `error`; the CCB back on the free list.
void end_ccb(adv_softc* sc, adv_ccb* ccb, int error) {
    scsipi_xfer* xs = ccb->xs;
    callout_stop(&xs->timer);
    callout_stop(&ccb->ccb_watchdog);
    unload_xfer(sc, ccb);
    xs->error = error;
    free_ccb(sc, ccb);
    scsipi_done(xs);
}

void adv_watchdog(void* arg);

// IPL_BIO.
void start_ccbs(adv_softc* sc) {
    while (adv_ccb* ccb = sc->sc_waiting_ccb.first) {
        if (ccb->flags & ADV_CCB_WATCHDOG) callout_stop(&ccb->ccb_watchdog);
        if (AscExeScsiQueue(sc, &ccb->scsiq) == 0) {
            // No free queues in the chip: try again in a second.
            ccb->flags |= ADV_CCB_WATCHDOG;
            callout_reset(&ccb->ccb_watchdog, hz, adv_watchdog, ccb);
            return;
        }
        ccb->flags &= ~ADV_CCB_WATCHDOG;
        ccb->flags |= ADV_CCB_IN_CHIP;
        sc->sc_waiting_ccb.remove(ccb);
        if (!(ccb->xs->control & XFER_POLL)) callout_reset(&ccb->xs->timer, ms_to_ticks(ccb->timeout), adv_timeout, ccb);
    }
}

void adv_watchdog(void* arg) {
    auto* ccb = static_cast<adv_ccb*>(arg);
    auto* sc = reinterpret_cast<adv_softc*>(ccb->xs->periph->channel->adapter->dev);
    spl_guard s(IPL_BIO);
    ccb->flags &= ~ADV_CCB_WATCHDOG;
    start_ccbs(sc);
}

void queue_ccb(adv_softc* sc, adv_ccb* ccb) {
    sc->sc_waiting_ccb.insert_tail(ccb);
    start_ccbs(sc);
}

// What the library reports for a finished queue. IPL_BIO.
void adv_isr_callback(adv_softc* sc, asc_done_info* d) {
    adv_ccb* ccb = adv_ccb_phys_kv(sc, d->ccb_ptr);
    if (ccb == nullptr) return;
    if (!(ccb->flags & ADV_CCB_ALLOC)) {
        // The chip named a CCB nobody is waiting on: nothing of it is ours to end.
        printf("%s: exiting ccb not allocated!\n", sc->sc_dev.dev_name);
        return;
    }
    scsipi_xfer* xs = ccb->xs;
    callout_stop(&xs->timer);
    callout_stop(&ccb->ccb_watchdog);
    unload_xfer(sc, ccb);
    switch (d->done_stat) {
    case ASC_QD_NO_ERROR:
        if (d->host_stat == ASC_QHSTA_NO_ERROR) {
            xs->error = XERR_NONE;
            xs->resid = 0;
        } else {
            xs->error = XERR_DRIVER_ERROR;
        }
        if (xs->cmd[0] == 0x12 && xs->periph->lun == 0 && xs->data_len - int(d->remain_bytes) > 7)
            AscApplyInquiry(sc, xs->periph->target, static_cast<const uint8_t*>(xs->data));
        break;
    case ASC_QD_WITH_ERROR:
        if (d->host_stat == ASC_QHSTA_NO_ERROR && d->scsi_stat == SCSI_CHECK) {
            memcpy(&xs->sense, ccb->sense, sizeof ccb->sense);
            xs->error = XERR_SENSE;
        } else if (d->host_stat == ASC_QHSTA_M_SEL_TIMEOUT) {
            xs->error = XERR_SELTIMEOUT;
        } else {
            xs->error = XERR_DRIVER_ERROR;
        }
        break;
    default:
        xs->error = XERR_DRIVER_ERROR;
        break;
    }
    free_ccb(sc, ccb);
    scsipi_done(xs);
}

// After a bus reset the chip's queues are rebuilt and it reports nothing for what it held:
// those transfers end here with a reset error; the one whose abort timed out with its
// time-out. IPL_BIO.
void end_after_reset(adv_softc* sc, adv_ccb* timed) {
    adv_ccb* ending[ADV_MAX_CCBS];
    int n = 0;
    for (adv_ccb& c : sc->sc_control->ccbs)
        if ((c.flags & ADV_CCB_ALLOC) && ((c.flags & ADV_CCB_IN_CHIP) || &c == timed)) ending[n++] = &c;
    for (int i = 0; i < n; ++i) {
        adv_ccb* c = ending[i];
        if (adv_ccb_list::linked(c)) sc->sc_waiting_ccb.remove(c);
        end_ccb(sc, c, c == timed ? XERR_TIMEOUT : XERR_RESET);
    }
}

int alloc_control(adv_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    constexpr uint32_t size = sizeof(adv_control);
    int error;
    if ((error = t->dmamem_alloc(t, size, 4096, 0, &sc->sc_control_seg, 1, &sc->sc_control_nsegs, BUS_DMA_NOWAIT)) !=
        0) {
        printf("%s: unable to allocate control structures, error = %d\n", name, error);
        return error;
    }
    undo free_mem([&] { t->dmamem_free(t, &sc->sc_control_seg, sc->sc_control_nsegs); });
    void* kva;
    if ((error = t->dmamem_map(t, &sc->sc_control_seg, sc->sc_control_nsegs, size, &kva,
                               BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) != 0) {
        printf("%s: unable to map control structures, error = %d\n", name, error);
        return error;
    }
    undo unmap([&] { t->dmamem_unmap(t, kva, size); });
    if ((error = t->dmamap_create(t, size, 1, size, 0, BUS_DMA_NOWAIT, &sc->sc_dmamap_control)) != 0) {
        printf("%s: unable to create control DMA map, error = %d\n", name, error);
        return error;
    }
    undo destroy([&] { t->dmamap_destroy(t, sc->sc_dmamap_control); });
    if ((error = t->dmamap_load(t, sc->sc_dmamap_control, kva, size, nullptr, BUS_DMA_NOWAIT)) != 0) {
        printf("%s: unable to load control DMA map, error = %d\n", name, error);
        return error;
    }
    destroy.keep();
    unmap.keep();
    free_mem.keep();
    sc->sc_control = static_cast<adv_control*>(kva);
    memset(kva, 0, size);
    sc->overrun_buf = sc->sc_dmamap_control->dm_segs[0].ds_addr +
                     uint32_t(sc->sc_control->overrun_buf - reinterpret_cast<uint8_t*>(sc->sc_control));
    return 0;
}

void free_control(adv_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    t->dmamap_unload(t, sc->sc_dmamap_control);
    t->dmamap_destroy(t, sc->sc_dmamap_control);
    t->dmamem_unmap(t, sc->sc_control, sizeof(adv_control));
    t->dmamem_free(t, &sc->sc_control_seg, sc->sc_control_nsegs);
    sc->sc_control = nullptr;
}

// CCBs made from the control area; how many.
int create_ccbs(adv_softc* sc, adv_ccb* ccbs, int count) {
    bus_dma_tag* t = sc->sc_dmat;
    memset(static_cast<void*>(ccbs), 0, sizeof(adv_ccb) * size_t(count));
    for (int i = 0; i < count; ++i) {
        adv_ccb* ccb = &ccbs[i];
        callout_init(&ccb->ccb_watchdog);
        int error = t->dmamap_create(t, ADV_MAXPHYS, ASC_MAX_SG_LIST, ADV_MAXPHYS, 0,
                                     BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW, &ccb->dmamap_xfer);
        if (error != 0) {
            printf("%s: unable to create DMA map, error = %d\n", sc->sc_dev.dev_name, error);
            printf("%s: unable to initialize ccb, error = %d\n", sc->sc_dev.dev_name, error);
            return i;
        }
        ccb->hashkey = sc->sc_dmamap_control->dm_segs[0].ds_addr +
                       uint32_t(reinterpret_cast<uint8_t*>(ccb) - reinterpret_cast<uint8_t*>(sc->sc_control));
        uint32_t hv = adv_ccb_hash(ccb->hashkey);
        ccb->nexthash = sc->sc_ccbhash[hv];
        sc->sc_ccbhash[hv] = ccb;
        ccb->flags = 0;
        sc->sc_free_ccb.insert_tail(ccb);
    }
    return count;
}

void destroy_ccb_maps(adv_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    for (adv_ccb& c : sc->sc_control->ccbs)
        if (c.dmamap_xfer != nullptr) t->dmamap_destroy(t, c.dmamap_xfer);
}
}  // namespace

int adv_init(adv_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    if (!AscFindSignature(sc->sc_iot, sc->sc_ioh)) {
        printf("adv_init: failed to find signature\n");
        return 1;
    }
    AscInitDefaults(sc);
    if (int w = AscConfigFromEeprom(sc); w != 0) print_get_warning(name, w);
    if (sc->scsi_reset_wait > 30) sc->scsi_reset_wait = 30;
    if (int w = AscApplyConfig(sc); w != 0) {
        printf("%s -set: ", name);
        if (w == 0x08)
            printf("I/O port increment switch enabled\n");
        else if (w == 0x10)
            printf("tag queuing enabled w/o disconnects\n");
        else
            printf("unknown warning %d\n", w);
    }
    sc->isr_callback = adv_isr_callback;
    return 0;
}

int adv_attach(adv_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    if (asc_mcode_image.image == nullptr || asc_mcode_image.size == 0) {
        AscDisableHostInterrupt(sc->sc_iot, sc->sc_ioh);
        printf("%s: no microcode available, adapter not attached\n", name);
        return 1;
    }
    sc->sc_free_ccb.init();
    sc->sc_waiting_ccb.init();
    for (adv_ccb*& b : sc->sc_ccbhash) b = nullptr;
    if (alloc_control(sc) != 0) return 1;
    undo release([&] { free_control(sc); });

    int rv = AscBringUpChip(sc);
    if (rv != 0) {
        AscDisableHostInterrupt(sc->sc_iot, sc->sc_ioh);
        (void)AscStopChip(sc->sc_iot, sc->sc_ioh);
        switch (rv) {
        case 1: printf("%s: bad signature\n", name); break;
        case 2: printf("%s: unable to load MicroCode\n", name); break;
        case 3: printf("%s: unable to initialize MicroCode\n", name); break;
        default: printf("%s: unable to initialize board RISC chip\n", name); break;
        }
        return rv;
    }

    scsipi_adapter* adapt = &sc->sc_adapter;
    memset(adapt, 0, sizeof *adapt);
    adapt->dev = &sc->sc_dev;
    adapt->nchannels = 1;
    adapt->request = adv_scsi_cmd;
    adapt->minphys = adv_minphys;
    scsipi_channel* chan = &sc->sc_channel;
    memset(chan, 0, sizeof *chan);
    chan->bustype = &scsi_bustype;
    chan->adapter = adapt;
    chan->channel = 0;
    chan->ntargets = 8;
    chan->nluns = 8;
    chan->id = sc->chip_scsi_id;

    int made = create_ccbs(sc, sc->sc_control->ccbs, ADV_MAX_CCBS);
    if (made == 0) {
        printf("%s: unable to create control blocks\n", name);
        AscDisableHostInterrupt(sc->sc_iot, sc->sc_ioh);
        (void)AscStopChip(sc->sc_iot, sc->sc_ioh);
        return 1;
    }
    if (made < ADV_MAX_CCBS) printf("%s: WARNING: only %d of %d control blocks created\n", name, made, ADV_MAX_CCBS);
    adapt->openings = made;
    adapt->max_periph = made;
    release.keep();
    sc->sc_child = config_found(&sc->sc_dev, chan, scsiprint);
    return 0;
}

int adv_detach(adv_softc* sc, int flags) {
    int rv = 0;
    if (sc->sc_child != nullptr) rv = config_detach(sc->sc_child, flags);
    if (sc->sc_control != nullptr) {
        destroy_ccb_maps(sc);
        free_control(sc);
    }
    return rv;
}

int adv_intr(void* arg) {
    (void)AscIsr(static_cast<adv_softc*>(arg));
    return 1;
}

adv_ccb* adv_ccb_phys_kv(adv_softc* sc, uint32_t addr) {
    for (adv_ccb* c = sc->sc_ccbhash[adv_ccb_hash(addr)]; c != nullptr; c = c->nexthash)
        if (c->hashkey == addr) return c;
    return nullptr;
}

void adv_minphys(buf* bp) {
    if (bp->b_bcount > int32_t(ADV_MAXPHYS)) bp->b_bcount = ADV_MAXPHYS;
    physio_clamp_size(bp);
}

void adv_scsi_cmd(scsipi_channel* chan, scsipi_adapter_req req, void* arg) {
    auto* sc = reinterpret_cast<adv_softc*>(chan->adapter->dev);
    const char* name = sc->sc_dev.dev_name;
    switch (req) {
    case REQ_GROW_RESOURCES:
        return;
    case REQ_SET_XFER_MODE: {
        auto* xm = static_cast<scsipi_xfer_mode*>(arg);
        int t = xm->xm_target;
        int mode = 0, period = 0, offset = 0;
        if (sc->sdtr_enable & (1 << t)) {
            uint8_t data = AscReadLramByte(sc->sc_iot, sc->sc_ioh, uint16_t(ASCV_SDTR_DONE_BEG + t));
            mode = CAP_SYNC;
            period = sc->sdtr_period_tbl[(data >> 4) & (sc->max_sdtr_index - 1)];
            offset = data & 0x0f;
        }
        if (sc->use_tagged_qng & (1 << t)) mode |= CAP_TAGGED;
        scsipi_xfer_mode report{t, mode, period, offset};
        scsipi_async_event(chan, ASYNC_XFER_MODE, &report);
        return;
    }
    case REQ_RUN_XFER: break;
    }
    auto* xs = static_cast<scsipi_xfer*>(arg);
    scsipi_periph* periph = xs->periph;
    if (scsipi_command_too_long(xs, ASC_MAX_CDB_LEN)) return;
    adv_ccb* ccb = get_ccb(sc);
    if (ccb == nullptr) {                  // the openings should have prevented this
        xs->error = XERR_RESOURCE_SHORTAGE;
        scsipi_done(xs);
        return;
    }
    ccb->xs = xs;
    ccb->timeout = xs->timeout;
    asc_request& q = ccb->scsiq;
    memset(&q, 0, sizeof q);
    q.ccb_ptr = ccb->hashkey;
    q.cdbptr = xs->cmd;
    q.cdb_len = uint8_t(xs->cmd_len);
    q.target_id = uint8_t(1 << periph->target);
    q.target_lun = uint8_t(periph->lun);
    q.target_ix = uint8_t(periph->lun * 8 + periph->target);
    q.sense_addr = ccb->hashkey + uint32_t(ccb->sense - reinterpret_cast<uint8_t*>(ccb));
    q.sense_len = sizeof ccb->sense;
    uint16_t& count = sc->sc_reqcnt[periph->target & ASC_MAX_TID];
    ++count;
    bool ordered = (count != 0 && count % 255 == 0) || xs->bp == nullptr || !(xs->bp->b_flags & B_ASYNC);
    q.tag_code = ordered ? ASC_TAG_ORDERED : ASC_TAG_SIMPLE;

    if (xs->data_len != 0) {
        bus_dma_tag* t = sc->sc_dmat;
        bool in = (xs->control & XFER_DATA_IN) != 0;
        int flags = ((xs->control & XFER_NOSLEEP) ? BUS_DMA_NOWAIT : BUS_DMA_WAITOK) | BUS_DMA_STREAMING |
                    (in ? BUS_DMA_READ : BUS_DMA_WRITE);
        int error = t->dmamap_load(t, ccb->dmamap_xfer, xs->data, uint32_t(xs->data_len), nullptr, flags);
        if (error != 0) {
            if (error == EAGAIN || error == ENOMEM) {
                xs->error = XERR_RESOURCE_SHORTAGE;
            } else if (error == EFBIG) {
                printf("%s: adv_scsi_cmd, more than %d dma segments\n", name, ASC_MAX_SG_LIST);
                xs->error = XERR_DRIVER_ERROR;
            } else {
                printf("%s: adv_scsi_cmd, error %d loading dma map\n", name, error);
                xs->error = XERR_DRIVER_ERROR;
            }
            free_ccb(sc, ccb);
            scsipi_done(xs);
            return;
        }
        bus_dmamap_t map = ccb->dmamap_xfer;
        if (t->dmamap_sync != nullptr)
            t->dmamap_sync(t, map, 0, map->dm_mapsize, in ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
        memset(&ccb->sghead, 0, sizeof ccb->sghead);
        for (int i = 0; i < map->dm_nsegs; ++i) {
            ccb->sghead.sg_list[i].addr = map->dm_segs[i].ds_addr;
            ccb->sghead.sg_list[i].bytes = map->dm_segs[i].ds_len;
        }
        ccb->sghead.entry_cnt = uint16_t(map->dm_nsegs);
        ccb->sghead.queue_cnt = uint16_t(map->dm_nsegs);
        q.sg_queue_cnt = uint8_t(map->dm_nsegs);
        q.cntl |= ASC_QC_SG_HEAD;
        q.sg_head = &ccb->sghead;
    }
    q.data_addr = 0;
    q.data_cnt = 0;
    {
        spl_guard s(IPL_BIO);
        queue_ccb(sc, ccb);
    }
    if (!(xs->control & XFER_POLL)) return;
    if (adv_poll(sc, xs, ccb->timeout) != 0) {
        adv_timeout(ccb);
        if (adv_poll(sc, xs, ccb->timeout) != 0) adv_timeout(ccb);
    }
}

int adv_poll(adv_softc* sc, scsipi_xfer* xs, int count) {
    while (count-- > 0) {
        {
            spl_guard s(IPL_BIO);
            (void)adv_intr(sc);
        }
        if (xs->status & XFER_DONE) return 0;
        delay(1000);
    }
    return 1;
}

void adv_timeout(void* arg) {
    auto* ccb = static_cast<adv_ccb*>(arg);
    scsipi_xfer* xs = ccb->xs;
    scsipi_periph* periph = xs->periph;
    auto* sc = reinterpret_cast<adv_softc*>(periph->channel->adapter->dev);
    periph->channel->bustype->bustype_printaddr(periph);
    printf("timed out");
    spl_guard s(IPL_BIO);
    if (!(ccb->flags & ADV_CCB_ABORT)) {
        printf("\n");
        if (AscAbortCommand(sc, ccb->hashkey) == 1) return;
        xs->error = XERR_TIMEOUT;
        ccb->timeout = 2000;
        ccb->flags |= ADV_CCB_ABORT;
        ccb->flags &= ~ADV_CCB_IN_CHIP;
        // A command that never reached the chip (no free queues) is still waiting: it stays
        // where it is in the list rather than being put in a second time.
        if (adv_ccb_list::linked(ccb)) start_ccbs(sc);
        else queue_ccb(sc, ccb);
        return;
    }
    printf(" AGAIN. Resetting Bus\n");
    if (AscResetScsiBus(sc) == -1) {
        ccb->timeout = sc->scsi_reset_wait * 1000;
        if (!adv_ccb_list::linked(ccb)) queue_ccb(sc, ccb);
        return;
    }
    end_after_reset(sc, ccb);
    start_ccbs(sc);
}
