// The Mylex controllers' health monitoring, event log and control device (character major
// 80); see mlyvar.h.
#include "arch/i386/user_access.h"
#include "core/cred.h"
#include "core/kern_clock.h"
#include "core/kern_kthread.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/sleep.h"
#include "dev/storage/mly/mlyvar.h"
#include "sys/errno.h"

namespace {
// Follows the controller's health buffer, fetches and prints its event log, and carries user
// requests from the control device. The change count and event numbers in the softc are seeded by
// mly_get_eventstatus, which has to run before mly_check_event compares against them. From then on
// a check that finds events outstanding starts one fetch, and the fetch's completion prints the
// event and checks again, so a backlog drains without waiting for the thread. An event can mark a
// device table entry, and a later pass of the monitoring thread turns that mark into a scan. The
// counters and the marks are changed at IPL_BIO.
constexpr int USER_COMMAND_TIMEOUT_MS = 60000;
constexpr int USER_MAX_DATA = 65536;
constexpr uint8_t EVENT_TIMEOUT = 30;
constexpr int THREAD_PRIORITY = 32;

// One printable event. In "pr online" the 'p' selects how mly_process_event finds the device, the
// 'r' asks for a rescan, and the text starts at index 3; a row without a rescan needs two spaces
// there to keep that offset.
struct event_row {
    uint32_t code;
    const char* msg;                       // class, rescan mark, a space, then the text
};
// Rows of class 'e' are used as printf formats with two integer arguments, so their texts must
// hold exactly two %d; the texts of the other classes are printed through %s.
constexpr event_row events[] = {
    {0x01, "pr online"}, {0x02, "pr standby"}, {0x05, "p  automatic rebuild started"},
    {0x06, "p  manual rebuild started"}, {0x07, "pr rebuild completed"}, {0x08, "pr rebuild cancelled"},
    {0x09, "pr rebuild failed for unknown reasons"}, {0x0a, "pr rebuild failed due to new physical device"},
    {0x0b, "pr rebuild failed due to logical drive failure"}, {0x0c, "sr offline"}, {0x0d, "pr found"},
    {0x0e, "pr gone"}, {0x0f, "p  unconfigured"}, {0x10, "p  expand capacity started"},
    {0x11, "pr expand capacity completed"}, {0x12, "pr expand capacity failed"}, {0x16, "p  parity error"},
    {0x17, "p  soft error"}, {0x18, "p  miscellaneous error"}, {0x19, "p  reset"}, {0x1a, "p  active spare found"},
    {0x1b, "p  warm spare found"}, {0x1c, "s  sense data received"}, {0x1d, "p  initialization started"},
    {0x1e, "pr initialization completed"}, {0x1f, "pr initialization failed"},
    {0x20, "pr initialization cancelled"}, {0x21, "P  write recovery failed"}, {0x22, "p  scsi bus reset failed"},
    {0x23, "p  double check condition"}, {0x24, "p  device cannot be accessed"},
    {0x25, "p  gross error on scsi processor"}, {0x26, "p  bad tag from device"}, {0x27, "p  command timeout"},
    {0x28, "pr system reset"}, {0x29, "p  busy status or parity error"}, {0x2a, "pr host set device to failed state"},
    {0x2b, "pr selection timeout"}, {0x2c, "p  scsi bus phase error"}, {0x2d, "pr device returned unknown status"},
    {0x2e, "pr device not ready"}, {0x2f, "p  device not found at startup"}, {0x30, "p  COD write operation failed"},
    {0x31, "p  BDT write operation failed"}, {0x39, "p  missing at startup"},
    {0x3a, "p  start rebuild failed (physical drive too small)"}, {0x80, "m  consistency check started"},
    {0x81, "mr consistency check completed"}, {0x82, "mr consistency check cancelled"},
    {0x83, "mr consistency check completed with errors"},
    {0x84, "mr consistency check failed (logical drive failure)"},
    {0x85, "mr consistency check failed (physical device failure)"}, {0x86, "lr offline"}, {0x87, "lr critical"},
    {0x88, "lr online"}, {0x89, "m  automatic rebuild started"}, {0x8a, "m  manual rebuild started"},
    {0x8b, "mr rebuild completed"}, {0x8c, "mr rebuild cancelled"}, {0x8d, "mr rebuild failed for unknown reasons"},
    {0x8e, "mr rebuild failed due to new physical device"}, {0x8f, "mr rebuild failed due to logical drive failure"},
    {0x90, "l  initialization started"}, {0x91, "lr initialization completed"},
    {0x92, "lr initialization cancelled"}, {0x93, "lr initialization failed"}, {0x94, "lr found"},
    {0x95, "lr gone"}, {0x96, "l  expand capacity started"}, {0x97, "lr expand capacity completed"},
    {0x98, "lr expand capacity failed"}, {0x99, "l  bad block found"}, {0x9a, "lr size changed"},
    {0x9b, "lr type changed"}, {0x9c, "l  bad data block found"}, {0x9e, "l  read of data block in bdt"},
    {0x9f, "l  write back data for disk block lost"}, {0x140, "e  enclosure %d fan %d failed"},
    {0x141, "e  enclosure %d fan %d ok"}, {0x142, "e  enclosure %d fan %d not present"},
    {0x143, "e  enclosure %d power supply %d failed"}, {0x144, "e  enclosure %d power supply %d ok"},
    {0x145, "e  enclosure %d power supply %d not present"}, {0x146, "e  enclosure %d temperature sensor %d failed"},
    {0x147, "e  enclosure %d temperature sensor %d critical"}, {0x148, "e  enclosure %d temperature sensor %d ok"},
    {0x149, "e  enclosure %d temperature sensor %d not present"}, {0x14a, "e  enclosure %d unit %d access critical"},
    {0x14b, "e  enclosure %d unit %d access ok"}, {0x14c, "e  enclosure %d unit %d access offline"},
    {0x181, "c  cache write back error"}, {0x188, "c  battery backup unit found"},
    {0x189, "c  battery backup unit charge level low"}, {0x18a, "c  battery backup unit charge level ok"},
    {0x193, "c  installation aborted"}, {0x195, "c  mirror race recovery in progress"},
    {0x196, "c  mirror race on critical drive"}, {0x19e, "c  memory soft ecc error"},
    {0x19f, "c  memory hard ecc error"}, {0x1a2, "c  battery backup unit failed"},
};
// Adding or removing a row means changing this count as well, which catches a row lost by
// accident.
static_assert(sizeof events / sizeof events[0] == 100);
// Shaped like a table text so that skipping three characters works here too. mly_process_event
// recognises it by its address, not by its contents.
constexpr const char* UNKNOWN_EVENT = "?  unknown event code";


// Linear search that falls back to UNKNOWN_EVENT, so the result is never null and has at least the
// three prefix characters its caller skips.
const char* describe_event(uint32_t code) {
    for (const event_row& r : events)
        if (r.code == code) return r.msg;
    return UNKNOWN_EVENT;
}

// Points into the memory mailbox area itself, not at a copy: two reads through it can differ if
// the controller updates the buffer in between.
uint8_t* health(mly_softc* sc) { return sc->mly_mmbox + MLY_MMBOX_HEALTH_OFF; }

void fetch_event(mly_softc* sc);

// Completion of fetch_event. It owns both the CCB and the event buffer and gives both back on
// either outcome.
void complete_event(mly_softc* sc, mly_ccb* mc) {
    auto* event = static_cast<uint8_t*>(mc->mc_data);
    mly_ccb_unmap(sc, mc);
    // Taken before the CCB is freed, because afterwards another request may own it.
    uint8_t status = mc->mc_status;
    mly_ccb_free(sc, mc);
    // The event number was used up when the fetch began, so a failed fetch is reported and the
    // next check goes on with the following event.
    if (status != 0) printf("%s: unable to fetch event; status = 0x%x\n", mly_name(sc), status);
    else mly_process_event(sc, event);
    free(event, M_DEVBUF);
    // Keeps the chain going: with three events waiting, each completion starts the fetch of the
    // next until the counter has caught up.
    mly_check_event(sc);
}

// Claims the next event number and starts a request for it without waiting. This can run from a
// completion, so the allocation must not sleep; if a CCB or memory is short it returns quietly,
// and a later check tries again because no number has been claimed yet.
void fetch_event(mly_softc* sc) {
    mly_ccb* mc = nullptr;
    if (mly_ccb_alloc(sc, &mc) != 0) return;
    auto* event = static_cast<uint8_t*>(malloc(MLY_EVENT_SIZE, M_DEVBUF, M_NOWAIT | M_ZERO));
    if (event == nullptr) {
        mly_ccb_free(sc, mc);
        return;
    }
    mc->mc_data = event;
    mc->mc_length = MLY_EVENT_SIZE;
    mc->mc_flags |= MLY_CCB_DATAIN;
    mc->mc_complete = complete_event;
    uint32_t n;
    {
        // The caller compared the counters outside this guard, and the thread and a completion can
        // both arrive here for the same event. Testing again and incrementing under one guard
        // gives each number to one fetch; the loser returns what it allocated.
        spl_guard s(IPL_BIO);
        // In serial-number order: only while the next one precedes the one reached.
        if (static_cast<int32_t>(sc->mly_event_waiting - sc->mly_event_counter) <= 0) {
            mly_ccb_free(sc, mc);
            free(event, M_DEVBUF);
            return;
        }
        // After this the event counts as handled, even if mapping or the request itself fails.
        n = sc->mly_event_counter++;
    }
    uint8_t* pkt = mc->mc_packet;
    pkt[MLY_PKT_OPCODE] = MLY_OPCODE_IOCTL;
    pkt[MLY_PKT_SIZE] = MLY_EVENT_SIZE;
    pkt[MLY_PKT_SIZE + 1] = pkt[MLY_PKT_SIZE + 2] = pkt[MLY_PKT_SIZE + 3] = 0;
    // The 32-bit event number does not fit one field: its upper half travels in the address bytes,
    // its lower half in the first two parameter bytes, low byte first.
    pkt[MLY_PKT_ADDR] = static_cast<uint8_t>(n >> 24);
    pkt[MLY_PKT_ADDR + 1] = static_cast<uint8_t>(n >> 16);
    pkt[MLY_PKT_ADDR + 2] = 0;
    pkt[MLY_PKT_TIMEOUT] = EVENT_TIMEOUT;
    pkt[MLY_PKT_SUBOP] = MLY_REQ_EVENT;
    pkt[MLY_PKT_PARAM] = static_cast<uint8_t>(n);
    pkt[MLY_PKT_PARAM + 1] = static_cast<uint8_t>(n >> 8);
    if (mly_ccb_map(sc, mc) != 0) {
        printf("%s: couldn't fetch event %u\n", mly_name(sc), n);
        mly_ccb_free(sc, mc);
        free(event, M_DEVBUF);
        return;
    }
    mly_start(sc, mc);
}

// Runs a caller's packet and waits for it. The sign of data_length gives the direction: 512 reads
// 512 bytes to the user, -512 sends 512 bytes from the user, 0 moves none. A command the
// controller rejects still returns 0 here; its status is reported in command_status.
int user_command(mly_softc* sc, mly_user_command* uc) {
    mly_ccb* mc = nullptr;
    int rv = mly_ccb_alloc(sc, &mc);
    if (rv != 0) return rv;
    // Widened before negation, since the most negative 32-bit value has no positive counterpart in
    // 32 bits. It becomes 2147483648 here and fails the size check below.
    int64_t signed_len = uc->data_length;
    uint32_t len = static_cast<uint32_t>(signed_len < 0 ? -signed_len : signed_len);
    void* data = nullptr;
    // Common exit once the CCB exists. Which side owns the buffer depends on whether the wait gave
    // up: while the controller may still transfer into it, it must be neither unmapped nor freed
    // here.
    auto finish = [&](int error) {
        if ((mc->mc_flags & MLY_CCB_ABANDONED) != 0) {
            // The controller still has the command: the buffer goes with the CCB.
            mc->mc_orphan = data;
        } else {
            mly_ccb_unmap(sc, mc);
            if (data != nullptr) free(data, M_DEVBUF);
        }
        mly_ccb_free(sc, mc);
        return error;
    };
    if (len > USER_MAX_DATA) return finish(EINVAL);
    if (len != 0) {
        // Zeroed because the whole length is copied out later, even when the controller delivered
        // less; otherwise the remainder would carry old kernel memory to the user.
        data = malloc(len, M_DEVBUF, M_ZERO);
        if (data == nullptr) return finish(ENOMEM);
        mc->mc_data = data;
        mc->mc_length = len;
        if (signed_len > 0) {
            mc->mc_flags |= MLY_CCB_DATAIN;
        } else {
            mc->mc_flags |= MLY_CCB_DATAOUT;
            if (copy_from_user(reinterpret_cast<void*>(static_cast<uintptr_t>(uc->data_addr)), data, len) != 0)
                return finish(EFAULT);
        }
        // Mapping comes before the packet is saved below, so that the saved copy includes the
        // scatter list and control bits that belong to this transfer.
        if ((rv = mly_ccb_map(sc, mc)) != 0) return finish(rv);
    }
    // The caller's packet, with the driver's own values where it describes host memory.
    uint8_t* pkt = mc->mc_packet;
    // Outlives the packet's own contents: the packet doubles as the sense buffer, so after the
    // command the sense limit has to be read from this copy.
    uint8_t keep[MLY_PACKET_SIZE];
    memcpy(keep, pkt, sizeof keep);
    memcpy(pkt, uc->packet, MLY_PACKET_SIZE);
    memcpy(pkt + MLY_PKT_SENSE_ADDR, keep + MLY_PKT_SENSE_ADDR, 8);
    pkt[MLY_PKT_MAXSENSE] = keep[MLY_PKT_MAXSENSE];
    // These two bits say where the scatter list is and which way data moves, so they must agree
    // with the mapping. With 0xff from the caller and 0x08 in the saved packet the result is 0xe7
    // | 0x08 = 0xef.
    constexpr uint8_t host_bits = MLY_CTRL_SG_EXTERNAL | MLY_CTRL_DATA_OUT;
    pkt[MLY_PKT_CONTROL] = static_cast<uint8_t>((pkt[MLY_PKT_CONTROL] & ~host_bits) | (keep[MLY_PKT_CONTROL] & host_bits));
    memcpy(pkt + MLY_PKT_SG, keep + MLY_PKT_SG, MLY_PACKET_SIZE - MLY_PKT_SG);
    // The size comes from the checked length, not from the caller's packet. The largest, 65536, is
    // stored as 00 00 01 00, so the top byte can stay zero.
    pkt[MLY_PKT_SIZE] = static_cast<uint8_t>(len);
    pkt[MLY_PKT_SIZE + 1] = static_cast<uint8_t>(len >> 8);
    pkt[MLY_PKT_SIZE + 2] = static_cast<uint8_t>(len >> 16);
    pkt[MLY_PKT_SIZE + 3] = 0;

    if ((rv = mly_ccb_wait(sc, mc, USER_COMMAND_TIMEOUT_MS)) != 0) return finish(rv);
    mly_ccb_unmap(sc, mc);
    // Copies the full requested length; how much of it the controller left untransferred is told
    // by the residual returned in data_length.
    if (signed_len > 0 &&
        (rv = copy_to_user(data, reinterpret_cast<void*>(static_cast<uintptr_t>(uc->data_addr)), len)) != 0)
        return finish(EFAULT);
    // The returned count is the controller's: bound to the packet's sense area.
    uint32_t sense = mc->mc_sense;
    // Two limits apply in turn: a count of 200 with a packet limit of 64 and a user buffer of 18
    // gives 64, then 18.
    if (sense > keep[MLY_PKT_MAXSENSE]) sense = keep[MLY_PKT_MAXSENSE];
    if (sense > uc->sense_length) sense = uc->sense_length;
    if (uc->sense_length > 0 && sense > 0 &&
        copy_to_user(pkt, reinterpret_cast<void*>(static_cast<uintptr_t>(uc->sense_addr)), sense) != 0)
        return finish(EFAULT);
    // The results go into the caller's record in place and replace its inputs: data_length turns
    // from a length into the residual, sense_length into the number of sense bytes copied. Error
    // exits leave the record as it was.
    uc->data_length = mc->mc_resid;
    uc->sense_length = sense;
    uc->command_status = mc->mc_status;
    return finish(0);
}

// Waits for news: the user passes in the health buffer it saw last, and if its change count is
// still current the call sleeps until mly_check_event records another. A stale buffer is answered
// at once.
int user_health(mly_softc* sc, mly_user_health* uh) {
    uint8_t buf[MLY_HEALTH_SIZE];
    void* uaddr = reinterpret_cast<void*>(static_cast<uintptr_t>(uh->health_addr));
    if (copy_from_user(uaddr, buf, sizeof buf) != 0) return EFAULT;
    {
        // Comparison and sleep share one guard, so a change cannot be recorded between them and
        // its wakeup missed.
        spl_guard s(IPL_BIO);
        if (mly_le32(buf + MLY_HEALTH_CHANGE) == sc->mly_event_change) {
            // No time limit, but PCATCH lets a signal end the sleep, and that error goes back to
            // the caller.
            int rv = timed_sleep(&sc->mly_event_change, PRIBIO | PCATCH, "mlyhealth", 0, nullptr);
            if (rv != 0) return rv;
        }
    }
    return copy_to_user(health(sc), uaddr, MLY_HEALTH_SIZE) != 0 ? EFAULT : 0;
}

// Null for a unit beyond the configured ones, and also when the slot itself is empty. The cast
// relies on the device being the first field of mly_softc.
mly_softc* softc_of(dev_t dev) {
    int unit = static_cast<int>(dev_minor(dev));
    if (unit >= mly_cd.cd_ndevs) return nullptr;
    return reinterpret_cast<mly_softc*>(mly_cd.cd_devs[unit]);
}
}  // namespace

// Reads the health status by a direct request and makes it the starting point for monitoring. On
// failure the softc is left unchanged.
int mly_get_eventstatus(mly_softc* sc) {
    uint8_t pkt[MLY_PACKET_SIZE] = {};
    pkt[MLY_PKT_SUBOP] = MLY_REQ_HEALTH;
    // Null asks mly_ioctl to allocate the reply buffer, which then has to be freed here.
    void* data = nullptr;
    int rv = mly_ioctl(sc, pkt, &data, MLY_HEALTH_SIZE, nullptr, nullptr);
    if (rv != 0) return rv;
    auto* hs = static_cast<uint8_t*>(data);
    sc->mly_event_change = mly_le32(hs + MLY_HEALTH_CHANGE);
    // Both numbers start equal, so events logged before this moment are not fetched.
    sc->mly_event_counter = sc->mly_event_waiting = mly_le32(hs + MLY_HEALTH_NEXT_EVENT);
    // Puts the same status into the mailbox copy; otherwise the first mly_check_event would
    // compare the seeded change count with unrelated contents.
    memcpy(health(sc), hs, MLY_HEALTH_SIZE);
    free(data, M_DEVBUF);
    return 0;
}

// Called from the thread and again after each fetched event. It first brings the softc up to date
// with the health buffer, then starts at most one fetch.
void mly_check_event(mly_softc* sc) {
    {
        spl_guard s(IPL_BIO);
        uint32_t change = mly_le32(health(sc) + MLY_HEALTH_CHANGE);
        if (change != sc->mly_event_change) {
            sc->mly_event_change = change;
            sc->mly_event_waiting = mly_le32(health(sc) + MLY_HEALTH_NEXT_EVENT);
            // Wakes callers sleeping in user_health, which use this same address.
            wakeup(&sc->mly_event_change);
        }
    }
    // The signed difference keeps working when the numbers wrap: waiting 2 and counter 0xffffffff
    // give 3, so three events are outstanding. A plain comparison would find none.
    if (static_cast<int32_t>(sc->mly_event_waiting - sc->mly_event_counter) > 0) fetch_event(sc);
}

// Prints one event and, where its row asks for it, marks the device for a rescan. It does not scan
// by itself, as it runs within a completion; mly_thread_pass does that later.
void mly_process_event(mly_softc* sc, const uint8_t* ev) {
    uint32_t code = mly_le32(ev + 8);
    // The sense data lies in SCSI fixed format from byte 24 of the event: key in its byte 2,
    // additional code and qualifier in its bytes 12 and 13, hence 26, 36 and 37.
    int key = ev[26] & 0x0f, asc = ev[36], ascq = ev[37];
    // A vendor-specific sense key with the top bit of asc set carries another event code inside
    // the sense data. For asc 0x81 and ascq 0x40 the code is 1 * 256 + 0x40 = 0x140, a fan
    // failure.
    if (code == 0x1c && key == 9 && (asc & 0x80)) code = static_cast<uint32_t>((asc & 0x7f) * 256 + ascq);
    const char* msg = describe_event(code);
    char cls = msg[0];
    bool rescan = msg[1] == 'r';
    const char* text = msg + 3;
    int chan = -1, target = -1;
    int phys = sc->mly_controllerinfo[MLY_CI_PHYS_CHANNELS];
    if (msg == UNKNOWN_EVENT) {
        printf("%s: %s - %d\n", mly_name(sc), text, code);
        return;
    }
    switch (cls) {
    case 'c': printf("%s: controller %s\n", mly_name(sc), text); break;
    case 'e':
        printf("%s: ", mly_name(sc));
        // The table text is the format here, filled with the enclosure number and the unit number.
        printf(text, ev[14], ev[15]);
        break;
    case 'l':
    case 'm':
        // A logical drive number is split into channel and target, the reverse of the sum in
        // mly_scan_btl. With two physical channels, drive 35 is channel 35 / 16 + 2 = 4, target 3.
        chan = ev[15] / MLY_MAX_TARGETS + phys;
        target = ev[15] % MLY_MAX_TARGETS;
        printf("%s: logical device %d:%d %s\n", mly_name(sc), chan, target, text);
        break;
    case 'p':
        chan = ev[13];
        target = ev[14];
        printf("%s: physical device %d:%d %s\n", mly_name(sc), chan, target, text);
        break;
    case 's':
        chan = ev[13];
        target = ev[14];
        // Drives that are becoming ready or waiting for a start command report this routinely, so
        // it is not printed. Leaving by break still lets the rescan mark be honoured.
        if ((key == 0 || key == 2) && asc == 4 && (ascq == 1 || ascq == 2)) break;
        printf("%s: physical device %d:%d %s\n", mly_name(sc), chan, target, text);
        printf("%s:  sense key %d  asc %02x  ascq %02x\n", mly_name(sc), key, asc, ascq);
        printf("%s:  info %x%x%x%x  csi %x%x%x%x\n", mly_name(sc), ev[27], ev[28], ev[29], ev[30], ev[32], ev[33], ev[34],
               ev[35]);
        break;
    default: return;
    }
    // Channel and target come from bytes of the event and may exceed the table; drive 255, for
    // example, gives channel 15 plus the physical channels. The classes that name no device leave
    // both at -1.
    if (rescan && chan >= 0 && chan < MLY_MAX_CHANNELS && target >= 0 && target < MLY_MAX_TARGETS) {
        spl_guard s(IPL_BIO);
        sc->mly_table[chan][target].mb_flags |= MLY_BTL_RESCAN;
    }
}

void mly_thread_pass(mly_softc* sc) {
    mly_check_event(sc);
    spl_guard s(IPL_BIO);
    // Stops at the first marked entry, so several marks are spread over several passes: three
    // marked devices need three, roughly ten seconds from first to last.
    for (int chan = 0; chan < sc->mly_nchans; ++chan)
        for (int target = 0; target < MLY_MAX_TARGETS; ++target) {
            mly_btl& b = sc->mly_table[chan][target];
            if ((b.mb_flags & MLY_BTL_RESCAN) == 0) continue;
            // Cleared before the scan starts, so that an event arriving while the scan runs can
            // set it again and get a scan of its own.
            b.mb_flags &= ~MLY_BTL_RESCAN;
            (void)mly_scan_btl(sc, chan, target);
            return;
        }
}

namespace {
void mly_thread(void* arg) {
    auto* sc = static_cast<mly_softc*>(arg);
    // Runs for as long as the system does. The sleep's result is ignored because a time-out and a
    // wakeup both just lead to the next pass.
    for (;;) {
        mly_thread_pass(sc);
        (void)timed_sleep(&sc->mly_thread, THREAD_PRIORITY, "mlyzzz", 5 * hz, nullptr);
    }
}
}  // namespace

void mly_thread_create(void* arg) {
    auto* sc = static_cast<mly_softc*>(arg);
    // The new thread is stored in mly_thread, and the thread uses that field's address to sleep
    // on.
    int rv = kthread_create_named(mly_thread, sc, &sc->mly_thread, "%s", mly_name(sc));
    if (rv != 0) printf("%s: unable to create thread (%d)\n", mly_name(sc), rv);
}

// One opener at a time: a second open gets EBUSY until mlyclose clears the flag, and a controller
// that is not online gives ENXIO.
int mlyopen(dev_t dev, int, int, proc*) {
    mly_softc* sc = softc_of(dev);
    if (sc == nullptr || (sc->mly_state & MLY_SC_ONLINE) == 0) return ENXIO;
    if (sc->mly_state & MLY_SC_OPEN) return EBUSY;
    sc->mly_state |= MLY_SC_OPEN;
    return 0;
}

int mlyclose(dev_t dev, int, int, proc*) {
    if (mly_softc* sc = softc_of(dev)) sc->mly_state &= ~MLY_SC_OPEN;
    return 0;
}

int mlyioctl(dev_t dev, uint32_t cmd, void* data, int, proc*) {
    mly_softc* sc = softc_of(dev);
    if (sc == nullptr) return ENXIO;
    // Raw packets can alter arrays beneath the file systems, so at raised security levels the
    // whole interface is closed, health queries included.
    if (securelevel > 1) return EPERM;
    switch (cmd) {
    case MLYIO_COMMAND: return user_command(sc, static_cast<mly_user_command*>(data));
    case MLYIO_HEALTH: return user_health(sc, static_cast<mly_user_health*>(data));
    default: return ENOTTY;
    }
}

// The control device has no data stream; everything goes through mlyioctl.
int mlyread(dev_t, uio*, int) { return ENODEV; }
int mlywrite(dev_t, uio*, int) { return ENODEV; }
