// ahc error recovery: finding every copy of the SCBs to end (pending list, input queue,
// the chip's waiting and disconnected lists and its slots), aborting by target and lun,
// channel and device resets, and the command time-out that escalates from a BUS DEVICE
// RESET message to a bus reset.
//
// Rules:
// - Everything but ahc_scb_timeout and ahc_channel_reset expects the sequencer paused and
//   IPL_BIO.
// - On-chip list walks stop after as many steps as the chip has slots; a longer list, or a
//   tag beyond the SCB count, is the inconsistency the panics report.
// - Tags found in the input queue are used only when they name active SCBs.
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "dev/storage/aic7xxxreg.h"
#include "dev/storage/aic7xxxvar.h"

namespace {
constexpr int TIMEOUT_DRAIN_ROUNDS = 64;   // interrupts run before a time-out looks at the chip

// The sync must come before the index write: once the chip sees the new qinfifonext it may fetch
// the entries up to it by DMA, and would read stale tags from an unsynced queue.
void qin_post(ahc_softc* sc) {
    sc->parent_dmat->dmamap_sync(sc->parent_dmat, sc->shared_data_dmamap, 256, 256, BUS_DMASYNC_PREWRITE);
    if (sc->features & AHC_QUEUE_REGS)
        ahc_outb(sc, AHC_HNSCB_QOFF, sc->qinfifonext);
    else
        ahc_outb(sc, AHC_KERNEL_QINPOS, sc->qinfifonext);
}

// The SCB of an on-chip list's slot after `steps` steps, selected under the SCB pointer; none
// (after the panic) when the walk has gone past the slots or the tag past the SCBs.
ahc_scb* list_scb(ahc_softc* sc, const char* list, int steps, uint8_t slot) {
    // On success SCBPTR stays on `slot`. The list walks depend on that, since they read
    // AHC_SCB_NEXT straight after this call. With 16 slots, steps 0 to 15 pass and step 16 panics,
    // which is how a list that loops back on itself is caught.
    int numscbs = sc->scb_data->numscbs;
    if (steps >= sc->scb_data->maxhscbs || slot >= sc->scb_data->maxhscbs) {
        panic("%s List inconsistency. SCB index == %d, yet numscbs == %d.", list, slot, numscbs);
        return nullptr;
    }
    ahc_outb(sc, AHC_SCBPTR, slot);
    uint8_t t = ahc_inb(sc, AHC_SCB_TAG);
    if (t >= numscbs) {
        panic("%s List inconsistency. SCB index == %d, yet numscbs == %d.", list, t, numscbs);
        return nullptr;
    }
    return &sc->scb_data->scbarray[t];
}

// The error is recorded before the reset because the pending-list pass of ahc_scbs_abort fills in
// an error where none is set; there this SCB keeps XERR_TIMEOUT while the others get XERR_RESET.
// ahc_channel_reset leaves the sequencer running, so callers return without unpausing.
void bus_reset_timeout(ahc_softc* sc, ahc_scb* scb) {
    char channel = ahc_scb_channel(scb);
    scb->xs->error = XERR_TIMEOUT;
    int found = ahc_channel_reset(sc, channel, true);
    printf("%s: Issued Channel %c Bus Reset. %d SCBs aborted\n", ahc_name(sc), channel, found);
}
}  // namespace

void ahc_scb_freeze_periph(ahc_scb* scb) {
    // SCB_FREEZE_QUEUE limits an SCB to one count on the peripheral's freeze, however many
    // recovery passes meet it while the flag is set.
    if (scb->flags & SCB_FREEZE_QUEUE) return;
    scsipi_periph_freeze(scb->xs->periph, 1);
    scb->flags |= SCB_FREEZE_QUEUE;
}

// Wildcards are 0 for the channel, -1 for target and lun, and AHC_TAG_ANY for the tag. A reset of
// channel B passes (-1, 'B', -1, AHC_TAG_ANY) and so matches whatever is on that channel.
bool ahc_scb_matches(const ahc_scb* scb, int target, char channel, int lun, int tag) {
    return (channel == 0 || channel == ahc_scb_channel(scb)) && (target == -1 || target == ahc_scb_target(scb)) &&
           (lun == -1 || lun == ahc_scb_lun(scb)) && (tag == AHC_TAG_ANY || tag == scb->hscb->tag);
}

// Compacts the queue in place: qinfifonext goes back to the chip's read position and kept tags are
// written again from there. With tags 5, 7, 9 at positions 10 to 12 and 7 completed, 5 stays at
// 10, 9 moves to 11 and qinfifonext ends at 12. The unnamed role argument has no effect.
int ahc_qinfifo_search(ahc_softc* sc, int target, char channel, int lun, int tag, int, uint32_t flags, int action) {
    uint8_t start = ahc_inb(sc, AHC_QINPOS);
    uint8_t end = sc->qinfifonext;
    sc->qinfifonext = start;
    sc->parent_dmat->dmamap_sync(sc->parent_dmat, sc->shared_data_dmamap, 256, 256, BUS_DMASYNC_POSTWRITE);
    int found = 0;
    // Positions are 8 bits wide and wrap with the 256-entry ring, so the test is for inequality,
    // not order: from 254 to 2 the loop visits 254, 255, 0 and 1.
    for (uint8_t idx = start; idx != end; ++idx) {
        ahc_scb* scb = ahc_scb_of_tag(sc, sc->qinfifo[idx]);
        if (scb == nullptr) continue;      // a position the host never filled: dropped
        if (!ahc_scb_matches(scb, target, channel, lun, tag)) {
            sc->qinfifo[sc->qinfifonext++] = scb->hscb->tag;
            continue;
        }
        ++found;
        switch (action) {
        case SEARCH_COUNT: sc->qinfifo[sc->qinfifonext++] = scb->hscb->tag; break;
        case SEARCH_COMPLETE:
            // A transfer already marked done keeps its recorded result; the caller's flags, such
            // as SCB_REQUEUE, go on unfinished ones before ahc_scb_done looks at the SCB.
            if (!(scb->xs->status & XFER_DONE)) {
                scb->flags |= flags;
                scb->xs->error = XERR_NONE;
            }
            // Frozen before it is completed, so the peripheral's queue is already held when the
            // command goes back.
            ahc_scb_freeze_periph(scb);
            ahc_scb_done(sc, scb);
            break;
        default: break;                    // removed
        }
    }
    // Posted even when nothing matched, because qinfifonext was rewound above and dropped
    // positions may have shortened the queue.
    qin_post(sc);
    return found;
}

namespace {
// Unlinks `slot` from the on-chip list whose head is in `head_reg` and frees it; the slot
// that followed it.
uint8_t list_unlink(ahc_softc* sc, uint32_t head_reg, uint8_t prev, uint8_t slot) {
    // The next link is read first, because ahc_free_list_add_current overwrites AHC_SCB_NEXT with
    // the free-list head. That call works on the slot SCBPTR selects, so it must also run before
    // the switch to `prev`. In a list 3, 5, 9, unlinking 5 with prev 3 makes slot 3 point to 9 and
    // returns 9. A prev of 0xff means `slot` was the head.
    ahc_outb(sc, AHC_SCBPTR, slot);
    uint8_t next = ahc_inb(sc, AHC_SCB_NEXT);
    ahc_outb(sc, AHC_SCB_CONTROL, 0);
    ahc_free_list_add_current(sc);
    if (prev == 0xff) {
        ahc_outb(sc, head_reg, next);
    } else {
        ahc_outb(sc, AHC_SCBPTR, prev);
        ahc_outb(sc, AHC_SCB_NEXT, next);
    }
    return next;
}
}  // namespace

// Takes the slot before its predecessor, while ahc_disc_list_remove takes the predecessor first.
// Both are uint8_t, so the compiler does not notice swapped arguments.
uint8_t ahc_waiting_list_remove(ahc_softc* sc, uint8_t slot, uint8_t prev) {
    uint8_t saved = ahc_inb(sc, AHC_SCBPTR);
    uint8_t next = list_unlink(sc, AHC_WAITING_SCBH, prev, slot);
    if (prev == 0xff) ahc_outb(sc, AHC_SCSISEQ, ahc_inb(sc, AHC_SCSISEQ) & ~0x40);   // no selection under way
    ahc_outb(sc, AHC_SCBPTR, saved);
    return next;
}

uint8_t ahc_disc_list_remove(ahc_softc* sc, uint8_t prev, uint8_t slot) {
    return list_unlink(sc, AHC_DISCONNECTED_SCBH, prev, slot);
}

// With stop_on_first and without save_state, a hit leaves SCBPTR on the matching slot;
// ahc_scb_timeout uses this to change that slot's control byte. With save_state the caller's
// selection comes back and just the count is returned.
int ahc_disc_list_search(ahc_softc* sc, int target, char channel, int lun, int tag, bool stop_on_first, bool remove,
                         bool save_state) {
    uint8_t saved = save_state ? ahc_inb(sc, AHC_SCBPTR) : 0;
    int found = 0;
    uint8_t prev = 0xff;
    uint8_t slot = ahc_inb(sc, AHC_DISCONNECTED_SCBH);
    for (int steps = 0; slot != 0xff; ++steps) {
        ahc_scb* scb = list_scb(sc, "Disconnected", steps, slot);
        if (scb == nullptr) break;
        if (ahc_scb_matches(scb, target, channel, lun, tag)) {
            ++found;
            if (stop_on_first) break;
            if (remove) {
                // `prev` stays as it is after a removal, since the slot before the removed one now
                // precedes its successor.
                slot = ahc_disc_list_remove(sc, prev, slot);
                continue;
            }
        }
        prev = slot;
        slot = ahc_inb(sc, AHC_SCB_NEXT);
    }
    if (save_state) ahc_outb(sc, AHC_SCBPTR, saved);
    return found;
}

// Clears the chip's references first and ends the pending SCBs last. The queue search ignores
// `tag`: queued commands for the same target and lun are sent back for requeueing even when one
// tag is being aborted. The return value counts the pending-list pass alone.
int ahc_scbs_abort(ahc_softc* sc, int target, char channel, int lun, int tag, int role, int error) {
    uint8_t saved = ahc_inb(sc, AHC_SCBPTR);
    int numscbs = sc->scb_data->numscbs;
    (void)ahc_qinfifo_search(sc, target, channel, lun, AHC_TAG_ANY, role, SCB_REQUEUE, SEARCH_COMPLETE);

    uint8_t prev = 0xff;
    uint8_t slot = ahc_inb(sc, AHC_WAITING_SCBH);
    for (int steps = 0; slot != 0xff; ++steps) {
        ahc_scb* scb = list_scb(sc, "Waiting", steps, slot);
        if (scb == nullptr) break;
        if (ahc_scb_matches(scb, target, channel, lun, tag)) {
            slot = ahc_waiting_list_remove(sc, slot, prev);
        } else {
            prev = slot;
            slot = ahc_inb(sc, AHC_SCB_NEXT);
        }
    }
    (void)ahc_disc_list_search(sc, target, channel, lun, tag, false, true, false);
    // Catches matching slots that are on neither list, such as one the chip was working on. Slots
    // freed by the passes above carry tag 0xff, which fails the numscbs test with up to 255 SCBs;
    // adding such a slot again would link the free list to itself.
    for (int i = 0; i < sc->scb_data->maxhscbs; ++i) {
        ahc_outb(sc, AHC_SCBPTR, static_cast<uint8_t>(i));
        uint8_t t = ahc_inb(sc, AHC_SCB_TAG);
        if (t < numscbs && ahc_scb_matches(&sc->scb_data->scbarray[t], target, channel, lun, tag))
            ahc_free_list_add_current(sc);
    }
    int found = 0;
    for (ahc_scb* scb = sc->pending_ccbs.first; scb != nullptr;) {
        // Read before ahc_scb_done, which may take the SCB off this list.
        ahc_scb* next = scb->pending.next;
        if (ahc_scb_matches(scb, target, channel, lun, tag)) {
            // An error already recorded (the time-out of the SCB being recovered) stays.
            if (!(scb->xs->status & XFER_DONE) && scb->xs->error == XERR_NONE) scb->xs->error = error;
            ahc_scb_freeze_periph(scb);
            ahc_scb_done(sc, scb);
            ++found;
        }
        scb = next;
    }
    ahc_outb(sc, AHC_SCBPTR, saved);
    return found;
}

// Sends the peripheral's commands still in the input queue back for requeueing, and the freeze
// comes from ahc_scb_freeze_periph on those SCBs. Commands the chip has already fetched are left
// to run.
void ahc_devq_freeze(ahc_softc* sc, scsipi_periph* periph) {
    (void)ahc_qinfifo_search(sc, periph->target, periph->channel->channel == 1 ? 'B' : 'A', periph->lun, AHC_TAG_ANY,
                             0, SCB_REQUEUE, SEARCH_COMPLETE);
}

void ahc_bus_reset_pulse(ahc_softc* sc) {
    // Bit 0x20 is masked during the pulse and set again after ahc_intstat_clear, so that the
    // status left by the driver's own reset is gone before the interrupt is enabled again.
    ahc_outb(sc, AHC_SIMODE1, ahc_inb(sc, AHC_SIMODE1) & ~0x20);
    ahc_outb(sc, AHC_SCSISEQ, ahc_inb(sc, AHC_SCSISEQ) | 0x01);
    // SCSI requires RST to be held for at least 25 microseconds.
    delay(25);
    ahc_outb(sc, AHC_SCSISEQ, ahc_inb(sc, AHC_SCSISEQ) & ~0x01);
    ahc_intstat_clear(sc);
    ahc_outb(sc, AHC_SIMODE1, ahc_inb(sc, AHC_SIMODE1) | 0x20);
}

int ahc_channel_reset(ahc_softc* sc, char channel, bool drive_reset) {
    (void)ahc_pause(sc);
    // Commands the chip has already finished are completed first; otherwise the abort below would
    // end them with XERR_RESET.
    ahc_drain_qoutfifo(sc);
    char current = (ahc_is_twin(sc) && (ahc_inb(sc, AHC_SBLKCTL) & SBLKCTL_SELBUSB)) ? 'B' : 'A';
    bool restart;
    // The channel is not the selected one of a twin chip: the bus select is flipped for the reset
    // and then put back. The sequencer's work on the selected bus is untouched, so it is resumed,
    // not restarted.
    if (channel != current) {
        uint8_t sblkctl = ahc_inb(sc, AHC_SBLKCTL);
        ahc_outb(sc, AHC_SBLKCTL, sblkctl ^ SBLKCTL_SELBUSB);
        ahc_outb(sc, AHC_SIMODE1, ahc_inb(sc, AHC_SIMODE1) & ~SSTAT1_BUSFREE);
        ahc_outb(sc, AHC_SCSISEQ, ahc_inb(sc, AHC_SCSISEQ) & 0x32);
        if (drive_reset) ahc_bus_reset_pulse(sc);
        ahc_intstat_clear(sc);
        ahc_outb(sc, AHC_SBLKCTL, sblkctl);
        restart = false;
    } else {
        ahc_msg_state_clear(sc);
        ahc_outb(sc, AHC_SIMODE1, ahc_inb(sc, AHC_SIMODE1) & ~SSTAT1_BUSFREE);
        ahc_outb(sc, AHC_SCSISEQ, ahc_inb(sc, AHC_SCSISEQ) & 0x32);
        if (drive_reset) ahc_bus_reset_pulse(sc);
        ahc_intstat_clear(sc);
        // The host's and the chip's output queue positions go to 0 together; if just one moved,
        // later completions would be looked for in the wrong place.
        sc->qoutfifonext = 0;
        ahc_outb(sc, (sc->features & AHC_QUEUE_REGS) ? AHC_SDSCB_QOFF : AHC_QOUTPOS, 0);
        restart = true;
    }
    int found = ahc_scbs_abort(sc, -1, channel, -1, AHC_TAG_ANY, 0, XERR_RESET);
    uint8_t own = channel == 'B' ? sc->our_id_b : sc->our_id;
    int max = (sc->features & AHC_WIDE) ? 16 : 8;
    // After a bus reset targets are back to narrow, asynchronous transfers, so the current
    // settings are set to match: width 0, no sync rate, offset 0.
    for (int t = 0; t < max; ++t) {
        ahc_target_addr a;
        ahc_target_addr_make(&a, own, static_cast<uint8_t>(t), 0, channel, ROLE_INITIATOR);
        if (a.target_offset > 15) continue;
        ahc_width_set(sc, &a, 0, AHC_TRANS_CUR, true);
        ahc_sync_set(sc, &a, nullptr, 0, 0, AHC_TRANS_CUR, true);
        ahc_xfer_mode_report(sc, &a);
    }
    if (restart)
        ahc_seq_restart(sc);
    else
        ahc_unpause(sc);
    return found;
}

// A device reset reaches the whole target, hence lun -1 and the return to narrow, asynchronous
// transfers. The line is printed when there is a message and verbosity is 0 or less.
void ahc_device_reset_done(ahc_softc* sc, const ahc_target_addr* addr, int error, const char* message, int verbosity) {
    int found = ahc_scbs_abort(sc, addr->target, addr->channel, -1, AHC_TAG_ANY, addr->role, error);
    ahc_width_set(sc, addr, 0, AHC_TRANS_CUR, true);
    ahc_sync_set(sc, addr, nullptr, 0, 0, AHC_TRANS_CUR, true);
    ahc_xfer_mode_report(sc, addr);
    if (message != nullptr && verbosity <= 0)
        printf("%s: %s on %c:%d. %d SCBs aborted\n", ahc_name(sc), message, addr->channel, addr->target, found);
}

void ahc_recovery_begin(ahc_softc* sc, ahc_scb* scb) {
    // The flag keeps a second call for the same SCB from raising the channel freeze counts again.
    if (scb->flags & SCB_RECOVERY_SCB) return;
    scb->flags |= SCB_RECOVERY_SCB;
    scsipi_channel_freeze(&sc->sc_channel, 1);
    if (ahc_is_twin(sc)) scsipi_channel_freeze(&sc->sc_channel_b, 1);
    // Stops the recovered SCB's timer along with the others, so that no second time-out cuts into
    // the recovery. Callers must arm their new timer after this call, not before.
    for (ahc_scb* p = sc->pending_ccbs.first; p != nullptr; p = p->pending.next) callout_stop(&p->xs->timer);
}

// Callout at the soft-clock level; raises to IPL_BIO for its whole body.
void ahc_scb_timeout(void* arg) {
    auto* scb = static_cast<ahc_scb*>(arg);
    ahc_softc* sc = ahc_softc_of_scb(scb);
    spl_guard s(IPL_BIO);
    // An interrupt about to complete the SCB wins; a chip that keeps interrupting does not
    // hold the time-out forever.
    for (int round = 0; round < TIMEOUT_DRAIN_ROUNDS; ++round) {
        (void)ahc_intr(sc);
        (void)ahc_pause(sc);
        // Whether the loop breaks or runs out of rounds, the chip is paused here, and the code
        // below relies on that for its register reads.
        if (!(ahc_inb(sc, AHC_INTSTAT) & INT_ANY)) break;
    }
    if (!(scb->flags & SCB_ACTIVE)) {
        printf("Timedout SCB handled by another timeout\n");
        ahc_unpause(sc);
        return;
    }
    scsipi_xfer* xs = scb->xs;
    uint8_t last = ahc_inb(sc, AHC_LASTPHASE);
    scsi_print_addr(xs->periph);
    printf("SCB %x - timed out ", scb->hscb->tag);
    printf("%s", ahc_phase_lookup(last)->phasemsg);
    printf(", SEQADDR == 0x%x\n", ahc_inb(sc, AHC_SEQADDR0) | ahc_inb(sc, AHC_SEQADDR1) << 8);
    printf("SCSIRATE == 0x%x\n", ahc_inb(sc, AHC_SCSIRATE));

    // The earlier BUS DEVICE RESET had its two seconds without ending this SCB, so the next step
    // is the bus reset.
    if (scb->flags & (SCB_DEVICE_RESET | SCB_ABORT)) {
        bus_reset_timeout(sc, scb);
        return;
    }
    // AHC_SCB_TAG belongs to the slot SCBPTR selects, so it is read before anything here moves
    // SCBPTR.
    ahc_scb* active = last != PHASE_BUSFREE ? ahc_scb_of_tag(sc, ahc_inb(sc, AHC_SCB_TAG)) : nullptr;
    if (active != nullptr) {
        if (active->hscb->tcl != scb->hscb->tcl) {
            scsi_print_addr(xs->periph);
            printf("Other SCB Timeout%s", (scb->flags & SCB_OTHERTCL_TIMEOUT) ? " again\n" : "\n");
            scb->flags |= SCB_OTHERTCL_TIMEOUT;
            // Another target or lun holds the bus, so this SCB waits again for the longer of the
            // two time-outs: 10000 ms against 60000 ms gives 60000.
            int ms = xs->timeout > active->xs->timeout ? xs->timeout : active->xs->timeout;
            callout_reset(&xs->timer, ahc_ms_to_ticks(static_cast<uint32_t>(ms)), ahc_scb_timeout, scb);
            ahc_unpause(sc);
            return;
        }
        ahc_recovery_begin(sc, active);
        // The message is in place before ATN asks the target to fetch it. The reset goes to the
        // SCB on the bus, which may differ from the one that timed out but shares its tcl.
        ahc_outb(sc, AHC_MSG_OUT, MSGOUT_BDR);
        ahc_outb(sc, AHC_SCSISIG, last | SCSISIG_ATN);
        scsi_print_addr(active->xs->periph);
        printf("BDR message in message buffer\n");
        active->flags |= SCB_DEVICE_RESET;
        // Armed for `active`, not `scb`: if the reset does not finish it in two seconds,
        // SCB_DEVICE_RESET leads the next time-out to the bus reset.
        callout_reset(&active->xs->timer, 2 * hz, ahc_scb_timeout, active);
        ahc_unpause(sc);
        return;
    }
    if (last != PHASE_BUSFREE && (ahc_inb(sc, AHC_SSTAT0) & 0x80)) {
        printf("%s: Hung target selection\n", ahc_name(sc));
        ahc_seq_restart(sc);
        return;
    }
    ahc_recovery_begin(sc, scb);
    int target = ahc_scb_target(scb), lun = ahc_scb_lun(scb);
    char channel = ahc_scb_channel(scb);
    // SEARCH_COUNT keeps the tag in the queue. An SCB the chip has not fetched in its whole
    // time-out shows the queue is not moving, so a reset message queued behind it would not get
    // out either.
    if (ahc_qinfifo_search(sc, target, channel, lun, scb->hscb->tag, ROLE_INITIATOR, 0, SEARCH_COUNT) > 0) {
        scsi_print_addr(xs->periph);
        printf("SCB %x: Immediate reset.  Flags = 0x%x\n", scb->hscb->tag, scb->flags);
        bus_reset_timeout(sc, scb);
        return;
    }
    scb->hscb->control |= SCBC_MK_MESSAGE;
    scb->flags |= SCB_QUEUED_FOR_DONE | SCB_DEVICE_RESET;
    uint8_t saved = ahc_inb(sc, AHC_SCBPTR);
    // The host's copy was marked above; a disconnected SCB also has a copy in a chip slot, which
    // needs the same mark. The search leaves SCBPTR on that slot, and the saved value is put back
    // afterwards.
    if (ahc_disc_list_search(sc, target, channel, lun, scb->hscb->tag, true, false, false) > 0)
        ahc_outb(sc, AHC_SCB_CONTROL, ahc_inb(sc, AHC_SCB_CONTROL) | SCBC_MK_MESSAGE);
    ahc_outb(sc, AHC_SCBPTR, saved);
    sc->untagged_scbs[scb->hscb->tcl] = 0xff;
    (void)ahc_qinfifo_search(sc, target, channel, lun, AHC_TAG_ANY, ROLE_INITIATOR, SCB_REQUEUE, SEARCH_COMPLETE);
    scsi_print_addr(xs->periph);
    printf("Queuing a BDR SCB\n");
    // Queued after the search above, which matches by AHC_TAG_ANY and would have completed this
    // SCB too. With its neighbours for the same target and lun out of the queue, the reset goes
    // ahead of them.
    sc->qinfifo[sc->qinfifonext++] = scb->hscb->tag;
    qin_post(sc);
    callout_reset(&xs->timer, 2 * hz, ahc_scb_timeout, scb);
    ahc_unpause(sc);
}
