// The ahc interrupt handler: completions, break-address errors, the sequencer's codes
// (bad status with the automatic REQUEST SENSE, reselection without an SCB, the host
// message loop, parity and overrun reports) and the SCSI interrupts (bus reset, parity
// error, unexpected bus free, selection time-out).
//
// Rules:
// - IPL_BIO: established at it, or called by polling and the time-out at it.
// - A sequencer or SCSI interrupt leaves the sequencer paused; each case unpauses it,
//   restarts it, or leaves that to the channel reset it runs.
// - A tag the chip names is used only when it is below the SCB count and active; an SCB
//   that is not is reported and nothing is touched.
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/storage/aic7xxxreg.h"
#include "dev/storage/aic7xxxvar.h"

namespace {
// The two halves of the address are read separately, low byte first, so the value is meaningful
// while the sequencer is paused.
uint32_t seqaddr(ahc_softc* sc) { return ahc_inb(sc, AHC_SEQADDR0) | ahc_inb(sc, AHC_SEQADDR1) << 8; }

// Reverses the packing done in run_xfer. 0x3a on a twin adapter is target 3, channel B, lun 2; on
// others bit 3 is ignored and the channel is A.
void target_addr_from_tcl(ahc_softc* sc, ahc_target_addr* addr, uint8_t our_id, uint8_t tcl, uint8_t role) {
    char channel = (ahc_is_twin(sc) && (tcl & 0x08)) ? 'B' : 'A';
    ahc_target_addr_make(addr, our_id, static_cast<uint8_t>(tcl >> 4), tcl & 7, channel, role);
}

// Stops new commands for the device before an error is handled, so they do not overtake the failed
// one.
void devq_freeze_scb(ahc_softc* sc, ahc_scb* scb) {
    ahc_devq_freeze(sc, scb->xs->periph);
    ahc_scb_freeze_periph(scb);
}

// The SCB of the connection a sequencer interrupt names (the tag in the SCB window), or
// none after the report.
ahc_scb* seqint_scb(ahc_softc* sc, const ahc_target_addr* a, uint8_t intstat) {
    uint8_t tag = ahc_inb(sc, AHC_SCB_TAG);
    ahc_scb* scb = ahc_scb_of_tag(sc, tag);
    if (scb == nullptr)
        printf("%s:%c:%d: ahc_intr - referenced scb not valid during seqint 0x%x scb(%d)\n", ahc_name(sc),
               a->channel, a->target, intstat, tag);
    return scb;
}

// Decides what happens to a command that ended with a status. The answer goes to the sequencer in
// ARG_1, which it finds when ahc_seqint unpauses it.
void bad_status(ahc_softc* sc, const ahc_target_addr* a, uint8_t intstat) {
    // The default answer is stored first so that the early returns leave a valid one.
    // RET_SEND_SENSE replaces it once the SCB has been rewritten.
    ahc_outb(sc, AHC_ARG_1, RET_STATUS_HANDLED);
    ahc_scb* scb = seqint_scb(sc, a, intstat);
    if (scb == nullptr) return;
    scsipi_xfer* xs = scb->xs;
    // No second REQUEST SENSE is tried. With the flag gone, ahc_scb_done does not copy sense data
    // that did not arrive.
    if (scb->flags & SCB_SENSE) {          // the REQUEST SENSE itself failed
        scb->flags &= ~SCB_SENSE;
        xs->error = XERR_DRIVER_ERROR;
        return;
    }
    devq_freeze_scb(sc, scb);
    ahc_hw_scb* h = scb->hscb;
    xs->scsi_status = h->status;
    switch (h->status) {
    case 0x00: printf("%s: Interrupted for status of 0???\n", ahc_name(sc)); break;
    case 0x02:
    case 0x22: {
        // A command that already has an error keeps it and gets no REQUEST SENSE.
        if (xs->error != XERR_NONE) break;
        if (h->residual_sg_count != 0)
            ahc_residual_compute(scb);
        else
            xs->resid = 0;
        ahc_dma_seg* sg = &scb->sg_list[0];
        // The same SCB is reused for the REQUEST SENSE. Its first SG element now points at the
        // tag's sense slot, while the DMA map keeps the original data for ahc_scb_done to unload.
        sg->addr = sc->scb_data->sense_busaddr + h->tag * AHC_SENSE_SIZE;
        sg->len = AHC_SENSE_SIZE;
        // The shift moves the lun into the top three bits of the byte and the cast drops the rest:
        // 0x3a << 5 is 0x740, which becomes 0x40, lun 2.
        uint8_t cdb[6] = {0x03, static_cast<uint8_t>(h->tcl << 5), 0, 0, AHC_SENSE_SIZE, 0};
        memcpy(h->cdb32, cdb, sizeof cdb);
        // Drops the tag and disconnect bits, so the REQUEST SENSE runs untagged. This is why the
        // untagged slot is filled below, and why ahc_scb_done frees it even for a command that
        // began tagged.
        h->control = 0;
        ahc_residual_compute(scb);
        if (xs->data_len > 0 && xs->resid == xs->data_len) {   // nothing moved: renegotiate
            ahc_tinfo* ti = ahc_tinfo_of(sc, a, nullptr);
            ahc_msg_request_update(sc, a, ti, true, true);
        }
        h->status = 0;
        // The SCB now describes a single segment in both counts, the chip's and the driver's.
        h->sg_count = 1;
        h->sg_pointer = scb->sg_list_phys;
        h->data_pointer = sg->addr;
        h->data_count = sg->len;
        h->cdb_pointer = h->cdb32_busaddr;
        h->cdb_len = 6;
        scb->sg_count = 1;
        scb->flags |= SCB_SENSE;
        // The entry is written and synced before the answer below lets the sequencer start the
        // command.
        sc->untagged_scbs[h->tcl] = h->tag;
        sc->parent_dmat->dmamap_sync(sc->parent_dmat, sc->shared_data_dmamap, 512, 256, BUS_DMASYNC_PREWRITE);
        ahc_outb(sc, AHC_ARG_1, RET_SEND_SENSE);
        // The REQUEST SENSE gets five seconds of its own in place of what was left of the
        // command's time. A polled command is still timed by its polling loop.
        if (!(xs->control & XFER_POLL)) callout_reset(&xs->timer, 5 * hz, ahc_scb_timeout, scb);
        break;
    }
    // The device's queue was frozen above; the error leaves the retry to the mid-layer.
    case 0x08:
    case 0x28: xs->error = XERR_BUSY; break;
    default: break;
    }
}

// Reports the overrun with the whole SG list, then freezes the device and marks the transfer
// failed. The SCB is not finished here: it stays active when the sequencer goes on.
void data_overrun(ahc_softc* sc, const ahc_target_addr* a, uint8_t intstat) {
    ahc_scb* scb = seqint_scb(sc, a, intstat);
    if (scb == nullptr) return;
    uint8_t tag = scb->hscb->tag;
    scsipi_xfer* xs = scb->xs;
    scsi_print_addr(xs->periph);
    printf("data overrun detected %s.  Tag == 0x%x.\n", ahc_phase_lookup(ahc_inb(sc, AHC_LASTPHASE))->phasemsg, tag);
    scsi_print_addr(xs->periph);
    printf("%s seen Data Phase.  Length = %d.  NumSGs = %d.\n",
           (ahc_inb(sc, AHC_SEQ_FLAGS) & SEQF_DPHASE) ? "Have" : "Haven't", xs->data_len, scb->sg_count);
    for (uint32_t i = 0; i < scb->sg_count; ++i)
        printf("sg[%d] - Addr 0x%x : Length %d\n", i, scb->sg_list[i].addr, scb->sg_list[i].len);
    ahc_devq_freeze(sc, xs->periph);
    xs->error = XERR_DRIVER_ERROR;
    ahc_scb_freeze_periph(scb);
}

// Runs one step of a message exchange that the host drives. The setup happens once, while msg_type
// is still MSG_TYPE_NONE; later interrupts of the same exchange go straight to ahc_msg_phase.
void host_msg_loop(ahc_softc* sc, const ahc_target_addr* a, uint8_t intstat) {
    if (sc->msg_type == MSG_TYPE_NONE) {
        uint8_t phase = ahc_inb(sc, AHC_SCSISIG) & PHASE_MASK;
        if (phase != PHASE_MSG_IN && phase != PHASE_MSG_OUT) {
            printf("ahc_intr: HOST_MSG_LOOP bad phase 0x%x\n", phase);
            ahc_intstat_clear(sc);
            ahc_seq_restart(sc);
        }
        if (a->role == ROLE_INITIATOR) {
            if (phase == PHASE_MSG_OUT) {
                ahc_scb* scb = seqint_scb(sc, a, intstat);
                if (scb == nullptr) {      // nothing to send for: leave the loop
                    ahc_outb(sc, AHC_ARG_1, RET_EXIT_MSGLOOP);
                    return;
                }
                ahc_msg_out_setup(sc, a, scb);
            } else {
                // The received bytes are collected from index 0, so leftovers of an earlier
                // message do not count.
                sc->msg_type = MSG_TYPE_INITIATOR_MSGIN;
                sc->msgin_index = 0;
            }
        } else if (phase == PHASE_MSG_OUT) {
            // Phases are named from the initiator's side, so in the target role a message-out
            // phase is one in which this side receives.
            sc->msg_type = MSG_TYPE_TARGET_MSGIN;
            sc->msgin_index = 0;
        } else {
            ahc_msg_target_setup(sc, a);
        }
    }
    ahc_msg_phase(sc, a);
}

// The tag in the SCB window counts as the current connection's once an IDENTIFY was seen. Before
// that it may belong to another command, so null is returned and the callers must do without an
// SCB.
ahc_scb* scsiint_scb(ahc_softc* sc) {
    ahc_scb* scb = ahc_scb_of_tag(sc, ahc_inb(sc, AHC_SCB_TAG));
    return (scb != nullptr && (ahc_inb(sc, AHC_SEQ_FLAGS) & SEQF_IDENTIFY_SEEN)) ? scb : nullptr;
}

// Sorts bus frees that a message of ours caused from real failures, ends the SCBs concerned, then
// restarts the sequencer. scb may be null, so target, channel and lun come from SAVED_TCL.
void unexpected_busfree(ahc_softc* sc, ahc_scb* scb) {
    uint8_t last = ahc_inb(sc, AHC_LASTPHASE);
    uint8_t tcl = ahc_inb(sc, AHC_SAVED_TCL);
    char channel = (ahc_is_twin(sc) && (tcl & 0x08)) ? 'B' : 'A';
    int target = tcl >> 4, lun = tcl & 7;
    ahc_outb(sc, AHC_SCSISEQ, ahc_inb(sc, AHC_SCSISEQ) & 0x32);
    bool printerror = true;
    // The last byte sent tells whether the target was asked to leave the bus. The index must lie
    // between 1 and AHC_MSG_BUF for index - 1 to be inside the buffer.
    if (last == PHASE_MSG_OUT && sc->msgout_index > 0 && sc->msgout_index <= AHC_MSG_BUF) {
        uint8_t sent = sc->msgout_buf[sc->msgout_index - 1];
        if (sent == 0x0c) {
            ahc_target_addr a;
            ahc_target_addr_make(&a, channel == 'B' ? sc->our_id_b : sc->our_id, static_cast<uint8_t>(target),
                                 static_cast<uint8_t>(lun), channel, ROLE_INITIATOR);
            // The reset request itself succeeded: it ends with no error, before the target's
            // other SCBs end with the reset error.
            if (scb != nullptr && (scb->xs->control & XFER_RESET) &&
                ahc_scb_matches(scb, target, channel, -1, AHC_TAG_ANY)) {
                scb->xs->error = XERR_NONE;
                ahc_scb_done(sc, scb);
            }
            ahc_device_reset_done(sc, &a, XERR_RESET, "Bus Device Reset", 1);
            printerror = false;
        } else if (sent == 0x06 || sent == 0x0d) {
            if (scb != nullptr) {
                scsi_print_addr(scb->xs->periph);
                printf("SCB %x - Abort %s Completed.\n", scb->hscb->tag, sent == 0x0d ? "Tag" : "");
            }
            (void)ahc_scbs_abort(sc, target, channel, lun,
                                 sent == 0x0d && scb != nullptr ? scb->hscb->tag : AHC_TAG_ANY, ROLE_INITIATOR,
                                 XERR_DRIVER_ERROR);
            printerror = false;
        }
    }
    // No message explains the bus free, so the command on the bus fails: a tagged one by its own
    // tag, an untagged one through AHC_TAG_ANY on its lun. Without an SCB it is just reported.
    if (printerror) {
        if (scb != nullptr) {
            scsi_print_addr(scb->xs->periph);
            (void)ahc_scbs_abort(sc, target, channel, ahc_scb_lun(scb),
                                 (scb->hscb->control & SCBC_TAG) ? scb->hscb->tag : AHC_TAG_ANY, ROLE_INITIATOR,
                                 XERR_DRIVER_ERROR);
        } else {
            printf("%s: ", ahc_name(sc));
        }
        printf("Unexpected busfree %s\nSEQADDR == 0x%x\n", ahc_phase_lookup(last)->phasemsg, seqaddr(sc));
    }
    // Comes after the tests above, which still need the message buffer and its index.
    ahc_msg_state_clear(sc);
    // Turns off the bus-free interrupt. ahc_scsiint enters this path only while that bit is
    // enabled, so the now idle bus does not bring it back here.
    ahc_outb(sc, AHC_SIMODE1, ahc_inb(sc, AHC_SIMODE1) & ~SSTAT1_BUSFREE);
    ahc_outb(sc, AHC_SSTAT1, 0x0c);
    ahc_outb(sc, AHC_CLRINT, INT_SCSIINT);
    // A restart and not an unpause, because the connection the sequencer was working on is gone.
    ahc_seq_restart(sc);
}

// The target did not answer. The SCB is found through the waiting slot and not through the current
// connection, since none was made.
void selection_timeout(ahc_softc* sc) {
    uint8_t slot = ahc_inb(sc, AHC_WAITING_SCBH);
    // Selects the slot so that the tag read next is the waiting SCB's.
    ahc_outb(sc, AHC_SCBPTR, slot);
    uint8_t tag = ahc_inb(sc, AHC_SCB_TAG);
    // A slot number past the hardware SCBs cannot name a real one, so its tag is ignored.
    ahc_scb* scb = slot < sc->scb_data->maxhscbs ? ahc_scb_of_tag(sc, tag) : nullptr;
    if (scb == nullptr)
        printf("%s: ahc_intr - referenced scb not valid during SELTO scb(%d, %d)\n", ahc_name(sc), slot, tag);
    else
        (void)ahc_scbs_abort(sc, ahc_scb_target(scb), ahc_scb_channel(scb), ahc_scb_lun(scb),
                             (scb->hscb->control & SCBC_TAG) ? scb->hscb->tag : AHC_TAG_ANY, ROLE_INITIATOR,
                             XERR_SELTIMEOUT);
    // Clears the selection sequence before the status bits are acknowledged and the sequencer
    // restarts. This happens even without a valid SCB, or the chip would stay stuck on the failed
    // selection.
    ahc_outb(sc, AHC_SCSISEQ, 0);
    ahc_msg_state_clear(sc);
    ahc_outb(sc, AHC_SSTAT0, 0x10);
    ahc_outb(sc, AHC_SSTAT1, 0x8c);
    ahc_outb(sc, AHC_CLRINT, INT_SCSIINT);
    ahc_seq_restart(sc);
}
}  // namespace

// Builds the address of the current connection from chip registers, so it must run before anything
// changes them.
void ahc_target_addr_fetch(ahc_softc* sc, ahc_target_addr* addr) {
    uint8_t role = (ahc_inb(sc, AHC_SSTAT0) & 0x80) ? ROLE_TARGET : ROLE_INITIATOR;
    uint8_t our_id;
    // A target that answers to several IDs takes the one it was selected by from TARGID while a
    // command phase is pending. Otherwise the ID comes from the chip's own ID register, which is a
    // different one on Ultra2.
    if (role == ROLE_TARGET && (sc->features & AHC_MULTI_TID) && (ahc_inb(sc, AHC_SEQ_FLAGS) & SEQF_CMDPHASE_PENDING))
        our_id = ahc_inb(sc, AHC_TARGID) & 0x0f;
    else if (ahc_is_ultra2(sc))
        our_id = ahc_inb(sc, AHC_SCSIID_ULTRA2) & 0x0f;
    else
        our_id = ahc_inb(sc, AHC_SCSIID) & 0x0f;
    target_addr_from_tcl(sc, addr, our_id, ahc_inb(sc, AHC_SAVED_TCL), role);
}

// Acknowledges the sources in both status registers first and the summary interrupt bit last, the
// order the other SCSI paths here use.
void ahc_intstat_clear(ahc_softc* sc) {
    ahc_outb(sc, AHC_SSTAT0, 0x70);
    ahc_outb(sc, AHC_SSTAT1, CLRSCSI1_ALL);
    ahc_outb(sc, AHC_CLRINT, INT_SCSIINT);
}

// Returns 1 when the interrupt was for this adapter and 0 when not, so that another device on a
// shared line can be tried. The bus front end's hook is asked when the chip itself shows nothing.
int ahc_intr(void* arg) {
    auto* sc = static_cast<ahc_softc*>(arg);
    uint8_t intstat = ahc_inb(sc, AHC_INTSTAT);
    if (!(intstat & INT_ANY)) {
        if (sc->bus_intr != nullptr && sc->bus_intr(sc) != 0) return 1;
        return 0;
    }
    if (intstat & INT_CMDCMPLT) {
        // Acknowledged before the drain: a completion posted while the queue is being emptied
        // raises the interrupt again and is not lost.
        ahc_outb(sc, AHC_CLRINT, INT_CMDCMPLT);
        ahc_drain_qoutfifo(sc);
    }
    if (intstat & INT_BRKADR) {
        uint8_t error = ahc_inb(sc, AHC_ERROR);
        // Ends at the highest bit set: for 0x14 the shifts give 20, 10, 5, 2, 1 and bit is 4. An
        // error of 0 also ends at bit 0, which is why the name is chosen by testing error itself.
        int bit = 0;
        while (bit < 8 && (error >> bit) > 1) ++bit;
        const char* what = error != 0 ? ahc_error_names[bit] : "unknown error";
        panic("%s: brkadrint, %s at seqaddr = 0x%x\n", ahc_name(sc), what, seqaddr(sc));
        return 1;
    }
    // Both tests use the value read on entry, so a sequencer and a SCSI interrupt raised together
    // are both served, the sequencer's first.
    if (intstat & INT_SEQINT) ahc_seqint(sc, intstat);
    if (intstat & INT_SCSIINT) ahc_scsiint(sc, intstat);
    return 1;
}

// Dispatches on the sequencer's code. Cases that break out end in the unpause at the bottom; those
// that reset the channel or restart the sequencer return and must not reach it.
void ahc_seqint(ahc_softc* sc, uint8_t intstat) {
    ahc_target_addr a;
    ahc_target_addr_fetch(sc, &a);
    // Cleared while the sequencer is still paused, so the next code it raises cannot be wiped by
    // this write.
    ahc_outb(sc, AHC_CLRINT, INT_SEQINT);
    const char* name = ahc_name(sc);
    uint8_t code = intstat & INT_SEQCODE_MASK;
    switch (code) {
    case SEQ_BAD_STATUS: bad_status(sc, &a, intstat); break;
    case SEQ_NO_IDENT:
        printf("%s:%c:%d: Target did not send an IDENTIFY message. LASTPHASE = 0x%x, SAVED_TCL == 0x%x\n", name,
               a.channel, a.target, ahc_inb(sc, AHC_LASTPHASE), ahc_inb(sc, AHC_SAVED_TCL));
        // The reset runs as an argument of the printf, so the line comes out after it, with the
        // number of SCBs it ended.
        printf("%s: Issued Channel %c Bus Reset. %d SCBs aborted\n", name, a.channel,
               ahc_channel_reset(sc, a.channel, true));
        return;
    case SEQ_BAD_PHASE:
        // The last phase says the bus is already free, so there is no connection to continue and
        // the sequencer starts over. In another phase it is left to go on.
        if (ahc_inb(sc, AHC_LASTPHASE) == PHASE_BUSFREE) {
            printf("%s:%c:%d: Missed busfree.  Curphase = 0x%x\n", name, a.channel, a.target,
                   ahc_inb(sc, AHC_SCSISIG));
            ahc_seq_restart(sc);
            return;
        }
        printf("%s:%c:%d: unknown scsi bus phase %x.  Attempting to continue\n", name, a.channel, a.target,
               ahc_inb(sc, AHC_SCSISIG));
        break;
    case SEQ_SEND_REJECT:
        printf("%s:%c:%d: Warning - unknown message received from target (0x%x).  Rejecting\n", name, a.channel,
               a.target, ahc_inb(sc, AHC_ACCUM));
        break;
    // A target came back for a command the driver does not know. One message byte, 0x0c, is
    // prepared to reset it.
    case SEQ_NO_MATCH:
        ahc_outb(sc, AHC_SCSISEQ, ahc_inb(sc, AHC_SCSISEQ) & 0x32);
        printf("%s:%c:%d: no active SCB for reconnecting target - issuing BUS DEVICE RESET\n", name, a.channel,
               a.target);
        printf("SAVED_TCL == 0x%x, ARG_1 == 0x%x, SEQ_FLAGS == 0x%x\n", ahc_inb(sc, AHC_SAVED_TCL),
               ahc_inb(sc, AHC_ARG_1), ahc_inb(sc, AHC_SEQ_FLAGS));
        sc->msgout_buf[0] = 0x0c;
        sc->msgout_len = 1;
        sc->msgout_index = 0;
        // With the type already set, host_msg_loop skips its setup and sends the buffer filled
        // here. When the target then leaves the bus, unexpected_busfree finds 0x0c as the last
        // byte sent and treats the bus free as expected.
        sc->msg_type = MSG_TYPE_INITIATOR_MSGOUT;
        ahc_outb(sc, AHC_MSG_OUT, MSGOUT_HOST);
        // Raising ATN on top of the last phase asks the target to switch to message out and take
        // the byte.
        ahc_outb(sc, AHC_SCSISIG, ahc_inb(sc, AHC_LASTPHASE) | SCSISIG_ATN);
        break;
    case SEQ_UPDATE_TMSG_REQ:
        // The 16-bit mask goes out low byte first: 0x0102 is written as 0x02, then 0x01.
        ahc_outb(sc, AHC_TARGET_MSG_REQUEST, static_cast<uint8_t>(sc->targ_msg_req));
        ahc_outb(sc, AHC_TARGET_MSG_REQUEST + 1, static_cast<uint8_t>(sc->targ_msg_req >> 8));
        ahc_outb(sc, AHC_BUSSPD, 0);
        break;
    case SEQ_PERR_DETECTED:
        // If a SCSI interrupt is pending too, the parity error is left to ahc_scsiint, which
        // ahc_intr calls next. Otherwise the saved phase is brought in line with the bus, and a
        // data byte is read and dropped.
        if (!(intstat & INT_SCSIINT) && (ahc_inb(sc, AHC_SSTAT1) & SSTAT1_PARERR)) {
            uint8_t phase = ahc_inb(sc, AHC_SCSISIG) & PHASE_MASK;
            ahc_outb(sc, AHC_LASTPHASE, phase);
            ahc_outb(sc, AHC_SCSISIG, phase);
            (void)ahc_inb(sc, AHC_SCSIDATL);
        }
        break;
    case SEQ_DUMP_CARD_STATE:
        printf("SSTAT2 = 0x%x DFCNTRL = 0x%x\n", ahc_inb(sc, AHC_SSTAT2), ahc_inb(sc, AHC_DFCNTRL));
        printf("SSTAT3 = 0x%x DSTATUS = 0x%x\n", ahc_inb(sc, AHC_SSTAT3), ahc_inb(sc, AHC_DFSTATUS));
        printf("SSTAT0 = 0x%x, SCB_DATACNT = 0x%x\n", ahc_inb(sc, AHC_SSTAT0), ahc_inb(sc, AHC_SCB_DATACNT));
        break;
    case SEQ_HOST_MSG_LOOP: host_msg_loop(sc, &a, intstat); break;
    case SEQ_TRACEPOINT:
        printf("TRACEPOINT: RETURN_1 = %d\n", ahc_inb(sc, AHC_ARG_1));
        printf("TRACEPOINT: RETURN_2 = %d\n", ahc_inb(sc, AHC_ARG_2));
        printf("TRACEPOINT: ARG_1    = %d\n", ahc_inb(sc, AHC_ARG_1));
        printf("TRACEPOINT: ARG_2    = %d\n", ahc_inb(sc, AHC_ARG_2));
        // The top byte is widened to unsigned before the shift, since a value of 0x80 or more
        // would otherwise run into the sign bit of an int.
        printf("TRACEPOINT: CCHADDR =  %x\n", ahc_inb(sc, AHC_CCHADDR) | ahc_inb(sc, AHC_CCHADDR + 1) << 8 |
                                                  ahc_inb(sc, AHC_CCHADDR + 2) << 16 |
                                                  static_cast<uint32_t>(ahc_inb(sc, AHC_CCHADDR + 3)) << 24);
        break;
    case SEQ_DATA_OVERRUN: data_overrun(sc, &a, intstat); break;
    default:
        printf("ahc_intr: seqint, intstat == 0x%x, scsisigi = 0x%x\n", intstat, ahc_inb(sc, AHC_SCSISIG));
        break;
    }
    ahc_unpause(sc);
}

// Serves one cause per call, in a fixed order: bus reset, parity error, bus free, selection
// time-out, then anything else. A bus reset comes first because it makes the others meaningless.
void ahc_scsiint(ahc_softc* sc, uint8_t intstat) {
    char channel = (ahc_is_twin(sc) && (ahc_inb(sc, AHC_SBLKCTL) & SBLKCTL_SELBUSB)) ? 'B' : 'A';
    uint8_t status = ahc_inb(sc, AHC_SSTAT1);
    // On a twin adapter the status register shows the selected bus. If that one is quiet, the
    // other is selected just long enough to read its status, then the old selection is restored
    // and the channel letter swapped.
    if (status == 0 && ahc_is_twin(sc)) {
        uint8_t sblkctl = ahc_inb(sc, AHC_SBLKCTL);
        ahc_outb(sc, AHC_SBLKCTL, sblkctl ^ SBLKCTL_SELBUSB);
        status = ahc_inb(sc, AHC_SSTAT1);
        ahc_outb(sc, AHC_SBLKCTL, sblkctl);
        channel = channel == 'A' ? 'B' : 'A';
    }
    if (status == 0) {
        printf("%s: Spurious SCSI interrupt\n", ahc_name(sc));
        return;
    }
    (void)intstat;
    ahc_scb* scb = scsiint_scb(sc);
    // The reset has already happened on the bus, so false is passed where the driver's own resets
    // pass true.
    if (status & SSTAT1_SCSIRSTI) {
        printf("%s: Someone reset channel %c\n", ahc_name(sc), channel);
        (void)ahc_channel_reset(sc, channel, false);
        return;
    }
    if (status & SSTAT1_PARERR) {
        uint8_t last = ahc_inb(sc, AHC_LASTPHASE);
        uint8_t cur = ahc_inb(sc, AHC_SCSISIG) & PHASE_MASK;
        ahc_outb(sc, AHC_SSTAT1, SSTAT1_PARERR);
        // The bit was just cleared. If it comes straight back, or the bus is in data-in, the error
        // belongs to the current phase; otherwise it happened in the phase before.
        uint8_t errphase = ((ahc_inb(sc, AHC_SSTAT1) & SSTAT1_PARERR) || cur == PHASE_DATA_IN) ? cur : last;
        const ahc_phase_entry* row = ahc_phase_lookup(errphase);
        if (scb != nullptr) {
            scsi_print_addr(scb->xs->periph);
        } else {
            printf("%s:%c:%d: ", ahc_name(sc), channel, ahc_inb(sc, AHC_SAVED_TCL) >> 4);
        }
        printf("parity error detected %s. SEQADDR(0x%x) SCSIRATE(0x%x)\n", row->phasemsg, seqaddr(sc),
               ahc_inb(sc, AHC_SCSIRATE));
        // A row with 0x08 has no error message to send to the target. Otherwise, if the host is in
        // the middle of a message exchange, a flag asks that exchange to report the error; if not,
        // the sequencer gets the message byte directly.
        if (row->mesg_out != 0x08) {
            if (sc->msg_type != MSG_TYPE_NONE)
                sc->send_msg_perror = 1;
            else
                ahc_outb(sc, AHC_MSG_OUT, row->mesg_out);
        }
        ahc_outb(sc, AHC_CLRINT, INT_SCSIINT);
        // The command is not ended here; the sequencer goes on and the target can react to the
        // message.
        ahc_unpause(sc);
        return;
    }
    // The status bit alone is not enough: a bus free counts as unexpected only while its interrupt
    // is enabled in SIMODE1.
    if ((status & SSTAT1_BUSFREE) && (ahc_inb(sc, AHC_SIMODE1) & SSTAT1_BUSFREE)) {
        unexpected_busfree(sc, scb);
        return;
    }
    if (status & SSTAT1_SELTO) {
        selection_timeout(sc);
        return;
    }
    if (scb != nullptr) scsi_print_addr(scb->xs->periph);
    printf("Unknown SCSIINT. Status = 0x%x\n", status);
    // Writes back just the bits that were read, which acknowledges them without touching a cause
    // that appeared since. No SCB is ended.
    ahc_outb(sc, AHC_SSTAT1, status);
    ahc_outb(sc, AHC_CLRINT, INT_SCSIINT);
    ahc_unpause(sc);
}
