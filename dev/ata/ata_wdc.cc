// Disk transfers on a channel: the set-up sequence after a reset, cutting requests into
// commands and data blocks, PIO or DMA data with 48-bit, 28-bit or cylinder/head/sector
// addressing, status decoding, and completion through the disk driver's wddone.
//
// Rules:
// - Everything runs at IPL_BIO: submission from the disk driver, hooks from wdcintr, the
//   watchdog or the polled loop.
// - One watchdog arming covers a whole request; its blocks do not re-arm it.
// - A failed set-up returns the drive to RESET, so that the next attempt starts it again.
#include "dev/ata/wdcvar.h"
#include "dev/ata/wdvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "sys/disklabel.h"

namespace {
void wdc_ata_bio_start(wdc_channel* chp, wdc_xfer* xfer);
void _wdc_ata_bio_start(wdc_channel* chp, wdc_xfer* xfer);
int wdc_ata_bio_intr(wdc_channel* chp, wdc_xfer* xfer, int irq);
int wdc_ata_ctrl_intr(wdc_channel* chp, wdc_xfer* xfer, int irq);
void wdc_ata_bio_done(wdc_channel* chp, wdc_xfer* xfer);
void wdc_ata_kill_xfer(wdc_channel* chp, wdc_xfer* xfer);

const char* wdc_name(wdc_channel* chp) { return chp->wdc->sc_dev.dev_name; }

// The rest of the code picks the 28-bit command names; this turns them into their 48-bit forms at
// the last moment. A command added to _wdc_ata_bio_start needs a case here too, or the first
// large-address request panics.
uint8_t wdc_ata_cmd48(uint8_t cmd) {
    switch (cmd) {
    case WDCC_READ: return WDCC_READ_EXT;
    case WDCC_WRITE: return WDCC_WRITE_EXT;
    case WDCC_READMULTI: return WDCC_READMULTI_EXT;
    case WDCC_WRITEMULTI: return WDCC_WRITEMULTI_EXT;
    case WDCC_READDMA: return WDCC_READDMA_EXT;
    case WDCC_WRITEDMA: return WDCC_WRITEDMA_EXT;
    }
    panic("ata_wdc: illegal 32 bit command %d", cmd);
}

// Writes a read/write command for the current piece.
void wdc_ata_issue(wdc_channel* chp, wdc_xfer* xfer, ata_bio_request* req, uint8_t cmd, uint32_t blkno,
                   uint16_t cyl, uint8_t head, uint8_t sect, int nblks, uint8_t precomp) {
    // The 48-bit form takes the block number whole and ignores cyl, head, sect and precomp. The
    // other form cuts the count to 8 bits, so 256 sectors go out as 0, which the ATA standard
    // reads as 256.
    if (req->flags & ABIO_LBA48)
        wdccommandext(chp, xfer->c_drive, wdc_ata_cmd48(cmd), blkno, static_cast<uint16_t>(nblks));
    else
        wdccommand(chp, xfer->c_drive, cmd, cyl, head, sect, static_cast<uint8_t>(nblks), precomp);
}

uint8_t wdc_ata_precomp(const ata_bio_request* req) {
    return req->lp->d_type == 6 ? static_cast<uint8_t>(req->lp->d_drivedata[0] / 4) : 0;
}

// Whether a failed DMA transfer counts against DMA: an error of the engine, a time-out or an
// interface CRC error. A drive refusing the command (an address past its end, a sector it
// cannot read) says nothing about the transfer mode and must not step the drive down.
bool wdc_ata_dma_fault(const ata_drive_data* drvp, const ata_bio_request* req) {
    switch (req->error) {
    case ABE_DMA:
    case ABE_TIMEOUT:
        return true;
    case ABE_ERROR:
        // wdc_ata_err stores r_error together with ABE_ERROR, so the register value is looked at
        // for that error alone.
        return (drvp->drive_flags & DRV_UDMA) && (req->r_error & WDCE_CRC);
    }
    return false;
}

void wdc_ata_not_ready(wdc_channel* chp, wdc_xfer* xfer, ata_bio_request* req, ata_drive_data* drvp) {
    printf("%s:%d:%d: not ready, st=0x%02x, err=0x%02x\n", wdc_name(chp), chp->channel, xfer->c_drive,
           chp->ch_status, chp->ch_error);
    // wdc_ata_err rewrites req->error from the status, so the time-out is filled in after it, and
    // just when the status shows no fatal cause of its own such as a drive fault.
    if (wdc_ata_err(drvp, req) != ATAERR_FATAL) req->error = ABE_TIMEOUT;
    wdc_ata_bio_done(chp, xfer);
}
}  // namespace

// Queues one request without sleeping; ATA_R_AGAIN means no transfer record was free and nothing
// was started. ABIO_DONE must be clear on entry, because the result is read from it and this code
// does nothing but set it.
int wdc_ata_bio(ata_drive_data* drvp, ata_bio_request* req) {
    wdc_channel* chp = drvp->chnl_softc;
    wdc_xfer* xfer = wdc_get_xfer(WDC_NOSLEEP);
    if (xfer == nullptr) return ATA_R_AGAIN;
    // A controller without interrupts would leave a queued request waiting for a completion that
    // cannot arrive, so its requests are polled.
    if (chp->wdc->cap & WDC_CAP_NOIRQ) req->flags |= ABIO_POLL;
    if (req->flags & ABIO_POLL) xfer->c_flags |= XF_POLL;
    if (req->flags & ABIO_DUMP) xfer->c_flags |= XF_DUMP;
    // Bus-master engines move whole 16-bit words from even addresses: a buffer at an odd
    // address (a raw transfer from any user address) goes by PIO instead of being corrupted.
    const bool dma_aligned = ((reinterpret_cast<uintptr_t>(req->databuf) | static_cast<uintptr_t>(req->bcount)) & 1) == 0;
    if ((drvp->drive_flags & (DRV_DMA | DRV_UDMA)) && !(req->flags & ABIO_SINGLE) && dma_aligned)
        xfer->c_flags |= XF_DMA;
    xfer->c_drive = drvp->drive;
    xfer->cmd = req;
    xfer->c_databuf = req->databuf;
    xfer->c_bcount = req->bcount;
    xfer->c_start = wdc_ata_bio_start;
    xfer->c_intr = wdc_ata_bio_intr;
    xfer->c_kill_xfer = wdc_ata_kill_xfer;
    spl_guard s(IPL_BIO);
    wdc_exec_xfer(chp, xfer);
    // The transfer may have finished and been freed inside wdc_exec_xfer, so the answer comes from
    // req and xfer is not touched again.
    return (req->flags & ABIO_DONE) ? ATA_R_COMPLETE : ATA_R_QUEUED;
}

namespace {
// Entry for a new transfer: arms the ten-second watchdog unless the request is polled. Later
// blocks and the end of set-up enter _wdc_ata_bio_start directly and so share this arming.
void wdc_ata_bio_start(wdc_channel* chp, wdc_xfer* xfer) {
    if (!(xfer->c_flags & XF_POLL)) callout_reset(&chp->ch_callout, 10 * hz, wdctimeout, chp);
    _wdc_ata_bio_start(chp, xfer);
}

// Takes the request one step further: starts set-up when the drive is not READY, otherwise sends
// the next command or block. With interrupts it returns after one step and wdc_ata_bio_intr calls
// it again; a polled request loops here until ABIO_DONE.
void _wdc_ata_bio_start(wdc_channel* chp, wdc_xfer* xfer) {
    auto* req = static_cast<ata_bio_request*>(xfer->cmd);
    ata_drive_data* drvp = &chp->ch_drive[xfer->c_drive];
    const bool poll = xfer->c_flags & XF_POLL;
    // A transfer may find the drive in READY or RESET and nothing between, since a set-up under
    // way belongs to the transfer that began it.
    if (drvp->state != READY) {
        if (drvp->state != RESET) {
            printf("%s:%d:%d: bad state %d in _wdc_ata_bio_start\n", wdc_name(chp), chp->channel,
                   xfer->c_drive, drvp->state);
            panic("_wdc_ata_bio_start: bad state");
        }
        drvp->state = RECAL;
        // Completions go to the set-up walker until it reaches READY, where it puts
        // wdc_ata_bio_intr back.
        xfer->c_intr = wdc_ata_ctrl_intr;
        wdc_select(chp, xfer->c_drive, static_cast<uint8_t>(WDSD_IBM | xfer->c_drive << 4));
        if (wdcwait(chp, WDCS_DRDY, WDCS_DRDY, 10000) != 0) {
            // Not even the recalibrate went out: start from the beginning next time.
            drvp->state = RESET;
            wdc_ata_not_ready(chp, xfer, req, drvp);
            return;
        }
        wdccommandshort(chp, xfer->c_drive, WDCC_RECAL);
        drvp->state = RECAL_WAIT;
        if (poll) {
            // Gives the drive time to raise busy; status read too early could still show the ready
            // state from before the command.
            delay(1);
            (void)wdc_ata_ctrl_intr(chp, xfer, 0);
        } else {
            chp->ch_flags |= CHF_IRQ_WAIT;
        }
        return;
    }
    const bool dma = xfer->c_flags & XF_DMA;
    int dma_flags = 0;
    if (dma) {
        // The count stops at 4001, just past the 4000 that ata_dma_error compares with, so going
        // higher would change no decision.
        if (drvp->n_xfers <= 4000) ++drvp->n_xfers;
        dma_flags = (req->flags & ABIO_READ) ? WDC_DMA_READ : 0;
    }
    const disklabel* lp = req->lp;
    constexpr uint32_t secsize = ATA_SECSIZE;
    for (;;) {
        // A command is sent at the start of the request, or for each sector once ABIO_SINGLE is
        // set. Otherwise the PIO command already sent covers the later blocks: 20 sectors with
        // multi 8 take one command and blocks of 8, 8 and 4.
        if (xfer->c_skip == 0 || (req->flags & ABIO_SINGLE)) {
            int nblks = (req->flags & ABIO_SINGLE) ? 1 : static_cast<int>(xfer->c_bcount / secsize);
            // The address of this piece; a listed bad sector is read from its spare, one
            // sector at a time, while the request goes on from the sector after it.
            uint32_t blkno = static_cast<uint32_t>(req->blkno);
            if (lp->d_flags & D_BADSECT) {
                // The list must ascend and end with -1, because the first entry at or after blkno
                // settles the matter. For blocks 100 to 107 with 103 listed, 100 to 102 go singly,
                // 103 comes from its spare, and 104 to 107 go singly too, as ABIO_SINGLE stays
                // set.
                for (int i = 0; i < NBADSECT && req->badsect[i] != -1; ++i) {
                    int32_t bad = req->badsect[i];
                    if (bad < req->blkno) continue;
                    if (bad < req->blkno + nblks) {
                        // Spares lie below the last d_nsectors sectors and are handed out
                        // downwards by list position: with 1000 sectors per unit and 17 per track,
                        // entry 0 uses 982 and entry 1 uses 981. Only the local blkno changes, so
                        // req->blkno keeps counting the request's own sectors.
                        if (bad == req->blkno) blkno = lp->d_secperunit - lp->d_nsectors - i - 1;
                        req->flags |= ABIO_SINGLE;
                        nblks = 1;
                    }
                    break;
                }
            }
            uint16_t cyl = 0;
            uint8_t head = 0, sect = 0;
            // Nothing to split here: wdc_ata_issue hands the 48-bit command the block number
            // itself.
            if (req->flags & ABIO_LBA48) {
            } else if (req->flags & ABIO_LBA) {
                // The 28-bit address is spread over the registers: block 0x1234567 gives sector
                // 0x67, cylinder 0x2345 and head bits 0x1.
                sect = static_cast<uint8_t>(blkno);
                cyl = static_cast<uint16_t>(blkno >> 8);
                head = static_cast<uint8_t>(WDSD_LBA | ((blkno >> 24) & 0x0f));
            } else {
                // Sectors count from 1, heads and cylinders from 0. With 63 sectors and 16 heads,
                // block 1100 is sector 30 on track 17, which is cylinder 1, head 1.
                sect = static_cast<uint8_t>(blkno % lp->d_nsectors + 1);
                uint32_t track = blkno / lp->d_nsectors;
                cyl = static_cast<uint16_t>(track / lp->d_ntracks);
                head = static_cast<uint8_t>(track % lp->d_ntracks);
            }
            if (dma) {
                req->nblks = nblks;
                req->nbytes = static_cast<int>(nblks * secsize);
                uint8_t cmd = (req->flags & ABIO_READ) ? WDCC_READDMA : WDCC_WRITEDMA;
                wdc_softc* wdc = chp->wdc;
                // The engine is set up before the drive gets its command, so a failure here can
                // end the request with nothing outstanding on the drive.
                if (wdc->dma_init(wdc->dma_arg, chp->channel, xfer->c_drive,
                                  static_cast<char*>(xfer->c_databuf) + xfer->c_skip,
                                  static_cast<uint32_t>(req->nbytes), dma_flags) != 0) {
                    req->error = ABE_DMA;
                    req->r_error = 0;
                    wdc_ata_bio_done(chp, xfer);
                    return;
                }
                wdc_select(chp, xfer->c_drive, static_cast<uint8_t>(WDSD_IBM | xfer->c_drive << 4));
                if (wdcwait(chp, WDCS_DRDY, WDCS_DRDY, 10000) != 0) {
                    wdc_ata_not_ready(chp, xfer, req, drvp);
                    return;
                }
                wdc_ata_issue(chp, xfer, req, cmd, blkno, cyl, head, sect, nblks, 0);
                // The engine starts after the command is written, as the drive has no data phase
                // for it to serve before then.
                wdc->dma_start(wdc->dma_arg, chp->channel, xfer->c_drive);
                chp->ch_flags |= CHF_DMA_WAIT;
            } else {
                // nblks in the command is the whole piece, while req->nblks is what moves per
                // interrupt: 20 sectors with multi 8 send a count of 20 and move 8 sectors, 4096
                // bytes, at first.
                req->nblks = nblks < req->multi ? nblks : req->multi;
                req->nbytes = static_cast<int>(req->nblks * secsize);
                bool multi = req->nblks > 1 && !(req->flags & ABIO_SINGLE);
                uint8_t cmd = (req->flags & ABIO_READ) ? (multi ? WDCC_READMULTI : WDCC_READ)
                                                       : (multi ? WDCC_WRITEMULTI : WDCC_WRITE);
                wdc_select(chp, xfer->c_drive, static_cast<uint8_t>(WDSD_IBM | xfer->c_drive << 4));
                if (wdcwait(chp, WDCS_DRDY, WDCS_DRDY, 10000) != 0) {
                    wdc_ata_not_ready(chp, xfer, req, drvp);
                    return;
                }
                wdc_ata_issue(chp, xfer, req, cmd, blkno, cyl, head, sect, nblks, wdc_ata_precomp(req));
            }
        } else if (req->nblks > 1) {
            // The last block may be shorter than multi; moving a full one would run past the
            // caller's buffer. With 2048 bytes left and nblks 8, it becomes 4 sectors.
            int left = static_cast<int>(xfer->c_bcount / secsize);
            if (left < req->nblks) {
                req->nblks = left;
                req->nbytes = xfer->c_bcount;
            }
        }
        // PIO writes push their data now, once the drive asks for it with DRQ; reads take theirs
        // in wdc_ata_bio_intr.
        if (!dma && !(req->flags & ABIO_READ)) {
            if (wdcwait(chp, WDCS_DRQ, WDCS_DRQ, 10000) != 0) {
                printf("%s:%d:%d: timeout waiting for DRQ, st=0x%02x, err=0x%02x\n", wdc_name(chp),
                       chp->channel, xfer->c_drive, chp->ch_status, chp->ch_error);
                if (wdc_ata_err(drvp, req) != ATAERR_FATAL) req->error = ABE_TIMEOUT;
                wdc_ata_bio_done(chp, xfer);
                return;
            }
            // DRQ can come up together with an error or fault bit, so the status is judged before
            // data is sent.
            if (wdc_ata_err(drvp, req) == ATAERR_FATAL) {
                wdc_ata_bio_done(chp, xfer);
                return;
            }
            wdc_pio_write(chp, drvp, static_cast<char*>(xfer->c_databuf) + xfer->c_skip, req->nbytes);
        }
        if (!poll) {
            chp->ch_flags |= CHF_IRQ_WAIT;
            return;
        }
        delay(1);
        if (chp->ch_flags & CHF_DMA_WAIT) {
            (void)wdc_dmawait(chp, xfer, 10000);
            chp->ch_flags &= ~CHF_DMA_WAIT;
        }
        (void)wdc_ata_bio_intr(chp, xfer, 0);
        // wdc_ata_bio_done has freed xfer by the time the flag is set, so the test reads req;
        // going round the loop is allowed just while the request is unfinished.
        if (req->flags & ABIO_DONE) return;
    }
}

// Walks the set-up states; each command's completion brings the next one.
int wdc_ata_ctrl_intr(wdc_channel* chp, wdc_xfer* xfer, int irq) {
    auto* req = static_cast<ata_bio_request*>(xfer->cmd);
    ata_drive_data* drvp = &chp->ch_drive[xfer->c_drive];
    wdc_softc* wdc = chp->wdc;
    // A call with irq 0 comes from polling and waits for the drive; from an interrupt the status
    // is sampled without waiting.
    const int delay_ms = irq == 0 ? 10000 : 0;
    const char* step = "";
    auto wait_done = [&](const char* name) -> int {   // 1 ok, 0 not ours, -1 ended
        step = name;
        if (wdcwait(chp, WDCS_DRDY, WDCS_DRDY, delay_ms) != 0) {
            // A drive that is not ready on an interrupt means the interrupt was not for this
            // command, so it stays pending. Once the watchdog has marked the transfer, the same
            // status is a failure.
            if (irq == 1 && !(xfer->c_flags & XF_TIMEDOUT)) return 0;
            printf("%s:%d:%d: %s timed out\n", wdc_name(chp), chp->channel, xfer->c_drive, name);
            req->error = ABE_TIMEOUT;
            drvp->state = RESET;
            wdc_ata_bio_done(chp, xfer);
            return -1;
        }
        if (wdc->cap & WDC_CAP_IRQACK) wdc->irqack(chp);
        if (chp->ch_status & (WDCS_ERR | WDCS_DWF)) {
            printf("%s:%d:%d: %s ", wdc_name(chp), chp->channel, xfer->c_drive, name);
            if (chp->ch_status & WDCS_DWF) {
                printf("drive fault\n");
                req->error = ABE_FAULT;
            } else {
                printf("error (%x)\n", chp->ch_error);
                req->r_error = chp->ch_error;
                req->error = ABE_ERROR;
            }
            // The state goes back to RESET before wdc_ata_bio_done, because that starts the next
            // queued transfer, which would panic on finding a state in the middle of set-up.
            drvp->state = RESET;
            wdc_ata_bio_done(chp, xfer);
            return -1;
        }
        return 1;
    };
    auto set_features = [&](uint8_t mode) {
        wdccommand(chp, drvp->drive, WDCC_SETFEATURES, 0, 0, 0, mode, WDSF_SET_MODE);
    };
    for (;;) {
        bool issued = false;
        int r;
        switch (drvp->state) {
        case RECAL:
            // RECAL lasts from the start of set-up until the recalibrate is sent, so no completion
            // can belong to it.
            panic("wdc_ata_ctrl_intr: state==RECAL");
        case RECAL_WAIT:
            // An ended request returns 1, as the interrupt was used up; 0 tells the caller it was
            // not ours.
            if ((r = wait_done("recal")) != 1) return r < 0 ? 1 : 0;
            drvp->state = PIOMODE;
            [[fallthrough]];
        case PIOMODE:
            // Both the controller and the drive must support mode setting; if not, the DMA mode is
            // skipped along with the PIO mode.
            if ((wdc->cap & WDC_CAP_MODE) && (drvp->drive_flags & DRV_MODE)) {
                set_features(static_cast<uint8_t>(0x08 | drvp->PIO_mode));
                drvp->state = PIOMODE_WAIT;
                issued = true;
                break;
            }
            drvp->state = GEOMETRY;
            continue;
        case PIOMODE_WAIT:
            if ((r = wait_done("piomode")) != 1) return r < 0 ? 1 : 0;
            drvp->state = DMAMODE;
            [[fallthrough]];
        case DMAMODE:
            // The upper bits give the kind of mode and the lower ones its number, as SET FEATURES
            // defines: Ultra DMA 2 is 0x42, multiword DMA 2 is 0x22. Ultra DMA wins when the drive
            // has both flags.
            if (drvp->drive_flags & DRV_UDMA) set_features(static_cast<uint8_t>(0x40 | drvp->UDMA_mode));
            else if (drvp->drive_flags & DRV_DMA) set_features(static_cast<uint8_t>(0x20 | drvp->DMA_mode));
            else {
                drvp->state = GEOMETRY;
                continue;
            }
            drvp->state = DMAMODE_WAIT;
            issued = true;
            break;
        case DMAMODE_WAIT:
            if ((r = wait_done("dmamode")) != 1) return r < 0 ? 1 : 0;
            drvp->state = GEOMETRY;
            [[fallthrough]];
        case GEOMETRY:
            // Block addressing does not depend on a geometry, so the drive is told one just for
            // cylinder/head/sector requests. The head argument is the highest head number: 16
            // tracks send 15.
            if (req->flags & ABIO_LBA) {
                drvp->state = SETMULTI;
                continue;
            }
            wdccommand(chp, drvp->drive, WDCC_INIT_DEV_PARAMS, static_cast<uint16_t>(req->lp->d_ncylinders),
                       static_cast<uint8_t>(req->lp->d_ntracks - 1), 0,
                       static_cast<uint8_t>(req->lp->d_nsectors), wdc_ata_precomp(req));
            drvp->state = GEOMETRY_WAIT;
            issued = true;
            break;
        case GEOMETRY_WAIT:
            if ((r = wait_done("geometry")) != 1) return r < 0 ? 1 : 0;
            drvp->state = SETMULTI;
            [[fallthrough]];
        case SETMULTI:
            // With one sector per interrupt the multiple commands are not used, so there is no
            // block size to set.
            if (req->multi == 1) {
                drvp->state = READY;
                continue;
            }
            wdccommand(chp, drvp->drive, WDCC_SETMULTI, 0, 0, 0, static_cast<uint8_t>(req->multi), 0);
            drvp->state = SETMULTI_WAIT;
            issued = true;
            break;
        case SETMULTI_WAIT:
            if ((r = wait_done("setmulti")) != 1) return r < 0 ? 1 : 0;
            drvp->state = READY;
            [[fallthrough]];
        case READY:
            drvp->state = READY;
            // The hook is changed before the transfer starts, since its first completion must
            // reach wdc_ata_bio_intr. The transfer may be finished and freed on return, so nothing
            // after the call touches xfer.
            xfer->c_intr = wdc_ata_bio_intr;
            _wdc_ata_bio_start(chp, xfer);
            return 1;
        default:
            panic("wdc_ata_ctrl_intr: bad state %d", drvp->state);
        }
        (void)step;
        if (issued) {
            if (xfer->c_flags & XF_POLL) {
                delay(1);
                irq = 0;
                continue;
            }
            chp->ch_flags |= CHF_IRQ_WAIT;
            return 1;
        }
    }
}

// Finishes one block: checks the status, takes read data, advances the counts and goes on or
// completes. Returns 1 when the interrupt was handled and 0 when the drive was still busy and the
// interrupt was not for it.
int wdc_ata_bio_intr(wdc_channel* chp, wdc_xfer* xfer, int irq) {
    auto* req = static_cast<ata_bio_request*>(xfer->cmd);
    ata_drive_data* drvp = &chp->ch_drive[xfer->c_drive];
    wdc_softc* wdc = chp->wdc;
    const bool dma = xfer->c_flags & XF_DMA;
    if (drvp->state != READY) {
        printf("%s:%d:%d: bad state %d in wdc_ata_bio_intr\n", wdc_name(chp), chp->channel, xfer->c_drive,
               drvp->state);
        panic("wdc_ata_bio_intr: bad state\n");
    }
    // A timed-out DMA transfer is let through, so that the checks below can charge it to the
    // drive's DMA error count.
    if (!dma && (xfer->c_flags & XF_TIMEDOUT)) {
        req->error = ABE_TIMEOUT;
        wdc_ata_bio_done(chp, xfer);
        return 1;
    }
    if (wdcwait(chp, 0, 0, irq == 0 ? 10000 : 0) != 0) {
        if (irq == 1 && !(xfer->c_flags & XF_TIMEDOUT)) return 0;
        printf("%s:%d:%d: device timeout, c_bcount=%d, c_skip%d\n", wdc_name(chp), chp->channel,
               xfer->c_drive, xfer->c_bcount, xfer->c_skip);
        if (dma) ata_dma_error(drvp);
        req->error = ABE_TIMEOUT;
        wdc_ata_bio_done(chp, xfer);
        return 1;
    }
    if (wdc->cap & WDC_CAP_IRQACK) wdc->irqack(chp);
    int r = wdc_ata_err(drvp, req);
    if (dma) {
        if (xfer->c_flags & XF_POLL) {
            // For a polled DMA transfer the end is DRDY up with DRQ down; an idle-looking status
            // with DRQ still set means data is outstanding.
            if (wdcwait(chp, WDCS_DRDY | WDCS_DRQ, WDCS_DRDY, 10000) != 0) {
                printf("%s:%d:%d: polled transfer timed out (st=0x%x)\n", wdc_name(chp), chp->channel,
                       xfer->c_drive, chp->ch_status);
                req->error = ABE_TIMEOUT;
                r = ATAERR_FATAL;
            }
        }
        // An engine error is recorded only when the drive reported nothing fatal, so the drive's
        // own cause is kept.
        if (wdc->dma_status != 0 && r != ATAERR_FATAL) {
            req->error = ABE_DMA;
            r = ATAERR_FATAL;
        }
        if ((chp->ch_status & WDCS_DRQ) && r != ATAERR_FATAL) {
            printf("%s:%d:%d: intr with DRQ (st=0x%x)\n", wdc_name(chp), chp->channel, xfer->c_drive,
                   chp->ch_status);
            req->error = ABE_TIMEOUT;
            r = ATAERR_FATAL;
        }
        if (r == ATAERR_FATAL) {
            // The mode accounting runs before wdc_ata_bio_done, which may start the next transfer
            // on this drive.
            if (wdc_ata_dma_fault(drvp, req)) ata_dma_error(drvp);
            wdc_ata_bio_done(chp, xfer);
            return 1;
        }
    } else {
        if (r == ATAERR_FATAL) {
            wdc_ata_bio_done(chp, xfer);
            return 1;
        }
        if (req->flags & ABIO_READ) {
            // Without DRQ there is no data to take, and reading the data port would fill the
            // buffer with rubbish.
            if (!(chp->ch_status & WDCS_DRQ)) {
                printf("%s:%d:%d: read intr before drq\n", wdc_name(chp), chp->channel, xfer->c_drive);
                req->error = ABE_TIMEOUT;
                wdc_ata_bio_done(chp, xfer);
                return 1;
            }
            wdc_pio_read(chp, drvp, static_cast<char*>(xfer->c_databuf) + xfer->c_skip, req->nbytes);
        }
    }
    // These four move together: after 8 sectors of a 20-sector request at block 100, blkno is 108,
    // c_skip 4096 and c_bcount 6144. A sector read from a spare also advances blkno by one.
    req->blkno += req->nblks;
    req->blkdone += req->nblks;
    xfer->c_skip += req->nbytes;
    xfer->c_bcount -= req->nbytes;
    if (xfer->c_bcount > 0) {
        // A polled request goes on in the loop of _wdc_ata_bio_start, which called this; starting
        // it here as well would nest one call per block.
        if (!(xfer->c_flags & XF_POLL)) _wdc_ata_bio_start(chp, xfer);
    } else {
        // Clears an error that wdc_ata_err noted as not fatal, so a request whose data all moved
        // reports success.
        req->error = ABE_NONE;
        wdc_ata_bio_done(chp, xfer);
    }
    return 1;
}

// Ends a request. The drive number and the bytes left are taken out before the transfer is freed,
// and ABIO_DONE is set before wddone so that the disk driver sees a finished request. The queue is
// restarted last. bcount is 0 after success, otherwise what was not moved.
void wdc_ata_bio_done(wdc_channel* chp, wdc_xfer* xfer) {
    auto* req = static_cast<ata_bio_request*>(xfer->cmd);
    int drive = xfer->c_drive;
    callout_stop(&chp->ch_callout);
    req->bcount = xfer->c_bcount;
    wdc_free_xfer(chp, xfer);
    req->flags |= ABIO_DONE;
    if (chp->ch_drive[drive].drv_softc != nullptr) wddone(chp->ch_drive[drive].drv_softc);
    wdcstart(chp);
}

// Ends a transfer that is being thrown away: the disk driver still gets its wddone, with
// ABE_NODEV, but the queue is not restarted and req->bcount keeps its old value.
void wdc_ata_kill_xfer(wdc_channel* chp, wdc_xfer* xfer) {
    auto* req = static_cast<ata_bio_request*>(xfer->cmd);
    int drive = xfer->c_drive;
    callout_stop(&chp->ch_callout);
    wdc_free_xfer(chp, xfer);
    req->flags |= ABIO_DONE;
    req->error = ABE_NODEV;
    req->r_error = WDCE_ABRT;
    if (chp->ch_drive[drive].drv_softc != nullptr) wddone(chp->ch_drive[drive].drv_softc);
}
}  // namespace

// Turns the last status read on the channel into req->error. ATAERR_NONE does not mean ABE_NONE:
// an error bit outside WDCE_FATAL_MASK leaves ABE_ERROR set and lets the transfer go on.
int wdc_ata_err(ata_drive_data* drvp, ata_bio_request* req) {
    wdc_channel* chp = drvp->chnl_softc;
    req->error = ABE_NONE;
    // Busy is tested first because the ATA standard gives the other status bits no meaning while
    // it is set.
    if (chp->ch_status & WDCS_BSY) {
        req->error = ABE_TIMEOUT;
        return ATAERR_FATAL;
    }
    if (chp->ch_status & WDCS_DWF) {
        req->error = ABE_FAULT;
        return ATAERR_FATAL;
    }
    if (chp->ch_status & WDCS_ERR) {
        req->error = ABE_ERROR;
        req->r_error = chp->ch_error;
        // A CRC error in Ultra DMA is a fault of the link, so it is also marked on the drive,
        // where it outlives the request.
        if ((drvp->drive_flags & DRV_UDMA) && (chp->ch_error & WDCE_CRC)) drvp->drive_flags |= DRV_DMAERR;
        if (chp->ch_error & WDCE_FATAL_MASK) return ATAERR_FATAL;
        return ATAERR_NONE;
    }
    // Corrected data is good data: the request is flagged for the disk driver and still succeeds.
    if (chp->ch_status & WDCS_CORR) req->flags |= ABIO_CORR;
    return ATAERR_NONE;
}

// The queue and the reference count are reached through the channel, so these calls do not tell it
// which of its drives asked.
void wdc_ata_kill_pending(ata_drive_data* drvp) { wdc_kill_pending(drvp->chnl_softc); }
int wdc_ata_addref(ata_drive_data* drvp) { return wdc_addref(drvp->chnl_softc); }
void wdc_ata_delref(ata_drive_data* drvp) { wdc_delref(drvp->chnl_softc); }
