// The trm driver's interrupt service (trmvar.h): each bus-service or command-done interrupt
// finishes the phase that ended ("leave", chosen by the last phase) and starts the phase the
// target asks for ("enter", chosen by the phase bits); disconnection, selection time-out,
// reselection and bus reset have their own handlers; message-in carries the WDTR and SDTR
// negotiations.
//
// Rules:
// - At IPL_BIO: the board's line, or a polled transfer's waiting loop.
// - Every wait on the DMA engine is bounded (1 s); one that runs out resets the bus.
// - A reselection's target id and a tag are checked against the tables; an extended message
//   longer than the 6-byte buffer is rejected and its remaining bytes dropped.
#include "dev/storage/trmvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"

namespace {

// Register access by width: no suffix moves one byte, 2 a 16-bit word, 4 a 32-bit word. Offsets
// are relative to the mapped handle in the softc.
uint8_t rd(const trm_softc* sc, uint32_t r) { return bus_space_read_1(sc->sc_iot, sc->sc_ioh, r); }
uint16_t rd2(const trm_softc* sc, uint32_t r) { return bus_space_read_2(sc->sc_iot, sc->sc_ioh, r); }
uint32_t rd4(const trm_softc* sc, uint32_t r) { return bus_space_read_4(sc->sc_iot, sc->sc_ioh, r); }
void wr(const trm_softc* sc, uint32_t r, uint8_t v) { bus_space_write_1(sc->sc_iot, sc->sc_ioh, r, v); }
void wr2(const trm_softc* sc, uint32_t r, uint16_t v) { bus_space_write_2(sc->sc_iot, sc->sc_ioh, r, v); }
void wr4(const trm_softc* sc, uint32_t r, uint32_t v) { bus_space_write_4(sc->sc_iot, sc->sc_ioh, r, v); }
const char* name(const trm_softc* sc) { return sc->sc_dev.dev_name; }

// MSG_EXTENDED and MSG_EXT_SDTR have the same value but sit in different bytes: the first opens a
// message, the second is its third byte, after the length.
constexpr uint8_t MSG_EXTENDED = 0x01, MSG_EXT_SDTR = 0x01, MSG_EXT_WDTR = 0x03, MSG_DISCONNECT = 0x04,
                  MSG_ABORT = 0x06, MSG_MESSAGE_REJECT = 0x07, MSG_ABORT_TAG = 0x0d, MSG_IGN_WIDE_RESIDUE = 0x23;
constexpr uint32_t TRM_DMA_WAIT_US = 1000000;

void trm_bus_free(trm_softc* sc);
void trm_reselected(trm_softc* sc);
void trm_bus_reset_seen(trm_softc* sc);

// Negotiation state of the target now connected, or null when no command is active. Callers must
// test for null, since messages also arrive on a reselection without a nexus.
trm_tinfo* active_tinfo(trm_softc* sc) {
    return sc->sc_actsrb != nullptr ? &sc->sc_tinfo[sc->sc_actsrb->xs->periph->target] : nullptr;
}

// A message of one byte to go out at the next message-out phase.
void send_one(trm_softc* sc, uint8_t msg, int state) {
    sc->sc_state = state;
    sc->sc_msgbuf[0] = msg;
    sc->sc_msgcnt = 1;
    wr2(sc, TRM_SCSI_STATUS, DO_SETATN);
}

// Starts or resumes the data transfer of the active command. What is left is described by buflen,
// sgindex and the list entry phase_data_leave may have trimmed, so the same code serves the first
// data phase and a later one.
void phase_data_enter(trm_softc* sc, int dir) {
    trm_srb* srb = sc->sc_actsrb;
    if (srb == nullptr) return;
    if (srb->buflen > 0 && srb->sgindex < srb->sgcnt) {
        sc->sc_state = TRM_DATA_XFER;
        wr4(sc, TRM_DMA_XHIGHADDR, 0);
        // The engine reads the list from the first unfinished entry. With sgindex 2 of sgcnt 5,
        // the address skips two entries and the count below covers three. TRM_DMA_XCNT is the size
        // of the list, while TRM_SCSI_COUNTER holds the data bytes.
        wr4(sc, TRM_DMA_XLOWADDR, srb->sgaddr + static_cast<uint32_t>(sizeof(trm_sg_entry)) * srb->sgindex);
        wr4(sc, TRM_DMA_XCNT, static_cast<uint32_t>(sizeof(trm_sg_entry)) * (srb->sgcnt - srb->sgindex));
        wr4(sc, TRM_SCSI_COUNTER, srb->buflen);
        wr(sc, TRM_DMA_COMMAND, static_cast<uint8_t>(dir | DMACMD_SG));
        wr(sc, TRM_DMA_CONTROL, DMA_START);
        wr2(sc, TRM_SCSI_STATUS, DO_DATALATCH);
        wr(sc, TRM_SCSI_COMMAND, dir == PH_DATA_IN ? SCMD_DMA_IN : SCMD_DMA_OUT);
        return;
    }
    // The target wants more than the buffer: pad bytes, one (or a word) at a time.
    srb->hastat = H_OVER_UNDER_RUN;
    const bool wide = (sc->sc_tinfo[srb->xs->periph->target].synctl & WIDE_SYNC) != 0;
    wr4(sc, TRM_SCSI_COUNTER, wide ? 2 : 1);
    if (dir == PH_DATA_OUT) wr2(sc, TRM_SCSI_FIFO, 0);
    else (void)rd2(sc, TRM_SCSI_FIFO);
    // This state tells phase_data_leave to skip its accounting: the pad bytes belong to no buffer,
    // so buflen and the list must not change.
    sc->sc_state = TRM_XFERPAD;
    wr2(sc, TRM_SCSI_STATUS, DO_DATALATCH);
    wr(sc, TRM_SCSI_COMMAND, dir == PH_DATA_IN ? SCMD_FIFO_IN : SCMD_FIFO_OUT);
}

// False when the DMA engine never said it was done (the bus has been reset).
bool wait_dma_done(trm_softc* sc) {
    // The status is read before the limit is tested, so an engine that finishes during the last
    // delay still counts as done. One poll per microsecond gives the bound of about a second.
    for (uint32_t n = 0; !(rd(sc, TRM_DMA_STATUS) & DMA_XFER_DONE); ++n) {
        if (n >= TRM_DMA_WAIT_US) {
            trm_wait_expired(sc, "the DMA engine");
            return false;
        }
        delay(1);
    }
    return true;
}

// False when the bus was reset.
bool phase_data_leave(trm_softc* sc, int dir, uint16_t status) {
    // Works out how much of the data did not move and leaves buflen and the scatter list
    // describing exactly that remainder. On false the caller must start no new phase.
    trm_srb* srb = sc->sc_actsrb;
    if (sc->sc_state == TRM_XFERPAD || srb == nullptr) return true;
    if (status & PARITYERROR) srb->flag |= PARITY_ERROR;
    const bool wide = (sc->sc_tinfo[srb->xs->periph->target].synctl & WIDE_SYNC) != 0;
    uint32_t resid;
    if (dir == PH_DATA_OUT) {
        resid = 0;
        // Bytes still in the chip's FIFO have left memory but not reached the target, so they
        // count as unsent. On a wide bus the FIFO counts words: 3 in the FIFO and 10 in the
        // counter give 6 + 10 = 16.
        if (!(status & SCSIXFERDONE)) resid = static_cast<uint32_t>(rd(sc, TRM_SCSI_FIFOCNT) & FIFO_COUNT) << (wide ? 1 : 0);
        resid += rd4(sc, TRM_SCSI_COUNTER);
        if (resid == 1) {
            resid = 0;
            wr2(sc, TRM_SCSI_STATUS, DO_CLRFIFO);
        }
    } else {
        resid = rd4(sc, TRM_SCSI_COUNTER);
    }
    if (resid == 0 || (status & SCSIXFERCNT_2_ZERO)) {
        // The counter at zero concerns the SCSI side only; the engine may still be moving the last
        // bytes to or from memory, so the buffer is not called finished until it reports done.
        if (!wait_dma_done(sc)) return false;
        srb->buflen = 0;
    } else if (resid != srb->buflen) {
        // Without this clamp the unsigned subtraction below would wrap and the loop would run
        // through the whole list.
        if (resid > srb->buflen) resid = srb->buflen;   // a count the chip cannot have moved
        uint32_t moved = srb->buflen - resid;
        srb->buflen = resid;
        trm_sg_entry* sg = &srb->sgentry[srb->sgindex];
        // Skips the entries that are complete, then trims the one in progress. With two entries of
        // 4096 bytes, buflen 8192 and a residue of 3072, 5120 bytes moved: the first entry is
        // passed, and the second advances by 1024 and keeps 3072.
        while (srb->sgindex < srb->sgcnt && moved >= sg->length) {
            moved -= sg->length;
            ++srb->sgindex;
            ++sg;
        }
        if (srb->sgindex < srb->sgcnt) {
            sg->address += moved;
            sg->length -= moved;
        }
        // The CPU has just edited a list the engine reads by itself, so the change must be made
        // visible to the device before the next data phase uses it.
        bus_dmamap_sync(sc->sc_dmat, sc->sc_dmamap, srb->sgoffset, TRM_SG_SIZE, BUS_DMASYNC_PREWRITE);
    }
    if (dir == PH_DATA_OUT) wr(sc, TRM_DMA_CONTROL, DMA_STOP);
    return true;
}

void phase_command_enter(trm_softc* sc) {
    trm_srb* srb = sc->sc_actsrb;
    if (srb == nullptr) return;
    // The FIFO must be empty before the command bytes go in, or leftovers from the message phase
    // would be sent in front of them.
    wr2(sc, TRM_SCSI_STATUS, DO_CLRATN | DO_CLRFIFO);
    for (int i = 0; i < srb->cmdlen; ++i) wr(sc, TRM_SCSI_FIFO, srb->cmd[i]);
    sc->sc_state = TRM_COMMAND;
    wr2(sc, TRM_SCSI_STATUS, DO_DATALATCH);
    wr(sc, TRM_SCSI_COMMAND, SCMD_FIFO_OUT);
}

void phase_status_enter(trm_softc* sc) {
    const bool fifo_empty = (rd(sc, TRM_SCSI_FIFOCNT) & FIFO_EMPTY) != 0;
    const bool dma_empty = (rd(sc, TRM_DMA_FIFOSTAT) & DMA_FIFO_EMPTY) != 0;
    // Data left over from the transfer is thrown away starting at the side it comes from: the DMA
    // FIFO first for output, the SCSI FIFO first for input. In the other order the first FIFO
    // could refill the one just cleared.
    if (!(rd(sc, TRM_DMA_COMMAND) & DMACMD_DIR_IN)) {
        if (!dma_empty) wr(sc, TRM_DMA_CONTROL, DMA_CLRFIFO);
        if (!fifo_empty) wr2(sc, TRM_SCSI_STATUS, DO_CLRFIFO);
    } else {
        if (!fifo_empty) wr2(sc, TRM_SCSI_STATUS, DO_CLRFIFO);
        if (!dma_empty) wr(sc, TRM_DMA_CONTROL, DMA_CLRFIFO);
    }
    sc->sc_state = TRM_STATUS;
    wr2(sc, TRM_SCSI_STATUS, DO_DATALATCH);
    wr(sc, TRM_SCSI_COMMAND, SCMD_COMP);
}

// Takes the target's status byte but does not finish the command. TRM_COMPLETED makes trm_bus_free
// call trm_done once the target has let go of the bus.
void phase_status_leave(trm_softc* sc) {
    if (trm_srb* srb = sc->sc_actsrb; srb != nullptr) srb->tastat = rd(sc, TRM_SCSI_FIFO);
    sc->sc_state = TRM_COMPLETED;
    wr2(sc, TRM_SCSI_STATUS, DO_DATALATCH);
    wr(sc, TRM_SCSI_COMMAND, SCMD_MSGACCEPT);
}

void phase_msgout_enter(trm_softc* sc) {
    wr2(sc, TRM_SCSI_STATUS, DO_CLRFIFO);
    trm_srb* srb = sc->sc_actsrb;
    // A message prepared for this phase (a reject, an abort tag) goes out first and alone:
    // a negotiation still open follows at a later selection.
    if (srb != nullptr && sc->sc_msgcnt == 0) {
        trm_tinfo& ti = sc->sc_tinfo[srb->xs->periph->target];
        const uint8_t lun = static_cast<uint8_t>(srb->xs->periph->lun);
        uint8_t* m = sc->sc_msgbuf;
        // Width is negotiated before speed, and the DOING bit keeps the same request from being
        // sent twice.
        if ((ti.flag & (WIDE_NEGO_ENABLE | WIDE_NEGO_DOING)) == WIDE_NEGO_ENABLE) {
            ti.flag &= ~SYNC_NEGO_DONE;
            // IDENTIFY with the lun in the low bits, so lun 2 gives 0x82. Bit 6 stays clear, which
            // withholds permission to disconnect while negotiating.
            m[0] = 0x80 | lun;
            m[1] = MSG_EXTENDED;
            m[2] = 2;
            m[3] = MSG_EXT_WDTR;
            m[4] = 1;
            sc->sc_msgcnt = 5;
            ti.flag |= WIDE_NEGO_DOING;
        } else if ((ti.flag & (SYNC_ENABLE | SYNC_NEGO_DOING)) == SYNC_ENABLE) {
            int n = 0;
            // After a finished width negotiation SDTR goes out without IDENTIFY, as a follow-up in
            // the same connection. The message is then 5 bytes, otherwise 6, which just fills the
            // buffer.
            if (!(ti.flag & WIDE_NEGO_DONE)) m[n++] = 0x80 | lun;
            m[n++] = MSG_EXTENDED;
            m[n++] = 3;
            m[n++] = MSG_EXT_SDTR;
            m[n++] = ti.period;
            m[n++] = 15;
            sc->sc_msgcnt = n;
            ti.flag |= SYNC_NEGO_DOING;
        }
    }
    // The target wants a message and there is none to give, so the command is aborted.
    // TRM_ABORT_SENT makes trm_intr wait for the bus to go free, where trm_bus_free completes the
    // command.
    if (sc->sc_msgcnt == 0) {
        sc->sc_msgbuf[0] = MSG_ABORT;
        sc->sc_msgcnt = 1;
        sc->sc_state = TRM_ABORT_SENT;
    }
    for (int i = 0; i < sc->sc_msgcnt; ++i) wr(sc, TRM_SCSI_FIFO, sc->sc_msgbuf[i]);
    // Clearing the count keeps this message from being sent again and lets the next message-out
    // phase choose a negotiation.
    sc->sc_msgcnt = 0;
    memset(sc->sc_msgbuf, 0, sizeof sc->sc_msgbuf);
    wr2(sc, TRM_SCSI_STATUS, DO_DATALATCH);
    wr(sc, TRM_SCSI_COMMAND, SCMD_FIFO_OUT);
}

void phase_msgin_enter(trm_softc* sc) {
    wr2(sc, TRM_SCSI_STATUS, DO_CLRFIFO);
    // Messages are taken one byte per interrupt, because only the bytes already read tell how long
    // a message is.
    wr4(sc, TRM_SCSI_COUNTER, 1);
    // TRM_EXTEND_MSGIN has to survive from byte to byte; otherwise the second byte of a long
    // message would be read as a new message.
    if (sc->sc_state != TRM_MSGIN && sc->sc_state != TRM_EXTEND_MSGIN) sc->sc_state = TRM_MSGIN;
    wr2(sc, TRM_SCSI_STATUS, DO_DATALATCH);
    wr(sc, TRM_SCSI_COMMAND, SCMD_FIFO_IN);
}

// An extended message we do not take: MESSAGE REJECT, and what is left of it dropped.
void reject(trm_softc* sc, bool drop_rest) {
    sc->sc_msg_drop = drop_rest;
    send_one(sc, MSG_MESSAGE_REJECT, TRM_MSGOUT);
}

// Called after every byte of an extended message, with n bytes so far: the opening code, the
// length, the message code, then its arguments. It does nothing until enough have come to decide.
void extended_msgin(trm_softc* sc, trm_tinfo* ti) {
    const uint8_t* m = sc->sc_msgbuf;
    const int n = static_cast<int>(sc->sc_msg - sc->sc_msgbuf);
    // The whole message is the length byte plus two. A length of 5 makes 7 bytes, too many for the
    // buffer, and is refused at the second byte with the rest dropped; a length of 0 is refused
    // with nothing left to drop.
    if (n >= 2 && (m[1] == 0 || m[1] + 2 > TRM_MSG_LEN)) {
        // No room for it (or nothing in it): refuse it now, drop its other bytes.
        reject(sc, m[1] + 2 > n);
        return;
    }
    if (n >= 3 && m[2] == MSG_EXT_WDTR && n == 4) {
        if (m[1] != 2) {
            ti->flag &= ~(WIDE_NEGO_ENABLE | WIDE_NEGO_DONE);
            reject(sc, false);
            return;
        }
        // With wide transfers not enabled for this target, its proposal counts as width 0, so the
        // bus stays narrow whatever it offers.
        int width = (ti->flag & WIDE_NEGO_ENABLE) ? m[3] : 0;
        if (width > 2) {
            ti->flag &= ~(WIDE_NEGO_ENABLE | WIDE_NEGO_DONE);
            reject(sc, false);
            return;
        }
        // The width is an exponent: 0 is 8 bits, 1 is 16 and 2 is 32. An offer of 32 is taken as
        // 16.
        if (width == 2) width = 1;
        if (!(ti->flag & WIDE_NEGO_DONE)) {
            // A width agreement voids any earlier speed agreement, so SYNC_NEGO_DONE is cleared
            // and the target's next SDTR will be accepted.
            ti->flag &= ~(SYNC_NEGO_DONE | WIDE_NEGO_ENABLE);
            ti->flag |= WIDE_NEGO_DONE;
            if (width != 0) ti->synctl |= WIDE_SYNC;
            trm_announce_xfer_mode(sc, static_cast<int>(ti - sc->sc_tinfo));
        }
        sc->sc_state = TRM_MSGOUT;
        // Attention brings another message-out phase, in which phase_msgout_enter can send SDTR if
        // synchronous transfer is still enabled.
        wr2(sc, TRM_SCSI_STATUS, DO_SETATN);
        return;
    }
    if (n >= 3 && m[2] == MSG_EXT_SDTR && n == 5) {
        if (m[1] != 3) {
            reject(sc, false);
            return;
        }
        if (!(ti->flag & SYNC_NEGO_DONE)) {
            ti->flag &= ~(SYNC_ENABLE | SYNC_NEGO_DOING);
            ti->flag |= SYNC_NEGO_DONE;
            int period = m[3], offset = m[4];
            if (period > 124) period = 0;
            if (offset > 15) offset = 15;
            // A period over 124 was turned into 0 above, so it ends here too: asynchronous
            // transfer, keeping only the width bit.
            if (period == 0 || offset == 0) {
                ti->synctl &= WIDE_SYNC;
                ti->offset = 0;
            } else {
                ti->period = static_cast<uint8_t>(period);
                ti->offset = static_cast<uint8_t>(offset);
                // Periods up to 12 take index 0. Above that, the first table entry from 1 on that
                // is not shorter than the agreed period is used, so the chip does not run faster
                // than agreed; 7 is the fallback.
                int index = 0;
                if (period > 12) {
                    index = 7;
                    for (int i = 1; i < 8; ++i)
                        if (trm_clock_period[i] >= period) {
                            index = i;
                            break;
                        }
                }
                ti->synctl = static_cast<uint8_t>((ti->synctl & WIDE_SYNC) | ALT_SYNC | index);
            }
            // The target is connected now, so the chip gets the new values at once; trm_reselected
            // loads the stored copies again on later reselections.
            wr(sc, TRM_SCSI_SYNC, ti->synctl);
            wr(sc, TRM_SCSI_OFFSET, ti->offset);
            trm_announce_xfer_mode(sc, static_cast<int>(ti - sc->sc_tinfo));
        }
        sc->sc_state = TRM_IDLE;
        return;
    }
    if (n >= 3 && m[2] != MSG_EXT_WDTR && m[2] != MSG_EXT_SDTR) {
        reject(sc, m[1] + 2 > n);          // an extended message we have nothing to do with
        return;
    }
    if (n >= TRM_MSG_LEN) reject(sc, true);   // never past the buffer
}

void phase_msgin_leave(trm_softc* sc) {
    // The byte is read even when it will be dropped, so that it does not stay in the FIFO.
    uint8_t b = rd(sc, TRM_SCSI_FIFO);
    trm_srb* srb = sc->sc_actsrb;
    trm_tinfo* ti = active_tinfo(sc);
    if (sc->sc_msg_drop) {
        // The rest of a message we refused.
    } else if (sc->sc_state == TRM_EXTEND_MSGIN) {
        if (sc->sc_msg < sc->sc_msgbuf + TRM_MSG_LEN) *sc->sc_msg++ = b;
        if (sc->sc_msgbuf[0] == MSG_EXTENDED) {
            if (ti != nullptr) extended_msgin(sc, ti);
        } else if (sc->sc_msgbuf[0] >= 0x20 && sc->sc_msgbuf[0] <= 0x22 && sc->sc_msg - sc->sc_msgbuf == 2) {
            if (srb == nullptr) {
                sc->sc_flag &= ~WAIT_TAGMSG;
                // No command here is ever tagged: whatever tag it names, it has no nexus.
                uint8_t tag = sc->sc_msgbuf[1];
                printf("%s: invalid tag id\n", name(sc));
                (void)tag;
                send_one(sc, MSG_ABORT_TAG, TRM_UNEXPECT_RESEL);
            } else {
                sc->sc_state = TRM_IDLE;
            }
        }
    } else {
        switch (b) {
        case MSG_EXTENDED:
        case 0x20:
        case 0x21:
        case 0x22:
            sc->sc_state = TRM_EXTEND_MSGIN;
            // sc_msgbuf serves both directions. Storing an incoming message overwrites whatever
            // was waiting to go out, so the outgoing count is zeroed as well.
            sc->sc_msgbuf[0] = b;
            sc->sc_msg = sc->sc_msgbuf + 1;
            sc->sc_msgcnt = 0;
            break;
        // Only the reason is noted here; the work is done by trm_bus_free when the disconnect
        // interrupt arrives.
        case MSG_DISCONNECT: sc->sc_state = TRM_DISCONNECTED; break;
        case MSG_MESSAGE_REJECT:
            if (ti != nullptr) {
                // With WIDE_NEGO_ENABLE still set, the reject is taken as the answer to WDTR: the
                // width question is closed, and attention is raised to go on to SDTR if that is
                // enabled.
                if (ti->flag & WIDE_NEGO_ENABLE) {
                    ti->flag &= ~(SYNC_NEGO_DONE | WIDE_NEGO_ENABLE);
                    ti->flag |= WIDE_NEGO_DONE;
                    if (!(ti->flag & SYNC_ENABLE)) {
                        wr2(sc, TRM_SCSI_STATUS, DO_CLRATN);
                    } else {
                        sc->sc_state = TRM_MSGOUT;
                        wr2(sc, TRM_SCSI_STATUS, DO_SETATN);
                    }
                } else if (ti->flag & SYNC_ENABLE) {
                    wr2(sc, TRM_SCSI_STATUS, DO_CLRATN);
                    if (ti->flag & SYNC_NEGO_DOING) {
                        ti->flag &= ~(SYNC_ENABLE | SYNC_NEGO_DOING);
                        ti->flag |= SYNC_NEGO_DONE;
                        ti->synctl = 0;
                        ti->offset = 0;
                        wr(sc, TRM_SCSI_SYNC, 0);
                        wr(sc, TRM_SCSI_OFFSET, 0);
                    }
                }
            }
            break;
        case MSG_IGN_WIDE_RESIDUE:
            wr4(sc, TRM_SCSI_COUNTER, 1);
            (void)rd(sc, TRM_SCSI_FIFO);
            break;
        default: break;
        }
    }
    // Accepting the byte lets the target continue. It comes last so that attention raised by any
    // branch above is already visible to the target.
    wr2(sc, TRM_SCSI_STATUS, DO_DATALATCH);
    wr(sc, TRM_SCSI_COMMAND, SCMD_MSGACCEPT);
}

// Handles both selection time-out and disconnection; sc_state, set by the last phase, tells which
// ending this is and what becomes of the active command.
void trm_bus_free(trm_softc* sc) {
    spl_guard s(IPL_BIO);
    sc->sc_msg_drop = false;
    trm_srb* srb = sc->sc_actsrb;
    if (srb == nullptr) {
        delay(1000);
        // Reselection by hardware is enabled again on both paths; without it a disconnected target
        // could not come back.
        wr2(sc, TRM_SCSI_STATUS, DO_CLRFIFO | DO_HWRESELECT);
        return;
    }
    sc->sc_phase = PH_BUS_FREE;
    wr2(sc, TRM_SCSI_STATUS, DO_CLRFIFO | DO_HWRESELECT);
    delay(100);
    switch (sc->sc_state) {
    case TRM_MSGOUT:
    case TRM_START: {
        srb->tastat = SCSI_SEL_TIMEOUT;
        trm_tinfo& ti = sc->sc_tinfo[srb->xs->periph->target];
        // Nobody answered at this target, so its lun records without commands are freed. The slots
        // are set to null because trm_reselected tests them before use.
        for (trm_linfo*& li : ti.linfo)
            if (li != nullptr && li->untagged == nullptr && li->used == 0) {
                free(li, M_DEVBUF);
                li = nullptr;
            }
        // The lun record of this command may be gone: release it before trm_done looks.
        [[fallthrough]];
    }
    case TRM_COMPLETED:
    case TRM_ABORT_SENT:
        sc->sc_state = TRM_IDLE;
        trm_done(sc, srb);
        break;
    case TRM_DISCONNECTED:
        trm_drop_active(sc);
        sc->sc_state = TRM_IDLE;
        trm_start_next(sc);
        break;
    case TRM_UNEXPECT_RESEL: sc->sc_state = TRM_IDLE; break;
    default: break;
    }
}

void trm_reselected(trm_softc* sc) {
    int target;
    trm_srb* srb = sc->sc_actsrb;
    if (srb != nullptr) {
        // Our selection lost to this reselection: it waits on the ready queue again.
        sc->sc_state = TRM_READY;
        target = srb->xs->periph->target;
        trm_linfo* li = sc->sc_tinfo[target].linfo[srb->xs->periph->lun];
        if (li != nullptr && li->untagged == srb) li->busy = 0;
        // Put at the head, the command that lost the bus is the next in line and keeps its place
        // before later ones.
        sc->sc_readysrb.insert_head(srb);
        sc->sc_actsrb = nullptr;
        if (!(srb->xs->control & XFER_POLL)) callout_stop(&srb->xs->timer);
    }
    target = rd(sc, TRM_SCSI_TARGETID);
    // The lun is in the low three bits of the IDENTIFY message, so 0xC3 gives 3 and the index
    // stays within 0 to 7.
    int lun = rd(sc, TRM_SCSI_IDMSG) & 7;
    if (target >= TRM_MAX_TARGETS || target > sc->sc_maxid) {
        printf("%s: reselect from target %d lun %d without nexus; sending abort\n", name(sc), target, lun);
        send_one(sc, MSG_ABORT_TAG, TRM_UNEXPECT_RESEL);
        sc->sc_phase = PH_BUS_FREE;
        wr2(sc, TRM_SCSI_STATUS, DO_DATALATCH);
        wr(sc, TRM_SCSI_COMMAND, SCMD_MSGACCEPT);
        return;
    }
    trm_tinfo& ti = sc->sc_tinfo[target];
    trm_linfo* li = ti.linfo[lun];
    // A nexus exists only if the lun has an untagged command that is marked busy. A command that
    // lost its selection had busy cleared above, so it cannot be mistaken for the one coming back.
    if (li != nullptr && li->untagged != nullptr && li->busy) {
        sc->sc_actsrb = li->untagged;
        sc->sc_state = TRM_DATA_XFER;
    } else {
        sc->resel_target = target;
        sc->resel_lun = lun;
        sc->sc_flag |= WAIT_TAGMSG;
    }
    // sc_actsrb was cleared above, so it is null here exactly when no waiting command matched.
    if (sc->sc_actsrb == nullptr) {
        printf("%s: reselect from target %d lun %d without nexus; sending abort\n", name(sc), target, lun);
        send_one(sc, MSG_ABORT_TAG, TRM_UNEXPECT_RESEL);
    }
    sc->sc_phase = PH_BUS_FREE;
    wr(sc, TRM_SCSI_TARGETID, static_cast<uint8_t>(target));
    wr(sc, TRM_SCSI_HOSTID, static_cast<uint8_t>(sc->sc_id));
    // The chip may still hold the settings of another target. This target's must be loaded before
    // the message is accepted, since data may follow at once.
    wr(sc, TRM_SCSI_SYNC, ti.synctl);
    wr(sc, TRM_SCSI_OFFSET, ti.offset);
    wr2(sc, TRM_SCSI_STATUS, DO_DATALATCH);
    wr(sc, TRM_SCSI_COMMAND, SCMD_MSGACCEPT);
}

void trm_bus_reset_seen(trm_softc* sc) {
    delay(1000000);
    spl_guard s(IPL_BIO);
    wr(sc, TRM_DMA_CONTROL, DMA_STOP);
    wr2(sc, TRM_SCSI_STATUS, DO_CLRFIFO);
    // With RESET_DEV set, only RESET_DONE is recorded and the queue is left alone. Otherwise the
    // reset was unannounced: the active command is dropped, all flags are cleared and the queue is
    // restarted.
    if (sc->sc_flag & RESET_DEV) {
        sc->sc_flag |= RESET_DONE;
    } else {
        trm_drop_active(sc);
        sc->sc_flag = 0;
        trm_start_next(sc);
    }
}

}  // namespace

int trm_intr(void* arg) {
    auto* sc = static_cast<trm_softc*>(arg);
    uint16_t status = rd2(sc, TRM_SCSI_STATUS);
    // Zero tells the interrupt code that this board did not raise the interrupt, which matters on
    // a shared line.
    if (!(status & SCSIINTERRUPT)) return 0;
    uint8_t intstat = rd(sc, TRM_SCSI_INTSTATUS);
    // The events that end or replace a connection are tested before phase service and return at
    // once, because the phase bits no longer describe a transfer to continue.
    if (intstat & (INT_SELTIMEOUT | INT_DISCONNECT)) {
        trm_bus_free(sc);
        return 1;
    }
    if (intstat & INT_RESELECTED) {
        trm_reselected(sc);
        return 1;
    }
    if (intstat & INT_SCSIRESET) {
        trm_bus_reset_seen(sc);
        return 1;
    }
    if (!(intstat & (INT_BUSSERVICE | INT_CMDDONE))) return 0;
    int phase = status & PHASEMASK;
    bool forced = false;
    switch (sc->sc_phase) {
    case PH_DATA_OUT:
        // False means the bus was reset while waiting for the engine, so no next phase may be
        // started.
        if (!phase_data_leave(sc, PH_DATA_OUT, status)) return 1;
        break;
    case PH_DATA_IN:
        if (!phase_data_leave(sc, PH_DATA_IN, status)) return 1;
        break;
    case PH_COMMAND:
    case PH_BUS_FREE: break;
    case PH_STATUS:
        phase_status_leave(sc);
        // The leave routine has already issued a chip command to accept the message. Starting a
        // phase now would issue a second one on top of it; the next interrupt brings the target's
        // real next phase.
        forced = true;
        break;
    case PH_MSG_OUT:
        // After an abort the target is expected to release the bus, so no further phase is
        // entered.
        if (sc->sc_state == TRM_ABORT_SENT || sc->sc_state == TRM_UNEXPECT_RESEL) forced = true;
        break;
    case PH_MSG_IN:
        phase_msgin_leave(sc);
        forced = true;
        break;
    default: printf("%s: unexpected phase in trm_intr() phase0\n", name(sc)); break;
    }
    // The next interrupt picks its leave routine from this value. If a command phase ends with
    // data-in requested, phase_data_enter runs now; when the target then asks for status,
    // phase_data_leave runs first and phase_status_enter after it. PH_BUS_FREE means there is
    // nothing to finish.
    sc->sc_phase = forced ? PH_BUS_FREE : phase;
    switch (sc->sc_phase) {
    case PH_DATA_OUT: phase_data_enter(sc, PH_DATA_OUT); break;
    case PH_DATA_IN: phase_data_enter(sc, PH_DATA_IN); break;
    case PH_COMMAND: phase_command_enter(sc); break;
    case PH_STATUS: phase_status_enter(sc); break;
    case PH_MSG_OUT: phase_msgout_enter(sc); break;
    case PH_MSG_IN: phase_msgin_enter(sc); break;
    case PH_BUS_FREE: break;
    default: printf("%s: unexpected phase in trm_intr() phase1\n", name(sc)); break;
    }
    return 1;
}
