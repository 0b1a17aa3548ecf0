// The SCSI and ATAPI bus types: how a command becomes a transfer on each kind of bus, how an
// ATAPI short sense (the ATA error register) is read, how a unit's address is printed, and
// the SCSI way of killing a unit's pending transfers.
//
// Rules:
// - The command operations run in the caller's context (process, completion thread, or the
//   interrupt level of a driver's asynchronous start); only a failed allocation raises the
//   level itself, to end the buffer.
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/subr_autoconf.h"
#include "dev/scsipi/scsipi_all.h"
#include "dev/scsipi/scsipiconf.h"
#include "fs/vfs/buf.h"

namespace {
// Ends the buffer of a command that got no transfer record.
int command_no_record(buf* bp, int error) {
    if (bp != nullptr) {
        spl_guard s(IPL_BIO);
        bp->b_flags |= B_ERROR;
        bp->b_error = error;
        biodone(bp);
    }
    return error;
}

int common_cmd(scsipi_periph* periph, const uint8_t* cmd, int cmdlen, int sendlen, void* data,
               int datalen, int retries, int timeout, buf* bp, uint32_t flags, bool scsi) {
    if (cmdlen < 1 || cmdlen > 16) return command_no_record(bp, 22);
    scsipi_xfer* xs = scsipi_get_xs(periph, flags);
    if (xs == nullptr) return command_no_record(bp, 12);
    memcpy(xs->cmd_store, cmd, static_cast<size_t>(cmdlen));   // the rest stays zero
    xs->cmd = xs->cmd_store;
    xs->cmd_len = sendlen;
    xs->data = data;
    xs->data_len = datalen;
    xs->retries = retries;
    xs->timeout = timeout;
    xs->bp = bp;
    // Units before SCSI-3 take the lun in the command too.
    if (scsi && periph->version <= 2 && sendlen > 1)
        xs->cmd_store[1] = static_cast<uint8_t>(xs->cmd_store[1] | ((periph->lun << 5) & 0xe0));
    int error = scsipi_execute_xs(xs);
    return error == -2 ? 0 : error;
}
}  // namespace

int scsi_scsipi_cmd(scsipi_periph* periph, const uint8_t* cmd, int cmdlen, void* data, int datalen,
                    int retries, int timeout, buf* bp, uint32_t flags) {
    return common_cmd(periph, cmd, cmdlen, cmdlen, data, datalen, retries, timeout, bp, flags, true);
}

// ATAPI packets are 12 bytes (16 with CAP_CMD16) whatever the command's length.
int atapi_scsipi_cmd(scsipi_periph* periph, const uint8_t* cmd, int cmdlen, void* data, int datalen,
                     int retries, int timeout, buf* bp, uint32_t flags) {
    int sendlen = (periph->cap & CAP_CMD16) ? 16 : 12;
    if (cmdlen > sendlen) return command_no_record(bp, 22);
    return common_cmd(periph, cmd, cmdlen, sendlen, data, datalen, retries, timeout, bp, flags, false);
}

void scsipi_printaddr(scsipi_periph* periph) { periph->channel->bustype->bustype_printaddr(periph); }

void scsi_print_addr(scsipi_periph* periph) {
    scsipi_channel* chan = periph->channel;
    printf("%s(%s:%d:%d:%d): ", periph->dev != nullptr ? periph->dev->dev_name : "probe",
           chan->adapter->dev->dev_name, chan->channel, periph->target, periph->lun);
}

void atapi_print_addr(scsipi_periph* periph) {
    scsipi_channel* chan = periph->channel;
    printf("%s(%s:%d:%d): ", periph->dev != nullptr ? periph->dev->dev_name : "probe",
           chan->adapter->dev->dev_name, chan->channel, periph->target);
}

int atapi_interpret_sense(scsipi_xfer* xs) {
    if (xs->error != XERR_SHORTSENSE) return scsipi_interpret_sense(xs);
    scsipi_periph* periph = xs->periph;
    if (periph->periphsw != nullptr && periph->periphsw->error != nullptr) {
        int error = periph->periphsw->error(xs);
        if (error != -2) return error;
    }
    uint32_t word;
    memcpy(&word, &xs->sense, sizeof word);
    uint8_t reg = xs->sense.response_code;
    bool removable = (periph->flags & PF_REMOVABLE) != 0;
    const char* msg = nullptr;
    int error = 5;
    switch (reg >> 4) {
    case 0:
        if (xs->resid == xs->data_len) xs->resid = 0;
        error = 0;
        if (reg & 0x1) {
            msg = "ATA illegal length indication";
            error = 5;
        }
        if (reg & 0x2) {
            msg = "ATA volume overflow";
            error = 28;
        }
        if (reg & 0x4) {
            msg = "ATA command aborted";
            error = -3;
        }
        break;
    case 1:
        if (xs->resid == xs->data_len) xs->resid = 0;
        msg = "soft error (corrected)";
        error = 0;
        break;
    case 2:
        if (removable) periph->flags &= ~PF_MEDIA_LOADED;
        if (xs->control & XFER_IGNORE_NOT_READY) return 0;
        if (xs->control & XFER_SILENT) return 5;
        msg = "not ready";
        break;
    case 3: msg = "medium error"; break;
    case 4: msg = "non-media hardware failure"; break;
    case 5:
        if (xs->control & XFER_IGNORE_ILLEGAL_REQUEST) return 0;
        if (xs->control & XFER_SILENT) return 5;
        msg = "illegal request";
        error = 22;
        break;
    case 6:
        if (removable) periph->flags &= ~PF_MEDIA_LOADED;
        if ((xs->control & XFER_IGNORE_MEDIA_CHANGE) || !removable) return -3;
        if (xs->control & XFER_SILENT) return 5;
        msg = "unit attention";
        break;
    case 7:
        msg = "readonly device";
        error = 30;
        break;
    case 11:
        msg = "command aborted";
        error = -3;
        break;
    default: break;
    }
    if (msg != nullptr) {
        scsipi_printaddr(periph);
        printf("%s\n", msg);
    } else if (error != 0) {
        scsipi_printaddr(periph);
        printf("unknown error code %d\n", static_cast<int>(word));
    }
    return error;
}

// IPL_BIO held by the caller or raised here. Ends every transfer of the unit still on the
// channel's wait queue, each exactly once: an ended transfer is done, and a done transfer is
// never picked again, though it stays listed until its issuer or completion releases it.
// Transfers the adapter holds are the adapter's to end.
void scsi_kill_pending(scsipi_periph* periph) {
    spl_guard s(IPL_BIO);
    for (;;) {
        scsipi_xfer* xs = periph->xfers.first;
        while (xs != nullptr && ((xs->status & XFER_DONE) || !scsipi_xfer_list::linked(xs)))
            xs = scsipi_periph_xfers::next(xs);
        if (xs == nullptr) break;
        periph->channel->queue.remove(xs);
        xs->error = XERR_DRIVER_ERROR;
        scsipi_end_unsent(xs);
    }
}

// Process context; sleeps until the unit has no transfer left.
void scsipi_kill_pending(scsipi_periph* periph) {
    periph->channel->bustype->bustype_kill_pending(periph);
    scsipi_wait_drain(periph);
}

constinit const scsipi_bustype scsi_bustype = {
    .bustype_type = SCSIPI_BUSTYPE_SCSI,
    .bustype_cmd = scsi_scsipi_cmd,
    .bustype_interpret_sense = scsipi_interpret_sense,
    .bustype_printaddr = scsi_print_addr,
    .bustype_kill_pending = scsi_kill_pending,
};
