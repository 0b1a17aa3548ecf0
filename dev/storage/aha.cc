// The aha core: the host command protocol, the probe, attach and the board's set-up, the
// control area with its mailbox rings and CCBs, the adapter's request entry, completion,
// polling and time-outs. See ahavar.h.
//
// Rules:
// - Mailboxes, CCB lists and the hash change at IPL_BIO; nothing here sleeps.
// - A CCB is freed only after its transfer map is unloaded and before scsipi_done.
// - A command that times out twice resets the board: it is never left with the board.
#include "dev/storage/ahavar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/physio.h"
#include "core/util.h"
#include "dev/scsipi/scsiconf.h"
#include "fs/vfs/buf.h"

namespace {
// Requests enter through aha_scsi_cmd, which takes a free CCB, fills in the part the board reads
// and puts it on the waiting list; start_ccbs moves waiting CCBs into outgoing mailboxes while
// there is room. Completions come back through aha_intr, called by the interrupt or by aha_poll,
// into finish_ccbs, which turns a mailbox address back into a CCB and passes it to aha_done. A
// timed-out CCB goes through the same waiting list again as an abort, and a second time-out ends
// in reset_and_end. At attach the revision is read before aha_init runs, because unlocking the
// mailboxes depends on the model string.
constexpr mbox_cmd_proto aha_proto = {.cmd_name = "aha_cmd", .long_op1 = AHA_INQUIRE_DEVICES, .long_op2 = -1,
                                      .no_finish_op = -1, .report_reply_timeout = true};

uint8_t rd(bus_space_tag t, bus_space_handle h, uint32_t port) { return bus_space_read_1(t, h, port); }
void wr(bus_space_tag t, bus_space_handle h, uint32_t port, uint8_t v) { bus_space_write_1(t, h, port, v); }

// Stores the low 24 bits, most significant byte first: 0x123456 becomes 12 34 56. The top byte is
// dropped without notice, so an address passed here must lie below 16 MB.
void put3(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}
uint32_t get3(const uint8_t* p) { return uint32_t(p[0]) << 16 | p[1] << 8 | p[2]; }

// The pointer must point into the control area. The same offset serves for syncing part of the
// control map and, added to control_bus, for the address the board uses.
uint32_t control_offset(const aha_softc* sc, const void* p) {
    return static_cast<uint32_t>(static_cast<const uint8_t*>(p) - reinterpret_cast<const uint8_t*>(sc->sc_control));
}
// One segment is enough because the control map is created with a limit of one segment, so the
// area is contiguous on the bus.
uint32_t control_bus(const aha_softc* sc) { return sc->sc_dmamap_control->dm_segs[0].ds_addr; }

void sync_control(aha_softc* sc, const void* p, uint32_t len, int ops) {
    bus_dma_tag* t = sc->sc_dmat;
    // The sync hook is optional in the tag; without one there is nothing to call.
    if (t->dmamap_sync != nullptr) t->dmamap_sync(t, sc->sc_dmamap_control, control_offset(sc, p), len, ops);
}
constexpr int SYNC_PRE = BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE;
constexpr int SYNC_POST = BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE;

// Steps through the ring and wraps from entry 15 back to entry 0.
aha_mbx_out* next_mbo(aha_softc* sc, aha_mbx_out* mbo) {
    return mbo + 1 == sc->sc_control->mbo + AHA_MBX_SIZE ? sc->sc_control->mbo : mbo + 1;
}
aha_mbx_in* next_mbi(aha_softc* sc, aha_mbx_in* mbi) {
    return mbi + 1 == sc->sc_control->mbi + AHA_MBX_SIZE ? sc->sc_control->mbi : mbi + 1;
}

// Returns null when the pool is empty and does not wait. The ALLOC flag is what later tells a live
// completion from a stale one in aha_done and finish_ccbs.
aha_ccb* get_ccb(aha_softc* sc) {
    spl_guard s(IPL_BIO);
    aha_ccb* ccb = sc->sc_free_ccb.first;
    if (ccb == nullptr) return nullptr;
    sc->sc_free_ccb.remove(ccb);
    ccb->flags |= AHA_CCB_ALLOC;
    return ccb;
}

// Clearing the flags drops both ALLOC and ABORT, so the next user starts with a clean time-out
// state. Since xs becomes null here, callers copy it first if they still have to call scsipi_done.
void free_ccb(aha_softc* sc, aha_ccb* ccb) {
    spl_guard s(IPL_BIO);
    ccb->flags = 0;
    ccb->xs = nullptr;
    sc->sc_free_ccb.insert_head(ccb);
}

// The 1542C family locks its mailbox interface until told the lock code.
void unlock_mailboxes(aha_softc* sc) {
    // Comparing five characters also accepts 1542CF and 1542CP. The model string must already be
    // set by aha_inquire_revision.
    if (strncmp(sc->sc_model, "1542C", 5) != 0) return;
    printf("%s: unlocking mailbox interface\n", sc->sc_dev.dev_name);
    const uint8_t ext[1] = {AHA_EXT_BIOS};
    uint8_t reply[2];
    if (aha_cmd(sc->sc_iot, sc->sc_ioh, sc, 1, ext, 2, reply) != 0) return;
    // The second byte of the reply is the lock code, and it is sent back to the board with a zero
    // that enables the interface.
    const uint8_t unlock[3] = {AHA_MBX_ENABLE, 0, reply[1]};
    (void)aha_cmd(sc->sc_iot, sc->sc_ioh, sc, 3, unlock, 0, nullptr);
}

// The rings emptied and handed to the board.
void init_mailboxes(aha_softc* sc) {
    aha_control* c = sc->sc_control;
    // Each entry is synced on its own after being marked free, so the board finds no leftover
    // start command or status once it is given the ring.
    for (int i = 0; i < AHA_MBX_SIZE; ++i) {
        c->mbo[i].cmd = AHA_MBO_FREE;
        sync_control(sc, &c->mbo[i], sizeof c->mbo[i], SYNC_PRE);
        c->mbi[i].stat = AHA_MBI_FREE;
        sync_control(sc, &c->mbi[i], sizeof c->mbi[i], SYNC_PRE);
    }
    // The host's positions return to entry 0 together with the full count. After a reset the board
    // starts its rings afresh, and old positions would make both sides look at different entries.
    c->cmbo = c->tmbo = &c->mbo[0];
    c->tmbi = &c->mbi[0];
    sc->sc_mbofull = 0;
    // Only the address of the outgoing ring is sent; the incoming ring follows it directly in
    // aha_control, so the order of those two arrays must not change.
    uint32_t a = control_bus(sc) + control_offset(sc, c->mbo);
    const uint8_t init[5] = {AHA_INIT_MBOX, AHA_MBX_SIZE, uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    (void)aha_cmd(sc->sc_iot, sc->sc_ioh, sc, 5, init, 0, nullptr);
}

// Up to `count` CCBs of the control area given their transfer maps; the number made.
int create_ccbs(aha_softc* sc, aha_ccb* ccbs, int count) {
    bus_dma_tag* t = sc->sc_dmat;
    memset(ccbs, 0, sizeof(aha_ccb) * size_t(count));
    int i;
    for (i = 0; i < count; ++i) {
        aha_ccb* ccb = &ccbs[i];
        // The map is allocated in full now, so starting a transfer later needs no new map.
        // Seventeen segments cover 64 KB in 4 KB pages even when the buffer starts inside a page:
        // 16 pages' worth of data then touches 17.
        int error = t->dmamap_create(t, AHA_MAXXFER, AHA_NSEG, AHA_MAXXFER, 0, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW,
                                     &ccb->dmamap_xfer);
        if (error != 0) {
            printf("%s: unable to create ccb DMA map, error = %d\n", sc->sc_dev.dev_name, error);
            printf("%s: unable to initialize ccb, error = %d\n", sc->sc_dev.dev_name, error);
            // The CCBs made so far stay usable; the caller lowers the openings to that number.
            break;
        }
        // The board names a CCB by bus address alone, so the key is computed once here and the CCB
        // stays in its hash chain for good, whether free or in use. With a control area at
        // 0x100000 the first CCB lies at offset 140 and hashes to bucket 0, the third at offset
        // 532 to bucket 1.
        ccb->hashkey = control_bus(sc) + control_offset(sc, ccb);
        uint32_t h = aha_ccb_hash(ccb->hashkey);
        ccb->nexthash = sc->sc_ccbhash[h];
        sc->sc_ccbhash[h] = ccb;
        ccb->flags = 0;
        sc->sc_free_ccb.insert_tail(ccb);
    }
    return i;
}

// Set-up read from the board, the control area and the CCBs made, the mailboxes handed
// over. 0 or the error that stopped it.
int aha_init(aha_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    bus_space_tag iot = sc->sc_iot;
    bus_space_handle ioh = sc->sc_ioh;
    unlock_mailboxes(sc);

    const uint8_t cdev[1] = {AHA_INQUIRE_DEVICES};
    uint8_t dev[8] = {};
    int luns = 0;
    if (aha_cmd(iot, ioh, sc, 1, cdev, 8, dev) == 0)
        for (uint8_t b : dev) luns += __builtin_popcount(b);
    // Two CCBs for each LUN found, at least 2 and at most AHA_CCB_MAX: 3 LUNs give 6, 9 LUNs give
    // 16 rather than 18. A failed inquiry counts as no LUNs and gives 2.
    int count = luns == 0 ? 2 : (2 * luns > AHA_CCB_MAX ? AHA_CCB_MAX : 2 * luns);

    const uint8_t csetup[2] = {AHA_INQUIRE_SETUP, 17};
    uint8_t setup[17] = {};
    if (aha_cmd(iot, ioh, sc, 2, csetup, 17, setup) == 0) {
        printf("%s: %s, %s\n", name, (setup[0] & 0x01) ? "sync" : "async",
               (setup[0] & 0x02) ? "parity" : "no parity");
        for (int i = 0; i < 8; ++i) {
            uint8_t s = setup[8 + i];
            int offset = s & 0x0f, code = (s >> 4) & 7;
            // Bit 7 marks a synchronous agreement, bits 4-6 hold the period code and bits 0-3 the
            // offset. A byte of 0xa5 prints offset 5 and 2 * 50 + 200 = 300 ns.
            if ((s & 0x80) && (offset != 0 || code != 0))
                printf("%s targ %d: sync, offset %d, period %dnsec\n", name, i, offset, 50 * code + 200);
        }
    }

    bus_dma_tag* t = sc->sc_dmat;
    bus_dma_segment seg;
    int rseg = 0, error;
    void* kva;
    // A step that fails gives back the ones before it: the board stays unattached, and its
    // memory below 16 MB is scarce.
    if ((error = t->dmamem_alloc(t, sizeof(aha_control), 4096, 0, &seg, 1, &rseg, BUS_DMA_NOWAIT)) != 0) {
        printf("%s: unable to allocate control structures, error = %d\n", name, error);
        return error;
    }
    // The undo objects run in reverse order of their making, so an early return destroys the map,
    // unmaps the memory and then frees it, as far as each step was reached.
    undo free_mem([&] { t->dmamem_free(t, &seg, rseg); });
    if ((error = t->dmamem_map(t, &seg, rseg, sizeof(aha_control), &kva, BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) != 0) {
        printf("%s: unable to map control structures, error = %d\n", name, error);
        return error;
    }
    undo unmap([&] { t->dmamem_unmap(t, kva, sizeof(aha_control)); });
    if ((error = t->dmamap_create(t, sizeof(aha_control), 1, sizeof(aha_control), 0, BUS_DMA_NOWAIT,
                                  &sc->sc_dmamap_control)) != 0) {
        printf("%s: unable to create control DMA map, error = %d\n", name, error);
        return error;
    }
    undo destroy([&] { t->dmamap_destroy(t, sc->sc_dmamap_control); });
    if ((error = t->dmamap_load(t, sc->sc_dmamap_control, kva, sizeof(aha_control), nullptr, BUS_DMA_NOWAIT)) !=
        0) {
        printf("%s: unable to load control DMA map, error = %d\n", name, error);
        return error;
    }
    // All steps have succeeded, so the clean-up is called off and the memory now belongs to the
    // softc.
    destroy.keep();
    unmap.keep();
    free_mem.keep();
    sc->sc_control = static_cast<aha_control*>(kva);

    int made = create_ccbs(sc, sc->sc_control->ccbs, count);
    if (made == 0) {
        printf("%s: unable to create control blocks\n", name);
        return 12;
    }
    if (made != count) printf("%s: WARNING: only %d of %d control blocks created\n", name, made, count);
    // The openings equal the number of CCBs really made, so the midlayer should not send more
    // commands than get_ccb can serve.
    sc->sc_adapter.openings = sc->sc_adapter.max_periph = made;
    // Comes after the CCBs are made and sc_control is set, since it writes through that pointer
    // and lets the board use the rings.
    init_mailboxes(sc);
    return 0;
}

void aha_inquire_revision(aha_softc* sc) {
    // Set first so that every path leaves valid strings, including the one where the board refuses
    // the command.
    strcpy(sc->sc_model, "unknown");
    sc->sc_firmware[0] = 0;
    const uint8_t crev[1] = {AHA_INQUIRE_REVISION};
    uint8_t rev[4];
    if (aha_cmd(sc->sc_iot, sc->sc_ioh, sc, 1, crev, 4, rev) != 0) {
        // Early boards refuse the command; one that comes back ready is still a 154x.
        bool ready = false;
        // Up to 2000 tries 1 ms apart, about 2 s. The status must equal the ready value exactly;
        // other bits set alongside it count as not ready.
        for (int i = 0; i < 2000 && !ready; ++i) {
            ready = rd(sc->sc_iot, sc->sc_ioh, MBOX_STAT_PORT) == MBOX_STAT_READY;
            if (!ready) delay(1000);
        }
        if (!ready) return;
    } else {
        const char* model = nullptr;
        switch (rev[0]) {
        case 0x00: case '0': case '1': model = "1540"; break;
        // The longest name, 17 characters and its terminator, exactly fills the 18 bytes of
        // sc_model; a longer one would need a larger field.
        case 'A': model = "1540A/1542A/1542B"; break;
        case 'B': model = "1640"; break;
        case 'C': model = "1740"; break;
        case 'D': model = "1542C"; break;
        case 'E': model = "1542CF"; break;
        case 'F': model = "1542CP"; break;
        default: break;
        }
        // A code not in the table leaves "unknown" in place, while the firmware version is still
        // recorded.
        if (model != nullptr) strcpy(sc->sc_model, model);
        sc->sc_firmware[0] = char(rev[2]);
        sc->sc_firmware[1] = '.';
        sc->sc_firmware[2] = char(rev[3]);
        sc->sc_firmware[3] = 0;
    }
    printf("%s: model AHA-%s, firmware %s\n", sc->sc_dev.dev_name, sc->sc_model, sc->sc_firmware);
}

// Takes back outgoing entries in ring order and stops at the first one the board has not yet
// marked free, so cmbo and sc_mbofull always describe one unbroken run of entries in use.
void collect_mbo(aha_softc* sc) {
    aha_control* c = sc->sc_control;
    while (sc->sc_mbofull > 0) {
        sync_control(sc, c->cmbo, sizeof *c->cmbo, SYNC_POST);
        if (c->cmbo->cmd != AHA_MBO_FREE) break;
        --sc->sc_mbofull;
        c->cmbo = next_mbo(sc, c->cmbo);
    }
}

// IPL_BIO.
void start_ccbs(aha_softc* sc) {
    aha_control* c = sc->sc_control;
    while (aha_ccb* ccb = sc->sc_waiting_ccb.first) {
        // Entries are collected only when the ring looks full, which spares a scan on each start.
        if (sc->sc_mbofull == AHA_MBX_SIZE) {
            collect_mbo(sc);
            if (sc->sc_mbofull == AHA_MBX_SIZE) {
                // Still full: the board is asked to interrupt when an outgoing mailbox comes free.
                // aha_intr then turns that interrupt off again and calls back here, and the CCB
                // stays at the head of the waiting list meanwhile.
                const uint8_t en[2] = {AHA_MBO_INTR_EN, 1};
                (void)aha_cmd(sc->sc_iot, sc->sc_ioh, sc, 2, en, 0, nullptr);
                return;
            }
        }
        sc->sc_waiting_ccb.remove(ccb);
        aha_mbx_out* mbo = c->tmbo;
        // The address goes in before the command byte, because a nonzero command is what makes the
        // entry valid to the board. The sync must precede the start command for the same reason.
        put3(mbo->ccb_addr, ccb->hashkey);
        mbo->cmd = (ccb->flags & AHA_CCB_ABORT) ? AHA_MBO_ABORT : AHA_MBO_START;
        sync_control(sc, mbo, sizeof *mbo, SYNC_PRE);
        wr(sc->sc_iot, sc->sc_ioh, MBOX_CMD_PORT, AHA_START_SCSI);
        // Polled transfers get no timer, as aha_scsi_cmd times them itself. Arming it after the
        // start command is fine at IPL_BIO, where the completion interrupt cannot come in between.
        if ((ccb->xs->control & XFER_POLL) == 0)
            callout_reset(&ccb->xs->timer, mbox_mstohz(ccb->timeout, hz), aha_timeout, ccb);
        ++sc->sc_mbofull;
        c->tmbo = next_mbo(sc, mbo);
    }
}

// Serves new commands and aborts alike; the ABORT flag decides which mailbox command start_ccbs
// writes. Must be called at IPL_BIO.
void queue_ccb(aha_softc* sc, aha_ccb* ccb) {
    sc->sc_waiting_ccb.insert_tail(ccb);
    start_ccbs(sc);
}

void unload_xfer(aha_softc* sc, aha_ccb* ccb) { mbox_unload_xfer(sc->sc_dmat, ccb->dmamap_xfer, ccb->xs); }

// The end of a CCB's transfer. IPL_BIO.
void aha_done(aha_softc* sc, aha_ccb* ccb) {
    const char* name = sc->sc_dev.dev_name;
    if ((ccb->flags & AHA_CCB_ALLOC) == 0) {
        // The board named a CCB nobody waits on (twice, or a stale one): nothing to end.
        printf("%s: exiting ccb not allocated!\n", name);
        return;
    }
    // Kept in a local because free_ccb clears the CCB's own pointer.
    scsipi_xfer* xs = ccb->xs;
    unload_xfer(sc, ccb);
    // An error already set on the transfer is kept. Otherwise the result comes from the host and
    // target status, with sense data found straight after the command bytes: for a 6-byte command,
    // at scsi_cmd + 6.
    if (xs->error == XERR_NONE)
        mbox_end_status(xs, name, ccb->hw.host_stat, AHA_HS_SEL_TIMEOUT, ccb->hw.target_stat,
                        ccb->hw.scsi_cmd + ccb->hw.scsi_cmd_length);
    // Freed before scsipi_done, which may start the next command at once and would then find this
    // CCB available.
    free_ccb(sc, ccb);
    scsipi_done(xs);
}

// Walks the incoming ring from the expected entry until a free one, ending the named CCBs. Called
// from aha_intr.
void finish_ccbs(aha_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    aha_control* c = sc->sc_control;
    aha_mbx_in* mbi = c->tmbi;
    sync_control(sc, mbi, sizeof *mbi, SYNC_POST);
    if (mbi->stat == AHA_MBI_FREE) {
        // The board may have filled an entry past the one we expect.
        int i;
        // Sixteen steps visit each other entry and finally the expected one again, so an entry
        // filled just after the first look is still found.
        for (i = 0; i < AHA_MBX_SIZE; ++i) {
            mbi = next_mbi(sc, mbi);
            sync_control(sc, mbi, sizeof *mbi, SYNC_POST);
            if (mbi->stat != AHA_MBI_FREE) break;
        }
        if (i == AHA_MBX_SIZE) return;
        printf("%s: mbi not in round-robin order\n", name);
    }
    while (mbi->stat != AHA_MBI_FREE) {
        // The address comes from the board and is looked up rather than converted, so one that
        // matches no CCB yields null and not a wild pointer.
        aha_ccb* ccb = aha_ccb_phys_kv(sc, get3(mbi->ccb_addr));
        if (ccb == nullptr) {
            printf("%s: bad mbi ccb pointer; skipping\n", name);
        } else {
            // The status and sense bytes written by the board must be synced before aha_done reads
            // them.
            sync_control(sc, ccb, sizeof ccb->hw, SYNC_POST);
            switch (mbi->stat) {
            case AHA_MBI_OK:
            case AHA_MBI_ERROR:
                if (ccb->flags & AHA_CCB_ABORT) break;   // the abort's own completion ends it
                [[fallthrough]];
            case AHA_MBI_ABORT:
            case AHA_MBI_UNKNOWN:
                // A free CCB has a null xs, so the timer may be touched only while the CCB is
                // allocated. aha_done repeats the test and reports the stale completion.
                if (ccb->flags & AHA_CCB_ALLOC) callout_stop(&ccb->xs->timer);
                aha_done(sc, ccb);
                break;
            default:
                printf("%s: bad mbi status %02x; skipping\n", name, mbi->stat);
                break;
            }
        }
        // Entries that were skipped are freed as well; left filled, they would be met again on the
        // next pass.
        mbi->stat = AHA_MBI_FREE;
        sync_control(sc, mbi, sizeof *mbi, SYNC_PRE);
        mbi = next_mbi(sc, mbi);
        sync_control(sc, mbi, sizeof *mbi, SYNC_POST);
    }
    // The position moves to where the walk ended, which also brings the host back in step after an
    // entry found out of order.
    c->tmbi = mbi;
}

// A command that timed out twice: the board still holds it and may yet write into its
// buffer, so the board is reset and its mailboxes handed over afresh. That transfer ends
// with a time-out, every other one the board or the waiting list held with a reset error.
// IPL_BIO.
void reset_and_end(aha_softc* sc, aha_ccb* timed) {
    scsipi_channel* chan = &sc->sc_channel;
    // Keeps new commands away until the board is usable and the old transfers are ended; the
    // matching thaw is the last step.
    scsipi_channel_freeze(chan, 1);
    if (!mbox_reset_board(sc->sc_iot, sc->sc_ioh)) printf("%s: board not ready after reset\n", sc->sc_dev.dev_name);
    // The same order as at attach: a board that locks its mailboxes has to be unlocked before it
    // accepts the new rings.
    unlock_mailboxes(sc);
    init_mailboxes(sc);
    // Collected first: ending a transfer may start the next one, on a fresh CCB.
    aha_ccb_list ending;
    ending.init();
    // The waiting list is simply emptied. Its CCBs are allocated too, so the walk over the hash
    // finds them, and they can then use the same link field for the ending list.
    sc->sc_waiting_ccb.init();
    for (aha_ccb* bucket : sc->sc_ccbhash)
        for (aha_ccb* ccb = bucket; ccb != nullptr; ccb = ccb->nexthash)
            if (ccb->flags & AHA_CCB_ALLOC) ending.insert_tail(ccb);
    while (aha_ccb* ccb = ending.remove_head()) {
        scsipi_xfer* xs = ccb->xs;
        callout_stop(&xs->timer);
        // Only the CCB that timed out gets XERR_TIMEOUT; the others were lost to the reset, not to
        // their own delay.
        xs->error = ccb == timed ? XERR_TIMEOUT : XERR_RESET;
        unload_xfer(sc, ccb);
        free_ccb(sc, ccb);
        scsipi_done(xs);
    }
    scsipi_channel_thaw(chan, 1);
}
}  // namespace

// The softc may be null, as it is during the probe, when no device name exists yet.
int aha_cmd(bus_space_tag iot, bus_space_handle ioh, aha_softc* sc, int icnt, const uint8_t* ibuf, int ocnt,
            uint8_t* obuf) {
    return mbox_cmd(aha_proto, iot, ioh, sc != nullptr ? sc->sc_dev.dev_name : "(aha probe)", icnt, ibuf, ocnt,
                    obuf);
}

// Resets the board and reads its configuration, returning 1 if an adapter answers with a legal IRQ
// and DRQ. The front ends call it in both match and attach, so each call disturbs the board and
// must come before any command is outstanding.
int aha_find(bus_space_tag iot, bus_space_handle ioh, aha_probe_data* sc) {
    // No board decodes the ports: nothing to reset, and no 2 s wait at every boot.
    if (rd(iot, ioh, MBOX_STAT_PORT) == 0xff) return 0;
    if (!mbox_reset_board(iot, ioh)) return 0;
    delay(1000);
    const uint8_t ccfg[1] = {AHA_INQUIRE_CONFIG};
    uint8_t cfg[3];
    if (aha_cmd(iot, ioh, nullptr, 1, ccfg, 3, cfg) != 0) return 0;
    int drq, irq;
    // Each legal setting has a single bit set; a zero byte means no DMA channel, reported as -1 so
    // that callers skip the cascade. Two bits set, such as 0x60, are refused.
    switch (cfg[0]) {
    case 0x00: drq = -1; break;
    case 0x01: drq = 0; break;
    case 0x20: drq = 5; break;
    case 0x40: drq = 6; break;
    case 0x80: drq = 7; break;
    default:
        printf("aha_find: illegal drq setting %x\n", cfg[0]);
        return 0;
    }
    switch (cfg[1]) {
    // The bits count up from IRQ 9, so 0x04 is IRQ 11. Bit 4, which would be IRQ 13, is not
    // accepted.
    case 0x01: irq = 9; break;
    case 0x02: irq = 10; break;
    case 0x04: irq = 11; break;
    case 0x08: irq = 12; break;
    case 0x20: irq = 14; break;
    case 0x40: irq = 15; break;
    default:
        printf("aha_find: illegal irq setting %x\n", cfg[1]);
        return 0;
    }
    if (sc != nullptr) {
        sc->sc_irq = irq;
        sc->sc_drq = drq;
        // The low three bits are the adapter's own SCSI ID, later used as the channel's id.
        sc->sc_scsi_dev = cfg[2] & 7;
    }
    return 1;
}

void aha_attach(aha_softc* sc, const aha_probe_data* apd) {
    sc->sc_free_ccb.init();
    sc->sc_waiting_ccb.init();
    // The chains must be empty before create_ccbs links into them.
    for (aha_ccb*& b : sc->sc_ccbhash) b = nullptr;
    scsipi_adapter* adapt = &sc->sc_adapter;
    memset(adapt, 0, sizeof *adapt);
    // aha_scsi_cmd casts this pointer back to the softc, which works only while sc_dev is the
    // first member of aha_softc.
    adapt->dev = &sc->sc_dev;
    adapt->nchannels = 1;
    adapt->request = aha_scsi_cmd;
    adapt->minphys = aha_minphys;
    scsipi_channel* chan = &sc->sc_channel;
    memset(chan, 0, sizeof *chan);
    chan->bustype = &scsi_bustype;
    chan->adapter = adapt;
    chan->channel = 0;
    chan->flags = 0;
    chan->ntargets = 8;
    chan->nluns = 8;
    chan->id = apd->sc_scsi_dev;
    aha_inquire_revision(sc);
    // On failure no SCSI bus is attached, so no request can arrive for a board without CCBs.
    if (aha_init(sc) != 0) return;
    (void)config_found(&sc->sc_dev, chan, scsiprint);
}

int aha_intr(void* arg) {
    auto* sc = static_cast<aha_softc*>(arg);
    uint8_t sts = rd(sc->sc_iot, sc->sc_ioh, MBOX_INTR_PORT);
    // Returning 0 tells the caller that the interrupt was not from this board.
    if ((sts & MBOX_INTR_ANYINTR) == 0) return 0;
    // Acknowledged before the rings are looked at, with the causes already saved in sts. A mailbox
    // filled during the walk can then raise a new interrupt instead of being wiped by a late
    // acknowledge.
    wr(sc->sc_iot, sc->sc_ioh, MBOX_CTRL_PORT, MBOX_CTRL_IRST);
    if (sts & MBOX_INTR_MBOA) {
        const uint8_t dis[2] = {AHA_MBO_INTR_EN, 0};
        (void)aha_cmd(sc->sc_iot, sc->sc_ioh, sc, 2, dis, 0, nullptr);
        // If the ring is still full, this turns the outgoing interrupt on again, so it has to
        // follow the command that turns it off.
        start_ccbs(sc);
    }
    if (sts & MBOX_INTR_MBIF) finish_ccbs(sc);
    return 1;
}

void aha_scsi_cmd(scsipi_channel* chan, scsipi_adapter_req req, void* arg) {
    if (req != REQ_RUN_XFER) return;       // the pool never grows; modes are the board's
    auto* sc = reinterpret_cast<aha_softc*>(chan->adapter->dev);
    const char* name = sc->sc_dev.dev_name;
    auto* xs = static_cast<scsipi_xfer*>(arg);
    scsipi_periph* periph = xs->periph;
    if (scsipi_command_too_long(xs, aha_cdb_max)) return;
    aha_ccb* ccb = get_ccb(sc);
    if (ccb == nullptr) {                  // the openings should have prevented this
        xs->error = XERR_RESOURCE_SHORTAGE;
        scsipi_done(xs);
        return;
    }
    ccb->xs = xs;
    ccb->timeout = xs->timeout;
    aha_ccb_hw& hw = ccb->hw;
    if (xs->control & XFER_RESET) {
        hw.opcode = AHA_RESET_CCB;
        hw.scsi_cmd_length = 0;
    } else {
        // A command without data uses the plain opcode, and one with data always uses a
        // scatter/gather list, even for one segment.
        hw.opcode = xs->data_len != 0 ? AHA_INIT_SCAT_GATH_CCB : AHA_INITIATOR_CCB;
        memcpy(hw.scsi_cmd, xs->cmd, size_t(xs->cmd_len));
        hw.scsi_cmd_length = uint8_t(xs->cmd_len);
    }
    if (xs->data_len != 0) {
        // Without XFER_NOSLEEP the load is allowed to wait.
        int flags = ((xs->control & XFER_NOSLEEP) ? BUS_DMA_NOWAIT : BUS_DMA_WAITOK) | BUS_DMA_STREAMING;
        if (int e = mbox_load_xfer(sc->sc_dmat, ccb->dmamap_xfer, xs, flags, name, "aha_scsi_cmd", AHA_NSEG); e != 0) {
            xs->error = e;
            // The CCB was never queued, so it goes straight back to the pool and the transfer ends
            // with the load's error.
            free_ccb(sc, ccb);
            scsipi_done(xs);
            return;
        }
        bus_dmamap_t map = ccb->dmamap_xfer;
        for (int i = 0; i < map->dm_nsegs; ++i) {
            put3(hw.scat_gath[i].seg_addr, map->dm_segs[i].ds_addr);
            put3(hw.scat_gath[i].seg_len, map->dm_segs[i].ds_len);
        }
        // The data address points to the segment list inside the CCB itself, and the length is
        // that of the list in bytes, not of the data: 3 segments give 18.
        put3(hw.data_addr, ccb->hashkey + AHA_CCB_SG_OFF);
        put3(hw.data_length, uint32_t(map->dm_nsegs) * sizeof(aha_scat_gath));
    } else {
        put3(hw.data_addr, 0);
        put3(hw.data_length, 0);
    }
    // Target 3, LUN 1 gives 0x61.
    hw.lun = uint8_t((periph->target & 7) << 5 | (periph->lun & 7));
    hw.req_sense_length = 32;
    hw.host_stat = 0;
    hw.target_stat = 0;
    put3(hw.link_addr, 0);
    hw.link_id = 0;
    // Last, once the whole hardware part is filled in; a field changed after this might not reach
    // the board.
    sync_control(sc, ccb, sizeof ccb->hw, SYNC_PRE);
    {
        spl_guard s(IPL_BIO);
        queue_ccb(sc, ccb);
    }
    if ((xs->control & XFER_POLL) == 0) return;
    // No timer runs for a polled transfer, so the time-out is called by hand: the first sends an
    // abort and polls again, the second resets the board, which ends the transfer.
    if (aha_poll(sc, xs, ccb->timeout) != 0) {
        aha_timeout(ccb);
        if (aha_poll(sc, xs, ccb->timeout) != 0) aha_timeout(ccb);
    }
}

void aha_minphys(buf* bp) {
    // Caps a request at 64 KB, the size the CCB's transfer map was created for.
    if (bp->b_bcount > int32_t(AHA_MAXXFER)) bp->b_bcount = AHA_MAXXFER;
    physio_clamp_size(bp);
}

aha_ccb* aha_ccb_phys_kv(aha_softc* sc, uint32_t addr) {
    // A bucket covers 512 bytes of bus address and can hold several CCBs of 196 bytes, so the full
    // address must match. An address inside a CCB does not count.
    for (aha_ccb* ccb = sc->sc_ccbhash[aha_ccb_hash(addr)]; ccb != nullptr; ccb = ccb->nexthash)
        if (ccb->hashkey == addr) return ccb;
    return nullptr;
}

// Calls aha_intr whenever the board shows an interrupt, until the transfer is marked done. Nonzero
// means it did not finish within the count.
int aha_poll(aha_softc* sc, scsipi_xfer* xs, int count) {
    return mbox_poll(
        count, [&] { return (rd(sc->sc_iot, sc->sc_ioh, MBOX_INTR_PORT) & MBOX_INTR_ANYINTR) != 0; }, aha_intr, sc,
        [&] { return (xs->status & XFER_DONE) != 0; });
}

// Takes a CCB as its argument, from the timer or from a polled request. The ABORT flag remembers
// the first time-out, so the same CCB coming here again takes the reset path.
void aha_timeout(void* arg) {
    // Once an abort mailbox; then the board is reset.
    mbox_timeout<aha_ccb>(
        static_cast<aha_ccb*>(arg), AHA_CCB_ABORT,
        [](device* d, aha_ccb* ccb) { queue_ccb(reinterpret_cast<aha_softc*>(d), ccb); },
        [](device* d, aha_ccb* ccb) { reset_and_end(reinterpret_cast<aha_softc*>(d), ccb); });
}
