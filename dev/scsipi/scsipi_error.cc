// Error recovery of the SCSI/ATAPI mid-layer: fetching sense after a CHECK CONDITION, turning
// an adapter's result code and the sense into an error number or a retry, freezing and
// thawing units and channels, the adapters' asynchronous events (openings, transfer modes,
// bus resets) and the printing of a negotiated mode.
//
// Rules:
// - Everything here runs at IPL_BIO; the unit's timed thaw runs at the soft-clock level and,
//   with a completion thread, leaves the queue run to it so adapters are entered from a thread.
// - Freezes and thaws come in pairs: scsipi_done freezes one per error (one more for
//   XFER_FREEZE_PERIPH), scsipi_complete thaws one for an error or a requeue.
#include "dev/scsipi/scsipiconf.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/sleep.h"
#include "core/subr_autoconf.h"
#include "dev/scsipi/scsipi_all.h"

// A failed transfer is judged in two steps: scsipi_request_sense fills its sense and rewrites
// xs->error, and scsipi_map_error turns that code into 0, an error number or -3, which asks for
// the command to be sent again. Sense goes through the bus type to an interpreter that lets the
// unit's driver answer first. Freeze counts, openings and the pending-sense pointer are state
// shared with adapter events, so they are changed at IPL_BIO. The transfer-mode functions at the
// end store, convert and print what an adapter reports. This table is indexed by sense key, so its
// order is fixed.
const char* const scsipi_sense_key_names[16] = {
    "no sense", "soft error (corrected)", "not ready", "medium error", "non-media hardware failure",
    "illegal request", "unit attention", "readonly device", "no data found", "vendor unique",
    "copy aborted", "command aborted", "search returned equal", "volume overflow",
    "verify miscompare", "unknown error key",
};

namespace {
bool chan_thread_running(const scsipi_channel* chan) { return (chan->flags & CF_THREAD_ACTIVE) != 0; }
}  // namespace

// Process context or the completion thread; sleeps unless the failed transfer was polled.
void scsipi_request_sense(scsipi_xfer* xs) {
    scsipi_periph* periph = xs->periph;
    // XFER_REQSENSE is what lets async_reset find this command in the queue and keeps
    // scsipi_map_error from retrying it after a reset.
    uint32_t flags = XFER_REQSENSE | XFER_FREEZE_PERIPH | XFER_THAW_PERIPH | XFER_URGENT | XFER_DATA_IN;
    // If the failed transfer was polled, its issuer cannot sleep, so the sense command must be
    // polled as well.
    if (xs->control & XFER_POLL) flags |= XFER_POLL | XFER_NOSLEEP;
    {
        spl_guard s(IPL_BIO);
        periph->flags |= PF_SENSE;
    }
    uint8_t cmd[6] = {SCSI_REQUEST_SENSE, 0, 0, 0, sizeof(scsipi_sense_data), 0};
    // The sense lands directly in the failed transfer, which must stay allocated until this
    // returns. The retry count is 0.
    int error = scsipi_command(periph, cmd, sizeof cmd, &xs->sense, sizeof(scsipi_sense_data), 0, 1000,
                               nullptr, flags);
    {
        spl_guard s(IPL_BIO);
        periph->flags &= ~PF_SENSE;
        // Dropped before xs->error is set below, so a bus reset arriving later no longer
        // overwrites the outcome through this pointer.
        periph->awaiting_sense = nullptr;
    }
    switch (error) {
    case 0: xs->error = XERR_SENSE; break;
    // 4 is what scsipi_map_error returns for a sense command hit by a reset. The failed transfer
    // then counts as reset itself and can be repeated from its own retries.
    case 4: xs->error = XERR_RESET; break;
    case 5: xs->error = XERR_DRIVER_ERROR; break;
    default:
        xs->error = XERR_DRIVER_ERROR;
        scsipi_printaddr(periph);
        printf("request sense failed with error %d\n", error);
        break;
    }
}

// Busy, shortage, timeout and reset each use up one of xs->retries and fail once it is 0. A full
// queue, a requeue and a -3 from the sense interpreter leave the count alone.
int scsipi_map_error(scsipi_xfer* xs) {
    scsipi_periph* periph = xs->periph;
    scsipi_channel* chan = periph->channel;
    switch (xs->error) {
    case XERR_NONE: return 0;
    case XERR_SENSE:
    case XERR_SHORTSENSE: return chan->bustype->bustype_interpret_sense(xs);
    case XERR_DRIVER_ERROR:
        scsipi_printaddr(periph);
        printf("generic HBA error\n");
        return 5;
    case XERR_RESOURCE_SHORTAGE:
        scsipi_printaddr(periph);
        printf("adapter resource shortage\n");
        [[fallthrough]];
    case XERR_BUSY:
        // The first test is repeated because a resource shortage falls through to here and must
        // not shrink the openings on account of its status byte.
        if (xs->error == XERR_BUSY && xs->scsi_status == SCSI_QUEUE_FULL) {
            scsipi_max_openings mo{};
            // The new limit is one below the smaller of active and openings: 5 active of 8 gives
            // 4, 8 of 8 gives 7. One active gives 0, which is raised to 1 so that the unit can
            // still work.
            mo.mo_openings = periph->active < periph->openings ? periph->active - 1 : periph->openings - 1;
            if (mo.mo_openings <= 0) {
                scsipi_printaddr(periph);
                printf("QUEUE FULL resulted in 0 openings\n");
                mo.mo_openings = 1;
            }
            mo.mo_target = periph->target;
            mo.mo_lun = periph->lun;
            scsipi_async_event(chan, ASYNC_MAX_OPENINGS, &mo);
            return -3;
        }
        if (xs->retries == 0) return 16;
        --xs->retries;
        // A polled transfer cannot wait for a callout, and without a completion thread the pause
        // is also spent here, as a busy wait of one second.
        if ((xs->control & XFER_POLL) || !chan_thread_running(chan)) {
            delay(1000000);
        } else if (!callout_active(&periph->timer)) {
            // Several busy transfers share one freeze. A second freeze would restart the same
            // callout, which thaws just one, and the unit would stay frozen.
            scsipi_periph_freeze(periph, 1);
            callout_reset(&periph->timer, hz, scsipi_periph_timed_thaw, periph);
        }
        return -3;
    case XERR_SELTIMEOUT: return 5;
    case XERR_TIMEOUT:
        if (xs->retries == 0) return 5;
        --xs->retries;
        return -3;
    case XERR_RESET:
        // Handed to scsipi_request_sense instead of being retried: the reset concerns the transfer
        // that wanted the sense.
        if (xs->control & XFER_REQSENSE) return 4;
        if (xs->retries == 0) return 5;
        --xs->retries;
        return -3;
    case XERR_REQUEUE: return -3;
    default:
        scsipi_printaddr(periph);
        printf("invalid return code from adapter: %d\n", xs->error);
        return 5;
    }
}

namespace {
// The rest of a sense message: what the key's information means, then the additional bytes.
void print_sense_tail(const scsipi_xfer* xs, int key, uint32_t info, bool valid) {
    const scsipi_sense_data& s = xs->sense;
    if (valid) {
        switch (key) {
        case SKEY_NOT_READY:
        case SKEY_ILLEGAL_REQUEST:
        case SKEY_UNIT_ATTENTION:
        case SKEY_WRITE_PROTECT: break;
        case SKEY_BLANK_CHECK: printf(", requested size: %d (decimal)", static_cast<int>(info)); break;
        case SKEY_ABORTED_COMMAND:
            if (xs->retries != 0) printf(", retrying");
            printf(", cmd 0x%x, info 0x%x", xs->cmd[0], info);
            break;
        default: printf(", info = %d (decimal)", static_cast<int>(info)); break;
        }
    }
    if (s.extra_len != 0) {
        printf(", data =");
        const auto* bytes = reinterpret_cast<const uint8_t*>(&s);
        int n = s.extra_len;
        // extra_len comes from the device, so the loop is held to the bytes that follow the 8-byte
        // header. A claimed 255 still ends at the end of the structure.
        if (n > static_cast<int>(sizeof s) - 8) n = sizeof s - 8;
        for (int i = 0; i < n; ++i) printf(" %02x", bytes[8 + i]);
    }
    printf("\n");
}
}  // namespace

// The driver's error hook may settle the matter; -2 means it leaves the decision to the code
// below. There, a return inside the key switch is silent, while a break goes on to the message.
int scsipi_interpret_sense(scsipi_xfer* xs) {
    scsipi_periph* periph = xs->periph;
    if (periph->periphsw != nullptr && periph->periphsw->error != nullptr) {
        int error = periph->periphsw->error(xs);
        if (error != -2) return error;
    }
    const scsipi_sense_data& sense = xs->sense;
    bool valid = (sense.response_code & SSD_ERRCODE_VALID) != 0;
    bool removable = (periph->flags & PF_REMOVABLE) != 0;
    switch (sense.response_code & SSD_ERRCODE) {
    // A deferred error belongs to an earlier command, yet it is judged like a current one. This
    // line is printed whatever the silent flags say.
    case 0x71:
        scsipi_printaddr(periph);
        printf(" DEFERRED ERROR, key = 0x%x\n", sense.flags & SSD_KEY);
        [[fallthrough]];
    case 0x70: {
        uint32_t info = valid ? scsipi_be32(sense.info) : 0;
        int key = sense.flags & SSD_KEY;
        int error;
        switch (key) {
        case SKEY_NO_SENSE:
        case SKEY_RECOVERED_ERROR:
            // Success with the whole length still marked as left is taken as a full transfer: 512
            // of 512 left becomes 0, while 100 of 512 stays 100.
            if (xs->resid == xs->data_len && xs->data_len != 0) xs->resid = 0;
            error = 0;
            break;
        case SKEY_NOT_READY:
            // Cleared before the ignore flags are looked at, so the unit's state is right even
            // when the caller hears of no error.
            if (removable) periph->flags &= ~PF_MEDIA_LOADED;
            if (xs->control & XFER_IGNORE_NOT_READY) return 0;
            // 0x3a means that no medium is present, which gets its own number, 19, and its own
            // silent flag.
            if (sense.asc == 0x3a) {
                error = 19;
                if (xs->control & XFER_SILENT_NODEV) return error;
            } else {
                error = 5;
            }
            if (xs->control & XFER_SILENT) return error;
            break;
        case SKEY_ILLEGAL_REQUEST:
            if (xs->control & XFER_IGNORE_ILLEGAL_REQUEST) return 0;
            if ((xs->control & XFER_DISCOVERY) && sense.asc == 0x25 && sense.ascq == 0) return 22;
            if (xs->control & XFER_SILENT) return 5;
            error = 22;
            break;
        case SKEY_UNIT_ATTENTION:
            // A power-on or reset report is simply repeated. It comes before the next line so that
            // a mere reset does not mark the medium as unloaded.
            if (sense.asc == 0x29 && sense.ascq == 0) return -3;
            if (removable) periph->flags &= ~PF_MEDIA_LOADED;
            if ((xs->control & XFER_IGNORE_MEDIA_CHANGE) || !removable) return -3;
            if (xs->control & XFER_SILENT) return 5;
            error = 5;
            break;
        case SKEY_WRITE_PROTECT: error = 30; break;
        case SKEY_BLANK_CHECK:
        case SKEY_EQUAL: error = 0; break;
        case SKEY_ABORTED_COMMAND: error = -3; break;
        case SKEY_VOLUME_OVERFLOW: error = 28; break;
        default: error = 5; break;
        }
        // Recovered errors, blank checks and equal matches are printed too, although they return
        // 0.
        if (key != 0) {
            scsipi_printaddr(periph);
            printf("%s", scsipi_sense_key_names[key]);
            print_sense_tail(xs, key, info, valid);
        }
        return error;
    }
    case 0x00: return 0;
    // From here on the response code itself names the error, with no sense key to look at.
    case 0x04:
        if (removable) periph->flags &= ~PF_MEDIA_LOADED;
        return (xs->control & XFER_IGNORE_NOT_READY) ? 0 : 5;
    case 0x20: return (xs->control & XFER_IGNORE_ILLEGAL_REQUEST) ? 0 : 22;
    case 0x25: return 13;
    default:
        scsipi_printaddr(periph);
        printf("Sense Error Code 0x%x", sense.response_code & SSD_ERRCODE);
        if (valid) {
            // The block number has 21 bits over three bytes: segment 1, flags 2 and info[0] 3 give
            // 0x010203, or 66051.
            int blkno = (sense.segment & 0x1f) << 16 | sense.flags << 8 | sense.info[0];
            printf(" at block no. %d (decimal)", blkno);
        }
        printf("\n");
        return 5;
    }
}

void scsipi_periph_freeze(scsipi_periph* periph, int n) {
    spl_guard s(IPL_BIO);
    periph->freeze += n;
}

// This wakes a waiter but does not run the queue; that is left to the caller, as in
// scsipi_periph_timed_thaw. The count is not held at 0, so each thaw needs its freeze.
void scsipi_periph_thaw(scsipi_periph* periph, int n) {
    spl_guard s(IPL_BIO);
    periph->freeze -= n;
    if (periph->freeze == 0 && (periph->flags & PF_WAITING)) wakeup(periph);
}

// The unit's callout, at the soft-clock level.
void scsipi_periph_timed_thaw(void* arg) {
    auto* periph = static_cast<scsipi_periph*>(arg);
    scsipi_channel* chan = periph->channel;
    // Ends the callout's active state, so the next busy answer in scsipi_map_error can freeze the
    // unit and arm the timer again.
    callout_stop(&periph->timer);
    spl_guard s(IPL_BIO);
    scsipi_periph_thaw(periph, 1);
    if (chan->flags & CF_THREAD_ACTIVE) {
        chan->thread_requests |= CT_KICK;
        wakeup(&chan->complete);
    } else {
        s.restore();
        scsipi_run_queue(chan);
    }
}

void scsipi_channel_freeze(scsipi_channel* chan, int n) {
    spl_guard s(IPL_BIO);
    chan->freeze += n;
}

void scsipi_channel_thaw(scsipi_channel* chan, int n) {
    spl_guard s(IPL_BIO);
    chan->freeze -= n;
    // A surplus thaw is absorbed here, unlike for a unit, and still runs the queue.
    if (chan->freeze < 0) chan->freeze = 0;
    if (chan->freeze == 0) {
        // The level is given back first, so the queue run starts at the caller's level and not
        // under this guard.
        s.restore();
        scsipi_run_queue(chan);
    }
}

void scsipi_channel_timed_thaw(void* arg) { scsipi_channel_thaw(static_cast<scsipi_channel*>(arg), 1); }

namespace {
void async_max_openings(scsipi_channel* chan, const scsipi_max_openings* mo) {
    int lmin = mo->mo_lun, lmax = mo->mo_lun;
    if (mo->mo_lun == -1) {
        lmin = 0;
        lmax = chan->nluns - 1;
    }
    // The tag space bounds the openings of a unit.
    int want = mo->mo_openings > SCSIPI_MAX_OPENINGS ? SCSIPI_MAX_OPENINGS : mo->mo_openings;
    // Zero openings would leave the unit unable to send anything.
    if (want < 1) want = 1;
    for (int l = lmin; l <= lmax; ++l) {
        scsipi_periph* periph = scsipi_lookup_periph(chan, mo->mo_target, l);
        if (periph == nullptr) continue;
        // Shrinking applies to any unit, growing just to those with PF_GROW_OPENINGS. Without the
        // flag, a unit cut from 8 to 4 stays at 4 when a later event offers 8.
        if (want < periph->openings) periph->openings = want;
        else if (want > periph->openings && (periph->flags & PF_GROW_OPENINGS)) periph->openings = want;
    }
}

void async_xfer_mode(scsipi_channel* chan, const scsipi_xfer_mode* xm) {
    for (int l = 0; l < chan->nluns; ++l) {
        scsipi_periph* periph = scsipi_lookup_periph(chan, xm->xm_target, l);
        if (periph == nullptr) continue;
        // The event is for the whole target, but each lun keeps just the modes it can do itself.
        int mode = xm->xm_mode & periph->cap;
        int period = (mode & CAP_SYNC) ? xm->xm_period : 0;
        int offset = (mode & CAP_SYNC) ? xm->xm_offset : 0;
        // Worked out before the fields are overwritten. The first report is printed in any case,
        // later ones only on a change.
        bool announce = !(periph->flags & PF_MODE_VALID) || periph->mode != mode ||
                        periph->period != period || periph->offset != offset;
        periph->mode = mode;
        periph->period = period;
        periph->offset = offset;
        periph->flags |= PF_MODE_VALID;
        if (announce) scsipi_print_xfer_mode(periph);
    }
}

// A bus reset ends every REQUEST SENSE still queued: the asynchronous ones go to the thread,
// the synchronous ones are ended where their issuer sleeps. A transfer still waiting for its
// sense gets the reset too, and its unit no longer waits for that sense.
void async_reset(scsipi_channel* chan) {
    for (;;) {
        // The search restarts at the head each time, so no link of a removed and ended transfer is
        // followed.
        scsipi_xfer* xs = chan->queue.first;
        while (xs != nullptr && !(xs->control & XFER_REQSENSE)) xs = scsipi_xfer_list::next(xs);
        if (xs == nullptr) break;
        chan->queue.remove(xs);
        xs->error = XERR_RESET;
        scsipi_end_unsent(xs);
    }
    wakeup(&chan->complete);
    for (int t = 0; t < chan->ntargets; ++t) {
        if (t == chan->id) continue;
        for (int l = 0; l < chan->nluns; ++l) {
            scsipi_periph* periph = scsipi_lookup_periph(chan, t, l);
            if (periph == nullptr || periph->awaiting_sense == nullptr) continue;
            periph->awaiting_sense->error = XERR_RESET;
            periph->awaiting_sense = nullptr;
            periph->flags &= ~PF_SENSE;
        }
    }
}
}  // namespace

// Any level.
void scsipi_async_event(scsipi_channel* chan, scsipi_async_event_t event, void* arg) {
    // The event decides what arg must point to; for ASYNC_RESET it is not used.
    spl_guard s(IPL_BIO);
    switch (event) {
    case ASYNC_MAX_OPENINGS: async_max_openings(chan, static_cast<scsipi_max_openings*>(arg)); break;
    case ASYNC_XFER_MODE: async_xfer_mode(chan, static_cast<scsipi_xfer_mode*>(arg)); break;
    case ASYNC_RESET: async_reset(chan); break;
    }
}

// Process context; with `immediate` sends TEST UNIT READY and sleeps.
void scsipi_set_xfer_mode(scsipi_channel* chan, int target, int immediate) {
    scsipi_periph* periph = nullptr;
    // The first lun found stands for the whole target, and its capabilities are the mode asked
    // for.
    for (int l = 0; l < chan->nluns && periph == nullptr; ++l) periph = scsipi_lookup_periph(chan, target, l);
    if (periph == nullptr) return;
    scsipi_xfer_mode xm{target, periph->cap, 0, 0};
    {
        spl_guard s(IPL_BIO);
        chan->adapter->request(chan, REQ_SET_XFER_MODE, &xm);
    }
    // The result does not matter, hence the ignore flags. A unit with QUIRK_NO_TUR gets no command
    // at all.
    if (immediate)
        (void)scsipi_test_unit_ready(periph, XFER_DISCOVERY | XFER_IGNORE_ILLEGAL_REQUEST |
                                                 XFER_IGNORE_NOT_READY | XFER_IGNORE_MEDIA_CHANGE);
}

void scsipi_print_xfer_mode(scsipi_periph* periph) {
    if (!(periph->flags & PF_MODE_VALID)) return;
    printf("%s: ", periph->dev != nullptr ? periph->dev->dev_name : "probe");
    bool sync = (periph->mode & (CAP_SYNC | CAP_DT)) != 0;
    if (sync) {
        // The period is in tenths of a nanosecond: factor 12 gives 500, printed as 50.0ns.
        int p = scsipi_sync_factor_to_period(periph->period);
        printf("sync (%d.%dns offset %d)", p / 10, p % 10, periph->offset);
    } else {
        printf("async");
    }
    int width = 1;
    if (periph->mode & CAP_WIDE32) {
        printf(", 32-bit");
        width = 4;
    } else if (periph->mode & (CAP_WIDE16 | CAP_DT)) {
        printf(", 16-bit");
        width = 2;
    } else {
        printf(", 8-bit");
    }
    if (sync) {
        // Kilohertz times bytes per transfer gives KB/s. Factor 12 on a 16-bit bus is 20000 * 2 =
        // 40000, printed as 40.000MB/s.
        int r = scsipi_sync_factor_to_freq(periph->period) * width;
        if (r >= 1000) printf(" (%d.%03dMB/s)", r / 1000, r % 1000);
        else printf(" (%dKB/s)", r);
    }
    printf(" transfers");
    if (periph->mode & CAP_TAGGED) printf(", tagged queueing");
    printf("\n");
}

namespace {
struct sync_period { int factor, period; };   // period in tenths of a nanosecond
// These factors do not follow the rule of 4 ns per step. Periods must rise, since
// scsipi_sync_period_to_factor takes the first row that is long enough.
constexpr sync_period sync_periods[] = {{9, 125}, {10, 250}, {11, 303}, {12, 500}};
}  // namespace

int scsipi_sync_factor_to_period(int factor) {
    for (const auto& e : sync_periods)
        if (e.factor == factor) return e.period;
    return factor * 40;
}

int scsipi_sync_period_to_factor(int period) {
    // A period between two rows gets the slower one: 260 gives factor 11, whose period is 303.
    for (const auto& e : sync_periods)
        if (period <= e.period) return e.factor;
    return period / 40;
}

int scsipi_sync_factor_to_freq(int factor) {
    int period = scsipi_sync_factor_to_period(factor);
    // Factor 0 has period 0 and yields 0 here instead of a division by zero. Otherwise the result
    // is in kilohertz: factor 25 is 1000 tenths, so 10000.
    return period == 0 ? 0 : 10000000 / period;
}

static_assert(sizeof(scsipi_sense_key_names) / sizeof(scsipi_sense_key_names[0]) == 16);
