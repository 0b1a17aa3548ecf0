// I2O SCSI ports; see iopspvar.h.
#include "dev/storage/i2o/iopspvar.h"

#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/physio.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "dev/scsipi/scsiconf.h"
#include "fs/vfs/buf.h"
#include "sys/errno.h"

// Turns mid-layer SCSI transfers into I2O frames and the IOP's replies back into transfer results.
// Attaching registers an initiator, builds the map from (target, LUN) to TID and only then probes
// the bus. A request looks up its TID, takes a message wrapper, maps the data, arms the timer and
// posts; iopsp_intr, iopsp_timeout or the request's own failure path then releases the mapping and
// lowers sc_curqd. Once the port is attached, that count and the map pointer change at IPL_BIO,
// and a rescan rebuilds the map under the IOP's configuration lock.
constinit const cfattach iopsp_ca = {
    .ca_devsize = sizeof(iopsp_softc),
    .ca_match = iopsp_match,
    .ca_attach = iopsp_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
// Words 0-3 are the message header and contexts, word 4 the flags and CDB length, words 5-8 the
// CDB and word 9 the byte count; the scatter/gather list follows.
constexpr int SCB_FRAME_WORDS = 10;
constexpr int REPLY_SCSI_STATUS = 16, REPLY_HBA_STATUS = 17, REPLY_SENSE_LEN = 24, REPLY_SENSE = 28;
constexpr uint32_t IM_ABORT_SENT = IM_OWNER_BIT;   // the first time-out has passed
constexpr int DRAIN_SECONDS = 30;

// The largest transfer any attached port's frames hold as an unaligned page list.
int iopsp_maxxfer = IOP_MAX_XFER;

// The cast relies on the device being the first member of iop_softc, so that both share one
// address.
iop_softc* iop_of(iopsp_softc* sc) { return reinterpret_cast<iop_softc*>(sc->sc_dv.dev_parent); }

// The change indicator of the table the IOP holds now (a rescan reads it anew).
uint32_t lct_chgind(iop_softc* iop) { return iop->sc_lct != nullptr ? i2o_le32(iop->sc_lct + I2O_LCT_CHANGE) : 0; }

// Ends a transfer that has no reply to evaluate. The error must be set before scsipi_done hands
// the transfer back, and callers do not touch xs afterwards.
void end_xfer(scsipi_xfer* xs, int error) {
    xs->error = error;
    scsipi_done(xs);
}

// Codes without a case of their own are printed and become a driver error, so an unexpected status
// leaves a trace on the console.
int hba_error(iopsp_softc* sc, int hba) {
    switch (hba) {
    case 5:
    case 14:
    case 63: return XERR_BUSY;
    case 10: return XERR_SELTIMEOUT;
    case 8:
    case 11:
    case 56:
    case 57: return XERR_TIMEOUT;
    default:
        printf("%s: HBA status 0x%02x\n", sc->sc_dv.dev_name, hba);
        return XERR_DRIVER_ERROR;
    }
}

// IPL_BIO. The transfer's first time-out sends an abort for it; the second ends it.
void iopsp_timeout(void* arg) {
    auto* im = static_cast<iop_msg*>(arg);
    auto* xs = static_cast<scsipi_xfer*>(im->im_dvcontext);
    auto* sc = reinterpret_cast<iopsp_softc*>(xs->periph->channel->adapter->dev);
    iop_softc* iop = iop_of(sc);
    spl_guard s(IPL_BIO);
    if (!(im->im_flags & IM_ABORT_SENT)) {
        // The flag lives in the wrapper and tells the two expiries apart. With a time-out of 10000
        // ms the abort goes out after 10 s and the transfer ends after 20 s, unless a reply stops
        // the timer first.
        im->im_flags |= IM_ABORT_SENT;
        // The abort's own reply comes back on a wrapper without a transfer.
        if (iop_msg* am = iop_msg_alloc(iop, 0)) {
            am->im_dvcontext = nullptr;
            // Word 3 carries the abort's own context, so its reply finds am; word 5 names the
            // transfer to be aborted.
            uint32_t mb[6] = {i2o_msg_word0(6), i2o_msgfunc(sc->sc_ii.ii_tid, I2O_UTIL_ABORT), sc->sc_ii.ii_ictx,
                              am->im_tctx, 0, im->im_tctx};
            if (iop_post(iop, mb) != 0) iop_msg_free(iop, am);
        }
        // Rearmed even when no wrapper was free or the post failed, so the transfer still ends at
        // the next expiry.
        callout_reset(&xs->timer, iop_ms_to_ticks(xs->timeout), iopsp_timeout, im);
        return;
    }
    if (xs->data_len != 0) iop_msg_unmap(iop, im);
    iop_msg_free(iop, im);
    // Nothing is known of how much was moved, so all of it counts as not transferred.
    xs->resid = xs->data_len;
    if (--sc->sc_curqd <= sc->sc_adapter.openings) wakeup(&sc->sc_curqd);
    end_xfer(xs, XERR_TIMEOUT);
}
}  // namespace

// The limit is shared by all ports: once one port's frames hold less, transfers through the others
// are cut to that size too.
void iopsp_minphys(buf* bp) {
    if (bp->b_bcount > iopsp_maxxfer) bp->b_bcount = iopsp_maxxfer;
    physio_clamp_size(bp);
}

int iopsp_match(device* parent, cfdata*, void* aux) {
    auto* ia = static_cast<iop_attach_args*>(aux);
    auto* iop = reinterpret_cast<iop_softc*>(parent);
    if (ia->ia_class != I2O_CLASS_BUS_ADAPTER_PORT) return 0;
    uint8_t param[24];
    // Byte 8 of parameter group 0 tells the kind of port; iopsp_attach treats 0x10 as Fibre
    // Channel and 0x01 as parallel SCSI.
    if (iop_field_get(iop, ia->ia_tid, 0x0000, param, sizeof param, nullptr) != 0) return 0;
    return param[8] == 0x01 || param[8] == 0x10 ? 1 : 0;
}

void iopsp_attach(device* parent, device* self, void* aux) {
    auto* sc = reinterpret_cast<iopsp_softc*>(self);
    auto* iop = reinterpret_cast<iop_softc*>(parent);
    auto* ia = static_cast<iop_attach_args*>(aux);
    sc->sc_ii.ii_dv = self;
    sc->sc_ii.ii_intr = iopsp_intr;
    sc->sc_ii.ii_reconfig = iopsp_reconfig;
    sc->sc_ii.ii_adjqparam = iopsp_adjqparam;
    sc->sc_ii.ii_flags = 0;
    sc->sc_ii.ii_tid = static_cast<uint32_t>(ia->ia_tid);
    iop_initiator_register(iop, &sc->sc_ii);

    uint8_t param[36];
    if (iop_field_get(iop, ia->ia_tid, 0x0000, param, sizeof param, nullptr) != 0) {
        iop_initiator_unregister(iop, &sc->sc_ii);
        return;
    }
    // Must be read now, as the next iop_field_get reuses param for group 0x0200.
    bool fc = param[8] == 0x10;
    printf(": SCSI port");
    iop_print_ident(iop, ia->ia_tid);
    printf("\n");
    if (iop_field_get(iop, ia->ia_tid, 0x0200, param, sizeof param, nullptr) != 0) {
        iop_initiator_unregister(iop, &sc->sc_ii);
        return;
    }
    int limit = iop_max_xfer(iop, SCB_FRAME_WORDS);
    if (limit < iopsp_maxxfer) iopsp_maxxfer = limit;

    scsipi_adapter* a = &sc->sc_adapter;
    memset(a, 0, sizeof *a);
    a->dev = self;
    a->nchannels = 1;
    // One request at a time until iopsp_adjqparam grants the port its share.
    a->openings = 1;
    a->max_periph = 1;
    a->request = iopsp_scsipi_request;
    a->minphys = iopsp_minphys;
    a->ioctl = iopsp_scsipi_ioctl;
    scsipi_channel* ch = &sc->sc_channel;
    memset(ch, 0, sizeof *ch);
    ch->bustype = &scsi_bustype;
    ch->adapter = a;
    ch->channel = 0;
    ch->flags = CF_NO_SETTLE;
    ch->ntargets = fc ? 127 : param[27];
    ch->nluns = 8;
    ch->id = static_cast<int>(i2o_le32(param + 12));
    sc->sc_tidmap = nullptr;
    sc->sc_chgind = 0;
    sc->sc_curqd = 0;
    // The map has to exist before config_found: the probe sends its commands through
    // iopsp_scsipi_request, which answers a selection time-out for every target while there is no
    // map.
    if (iopsp_reconfig(self) != 0) {
        printf("%s: configure failed\n", sc->sc_dv.dev_name);
        iop_initiator_unregister(iop, &sc->sc_ii);
        return;
    }
    config_found(self, ch, scsiprint);
}

// Builds a complete new map beside the old one and swaps the pointers, so requests keep a usable
// map meanwhile and an allocation failure leaves the old one in force. Does nothing when the
// table's change indicator is the one the present map was built from. The null test forces the
// first build even if that indicator is 0.
int iopsp_reconfig(device* dv) {
    auto* sc = reinterpret_cast<iopsp_softc*>(dv);
    iop_softc* iop = iop_of(sc);
    uint32_t chgind = lct_chgind(iop);
    if (sc->sc_tidmap != nullptr && chgind == sc->sc_chgind) return 0;
    int ntargets = sc->sc_channel.ntargets;
    // Eight LUNs per target: 16 targets give 128 entries, and target 3, LUN 2 is entry 26. The
    // minimum of one target avoids a zero-sized allocation.
    uint32_t entries = static_cast<uint32_t>(ntargets > 0 ? ntargets : 1) * 8;
    auto* map = static_cast<uint16_t*>(malloc(entries * sizeof(uint16_t), M_DEVBUF, M_ZERO));
    if (map == nullptr) return ENOMEM;
    int bustid = static_cast<int>(sc->sc_ii.ii_tid);
    // Peripherals name their parent by TID. If a bus-adapter port in the table has this port as
    // its user, that entry's TID is the parent to look for; otherwise it is the port's own.
    for (int i = 0; i < iop->sc_nlctent; ++i)
        if (iop_lct_class(iop, i) == I2O_CLASS_BUS_ADAPTER_PORT && iop_lct_usertid(iop, i) == bustid) {
            bustid = iop_lct_tid(iop, i);
            break;
        }
    for (int i = 0; i < iop->sc_nlctent; ++i) {
        if (iop_lct_class(iop, i) != I2O_CLASS_SCSI_PERIPHERAL || iop_lct_parenttid(iop, i) != bustid) continue;
        int tid = iop_lct_tid(iop, i);
        uint8_t param[40];
        if (iop_field_get(iop, tid, 0x0000, param, sizeof param, nullptr) != 0) continue;
        uint32_t target = i2o_le32(param + 12);
        uint32_t lun = param[17];
        // The comparison is unsigned, so a huge target number from the IOP is rejected too and
        // cannot index outside the map.
        if (target >= static_cast<uint32_t>(ntargets) || lun >= 8) continue;
        // A peripheral that already has a user is marked as in use, and requests to it fail like
        // those to an empty slot.
        map[target * 8 + lun] =
            iop_lct_usertid(iop, i) == I2O_TID_NONE ? static_cast<uint16_t>(tid) : IOPSP_TID_INUSE;
    }
    uint16_t* old;
    {
        // Requests read the map at IPL_BIO, so none can be holding the old pointer when it is
        // freed below.
        spl_guard s(IPL_BIO);
        old = sc->sc_tidmap;
        sc->sc_tidmap = map;
    }
    if (old != nullptr) free(old, M_DEVBUF);
    sc->sc_chgind = chgind;
    return 0;
}

// Starts one transfer. Without polling it returns once the frame is posted, and iopsp_intr or
// iopsp_timeout finishes the work; with polling the transfer has ended by the time it returns.
void iopsp_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg) {
    if (req != REQ_RUN_XFER) return;
    auto* sc = reinterpret_cast<iopsp_softc*>(chan->adapter->dev);
    iop_softc* iop = iop_of(sc);
    auto* xs = static_cast<scsipi_xfer*>(arg);
    scsipi_periph* periph = xs->periph;
    int tid = 0;
    if (periph->target >= 0 && periph->target < chan->ntargets && periph->lun >= 0 && periph->lun < 8 &&
        sc->sc_tidmap != nullptr)
        tid = sc->sc_tidmap[periph->target * 8 + periph->lun];
    if (tid == 0 || tid == IOPSP_TID_INUSE) {
        end_xfer(xs, XERR_SELTIMEOUT);
        return;
    }
    // A reset needs no wrapper or timer here: iop_simple_cmd waits for the answer, at most 30000
    // ms, and the transfer ends at once.
    if (xs->control & XFER_RESET) {
        int rv = iop_simple_cmd(iop, tid, I2O_SCSI_DEVICE_RESET, sc->sc_ii.ii_ictx, true, 30000);
        end_xfer(xs, rv != 0 ? XERR_DRIVER_ERROR : XERR_NONE);
        return;
    }
    bool poll = (xs->control & XFER_POLL) != 0;
    // IM_POLL_INTR runs iopsp_intr for polled transfers as well, so results are evaluated in one
    // place; IM_NOSTATUS leaves judging the status to it.
    iop_msg* im = iop_msg_alloc(iop, poll ? IM_POLL | IM_POLL_INTR | IM_NOSTATUS : IM_POLL_INTR | IM_NOSTATUS);
    if (im == nullptr) {
        end_xfer(xs, XERR_RESOURCE_SHORTAGE);
        return;
    }
    im->im_dvcontext = xs;
    uint32_t mb[IOP_MAX_FRAME / 4] = {};
    mb[0] = i2o_msg_word0(SCB_FRAME_WORDS);
    mb[1] = i2o_msgfunc(static_cast<uint32_t>(tid), I2O_SCSI_SCB_EXEC);
    mb[2] = sc->sc_ii.ii_ictx;
    mb[3] = im->im_tctx;
    // Sixteen bytes fill words 5-8 exactly; a longer copy would run into the byte count in word 9.
    int cdblen = xs->cmd_len > 16 ? 16 : xs->cmd_len;
    // A 10-byte read with a simple tag ends up as 0x60a0000a: length 0x0a, the fixed bits,
    // 0x00800000 for the tag and, once the data is mapped, 0x40000000 for the direction.
    mb[4] = static_cast<uint32_t>(cdblen) | 0x20200000u;
    switch (xs->tag_type) {
    case MSG_SIMPLE_Q_TAG: mb[4] |= 0x00800000u; break;
    case MSG_HEAD_OF_Q_TAG: mb[4] |= 0x01000000u; break;
    case MSG_ORDERED_Q_TAG: mb[4] |= 0x01800000u; break;
    default: break;
    }
    memcpy(&mb[5], xs->cmd, static_cast<size_t>(cdblen));
    mb[9] = static_cast<uint32_t>(xs->data_len);
    if (xs->data_len != 0) {
        if (iop_msg_map_bio(iop, im, mb, xs->data, xs->data_len, (xs->control & XFER_DATA_OUT) != 0) != 0) {
            iop_msg_free(iop, im);
            end_xfer(xs, XERR_DRIVER_ERROR);
            return;
        }
        mb[4] |= (xs->control & XFER_DATA_IN) ? 0x40000000u : 0x80000000u;
    }
    // Held until return, so neither the reply nor the timer can be handled between counting,
    // arming and posting.
    spl_guard s(IPL_BIO);
    ++sc->sc_curqd;
    if (!poll) callout_reset(&xs->timer, iop_ms_to_ticks(xs->timeout), iopsp_timeout, im);
    int rv = iop_msg_post(iop, im, mb, xs->timeout);
    if (poll && rv == 0 && (im->im_flags & IM_REPLIED)) {
        // iopsp_intr has ended the transfer; the wrapper is ours to free.
        iop_msg_free(iop, im);
        scsipi_done(xs);
        return;
    }
    // From here the wrapper and the transfer belong to iopsp_intr or iopsp_timeout and must not be
    // touched.
    if (rv == 0 && !poll) return;
    // A failed post, or a poll that saw no reply, ends here: the timer, count, mapping and wrapper
    // are given back in place of the reply handler.
    if (!poll) callout_stop(&xs->timer);
    --sc->sc_curqd;
    if (xs->data_len != 0) iop_msg_unmap(iop, im);
    iop_msg_free(iop, im);
    xs->resid = xs->data_len;
    end_xfer(xs, rv == EBUSY ? XERR_TIMEOUT : XERR_DRIVER_ERROR);
}

void iopsp_intr(device* dv, iop_msg* im, void* reply) {
    auto* sc = reinterpret_cast<iopsp_softc*>(dv);
    iop_softc* iop = iop_of(sc);
    const auto* rb = static_cast<const uint8_t*>(reply);
    auto* xs = static_cast<scsipi_xfer*>(im->im_dvcontext);
    if (xs == nullptr) {                   // an abort's reply
        iop_msg_free(iop, im);
        return;
    }
    bool poll = (im->im_flags & IM_POLL) != 0;
    if (!poll) callout_stop(&xs->timer);
    // A transport failure carries no SCSI result, so the status and count bytes are not read.
    if (im->im_flags & IM_FAIL) {
        xs->error = XERR_DRIVER_ERROR;
        xs->resid = xs->data_len;
    } else {
        int hba = rb[REPLY_HBA_STATUS], st = rb[REPLY_SCSI_STATUS];
        // The adapter's status goes first; the SCSI status decides the error only when the adapter
        // reports none.
        if (hba != 0) {
            xs->error = hba_error(sc, hba);
        } else if (st == SCSI_CHECK) {
            // Sense only from within the reply the IOP wrote.
            uint32_t have = i2o_msg_words(i2o_le32(rb)) * 4;
            if (have > static_cast<uint32_t>(iop->sc_framesize)) have = static_cast<uint32_t>(iop->sc_framesize);
            uint32_t n = i2o_le32(rb + REPLY_SENSE_LEN);
            if (n > sizeof xs->sense) n = sizeof xs->sense;
            // The subtraction is guarded because a short reply would wrap it. A reply of 10 words
            // has 40 bytes, leaving room for 12 bytes of sense after offset 28, whatever length
            // the IOP claims.
            uint32_t room = have > REPLY_SENSE ? have - REPLY_SENSE : 0;
            if (n > room) n = room;
            memset(&xs->sense, 0, sizeof xs->sense);
            memcpy(&xs->sense, rb + REPLY_SENSE, n);
            xs->error = XERR_SENSE;
        } else if (st == 0x08 || st == SCSI_QUEUE_FULL) {
            xs->error = XERR_BUSY;
        } else if (st != 0) {
            xs->error = XERR_DRIVER_ERROR;
        } else {
            xs->error = XERR_NONE;
        }
        uint32_t moved = i2o_le32(rb + I2O_REPLY_XFERCOUNT);
        uint32_t len = static_cast<uint32_t>(xs->data_len);
        // With 512 of 4096 bytes moved the residue is 3584; a count above the request gives 0, not
        // a wrapped value.
        xs->resid = static_cast<int>(moved >= len ? 0 : len - moved);
        xs->scsi_status = static_cast<uint8_t>(st);
    }
    if (xs->data_len != 0) iop_msg_unmap(iop, im);
    // Wakes iopsp_adjqparam, which may be sleeping until the count falls to the new limit.
    if (--sc->sc_curqd <= sc->sc_adapter.openings) wakeup(&sc->sc_curqd);
    if (poll) return;                      // the poller frees the wrapper and ends the transfer
    iop_msg_free(iop, im);
    scsipi_done(xs);
}

int iopsp_scsipi_ioctl(scsipi_channel* chan, uint32_t cmd, void*, int, proc* p) {
    if (cmd != SCBUSIORESCAN) return ENOTTY;
    // Calls without a process, or from process 0, succeed without a rescan.
    if (p == nullptr || p->p_pid == 0) return 0;
    auto* sc = reinterpret_cast<iopsp_softc*>(chan->adapter->dev);
    // A probe of a bus the IOP's reconfiguration is attaching: that reconfiguration holds the
    // lock, has scanned the bus and keeps the map itself.
    lock* lk = &iop_of(sc)->sc_conflock;
    if (lock_status(lk) == LK_EXCLUSIVE && lk->lk_lockholder == p->p_pid) return 0;
    return iopsp_rescan(sc);
}

// Has the IOP scan the bus, waiting up to 300 s, then reads the table again and rebuilds the map,
// all under the configuration lock. May sleep, so it needs thread context.
int iopsp_rescan(iopsp_softc* sc) {
    iop_softc* iop = iop_of(sc);
    int rv = lockmgr(&iop->sc_conflock, LK_EXCLUSIVE, nullptr);
    if (rv != 0) return rv;
    iop_msg* im = iop_msg_alloc(iop, IM_WAIT);
    if (im == nullptr) {
        rv = EAGAIN;
    } else {
        uint32_t mb[4] = {i2o_msg_word0(4), i2o_msgfunc(sc->sc_ii.ii_tid, I2O_HBA_BUS_SCAN), sc->sc_ii.ii_ictx,
                          im->im_tctx};
        rv = iop_msg_post(iop, im, mb, 300000);
        iop_msg_free(iop, im);
    }
    if (rv != 0) printf("%s: bus rescan failed (error %d)\n", sc->sc_dv.dev_name, rv);
    // Done even after a failed scan, whose error is only printed; the caller gets the result of
    // reading the table and rebuilding the map.
    if ((rv = iop_lct_get(iop)) == 0) rv = iopsp_reconfig(&sc->sc_dv);
    (void)lockmgr(&iop->sc_conflock, LK_RELEASE, nullptr);
    return rv;
}

void iopsp_adjqparam(device* dv, int n) {
    auto* sc = reinterpret_cast<iopsp_softc*>(dv);
    spl_guard s(IPL_BIO);
    // The new limit is set before the drain, since completions compare the count with it. With 12
    // requests outstanding and n of 8, the wakeup comes when the count reaches 8; an n of 0 still
    // leaves one opening.
    sc->sc_adapter.openings = n > 0 ? n : 1;
    // At most 30 s: a port whose requests never come back must not hold up reconfiguration.
    if (sc->sc_curqd > sc->sc_adapter.openings)
        (void)timed_sleep(&sc->sc_curqd, PWAIT, "iopspdrn", DRAIN_SECONDS * hz, nullptr);
}
