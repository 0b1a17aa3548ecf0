// The aic core of aic6360var.h: probe, attach, chip and bus resets, the request entry with
// its ACB lists, the scheduler and selection, polling, completion with the automatic
// REQUEST SENSE, time-outs and aborts, and the debug dumps.
//
// What the core does beyond the bare chip protocol, so that no command is lost or reported
// wrongly:
// - A command that times out is aborted and its callout armed again for the abort: a second
//   expiry resets the bus, which ends it (a disconnected one would otherwise never be
//   selected again, its LUN still busy).
// - A REQUEST SENSE that ends with any status but GOOD ends the original command with a
//   driver error: its sense area holds nothing.
// - A reset keeps an error a command already has (a time-out stays a time-out).
#include "dev/storage/aic6360var.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "fs/vfs/buf.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/physio.h"
#include "dev/storage/aic6360reg.h"
#include "dev/scsipi/scsiconf.h"

// Carries each SCSI command in one of a fixed set of ACBs. aic_request takes a free ACB and queues
// it on the ready list, aic_sched picks the first whose LUN is not busy, aic_select starts the
// selection, and the interrupt routine drives the bus until aic_done frees the ACB and reports the
// result. sc_nexus holds the command being selected or connected, the nexus list the disconnected
// ones, and sc_state the bus progress; the interrupt routine shares them, so the lists change at
// IPL_BIO. aicattach must come first, since its aic_init call builds the lists.
int aic_debug = 0;

namespace {

uint8_t rd(const aic_softc* sc, uint32_t reg) { return bus_space_read_1(sc->sc_iot, sc->sc_ioh, reg); }
void wr(const aic_softc* sc, uint32_t reg, uint8_t v) { bus_space_write_1(sc->sc_iot, sc->sc_ioh, reg, v); }

// Multiplies first for short times to keep fractions of a second, and divides first from 131072 ms
// up to keep the product small. With hz at 100, 2500 ms gives 250 ticks, while 200900 ms gives
// 20000, its last 900 ms dropped.
int aic_mstohz(int ms) { return ms < 0x20000 ? ms * hz / 1000 : ms / 1000 * hz; }

void aic_chip_reset(aic_softc* sc);
void aic_scsi_reset(aic_softc* sc);
aic_acb* aic_get_acb(aic_softc* sc);
void aic_free_acb(aic_softc* sc, aic_acb* acb);
int aic_poll(aic_softc* sc, scsipi_xfer* xs, int count);
void aic_abort(aic_softc* sc, aic_acb* acb);
void aic_update_xfer_mode(aic_softc* sc, int target);

}  // namespace

// Returns unless AIC_PANIC_WARN is set, so callers must still do their own recovery after it.
void aic_warned() {
    if (aic_debug & AIC_PANIC_WARN) panic("should call debugger here (aic6360)");
}

// ---- Probe and attach.

int aic_find(bus_space_tag iot, bus_space_handle ioh) {
    if (aic_debug & AIC_SHOWPROBE) printf("aic: probing for aic-chip\n");
    bus_space_write_1(iot, ioh, DMACNTRL0, 0);
    bus_space_write_1(iot, ioh, DMACNTRL1, 0);
    // Sixteen different values go in and must come back in the same order; a port with no such
    // chip behind it is unlikely to manage that.
    for (uint8_t i = 0; i < 16; ++i) bus_space_write_1(iot, ioh, STACK, i);
    bus_space_write_1(iot, ioh, DMACNTRL1, 0);   // rewinds the stack
    for (int i = 0; i < 16; ++i) {
        if (bus_space_read_1(iot, ioh, STACK) != i) {
            if (aic_debug & AIC_SHOWPROBE) printf("STACK futzed at %d.\n", i);
            return 0;
        }
    }
    // One byte longer than the 32 read and zeroed, so the string printed below is always
    // terminated.
    char chip_id[33] = {};
    for (int i = 0; i < 32; ++i) chip_id[i] = static_cast<char>(bus_space_read_1(iot, ioh, ID));
    if (aic_debug & AIC_SHOWPROBE) {
        printf("AIC found ID: %s ", chip_id);
        printf("chip revision %d\n", bus_space_read_1(iot, ioh, REV));
    }
    return 1;
}

void aicattach(aic_softc* sc) {
    if (aic_debug & AIC_SHOWTRACE) printf("aicattach  ");
    // AIC_INIT makes aic_init build the lists and clear the ACBs; in other states it cancels
    // running commands instead.
    sc->sc_state = AIC_INIT;
    sc->sc_initiator = 7;
    scsipi_adapter* adapt = &sc->sc_adapter;
    memset(adapt, 0, sizeof *adapt);
    adapt->dev = &sc->sc_dev;
    adapt->nchannels = 1;
    // One opening for each ACB, so the layer above should not send more commands than the free
    // list can hold.
    adapt->openings = AIC_NACB;
    adapt->max_periph = 1;
    adapt->request = aic_request;
    adapt->minphys = aic_minphys;
    scsipi_channel* chan = &sc->sc_channel;
    memset(chan, 0, sizeof *chan);
    chan->bustype = &scsi_bustype;
    chan->adapter = adapt;
    chan->channel = 0;
    chan->ntargets = 8;
    chan->nluns = 8;
    chan->id = sc->sc_initiator;
    // The reference is held across the chip set-up and the search for children, and dropped once
    // config_found returns.
    if (scsipi_adapter_addref(adapt) != 0) {
        printf("%s: unable to enable controller\n", sc->sc_dev.dev_name);
        return;
    }
    aic_init(sc, 1);
    sc->sc_child = config_found(&sc->sc_dev, chan, scsiprint);
    scsipi_adapter_delref(adapt);
}

// At IPL_BIO.
int aic_activate(device* self, int event) {
    auto* sc = reinterpret_cast<aic_softc*>(self);
    spl_guard s(IPL_BIO);
    if (event == DVACT_ACTIVATE) return 45;
    if (sc->sc_child != nullptr) return config_deactivate(sc->sc_child);
    return 0;
}

int aic_detach(device* self, int flags) {
    auto* sc = reinterpret_cast<aic_softc*>(self);
    if (sc->sc_child != nullptr) return config_detach(sc->sc_child, flags);
    return 0;
}

namespace {

// Leaves the chip quiet: both interrupt masks are zero and INTEN is off, so nothing interrupts
// until aic_init or a later step turns it on again. The adapter's own ID goes in the high half of
// SELID, 7 giving 0x70.
void aic_chip_reset(aic_softc* sc) {
    wr(sc, SSTAT3, 0);
    wr(sc, TEST, 0);
    wr(sc, SXFRCTL0, CHEN | CLRSTCNT | CLRCH);
    wr(sc, DMACNTRL0, RSTFIFO);
    wr(sc, DMACNTRL1, 0);
    wr(sc, SCSISEQ, 0);
    wr(sc, SXFRCTL1, 0);
    wr(sc, SIMODE0, 0);
    wr(sc, SSTAT0, 0x7f);
    wr(sc, SIMODE1, 0);
    wr(sc, SSTAT1, 0xef);
    wr(sc, SCSIRATE, 0);
    wr(sc, SSTAT4, 7);
    wr(sc, SELID, static_cast<uint8_t>(sc->sc_initiator << 4));
    wr(sc, BRSTCNTRL, 0xf1);
}

// Holds the reset line for 500 microseconds, then gives the bus 50 more to settle. It touches no
// software state; aic_init ends the commands that the reset wiped out.
void aic_scsi_reset(aic_softc* sc) {
    wr(sc, SCSISEQ, SCSIRSTO);
    delay(500);
    wr(sc, SCSISEQ, 0);
    delay(50);
}

// An ACB whose command is gone from the bus: error 3 unless it has one already.
void aic_cancel(aic_softc* sc, aic_acb* acb) {
    // A set error also steers aic_done past its CHECK CONDITION branch, so a cancelled command is
    // finished at once and never turns into a REQUEST SENSE.
    if (acb->xs->error == XERR_NONE) acb->xs->error = XERR_DRIVER_ERROR;
    callout_stop(&acb->xs->timer);
    aic_done(sc, acb);
}

}  // namespace

// IPL_BIO or below.
void aic_init(aic_softc* sc, int bus_reset) {
    spl_guard s(IPL_BIO);
    if (bus_reset) {
        aic_chip_reset(sc);
        aic_scsi_reset(sc);
    }
    // Run again after the bus reset so that the chip starts from known register values, with
    // status latched during the reset written clear.
    aic_chip_reset(sc);
    if (sc->sc_state == AIC_INIT) {
        sc->free_list.init();
        sc->ready_list.init();
        sc->nexus_list.init();
        sc->sc_nexus = nullptr;
        memset(sc->sc_acb, 0, sizeof sc->sc_acb);
        for (aic_acb& acb : sc->sc_acb) sc->free_list.insert_tail(&acb);
        memset(sc->sc_tinfo, 0, sizeof sc->sc_tinfo);
    } else {
        sc->sc_state = AIC_CLEANING;
        if (aic_acb* acb = sc->sc_nexus; acb != nullptr) aic_cancel(sc, acb);
        while (aic_acb* acb = sc->nexus_list.first) aic_cancel(sc, acb);
    }
    sc->sc_prevphase = PH_INVALID;
    // After a reset no transfer agreement with a target holds, so each goes back to asynchronous
    // and narrow; the statistics counters are kept.
    for (aic_tinfo& ti : sc->sc_tinfo) ti.flags = ti.period = ti.offset = ti.width = 0;
    sc->sc_state = AIC_IDLE;
    wr(sc, DMACNTRL0, INTEN);
}

// ---- Requests.

void aic_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg) {
    auto* sc = reinterpret_cast<aic_softc*>(chan->adapter->dev);
    switch (req) {
    case REQ_RUN_XFER: {
        auto* xs = static_cast<scsipi_xfer*>(arg);
        if (aic_debug & AIC_SHOWSTART) printf("aic_request  ");
        if (!(sc->sc_dev.dev_flags & DVF_ACTIVE)) {
            xs->error = XERR_DRIVER_ERROR;
            scsipi_done(xs);
            return;
        }
        // Has to precede the memcpy below, which relies on the command fitting the fixed array in
        // the ACB.
        if (scsipi_command_too_long(xs, int(sizeof(aic_acb::scsipi_cmd)))) return;
        aic_acb* acb = aic_get_acb(sc);
        if (acb == nullptr) {              // the 8 openings keep this from happening
            xs->error = XERR_RESOURCE_SHORTAGE;
            scsipi_done(xs);
            return;
        }
        acb->xs = xs;
        acb->timeout = xs->timeout;
        // A reset request carries no command or data. ACB_RESET makes the interrupt routine send a
        // device reset message right after IDENTIFY.
        if (xs->control & XFER_RESET) {
            acb->flags |= ACB_RESET;
            acb->scsipi_cmd_length = 0;
            acb->data_length = 0;
            acb->data_addr = nullptr;
        } else {
            memcpy(acb->scsipi_cmd, xs->cmd, static_cast<size_t>(xs->cmd_len));
            acb->scsipi_cmd_length = xs->cmd_len;
            acb->data_addr = static_cast<uint8_t*>(xs->data);
            acb->data_length = xs->data_len;
        }
        acb->target_stat = 0;
        {
            spl_guard s(IPL_BIO);
            sc->ready_list.insert_tail(acb);
            // When the bus is in use the command just waits on the list; the scheduler looks there
            // again once the bus is free.
            if (sc->sc_state == AIC_IDLE) aic_sched(sc);
        }
        if (!(xs->control & XFER_POLL)) return;
        // The first expiry makes aic_timeout start an abort, which also changes acb->timeout to
        // AIC_ABORT_TIMEOUT, so the second poll waits that long. If that runs out too, the second
        // aic_timeout call finds ACB_ABORT set and resets the bus.
        if (aic_poll(sc, xs, acb->timeout) != 0) {
            aic_timeout(acb);
            if (aic_poll(sc, xs, acb->timeout) != 0) aic_timeout(acb);
        }
        return;
    }
    case REQ_GROW_RESOURCES: return;
    case REQ_SET_XFER_MODE: {
        auto* xm = static_cast<scsipi_xfer_mode*>(arg);
        // The mask keeps the index within the eight targets. Whatever mode was asked for, period
        // and offset become zero, so the mode reported back is never synchronous.
        aic_tinfo& ti = sc->sc_tinfo[xm->xm_target & 7];
        ti.flags &= static_cast<uint8_t>(~0x03);
        ti.period = ti.offset = 0;
        aic_update_xfer_mode(sc, xm->xm_target & 7);
        return;
    }
    }
}

void aic_minphys(buf* bp) {
    if (bp->b_bcount > 65536) bp->b_bcount = 65536;
    physio_clamp_size(bp);
}

namespace {

void aic_update_xfer_mode(aic_softc* sc, int target) {
    const aic_tinfo& ti = sc->sc_tinfo[target];
    scsipi_xfer_mode xm = {.xm_target = target, .xm_mode = 0, .xm_period = 0, .xm_offset = 0};
    // A zero offset stands for asynchronous transfer, so the period is reported only along with a
    // nonzero offset.
    if (ti.offset != 0) {
        xm.xm_mode |= CAP_SYNC;
        xm.xm_period = ti.period;
        xm.xm_offset = ti.offset;
    }
    if (ti.width == 1) xm.xm_mode |= CAP_WIDE16;
    else if (ti.width == 2) xm.xm_mode |= CAP_WIDE32;
    scsipi_async_event(&sc->sc_channel, ASYNC_XFER_MODE, &xm);
}

// Returns null when the free list is empty. ACB_ALLOC stays set until aic_free_acb, and
// aic_timeout relies on it to tell whether a command is still alive.
aic_acb* aic_get_acb(aic_softc* sc) {
    spl_guard s(IPL_BIO);
    aic_acb* acb = sc->free_list.remove_head();
    if (acb != nullptr) acb->flags |= ACB_ALLOC;
    return acb;
}

// IPL_BIO.
void aic_free_acb(aic_softc* sc, aic_acb* acb) {
    spl_assert(IPL_BIO);
    acb->flags = 0;
    sc->free_list.insert_head(acb);
}

// Each pass waits about a millisecond, so count is in milliseconds: 5000 gives about five seconds
// plus the time spent in aicintr. Returns 0 once the command is done and 1 when the count runs
// out; a count of zero or less returns 1 without looking.
int aic_poll(aic_softc* sc, scsipi_xfer* xs, int count) {
    if (aic_debug & AIC_SHOWTRACE) printf("aic_poll  ");
    for (; count > 0; --count) {
        // The service runs at the level the interrupt would have run it at.
        if (rd(sc, DMASTAT) & INTSTAT) {
            spl_guard s(IPL_BIO);
            (void)aicintr(sc);
        }
        if (xs->status & XFER_DONE) return 0;
        delay(1000);
    }
    return 1;
}

// IPL_BIO.
void aic_abort(aic_softc* sc, aic_acb* acb) {
    spl_assert(IPL_BIO);
    // Replaces the command's own time limit; the callout or the second poll then gives the abort
    // this long.
    acb->timeout = AIC_ABORT_TIMEOUT;
    acb->flags |= ACB_ABORT;
    // A command still being selected needs nothing more here: the interrupt routine sees ACB_ABORT
    // when the selection succeeds and queues the abort message behind IDENTIFY.
    if (acb == sc->sc_nexus) {
        // Connected: ABORT goes out at the next message-out phase; still selecting: with the
        // selection's messages.
        if (sc->sc_state == AIC_CONNECTED) aic_sched_msgout(sc, AIC_SEND_ABORT);
    } else {
        // Must run while ACB_NEXUS is still as it was, because that flag tells aic_dequeue which
        // list to take the command from.
        aic_dequeue(sc, acb);
        // A disconnected one gives up its LUN so that it can be selected again: its next
        // selection carries IDENTIFY and ABORT.
        if (acb->flags & ACB_NEXUS) {
            scsipi_periph* periph = acb->xs->periph;
            sc->sc_tinfo[periph->target].lubusy &= static_cast<uint16_t>(~(1u << periph->lun));
            acb->flags &= ~ACB_NEXUS;
        }
        // At the head, so the abort goes ahead of waiting commands.
        sc->ready_list.insert_head(acb);
        if (sc->sc_state == AIC_IDLE) aic_sched(sc);
    }
}

}  // namespace

// IPL_BIO.
void aic_sched(aic_softc* sc) {
    spl_assert(IPL_BIO);
    if (!(sc->sc_dev.dev_flags & DVF_ACTIVE)) return;
    wr(sc, SSTAT1, SELTO | BUSFREE | SCSIPERR);
    // Commands for a busy LUN are passed over but keep their place. With lubusy at 0x05, LUNs 0
    // and 2 are taken, so a command for LUN 1 of that target can overtake an earlier one for LUN
    // 0.
    for (aic_acb* acb = sc->ready_list.first; acb != nullptr; acb = aic_acb_list::next(acb)) {
        scsipi_periph* periph = acb->xs->periph;
        aic_tinfo& ti = sc->sc_tinfo[periph->target];
        if (!(ti.lubusy & (1u << periph->lun))) {
            if (aic_debug & AIC_SHOWMISC) printf("selecting %d:%d  ", periph->target, periph->lun);
            sc->ready_list.remove(acb);
            sc->sc_nexus = acb;
            aic_select(sc, acb);
            return;
        }
        if (aic_debug & AIC_SHOWMISC) printf("%d:%d busy\n", periph->target, periph->lun);
    }
    if (aic_debug & AIC_SHOWMISC) printf("idle  ");
    // With nothing to start, the chip is left listening for a target that reselects us or for a
    // bus reset.
    wr(sc, SIMODE0, SELDI);
    wr(sc, SIMODE1, SCSIRSTI);
    wr(sc, SCSISEQ, ENRESELI);
}

// IPL_BIO.
void aic_select(aic_softc* sc, aic_acb* acb) {
    spl_assert(IPL_BIO);
    // Both IDs share the register: initiator 7 selecting target 3 gives 0x73.
    wr(sc, SELID, static_cast<uint8_t>(sc->sc_initiator << 4 | acb->xs->periph->target));
    wr(sc, SXFRCTL1, ENSTIMER);
    wr(sc, SIMODE0, SELDO | SELDI);
    wr(sc, SIMODE1, SELTO | SCSIRSTI);
    sc->sc_state = AIC_SELECTING;
    // Written last because it starts the selection, after the IDs, the timer and the interrupt
    // masks are in place. Reselection stays enabled; if a target gets in first, the interrupt
    // routine puts this command back at the head of the ready list. The command's callout is armed
    // only when the selection succeeds.
    wr(sc, SCSISEQ, ENSELO | ENRESELI | ENAUTOATNO);
}

// IPL_BIO.
void aic_dequeue(aic_softc* sc, aic_acb* acb) {
    spl_assert(IPL_BIO);
    if (!aic_acb_list::linked(acb)) return;   // on neither list: nothing to take off
    if (acb->flags & ACB_NEXUS) sc->nexus_list.remove(acb);
    else sc->ready_list.remove(acb);
}

// IPL_BIO.
void aic_request_sense(aic_softc* sc, aic_acb* acb) {
    // Reuses the failed command's ACB, overwriting its command bytes, data pointer and length, so
    // anything needed from them must be saved before the call, as aic_done does with the residual.
    spl_assert(IPL_BIO);
    scsipi_periph* periph = acb->xs->periph;
    aic_tinfo& ti = sc->sc_tinfo[periph->target];
    memset(acb->scsipi_cmd, 0, sizeof acb->scsipi_cmd);
    acb->scsipi_cmd[0] = 0x03;
    // The LUN sits in the top three bits of the byte: LUN 2 gives 0x40.
    acb->scsipi_cmd[1] = static_cast<uint8_t>(periph->lun << 5);
    acb->scsipi_cmd[4] = AIC_SENSE_LEN;
    acb->scsipi_cmd_length = 6;
    // The sense bytes land directly in the caller's xfer, and the same length goes into the
    // command and the transfer count.
    acb->data_addr = reinterpret_cast<uint8_t*>(&acb->xs->sense);
    acb->data_length = AIC_SENSE_LEN;
    acb->target_stat = 0;
    acb->flags |= ACB_SENSE;
    ++ti.senses;
    // The LUN has to be released here, or aic_sched would find it busy with this very command and
    // never select it.
    if (acb->flags & ACB_NEXUS) ti.lubusy &= static_cast<uint16_t>(~(1u << periph->lun));
    if (acb == sc->sc_nexus) {
        aic_select(sc, acb);
    } else {
        aic_dequeue(sc, acb);
        sc->ready_list.insert_head(acb);
        if (sc->sc_state == AIC_IDLE) aic_sched(sc);
    }
}

// The transfer writes AIC_SENSE_LEN bytes into xs->sense, so the structure must be at least that
// long.
static_assert(sizeof(scsipi_sense_data) >= AIC_SENSE_LEN);

// IPL_BIO.
void aic_done(aic_softc* sc, aic_acb* acb) {
    spl_assert(IPL_BIO);
    scsipi_xfer* xs = acb->xs;
    scsipi_periph* periph = xs->periph;
    aic_tinfo& ti = sc->sc_tinfo[periph->target];
    if (xs->error == XERR_NONE) {
        // The order of these tests matters. An aborted command gets no sense request, and a
        // REQUEST SENSE that itself ends in CHECK CONDITION is caught by the ACB_SENSE test, so it
        // can't start another one.
        if (acb->flags & ACB_ABORT) {
            xs->error = XERR_DRIVER_ERROR;
        } else if (acb->flags & ACB_SENSE) {
            // The sense area holds something only when the REQUEST SENSE itself went well.
            xs->error = acb->target_stat == 0 ? XERR_SENSE : XERR_DRIVER_ERROR;
        } else if (acb->target_stat == SCSI_CHECK) {
            // Saved now because aic_request_sense reuses data_length. The ACB stays in use, and
            // aic_done runs a second time when the sense command ends.
            xs->resid = acb->data_length;
            xs->scsi_status = SCSI_CHECK;
            aic_request_sense(sc, acb);
            return;
        } else {
            xs->resid = acb->data_length;
        }
    }
    if (aic_debug & AIC_SHOWMISC) {
        printf("resid=%d ", xs->resid);
        if (xs->error == XERR_SENSE) printf("sense=0x%02x\n", xs->sense.response_code);
        else printf("error=%d\n", xs->error);
    }
    // Comes before aic_sched so that the next command for the same LUN can start straight away.
    if (acb->flags & ACB_NEXUS) ti.lubusy &= static_cast<uint16_t>(~(1u << periph->lun));
    if (acb == sc->sc_nexus) {
        sc->sc_nexus = nullptr;
        sc->sc_state = AIC_IDLE;
        aic_sched(sc);
    } else {
        aic_dequeue(sc, acb);
    }
    // Freed before scsipi_done, so a new request made from the completion finds this ACB
    // available. From here on only the local xs may be used, not acb->xs.
    aic_free_acb(sc, acb);
    ++ti.cmds;
    scsipi_done(xs);
}

// The soft clock or the polling path.
void aic_timeout(void* arg) {
    auto* acb = static_cast<aic_acb*>(arg);
    scsipi_xfer* xs = acb->xs;
    scsipi_periph* periph = xs->periph;
    auto* sc = reinterpret_cast<aic_softc*>(periph->channel->adapter->dev);
    scsipi_printaddr(periph);
    printf("timed out");
    spl_guard s(IPL_BIO);
    if (acb->flags & ACB_ABORT) {
        // The abort went nowhere: the bus reset ends the command.
        printf(" AGAIN\n");
        aic_init(sc, 1);
        // Still queued (never reached the bus again): it ends here.
        if ((acb->flags & ACB_ALLOC) && acb->xs == xs) {
            callout_stop(&xs->timer);
            aic_done(sc, acb);
        }
        return;
    }
    printf("\n");
    ++sc->sc_tinfo[periph->target].touts;
    // Set before the abort so that aic_done keeps it: the command ends as a time-out and not as
    // the driver error an abort otherwise gives.
    xs->error = XERR_TIMEOUT;
    aic_abort(sc, acb);
    // A polled command gets no callout, since aic_request is waiting in its own second poll.
    if (!(xs->control & XFER_POLL)) callout_reset(&xs->timer, aic_mstohz(acb->timeout), aic_timeout, acb);
}

// ---- Debug dumps.

void aic_dump_registers(aic_softc* sc) {
    printf("aic6360: SCSISEQ=%x SXFRCTL0=%x SXFRCTL1=%x SCSISIG=%x\n", rd(sc, SCSISEQ), rd(sc, SXFRCTL0),
           rd(sc, SXFRCTL1), rd(sc, SCSISIG));
    printf("         SSTAT0=%x SSTAT1=%x SSTAT2=%x SSTAT3=%x SSTAT4=%x\n", rd(sc, SSTAT0), rd(sc, SSTAT1),
           rd(sc, SSTAT2), rd(sc, SSTAT3), rd(sc, SSTAT4));
    printf("         SIMODE0=%x SIMODE1=%x DMACNTRL0=%x DMACNTRL1=%x DMASTAT=%x\n", rd(sc, SIMODE0), rd(sc, SIMODE1),
           rd(sc, DMACNTRL0), rd(sc, DMACNTRL1), rd(sc, DMASTAT));
}

namespace {

void aic_print_command(aic_acb* acb) {
    scsipi_xfer* xs = acb->xs;
    scsipi_printaddr(xs->periph);
    // A reset request has a command length of zero, so the loop below would print nothing for it.
    if (xs->control & XFER_RESET) {
        printf("RESET\n");
        return;
    }
    for (int i = 0; i < acb->scsipi_cmd_length; ++i) printf(i == 0 ? "%x" : ",%x", acb->scsipi_cmd[i]);
    printf("\n");
}

void aic_print_acb(aic_acb* acb) {
    printf("acb@%p xs=%p flags=%x", static_cast<void*>(acb), static_cast<void*>(acb->xs), acb->flags);
    printf(" dp=%p dleft=%d target_stat=%x\n", static_cast<void*>(acb->data_addr), acb->data_length, acb->target_stat);
    aic_print_command(acb);
}

}  // namespace

void aic_dump_state(aic_softc* sc) {
    printf("nexus=%p prevphase=%x\n", static_cast<void*>(sc->sc_nexus), sc->sc_prevphase);
    printf("state=%x msgin=%x msgpriq=%x msgoutq=%x lastmsg=%x currmsg=%x\n", sc->sc_state, sc->sc_imess[0],
           sc->sc_msgpriq, sc->sc_msgoutq, sc->sc_lastmsg, sc->sc_currmsg);
    // Stops before entry 7, the ID aicattach gives the adapter itself.
    for (int i = 0; i < 7; ++i) {
        const aic_tinfo& ti = sc->sc_tinfo[i];
        printf("tinfo%d: %d cmds %d disconnects %d timeouts", i, static_cast<int>(ti.cmds), static_cast<int>(ti.dconns),
               static_cast<int>(ti.touts));
        printf(" %d senses flags=%x\n", static_cast<int>(ti.senses), ti.flags);
    }
}

void aic_print_queues(aic_softc* sc) {
    printf("ready list:\n");
    for (aic_acb* acb = sc->ready_list.first; acb != nullptr; acb = aic_acb_list::next(acb)) aic_print_acb(acb);
    printf("nexus:\n");
    // Printed separately because the active command is on neither list.
    if (sc->sc_nexus != nullptr) aic_print_acb(sc->sc_nexus);
    printf("nexus list:\n");
    for (aic_acb* acb = sc->nexus_list.first; acb != nullptr; acb = aic_acb_list::next(acb)) aic_print_acb(acb);
}
