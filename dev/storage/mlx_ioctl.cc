// The Mylex control device (character major 78) and the "mlxmonitor" thread: management
// requests, the event log, drive-state reports, background rebuilds and checks, channel
// pauses, and the expiry of commands the controller never finished. See mlxvar.h.
//
// Rules:
// - The ioctls and the thread run in process context and may sleep; queues change at IPL_BIO.
// - The control device is exclusive: one open at a time.
// - The periodic busy flags keep one request of each kind outstanding.
#include "arch/i386/user_access.h"
#include "core/cred.h"
#include "core/kern_clock.h"
#include "core/kern_kthread.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/sleep.h"
#include "dev/storage/mlxvar.h"
#include "sys/errno.h"

namespace {
// Spacing of the controller and drive enquiries. Rebuild status is not tied to it and is asked for
// on every pass of the thread.
constexpr int POLL_SECONDS = 10;
constexpr int DIRECT_CDB_SIZE = 88;        // the command block heading a direct SCSI buffer

// Indexed by the ascq byte of a drive-killed log entry, 0 to 12, so the order matters: 3 is a
// removed drive. eventlog_done checks the range, and a new entry needs its bound changed too. The
// array's address also serves as the monitor thread's sleep channel.
const char* const kill_reasons[] = {
    "because write recovery failed",
    "because of SCSI bus reset failure",
    "because of double check condition",
    "because it was removed",
    "because of gross error on SCSI chip",
    "because of bad tag returned from drive",
    "because of timeout on SCSI command",
    "because of reset SCSI command issued from system",
    "because busy or parity error count exceeded limit",
    "because of 'kill drive' command from system",
    "because of selection timeout",
    "due to SCSI phase sequence error",
    "due to unknown status",
};

// The minor number is the controller unit. Returns null for a unit out of range or an empty slot,
// so callers must test the result.
mlx_softc* unit_softc(dev_t dev) {
    uint32_t unit = dev_minor(dev);
    if (unit >= static_cast<uint32_t>(mlx_cd.cd_ndevs)) return nullptr;
    return reinterpret_cast<mlx_softc*>(mlx_cd.cd_devs[unit]);
}

void put_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
// The top byte is cast before the shift so that a value of 0x80 or more does not overflow a signed
// int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

const char* drive_name(mlx_softc* sc, int drive) {
    device* dv = sc->mlx_sysd[drive].ms_dv;
    return dv != nullptr ? dv->dev_name : "?";
}

void eventlog_poll(mlx_softc* sc);

// Handles one log entry, then either asks for the next or ends the chain. The chain runs until
// mlx_lastevent reaches mlx_currevent: starting at 100 with a current number of 103, it reads 100,
// 101 and 102 and then clears MLXF_EVENTLOG_BUSY.
void eventlog_done(mlx_ccb* mc) {
    auto* sc = reinterpret_cast<mlx_softc*>(mc->mc_mx_dv);
    auto* log = static_cast<uint8_t*>(mc->mc_mx_context);
    const char* name = sc->mlx_dv.dev_name;
    mlx_ccb_unload(sc, mc);
    // The cast keeps the counter at 16 bits, like the controller's sequence number, so 0xffff is
    // followed by 0.
    sc->mlx_lastevent = static_cast<uint16_t>(sc->mlx_lastevent + 1);
    if (mc->mc_status != 0) {
        printf("%s: error reading message log - %s\n", name, mlx_ccb_diagnose(mc));
        // Gives up on the remaining entries after a read error, which makes the test at the end
        // stop the chain instead of failing on each one.
        sc->mlx_lastevent = sc->mlx_currevent;
    } else if (log[0] != 0) {
        printf("%s: unknown log message type 0x%x\n", name, log[0]);
    } else {
        // Channel and target share a byte: 0x23 is channel 2, target 3.
        int chan = log[2] >> 4, targ = log[2] & 0xf;
        int key = log[8] & 0xf, asc = log[18], ascq = log[19];
        if (key == 9 && asc == 0x80)
            printf("%s: physical drive %d:%d killed %s\n", name, chan, targ,
                   ascq <= 12 ? kill_reasons[ascq] : "for unknown reason");
        if (key == 6 && asc == 0x29) printf("%s: physical drive %d:%d reset\n", name, chan, targ);
        // Prints entries with a sense key except not-ready with asc 4 and ascq 1 or 2, which is a
        // drive that is still becoming ready or needs a start command. Killed and reset drives
        // pass this test as well, so they get these details after their own line.
        if (key != 0 && !(key == 2 && asc == 4 && (ascq == 1 || ascq == 2))) {
            printf("%s: physical drive %d:%d error log: sense = %d asc = %x asq = %x\n", name, chan, targ, key, asc,
                   ascq);
            printf("%s:   info = %d:%d:%d:%d  csi = %d:%d:%d:%d\n", name, log[9], log[10], log[11], log[12], log[14],
                   log[15], log[16], log[17]);
        }
    }
    free(log, M_DEVBUF);
    // Released before the next poll, so a long chain keeps reusing blocks instead of holding more
    // of them.
    mlx_ccb_put(sc, mc);
    if (sc->mlx_lastevent == sc->mlx_currevent) sc->mlx_flags &= ~MLXF_EVENTLOG_BUSY;
    else eventlog_poll(sc);
}

// Requests the entry numbered mlx_lastevent. It is also called from completion handlers, so it
// must not sleep. Each failure path clears MLXF_EVENTLOG_BUSY; mlx_lastevent is unchanged, so the
// next controller enquiry that still sees a difference starts again at the same entry.
void eventlog_poll(mlx_softc* sc) {
    mlx_ccb* mc;
    if (mlx_ccb_get(sc, &mc, 1) != 0) {
        sc->mlx_flags &= ~MLXF_EVENTLOG_BUSY;
        return;
    }
    void* log = malloc(MLX_EVENTLOG_SIZE, M_DEVBUF, M_NOWAIT);
    if (log == nullptr || mlx_ccb_load(sc, mc, log, MLX_EVENTLOG_SIZE, MC_XFER_IN) != 0) {
        if (log != nullptr) free(log, M_DEVBUF);
        mlx_ccb_put(sc, mc);
        sc->mlx_flags &= ~MLXF_EVENTLOG_BUSY;
        return;
    }
    if (mc->mc_nsgent != 1) {
        printf("mlx_periodic_eventlog_poll: too many segs\n");
        mlx_ccb_unload(sc, mc);
        free(log, M_DEVBUF);
        mlx_ccb_put(sc, mc);
        sc->mlx_flags &= ~MLXF_EVENTLOG_BUSY;
        return;
    }
    mc->mc_mbox[0] = MLX_CMD_LOGOP;
    mc->mc_mbox[3] = 1;
    // The sequence number is sent low byte first: 0x1234 becomes 34 12.
    mc->mc_mbox[4] = static_cast<uint8_t>(sc->mlx_lastevent);
    mc->mc_mbox[5] = static_cast<uint8_t>(sc->mlx_lastevent >> 8);
    put_le32(&mc->mc_mbox[8], mc->mc_xfer_phys);
    mc->mc_mx_handler = eventlog_done;
    mc->mc_mx_context = log;
    mc->mc_mx_dv = &sc->mlx_dv;
    mlx_ccb_queue(sc, mc);
}

// An old-style enquiry rearranged into the newer layout, in place.
void enquiry_old_to_new(uint8_t* e) {
    uint8_t tmp[192];
    // The last field ends at 0x98 + 40 = 0xc0, which is 192 bytes, so the buffer must be at least
    // that large even though the old answer is shorter.
    memcpy(tmp, e, sizeof tmp);
    memcpy(&e[0x98], &tmp[0x36], 40);
    const int from[] = {0x34, 0x32, 0x2e, 0x2c, 0x2b, 0x2a, 0x29, 0x28, 0x26};
    const int to[] = {0x96, 0x94, 0x90, 0x8c, 0x8b, 0x8a, 0x89, 0x88, 0x86};
    // Moves single bytes by table; the byte at 0x34, for instance, lands at 0x96.
    for (int i = 0; i < 9; ++i) e[to[i]] = tmp[from[i]];
    e[0x84] = tmp[0x24];
    e[0x85] = tmp[0x25];
    e[0x97] = 0;
    e[0x8e] = e[0x8f] = 0;
    // Clears the range where the old fields stood, up to the first rearranged byte at 0x84, so
    // stale bytes are not read as newer fields.
    memset(&e[0x24], 0, 0x84 - 0x24);
}

// Completion for both periodic enquiries, told apart by the opcode left in the mailbox. On success
// and failure alike it clears the matching busy flag and releases buffer and block, so one failed
// enquiry does not stop later ones.
void enquiry_done(mlx_ccb* mc) {
    auto* sc = reinterpret_cast<mlx_softc*>(mc->mc_mx_dv);
    auto* area = static_cast<uint8_t*>(mc->mc_mx_context);
    const char* name = sc->mlx_dv.dev_name;
    int cmd = mc->mc_mbox[0];
    if (mc->mc_status != 0) {
        printf("%s: periodic enquiry failed - %s\n", name, mlx_ccb_diagnose(mc));
    } else if (cmd == MLX_CMD_ENQUIRY_OLD || cmd == MLX_CMD_ENQUIRY) {
        if (cmd == MLX_CMD_ENQUIRY_OLD) enquiry_old_to_new(area);
        uint16_t seq = static_cast<uint16_t>(area[MLX_ENQ_EVENTSEQ] | area[MLX_ENQ_EVENTSEQ + 1] << 8);
        // The first answer only sets the starting point. Later a different number starts the log
        // chain, unless one is running; in that case the difference is picked up by a later
        // enquiry.
        if (!sc->mlx_currevent_set) {
            sc->mlx_currevent = sc->mlx_lastevent = seq;
            sc->mlx_currevent_set = true;
        } else if (seq != sc->mlx_lastevent && (sc->mlx_flags & MLXF_EVENTLOG_BUSY) == 0) {
            sc->mlx_currevent = seq;
            sc->mlx_flags |= MLXF_EVENTLOG_BUSY;
            eventlog_poll(sc);
        }
    } else if (cmd == MLX_CMD_ENQSYSDRIVE && (sc->mlx_flags & MLXF_RESCANNING) == 0) {
        for (int i = 0; i < sc->mlx_numsysdrives; ++i) {
            uint16_t state = area[8 * i + 4];
            mlx_sysdrive* ms = &sc->mlx_sysd[i];
            // Each drive has an 8-byte entry with its state in byte 4, the layout mlx_configure
            // reads. Only a change is reported, so a drive that stays critical is not announced
            // every 10 seconds.
            if (state == ms->ms_state) continue;
            const char* text = state == MLX_SYSD_ONLINE     ? "online"
                               : state == MLX_SYSD_CRITICAL ? "critical"
                               : state == MLX_SYSD_OFFLINE  ? "offline"
                                                            : "unknown";
            printf("%s: unit %d %s\n", name, i, text);
            ms->ms_state = state;
        }
    }
    sc->mlx_flags &= ~(cmd == MLX_CMD_ENQSYSDRIVE ? MLXF_PERIODIC_DRIVE : MLXF_PERIODIC_CTLR);
    mlx_ccb_unload(sc, mc);
    free(area, M_DEVBUF);
    mlx_ccb_put(sc, mc);
}

// Keeps mlx_bg in step with the controller. Status 0 brings three words, the code, size and
// remaining count that MLX_REBUILDSTAT reports. Status 0x0105 is taken as nothing running, and
// other errors leave the recorded state alone.
void rebuild_status_done(mlx_ccb* mc) {
    auto* sc = reinterpret_cast<mlx_softc*>(mc->mc_mx_dv);
    auto* area = static_cast<uint8_t*>(mc->mc_mx_context);
    const char* name = sc->mlx_dv.dev_name;
    mlx_ccb_unload(sc, mc);
    if (mc->mc_status == 0) {
        for (int i = 0; i < 3; ++i) sc->mlx_rebuildstat[i] = le32(area + 4 * i);
        // Progress without a recorded request means the work was not started through the ioctls
        // here, so it is noted as spontaneous.
        if (sc->mlx_bg == MLX_BG_NONE) {
            sc->mlx_bg = MLX_BG_SPONTANEOUS;
            printf("%s: background check/rebuild started\n", name);
        }
    } else if (mc->mc_status == 0x0105) {
        const char* what = nullptr;
        if (sc->mlx_bg == MLX_BG_CHECK) what = "consistency check";
        else if (sc->mlx_bg == MLX_BG_REBUILD) what = "drive rebuild";
        else if ((sc->mlx_rebuildstat[0] & 0xffff) != 0xffff) what = "background check/rebuild";
        if (what != nullptr) printf("%s: %s completed\n", name, what);
        sc->mlx_bg = MLX_BG_NONE;
        sc->mlx_rebuildstat[0] = 0xffff;
    }
    free(area, M_DEVBUF);
    mlx_ccb_put(sc, mc);
    sc->mlx_flags &= ~MLXF_PERIODIC_REBUILD;
}

// Completion for stop and start channel commands. They carry no data, so there is no unload, and
// the channel is read back from the low nibble of mailbox byte 2.
void pause_done(mlx_ccb* mc) {
    auto* sc = reinterpret_cast<mlx_softc*>(mc->mc_mx_dv);
    const char* name = sc->mlx_dv.dev_name;
    int chan = mc->mc_mbox[2] & 0xf;
    bool pausing = mc->mc_mbox[0] == MLX_CMD_STOPCHANNEL;
    if (mc->mc_status != 0)
        printf("%s: %s command failed - %s\n", name, pausing ? "pause" : "resume", mlx_ccb_diagnose(mc));
    else if (pausing)
        printf("%s: channel %d pausing for %ld seconds\n", name, chan,
               static_cast<long>(sc->mlx_pause_howlong - mlx_now()));
    else
        printf("%s: channel %d resuming\n", name, chan);
    mlx_ccb_put(sc, mc);
}

// One thread serves all controllers and skips those not initialised. No wakeup is sent to its
// channel, so it runs about once a second by timeout.
void mlx_periodic_thread(void*) {
    for (;;) {
        for (int i = 0; i < mlx_cd.cd_ndevs; ++i) {
            auto* sc = reinterpret_cast<mlx_softc*>(mlx_cd.cd_devs[i]);
            if (sc != nullptr && (sc->mlx_flags & MLXF_INITOK)) mlx_periodic_work(sc);
        }
        (void)timed_sleep(&kill_reasons, PWAIT, "mlxzzz", hz, nullptr);
    }
}
}  // namespace

void mlx_periodic_create(void*) {
    int rv = kthread_create_named(mlx_periodic_thread, nullptr, nullptr, "mlxmonitor");
    if (rv != 0) printf("mlx_periodic_create: unable to create thread (%d)\n", rv);
}

// Stops or restarts the channels in mlx_pause_which. A non-zero mlx_pause_when selects stop, so
// mlx_periodic_work must clear that field after this call and not before.
void mlx_pause_channels(mlx_softc* sc) {
    int32_t now = mlx_now();
    int cmd, n = 0;
    if (sc->mlx_pause_when != 0) {
        cmd = MLX_CMD_STOPCHANNEL;
        // The duration is sent in units of 30 seconds, with 5 seconds of slack before rounding
        // down: 60 seconds left gives 65 / 30 = 2. It must fit in four bits, hence the cap at 15.
        n = (sc->mlx_pause_howlong - now + 5) / 30;
        if (n >= 16) {
            sc->mlx_pause_howlong = now + 445;
            n = 15;
        }
    } else {
        cmd = MLX_CMD_STARTCHANNEL;
    }
    int nchan = sc->mlx_enq2[MLX_E2_NCHAN];
    for (int chan = 0; chan < nchan && chan < 32; ++chan) {
        if ((sc->mlx_pause_which & (1u << chan)) == 0) continue;
        mlx_ccb* mc;
        if (mlx_ccb_get(sc, &mc, 1) != 0) {
            printf("%s: %s failed for channel %d\n", sc->mlx_dv.dev_name, cmd == MLX_CMD_STOPCHANNEL ? "pause" : "resume",
                   chan);
            // One channel without a command block does not keep the others from being handled.
            continue;
        }
        mc->mc_mbox[0] = static_cast<uint8_t>(cmd);
        // Channel in the low nibble, duration in the high one: channel 2 for two units is 0x22.
        // For a restart n is 0.
        mc->mc_mbox[2] = static_cast<uint8_t>(chan | n << 4);
        mc->mc_mx_handler = pause_done;
        mc->mc_mx_dv = &sc->mlx_dv;
        mlx_ccb_queue(sc, mc);
    }
}

// One pass over a controller, made in thread context because the enquiries may sleep for memory.
// It moves a requested pause along, sends the enquiries that are due and not outstanding, and
// expires overdue commands.
void mlx_periodic_work(mlx_softc* sc) {
    int32_t now = mlx_now();
    bool poll = true;
    // The pause has three states. Both fields set means scheduled, mlx_pause_which alone means
    // running until mlx_pause_howlong, and mlx_pause_which at 0 means none. The pass that starts
    // or ends a pause skips the 10-second enquiries.
    if (sc->mlx_pause_which != 0 && sc->mlx_pause_when != 0 && sc->mlx_pause_when <= now) {
        mlx_pause_channels(sc);
        sc->mlx_pause_when = 0;
        poll = false;
    } else if (sc->mlx_pause_which != 0 && sc->mlx_pause_when == 0 && sc->mlx_pause_howlong <= now) {
        mlx_pause_channels(sc);
        sc->mlx_pause_which = 0;
        poll = false;
    }
    if (poll && now - sc->mlx_lastpoll >= POLL_SECONDS) {
        sc->mlx_lastpoll = now;
        if ((sc->mlx_flags & MLXF_PERIODIC_CTLR) == 0) {
            // Set before the enquiry is sent, because its handler may run and clear the flag
            // before mlx_enquire returns. A null return means no handler will run, so the flag is
            // then cleared here.
            sc->mlx_flags |= MLXF_PERIODIC_CTLR;
            bool old = sc->mlx_iftype == 2;
            // The old answer is rearranged in place into the newer, larger layout.
            if (mlx_enquire(sc, old ? MLX_CMD_ENQUIRY_OLD : MLX_CMD_ENQUIRY, MLX_ENQUIRY_SIZE, enquiry_done, 1) == nullptr)
                sc->mlx_flags &= ~MLXF_PERIODIC_CTLR;
        }
        if ((sc->mlx_flags & MLXF_PERIODIC_DRIVE) == 0) {
            sc->mlx_flags |= MLXF_PERIODIC_DRIVE;
            if (mlx_enquire(sc, MLX_CMD_ENQSYSDRIVE, MLX_SYSDRIVE_SIZE, enquiry_done, 1) == nullptr)
                sc->mlx_flags &= ~MLXF_PERIODIC_DRIVE;
        }
    }
    if ((sc->mlx_flags & MLXF_PERIODIC_REBUILD) == 0) {
        sc->mlx_flags |= MLXF_PERIODIC_REBUILD;
        if (mlx_enquire(sc, MLX_CMD_REBUILDSTAT, MLX_REBUILDSTAT_SIZE, rebuild_status_done, 1) == nullptr)
            sc->mlx_flags &= ~MLXF_PERIODIC_REBUILD;
    }
    // Commands past their expiry end with a software time-out; their blocks stay out until
    // the controller returns them.
    spl_guard s(IPL_BIO);
    while (mlx_ccb* mc = sc->mlx_ccb_busy) {
        // The list is ordered by posting time with an equal allowance for every command, so the
        // first block not yet due ends the scan.
        if (mc->mc_expiry > now) break;
        sc->mlx_ccb_busy = mc->mc_next;
        if (sc->mlx_ccb_busy != nullptr) sc->mlx_ccb_busy->mc_prev = nullptr;
        else sc->mlx_ccb_busy_tail = nullptr;
        mc->mc_next = mc->mc_prev = nullptr;
        // Written before the handler or sleeper sees the block. It also tells mlx_intr_work, if
        // the completion arrives late, that the command has already ended and is off the busy
        // list.
        mc->mc_status = MLX_STATUS_LOST;
        if (mc->mc_mx_handler != nullptr) mc->mc_mx_handler(mc);
        else if (mc->mc_flags & MC_WAITING) wakeup(mc);
    }
}

// Refuses a controller whose initialisation did not finish, so the ioctls find a working command
// pool behind an open device.
int mlxopen(dev_t dev, int, int, proc*) {
    mlx_softc* sc = unit_softc(dev);
    if (sc == nullptr || (sc->mlx_flags & MLXF_INITOK) == 0) return ENXIO;
    if (sc->mlx_flags & MLXF_OPEN) return EBUSY;
    sc->mlx_flags |= MLXF_OPEN;
    return 0;
}

int mlxclose(dev_t dev, int, int, proc*) {
    mlx_softc* sc = unit_softc(dev);
    if (sc != nullptr) sc->mlx_flags &= ~MLXF_OPEN;
    return 0;
}

// Starts a consistency check and returns the controller's status, or 0x10000 when no command block
// was free. Controller statuses are masked to 16 bits, so that value cannot be mistaken for one.
int mlx_start_check(mlx_softc* sc, int drive) {
    mlx_ccb* mc;
    if (mlx_ccb_get(sc, &mc, 1) != 0) return 0x10000;
    mc->mc_mbox[0] = MLX_CMD_CHECKASYNC;
    // The drive number is sent with the top bit set: drive 3 becomes 0x83.
    mc->mc_mbox[7] = static_cast<uint8_t>(drive | 0x80);
    int rv = mlx_ccb_run_wait(sc, mc);
    uint32_t status = mc->mc_status;
    if (status == MLX_STATUS_BUSY) rv = 0x10000;
    else if (status != 0) printf("%s: CHECK ASYNC failed - %s\n", sc->mlx_dv.dev_name, mlx_ccb_diagnose(mc));
    else printf("%s: consistency check started", drive_name(sc, drive));
    mlx_ccb_put(sc, mc);
    return rv == 0x10000 ? rv : static_cast<int>(status);
}

// Returns the controller's status, with 0x10000 for no free block as in mlx_start_check. Status 0
// means the rebuild has started, not finished; progress arrives through rebuild_status_done.
int mlx_start_rebuild(mlx_softc* sc, int channel, int target) {
    mlx_ccb* mc;
    if (mlx_ccb_get(sc, &mc, 1) != 0) return 0x10000;
    mc->mc_mbox[0] = MLX_CMD_REBUILDASYNC;
    mc->mc_mbox[2] = static_cast<uint8_t>(channel);
    mc->mc_mbox[3] = static_cast<uint8_t>(target);
    (void)mlx_ccb_run_wait(sc, mc);
    // Copied out before mlx_ccb_put, after which another command may reuse the block.
    uint32_t status = mc->mc_status;
    printf("%s: ", sc->mlx_dv.dev_name);
    if (status != 0) printf("REBUILD ASYNC failed - %s\n", mlx_ccb_diagnose(mc));
    else printf("rebuild started for %d:%d\n", channel, target);
    mlx_ccb_put(sc, mc);
    return static_cast<int>(status);
}

// Runs a mailbox supplied by the caller, with data going through a kernel buffer. The return value
// covers failures to carry the request out, while the controller's own verdict goes to mu_status.
int mlx_user_command(mlx_softc* sc, mlx_usercommand* mu) {
    if (mu->mu_bufdir > 3) return EINVAL;
    bool direct = mu->mu_command[0] == MLX_CMD_DIRECT_CDB;
    if (mu->mu_datasize > MLX_MAX_XFER) return EINVAL;
    // A direct SCSI buffer starts with its command block, which this rewrites.
    if (mu->mu_datasize != 0 && direct && mu->mu_datasize < DIRECT_CDB_SIZE) return EINVAL;
    // mu_bufptr is the mailbox offset where the data address goes. Four bytes are written, so 12
    // is the last offset that fits, ending at byte 15. Direct SCSI commands have theirs fixed at
    // 8.
    int32_t bufptr = direct ? 8 : mu->mu_bufptr;
    if (mu->mu_datasize != 0 && (bufptr < 0 || bufptr >= 13)) return EINVAL;
    mlx_ccb* mc;
    if (mlx_ccb_get(sc, &mc, 1) != 0) return ENOMEM;
    // The caller's byte 1 does not survive, since mlx_ccb_post replaces it with the block
    // identifier.
    memcpy(mc->mc_mbox, mu->mu_command, MLX_MAILBOX);
    mc->mc_mbox[13] = mc->mc_mbox[14] = mc->mc_mbox[15] = 0;
    int rv = 0;
    void* kbuf = nullptr;
    if (mu->mu_datasize == 0) {
        rv = mlx_ccb_run_wait(sc, mc);
    } else {
        kbuf = malloc(mu->mu_datasize, M_DEVBUF, M_NOWAIT);
        if (kbuf == nullptr) rv = ENOMEM;
        if (rv == 0 && (mu->mu_bufdir & MU_XFER_OUT)) rv = copy_from_user(mu->mu_buf, kbuf, mu->mu_datasize);
        bool loaded = false;
        if (rv == 0) {
            // The user's direction bits are handed on unchanged, so the MU_XFER_ values must agree
            // with the MC_XFER_ ones.
            rv = mlx_ccb_load(sc, mc, kbuf, static_cast<int>(mu->mu_datasize), static_cast<int>(mu->mu_bufdir));
            loaded = rv == 0;
        }
        // The mailbox gets a single address, so a buffer in several segments cannot be used. It is
        // already loaded at this point, which is why loaded is tracked apart from rv.
        if (rv == 0 && mc->mc_nsgent > 1) rv = EFBIG;
        if (rv == 0) {
            uint32_t addr = mc->mc_xfer_phys;
            // Points the command block at the data that follows it. With the buffer at 0x100000
            // the word at offset 4 becomes 0x100058, 88 bytes further on.
            if (direct) put_le32(static_cast<uint8_t*>(kbuf) + 4, addr + DIRECT_CDB_SIZE);
            put_le32(&mc->mc_mbox[bufptr], addr);
            rv = mlx_ccb_run_wait(sc, mc);
        }
        if (loaded) mlx_ccb_unload(sc, mc);
    }
    // Taken before the block is released. If the command was not sent it is the 0 that mlx_ccb_get
    // stored, so rv has to be looked at first.
    mu->mu_status = static_cast<uint16_t>(mc->mc_status);
    mlx_ccb_put(sc, mc);
    if (kbuf != nullptr) {
        // Done after the unload, whose sync completes the transfer for the CPU, and skipped when
        // the command failed.
        if (rv == 0 && (mu->mu_bufdir & MU_XFER_IN)) rv = copy_to_user(kbuf, mu->mu_buf, mu->mu_datasize);
        free(kbuf, M_DEVBUF);
    }
    // A command the controller answered with an error is reported through the status.
    return rv == EIO ? 0 : rv;
}

int mlxioctl(dev_t dev, uint32_t cmd, void* data, int, proc*) {
    mlx_softc* sc = unit_softc(dev);
    if (sc == nullptr) return ENXIO;
    // Applies to each request, the plain status queries included.
    if (securelevel > 1) return EPERM;
    switch (cmd) {
    case MLX_RESCAN_DRIVES: mlx_configure(sc, 1); return 0;
    case MLX_PAUSE_CHANNEL: {
        auto* mp = static_cast<mlx_pause*>(data);
        if ((sc->mlx_flags & MLXF_PAUSEWORKS) == 0) return EOPNOTSUPP;
        // An empty channel set cancels a pause that is scheduled but has not begun.
        if (mp->mp_which == 0 && sc->mlx_pause_when != 0) {
            sc->mlx_pause_which = 0;
            sc->mlx_pause_when = 0;
            return 0;
        }
        int nchan = sc->mlx_enq2[MLX_E2_NCHAN];
        // Drops channels the controller does not have: with 3 channels the mask is 7. The test for
        // 32 avoids shifting by the full width of the type, which is undefined.
        mp->mp_which &= nchan >= 32 ? 0xffffffffu : (1u << nchan) - 1;
        if (mp->mp_when < 0 || mp->mp_when > 3600 || mp->mp_howlong < 1 || mp->mp_howlong > 450) return EINVAL;
        if (sc->mlx_pause_which != 0 && sc->mlx_pause_when == 0) return EBUSY;   // one is running
        sc->mlx_pause_which = mp->mp_which;
        // Stored as absolute times for mlx_periodic_work. At time 1000, a delay of 10 and a length
        // of 60 give a start of 1010 and an end of 1070. A scheduled pause is replaced, since just
        // a running one is refused above.
        sc->mlx_pause_when = mlx_now() + mp->mp_when;
        sc->mlx_pause_howlong = sc->mlx_pause_when + mp->mp_howlong;
        return 0;
    }
    case MLX_COMMAND: return mlx_user_command(sc, static_cast<mlx_usercommand*>(data));
    case MLX_REBUILDASYNC: {
        auto* rr = static_cast<mlx_rebuild_request*>(data);
        if (sc->mlx_bg != MLX_BG_NONE) {
            // The same code the controller uses for a rebuild or check in progress, so the caller
            // sees one meaning whoever detected it. The ioctl itself succeeds.
            rr->rr_status = 0x106;
            return 0;
        }
        rr->rr_status = mlx_start_rebuild(sc, rr->rr_channel, rr->rr_target);
        if (rr->rr_status == 0) sc->mlx_bg = MLX_BG_REBUILD;
        return 0;
    }
    case MLX_REBUILDSTAT: {
        auto* rs = static_cast<mlx_rebuild_status*>(data);
        // Answers from the values last stored by the periodic poll, without a command to the
        // controller; a code of 0xffff means nothing is running.
        rs->rs_code = sc->mlx_rebuildstat[0];
        rs->rs_size = sc->mlx_rebuildstat[1];
        rs->rs_remaining = sc->mlx_rebuildstat[2];
        return 0;
    }
    case MLX_GET_SYSDRIVE: {
        // In: the unit number of an ld disk. Out: its index in the drive table, which the MLXD_
        // requests expect.
        auto* arg = static_cast<int*>(data);
        for (int i = 0; i < MLX_MAX_DRIVES; ++i) {
            device* dv = sc->mlx_sysd[i].ms_dv;
            if (dv != nullptr && dv->dev_unit == *arg) {
                *arg = i;
                return 0;
            }
        }
        return ENOENT;
    }
    case MLXD_STATUS:
    case MLXD_CHECKASYNC:
    case MLXD_DETACH: {
        auto* arg = static_cast<int*>(data);
        if (*arg < 0 || *arg >= MLX_MAX_DRIVES) return EINVAL;
        int drive = *arg;
        mlx_sysdrive* ms = &sc->mlx_sysd[drive];
        if (ms->ms_dv == nullptr) return ENOENT;
        if (cmd == MLXD_STATUS) {
            *arg = ms->ms_state;
            return 0;
        }
        if (cmd == MLXD_DETACH) {
            device* dv = ms->ms_dv;
            // Not forced, unlike the detach in mlx_configure, so it can be refused, and the table
            // entry is cleared only on success. A later rescan attaches the drive again if its
            // slot still has a valid size.
            int rv = config_detach(dv, 0);
            if (rv == 0) ms->ms_dv = nullptr;
            return rv;
        }
        if (sc->mlx_bg != MLX_BG_NONE) {
            *arg = 0x106;
            return EBUSY;
        }
        // The raw status goes back through *arg and is also mapped to an errno. mlx_bg changes on
        // success alone, and rebuild_status_done resets it when the check ends.
        int status = mlx_start_check(sc, drive);
        *arg = status;
        switch (status) {
        case 0: sc->mlx_bg = MLX_BG_CHECK; return 0;
        case 0x0002: return EIO;
        case 0x0105: return ERANGE;
        case 0x0106: return EBUSY;
        case 0x10000: return ENOMEM;
        default: return EINVAL;
        }
    }
    default: return ENOTTY;
    }
}
