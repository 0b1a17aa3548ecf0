// The channel transfer queue, the channel interrupt and watchdog, the plain-command engine
// and the task-file writers.
//
// Rules:
// - Queue, channel flags and transfers change at IPL_BIO.
// - A polled transfer waits its turn behind what is queued; only a crash-dump transfer
//   (XF_DUMP) discards the queue, since nothing else will run again.
// - wdc_exec_command sleeps ("wdccmd") only with CMDF_WAIT, or for a polled command that
//   found the channel busy; in the cold phase it never sleeps.
#include "dev/ata/wdcvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/pool.h"
#include "core/sleep.h"

pool wdc_xfer_pool;

namespace {
void __wdccommand_start(wdc_channel* chp, wdc_xfer* xfer);
int __wdccommand_intr(wdc_channel* chp, wdc_xfer* xfer, int irq);
void __wdccommand_done(wdc_channel* chp, wdc_xfer* xfer);
void wdccommand_finish(wdc_channel* chp, wdc_xfer* xfer, bool seen);

wdc_xfer* wdc_queue_head(wdc_channel* chp) { return chp->ch_queue->sc_xfer.first; }
}  // namespace

// Once: later calls find the pool ready.
void wdc_xfer_pool_init() {
    static bool ready;
    if (ready) return;
    ready = true;
    pool_init(&wdc_xfer_pool, sizeof(wdc_xfer), 0, 0, 0, "wdcspl", nullptr);
}

wdc_xfer* wdc_get_xfer(int flags) {
    wdc_xfer* xfer;
    {
        spl_guard s(IPL_BIO);
        xfer = static_cast<wdc_xfer*>(pool_get(&wdc_xfer_pool, (flags & WDC_NOSLEEP) ? PR_NOWAIT : PR_WAITOK));
    }
    if (xfer != nullptr) memset(xfer, 0, sizeof *xfer);
    return xfer;
}

void wdc_free_xfer(wdc_channel* chp, wdc_xfer* xfer) {
    wdc_softc* wdc = chp->wdc;
    if (wdc->cap & WDC_CAP_HWLOCK) wdc->free_hw(chp);
    spl_guard s(IPL_BIO);
    chp->ch_flags &= ~CHF_ACTIVE;
    chp->ch_queue->sc_xfer.remove(xfer);
    pool_put(&wdc_xfer_pool, xfer);
}

// IPL_BIO.
void wdc_exec_xfer(wdc_channel* chp, wdc_xfer* xfer) {
    xfer->c_chp = chp;
    auto& q = chp->ch_queue->sc_xfer;
    if ((xfer->c_flags & XF_DUMP) && !q.empty()) {
        // The system stops after the dump: what was queued is dropped unstarted.
        while (!q.empty()) (void)q.remove_head();
        chp->ch_flags &= ~(CHF_ACTIVE | CHF_IRQ_WAIT | CHF_DMA_WAIT);
    }
    q.insert_tail(xfer);
    wdcstart(chp);
}

// IPL_BIO.
void wdcstart(wdc_channel* chp) {
    wdc_xfer* xfer = wdc_queue_head(chp);
    if (xfer == nullptr) return;
    chp = xfer->c_chp;
    if (chp->ch_flags & CHF_ACTIVE) return;
    wdc_softc* wdc = chp->wdc;
    if ((wdc->cap & WDC_CAP_HWLOCK) && !wdc->claim_hw(chp, 0)) return;
    chp->ch_flags |= CHF_ACTIVE;
    ata_drive_data& d = chp->ch_drive[xfer->c_drive];
    if (d.drive_flags & DRV_RESET) {
        d.drive_flags &= ~DRV_RESET;
        d.state = 0;
    }
    xfer->c_start(chp, xfer);
}

void wdcrestart(void* v) {
    spl_guard s(IPL_BIO);
    wdcstart(static_cast<wdc_channel*>(v));
}

// The controller's interrupt, at IPL_BIO.
int wdcintr(void* arg) {
    auto* chp = static_cast<wdc_channel*>(arg);
    wdc_softc* wdc = chp->wdc;
    if (!(wdc->sc_dev.dev_flags & DVF_ACTIVE)) return 0;
    wdc_xfer* xfer = wdc_queue_head(chp);
    if (!(chp->ch_flags & CHF_IRQ_WAIT) || xfer == nullptr) {
        (void)bus_space_read_1(chp->cmd_iot, chp->cmd_ioh, wd_status);
        return 0;
    }
    if (chp->ch_flags & CHF_DMA_WAIT) {
        wdc->dma_status = wdc->dma_finish(wdc->dma_arg, chp->channel, xfer->c_drive, 0);
        if (wdc->dma_status & WDC_DMAST_NOIRQ) return 0;
        chp->ch_flags &= ~CHF_DMA_WAIT;
    }
    chp->ch_flags &= ~CHF_IRQ_WAIT;
    int ret = xfer->c_intr(chp, xfer, 1);
    if (ret == 0) chp->ch_flags |= CHF_IRQ_WAIT;
    return ret;
}

// Any level. A command shorter than a second still gets a whole second: the callout would
// otherwise fire on the next tick, before a healthy drive is done.
void wdc_arm_watchdog(wdc_channel* chp, int ms) {
    int64_t ticks = (static_cast<int64_t>(ms) * hz + 999) / 1000;
    if (ticks < hz) ticks = hz;
    callout_reset(&chp->ch_callout, static_cast<int>(ticks), wdctimeout, chp);
}

// The watchdog callout; raises to IPL_BIO.
void wdctimeout(void* arg) {
    auto* chp = static_cast<wdc_channel*>(arg);
    wdc_softc* wdc = chp->wdc;
    spl_guard s(IPL_BIO);
    wdc_xfer* xfer = wdc_queue_head(chp);
    if (xfer == nullptr || !(chp->ch_flags & CHF_IRQ_WAIT)) {
        __wdcerror(chp, "missing untimeout");
        return;
    }
    __wdcerror(chp, "lost interrupt");
    printf("\ttype: %s tc_bcount: %d tc_skip: %d\n", (xfer->c_flags & XF_ATAPI) ? "atapi" : "ata",
           xfer->c_bcount, xfer->c_skip);
    if (chp->ch_flags & CHF_DMA_WAIT) {
        wdc->dma_status = wdc->dma_finish(wdc->dma_arg, chp->channel, xfer->c_drive, 1);
        chp->ch_flags &= ~CHF_DMA_WAIT;
    }
    callout_reset(&chp->ch_callout, hz, wdctimeout, chp);
    xfer->c_flags |= XF_TIMEDOUT;
    chp->ch_flags &= ~CHF_IRQ_WAIT;
    xfer->c_intr(chp, xfer, 1);
}

int wdc_dmawait(wdc_channel* chp, wdc_xfer* xfer, int timeout) {
    wdc_softc* wdc = chp->wdc;
    for (int i = 0; i < timeout * 10; ++i) {
        wdc->dma_status = wdc->dma_finish(wdc->dma_arg, chp->channel, xfer->c_drive, 0);
        if (!(wdc->dma_status & WDC_DMAST_NOIRQ)) return 0;
        delay(100);
    }
    wdc->dma_status = wdc->dma_finish(wdc->dma_arg, chp->channel, xfer->c_drive, 1);
    return 1;
}

// IPL_BIO. Every kill hook unlinks its transfer.
void wdc_kill_pending(wdc_channel* chp) {
    while (wdc_xfer* xfer = wdc_queue_head(chp)) xfer->c_kill_xfer(chp, xfer);
    // The transfer that was running may have been awaiting its interrupt: nothing does now.
    chp->ch_flags &= ~(CHF_IRQ_WAIT | CHF_DMA_WAIT);
}

int wdc_exec_command(ata_drive_data* drvp, wdc_command* cmd) {
    wdc_channel* chp = drvp->chnl_softc;
    wdc_xfer* xfer = wdc_get_xfer((cmd->flags & CMDF_WAIT) ? WDC_CANSLEEP : WDC_NOSLEEP);
    if (xfer == nullptr) return ATA_R_AGAIN;
    if (chp->wdc->cap & WDC_CAP_NOIRQ) cmd->flags |= CMDF_POLL;
    // Nothing sleeps in the cold phase: a caller that waits is polled instead.
    if (cold && (cmd->flags & CMDF_WAIT)) cmd->flags |= CMDF_POLL;
    if (cmd->flags & CMDF_POLL) xfer->c_flags |= XF_POLL;
    xfer->c_drive = drvp->drive;
    xfer->c_databuf = cmd->data;
    xfer->c_bcount = cmd->bcount;
    xfer->cmd = cmd;
    xfer->c_start = __wdccommand_start;
    xfer->c_intr = __wdccommand_intr;
    xfer->c_kill_xfer = __wdccommand_done;
    spl_guard s(IPL_BIO);
    wdc_exec_xfer(chp, xfer);
    // A polled command behind other transfers runs when they are done: wait for it.
    bool wait = ((cmd->flags & CMDF_WAIT) || (cmd->flags & CMDF_POLL)) && !cold;
    while (!(cmd->flags & CMDF_DONE) && wait) (void)timed_sleep(cmd, PRIBIO, "wdccmd", 0, nullptr);
    return (cmd->flags & CMDF_DONE) ? ATA_R_COMPLETE : ATA_R_QUEUED;
}

namespace {
void __wdccommand_start(wdc_channel* chp, wdc_xfer* xfer) {
    int drive = xfer->c_drive;
    auto* cmd = static_cast<wdc_command*>(xfer->cmd);
    wdc_select(chp, drive, static_cast<uint8_t>(WDSD_IBM | drive << 4));
    if (wdcwait(chp, cmd->r_st_bmask | WDCS_DRQ, cmd->r_st_bmask, cmd->timeout) != 0) {
        cmd->flags |= CMDF_TIMEOUT;
        wdccommand_finish(chp, xfer, true);
        return;
    }
    wdccommand(chp, static_cast<uint8_t>(drive), cmd->r_command, cmd->r_cyl, cmd->r_head, cmd->r_sector,
               cmd->r_count, cmd->r_precomp);
    if (!(cmd->flags & CMDF_POLL)) {
        chp->ch_flags |= CHF_IRQ_WAIT;
        wdc_arm_watchdog(chp, cmd->timeout);
        return;
    }
    delay(10);
    (void)__wdccommand_intr(chp, xfer, 0);
}

int __wdccommand_intr(wdc_channel* chp, wdc_xfer* xfer, int irq) {
    auto* cmd = static_cast<wdc_command*>(xfer->cmd);
    wdc_softc* wdc = chp->wdc;
    const ata_drive_data* drvp = &chp->ch_drive[xfer->c_drive];
    for (;;) {
        int wait = irq == 0 ? cmd->timeout : 0;
        if (cmd->flags & CMDF_XFDONE) {
            if (wdcwait(chp, cmd->r_st_bmask | WDCS_DRQ, cmd->r_st_bmask, wait) != 0) {
                if (irq == 1 && !(xfer->c_flags & XF_TIMEDOUT)) return 0;
                cmd->flags |= CMDF_TIMEOUT;
            } else {
                cmd->flags |= CMDF_DONE;
            }
            wdccommand_finish(chp, xfer, true);
            return 1;
        }
        if (wdcwait(chp, cmd->r_st_pmask, cmd->r_st_pmask, wait) != 0) {
            if (irq == 1 && !(xfer->c_flags & XF_TIMEDOUT)) return 0;
            cmd->flags |= CMDF_TIMEOUT;
            wdccommand_finish(chp, xfer, true);
            return 1;
        }
        if (wdc->cap & WDC_CAP_IRQACK) wdc->irqack(chp);
        if (cmd->flags & CMDF_READ) {
            wdc_pio_read(chp, drvp, cmd->data, cmd->bcount);
            cmd->flags |= CMDF_XFDONE;
            if (wdcwait(chp, cmd->r_st_bmask | WDCS_DRQ, cmd->r_st_bmask, 100) != 0)
                cmd->flags |= CMDF_TIMEOUT;
        } else if (cmd->flags & CMDF_WRITE) {
            wdc_pio_write(chp, drvp, cmd->data, cmd->bcount);
            cmd->flags |= CMDF_XFDONE;
            if (!(cmd->flags & CMDF_POLL)) {
                chp->ch_flags |= CHF_IRQ_WAIT;
                wdc_arm_watchdog(chp, cmd->timeout);
                return 1;
            }
            irq = 0;
            continue;
        }
        wdccommand_finish(chp, xfer, true);
        return 1;
    }
}

// The kill hook: the command never ran, or the queue is being emptied.
void __wdccommand_done(wdc_channel* chp, wdc_xfer* xfer) { wdccommand_finish(chp, xfer, false); }

// Ends a command; `seen` when its start or interrupt code ends it with a fresh status (not
// the kill hook). A drive found still asking for data (the command moves more sectors than
// the caller's buffer holds, or data the caller gave no buffer for) takes no further command
// until its channel is reset, and a transfer issued meanwhile would meet the old command's
// data as its own: the command has not come to rest, and the channel is reset before
// anything else starts.
void wdccommand_finish(wdc_channel* chp, wdc_xfer* xfer, bool seen) {
    auto* cmd = static_cast<wdc_command*>(xfer->cmd);
    wdc_softc* wdc = chp->wdc;
    ata_drive_data* drvp = &chp->ch_drive[xfer->c_drive];
    callout_stop(&chp->ch_callout);
    if (chp->ch_status & WDCS_DWF) cmd->flags |= CMDF_DF;
    if (chp->ch_status & WDCS_ERR) {
        cmd->flags |= CMDF_ERROR;
        cmd->r_error = chp->ch_error;
    }
    const bool in_data_phase = seen && (chp->ch_status & (WDCS_BSY | WDCS_DRQ)) == WDCS_DRQ;
    if (in_data_phase) cmd->flags |= CMDF_TIMEOUT;
    cmd->flags |= CMDF_DONE;
    if ((cmd->flags & CMDF_READREG) && (wdc->sc_dev.dev_flags & DVF_ACTIVE) &&
        !(cmd->flags & (CMDF_ERROR | CMDF_DF))) {
        auto rd = [&](uint32_t r) { return bus_space_read_1(chp->cmd_iot, chp->cmd_ioh, r); };
        cmd->r_head = rd(wd_sdh);
        cmd->r_cyl = static_cast<uint16_t>(rd(wd_cyl_hi) << 8 | rd(wd_cyl_lo));
        cmd->r_sector = rd(wd_sector);
        cmd->r_count = rd(wd_seccnt);
        cmd->r_error = rd(wd_error);
        cmd->r_precomp = cmd->r_error;
    }
    wdc_free_xfer(chp, xfer);
    if (in_data_phase) wdc_reset_channel(drvp);
    if (cmd->flags & CMDF_WAIT || ((cmd->flags & CMDF_POLL) && !cold)) wakeup(cmd);
    else if (cmd->callback != nullptr) cmd->callback(cmd->callback_arg);
    wdcstart(chp);
}
}  // namespace

void wdccommand(wdc_channel* chp, uint8_t drive, uint8_t command, uint16_t cylin, uint8_t head,
                uint8_t sector, uint8_t count, uint8_t precomp) {
    auto wr = [&](uint32_t r, uint8_t v) { bus_space_write_1(chp->cmd_iot, chp->cmd_ioh, r, v); };
    wdc_select(chp, drive, static_cast<uint8_t>(WDSD_IBM | drive << 4 | head));
    wr(wd_features, precomp);
    wr(wd_cyl_lo, static_cast<uint8_t>(cylin));
    wr(wd_cyl_hi, static_cast<uint8_t>(cylin >> 8));
    wr(wd_sector, sector);
    wr(wd_seccnt, count);
    wr(wd_command, command);
}

void wdccommandext(wdc_channel* chp, uint8_t drive, uint8_t command, uint64_t blkno, uint16_t count) {
    auto wr = [&](uint32_t r, uint64_t v) { bus_space_write_1(chp->cmd_iot, chp->cmd_ioh, r, static_cast<uint8_t>(v)); };
    wdc_select(chp, drive, static_cast<uint8_t>(WDSD_LBA | drive << 4));
    wr(wd_features, 0);
    wr(wd_seccnt, count >> 8);
    wr(wd_cyl_hi, blkno >> 40);
    wr(wd_cyl_lo, blkno >> 32);
    wr(wd_sector, blkno >> 24);
    wr(wd_features, 0);
    wr(wd_seccnt, count & 0xff);
    wr(wd_cyl_hi, blkno >> 16);
    wr(wd_cyl_lo, blkno >> 8);
    wr(wd_sector, blkno);
    wr(wd_command, command);
}

void wdccommandshort(wdc_channel* chp, int drive, int command) {
    wdc_select(chp, drive, static_cast<uint8_t>(WDSD_IBM | drive << 4));
    bus_space_write_1(chp->cmd_iot, chp->cmd_ioh, wd_command, static_cast<uint8_t>(command));
}

void __wdcerror(wdc_channel* chp, const char* msg) {
    wdc_xfer* xfer = wdc_queue_head(chp);
    if (xfer != nullptr)
        printf("%s:%d:%d: %s\n", chp->wdc->sc_dev.dev_name, chp->channel, xfer->c_drive, msg);
    else
        printf("%s:%d: %s\n", chp->wdc->sc_dev.dev_name, chp->channel, msg);
}

void wdcbit_bucket(wdc_channel* chp, int size) {
    for (; size >= 2; size -= 2) (void)bus_space_read_2(chp->cmd_iot, chp->cmd_ioh, wd_data);
    if (size != 0) (void)bus_space_read_1(chp->cmd_iot, chp->cmd_ioh, wd_data);
}

void wdc_pio_read(wdc_channel* chp, const ata_drive_data* drvp, void* buf, int len) {
    auto* p = static_cast<uint8_t*>(buf);
    if (drvp->drive_flags & DRV_CAP32) {
        for (; len >= 4; len -= 4, p += 4) {
            uint32_t w = bus_space_read_4(chp->data32iot, chp->data32ioh, wd_data);
            memcpy(p, &w, 4);
        }
    }
    for (; len >= 2; len -= 2, p += 2) {
        uint16_t w = bus_space_read_2(chp->cmd_iot, chp->cmd_ioh, wd_data);
        memcpy(p, &w, 2);
    }
}

void wdc_pio_write(wdc_channel* chp, const ata_drive_data* drvp, const void* buf, int len) {
    auto* p = static_cast<const uint8_t*>(buf);
    if (drvp->drive_flags & DRV_CAP32) {
        for (; len >= 4; len -= 4, p += 4) {
            uint32_t w;
            memcpy(&w, p, 4);
            bus_space_write_4(chp->data32iot, chp->data32ioh, wd_data, w);
        }
    }
    for (; len >= 2; len -= 2, p += 2) {
        uint16_t w;
        memcpy(&w, p, 2);
        bus_space_write_2(chp->cmd_iot, chp->cmd_ioh, wd_data, w);
    }
}

constinit const ata_bustype wdc_ata_bustype = {
    .bustype_type = SCSIPI_BUSTYPE_ATA,
    .ata_bio = wdc_ata_bio,
    .ata_reset_channel = wdc_reset_channel,
    .ata_exec_command = wdc_exec_command,
    .ata_get_params = wdc_ata_get_parms,
    .ata_addref = wdc_ata_addref,
    .ata_delref = wdc_ata_delref,
    .ata_kill_pending = wdc_ata_kill_pending,
};
