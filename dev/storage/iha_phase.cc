// The iha core's phase machine (ihavar.h): the states that carry a selected SCB through
// message out, command, data by DMA with scatter/gather, padding, status and messages; bus
// free, reselection and bad sequences; and the message layer with wide and synchronous
// negotiation.
//
// Rules:
// - Runs from the main loop (its caller's level, the chip's interrupts masked); list
//   changes raise to IPL_BIO.
// - Every routine returns the next bus phase, a next-state number, 0 (DMA runs) or -1 (the
//   bus has been dealt with).
#include "dev/storage/ihavar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"

namespace {

// Steps a selected SCB through the SCSI bus phases until its target finishes the command or lets
// go of the bus. iha_next_state resumes at the state stored in nextstat, and the states issue chip
// commands through iha_wait, which refreshes the saved status and phase that the next decision
// uses. When data moves by DMA control returns to the main loop, and the next interrupt resumes at
// state 5. Resets, reselections and disconnections are dealt with inside iha_wait, so after a -1
// sc_actscb may be null or another SCB and must not be used. Negotiation messages are built and
// answered in sc_msg.
uint8_t rd(const iha_softc* sc, uint32_t reg) { return bus_space_read_1(sc->sc_iot, sc->sc_ioh, reg); }
void wr(const iha_softc* sc, uint32_t reg, uint8_t v) { bus_space_write_1(sc->sc_iot, sc->sc_ioh, reg, v); }
uint32_t rd4(const iha_softc* sc, uint32_t reg) { return bus_space_read_4(sc->sc_iot, sc->sc_ioh, reg); }
void wr4(const iha_softc* sc, uint32_t reg, uint32_t v) { bus_space_write_4(sc->sc_iot, sc->sc_ioh, reg, v); }
const char* name(const iha_softc* sc) { return sc->sc_dev.dev_name; }

constexpr uint8_t MSG_CMDCOMPLETE = 0x00, MSG_EXTENDED = 0x01, MSG_SAVEDATAPOINTER = 0x02,
                  MSG_RESTOREPOINTERS = 0x03, MSG_DISCONNECT = 0x04, MSG_INITIATOR_DET_ERR = 0x05, MSG_ABORT = 0x06,
                  MSG_MESSAGE_REJECT = 0x07, MSG_NOOP = 0x08, MSG_PARITY_ERROR = 0x09, MSG_LINK_CMD_COMPLETE = 0x0a,
                  MSG_LINK_CMD_COMPLETEF = 0x0b, MSG_BUS_DEV_RESET = 0x0c, MSG_ABORT_TAG = 0x0d,
                  MSG_IGN_WIDE_RESIDUE = 0x23;
constexpr uint8_t MSG_EXT_SDTR = 0x01, MSG_EXT_WDTR = 0x03;

constexpr uint32_t IHA_BYTE_WAIT_US = 100000;     // a byte-level step
constexpr uint32_t IHA_LONG_WAIT_US = 1000000;    // a selection or DMA

// SIG_KEEP selects the bits that must survive the rewrite.
void drop_atn(iha_softc* sc) { wr(sc, TUL_SSIGI, static_cast<uint8_t>(rd(sc, TUL_SSIGI) & SIG_KEEP)); }
// Has to come before the message is accepted: the target looks at ATN when the handshake ends, and
// turns to message out if it is up.
void raise_atn(iha_softc* sc) { wr(sc, TUL_SSIGI, static_cast<uint8_t>((rd(sc, TUL_SSIGI) & SIG_KEEP) | SIG_ATN)); }
void flush_fifo(iha_softc* sc) { wr(sc, TUL_STAT0, RSFIFO); }

// Bounded wait for a status bit of register `reg` to be (set) or (clear).
bool wait_bit(iha_softc* sc, uint32_t reg, uint8_t bit, bool set, uint32_t usec, const char* what) {
    // The bit is read before the first delay, so a condition already met costs nothing. On expiry
    // iha_wait_expired has reset the bus and completed the active SCB, so the caller can do
    // nothing but return -1.
    for (uint32_t n = 0;; ++n) {
        if (((rd(sc, reg) & bit) != 0) == set) return true;
        if (n >= usec) break;
        delay(1);
    }
    iha_wait_expired(sc, what);
    return false;
}

int iha_state_1(iha_softc* sc);
int iha_state_2(iha_softc* sc);
int iha_state_3(iha_softc* sc);
int iha_state_4(iha_softc* sc);
int iha_state_5(iha_softc* sc);
int iha_state_6(iha_softc* sc);
int iha_state_8(iha_softc* sc);
int iha_xfer_data(iha_softc* sc, iha_scb* scb, int direction);
int iha_xpad_in(iha_softc* sc);
int iha_xpad_out(iha_softc* sc);
int iha_status_msg(iha_softc* sc);
int iha_msgin(iha_softc* sc);
int iha_msgin_extended(iha_softc* sc);
int iha_msgin_ignore_wide_residue(iha_softc* sc);
int iha_msgout(iha_softc* sc, uint8_t msg);
int iha_msgout_abort(iha_softc* sc, uint8_t msg);
int iha_msgout_reject(iha_softc* sc);
int iha_msgout_extended(iha_softc* sc);
int iha_msgout_wdtr(iha_softc* sc);
int iha_msgout_sdtr(iha_softc* sc);
void iha_sync_done(iha_softc* sc);
void iha_wide_done(iha_softc* sc);

// Ends the handshake of the message byte just read and waits for what the target does next: the
// result is the new phase, or -1.
int accept(iha_softc* sc) { return iha_wait(sc, MSG_ACCEPT); }

// Reads one byte of an in-phase into the FIFO: the wait's result.
int read_byte(iha_softc* sc) {
    wr4(sc, TUL_STCNT0, 1);
    return iha_wait(sc, XF_FIFO_IN);
}

// Commands whose replies may be shorter than asked.
bool variable_length(uint8_t op) {
    static constexpr uint8_t ops[] = {0x03, 0x12, 0x1a, 0x1c, 0x23, 0x29, 0x34, 0x37, 0x3c, 0x42, 0x43,
                                      0x44, 0x46, 0x4a, 0x4d, 0x51, 0x52, 0x59, 0x5a, 0x5c, 0x5e, 0x84,
                                      0xa0, 0xa3, 0xa4, 0xad, 0xb4, 0xb5, 0xb7, 0xb8, 0xba, 0xbd, 0xbe};
    for (uint8_t o : ops)
        if (o == op) return true;
    return false;
}
// Judges a target that goes to status with bytes still wanted. An INQUIRY (0x12) may be short and
// stays HOST_OK with a residual; a READ(10) (0x28) is not in the table and gives HOST_DO_DU.
int iha_data_over_run(const iha_scb* scb) { return variable_length(scb->cmd[0]) ? HOST_OK : HOST_DO_DU; }

bool wide(const iha_scb* scb) { return (scb->tcs->syncm & SYNCM_WIDE) != 0; }

}  // namespace

void iha_wait_expired(iha_softc* sc, const char* what) {
    printf("%s: timed out waiting for %s; resetting\n", name(sc), what);
    {
        // Marking the commands first makes iha_reset_cleanup report them as timed out and not as
        // victims of a reset. The active SCB is completed here, because the cleanup would queue it
        // again if it were still selecting.
        spl_guard s(IPL_BIO);
        for (int i = 0; i < IHA_MAX_SCB; ++i)
            if (sc->sc_scb[i].status == STATUS_BUSY || sc->sc_scb[i].status == STATUS_SELECT)
                sc->sc_scb[i].timedout = true;
        if (iha_scb* scb = sc->sc_actscb; scb != nullptr) iha_append_done_scb(sc, scb, HOST_TIMED_OUT);
    }
    iha_reset_bus(sc);
    iha_reset_cleanup(sc);
}

int iha_wait(iha_softc* sc, uint8_t cmd) {
    // With cmd 0 nothing is started and the routine just waits, for the longer limit, since a
    // selection or DMA may be under way.
    if (cmd != 0) wr(sc, TUL_SCMD, cmd);
    if (!wait_bit(sc, TUL_STAT0, INTPD, true, cmd == 0 ? IHA_LONG_WAIT_US : IHA_BYTE_WAIT_US, "the chip's interrupt"))
        return -1;
    sc->sc_status0 = rd(sc, TUL_STAT0);
    sc->sc_status1 = rd(sc, TUL_STAT1);
    sc->sc_sistat = rd(sc, TUL_SISTAT);
    sc->sc_phase = sc->sc_status0 & STAT0_PHASE;
    // From here on the order decides who owns the event. A bus reset ends everything, and a
    // reselection changes the active SCB, so both come before any test that uses it.
    if (sc->sc_sistat & SCSIRST) {
        iha_reset_cleanup(sc);
        return -1;
    }
    // The result is that of the reselected command's own state, not a phase for the caller's SCB.
    if (sc->sc_sistat & RSELED) return iha_resel(sc);
    if (sc->sc_sistat & STIMEO) {
        iha_busfree(sc);
        return -1;
    }
    if (sc->sc_sistat & DISCONNECTED) {
        // The flag was set before COMMAND COMPLETE was accepted, so this disconnection ends the
        // command. The chip goes back to default settings, ready for reselection by any target.
        if (sc->sc_flags & FLAG_EXPECT_DONE_DISC) {
            flush_fifo(sc);
            wr(sc, TUL_SCONFIG0, CFG0_DEFAULT);
            wr(sc, TUL_STAT1, ENRSEL);
            // A status the phases already gave it (an under-run, say) stands.
            if (sc->sc_actscb != nullptr) iha_append_done_scb(sc, sc->sc_actscb, sc->sc_actscb->ha_stat);
            sc->sc_flags &= ~FLAG_EXPECT_DONE_DISC;
        } else if (sc->sc_flags & FLAG_EXPECT_DISC) {
            // The target has left with the command unfinished, or has obeyed an abort or reset
            // message. The SCB is not completed: a disconnected one stays STATUS_BUSY until
            // iha_resel finds it again.
            flush_fifo(sc);
            wr(sc, TUL_SCONFIG0, CFG0_DEFAULT);
            wr(sc, TUL_STAT1, ENRSEL);
            sc->sc_actscb = nullptr;
            sc->sc_flags &= ~FLAG_EXPECT_DISC;
        } else {
            // Nobody announced this disconnection, so the active SCB fails.
            iha_busfree(sc);
        }
        return -1;
    }
    return sc->sc_phase;
}

int iha_next_state(iha_softc* sc) {
    // An event may arrive after its SCB has been completed; there is then nothing to step.
    if (sc->sc_actscb == nullptr) return -1;
    // nextstat says where to go on: 1 or 2 after a selection, 5 after DMA, 3, 4 or 6 after a
    // reselection, 8 for a device reset. States 1, 2 and 3 lead into the data phase below unless
    // they return -1.
    switch (sc->sc_actscb->nextstat) {
    case 1:
        if (iha_state_1(sc) != 3) return -1;
        [[fallthrough]];
    case 3:
        if (iha_state_3(sc) != 4) return -1;
        break;
    case 2:
        switch (iha_state_2(sc)) {
        case 3:
            if (iha_state_3(sc) != 4) return -1;
            break;
        case 4: break;
        default: return -1;
        }
        break;
    case 4: break;
    case 5:
        switch (iha_state_5(sc)) {
        case 4: break;
        case 6: (void)iha_state_6(sc); return -1;
        default: return -1;
        }
        break;
    case 6: (void)iha_state_6(sc); return -1;
    case 8: (void)iha_state_8(sc); return -1;
    default: iha_bad_seq(sc); return -1;
    }
    // The data phase.
    switch (iha_state_4(sc)) {
    // DMA is running. iha_xfer_data has set nextstat to 5, so the chip's next interrupt carries on
    // there.
    case 0: return 0;
    case 6: (void)iha_state_6(sc); return -1;
    default: return -1;
    }
}

namespace {

// Records that the target has answered. From now on a reset fails the command instead of selecting
// again, and iha_find_pend_scb holds back commands that may not run beside it. iha_append_done_scb
// reverses the count or the ccb entry.
void mark_busy(iha_softc* sc, iha_scb* scb) {
    spl_guard s(IPL_BIO);
    scb->status = STATUS_BUSY;
    if (scb->scb_tagmsg == 0) scb->tcs->ccb = scb;
    else ++scb->tcs->tagcnt;
    wr(sc, TUL_SCONFIG0, scb->tcs->sconfig0);
}

int iha_state_1(iha_softc* sc) {
    iha_scb* scb = sc->sc_actscb;
    mark_busy(sc, scb);
    if (sc->sc_phase == PHASE_MSG_OUT) {
        wr(sc, TUL_STAT1, ENMSGOUT_SEL);
        // These bytes wait in the FIFO and leave together with the negotiation message, whose
        // XF_FIFO_OUT sends the lot in one message phase.
        wr(sc, TUL_SFIFO, scb->scb_id);
        if (scb->scb_tagmsg != 0) {
            wr(sc, TUL_SFIFO, scb->scb_tagmsg);
            wr(sc, TUL_SFIFO, scb->scb_tagid);
        }
        uint16_t f = scb->tcs->flags;
        // Wide goes first, since settling it cancels any synchronous agreement. Synchronous then
        // follows in a later message phase, or at the next selection.
        if (!(f & (FLAG_WIDE_DONE | FLAG_NO_NEG_WIDE))) {
            if (iha_msgout_wdtr(sc) == -1) return -1;
        } else if (!(f & (FLAG_SYNC_DONE | FLAG_NO_NEG_SYNC))) {
            if (iha_msgout_sdtr(sc) == -1) return -1;
        }
    } else {
        // The target skipped the message phase. Leftover bytes are dropped and ATN is lowered so
        // that it does not ask for a message.
        flush_fifo(sc);
        drop_atn(sc);
    }
    return 3;
}

int iha_state_2(iha_softc* sc) {
    iha_scb* scb = sc->sc_actscb;
    mark_busy(sc, scb);
    // With STRCV up the command counts as delivered and the data phase is next. Otherwise the FIFO
    // is emptied first, because state 3 sends the command again from its first byte.
    if (sc->sc_status1 & STRCV) return 4;
    flush_fifo(sc);
    drop_atn(sc);
    return 3;
}

int iha_state_3(iha_softc* sc) {
    iha_scb* scb = sc->sc_actscb;
    // Follows the target until the command bytes are out. The limit of 64 phases stops one that
    // only swaps messages with us.
    for (int guard = 0; guard < 64; ++guard) {
        int r;
        switch (sc->sc_phase) {
        case PHASE_STATUS_IN: r = iha_status_msg(sc); break;
        case PHASE_CMD_OUT:
            for (int i = 0; i < scb->cmdlen; ++i) wr(sc, TUL_SFIFO, scb->cmd[i]);
            if (iha_wait(sc, XF_FIFO_OUT) == -1) return -1;
            // The target wants more bytes than the command has, so the two sides disagree on its
            // length.
            if (sc->sc_phase == PHASE_CMD_OUT) {
                iha_bad_seq(sc);
                return -1;
            }
            return 4;
        case PHASE_MSG_OUT:
            // iha_msgout_sdtr sets FLAG_SYNC_DONE, so a target that asks for another message gets
            // a NOOP and not the same offer again.
            if (scb->tcs->flags & (FLAG_SYNC_DONE | FLAG_NO_NEG_SYNC)) r = iha_msgout(sc, MSG_NOOP);
            else r = iha_msgout_sdtr(sc);
            break;
        case PHASE_MSG_IN:
            // Set before the message is read: should it be a DISCONNECT, the reselected command
            // resumes in this state.
            scb->nextstat = 3;
            r = iha_msgin(sc);
            break;
        default:
            printf("[debug] -s3- bad phase = %d\n", sc->sc_phase);
            iha_bad_seq(sc);
            return -1;
        }
        if (r == -1) return -1;
    }
    iha_bad_seq(sc);
    return -1;
}

int iha_state_4(iha_softc* sc) {
    iha_scb* scb = sc->sc_actscb;
    // A command marked for both directions has no usable one, so its data is padded in state 6 and
    // the buffer stays untouched.
    if ((scb->flags & (FLAG_DATAIN | FLAG_DATAOUT)) == (FLAG_DATAIN | FLAG_DATAOUT)) return 6;
    for (int guard = 0; guard < 64 && scb->buflen > 0; ++guard) {
        int r;
        switch (sc->sc_phase) {
        case PHASE_DATA_OUT: return iha_xfer_data(sc, scb, FLAG_DATAOUT);
        case PHASE_DATA_IN: return iha_xfer_data(sc, scb, FLAG_DATAIN);
        case PHASE_STATUS_IN:
            // Status came while bytes are still wanted. buflen keeps the count, which iha_done_scb
            // reports as the residual.
            if (scb->flags & (FLAG_DATAIN | FLAG_DATAOUT)) scb->ha_stat = iha_data_over_run(scb);
            r = iha_status_msg(sc);
            break;
        case PHASE_MSG_OUT:
            // Message out during data with SPERR up is about the parity error. The rest of the
            // data is given up, and state 6 sees the command to its end with HOST_SPERR recorded.
            if (sc->sc_status0 & SPERR) {
                scb->buflen = 0;
                scb->ha_stat = HOST_SPERR;
                return iha_msgout(sc, MSG_INITIATOR_DET_ERR) == -1 ? -1 : 6;
            }
            r = iha_msgout(sc, MSG_NOOP);
            break;
        case PHASE_MSG_IN:
            scb->nextstat = 4;
            r = iha_msgin(sc);
            break;
        default: iha_bad_seq(sc); return -1;
        }
        if (r == -1) return -1;
    }
    return 6;
}

int iha_xfer_data(iha_softc* sc, iha_scb* scb, int direction) {
    // The target moves data the other way from what the command said. State 6 pads it, and the
    // padding records HOST_DO_DU.
    if ((scb->flags & (FLAG_DATAIN | FLAG_DATAOUT)) != direction) return 6;
    wr4(sc, TUL_STCNT0, scb->buflen);
    uint8_t xcmd = direction == FLAG_DATAIN ? XSTART | XDIR_IN : XSTART;
    if (scb->flags & FLAG_SG) {
        // The two counts differ here: TUL_STCNT0 has the bytes on the bus, while TUL_DXC has the
        // size of the list in bytes. Without a list both are buflen.
        wr4(sc, TUL_DXC, static_cast<uint32_t>(scb->sg_size) * sizeof(iha_sg_element));
        xcmd |= XSG;
    } else {
        wr4(sc, TUL_DXC, scb->buflen);
    }
    wr4(sc, TUL_DXPA, scb->bufaddr);
    // The DMA side is armed before the bus side starts, so the FIFO has somewhere to fill from or
    // drain to.
    wr(sc, TUL_DCMD, xcmd);
    wr(sc, TUL_SCMD, direction == FLAG_DATAIN ? XF_DMA_IN : XF_DMA_OUT);
    scb->nextstat = 5;
    return 0;
}

// Works out how far the DMA got and moves the SCB's buffer position on, so that the transfer can
// be taken up after a disconnection. Returns 6 when nothing is left and 4 when more is to come.
int iha_state_5(iha_softc* sc) {
    iha_scb* scb = sc->sc_actscb;
    uint32_t resid = rd4(sc, TUL_STCNT0) & 0x00ffffff;
    if (rd(sc, TUL_DCMD) & XDIR_IN) {
        if (sc->sc_status0 & SPERR) scb->ha_stat = HOST_SPERR;
        // The bus side has finished but bytes may still be in the chip. They must reach memory
        // before the transfer is counted as done.
        if (rd(sc, TUL_ISTUS1) & XPEND) {
            wr(sc, TUL_DCTRL0, static_cast<uint8_t>(rd(sc, TUL_DCTRL0) | DCTRL0_FLUSH));
            if (!wait_bit(sc, TUL_ISTUS1, XPEND, false, IHA_LONG_WAIT_US, "the DMA FIFO to drain")) return -1;
        }
    } else {
        // Bytes that reached the FIFO but not the bus are still unsent. The FIFO counts transfers,
        // so a wide one holds two bytes: a count of 100 with 6 in the FIFO leaves 112 bytes.
        if (!(sc->sc_status1 & SXCMP)) resid += static_cast<uint32_t>(rd(sc, TUL_SFIFOCNT) & 0x1f) << (wide(scb) ? 1 : 0);
        if (rd(sc, TUL_ISTUS1) & XPEND) {
            wr(sc, TUL_DCMD, XABT);
            if (!wait_bit(sc, TUL_ISTUS0, XABTDONE, true, IHA_LONG_WAIT_US, "the DMA abort")) return -1;
        }
        // A single last byte is pushed out of the FIFO by hand instead of setting up DMA again.
        if (resid == 1 && sc->sc_phase == PHASE_DATA_OUT) {
            if (iha_wait(sc, XF_FIFO_OUT) == -1) return -1;
            scb->buflen = 0;
            return 6;
        }
        if (!(sc->sc_status1 & SXCMP)) flush_fifo(sc);
    }
    if (resid == 0) {
        scb->buflen = 0;
        return 6;
    }
    if (resid > scb->buflen) resid = scb->buflen;   // a count the chip cannot have moved
    uint32_t moved = scb->buflen - resid;
    scb->buflen = resid;
    // One segment: the address just moves on. With 8192 bytes asked and 3072 left, 5120 were moved
    // and bufaddr grows by that much.
    if (!(scb->flags & FLAG_SG)) {
        scb->bufaddr += moved;
        return 4;
    }
    int i = scb->sg_index;
    iha_sg_element* sg = &scb->sglist[i];
    // Finds the entry where the transfer stopped. With three entries of 4096 and 6000 bytes moved,
    // entry 0 is used up and 1904 bytes of entry 1 are gone.
    for (; i < scb->sg_max; ++i, ++sg) {
        if (moved < sg->sg_len) break;
        moved -= sg->sg_len;
    }
    if (i >= scb->sg_max) return 6;
    // The entry is cut in place, so later stops count from here. In that example entry 1 keeps
    // 2192 bytes, bufaddr moves on by one entry and sg_size drops to 2, which with entry 2 makes
    // up the 6288 bytes left.
    sg->sg_addr += moved;
    sg->sg_len -= moved;
    // The chip reads the list from memory, so the changed entry has to be synced before the next
    // transfer.
    bus_dmamap_sync(sc->sc_dmat, sc->sc_dmamap, scb->sgoffset, IHA_SG_SIZE, BUS_DMASYNC_PREWRITE);
    scb->bufaddr += static_cast<uint32_t>(i - scb->sg_index) * sizeof(iha_sg_element);
    scb->sg_size = scb->sg_max - i;
    scb->sg_index = i;
    return 4;
}

// Runs a command whose data is finished, or which has none, to its end. Success shows up as -1 as
// well, when iha_wait sees the expected disconnection; the phases are bounded as in state 3.
int iha_state_6(iha_softc* sc) {
    for (int guard = 0; guard < 64; ++guard) {
        int r;
        switch (sc->sc_phase) {
        case PHASE_DATA_OUT: r = iha_xpad_out(sc); break;
        case PHASE_DATA_IN: r = iha_xpad_in(sc); break;
        case PHASE_STATUS_IN: r = iha_status_msg(sc); break;
        case PHASE_MSG_OUT: r = iha_msgout(sc, MSG_NOOP); break;
        case PHASE_MSG_IN:
            sc->sc_actscb->nextstat = 6;
            r = iha_msgin(sc);
            break;
        default: iha_bad_seq(sc); return -1;
        }
        if (r == -1) return -1;
    }
    iha_bad_seq(sc);
    return -1;
}

// Bytes the target wants beyond the buffer: taken and dropped, or sent as zeros, one at a
// time, up to what a 16-bit count allows.
int iha_xpad_in(iha_softc* sc) {
    iha_scb* scb = sc->sc_actscb;
    // Just a command that declared data is marked. One without data flags is padded and keeps its
    // status.
    if (scb->flags & (FLAG_DATAIN | FLAG_DATAOUT)) scb->ha_stat = HOST_DO_DU;
    for (int n = 0;; ++n) {
        // A target still in its data phase after all a 16-bit count allows would keep the
        // state machine padding for good: a bad sequence, which resets the bus.
        if (n == 0x10000) {
            iha_bad_seq(sc);
            return -1;
        }
        // A wide bus moves two bytes in each handshake, so the count has to match the agreed
        // width.
        wr4(sc, TUL_STCNT0, wide(scb) ? 2 : 1);
        if (iha_wait(sc, XF_FIFO_IN) == -1) return -1;
        if (sc->sc_phase != PHASE_DATA_IN) break;
        (void)rd(sc, TUL_SFIFO);
    }
    // Drops what the last round left in the FIFO, or it would be taken for the status or message
    // that follows.
    flush_fifo(sc);
    return 6;
}

int iha_xpad_out(iha_softc* sc) {
    iha_scb* scb = sc->sc_actscb;
    if (scb->flags & (FLAG_DATAIN | FLAG_DATAOUT)) scb->ha_stat = HOST_DO_DU;
    for (int n = 0;; ++n) {
        if (n == 0x10000) {                // as for padding in
            iha_bad_seq(sc);
            return -1;
        }
        wr4(sc, TUL_STCNT0, wide(scb) ? 2 : 1);
        // The zero has to be in the FIFO before the transfer is started.
        wr(sc, TUL_SFIFO, 0);
        if (iha_wait(sc, XF_FIFO_OUT) == -1) return -1;
        if (sc->sc_phase != PHASE_DATA_OUT) break;
    }
    wr(sc, TUL_STAT1, ENRSEL);
    flush_fifo(sc);
    return 6;
}

int iha_status_msg(iha_softc* sc) {
    // CMD_COMP collects the status byte and, if the target goes on to message in, the message
    // byte. They come out of the FIFO in that order.
    if (iha_wait(sc, CMD_COMP) == -1) return -1;
    iha_scb* scb = sc->sc_actscb;
    scb->ta_stat = rd(sc, TUL_SFIFO);
    // The target wants a message instead of giving one, so it is told of a parity error or given a
    // NOOP. The caller's loop then handles the phase that follows.
    if (sc->sc_phase == PHASE_MSG_OUT) {
        wr(sc, TUL_SFIFO, (sc->sc_status0 & SPERR) ? MSG_PARITY_ERROR : MSG_NOOP);
        return iha_wait(sc, XF_FIFO_OUT);
    }
    if (sc->sc_phase == PHASE_MSG_IN) {
        uint8_t msg = rd(sc, TUL_SFIFO);
        if (sc->sc_status0 & SPERR) {
            // The message byte cannot be relied on. It is accepted, and the target must then turn
            // to message out to be told of the parity error.
            if (accept(sc) == -1) return -1;
            if (sc->sc_phase != PHASE_MSG_OUT) {
                iha_bad_seq(sc);
                return -1;
            }
            wr(sc, TUL_SFIFO, MSG_PARITY_ERROR);
            return iha_wait(sc, XF_FIFO_OUT);
        }
        if (msg == MSG_CMDCOMPLETE) {
            // Statuses 0x10 and 0x14 mean that a linked command follows, which contradicts COMMAND
            // COMPLETE: 0x14 & 0x18 is 0x10. A plain 0x00 or 0x02 passes.
            if ((scb->ta_stat & 0x18) == 0x10) {
                iha_bad_seq(sc);
                return -1;
            }
            // Must be set before the message is accepted: the target leaves the bus right after,
            // and iha_wait reads the flag to tell a finished command from a lost one.
            sc->sc_flags |= FLAG_EXPECT_DONE_DISC;
            flush_fifo(sc);
            return accept(sc);
        }
        if ((msg == MSG_LINK_CMD_COMPLETE || msg == MSG_LINK_CMD_COMPLETEF) && (scb->ta_stat & 0x18) == 0x10)
            return accept(sc);
    }
    iha_bad_seq(sc);
    return -1;
}

int iha_state_8(iha_softc* sc) {
    iha_scb* scb = sc->sc_actscb;
    if (sc->sc_phase == PHASE_MSG_OUT) {
        // Kept in the FIFO until the books are settled; XF_FIFO_OUT below sends it.
        wr(sc, TUL_SFIFO, MSG_BUS_DEV_RESET);
        {
            spl_guard s(IPL_BIO);
            // The reset request is completed before the message leaves, which also clears
            // sc_actscb. The expected disconnection then finds no SCB to finish.
            iha_append_done_scb(sc, scb, HOST_OK);
            iha_reset_tcs(scb->tcs, sc->sc_sconf1);
            for (int i = 0; i < IHA_MAX_SCB; ++i) {
                iha_scb* o = &sc->sc_scb[i];
                if (o == scb || o->target != scb->target) continue;
                // The device reset wipes the target's other commands. One still being selected can
                // be tried again, while accepted ones end with HOST_DEV_RST.
                if (o->status == STATUS_SELECT) iha_append_pend_scb_head(sc, o);
                else if (o->status == STATUS_BUSY) iha_append_done_scb(sc, o, HOST_DEV_RST);
            }
        }
        sc->sc_flags |= FLAG_EXPECT_DISC;
        // -1 is the good result here, as the target drops off the bus. Any phase instead, or no
        // message phase at all, is a bad sequence.
        if (iha_wait(sc, XF_FIFO_OUT) == -1) return -1;
    }
    iha_bad_seq(sc);
    return -1;
}

// ---- Messages.

int iha_msgin(iha_softc* sc) {
    for (int guard = 0; guard < 64; ++guard) {
        // Stale bytes go first, so that the next byte read is the message.
        if (rd(sc, TUL_SFIFOCNT) & 0x1f) flush_fifo(sc);
        if (read_byte(sc) == -1) return -1;
        int r;
        switch (rd(sc, TUL_SFIFO)) {
        case MSG_CMDCOMPLETE:
            sc->sc_flags |= FLAG_EXPECT_DONE_DISC;
            flush_fifo(sc);
            // After this message the target must leave the bus; a further phase means it did not.
            if (accept(sc) != -1) {
                iha_bad_seq(sc);
            }
            return -1;
        case MSG_EXTENDED: r = iha_msgin_extended(sc); break;
        case MSG_SAVEDATAPOINTER:
        case MSG_RESTOREPOINTERS:
        case MSG_NOOP: r = accept(sc); break;
        case MSG_DISCONNECT:
            // Set before accepting, as with COMMAND COMPLETE, so that iha_wait keeps the SCB for
            // the reselection.
            sc->sc_flags |= FLAG_EXPECT_DISC;
            if (accept(sc) != -1) iha_bad_seq(sc);
            return -1;
        case MSG_MESSAGE_REJECT: {
            drop_atn(sc);
            iha_scb* scb = sc->sc_actscb;
            // A refused width offer still leaves the synchronous one to make, so ATN asks for a
            // message phase. If the synchronous offer was refused, its DONE flag is set already
            // and transfers stay asynchronous.
            if (scb != nullptr && !(scb->tcs->flags & (FLAG_SYNC_DONE | FLAG_NO_NEG_SYNC))) raise_atn(sc);
            r = accept(sc);
            break;
        }
        case MSG_IGN_WIDE_RESIDUE: r = iha_msgin_ignore_wide_residue(sc); break;
        default: {
            printf("[debug] iha_msgin: bad msg type: %d\n", rd(sc, TUL_SFIFO));
            r = iha_msgout_reject(sc);
            break;
        }
        }
        // Goes on while the target has more messages. Another phase, or -1, is for the calling
        // state to handle.
        if (r != PHASE_MSG_IN) return r;
    }
    iha_bad_seq(sc);
    return -1;
}

int iha_msgin_ignore_wide_residue(iha_softc* sc) {
    int r = accept(sc);
    if (r != PHASE_MSG_IN) return r;
    if (read_byte(sc) == -1) return -1;
    wr(sc, TUL_SFIFO, 0);
    (void)rd(sc, TUL_SFIFO);
    (void)rd(sc, TUL_SFIFO);
    return accept(sc);
}

// 1 when the target's SDTR in the buffer must be answered (the buffer then holds the answer).
int iha_msgin_sdtr(iha_softc* sc) {
    iha_target_control* tcs = sc->sc_actscb->tcs;
    uint8_t& period = sc->sc_msg[2];
    uint8_t& offset = sc->sc_msg[3];
    // Offset 0 asks for asynchronous transfers, which needs no answer.
    if (offset == 0) return 0;
    if (tcs->flags & FLAG_NO_NEG_SYNC) {
        offset = 0;
        return 1;
    }
    bool changed = false;
    // The offset shares a register with the rate index and has four bits, so 15 is the most we can
    // take.
    if (offset > 15) {
        offset = 15;
        changed = true;
    }
    uint8_t configured = iha_rate_table[tcs->flags & FLAG_SCSI_RATE];
    // A smaller period is a faster rate. With rate index 3 configured the table gives 31, so a
    // target asking for 25 is answered with 31.
    if (period < configured) {
        period = configured;
        changed = true;
    }
    // The slowest table entry is 62. A longer period cannot be set, so the answer is asynchronous.
    if (period >= 63) {
        offset = 0;
        return 1;
    }
    return changed ? 1 : 0;
}

int iha_msgin_extended(iha_softc* sc) {
    // The length byte and up to three more: a longer message is not ours to keep.
    int n = 0;
    for (;;) {
        int r = accept(sc);
        if (r != PHASE_MSG_IN) return r;
        if (read_byte(sc) == -1) return -1;
        sc->sc_msg[n++] = rd(sc, TUL_SFIFO);
        // Tested before the limit below, so a message that fills the buffer exactly is kept. An
        // SDTR stores 3, 1, period and offset: n is 4 and n - 1 equals the length byte.
        if (n > 1 && n - 1 == sc->sc_msg[0]) break;
        if (n == 4) return iha_msgout_reject(sc);   // longer than we take
    }
    if (sc->sc_msg[0] == 3 && sc->sc_msg[1] == MSG_EXT_SDTR) {
        if (iha_msgin_sdtr(sc) == 0) {
            // The values suit us as they are, whether they answer our offer or are the target's
            // own, and are adopted without a reply.
            iha_sync_done(sc);
            return accept(sc);
        }
        raise_atn(sc);
        int r = accept(sc);
        if (r != PHASE_MSG_OUT) return r;
        flush_fifo(sc);
        // Takes the corrected values from sc_msg, the same ones the reply then carries, so both
        // sides end up with equal settings.
        iha_sync_done(sc);
        return iha_msgout_extended(sc);
    }
    if (sc->sc_msg[0] == 2 && sc->sc_msg[1] == MSG_EXT_WDTR) {
        iha_target_control* tcs = sc->sc_actscb->tcs;
        if (tcs->flags & FLAG_NO_NEG_WIDE) {
            sc->sc_msg[2] = 0;
        } else if (sc->sc_msg[2] > 2) {
            // Width codes are 0 for 8 bits, 1 for 16 and 2 for 32. A request for 32 is answered
            // with 16, and larger codes are refused.
            return iha_msgout_reject(sc);
        } else if (sc->sc_msg[2] == 2) {
            sc->sc_msg[2] = 1;
        } else {
            iha_wide_done(sc);
            // With the width settled, the message phase this asks for lets the calling state offer
            // synchronous transfers.
            if (!(tcs->flags & (FLAG_SYNC_DONE | FLAG_NO_NEG_SYNC))) raise_atn(sc);
            return accept(sc);
        }
        raise_atn(sc);
        int r = accept(sc);
        if (r != PHASE_MSG_OUT) return r;
        iha_wide_done(sc);
        return iha_msgout_extended(sc);
    }
    return iha_msgout_reject(sc);
}

int iha_msgout(iha_softc* sc, uint8_t msg) {
    wr(sc, TUL_SFIFO, msg);
    return iha_wait(sc, XF_FIFO_OUT);
}

int iha_msgout_abort(iha_softc* sc, uint8_t msg) {
    // ATN goes up before the pending message byte is accepted, so the target turns to message out
    // and can be sent the abort. It must then leave the bus, which FLAG_EXPECT_DISC announces.
    raise_atn(sc);
    if (accept(sc) == -1) return -1;
    if (sc->sc_phase == PHASE_MSG_OUT) {
        sc->sc_flags |= FLAG_EXPECT_DISC;
        if (iha_msgout(sc, msg) != -1) iha_bad_seq(sc);
    } else {
        iha_bad_seq(sc);
    }
    return -1;
}

int iha_msgout_reject(iha_softc* sc) {
    raise_atn(sc);
    if (accept(sc) == PHASE_MSG_OUT) return iha_msgout(sc, MSG_MESSAGE_REJECT);
    return -1;
}

int iha_msgout_extended(iha_softc* sc) {
    wr(sc, TUL_SFIFO, MSG_EXTENDED);
    wr(sc, TUL_SFIFO, sc->sc_msg[0]);
    // Sends length and body from sc_msg: a wide offer goes out as 1, 2, 3, 1. The bound of 4 keeps
    // the loop within the bytes that sc_msg is filled with.
    for (int i = 1; i <= sc->sc_msg[0] && i < 4; ++i) wr(sc, TUL_SFIFO, sc->sc_msg[i]);
    int r = iha_wait(sc, XF_FIFO_OUT);
    flush_fifo(sc);
    drop_atn(sc);
    return r;
}

int iha_msgout_wdtr(iha_softc* sc) {
    // Set when the offer is made, not when it is answered, so a target that ignores or refuses it
    // is not asked again at each command.
    sc->sc_actscb->tcs->flags |= FLAG_WIDE_DONE;
    sc->sc_msg[0] = 2;
    sc->sc_msg[1] = MSG_EXT_WDTR;
    sc->sc_msg[2] = 1;
    return iha_msgout_extended(sc);
}

int iha_msgout_sdtr(iha_softc* sc) {
    iha_target_control* tcs = sc->sc_actscb->tcs;
    tcs->flags |= FLAG_SYNC_DONE;
    sc->sc_msg[0] = 3;
    sc->sc_msg[1] = MSG_EXT_SDTR;
    // Offers the configured rate with the largest offset: rate index 2 sends period 25 and offset
    // 15.
    sc->sc_msg[2] = iha_rate_table[tcs->flags & FLAG_SCSI_RATE];
    sc->sc_msg[3] = 15;
    return iha_msgout_extended(sc);
}

void iha_sync_done(iha_softc* sc) {
    iha_scb* scb = sc->sc_actscb;
    iha_target_control* tcs = scb->tcs;
    tcs->period = sc->sc_msg[2];
    tcs->offset = sc->sc_msg[3];
    if (tcs->offset != 0) {
        // Picks the first table entry that is not faster than the agreed period. Period 30 gives
        // index 3 (31), and with offset 15 the low seven bits of syncm become 0x3f.
        int index = 0;
        while (index < 7 && iha_rate_table[index] < tcs->period) ++index;
        tcs->syncm = static_cast<uint8_t>((tcs->syncm & SYNCM_WIDE) | tcs->offset | index << 4);
        tcs->sconfig0 |= CFG0_ALTPD;
    } else {
        tcs->period = 0;
    }
    tcs->flags |= FLAG_SYNC_DONE;
    // Reported after period and offset are stored, because the report is built from the target's
    // record.
    iha_update_xfer_mode(sc, scb->target);
    wr(sc, TUL_SCONFIG0, tcs->sconfig0);
    wr(sc, TUL_SYNCM, tcs->syncm);
}

void iha_wide_done(iha_softc* sc) {
    iha_scb* scb = sc->sc_actscb;
    iha_target_control* tcs = scb->tcs;
    // A new width cancels the synchronous agreement, so rate, offset and FLAG_SYNC_DONE are
    // cleared and synchronous transfers are negotiated afresh.
    tcs->syncm = 0;
    tcs->period = tcs->offset = 0;
    if (sc->sc_msg[2] != 0) tcs->syncm |= SYNCM_WIDE;
    tcs->sconfig0 &= static_cast<uint8_t>(~CFG0_ALTPD);
    tcs->flags = static_cast<uint16_t>((tcs->flags | FLAG_WIDE_DONE) & ~FLAG_SYNC_DONE);
    iha_update_xfer_mode(sc, scb->target);
    wr(sc, TUL_SCONFIG0, tcs->sconfig0);
    wr(sc, TUL_SYNCM, tcs->syncm);
}

}  // namespace

// The bus went free without notice. If the SCB was still being selected, no target answered; if it
// was busy, the target dropped the command. The chip is set back for reselection in either case,
// even with no active SCB.
void iha_busfree(iha_softc* sc) {
    flush_fifo(sc);
    wr(sc, TUL_SCONFIG0, CFG0_DEFAULT);
    wr(sc, TUL_STAT1, ENRSEL);
    if (iha_scb* scb = sc->sc_actscb; scb != nullptr)
        iha_append_done_scb(sc, scb, scb->status == STATUS_SELECT ? HOST_SEL_TOUT : HOST_BAD_PHAS);
}

int iha_resel(iha_softc* sc) {
    {
        spl_guard s(IPL_BIO);
        // A target got the bus before our selection did. The SCB being selected goes back to the
        // head of the pending list and is tried again later.
        if (iha_scb* scb = sc->sc_actscb; scb != nullptr && scb->status == STATUS_SELECT) iha_append_pend_scb_head(sc, scb);
        sc->sc_actscb = nullptr;
    }
    const int target = rd(sc, TUL_SBID);
    const int lun = rd(sc, TUL_SALVC) & 7;
    if (target < 0 || target >= IHA_MAX_TARGETS || target >= sc->sc_channel.ntargets) {
        // No record of ours names it: whatever it reconnects for is aborted.
        printf("%s: reselection by target %d outside the table; aborting\n", name(sc), target);
        return iha_msgout_abort(sc, MSG_ABORT);
    }
    iha_target_control* tcs = &sc->sc_tcs[target];
    // The agreed width and rate must be in the chip before any data phase of this target.
    wr(sc, TUL_SCONFIG0, tcs->sconfig0);
    wr(sc, TUL_SYNCM, tcs->syncm);
    // An untagged command is the target's only one, so ccb names it directly. Without one, the
    // target must send a queue tag message (0x20 to 0x22) and the tag, which is the SCB's index.
    iha_scb* scb = tcs->ccb;
    uint8_t abortmsg = MSG_ABORT;
    if (scb == nullptr) {
        if (accept(sc) != PHASE_MSG_IN) return iha_msgout_abort(sc, abortmsg);
        if (read_byte(sc) == -1) return -1;
        uint8_t tag = rd(sc, TUL_SFIFO);
        if (tag < 0x20 || tag > 0x22) return iha_msgout_abort(sc, abortmsg);
        if (accept(sc) != PHASE_MSG_IN) return iha_msgout_abort(sc, abortmsg);
        if (read_byte(sc) == -1) return -1;
        uint8_t id = rd(sc, TUL_SFIFO);
        // Once the tag is known just that command is aborted; ABORT would clear the target's
        // others as well.
        abortmsg = MSG_ABORT_TAG;
        if (id >= IHA_MAX_SCB) {
            printf("%s: reselection with tag %d outside the table; aborting\n", name(sc), id);
            return iha_msgout_abort(sc, abortmsg);
        }
        scb = &sc->sc_scb[id];
    }
    // The SCB must belong to this target and LUN and be waiting for it. Otherwise data would go
    // into the buffer of a command that has ended or belongs elsewhere.
    if (scb->target != target || scb->lun != lun || scb->status != STATUS_BUSY)
        return iha_msgout_abort(sc, abortmsg);
    sc->sc_actscb = scb;
    // Accepting the last message byte lets the target go on, and the command resumes at the state
    // kept in nextstat.
    if (accept(sc) == -1) return -1;
    return iha_next_state(sc);
}

void iha_bad_seq(iha_softc* sc) {
    // Completed first, so that this SCB reports HOST_BAD_PHAS; the cleanup gives the other
    // accepted commands a reset status. sc_actscb is null afterwards.
    if (iha_scb* scb = sc->sc_actscb; scb != nullptr) iha_append_done_scb(sc, scb, HOST_BAD_PHAS);
    iha_reset_cleanup(sc);
    iha_reset_bus(sc);
}
