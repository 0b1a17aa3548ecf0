// The Mylex controllers' channels as SCSI buses: the request entry, completions, transfer
// modes and the device table built by scanning; see mlyvar.h.
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/physio.h"
#include "core/sleep.h"
#include "dev/scsipi/scsipi_all.h"
#include "dev/storage/mly/mlyvar.h"
#include "fs/vfs/buf.h"
#include "sys/errno.h"

namespace {
// Presents physical channels and logical drives alike as SCSI targets, with a device table
// deciding which of them accept commands. A scan asks the controller about one target, and its
// completion rewrites that table entry, announces a changed transfer mode and wakes whoever waits.
// Requests from the SCSI layer are checked against the table, turned into command packets, and
// finished through one completion routine whether they were polled or interrupt driven. Table
// entries are shared with the event code, which sets rescan marks in them, so they are handled at
// IPL_BIO.
constexpr uint8_t SCAN_TIMEOUT = 30;       // seconds, in the packet
constexpr int SCAN_WAIT_SECONDS = 35;      // a scan's answer is due within its time-out
constexpr uint8_t INQUIRY = 0x12;

// A row of a lookup table; a code of -1 ends the table and holds the text for unlisted codes.
struct code_name {
    int code;
    const char* text;
};
constexpr code_name raid_levels[] = {
    {0x00, "RAID 0"}, {0x01, "RAID 1"}, {0x03, "RAID 3"}, {0x05, "RAID 5"}, {0x06, "RAID 6"},
    {0x07, "RAID 7"}, {0x08, "SPAN"}, {0x09, "RAID 3"}, {0x0b, "RAID 3"}, {0x0c, "SPAN"},
    {0x0d, "RAID 5"}, {0x0e, "RAID E"}, {0x0f, "PHYSICAL"}, {-1, "UNKNOWN"},
};
constexpr code_name device_states[] = {
    {0x08, "OFLN"}, {0x00, "UNCF"}, {0x01, "ONLN"}, {0x09, "CRIT"}, {0x03, "NORD"}, {0x21, "STBY"},
    {0x04, "MISS"}, {-1, "????"},
};

const char* describe(const code_name* t, int code) {
    for (; t->code != -1; ++t)
        if (t->code == code) return t->text;
    return t->text;
}

// Works because the device is the first field of mly_softc.
mly_softc* softc_of(scsipi_channel* chan) { return reinterpret_cast<mly_softc*>(chan->adapter->dev); }

// Also the number of the first logical channel: channels below it are physical buses, those from
// it upward hold logical drives, sixteen to a channel.
int phys_channels(mly_softc* sc) { return sc->mly_controllerinfo[MLY_CI_PHYS_CHANNELS]; }

// Packs milliseconds into six bits of count and two bits of unit, rounding down: 45000 gives 45
// seconds, 90000 gives 0x41 for one minute, 7200000 gives 0x82 for two hours. A negative time
// counts as 0.
uint8_t timeout_byte(int ms) {
    uint32_t t = ms < 0 ? 0 : static_cast<uint32_t>(ms);
    if (t <= 59999) return static_cast<uint8_t>(t / 1000);
    if (t <= 3599999) return static_cast<uint8_t>(t / 60000 | MLY_TIMEOUT_MINUTES);
    uint32_t h = t / 3600000;
    // Capped at 63, as a larger count would run into the unit bits.
    return static_cast<uint8_t>((h > 63 ? 63 : h) | MLY_TIMEOUT_HOURS);
}

// Translates the controller's status into a scsipi result. It serves as the callback for started
// requests and is called directly after a successful poll.
void scsipi_complete(mly_softc* sc, mly_ccb* mc) {
    auto* xs = static_cast<scsipi_xfer*>(mc->mc_private);
    xs->scsi_status = mc->mc_status;
    xs->resid = 0;
    mly_ccb_unmap(sc, mc);
    switch (mc->mc_status) {
    case 0: {
        xs->error = XERR_NONE;
        int chan = mc->mc_btl_channel, target = mc->mc_btl_target;
        // INQUIRY data of a logical drive gets its vendor, product and revision fields replaced,
        // so that the drive is listed with its RAID level and state. Those fields end at byte 36,
        // hence the minimum length.
        if (xs->cmd[0] == INQUIRY && (sc->mly_table[chan][target].mb_flags & MLY_BTL_LOGICAL) && xs->data_len >= 36) {
            spl_guard s(IPL_BIO);
            auto* inq = static_cast<char*>(xs->data);
            const mly_btl& b = sc->mly_table[chan][target];
            mly_padstr(inq + 8, "MYLEX", 8);
            mly_padstr(inq + 16, mly_describe_raid(b.mb_type), 16);
            mly_padstr(inq + 32, mly_describe_state(b.mb_state), 4);
        }
        break;
    }
    case SCSI_CHECK: {
        xs->error = XERR_SENSE;
        // The controller's count, bound to the sense area the packet offered.
        size_t n = mc->mc_sense < MLY_SENSE_MAX_SCSI ? mc->mc_sense : MLY_SENSE_MAX_SCSI;
        // The sense bytes copied may not fill the structure, so it is cleared first. They are read
        // from the packet, which must happen before the CCB is freed.
        memset(&xs->sense, 0, sizeof xs->sense);
        memcpy(&xs->sense, mc->mc_packet, n);
        break;
    }
    // Both statuses, busy and queue full, mean the target may accept the command later, so they
    // are reported as busy, not as a failure.
    case 0x08:
    case SCSI_QUEUE_FULL: xs->error = XERR_BUSY; break;
    default:
        printf("%s: unknown SCSI status 0x%x\n", mly_name(sc), mc->mc_status);
        xs->error = XERR_DRIVER_ERROR;
        break;
    }
    // Freed before scsipi_done, because that call may lead to the next request, which can then use
    // this CCB.
    mly_ccb_free(sc, mc);
    scsipi_done(xs);
}

// Completion of mly_scan_btl. It builds a fresh entry from the reply and replaces the old one,
// which also clears the scanning flag since the new entry never carries it. The reply buffer is
// released here.
void complete_rescan(mly_softc* sc, mly_ccb* mc) {
    mly_ccb_unmap(sc, mc);
    int chan = mc->mc_btl_channel, target = mc->mc_btl_target;
    auto* reply = static_cast<const uint8_t*>(mc->mc_data);
    // Protected is the starting assumption: a failed request, a reply of the wrong length or one
    // about another device leaves the target closed to commands.
    mly_btl nb{MLY_BTL_PROTECTED, 0, 0, 0, 0};
    if (mc->mc_status == 0) {
        int32_t resid = mc->mc_resid;
        // An impossible residual is taken as nothing received. With a length of 512, a residual of
        // 600 becomes 512, the received count 0, and the reply is refused below.
        if (resid < 0 || static_cast<uint32_t>(resid) > mc->mc_length) resid = static_cast<int32_t>(mc->mc_length);
        uint32_t got = mc->mc_length - static_cast<uint32_t>(resid);
        int phys = phys_channels(sc);
        // The length received tells which kind of reply this is: 256 bytes for a logical drive,
        // 512 for a physical device.
        if (got == MLY_LDEV_INFO_SIZE) {
            // The reply must name the drive that was asked for: with two physical channels,
            // channel 4 and target 3 mean drive 2 * 16 + 3 = 35.
            if (mly_le16(reply + 12) == (chan - phys) * MLY_MAX_TARGETS + target)
                nb = {MLY_BTL_LOGICAL | MLY_BTL_TQING, reply[4], reply[5], 0, 0};
        } else if (got == MLY_PDEV_INFO_SIZE) {
            if (reply[1] == chan && reply[2] == target) {
                // Type 15 is not from the reply; it is the table code that prints as "PHYSICAL".
                nb = {MLY_BTL_PHYSICAL, reply[6], 15, mly_le16(reply + 8), reply[7]};
                // State 0 is an unconfigured disk. A disk in another state, such as online or
                // standby, is kept from direct commands because the controller is using it.
                if (reply[6] != 0) nb.mb_flags |= MLY_BTL_PROTECTED;
                if (mly_le16(reply + 0x20) != 0) nb.mb_flags |= MLY_BTL_TQING;
            }
        } else {
            printf("%s: BTL rescan result invalid\n", mly_name(sc));
        }
    }
    mly_btl& b = sc->mly_table[chan][target];
    // The scanning and rescan bits are left out of the comparison, as they describe the scan and
    // not the device; counting them would make every scan look like a change.
    bool changed = (nb.mb_flags & ~MLY_BTL_RESCAN) != (b.mb_flags & ~(MLY_BTL_SCANNING | MLY_BTL_RESCAN)) ||
                   nb.mb_speed != b.mb_speed || nb.mb_width != b.mb_width;
    nb.mb_flags |= b.mb_flags & MLY_BTL_RESCAN;   // a mark made meanwhile stays
    b = nb;
    if (changed && (nb.mb_flags & MLY_BTL_PROTECTED) == 0) {
        scsipi_xfer_mode xm{};
        xm.xm_target = target;
        mly_get_xfer_mode(sc, chan, &xm);
    }
    // mly_scan_channel sleeps on this entry's address, so the wakeup has to follow the assignment
    // that cleared the scanning flag.
    wakeup(&b);
    free(mc->mc_data, M_DEVBUF);
    mly_ccb_free(sc, mc);
}
}  // namespace

const char* mly_describe_raid(int level) { return describe(raid_levels, level); }
const char* mly_describe_state(int state) { return describe(device_states, state); }

// Fills a fixed-width INQUIRY field: exactly len bytes and no terminating zero. "MYLEX" in a field
// of eight is followed by three spaces, and a longer text is cut.
void mly_padstr(char* dst, const char* src, int len) {
    int i = 0;
    for (; i < len && src[i] != 0; ++i) dst[i] = src[i];
    for (; i < len; ++i) dst[i] = ' ';
}

// Entry point for the SCSI layer. Transfer mode requests are answered from the device table, and
// requests other than these and commands are ignored.
void mly_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg) {
    mly_softc* sc = softc_of(chan);
    if (req == REQ_SET_XFER_MODE) {
        mly_get_xfer_mode(sc, chan->channel, static_cast<scsipi_xfer_mode*>(arg));
        return;
    }
    if (req != REQ_RUN_XFER) return;
    auto* xs = static_cast<scsipi_xfer*>(arg);
    int target = xs->periph->target;
    // The range checks must come before the table lookup in the same condition. A protected target
    // looks like an empty address to the SCSI layer.
    if (target >= MLY_MAX_TARGETS || chan->channel >= MLY_MAX_CHANNELS ||
        (sc->mly_table[chan->channel][target].mb_flags & MLY_BTL_PROTECTED)) {
        xs->error = XERR_SELTIMEOUT;
        scsipi_done(xs);
        return;
    }
    // The command has bytes 22 to 31 of the packet, and the scatter list starts at 32; the memcpy
    // below depends on this limit.
    if (scsipi_command_too_long(xs, MLY_SCSI_CDB_MAX)) return;
    mly_ccb* mc = nullptr;
    if (mly_ccb_alloc(sc, &mc) != 0) {
        xs->error = XERR_RESOURCE_SHORTAGE;
        scsipi_done(xs);
        return;
    }
    mc->mc_data = xs->data;
    mc->mc_length = static_cast<uint32_t>(xs->data_len);
    mc->mc_complete = scsipi_complete;
    mc->mc_private = xs;
    mc->mc_btl_channel = chan->channel;
    mc->mc_btl_target = target;
    uint8_t* pkt = mc->mc_packet;
    pkt[MLY_PKT_OPCODE] = MLY_OPCODE_SCSI;
    pkt[MLY_PKT_SIZE] = static_cast<uint8_t>(xs->data_len);
    pkt[MLY_PKT_SIZE + 1] = static_cast<uint8_t>(xs->data_len >> 8);
    pkt[MLY_PKT_SIZE + 2] = static_cast<uint8_t>(xs->data_len >> 16);
    pkt[MLY_PKT_SIZE + 3] = static_cast<uint8_t>(xs->data_len >> 24);
    pkt[MLY_PKT_ADDR] = static_cast<uint8_t>(xs->periph->lun);
    pkt[MLY_PKT_ADDR + 1] = static_cast<uint8_t>(target);
    pkt[MLY_PKT_ADDR + 2] = static_cast<uint8_t>(chan->channel);
    pkt[MLY_PKT_TIMEOUT] = timeout_byte(xs->timeout);
    pkt[MLY_PKT_MAXSENSE] = MLY_SENSE_MAX_SCSI;
    pkt[MLY_PKT_CDBLEN] = static_cast<uint8_t>(xs->cmd_len);
    memcpy(pkt + MLY_PKT_CDB, xs->cmd, static_cast<size_t>(xs->cmd_len));
    if (xs->data_len != 0) {
        mc->mc_flags |= xs->control & XFER_DATA_OUT ? MLY_CCB_DATAOUT : MLY_CCB_DATAIN;
        if (mly_ccb_map(sc, mc) != 0) {
            xs->error = XERR_DRIVER_ERROR;
            mly_ccb_free(sc, mc);
            scsipi_done(xs);
            return;
        }
    }
    if (xs->control & XFER_POLL) {
        // The completion is taken here, so the poll still sees the CCB it waits for.
        mc->mc_complete = nullptr;
        // Five seconds beyond the request's own time-out, so that the controller can give up first
        // and return the CCB normally.
        if (mly_ccb_poll(sc, mc, xs->timeout + 5000) == 0) {
            scsipi_complete(sc, mc);
            return;
        }
        xs->error = XERR_REQUEUE;
        // An abandoned CCB is still with the controller, so its mapping has to stay in place;
        // freeing it then leaves it off the free list until its slot comes back.
        if ((mc->mc_flags & MLY_CCB_ABANDONED) == 0) mly_ccb_unmap(sc, mc);
        mly_ccb_free(sc, mc);
        scsipi_done(xs);
        return;
    }
    mly_start(sc, mc);
}

// Fills the caller's record from the device table and announces it to the SCSI layer. What the
// caller asked for is overwritten, as the driver reports modes and does not negotiate them.
void mly_get_xfer_mode(mly_softc* sc, int chan, scsipi_xfer_mode* xm) {
    spl_guard s(IPL_BIO);
    // The mask keeps the index within the sixteen entries of the channel.
    const mly_btl& b = sc->mly_table[chan][xm->xm_target & (MLY_MAX_TARGETS - 1)];
    xm->xm_mode = 0;
    xm->xm_period = 0;
    xm->xm_offset = 0;
    if (b.mb_flags & MLY_BTL_PHYSICAL) {
        // A nonzero speed merely shows that the device runs synchronously; the period and offset
        // reported are fixed values.
        if (b.mb_speed != 0) {
            xm->xm_period = 12;
            xm->xm_offset = 8;
            xm->xm_mode |= CAP_SYNC;
        }
        if (b.mb_width == 16) xm->xm_mode |= CAP_WIDE16;
        else if (b.mb_width == 32) xm->xm_mode |= CAP_WIDE32;
    } else if (b.mb_flags & MLY_BTL_LOGICAL) {
        xm->xm_mode = CAP_SYNC | CAP_WIDE16;
        xm->xm_period = 12;
        xm->xm_offset = 8;
    }
    if (b.mb_flags & MLY_BTL_TQING) xm->xm_mode |= CAP_TAGGED;
    scsipi_async_event(&sc->mly_chans[chan], ASYNC_XFER_MODE, xm);
}

void mly_minphys(buf* bp) {
    // Matches the scatter list: 65536 bytes are 16 pages of 4096, and a buffer that starts inside
    // a page touches 17, the most segments a CCB can hold.
    if (bp->b_bcount > MLY_MAX_XFER) bp->b_bcount = MLY_MAX_XFER;
    physio_clamp_size(bp);
}

// The rescan runs to its end before the call returns and sleeps on the way, so it needs a process
// context.
int mly_scsipi_ioctl(scsipi_channel* chan, uint32_t cmd, void*, int, proc*) {
    if (cmd != MLY_SCSI_RESCAN) return ENOTTY;
    mly_scan_channel(softc_of(chan), chan->channel);
    return 0;
}

// Starts a scan of one target and returns; 0 means under way, and the outcome appears in the table
// when complete_rescan runs. A nonzero return means no completion will follow.
int mly_scan_btl(mly_softc* sc, int chan, int target) {
    mly_btl& b = sc->mly_table[chan][target];
    // The address of the adapter itself is not a device to ask about, so it is closed to commands.
    if (target == sc->mly_chans[chan].id) {
        b.mb_flags = MLY_BTL_PROTECTED;
        return EIO;
    }
    // One scan per entry at a time, since the flag cannot tell two completions apart.
    if (b.mb_flags & MLY_BTL_SCANNING) return EBUSY;
    mly_ccb* mc = nullptr;
    int rv = mly_ccb_alloc(sc, &mc);
    if (rv != 0) return rv;
    bool logical = chan >= phys_channels(sc);
    uint32_t len = logical ? MLY_LDEV_INFO_SIZE : MLY_PDEV_INFO_SIZE;
    // No sleeping here, as callers hold IPL_BIO. Once the request is started the buffer belongs to
    // complete_rescan.
    mc->mc_data = malloc(len, M_DEVBUF, M_NOWAIT | M_ZERO);
    if (mc->mc_data == nullptr) {
        mly_ccb_free(sc, mc);
        return ENOMEM;
    }
    mc->mc_length = len;
    mc->mc_flags |= MLY_CCB_DATAIN;
    mc->mc_complete = complete_rescan;
    mc->mc_btl_channel = chan;
    mc->mc_btl_target = target;
    uint8_t* pkt = mc->mc_packet;
    pkt[MLY_PKT_OPCODE] = MLY_OPCODE_IOCTL;
    pkt[MLY_PKT_TIMEOUT] = SCAN_TIMEOUT;
    // Clears what an earlier use left in the packet. It runs up to the packet's end, across the
    // scatter list, so it must come before mly_ccb_map.
    memset(pkt + MLY_PKT_PARAM, 0, MLY_PACKET_SIZE - MLY_PKT_PARAM);
    pkt[MLY_PKT_SIZE] = static_cast<uint8_t>(len);
    pkt[MLY_PKT_SIZE + 1] = static_cast<uint8_t>(len >> 8);
    pkt[MLY_PKT_SIZE + 2] = pkt[MLY_PKT_SIZE + 3] = 0;
    if (logical) {
        int ld = (chan - phys_channels(sc)) * MLY_MAX_TARGETS + target;
        pkt[MLY_PKT_SUBOP] = MLY_REQ_LDEV_INFO;
        pkt[MLY_PKT_ADDR] = static_cast<uint8_t>(ld);
        pkt[MLY_PKT_ADDR + 1] = static_cast<uint8_t>(ld >> 8);
        pkt[MLY_PKT_ADDR + 2] = 0;
    } else {
        pkt[MLY_PKT_SUBOP] = MLY_REQ_PDEV_INFO;
        pkt[MLY_PKT_ADDR] = 0;
        pkt[MLY_PKT_ADDR + 1] = static_cast<uint8_t>(target);
        pkt[MLY_PKT_ADDR + 2] = static_cast<uint8_t>(chan);
    }
    if ((rv = mly_ccb_map(sc, mc)) != 0) {
        free(mc->mc_data, M_DEVBUF);
        mly_ccb_free(sc, mc);
        return rv;
    }
    // Set before the start: the completion may come at once, and setting the flag after it would
    // leave the entry marked as scanning with nothing to clear it.
    b.mb_flags |= MLY_BTL_SCANNING;
    mly_start(sc, mc);
    return 0;
}

// Scans the targets one after another, waiting for each. Targets that cannot be scanned are passed
// over.
void mly_scan_channel(mly_softc* sc, int chan) {
    for (int target = 0; target < MLY_MAX_TARGETS; ++target) {
        // Held from the start of the scan until the sleep, so the completion cannot slip in
        // between the flag test and the sleep. It is dropped between targets.
        spl_guard s(IPL_BIO);
        if (mly_scan_btl(sc, chan, target) != 0) continue;
        mly_btl& b = sc->mly_table[chan][target];
        while (b.mb_flags & MLY_BTL_SCANNING)
            if (timed_sleep(&b, PRIBIO, "mlyscan", SCAN_WAIT_SECONDS * hz, nullptr) != 0) break;
    }
}
