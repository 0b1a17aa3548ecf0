// The iha core of ihavar.h: the serial EEPROM, attach, the resets, the SCB lists, the
// request entry, the main loop and interrupt routine, completion with the automatic REQUEST
// SENSE, time-outs and aborts.
//
// What the core does beyond the chip protocol, so that no command is lost or reported
// wrongly:
// - A board whose EEPROM cannot be read is left unattached, everything it took released:
//   own id, target count and rates all come from that image.
// - A timed-out command that is on the bus (selecting, connected or disconnected) ends only
//   once a bus reset has cleared its target, so a late reconnection can never reach a reused
//   SCB; its time-out status survives the reset.
// - A time-out that fires while the main loop runs is taken up again a tick later: the loop
//   owns the chip.
// - The disconnection after COMMAND COMPLETE keeps the host status the phases gave the SCB
//   (a data under- or over-run), instead of reporting it good.
#include "dev/storage/ihavar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/physio.h"
#include "core/util.h"
#include "dev/scsipi/scsiconf.h"

// Takes SCSI commands from the scsipi layer, turns each into an SCB, drives the chip to select the
// target and hands the result back. iha_scsipi_request fills a free SCB, iha_exec_scb queues it as
// pending, iha_scsi selects its target, and the phase code moves it to the done list, which
// iha_main drains. An SCB whose target has disconnected sits on no list and is found by its status
// or through the target's record. sc_actscb names the SCB on the bus, and sc_semaph keeps a second
// main loop from starting. iha_attach must have built the lists before a request arrives.
constinit const uint8_t iha_rate_table[8] = {12, 18, 25, 31, 37, 43, 50, 62};

namespace {

uint8_t rd(const iha_softc* sc, uint32_t reg) { return bus_space_read_1(sc->sc_iot, sc->sc_ioh, reg); }
void wr(const iha_softc* sc, uint32_t reg, uint8_t v) { bus_space_write_1(sc->sc_iot, sc->sc_ioh, reg, v); }
const char* name(const iha_softc* sc) { return sc->sc_dev.dev_name; }

constexpr uint16_t EEPROM_SIGNATURE = 0xc925;
constexpr uint32_t IHA_RESET_WAIT_US = 100000;

void iha_main(iha_softc* sc);
void iha_scsi(iha_softc* sc);
iha_scb* iha_find_pend_scb(iha_softc* sc);
void iha_select(iha_softc* sc, iha_scb* scb, uint8_t select_type);
void iha_done_scb(iha_softc* sc, iha_scb* scb);
int iha_push_sense_request(iha_softc* sc, iha_scb* scb);
void iha_abort_xs(iha_softc* sc, scsipi_xfer* xs, int hastat);

// ---- The serial EEPROM.

void iha_eeprom_instruction(iha_softc* sc, int instr) {
    // A start bit goes out first: data high, then the clock raised over it. Data changes while the
    // clock is low and is held while it is high.
    wr(sc, TUL_NVRAM, NVRCS | NVRDO);
    delay(5);
    wr(sc, TUL_NVRAM, NVRCS | NVRDO | NVRCK);
    delay(5);
    // Eight bits follow, highest first: 0x85, the read of word 5, goes out as 1, 0, 0, 0, 0, 1, 0,
    // 1.
    for (int i = 0x80; i > 0; i >>= 1) {
        uint8_t b = (instr & i) ? NVRCS | NVRDO : NVRCS;
        wr(sc, TUL_NVRAM, b);
        delay(5);
        wr(sc, TUL_NVRAM, b | NVRCK);
        delay(5);
    }
    // Clock and data drop but NVRCS stays up, because the word is clocked out under the same chip
    // select.
    wr(sc, TUL_NVRAM, NVRCS);
}

// Sends the read instruction, then clocks in 16 bits, highest first, and ends the access by
// dropping NVRCS. The caller's addresses run from 0 to 31, so they do not touch the 0x80 of the
// instruction.
uint16_t iha_eeprom_read_word(iha_softc* sc, int addr) {
    iha_eeprom_instruction(sc, 0x80 | addr);
    uint16_t w = 0;
    for (int i = 0; i < 16; ++i) {
        wr(sc, TUL_NVRAM, NVRCS | NVRCK);
        delay(5);
        wr(sc, TUL_NVRAM, NVRCS);
        delay(5);
        // The bit is or-ed in unshifted, so NVRDI has to be bit 0 of the register.
        w = static_cast<uint16_t>(w << 1 | (rd(sc, TUL_NVRAM) & NVRDI));
        delay(5);
    }
    wr(sc, TUL_NVRAM, 0);
    return w;
}

// Returns nonzero for a good image. Word 31 must equal the 16-bit sum of words 0 to 30, which
// wraps: 0xffff plus 2 gives 1. An image of zeros would pass the sum, so the signature in word 0
// is needed as well.
int iha_eeprom_read_all(iha_softc* sc, uint16_t* buf) {
    uint16_t sum = 0;
    for (int i = 0; i < 32; ++i) {
        buf[i] = iha_eeprom_read_word(sc, i);
        if (i < 31) sum = static_cast<uint16_t>(sum + buf[i]);
    }
    return buf[0] == EEPROM_SIGNATURE && buf[31] == sum;
}

}  // namespace

// Turns the helper's result round: 0 is success here. Bit 0x04 of TUL_GCTRL0 is set for the read
// and cleared before the result is tested, so a failed read leaves it clear too.
int iha_read_eeprom(iha_softc* sc, uint16_t* buf) {
    wr(sc, TUL_GCTRL0, static_cast<uint8_t>(rd(sc, TUL_GCTRL0) | 0x04));
    int ok = iha_eeprom_read_all(sc, buf);
    wr(sc, TUL_GCTRL0, static_cast<uint8_t>(rd(sc, TUL_GCTRL0) & ~0x04));
    if (!ok) {
        printf("%s: cannot read EEPROM\n", name(sc));
        return 1;
    }
    return 0;
}

// ---- Attach.

namespace {

constexpr uint32_t IHA_SG_AREA = IHA_MAX_SCB * IHA_SG_SIZE;

// The scatter/gather area: one list of 17 entries per SCB, in one segment of DMA memory,
// mapped, loaded and cleared. 0, or an error with nothing of it left.
int iha_alloc_sglist(iha_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    int rseg, error;
    // One segment is asked for, so the area is contiguous on the bus and the address of any list
    // is the base plus an offset.
    if ((error = t->dmamem_alloc(t, IHA_SG_AREA, PAGE_SIZE, 0, &sc->sc_sgseg, 1, &rseg, BUS_DMA_NOWAIT)) != 0) {
        printf(": unable to allocate sglist, error = %d\n", error);
        return error;
    }
    // Each undo object runs on an early return, the latest first, so a failed load destroys the
    // map, unmaps the memory and frees it in that order. The keep() calls at the end disarm them.
    undo free_seg([&] { t->dmamem_free(t, &sc->sc_sgseg, 1); });
    void* kva;
    if ((error = t->dmamem_map(t, &sc->sc_sgseg, 1, IHA_SG_AREA, &kva, BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) != 0) {
        printf(": unable to map sglist, error = %d\n", error);
        return error;
    }
    undo unmap([&] { t->dmamem_unmap(t, kva, IHA_SG_AREA); });
    if ((error = t->dmamap_create(t, IHA_SG_AREA, 1, IHA_SG_AREA, 0, BUS_DMA_NOWAIT, &sc->sc_dmamap)) != 0) {
        printf(": unable to create control DMA map, error = %d\n", error);
        return error;
    }
    undo destroy([&] { t->dmamap_destroy(t, sc->sc_dmamap); });
    if ((error = t->dmamap_load(t, sc->sc_dmamap, kva, IHA_SG_AREA, nullptr, BUS_DMA_NOWAIT)) != 0) {
        printf(": unable to load control DMA map, error = %d\n", error);
        return error;
    }
    sc->sc_sglist = static_cast<iha_sg_element*>(kva);
    memset(sc->sc_sglist, 0, IHA_SG_AREA);
    free_seg.keep();
    unmap.keep();
    destroy.keep();
    return 0;
}

// Takes down what iha_alloc_sglist built, in reverse. dmamem_unmap still needs the address in
// sc_sglist, so the pointer is cleared last.
void iha_free_sglist(iha_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    t->dmamap_unload(t, sc->sc_dmamap);
    t->dmamap_destroy(t, sc->sc_dmamap);
    t->dmamem_unmap(t, sc->sc_sglist, IHA_SG_AREA);
    t->dmamem_free(t, &sc->sc_sgseg, 1);
    sc->sc_sglist = nullptr;
}

}  // namespace

int iha_attach(iha_softc* sc) {
    uint16_t words[32];
    if (iha_read_eeprom(sc, words) != 0) return 1;
    uint8_t eeprom[64];
    // Words are split low byte first. If word 6 is 0x1207, byte 12 is 0x07, making our id 7, and
    // byte 13 is 0x12, which turns parity on through 0x02 and sets bit 0 of TUL_GCTRL1 through
    // 0x10.
    for (int i = 0; i < 32; ++i) {
        eeprom[2 * i] = static_cast<uint8_t>(words[i]);
        eeprom[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    const uint8_t chan_cfg = eeprom[13];
    sc->sc_id = eeprom[12] & 0x0f;
    // -1 means the main loop is idle; iha_run_main sets 0 while it runs.
    sc->sc_semaph = -1;
    sc->sc_status0 = 0;
    sc->sc_actscb = nullptr;
    sc->sc_freescb.init();
    sc->sc_pendscb.init();
    sc->sc_donescb.init();
    sc->sc_flags = 0;

    if (iha_alloc_sglist(sc) != 0) {
        printf(": cannot allocate sglist\n");
        return 1;
    }
    // Declared before drop_scbs, so on a later failure the SCBs and their maps go first and the
    // scatter/gather area after them.
    undo drop_sglist([&] { iha_free_sglist(sc); });
    bus_dma_tag* t = sc->sc_dmat;
    int error;

    sc->sc_scb = static_cast<iha_scb*>(malloc(sizeof(iha_scb) * IHA_MAX_SCB, M_DEVBUF, M_NOWAIT | M_ZERO));
    if (sc->sc_scb == nullptr) {
        printf(": cannot allocate SCB\n");
        return 1;
    }
    // Counts the maps created so far. If creating the map of SCB 5 fails, maps is 5 and maps 0 to
    // 4 are destroyed.
    int maps = 0;
    undo drop_scbs([&] {
        for (int i = 0; i < maps; ++i) t->dmamap_destroy(t, sc->sc_scb[i].dmap);
        free(sc->sc_scb, M_DEVBUF);
        sc->sc_scb = nullptr;
    });
    const uint32_t sg_bus = sc->sc_dmamap->dm_segs[0].ds_addr;
    for (int i = 0; i < IHA_MAX_SCB; ++i) {
        iha_scb* scb = &sc->sc_scb[i];
        // The tag is the index into sc_scb, which is how iha_resel gets from a tag back to its
        // SCB.
        scb->scb_tagid = static_cast<uint8_t>(i);
        scb->sgoffset = static_cast<uint32_t>(i) * IHA_SG_SIZE;
        // The CPU's view of the list steps by entries and the chip's view by IHA_SG_SIZE bytes.
        // IHA_SG_SIZE must therefore be the size of IHA_MAX_SG_ENTRIES elements, or the chip would
        // read a different list from the one written.
        scb->sglist = sc->sc_sglist + i * IHA_MAX_SG_ENTRIES;
        scb->sg_addr = sg_bus + scb->sgoffset;
        if ((error = t->dmamap_create(t, IHA_MAXPHYS, IHA_MAX_SG_ENTRIES, IHA_MAXPHYS, 0,
                                      BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW, &scb->dmap)) != 0) {
            printf(": couldn't create SCB DMA map, error = %d\n", error);
            return 1;
        }
        ++maps;
        sc->sc_freescb.insert_tail(scb);
    }

    // The chip.
    wr(sc, TUL_IMSK, IMSK_ALL);
    iha_reset_dma(sc);
    wr(sc, TUL_STAT0, CTRL0_ATTACH);
    wr(sc, TUL_SBID, static_cast<uint8_t>(sc->sc_id << 4));
    sc->sc_sconf1 = (chan_cfg & 0x02) ? CFG0_DEFAULT | CFG0_PARITY : CFG0_DEFAULT;
    wr(sc, TUL_SCONFIG0, sc->sc_sconf1);
    wr(sc, TUL_SALVC, 0x99);
    wr(sc, TUL_DCTRL0, static_cast<uint8_t>(chan_cfg & 0x0c));
    wr(sc, TUL_GCTRL1, static_cast<uint8_t>((rd(sc, TUL_GCTRL1) & ~0x01) | ((chan_cfg & 0x10) ? 0x01 : 0)));
    // The per-target byte gives the rate index and the no-negotiation flags. iha_reset_tcs then
    // clears the two DONE flags, so the first command to a target negotiates whatever the flags
    // allow.
    for (int i = 0; i < IHA_MAX_TARGETS; ++i) {
        sc->sc_tcs[i].flags = eeprom[16 + i];
        iha_reset_tcs(&sc->sc_tcs[i], sc->sc_sconf1);
    }
    iha_reset_bus(sc);
    wr(sc, TUL_SISTAT, 0xff);

    scsipi_adapter* adapt = &sc->sc_adapter;
    memset(adapt, 0, sizeof *adapt);
    adapt->dev = &sc->sc_dev;
    adapt->nchannels = 1;
    adapt->openings = IHA_MAX_SCB;
    adapt->max_periph = IHA_MAX_SCB;
    adapt->request = iha_scsipi_request;
    adapt->minphys = physio_clamp_size;
    scsipi_channel* chan = &sc->sc_channel;
    memset(chan, 0, sizeof *chan);
    chan->bustype = &scsi_bustype;
    chan->adapter = adapt;
    chan->channel = 0;
    // iha_resel also checks a reselecting target against this count, so it must stay within the
    // size of sc_tcs.
    chan->ntargets = eeprom[15] > IHA_MAX_TARGETS ? IHA_MAX_TARGETS : eeprom[15];
    chan->nluns = 8;
    chan->id = sc->sc_id;
    // Disarmed before config_found, since the child may send commands that use the SCBs at once.
    // Its result is ignored: a channel without a child still counts as attached.
    drop_sglist.keep();
    drop_scbs.keep();
    (void)config_found(&sc->sc_dev, chan, scsiprint);
    return 0;
}

// ---- Resets.

void iha_reset_bus(iha_softc* sc) {
    // Starts the reset and polls for SCSIRST for about 100 ms. When it does not show up the
    // routine prints and carries on, so callers get no error. It leaves the SCBs alone;
    // iha_reset_cleanup settles those.
    wr(sc, TUL_STAT0, RSSEQ);
    for (uint32_t n = 0;; ++n) {
        sc->sc_sistat = rd(sc, TUL_SISTAT);
        if (sc->sc_sistat & SCSIRST) break;
        if (n >= IHA_RESET_WAIT_US) {
            printf("%s: SCSI bus reset did not complete\n", name(sc));
            break;
        }
        delay(1);
    }
    wr(sc, TUL_SSIGI, rd(sc, TUL_SSIGI));
    sc->sc_sistat = rd(sc, TUL_SISTAT);
}

// Aborts a transfer only if one is pending, then empties the FIFO in either case. The wait for the
// abort is bounded to about a second, so a dead chip cannot hang the caller.
void iha_reset_dma(iha_softc* sc) {
    if (rd(sc, TUL_ISTUS1) & XPEND) {
        wr(sc, TUL_DCMD, XABT);
        for (uint32_t n = 0; !(rd(sc, TUL_ISTUS0) & XABTDONE); ++n) {
            if (n >= 1000000) {
                printf("%s: DMA abort did not complete\n", name(sc));
                break;
            }
            delay(1);
        }
    }
    wr(sc, TUL_STAT0, RSFIFO);
}

// Forgets what was agreed with the target and which commands it holds, but keeps the configured
// rate and no-negotiation bits of flags. With the DONE flags clear, iha_scsi negotiates again at
// the next selection.
void iha_reset_tcs(iha_target_control* tcs, uint8_t config0) {
    tcs->flags &= static_cast<uint16_t>(~(FLAG_SYNC_DONE | FLAG_WIDE_DONE));
    tcs->period = tcs->offset = tcs->tagcnt = 0;
    tcs->ccb = nullptr;
    tcs->syncm = 0;
    tcs->sconfig0 = config0;
}

// Settles the SCBs after a reset. It walks the whole array, because an SCB held by a disconnected
// target is on no list.
void iha_reset_cleanup(iha_softc* sc) {
    spl_guard s(IPL_BIO);
    iha_reset_dma(sc);
    for (int i = 0; i < IHA_MAX_SCB; ++i) {
        iha_scb* scb = &sc->sc_scb[i];
        // A selection the target had not answered is simply tried again, ahead of the others. A
        // command the target had accepted is lost with the reset and has to be completed with an
        // error.
        if (scb->status == STATUS_SELECT) {
            if (sc->sc_actscb == scb) sc->sc_actscb = nullptr;
            iha_append_pend_scb_head(sc, scb);
        } else if (scb->status == STATUS_BUSY) {
            iha_append_done_scb(sc, scb, scb->timedout ? HOST_TIMED_OUT : HOST_SCSI_RST);
        }
    }
    // Comes after the loop, since completing an SCB still updates ccb and tagcnt in these records.
    for (iha_target_control& tcs : sc->sc_tcs) iha_reset_tcs(&tcs, sc->sc_sconf1);
}

// ---- Lists, at IPL_BIO.

void iha_append_free_scb(iha_softc* sc, iha_scb* scb) {
    // Resets the fields the next user does not set itself. With xs null, a time-out that still
    // fires for this SCB returns without acting.
    spl_guard s(IPL_BIO);
    if (scb == sc->sc_actscb) sc->sc_actscb = nullptr;
    scb->status = STATUS_QUEUED;
    scb->ha_stat = HOST_OK;
    scb->ta_stat = 0;
    scb->nextstat = 0;
    scb->scb_tagmsg = 0;
    scb->xs = nullptr;
    scb->tcs = nullptr;
    scb->timedout = false;
    sc->sc_freescb.insert_tail(scb);
}

void iha_append_done_scb(iha_softc* sc, iha_scb* scb, int hastat) {
    spl_guard s(IPL_BIO);
    // Stopped here and not at completion, so the timer cannot fire while the SCB waits on the done
    // list.
    if (scb->xs != nullptr) callout_stop(&scb->xs->timer);
    if (scb == sc->sc_actscb) sc->sc_actscb = nullptr;
    iha_target_control* tcs = scb->tcs;
    if (tcs != nullptr) {
        // Undoes what mark_busy recorded: a tagged command is counted off, an untagged one gives
        // up the target's ccb slot. The test on ccb spares another command's slot when this SCB
        // was never accepted by the target.
        if (scb->scb_tagmsg != 0) {
            if (tcs->tagcnt > 0) --tcs->tagcnt;
        } else if (tcs->ccb == scb) {
            tcs->ccb = nullptr;
        }
    }
    scb->status = STATUS_QUEUED;
    scb->ha_stat = hastat;
    sc->sc_donescb.insert_tail(scb);
}

void iha_append_pend_scb_head(iha_softc* sc, iha_scb* scb) {
    spl_guard s(IPL_BIO);
    // Queuing an SCB that is already linked would corrupt the list, so a second call does nothing.
    if (iha_scb_list::linked(scb)) return;
    scb->status = STATUS_QUEUED;
    sc->sc_pendscb.insert_head(scb);
}

int iha_mstohz(int ms) {
    // Long times divide first to keep the product inside an int, at the cost of the part of a
    // second. With hz at 100, 10000 ms gives 1000 ticks and 200000 ms gives 20000. 5 ms would give
    // 0 and becomes 1, so a timer is at least one tick.
    int t = ms < 0x20000 ? ms * hz / 1000 : ms / 1000 * hz;
    return t < 1 ? 1 : t;
}

// ---- Requests.

void iha_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg) {
    auto* sc = reinterpret_cast<iha_softc*>(chan->adapter->dev);
    switch (req) {
    case REQ_RUN_XFER: {
        auto* xs = static_cast<scsipi_xfer*>(arg);
        scsipi_periph* periph = xs->periph;
        if (scsipi_command_too_long(xs, int(sizeof(iha_scb::cmd)))) return;
        if (periph->target >= IHA_MAX_TARGETS) {
            xs->error = XERR_DRIVER_ERROR;
            scsipi_done(xs);
            return;
        }
        iha_scb* scb;
        {
            // STATUS_RENT marks an SCB owned by running code and on no list, so neither the reset
            // cleanup nor an abort touches it.
            spl_guard s(IPL_BIO);
            scb = sc->sc_freescb.remove_head();
            if (scb != nullptr) scb->status = STATUS_RENT;
        }
        if (scb == nullptr) {              // the 32 openings keep this from happening
            xs->error = XERR_RESOURCE_SHORTAGE;
            scsipi_done(xs);
            return;
        }
        scb->target = periph->target;
        scb->lun = periph->lun;
        scb->tcs = &sc->sc_tcs[scb->target];
        // The IDENTIFY message: 0x80 plus the LUN, with 0x40 added to let the target disconnect.
        // LUN 3 gives 0xc3, or 0x83 for a REQUEST SENSE, which has to stay connected.
        scb->scb_id = static_cast<uint8_t>(((xs->control & XFER_REQSENSE) ? 0x80 : 0xc0) | scb->lun);
        scb->xs = xs;
        scb->cmdlen = xs->cmd_len;
        memcpy(scb->cmd, xs->cmd, static_cast<size_t>(xs->cmd_len));
        scb->buflen = static_cast<uint32_t>(xs->data_len);
        scb->flags = 0;
        if (xs->control & XFER_DATA_OUT) scb->flags |= FLAG_DATAOUT;
        if (xs->control & XFER_DATA_IN) scb->flags |= FLAG_DATAIN;
        scb->sg_index = scb->sg_max = scb->sg_size = 0;
        if (scb->flags & (FLAG_DATAIN | FLAG_DATAOUT)) {
            bus_dma_tag* t = sc->sc_dmat;
            int flags = ((xs->control & XFER_NOSLEEP) ? BUS_DMA_NOWAIT : BUS_DMA_WAITOK) |
                        ((scb->flags & FLAG_DATAIN) ? BUS_DMA_READ : BUS_DMA_WRITE);
            if (int error = t->dmamap_load(t, scb->dmap, xs->data, static_cast<uint32_t>(xs->data_len), nullptr, flags);
                error != 0) {
                printf("%s: error %d loading dma map\n", name(sc), error);
                // The SCB goes back before scsipi_done, so a new command started from there can
                // find it free. This clears scb->xs, hence the local xs.
                iha_append_free_scb(sc, scb);
                xs->error = XERR_DRIVER_ERROR;
                scsipi_done(xs);
                return;
            }
            bus_dmamap_sync(t, scb->dmap, 0, scb->dmap->dm_mapsize,
                            (scb->flags & FLAG_DATAIN) ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
        }
        iha_exec_scb(sc, scb);
        return;
    }
    case REQ_GROW_RESOURCES: return;
    case REQ_SET_XFER_MODE: {
        auto* xm = static_cast<scsipi_xfer_mode*>(arg);
        if (xm->xm_target < 0 || xm->xm_target >= IHA_MAX_TARGETS) return;
        iha_target_control& tcs = sc->sc_tcs[xm->xm_target];
        // Reopening wide also reopens synchronous, because a new width agreement cancels the
        // synchronous one in iha_wide_done.
        if ((xm->xm_mode & CAP_WIDE16) && !(tcs.flags & FLAG_NO_NEG_WIDE))
            tcs.flags &= static_cast<uint16_t>(~(FLAG_WIDE_DONE | FLAG_SYNC_DONE));
        if ((xm->xm_mode & CAP_SYNC) && !(tcs.flags & FLAG_NO_NEG_SYNC))
            tcs.flags &= static_cast<uint16_t>(~FLAG_SYNC_DONE);
        // With both agreements still standing no negotiation will follow to report the mode, so it
        // is reported at once.
        if ((tcs.flags & (FLAG_WIDE_DONE | FLAG_SYNC_DONE)) == (FLAG_WIDE_DONE | FLAG_SYNC_DONE))
            iha_update_xfer_mode(sc, xm->xm_target);
        return;
    }
    }
}

void iha_update_xfer_mode(iha_softc* sc, int target) {
    const iha_target_control& tcs = sc->sc_tcs[target];
    scsipi_xfer_mode xm = {.xm_target = target, .xm_mode = 0, .xm_period = 0, .xm_offset = 0};
    if (tcs.syncm & SYNCM_WIDE) xm.xm_mode |= CAP_WIDE16;
    // A period of 0 stands for asynchronous transfers; iha_sync_done stores 0 when the agreed
    // offset is 0.
    if (tcs.period != 0) {
        xm.xm_mode |= CAP_SYNC;
        xm.xm_period = tcs.period;
        xm.xm_offset = tcs.offset;
    }
    scsipi_async_event(&sc->sc_channel, ASYNC_XFER_MODE, &xm);
}

namespace {

// Runs the main loop when it is not running: the chip's interrupts masked meanwhile.
void iha_run_main(iha_softc* sc, spl_guard& s) {
    // When the loop is already running, as when a completion starts a new command, the caller's
    // SCB is on a list by now and the running loop picks it up.
    if (sc->sc_semaph != -1) return;
    wr(sc, TUL_IMSK, IMSK_ALL);
    sc->sc_semaph = 0;
    // The level drops before the loop so that completions do not run at IPL_BIO. It is raised
    // again for giving the chip back, so sc_semaph and the interrupt mask change together.
    s.restore();
    iha_main(sc);
    uint32_t old = spl_raise(IPL_BIO);
    sc->sc_semaph = -1;
    wr(sc, TUL_IMSK, IMSK_NORMAL);
    spl_restore(old);
}

}  // namespace

void iha_exec_scb(iha_softc* sc, iha_scb* scb) {
    bus_dmamap_t dm = scb->dmap;
    // With several segments the chip is given the bus address of the SCB's list; with one segment
    // it gets the address of the buffer itself. The map was created with IHA_MAX_SG_ENTRIES
    // segments, so the list cannot overflow.
    if ((scb->flags & (FLAG_DATAIN | FLAG_DATAOUT)) && dm->dm_nsegs > 1) {
        for (int i = 0; i < dm->dm_nsegs; ++i) {
            scb->sglist[i].sg_addr = dm->dm_segs[i].ds_addr;
            scb->sglist[i].sg_len = dm->dm_segs[i].ds_len;
        }
        // The entries must be in memory before the chip fetches them by DMA.
        bus_dmamap_sync(sc->sc_dmat, sc->sc_dmamap, scb->sgoffset, IHA_SG_SIZE, BUS_DMASYNC_PREWRITE);
        scb->flags |= FLAG_SG;
        scb->sg_index = 0;
        scb->sg_size = scb->sg_max = dm->dm_nsegs;
        scb->bufaddr = scb->sg_addr;
    } else if (scb->flags & (FLAG_DATAIN | FLAG_DATAOUT)) {
        scb->bufaddr = dm->dm_segs[0].ds_addr;
    } else {
        scb->bufaddr = 0;
    }
    scsipi_xfer* xs = scb->xs;
    // A polled command gets no timer; the loop in iha_scsi counts its time instead.
    if (xs != nullptr && !(xs->control & XFER_POLL))
        callout_reset(&xs->timer, iha_mstohz(xs->timeout), iha_timeout, scb);
    spl_guard s(IPL_BIO);
    scb->status = STATUS_QUEUED;
    // A REQUEST SENSE (0x03) goes to the head, so it reaches the target before other queued
    // commands. The chosen end sets the order in which iha_find_pend_scb looks.
    if (xs != nullptr && (((xs->control & XFER_ASYNC) && !(xs->control & XFER_RESET)) || scb->cmd[0] == 0x03))
        sc->sc_pendscb.insert_head(scb);
    else
        sc->sc_pendscb.insert_tail(scb);
    iha_run_main(sc, s);
}

int iha_intr(void* arg) {
    auto* sc = static_cast<iha_softc*>(arg);
    // Returns 0 when the chip has nothing pending, so other handlers on a shared line get their
    // turn.
    if (!(rd(sc, TUL_STAT0) & INTPD)) return 0;
    spl_guard s(IPL_BIO);
    iha_run_main(sc, s);
    return 1;
}

namespace {

void iha_main(iha_softc* sc) {
    // Each round handles one chip event or starts one selection, then completes what is done. The
    // limit keeps a chip that holds its interrupt up from trapping the CPU here.
    for (int round = 0; round < 100000; ++round) {
        iha_scsi(sc);
        for (;;) {
            iha_scb* scb;
            {
                // The level is raised just for the unlinking. iha_done_scb runs below it and may
                // queue new commands, which the test at the end of the round finds.
                spl_guard s(IPL_BIO);
                scb = sc->sc_donescb.remove_head();
                if (scb == nullptr) break;
                scb->status = STATUS_RENT;
            }
            iha_done_scb(sc, scb);
        }
        if (rd(sc, TUL_STAT0) & INTPD) continue;
        // Leaves once the chip is quiet and no pending SCB can start. While an SCB is on the bus
        // the search returns null, and the next interrupt brings the loop back.
        spl_guard s(IPL_BIO);
        if (iha_find_pend_scb(sc) == nullptr) return;
    }
}

void iha_scsi(iha_softc* sc) {
    if (rd(sc, TUL_STAT0) & INTPD) {
        sc->sc_status0 = rd(sc, TUL_STAT0);
        sc->sc_status1 = rd(sc, TUL_STAT1);
        sc->sc_sistat = rd(sc, TUL_SISTAT);
        sc->sc_phase = sc->sc_status0 & STAT0_PHASE;
        // The order of these tests matters: a reset voids every other event, and a reselection
        // must be seen before a disconnection or a completed function is credited to the active
        // SCB.
        if (sc->sc_sistat & SCSIRST) {
            iha_reset_cleanup(sc);
            return;
        }
        if (sc->sc_sistat & RSELED) {
            (void)iha_resel(sc);
            return;
        }
        if (sc->sc_sistat & (STIMEO | DISCONNECTED)) {
            iha_busfree(sc);
            return;
        }
        if (sc->sc_sistat & (FUNCCOMP | SCMDN)) {
            (void)iha_next_state(sc);
            return;
        }
        if (sc->sc_sistat & SBSRV) wr(sc, TUL_SSIGI, rd(sc, TUL_SSIGI));
    }
    iha_scb* scb;
    {
        spl_guard s(IPL_BIO);
        scb = iha_find_pend_scb(sc);
    }
    if (scb == nullptr) return;
    // Our own id goes in the high half and the target in the low half: id 7 selecting target 3
    // writes 0x73.
    wr(sc, TUL_SBID, static_cast<uint8_t>(sc->sc_id << 4 | scb->target));
    scsipi_xfer* xs = scb->xs;
    if (xs != nullptr && (xs->control & XFER_RESET)) {
        iha_select(sc, scb, SELATNSTOP);
        // Must follow iha_select, which sets nextstat to 1 for this select type. State 8 sends the
        // BUS DEVICE RESET.
        scb->nextstat = 8;
    } else {
        iha_target_control* tcs = scb->tcs;
        wr(sc, TUL_SYNCM, tcs->syncm);
        // While an agreement is outstanding the selection stops after ATN, so that iha_state_1 can
        // send the negotiation along with the IDENTIFY. Otherwise message and command go out in
        // one sequence.
        if (!(tcs->flags & (FLAG_WIDE_DONE | FLAG_NO_NEG_WIDE)) || !(tcs->flags & (FLAG_SYNC_DONE | FLAG_NO_NEG_SYNC)))
            iha_select(sc, scb, SELATNSTOP);
        else if (scb->scb_tagmsg != 0)
            iha_select(sc, scb, SEL_ATN3);
        else
            iha_select(sc, scb, SEL_ATN);
    }
    if (xs != nullptr && (xs->control & XFER_POLL)) {
        int timeout = xs->timeout;
        // Counts rounds of at least 1 ms; a single iha_wait may take longer. A result of -1 ends
        // the loop with timeout above 0, so iha_timeout runs just when the rounds are used up.
        for (; timeout > 0; --timeout) {
            if (iha_wait(sc, 0) == -1) break;
            if (iha_next_state(sc) == -1) break;
            delay(1000);
        }
        if (timeout == 0) iha_timeout(scb);
    }
}

// IPL_BIO.
iha_scb* iha_find_pend_scb(iha_softc* sc) {
    // Returns the first SCB that may start, still linked; iha_select unlinks it. If target 2 holds
    // an untagged command and the list has one for target 2 and then one for target 5, the second
    // is returned.
    spl_assert(IPL_BIO);
    if (sc->sc_actscb != nullptr) return nullptr;
    for (iha_scb* scb = sc->sc_pendscb.first; scb != nullptr; scb = iha_scb_list::next(scb)) {
        if (scb->xs != nullptr && (scb->xs->control & XFER_RESET)) return scb;
        iha_target_control* tcs = scb->tcs;
        if (scb->scb_tagmsg == 0) {
            // An untagged command needs the target to itself. A REQUEST SENSE may go past
            // outstanding tagged commands, as it fetches the sense data of one that has just
            // failed.
            if (tcs->ccb == nullptr && (tcs->tagcnt == 0 || scb->cmd[0] == 0x03)) return scb;
        } else if (tcs->ccb == nullptr) {
            return scb;
        }
    }
    return nullptr;
}

void iha_select(iha_softc* sc, iha_scb* scb, uint8_t select_type) {
    switch (select_type) {
    case SELATNSTOP: scb->nextstat = 1; break;
    case SEL_ATN:
        scb->nextstat = 2;
        // The FIFO must hold the message and command bytes in bus order before TUL_SCMD starts the
        // selection, since the chip sends them without further help.
        wr(sc, TUL_SFIFO, scb->scb_id);
        for (int i = 0; i < scb->cmdlen; ++i) wr(sc, TUL_SFIFO, scb->cmd[i]);
        break;
    case SEL_ATN3:
        scb->nextstat = 2;
        wr(sc, TUL_SFIFO, scb->scb_id);
        wr(sc, TUL_SFIFO, scb->scb_tagmsg);
        wr(sc, TUL_SFIFO, scb->scb_tagid);
        for (int i = 0; i < scb->cmdlen; ++i) wr(sc, TUL_SFIFO, scb->cmd[i]);
        break;
    default:
        printf("[debug] iha_select() - unknown select type = 0x%02x\n", select_type);
        return;
    }
    // The SCB leaves the list and becomes the active one before the chip starts, so whatever the
    // selection brings finds it in sc_actscb.
    spl_guard s(IPL_BIO);
    sc->sc_pendscb.remove(scb);
    scb->status = STATUS_SELECT;
    sc->sc_actscb = scb;
    wr(sc, TUL_SCMD, select_type);
}

void iha_done_scb(iha_softc* sc, iha_scb* scb) {
    scsipi_xfer* xs = scb->xs;
    if (xs != nullptr) {
        callout_stop(&xs->timer);
        // These flags also tell that the map is loaded. It has to be unloaded before the sense
        // request below, which loads the same map again.
        if (scb->flags & (FLAG_DATAIN | FLAG_DATAOUT)) {
            bus_dma_tag* t = sc->sc_dmat;
            bus_dmamap_sync(t, scb->dmap, 0, scb->dmap->dm_mapsize,
                            (scb->flags & FLAG_DATAIN) ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
            t->dmamap_unload(t, scb->dmap);
        }
        xs->scsi_status = static_cast<uint8_t>(scb->ta_stat);
        // A REQUEST SENSE keeps the residual of the command it follows.
        if (!(scb->flags & FLAG_RSENS)) xs->resid = static_cast<int>(scb->buflen);
        // A target that ends early with CHECK CONDITION or BUSY has said why: its status,
        // not the missing data, decides.
        const bool good_status = scb->ta_stat == 0x00 || scb->ta_stat == 0x04 || scb->ta_stat == 0x10 ||
                                 scb->ta_stat == 0x14;
        // For example, a READ ended with CHECK CONDITION after no data must go on to fetch sense
        // and not be reported as a driver error.
        if (scb->ha_stat == HOST_DO_DU && !good_status) scb->ha_stat = HOST_OK;
        switch (scb->ha_stat) {
        case HOST_OK:
            switch (scb->ta_stat) {
            case 0x00:
            case 0x04:
            case 0x10:
            case 0x14:
                xs->error = (scb->flags & FLAG_RSENS) ? XERR_SENSE : XERR_NONE;
                break;
            case 0x02:
            case 0x22:
            case 0x30:
                // Makes the next selection negotiate again, and that is the one for the sense
                // data.
                scb->tcs->flags &= static_cast<uint16_t>(~(FLAG_SYNC_DONE | FLAG_WIDE_DONE));
                if (!(scb->flags & FLAG_RSENS)) {
                    // On success the SCB is already queued again, so it must not be completed or
                    // freed here. It comes back with FLAG_RSENS set and is reported as XERR_SENSE
                    // then.
                    if (iha_push_sense_request(sc, scb) == 0) {
                        xs->error = XERR_SENSE;
                        return;
                    }
                }
                // Reached when the sense request could not be queued, or when the REQUEST SENSE
                // itself ended with such a status; it is not tried twice.
                scb->flags &= ~FLAG_RSENS;
                printf("%s: request sense failed\n", name(sc));
                xs->error = XERR_DRIVER_ERROR;
                break;
            case 0x08:
            case 0x18:
            case 0x28: xs->error = XERR_BUSY; break;
            default: xs->error = XERR_DRIVER_ERROR; break;
            }
            break;
        case HOST_TIMED_OUT: xs->error = XERR_TIMEOUT; break;
        case HOST_SPERR:
            printf("%s: SCSI Parity error detected\n", name(sc));
            xs->error = XERR_DRIVER_ERROR;
            break;
        case HOST_SEL_TOUT: xs->error = XERR_SELTIMEOUT; break;
        case HOST_SCSI_RST:
        case HOST_DEV_RST: xs->error = XERR_RESET; break;
        default: xs->error = XERR_DRIVER_ERROR; break;
        }
        scsipi_done(xs);
    }
    iha_append_free_scb(sc, scb);
}

// Reuses the failed command's SCB, so no free one is needed. ha_stat is HOST_OK already, as
// iha_done_scb calls this in that case alone. xs->cmd keeps the first command, which is the opcode
// a time-out prints.
int iha_push_sense_request(iha_softc* sc, iha_scb* scb) {
    scsipi_xfer* xs = scb->xs;
    memset(scb->cmd, 0, sizeof scb->cmd);
    scb->cmd[0] = 0x03;
    scb->cmd[1] = static_cast<uint8_t>(scb->lun << 5);
    scb->cmd[4] = 32;
    scb->flags = FLAG_RSENS | FLAG_DATAIN;
    // Withdraws the right to disconnect: 0xc3 becomes 0x83.
    scb->scb_id &= static_cast<uint8_t>(~0x40);
    scb->scb_tagmsg = 0;
    scb->ta_stat = 0;
    scb->cmdlen = 6;
    scb->buflen = 32;
    bus_dma_tag* t = sc->sc_dmat;
    if (t->dmamap_load(t, scb->dmap, &xs->sense, 32, nullptr, BUS_DMA_READ | BUS_DMA_NOWAIT) != 0) {
        printf("iha_push_sense_request: cannot bus_dmamap_load()\n");
        xs->error = XERR_DRIVER_ERROR;
        return 1;
    }
    bus_dmamap_sync(t, scb->dmap, 0, 32, BUS_DMASYNC_PREREAD);
    iha_exec_scb(sc, scb);
    return 0;
}

// IPL_BIO.
void iha_abort_xs(iha_softc* sc, scsipi_xfer* xs, int hastat) {
    // A pending command has not reached its target and is just taken off the list, with no reset.
    // An SCB that is on the done list already matches neither search and keeps its result.
    spl_assert(IPL_BIO);
    for (iha_scb* scb = sc->sc_pendscb.first; scb != nullptr; scb = iha_scb_list::next(scb)) {
        if (scb->xs == xs) {
            sc->sc_pendscb.remove(scb);
            iha_append_done_scb(sc, scb, hastat);
            return;
        }
    }
    for (int i = 0; i < IHA_MAX_SCB; ++i) {
        iha_scb* scb = &sc->sc_scb[i];
        if (scb->xs == xs && (scb->status == STATUS_SELECT || scb->status == STATUS_BUSY)) {
            // On the bus: only a bus reset makes sure the target lets go of it.
            scb->timedout = true;
            // iha_reset_cleanup would queue a selecting SCB again, so this one is completed first.
            // A busy one is left to the cleanup, which sees timedout and reports HOST_TIMED_OUT.
            if (scb->status == STATUS_SELECT) {
                if (sc->sc_actscb == scb) sc->sc_actscb = nullptr;
                iha_append_done_scb(sc, scb, hastat);
            }
            iha_reset_bus(sc);
            iha_reset_cleanup(sc);
            return;
        }
    }
}

}  // namespace

void iha_timeout(void* arg) {
    auto* scb = static_cast<iha_scb*>(arg);
    scsipi_xfer* xs = scb->xs;
    if (xs == nullptr) {
        printf("[debug] iha_timeout called with xs == NULL\n");
        return;
    }
    auto* sc = reinterpret_cast<iha_softc*>(xs->periph->channel->adapter->dev);
    spl_guard s(IPL_BIO);
    // A polled command is let through: its time-out is called from iha_scsi, inside the main loop
    // itself.
    if (sc->sc_semaph != -1 && !(xs->control & XFER_POLL)) {
        // The main loop owns the chip: once more a tick later.
        callout_reset(&xs->timer, 1, iha_timeout, scb);
        return;
    }
    scsipi_printaddr(xs->periph);
    printf("SCSI OpCode 0x%02x timed out\n", xs->cmd[0]);
    iha_abort_xs(sc, xs, HOST_TIMED_OUT);
    // Complete it now when the main loop would not run for it.
    iha_run_main(sc, s);
}
