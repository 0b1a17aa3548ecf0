// The floppy controller core and drive driver: the media formats and NVRAM drive types, the
// 765 command and result hand-shake, drive probe and attach, the per-drive queues, the
// controller's state machine with its timers and retry ladder, track formatting, the ioctls
// and the mount-root prompt.
//
// Rules:
// - Controller and drive state changes at IPL_BIO; the timers raise to it before they run
//   the state machine.
// - Every wait for the controller has a timer: seek 4 s, transfer 2 s, reset 0.5 s,
//   recalibrate 5 s; a time-out advances the state into its timed-out state.
// - A buffer stays at the head of its drive's queue from its first command until fdfinish.
#include "dev/floppy/fdvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/disklabel.h"
#include "arch/i386/intr.h"
#include "arch/i386/isa/isa_machdep.h"
#include "bus/isa/isadmavar.h"
#include "core/file.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/physio.h"
#include "core/sleep.h"
#include "dev/console/cons.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"

cfdriver fd_cd = {nullptr, "fd", DV_DISK, 0};
//                 sectrac heads seccyl code dtl steprate gap1 gap2 cyls size step rate
constinit const fd_type fd_types[FD_NTYPES] = {
    {18, 2, 36, 2, 0xff, 0xcf, 0x1b, 0x6c, 80, 2880, 1, 0, 0xf6, 1, "1.44MB"},
    {15, 2, 30, 2, 0xff, 0xdf, 0x1b, 0x54, 80, 2400, 1, 0, 0xf6, 1, "1.2MB"},
    {9, 2, 18, 2, 0xff, 0xdf, 0x23, 0x50, 40, 720, 2, 1, 0xf6, 1, "360KB/AT"},
    {9, 2, 18, 2, 0xff, 0xdf, 0x2a, 0x50, 40, 720, 1, 2, 0xf6, 1, "360KB/PC"},
    {9, 2, 18, 2, 0xff, 0xdf, 0x2a, 0x50, 80, 1440, 1, 2, 0xf6, 1, "720KB"},
    {9, 2, 18, 2, 0xff, 0xdf, 0x23, 0x50, 80, 1440, 1, 1, 0xf6, 1, "720KB/x"},
    {9, 2, 18, 2, 0xff, 0xdf, 0x2a, 0x50, 40, 720, 2, 2, 0xf6, 1, "360KB/x"},
};

namespace {
constexpr int FD_BSIZE = DEV_BSIZE;
constexpr int FD_OPS_IN_A_ROW = 8;         // buffers one drive is served before it yields
constexpr int FDC_RATES[3] = {500 * 1024, 300 * 1024, 250 * 1024};   // bit/s by rate code

// Result-byte names for the bit-mask printer (bit numbers from 1 for the lowest).
constexpr const char NE7_ST0BITS[] =
    "\20\010invld\007abnrml\006seek_cmplt\005drv_chck\004drive_rdy\003top_head";
constexpr const char NE7_ST1BITS[] =
    "\20\010end_of_cyl\006bad_crc\005data_overrun\003sec_not_fnd\002write_protect\001no_am";
constexpr const char NE7_ST2BITS[] =
    "\20\007ctrl_mrk\006bad_crc\005wrong_cyl\004scn_eq\003scn_not_fnd\002bad_cyl\001no_dam";

fd_softc* fd_lookup(dev_t dev) {
    uint32_t unit = fd_unit(dev);
    if (unit >= static_cast<uint32_t>(fd_cd.cd_ndevs)) return nullptr;
    return reinterpret_cast<fd_softc*>(fd_cd.cd_devs[unit]);
}

fdc_softc* fd_controller(const fd_softc* fd) { return reinterpret_cast<fdc_softc*>(fd->sc_dev.dev_parent); }

isa_dma_state* fdc_dma(fdc_softc* fdc) { return &fdc->sc_ic->ic_dmastate; }

void fd_finish_now(buf* bp, int error) {
    if (error != 0) {
        bp->b_error = error;
        bp->b_flags |= B_ERROR;
    }
    bp->b_resid = bp->b_bcount;
    biodone(bp);
}

// The three result bytes with their bit names, then the position they report.
void fdc_print_results(const fdc_softc* fdc) {
    char bits[64];
    printf(" (st0 %s", bitmask_snprintf(fdc->sc_status[0], NE7_ST0BITS, bits, sizeof bits));
    printf(" st1 %s", bitmask_snprintf(fdc->sc_status[1], NE7_ST1BITS, bits, sizeof bits));
    printf(" st2 %s", bitmask_snprintf(fdc->sc_status[2], NE7_ST2BITS, bits, sizeof bits));
    printf(" cyl %d head %d sec %d)\n", fdc->sc_status[3], fdc->sc_status[4], fdc->sc_status[5]);
}

// IPL_BIO. Puts the drive on the controller's queue and starts the controller when idle.
void fdstart(fd_softc* fd) {
    fdc_softc* fdc = fd_controller(fd);
    bool active = !fdc->sc_drives.empty();
    fd->sc_active = 1;
    fdc->sc_drives.insert_tail(fd);
    if (!active) (void)fdcintr(fdc);
}

// IPL_BIO. Ends the drive's current buffer; after FD_OPS_IN_A_ROW buffers a drive with
// others waiting goes to the back of the controller's queue.
void fdfinish(fd_softc* fd, buf* bp) {
    fdc_softc* fdc = fd_controller(fd);
    if (fdc->sc_drives.next(fd) != nullptr && ++fd->sc_ops >= FD_OPS_IN_A_ROW) {
        fd->sc_ops = 0;
        fdc->sc_drives.remove(fd);
        if (bp->b_actq.next != nullptr) fdc->sc_drives.insert_tail(fd);
        else fd->sc_active = 0;
    }
    // What did not move, of the count the caller asked for (a request cut at the end of the
    // disk keeps its whole count, so that raw readers are told only what was moved).
    bp->b_resid = (bp->b_flags & B_FORMAT) ? fd->sc_bcount : bp->b_bcount - fd->sc_skip;
    fd->sc_skip = 0;
    buf_queue_remove(&fd->sc_q, bp);
    biodone(bp);
    callout_reset(&fd->sc_motoroff_ch, 5 * hz, fd_motor_off, fd);
    fdc->sc_state = FDC_IDLE;
}

// IPL_BIO. The next step of the retry ladder for the current buffer.
void fdcretry(fdc_softc* fdc) {
    fd_softc* fd = fdc->sc_drives.first;
    buf* bp = fd->sc_q.first();
    bool fail = (fd->sc_opts & FDOPT_NORETRY) != 0;
    if (!fail) {
        switch (fdc->sc_errors) {
        case 0: fdc->sc_state = FDC_DO_SEEK; break;
        case 1: case 2: case 3: fdc->sc_state = FDC_DO_RECAL; break;
        case 4: fdc->sc_state = FDC_DO_RESET; break;
        default: fail = true; break;
        }
    }
    if (fail) {
        if (!(fd->sc_opts & FDOPT_SILENT)) {
            diskerr(bp, "fd", "hard error", -1, fd->sc_skip / FD_BSIZE, nullptr);
            fdc_print_results(fdc);
        }
        bp->b_flags |= B_ERROR;
        bp->b_error = EIO;
        fdfinish(fd, bp);
    }
    ++fdc->sc_errors;
}

// The bytes a request moves: its count, cut at the end of the disk.
int fd_request_bytes(const fd_softc* fd, const buf* bp) {
    if (bp->b_flags & B_FORMAT) return bp->b_bcount;
    return static_cast<int>(disk_bytes_on_device(bp, static_cast<uint64_t>(fd->sc_type->size)));
}

// A queued drive has a buffer to serve.
bool fdc_has_work(const fdc_softc* fdc) {
    for (const fd_softc* fd = fdc->sc_drives.first; fd != nullptr; fd = fdc->sc_drives.next(fd))
        if (fd->sc_q.first() != nullptr) return true;
    return false;
}

// A transfer failed when st0 shows an abnormal, invalid or failed-polling end (bits 7-6), an
// equipment check (bit 4) or a drive not ready (bit 3). The seek-end bit (5) is no failure:
// an 82077 reports it after the implied seek of a READ or WRITE to another cylinder.
constexpr uint8_t NE7_ST0_FAILED = 0xd8;

bool fdc_seek_ended(const fdc_softc* fdc, int n, int cyl) {
    return n == 2 && (fdc->sc_status[0] & 0xf8) == 0x20 && fdc->sc_status[1] == cyl;
}
}  // namespace

const fd_type* fd_dev_to_type(const fd_softc* fd, dev_t dev) {
    uint32_t type = fd_minor_type(dev);
    if (type == 0) return fd->sc_deftype;
    return &fd_types[type - 1];
}

int out_fdc(bus_space_tag iot, bus_space_handle ioh, uint8_t x) {
    int i = 0;
    while ((bus_space_read_1(iot, ioh, FDSTS) & NE7_DIO) != 0)
        if (++i >= 100000) return -1;
    i = 0;
    while ((bus_space_read_1(iot, ioh, FDSTS) & NE7_RQM) == 0)
        if (++i >= 100000) return -1;
    bus_space_write_1(iot, ioh, FDDATA, x);
    return 0;
}

int fdcresult(fdc_softc* fdc) {
    int n = 0;
    for (int j = 0; j < 100000; ++j) {
        uint8_t i = bus_space_read_1(fdc->sc_iot, fdc->sc_ioh, FDSTS) & (NE7_DIO | NE7_RQM | NE7_CB);
        if (i == NE7_RQM) return n;
        if (i == (NE7_DIO | NE7_RQM | NE7_CB)) {
            if (n >= FDC_NSTATUS) {
                log(LOG_ERR, "fdcresult: overrun\n");
                return -1;
            }
            fdc->sc_status[n++] = bus_space_read_1(fdc->sc_iot, fdc->sc_ioh, FDDATA);
        }
        delay(10);
    }
    log(LOG_ERR, "fdcresult: timeout\n");
    return -1;
}

void fd_set_motor(fdc_softc* fdc, bool reset) {
    fd_softc* fd = fdc->sc_drives.first;
    uint8_t status = fd != nullptr ? static_cast<uint8_t>(fd->sc_drive) : 0;
    if (!reset) status |= FDO_FRST | FDO_FDMAEN;
    for (int n = 0; n < FDC_MAXDRIVES; ++n)
        if ((fd = fdc->sc_fd[n]) != nullptr && (fd->sc_flags & FD_MOTOR)) status |= FDO_MOEN(n);
    bus_space_write_1(fdc->sc_iot, fdc->sc_ioh, FDOUT, status);
}

// Any level; the queue changes at IPL_BIO.
void fdstrategy(buf* bp) {
    fd_softc* fd = fd_lookup(bp->b_dev);
    if (fd == nullptr || fd->sc_type->seccyl <= 0) return fd_finish_now(bp, ENXIO);
    const fd_type* type = fd->sc_type;
    if (bp->b_blkno < 0 || bp->b_bcount < 0 || ((bp->b_bcount % FD_BSIZE) != 0 && !(bp->b_flags & B_FORMAT)))
        return fd_finish_now(bp, EINVAL);
    if (bp->b_bcount == 0) return fd_finish_now(bp, 0);
    // At the end nothing moves and there is no error; a transfer across it stops there
    // (fd_request_bytes), with b_bcount as asked.
    int64_t on_disk = disk_bytes_on_device(bp, static_cast<uint64_t>(type->size));
    if (on_disk == 0) return fd_finish_now(bp, 0);
    if (on_disk < 0) return fd_finish_now(bp, EINVAL);
    bp->b_rawblkno = bp->b_blkno;
    bp->b_resid = bp->b_blkno / type->seccyl;   // the cylinder, while queued
    spl_guard s(IPL_BIO);
    disksort_cylinder(&fd->sc_q, bp);
    callout_stop(&fd->sc_motoroff_ch);
    if (!fd->sc_active) fdstart(fd);
}

// IPL_BIO: the interrupt, the timers and fdstart.
int fdcintr(void* arg) {
    auto* fdc = static_cast<fdc_softc*>(arg);
    bus_space_tag iot = fdc->sc_iot;
    bus_space_handle ioh = fdc->sc_ioh;
    for (;;) {
        fd_softc* fd = fdc->sc_drives.first;
        if (fd == nullptr) {
            fdc->sc_state = FDC_IDLE;
            return 1;
        }
        buf* bp = fd->sc_q.first();
        if (bp == nullptr) {
            fd->sc_ops = 0;
            fdc->sc_drives.remove(fd);
            fd->sc_active = 0;
            continue;
        }
        const fd_type* type = fd->sc_type;
        bool error = false;
        switch (fdc->sc_state) {
        case FDC_IDLE:
            fdc->sc_errors = 0;
            fd->sc_skip = 0;
            fd->sc_bcount = fd_request_bytes(fd, bp);
            fd->sc_blkno = bp->b_blkno;
            callout_stop(&fd->sc_motoroff_ch);
            if (fd->sc_flags & FD_MOTOR_WAIT) {
                fdc->sc_state = FDC_MOTOR_WAIT;
                return 1;
            }
            if (!(fd->sc_flags & FD_MOTOR)) {
                // The other drive of the pair is switched off first: one motor at a time.
                if (fd_softc* ofd = fdc->sc_fd[fd->sc_drive ^ 1]; ofd != nullptr && (ofd->sc_flags & FD_MOTOR)) {
                    callout_stop(&ofd->sc_motoroff_ch);
                    ofd->sc_flags &= ~(FD_MOTOR | FD_MOTOR_WAIT);
                }
                fd->sc_flags |= FD_MOTOR | FD_MOTOR_WAIT;
                fd_set_motor(fdc, false);
                fdc->sc_state = FDC_MOTOR_WAIT;
                callout_reset(&fd->sc_motoron_ch, hz / 4, fd_motor_on, fd);
                return 1;
            }
            fd_set_motor(fdc, false);
            fdc->sc_state = FDC_DO_SEEK;
            continue;
        case FDC_MOTOR_WAIT:
            if (fd->sc_flags & FD_MOTOR_WAIT) return 1;
            fdc->sc_state = FDC_DO_SEEK;
            continue;
        case FDC_DO_SEEK:
            if (fd->sc_cylin == bp->b_resid) {
                fdc->sc_state = FDC_DO_IO;
                continue;
            }
            (void)out_fdc(iot, ioh, NE7CMD_SPECIFY);
            (void)out_fdc(iot, ioh, static_cast<uint8_t>(type->steprate));
            (void)out_fdc(iot, ioh, 6);
            (void)out_fdc(iot, ioh, NE7CMD_SEEK);
            (void)out_fdc(iot, ioh, static_cast<uint8_t>(fd->sc_drive));
            (void)out_fdc(iot, ioh, static_cast<uint8_t>(bp->b_resid * type->step));
            fd->sc_cylin = -1;
            fdc->sc_state = FDC_SEEK_WAIT;
            ++fd->sc_dk.dk_seek;
            disk_busy(&fd->sc_dk);
            callout_reset(&fdc->sc_timo_ch, 4 * hz, fdctimeout, fdc);
            return 1;
        case FDC_SEEK_WAIT:
            callout_stop(&fdc->sc_timo_ch);
            fdc->sc_state = FDC_SEEK_DONE;
            // Let the head settle before the transfer.
            callout_reset(&fdc->sc_intr_ch, hz / 50, fdcpseudointr, fdc);
            return 1;
        case FDC_SEEK_DONE: {
            disk_unbusy(&fd->sc_dk, 0);
            (void)out_fdc(iot, ioh, NE7CMD_SENSEI);
            int n = fdcresult(fdc);
            if (!fdc_seek_ended(fdc, n, bp->b_resid * type->step)) {
                error = true;
                break;
            }
            fd->sc_cylin = bp->b_resid;
            fdc->sc_state = FDC_DO_IO;
            continue;
        }
        case FDC_DO_IO: {
            bool format = (bp->b_flags & B_FORMAT) != 0;
            auto* finfo = format ? reinterpret_cast<fd_formb*>(bp->b_data) : nullptr;
            if (format) fd->sc_skip = FD_FORMB_HEADER;
            int sec = fd->sc_blkno % type->seccyl;
            int nblks = type->seccyl - sec;
            if (nblks > fd->sc_bcount / FD_BSIZE) nblks = fd->sc_bcount / FD_BSIZE;
            if (nblks > static_cast<int>(fdc->sc_maxiosize / FD_BSIZE)) nblks = static_cast<int>(fdc->sc_maxiosize / FD_BSIZE);
            fd->sc_nblks = nblks;
            fd->sc_nbytes = format ? bp->b_bcount : nblks * FD_BSIZE;
            int head = sec / type->sectrac;
            sec -= head * type->sectrac;
            bool read = (bp->b_flags & B_READ) != 0;
            // Buffers are kernel memory (raw transfers are mapped there), which the ISA DMA
            // tag maps or bounces below 16 MB.
            if (_isa_dmastart(fdc_dma(fdc), fdc->sc_drq, bp->b_data + fd->sc_skip, static_cast<uint32_t>(fd->sc_nbytes),
                              nullptr, (read ? DMAMODE_READ : 0) | DMAMODE_DEMAND, BUS_DMA_NOWAIT) != 0) {
                error = true;
                break;
            }
            bus_space_write_1(iot, fdc->sc_fdctlioh, 0, static_cast<uint8_t>(type->rate));
            uint8_t unit_head = static_cast<uint8_t>(head << 2 | fd->sc_drive);
            if (format) {
                if (out_fdc(iot, ioh, NE7CMD_FORMAT) < 0) {
                    _isa_dmaabort(fdc_dma(fdc), fdc->sc_drq);
                    fdc->sc_errors = 4;
                    error = true;
                    break;
                }
                (void)out_fdc(iot, ioh, unit_head);
                (void)out_fdc(iot, ioh, finfo->fd_formb_secshift);
                (void)out_fdc(iot, ioh, finfo->fd_formb_nsecs);
                (void)out_fdc(iot, ioh, finfo->fd_formb_gaplen);
                (void)out_fdc(iot, ioh, finfo->fd_formb_fillbyte);
            } else {
                (void)out_fdc(iot, ioh, read ? NE7CMD_READ : NE7CMD_WRITE);
                (void)out_fdc(iot, ioh, unit_head);
                (void)out_fdc(iot, ioh, static_cast<uint8_t>(fd->sc_cylin));
                (void)out_fdc(iot, ioh, static_cast<uint8_t>(head));
                (void)out_fdc(iot, ioh, static_cast<uint8_t>(sec + 1));
                (void)out_fdc(iot, ioh, static_cast<uint8_t>(type->secsize));
                (void)out_fdc(iot, ioh, static_cast<uint8_t>(type->sectrac));
                (void)out_fdc(iot, ioh, static_cast<uint8_t>(type->gap1));
                (void)out_fdc(iot, ioh, static_cast<uint8_t>(type->datalen));
            }
            fdc->sc_state = FDC_IO_DONE;
            disk_busy(&fd->sc_dk);
            callout_reset(&fdc->sc_timo_ch, 2 * hz, fdctimeout, fdc);
            return 1;
        }
        case FDC_IO_DONE: {
            callout_stop(&fdc->sc_timo_ch);
            disk_unbusy(&fd->sc_dk, fd->sc_nbytes);
            if (fdcresult(fdc) != 7 || (fdc->sc_status[0] & NE7_ST0_FAILED) != 0) {
                _isa_dmaabort(fdc_dma(fdc), fdc->sc_drq);
                error = true;
                break;
            }
            _isa_dmadone(fdc_dma(fdc), fdc->sc_drq);
            if (fdc->sc_errors != 0) {
                diskerr(bp, "fd", "soft error (corrected)", -1, fd->sc_skip / FD_BSIZE, nullptr);
                printf("\n");
                fdc->sc_errors = 0;
            }
            fd->sc_blkno += fd->sc_nblks;
            fd->sc_skip += fd->sc_nbytes;
            fd->sc_bcount -= fd->sc_nbytes;
            if (!(bp->b_flags & B_FORMAT) && fd->sc_bcount > 0) {
                bp->b_resid = fd->sc_blkno / type->seccyl;
                fdc->sc_state = FDC_DO_SEEK;
                continue;
            }
            fdfinish(fd, bp);
            continue;
        }
        case FDC_IO_TIMED_OUT:
            _isa_dmaabort(fdc_dma(fdc), fdc->sc_drq);
            error = true;
            break;
        case FDC_SEEK_TIMED_OUT:
        case FDC_RESET_TIMED_OUT:
        case FDC_RECAL_TIMED_OUT:
            error = true;
            break;
        case FDC_DO_RESET:
            fd_set_motor(fdc, true);
            delay(100);
            fd_set_motor(fdc, false);
            fdc->sc_state = FDC_RESET_DONE;
            callout_reset(&fdc->sc_timo_ch, hz / 2, fdctimeout, fdc);
            return 1;
        case FDC_RESET_DONE:
            callout_stop(&fdc->sc_timo_ch);
            // The reset leaves one interrupt status per drive to collect.
            for (int i = 0; i < 4; ++i) {
                (void)out_fdc(iot, ioh, NE7CMD_SENSEI);
                (void)fdcresult(fdc);
            }
            fdc->sc_state = FDC_DO_RECAL;
            continue;
        case FDC_DO_RECAL:
            (void)out_fdc(iot, ioh, NE7CMD_RECAL);
            (void)out_fdc(iot, ioh, static_cast<uint8_t>(fd->sc_drive));
            fdc->sc_state = FDC_RECAL_WAIT;
            callout_reset(&fdc->sc_timo_ch, 5 * hz, fdctimeout, fdc);
            return 1;
        case FDC_RECAL_WAIT:
            callout_stop(&fdc->sc_timo_ch);
            fdc->sc_state = FDC_RECAL_DONE;
            callout_reset(&fdc->sc_intr_ch, hz / 30, fdcpseudointr, fdc);
            return 1;
        case FDC_RECAL_DONE: {
            (void)out_fdc(iot, ioh, NE7CMD_SENSEI);
            int n = fdcresult(fdc);
            if (!fdc_seek_ended(fdc, n, 0)) {
                error = true;
                break;
            }
            fd->sc_cylin = 0;
            fdc->sc_state = FDC_DO_SEEK;
            continue;
        }
        default:
            fdcstatus(&fd->sc_dev, 0, "stray interrupt");
            return 1;
        }
        if (error) fdcretry(fdc);
    }
}

void fdcstatus(device* dv, int n, const char* s) {
    auto* fdc = reinterpret_cast<fdc_softc*>(dv->dev_parent);
    if (n == 0) {
        (void)out_fdc(fdc->sc_iot, fdc->sc_ioh, NE7CMD_SENSEI);
        (void)fdcresult(fdc);
        n = 2;
    }
    printf("%s: %s", dv->dev_name, s);
    char bits[64];
    switch (n) {
    case 2:
        printf(" (st0 %s cyl %d)\n", bitmask_snprintf(fdc->sc_status[0], NE7_ST0BITS, bits, sizeof bits),
               fdc->sc_status[1]);
        break;
    case 7:
        fdc_print_results(fdc);
        break;
    default:
        printf("\n");
        break;
    }
}

void fdctimeout(void* arg) {
    auto* fdc = static_cast<fdc_softc*>(arg);
    spl_guard s(IPL_BIO);
    fd_softc* fd = fdc->sc_drives.first;
    if (fd == nullptr) {
        fdc->sc_state = FDC_IDLE;
        return;
    }
    fdcstatus(&fd->sc_dev, 0, "timeout");
    if (fd->sc_q.first() != nullptr) ++fdc->sc_state;
    else fdc->sc_state = FDC_IDLE;
    (void)fdcintr(fdc);
}

void fdcpseudointr(void* arg) {
    spl_guard s(IPL_BIO);
    (void)fdcintr(arg);
}

void fd_motor_on(void* arg) {
    auto* fd = static_cast<fd_softc*>(arg);
    fdc_softc* fdc = fd_controller(fd);
    spl_guard s(IPL_BIO);
    fd->sc_flags &= ~FD_MOTOR_WAIT;
    if (fdc->sc_drives.first == fd && fdc->sc_state == FDC_MOTOR_WAIT) (void)fdcintr(fdc);
}

void fd_motor_off(void* arg) {
    auto* fd = static_cast<fd_softc*>(arg);
    spl_guard s(IPL_BIO);
    fd->sc_flags &= ~(FD_MOTOR | FD_MOTOR_WAIT);
    fd_set_motor(fd_controller(fd), false);
}

// Process context.
int fdopen(dev_t dev, int, int, proc*) {
    fd_softc* fd = fd_lookup(dev);
    if (fd == nullptr) return ENXIO;
    const fd_type* type = fd_dev_to_type(fd, dev);
    if (type == nullptr) return ENXIO;
    if ((fd->sc_flags & FD_OPEN) && memcmp(fd->sc_type, type, sizeof *type) != 0) return EBUSY;
    fd->sc_type_copy = *type;
    fd->sc_type = &fd->sc_type_copy;
    fd->sc_cylin = -1;
    fd->sc_flags |= FD_OPEN;
    return 0;
}

int fdclose(dev_t dev, int, int, proc*) {
    fd_softc* fd = fd_lookup(dev);
    if (fd == nullptr) return ENXIO;
    fd->sc_flags &= ~FD_OPEN;
    fd->sc_opts &= ~(FDOPT_NORETRY | FDOPT_SILENT);
    return 0;
}

int fdread(dev_t dev, uio* uio, int) { return physio(fdstrategy, nullptr, dev, B_READ, physio_clamp_size, uio); }
int fdwrite(dev_t dev, uio* uio, int) { return physio(fdstrategy, nullptr, dev, 0, physio_clamp_size, uio); }

int fdsize(dev_t) { return -1; }
int fddump(dev_t, daddr_t, void*, uint32_t) { return ENXIO; }

void fd_interleave_order(int n, int interleave, uint8_t* order) {
    uint8_t taken[FD_MAX_NSEC] = {};
    if (n <= 0) return;
    if (n > FD_MAX_NSEC) n = FD_MAX_NSEC;
    int j = 0;
    for (int i = 1; i <= n; ++i) {
        while (taken[j % n] != 0) ++j;
        taken[j % n] = static_cast<uint8_t>(i);
        j += interleave;
    }
    memcpy(order, taken, static_cast<size_t>(n));
}

namespace {
// IPL_BIO. Takes a format buffer whose wait timed out back from the controller: a queued one
// is ended, the one being served is ended after its transfer is stopped and the controller
// reset, so that the buffer is no longer the controller's when the caller frees it.
void fd_format_abort(fd_softc* fd, buf* bp) {
    spl_assert(IPL_BIO);
    if (bp->b_flags & B_DONE) return;
    fdc_softc* fdc = fd_controller(fd);
    if (fdc->sc_drives.first != fd || fd->sc_q.first() != bp) {
        buf_queue_remove(&fd->sc_q, bp);
        fd_finish_now(bp, EIO);
        return;
    }
    callout_stop(&fdc->sc_timo_ch);
    callout_stop(&fdc->sc_intr_ch);
    if (fdc->sc_state == FDC_IO_DONE) _isa_dmaabort(fdc_dma(fdc), fdc->sc_drq);
    bp->b_flags |= B_ERROR;
    bp->b_error = EIO;
    fdfinish(fd, bp);
    fd->sc_cylin = -1;
    if (fdc_has_work(fdc)) {
        // Further work starts from a fresh reset and recalibration.
        fdc->sc_state = FDC_DO_RESET;
        (void)fdcintr(fdc);
    } else {
        fd_set_motor(fdc, true);
        delay(100);
        fd_set_motor(fdc, false);
        (void)fdcintr(fdc);                // takes the drives without work off the queue
    }
}

// Process context; sleeps ("fdform") until the format request is done or timed out.
int fdformat(dev_t dev, fd_formb* finfo, proc* p) {
    fd_softc* fd = fd_lookup(dev);
    const fd_type* type = fd->sc_type;
    auto* bp = static_cast<buf*>(malloc(sizeof(buf), M_TEMP, M_NOWAIT | M_ZERO | M_CANFAIL));
    if (bp == nullptr) return ENOBUFS;
    bp->b_vnbufs.next = NOLIST;
    bp->b_flags = B_BUSY | B_PHYS | B_FORMAT;
    bp->b_proc = p;
    bp->b_dev = dev;
    bp->b_blkno = type->sectrac * (finfo->cyl * type->heads + finfo->head);
    bp->b_bcount = 4 * finfo->fd_formb_nsecs;
    bp->b_data = reinterpret_cast<char*>(finfo);
    fdstrategy(bp);
    int rv = 0;
    {
        spl_guard s(IPL_BIO);
        while (!(bp->b_flags & B_DONE)) {
            if (timed_sleep(bp, PRIBIO, "fdform", 20 * hz, nullptr) == EWOULDBLOCK) {
                rv = EIO;
                fd_format_abort(fd, bp);
                break;
            }
        }
    }
    if (rv == 0 && (bp->b_flags & B_ERROR)) rv = bp->b_error != 0 ? bp->b_error : EIO;
    free(bp, M_TEMP);
    return rv;
}

int fd_rate_code(int bps) {
    for (int i = 0; i < 3; ++i)
        if (FDC_RATES[i] == bps) return i;
    return -1;
}
}  // namespace

// Process context.
int fdioctl(dev_t dev, uint32_t cmd, void* data, int flag, proc* p) {
    fd_softc* fd = fd_lookup(dev);
    if (fd == nullptr) return ENXIO;
    fd_type* type = fd->sc_type;
    switch (cmd) {
    case DIOCGDINFO:
    case ODIOCGDINFO: {
        disklabel lab;
        cpu_disklabel cpulab;
        memset(&lab, 0, sizeof lab);
        memset(&cpulab, 0, sizeof cpulab);
        lab.d_secpercyl = static_cast<uint32_t>(type->seccyl);
        lab.d_type = 10;                   // floppy
        lab.d_secsize = FD_BSIZE;
        if (disklabel_read(dev, fdstrategy, &lab, &cpulab) != nullptr) return EINVAL;
        if (cmd == ODIOCGDINFO) {
            if (lab.d_npartitions > 8) return ENOTTY;
            memcpy(data, &lab, OLD_DISKLABEL_SIZE);
        } else {
            memcpy(data, &lab, sizeof lab);
        }
        return 0;
    }
    case DIOCWLABEL:
        return (flag & FWRITE) ? 0 : EBADF;
    case DIOCWDINFO:
    case ODIOCWDINFO: {
        if (!(flag & FWRITE)) return EBADF;
        disklabel lab, nlab;
        cpu_disklabel cpulab;
        memset(&lab, 0, sizeof lab);
        memset(&nlab, 0, sizeof nlab);
        memset(&cpulab, 0, sizeof cpulab);
        memcpy(&nlab, data, cmd == ODIOCWDINFO ? OLD_DISKLABEL_SIZE : sizeof nlab);
        int error = disklabel_set(&lab, &nlab, 0, &cpulab);
        if (error != 0) return error;
        return disklabel_write(dev, fdstrategy, &lab, &cpulab);
    }
    case FDIOCGETOPTS:
        *static_cast<int*>(data) = fd->sc_opts;
        return 0;
    case FDIOCSETOPTS:
        fd->sc_opts = *static_cast<int*>(data);
        return 0;
    case FDIOCGETFORMAT: {
        auto* fp = static_cast<fdformat_parms*>(data);
        if (type->rate < 0 || type->rate > 2) return EINVAL;
        fp->fdformat_version = FDFORMAT_VERSION;
        fp->nbps = 128 << type->secsize;
        fp->ncyl = type->cyls;
        fp->nspt = type->sectrac;
        fp->ntrk = type->heads;
        fp->stepspercyl = type->step;
        fp->gaplen = type->gap2;
        fp->fillbyte = type->fillbyte;
        fp->interleave = type->interleave;
        fp->xfer_rate = FDC_RATES[type->rate];
        return 0;
    }
    case FDIOCSETFORMAT: {
        if (!(flag & FWRITE)) return EBADF;
        auto* fp = static_cast<fdformat_parms*>(data);
        if (fp->fdformat_version != FDFORMAT_VERSION) return EINVAL;
        int code = -1;
        for (int i = 0; i <= 7; ++i)
            if (fp->nbps == 128 << i) code = i;
        int rate = fd_rate_code(fp->xfer_rate);
        // The cylinder a seek names is one command byte; a track holds 1 to 36 sectors.
        if (code < 0 || rate < 0 || fp->nspt < 1 || fp->nspt > FD_MAX_NSEC || fp->fillbyte < 0 ||
            fp->fillbyte > 0xff || fp->interleave < 0 || fp->interleave > 0xff || (fp->ntrk != 1 && fp->ntrk != 2) ||
            fp->ncyl < 1 || fp->stepspercyl < 1 || fp->stepspercyl > 2 || fp->ncyl * fp->stepspercyl > 256 ||
            fp->gaplen < 0 || fp->gaplen > 0xff)
            return EINVAL;
        type->sectrac = fp->nspt;
        type->heads = fp->ntrk;
        type->seccyl = fp->nspt * fp->ntrk;
        type->secsize = code;
        type->gap2 = fp->gaplen;
        type->cyls = fp->ncyl;
        type->size = static_cast<int>(static_cast<int64_t>(type->seccyl) * fp->ncyl * fp->nbps / FD_BSIZE);
        type->step = fp->stepspercyl;
        type->rate = rate;
        type->fillbyte = static_cast<uint8_t>(fp->fillbyte);
        type->interleave = static_cast<uint8_t>(fp->interleave);
        return 0;
    }
    case FDIOCFORMAT_TRACK: {
        if (!(flag & FWRITE)) return EBADF;
        auto* fc = static_cast<fdformat_cmd*>(data);
        if (fc->formatcmd_version != FDFORMAT_VERSION || fc->head < 0 || fc->head >= type->heads ||
            fc->cylinder < 0 || fc->cylinder >= type->cyls)
            return EINVAL;
        auto* fb = static_cast<fd_formb*>(malloc(sizeof(fd_formb), M_TEMP, M_NOWAIT | M_ZERO | M_CANFAIL));
        if (fb == nullptr) return ENOMEM;
        fb->cyl = fc->cylinder;
        fb->head = fc->head;
        fb->transfer_rate = type->rate;
        fb->fd_formb_secshift = static_cast<uint8_t>(type->secsize);
        fb->fd_formb_nsecs = static_cast<uint8_t>(type->sectrac);
        fb->fd_formb_gaplen = static_cast<uint8_t>(type->gap2);
        fb->fd_formb_fillbyte = type->fillbyte;
        uint8_t order[FD_MAX_NSEC];
        fd_interleave_order(type->sectrac, type->interleave, order);
        for (int i = 0; i < type->sectrac; ++i)
            fb->fd_formb_idfields[i] = {static_cast<uint8_t>(fc->cylinder), static_cast<uint8_t>(fc->head), order[i],
                                        static_cast<uint8_t>(type->secsize)};
        int error = fdformat(dev, fb, p);
        free(fb, M_TEMP);
        return error;
    }
    }
    return ENOTTY;
}

// Before the root mount from a floppy: waits for the operator. A console that gives no
// characters (none attached) ends the wait instead of spinning for good.
void fd_mountroot_hook(device*) {
    cnpollc(1);                            // before the prompt: no key typed after it is lost
    printf("Insert filesystem floppy and press return.");
    for (;;) {
        int c = cngetc();
        if (c == '\r' || c == '\n' || c == 0) {
            printf("\n");
            break;
        }
    }
    cnpollc(0);
}
