// The SCSI pass-through ioctls that the disk and CD drivers hand on for their raw partitions:
// an arbitrary command from a user program (through physio, so its memory is wired and
// mapped), the unit's bus address, and its debugging level.
//
// Rules:
// - The record list changes at IPL_BIO; the ioctl sleeps in physio and on "scistr".
// - A pass-through command is never retried nor interpreted by the sense rules: its status,
//   sense and residual go back in the user's request record; the ioctl's own error number
//   reports only refusals and transport failures.
// - Without write access (or the superuser) only commands that read are let through.
#include "arch/i386/intr.h"
#include "core/cred.h"
#include "core/file.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/physio.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/subr_autoconf.h"
#include "core/uio.h"
#include "dev/scsipi/scsipi_all.h"
#include "dev/scsipi/scsipiconf.h"
#include "fs/vfs/buf.h"
#include "sys/scsiio.h"

namespace {
struct scsipi_pt_request {
    list_link<scsipi_pt_request> link;
    buf bp;
    uio pt_uio;
    iovec iov;
    scsireq req;
    scsipi_periph* periph;
};
list_head<scsipi_pt_request, &scsipi_pt_request::link> pt_requests;

// The record of a pass-through request; the list is searched by its buffer's address.
scsipi_pt_request* pt_request_alloc() {
    auto* r = static_cast<scsipi_pt_request*>(malloc(sizeof(scsipi_pt_request), M_TEMP, M_ZERO));
    spl_guard s(IPL_BIO);
    pt_requests.insert_head(r);
    return r;
}

void pt_request_free(scsipi_pt_request* r) {
    {
        spl_guard s(IPL_BIO);
        decltype(pt_requests)::remove(r);
    }
    free(r, M_TEMP);
}

scsipi_pt_request* pt_request_find(buf* bp) {
    spl_guard s(IPL_BIO);
    for (scsipi_pt_request* r = pt_requests.first; r != nullptr; r = decltype(pt_requests)::next(r))
        if (&r->bp == bp) return r;
    return nullptr;
}

// Commands that only read from the unit, allowed on a descriptor opened read-only.
bool read_only_command(const scsireq& req) {
    if (req.cmdlen == 0 || (req.flags & SCCMD_WRITE)) return false;
    switch (req.cmd[0]) {
    case SCSI_INQUIRY:
    case SCSI_TEST_UNIT_READY:
    case SCSI_READ_CAPACITY:
    case SCSI_MODE_SENSE_6:
    case SCSI_MODE_SENSE_10:
    case SCSI_REQUEST_SENSE:
    case SCSI_READ_6:
    case SCSI_READ_10:
    case SCSI_READ_12:
    case SCSI_READ_TOC: return true;
    default: return false;
    }
}

bool superuser(proc* p) { return p != nullptr && superuser_check(p->p_cred->pc_ucred, &p->p_acflag) == 0; }
}  // namespace

// Process context; sleeps until the command is done.
void scsipi_user_strat(buf* bp) {
    scsipi_pt_request* r = pt_request_find(bp);
    int error = 0;
    if (r == nullptr) {
        printf("user_strat: No ioctl\n");
        error = 22;
    } else if (static_cast<int32_t>(r->req.datalen) != bp->b_bcount) {
        scsipi_printaddr(r->periph);
        printf("physio split the request.. cannot proceed\n");
        error = 5;
    } else if (r->req.timeout == 0) {
        error = 22;
    } else if (r->req.cmdlen > 16) {
        scsipi_printaddr(r->periph);
        printf("cmdlen too big\n");
        error = 14;
    } else {
        uint32_t flags = XFER_ASYNC | XFER_USERCMD;
        if (r->req.flags & SCCMD_READ) flags |= XFER_DATA_IN;
        if (r->req.flags & SCCMD_WRITE) flags |= XFER_DATA_OUT;
        if (r->req.flags & SCCMD_TARGET) flags |= XFER_PT_ADAPTER_0X20;
        if (r->req.flags & SCCMD_ESCAPE) flags |= XFER_PT_ADAPTER_0X10;
        int timeout = r->req.timeout > 0x7fffffffu ? 0x7fffffff : static_cast<int>(r->req.timeout);
        error = scsipi_command(r->periph, r->req.cmd, r->req.cmdlen, bp->b_data, bp->b_bcount, 0, timeout, bp,
                               flags);
        if (error == 0) {
            spl_guard s(IPL_BIO);
            while (!(bp->b_flags & B_DONE)) (void)timed_sleep(bp, PRIBIO, "scistr", 0, nullptr);
            return;
        }
        // The command path ended the buffer already when it failed to get a record.
        if (bp->b_flags & B_DONE) return;
    }
    spl_guard s(IPL_BIO);
    bp->b_flags |= B_ERROR;
    bp->b_error = error;
    biodone(bp);
}

// Completion context of the transfer (interrupt level or the completion thread).
void scsipi_user_done(scsipi_xfer* xs) {
    scsipi_pt_request* r = pt_request_find(xs->bp);
    scsipi_periph* periph = xs->periph;
    if (r == nullptr) {
        scsipi_printaddr(periph);
        printf("user_done: no request\n");
    } else {
        scsireq& req = r->req;
        req.retsts = SCCMD_OK;
        req.status = xs->scsi_status;
        auto copy_sense = [&](uint8_t used) {
            req.senselen_used = used;
            size_t n = req.senselen < sizeof xs->sense ? req.senselen : sizeof xs->sense;
            memcpy(req.sense, &xs->sense, n);
        };
        switch (xs->error) {
        case XERR_NONE:
            req.datalen_used = static_cast<uint32_t>(xs->data_len - xs->resid);
            req.retsts = SCCMD_OK;
            break;
        case XERR_SENSE:
            copy_sense(32);
            req.retsts = SCCMD_SENSE;
            break;
        case XERR_SHORTSENSE:
            copy_sense(4);
            req.retsts = SCCMD_UNKNOWN;
            break;
        case XERR_DRIVER_ERROR:
            scsipi_printaddr(periph);
            printf("passthrough: adapter inconsistency\n");
            req.retsts = SCCMD_UNKNOWN;
            break;
        case XERR_SELTIMEOUT:
        case XERR_TIMEOUT: req.retsts = SCCMD_TIMEOUT; break;
        case XERR_BUSY: req.retsts = SCCMD_BUSY; break;
        default:
            scsipi_printaddr(periph);
            printf("unknown error category %d from adapter\n", xs->error);
            req.retsts = SCCMD_UNKNOWN;
            break;
        }
    }
    if (xs->bp != nullptr) biodone(xs->bp);
    if (xs->control & XFER_ASYNC) {
        spl_guard s(IPL_BIO);
        scsipi_put_xs(xs);
    }
}

// Process context; may sleep.
int scsipi_do_ioctl(scsipi_periph* periph, uint32_t dev, uint32_t cmd, void* data, int flag, proc* p) {
    bool writable = (flag & FWRITE) != 0 || superuser(p);
    switch (cmd) {
    case SCIOCCOMMAND: {
        auto* ureq = static_cast<scsireq*>(data);
        if (!writable && !read_only_command(*ureq)) return 9;
        scsipi_pt_request* r = pt_request_alloc();
        r->req = *ureq;
        r->periph = periph;
        int error;
        if (r->req.datalen != 0) {
            r->iov.iov_base = reinterpret_cast<void*>(static_cast<uintptr_t>(r->req.databuf));
            r->iov.iov_len = r->req.datalen;
            r->pt_uio.uio_iov = &r->iov;
            r->pt_uio.uio_iovcnt = 1;
            r->pt_uio.uio_resid = r->req.datalen;
            r->pt_uio.uio_offset = 0;
            r->pt_uio.uio_segflg = UIO_USERSPACE;
            r->pt_uio.uio_rw = (r->req.flags & SCCMD_READ) ? UIO_READ : UIO_WRITE;
            r->pt_uio.uio_procp = p;
            error = physio(scsipi_user_strat, &r->bp, dev, (r->req.flags & SCCMD_READ) ? static_cast<int>(B_READ) : 0,
                           periph->channel->adapter->minphys, &r->pt_uio);
        } else {
            r->bp.b_flags = 0;
            r->bp.b_data = nullptr;
            r->bp.b_bcount = 0;
            r->bp.b_dev = dev;
            r->bp.b_proc = p;
            scsipi_user_strat(&r->bp);
            error = r->bp.b_error;
        }
        *ureq = r->req;
        pt_request_free(r);
        return error;
    }
    case SCIOCDEBUG:
        if (!writable) return 9;
        periph->debug_flags = *static_cast<int*>(data) & 0xf;
        return 0;
    case SCIOCIDENTIFY: {
        auto* sca = static_cast<scsi_addr*>(data);
        device* bus = periph->dev != nullptr ? periph->dev->dev_parent : nullptr;
        switch (periph->channel->bustype->bustype_type) {
        case SCSIPI_BUSTYPE_SCSI:
            sca->type = SCSIADDR_TYPE_SCSI;
            sca->scbus = bus != nullptr ? bus->dev_unit : 0;
            sca->target = periph->target;
            sca->lun = periph->lun;
            return 0;
        case SCSIPI_BUSTYPE_ATAPI:
            sca->type = SCSIADDR_TYPE_ATAPI;
            sca->scbus = bus != nullptr ? bus->dev_unit : 0;
            sca->target = periph->target;
            sca->lun = 0;
            return 0;
        default: return 6;
        }
    }
    case OSCIOCIDENTIFY: return 25;
    case SCIOCRESET:
    case SCIOCRECONFIG: return writable ? 22 : 9;
    default: return writable ? 25 : 9;
    }
}
