// The NCR 53C9x interrupt routine: reads the chip's registers, sorts out bus resets, errors,
// DMA completion, disconnection, reselection and the progress of our selection, then acts
// on the bus phase the target has entered (data, command and status transfers here, message
// phases through ncr53c9x_msgin and ncr53c9x_msgout). After steps a target answers within
// microseconds it waits briefly for the next interrupt and loops instead of returning.
//
// Rules:
// - Runs at IPL_BIO (its establishment, or ncr53c9x_poll).
// - A state the bus cannot be trusted in (an unexpected command error, DMA error, selection
//   status, reselection, phase) resets the bus, which ends every active command with a
//   time-out; nothing a target or the chip reports panics the kernel.
// - Message bytes of a reselection are gathered before a nexus exists (states reselected
//   and identified); every other phase needs the nexus.
#include "dev/storage/ncr53c9xvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/time.h"

namespace {

enum class next { done, again, shortcut };

constexpr int SHORTCUT_POLLS = 64;         // far more than a microsecond's worth

uint8_t fifo_count(ncr53c9x_softc* sc) { return ncr_read_reg(sc, NCR_FFLAG) & NCRFIFO_FF; }

// Flushes the FIFO when it holds anything, waiting a microsecond after when asked.
void flush_if_full(ncr53c9x_softc* sc, bool wait) {
    if (fifo_count(sc) != 0) {
        ncr53c9x_cmd(sc, NCRCMD_FLUSH);
        if (wait) delay(1);
    }
}

// The bus cannot be trusted: reset it; everything active ends with a time-out.
next reset(ncr53c9x_softc* sc) {
    ncr53c9x_init(sc, 1);
    return next::done;
}

next schedule(ncr53c9x_softc* sc) {
    sc->sc_state = NCR_IDLE;
    ncr53c9x_sched(sc);
    return next::done;
}

next finish(ncr53c9x_softc* sc) {
    if (sc->sc_nexus != nullptr) ncr53c9x_done(sc, sc->sc_nexus);
    return next::done;
}

// The target of the current nexus.
ncr53c9x_tinfo* nexus_target(ncr53c9x_softc* sc) {
    return &sc->sc_tinfo[sc->sc_nexus->xs->periph->target];
}

// Our selection ended with the target on the bus: by the sequence step, how far the
// messages and the command went.
next selection_done(ncr53c9x_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    ncr53c9x_ecb* ecb = sc->sc_nexus;
    if (ecb == nullptr) {
        printf("%s: selection done without a command; resetting\n", name);
        return reset(sc);
    }
    scsipi_periph* periph = ecb->xs->periph;
    ncr53c9x_tinfo* ti = &sc->sc_tinfo[periph->target];
    const bool dmaselect = sc->sc_features & NCR_F_DMASELECT;
    switch (sc->sc_espstep) {
    case 0:                                // the target ignored ATN
        ncr53c9x_cmd(sc, NCRCMD_RSTATN);
        break;
    case 1:                                // only the IDENTIFY went out; message out goes on
        if (!(ti->flags & T_NEGOTIATE) && ecb->tag[0] == 0) {
            printf("%s: step 1 & !NEG\n", name);
            return reset(sc);
        }
        if (sc->sc_phase != MESSAGE_OUT_PHASE) {
            printf("%s: !MSGOUT\n", name);
            return reset(sc);
        }
        if (ti->flags & T_WIDE) ncr53c9x_sched_msgout(sc, SEND_WDTR);
        if (ti->flags & T_NEGOTIATE) {
            ti->period = static_cast<uint8_t>(sc->sc_minsync);
            ti->offset = 15;
            sc->sc_flags |= NCR_SYNCHNEGO;
            ncr53c9x_sched_msgout(sc, ecb->tag[0] != 0 ? SEND_SDTR | SEND_TAG : SEND_SDTR);
        } else {
            ncr53c9x_sched_msgout(sc, SEND_TAG);
        }
        break;
    case 2:                                // the target stopped in command phase
        ncr53c9x_cmd(sc, NCRCMD_FLUSH);
        break;
    case 3:                                // the target left command phase early
        if ((dmaselect && sc->sc_cmdlen == 0) || (!dmaselect && fifo_count(sc) == 0)) break;
        printf("(%s:%d:%d): selection failed; %d left in FIFO [intr %x, stat %x, step %d]\n", name,
               periph->target, periph->lun, fifo_count(sc), sc->sc_espintr, sc->sc_espstat, sc->sc_espstep);
        ncr53c9x_cmd(sc, NCRCMD_FLUSH);
        ncr53c9x_sched_msgout(sc, SEND_ABORT);
        return next::done;
    case 4:
        if (dmaselect && sc->sc_cmdlen != 0)
            printf("(%s:%d:%d): select; %lu left in DMA buffer [intr %x, stat %x, step %d]\n", name,
                   periph->target, periph->lun, static_cast<unsigned long>(sc->sc_cmdlen), sc->sc_espintr,
                   sc->sc_espstat, sc->sc_espstep);
        break;
    default:
        break;
    }
    // An implicit RESTORE POINTERS.
    sc->sc_prevphase = INVALID_PHASE;
    sc->sc_dp = ecb->daddr;
    sc->sc_dleft = ecb->dleft;
    sc->sc_state = NCR_CONNECTED;
    return next::again;                    // on to the phase
}

// A target reselected us; the FIFO holds the bus's id bits and the IDENTIFY.
next reselected(ncr53c9x_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    sc->sc_msgpriq = sc->sc_msgout = sc->sc_msgoutq = 0;
    sc->sc_flags = 0;
    if (sc->sc_state == NCR_SELECTING) {
        // Our selection lost: the command waits at the head of the queue for the bus.
        ncr53c9x_ecb* ecb = sc->sc_nexus;
        callout_stop(&ecb->xs->timer);
        ncr53c9x_dequeue(sc, ecb);
        sc->ready_list.insert_head(ecb);
        ecb->flags |= ECB_READY;
        sc->sc_nexus = nullptr;
    }
    sc->sc_state = NCR_RESELECTED;
    if (sc->sc_phase != MESSAGE_IN_PHASE) {
        printf("%s: target didn't identify\n", name);
        return reset(sc);
    }
    int nfifo = ncr53c9x_rdfifo(sc, NCR_RDFIFO_START);
    if (nfifo < 2 || (nfifo > 2 && sc->sc_rev != NCR_VARIANT_ESP100)) {
        printf("%s: RESELECT: %d bytes in FIFO! [intr %x, stat %x, step %d, prevphase %x]\n", name, nfifo,
               sc->sc_espintr, sc->sc_espstat, sc->sc_espstep, sc->sc_prevphase);
        return reset(sc);
    }
    sc->sc_selid = sc->sc_imess[0];
    ncr53c9x_msgin(sc);
    if (nfifo > 2) {
        // Bytes of a selection we lost are still there: the chip answers our next command
        // with an illegal-command interrupt once.
        sc->sc_flags |= NCR_EXPECT_ILLCMD;
        ncr53c9x_cmd(sc, NCRCMD_FLUSH);
    } else if (sc->sc_rev == NCR_VARIANT_ESP100 && (sc->sc_features & NCR_F_DMASELECT)) {
        sc->sc_flags |= NCR_EXPECT_ILLCMD;
    }
    if (sc->sc_state != NCR_IDENTIFIED && sc->sc_state != NCR_CONNECTED) {
        printf("%s: identify failed, state %d, intr %02x\n", name, sc->sc_state, sc->sc_espintr);
        return reset(sc);
    }
    return next::shortcut;
}

// The status and message bytes of the command-complete sequence are in the FIFO.
next command_complete_sequence(ncr53c9x_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    ncr53c9x_ecb* ecb = sc->sc_nexus;
    sc->sc_flags &= ~NCR_ICCS;
    if ((sc->sc_espintr & NCRINTR_DONE) == 0)
        printf("%s: ICCS: : [intr %x, stat %x, step %x]\n", name, sc->sc_espintr, sc->sc_espstat, sc->sc_espstep);
    int n = ncr53c9x_rdfifo(sc, NCR_RDFIFO_START);
    if (n < 2) {
        // No status byte to take: the command cannot be said to have worked.
        printf("%s: can't get status, only %d bytes\n", name, n);
        ecb->xs->error = XERR_DRIVER_ERROR;
        sc->sc_state = NCR_CMDCOMPLETE;
    } else {
        ecb->status = sc->sc_imess[n - 2];
        uint8_t msg = sc->sc_imess[n - 1];
        if (msg == MSG_CMDCOMPLETE) {
            ecb->dleft = (ecb->flags & ECB_TENTATIVE_DONE) ? 0 : sc->sc_dleft;
            if (!(ecb->flags & ECB_SENSE)) ecb->xs->resid = ecb->dleft;
            sc->sc_state = NCR_CMDCOMPLETE;
        } else {
            printf("%s: STATUS_PHASE: msg %d\n", name, msg);
        }
    }
    sc->sc_imlen = 0;
    ncr53c9x_cmd(sc, NCRCMD_MSGOK);
    return next::shortcut;
}

// The bus went free.
next disconnected(ncr53c9x_softc* sc, bool& handled) {
    const char* name = sc->sc_dev.dev_name;
    handled = true;
    sc->sc_msgify = 0;
    flush_if_full(sc, false);
    ncr53c9x_cmd(sc, NCRCMD_ENSEL);        // reselections may come from now on
    switch (sc->sc_state) {
    case NCR_SELECTING: {
        if (sc->sc_nexus == nullptr) return reset(sc);
        // The target did not answer; its idle LUN records go.
        ncr53c9x_ecb* ecb = sc->sc_nexus;
        ecb->xs->error = XERR_SELTIMEOUT;
        ncr53c9x_tinfo* ti = nexus_target(sc);
    again:
        for (ncr53c9x_linfo* li = ti->luns.first; li != nullptr; li = ncr53c9x_lun_list::next(li)) {
            if (li->untagged == nullptr && li->used == 0) {
                ncr53c9x_free_linfo(ti, li);
                goto again;
            }
        }
        return finish(sc);
    }
    case NCR_RESELECTED:
        return schedule(sc);
    case NCR_CONNECTED: {
        if (sc->sc_nexus == nullptr) return reset(sc);
        ncr53c9x_ecb* ecb = sc->sc_nexus;
        if (sc->sc_flags & NCR_SYNCHNEGO) {
            scsipi_printaddr(ecb->xs->periph);
            printf("sync nego not completed!\n");
            sc->sc_flags &= ~NCR_SYNCHNEGO;
            nexus_target(sc)->flags &= static_cast<uint8_t>(~(T_NEGOTIATE | T_SYNCMODE));
        }
        if (sc->sc_flags & NCR_ABORTING) {
            // The expected end of an ABORT or BUS DEVICE RESET.
            sc->sc_flags &= ~NCR_ABORTING;
            ecb->xs->error = XERR_TIMEOUT;
            return finish(sc);
        }
        printf("%s: unexpected disconnect; ", name);
        if (ecb->flags & ECB_SENSE) {
            printf("resetting\n");
            return reset(sc);
        }
        // The sense data tell the mid-layer what happened.
        printf("sending REQUEST SENSE\n");
        callout_stop(&ecb->xs->timer);
        ncr53c9x_request_sense(sc, ecb);
        return next::done;
    }
    case NCR_DISCONNECT:
        sc->sc_nexus = nullptr;
        return schedule(sc);
    case NCR_CMDCOMPLETE:
        return finish(sc);
    default:
        handled = false;
        return next::done;
    }
}

// Message-in phase: one byte per transfer command, gathered by ncr53c9x_msgin.
next message_in(ncr53c9x_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    if (sc->sc_espintr & NCRINTR_BS) {
        if (!(ncr_is_fas366(sc) && (sc->sc_espstat2 & NCRFAS_STAT2_EMPTY))) ncr53c9x_cmd(sc, NCRCMD_FLUSH);
        sc->sc_flags |= NCR_WAITI;
        ncr53c9x_cmd(sc, NCRCMD_TRANS);
    } else if (sc->sc_espintr & NCRINTR_FC) {
        if (!(sc->sc_flags & NCR_WAITI))
            printf("%s: MSGIN: unexpected FC bit: [intr %x, stat %x, step %x]\n", name, sc->sc_espintr,
                   sc->sc_espstat, sc->sc_espstep);
        sc->sc_flags &= ~NCR_WAITI;
        (void)ncr53c9x_rdfifo(sc, sc->sc_prevphase == MESSAGE_IN_PHASE ? NCR_RDFIFO_CONTINUE : NCR_RDFIFO_START);
        ncr53c9x_msgin(sc);
    } else {
        printf("%s: MSGIN: weird bits: [intr %x, stat %x, step %x]\n", name, sc->sc_espintr, sc->sc_espstat,
               sc->sc_espstep);
    }
    sc->sc_prevphase = MESSAGE_IN_PHASE;
    return next::shortcut;
}

// The phase the connected target asks for.
next phase(ncr53c9x_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    if (sc->sc_phase == MESSAGE_IN_PHASE && (sc->sc_state == NCR_RESELECTED || sc->sc_state == NCR_IDENTIFIED))
        return message_in(sc);
    if (sc->sc_state != NCR_CONNECTED || sc->sc_nexus == nullptr) {
        printf("%s: phase %x without a command; resetting\n", name, sc->sc_phase);
        return reset(sc);
    }
    ncr53c9x_ecb* ecb = sc->sc_nexus;
    const ncr53c9x_glue* g = sc->sc_glue;
    uint32_t size;
    switch (sc->sc_phase) {
    case MESSAGE_OUT_PHASE:
        ncr53c9x_msgout(sc);
        sc->sc_prevphase = MESSAGE_OUT_PHASE;
        return next::done;
    case MESSAGE_IN_PHASE:
        return message_in(sc);
    case COMMAND_PHASE:
        flush_if_full(sc, false);
        if (sc->sc_features & NCR_F_DMASELECT) {
            sc->sc_cmdp = ecb->cmd.cmd;
            sc->sc_cmdlen = ecb->clen;
            size = static_cast<uint32_t>(ecb->clen);
            if (g->gl_dma_setup(sc, &sc->sc_cmdp, &sc->sc_cmdlen, 0, &size) != 0) {
                printf("%s: DMA set-up failed; resetting\n", name);
                return reset(sc);
            }
            ncr53c9x_set_count(sc, size);
            ncr53c9x_cmd(sc, NCRCMD_NOP | NCRCMD_DMA);
            ncr53c9x_cmd(sc, NCRCMD_TRANS | NCRCMD_DMA);
            g->gl_dma_go(sc);
        } else {
            ncr53c9x_wrfifo(sc, ecb->cmd.cmd, ecb->clen);
            ncr53c9x_cmd(sc, NCRCMD_TRANS);
        }
        sc->sc_prevphase = COMMAND_PHASE;
        return next::done;
    case DATA_OUT_PHASE:
    case DATA_IN_PHASE: {
        const bool in = sc->sc_phase == DATA_IN_PHASE;
        if (!in || sc->sc_rev == NCR_VARIANT_ESP100) ncr53c9x_cmd(sc, NCRCMD_FLUSH);
        // Nothing left (or more asked than the command has): the bytes are padded.
        size = sc->sc_dleft > 0 ? static_cast<uint32_t>(sc->sc_dleft) : 0;
        if (size > static_cast<uint32_t>(sc->sc_maxxfer)) size = static_cast<uint32_t>(sc->sc_maxxfer);
        if (g->gl_dma_setup(sc, &sc->sc_dp, &sc->sc_dleft, in ? 1 : 0, &size) != 0) {
            printf("%s: DMA set-up failed; resetting\n", name);
            return reset(sc);
        }
        sc->sc_prevphase = sc->sc_phase;
        ecb->flags &= ~ECB_TENTATIVE_DONE;   // the target came back to a data phase
        ncr53c9x_set_count(sc, size);
        ncr53c9x_cmd(sc, NCRCMD_NOP | NCRCMD_DMA);
        ncr53c9x_cmd(sc, size == 0 ? NCRCMD_TRPAD | NCRCMD_DMA : NCRCMD_TRANS | NCRCMD_DMA);
        g->gl_dma_go(sc);
        return next::done;
    }
    case STATUS_PHASE:
        sc->sc_flags |= NCR_ICCS;
        ncr53c9x_cmd(sc, NCRCMD_ICCS);
        sc->sc_prevphase = STATUS_PHASE;
        return next::shortcut;
    case INVALID_PHASE:
        return next::done;
    default:
        printf("%s: unexpected bus phase; resetting\n", name);
        return reset(sc);
    }
}

// One pass over the registers read for this interrupt.
next service(ncr53c9x_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    const ncr53c9x_glue* g = sc->sc_glue;
    ncr53c9x_readregs(sc);
    ++sc->sc_intrcnt;
    if (ncr53c9x_debug & NCR_SHOWINTS)
        printf("[intr %x, stat %x, step %d, state %d]", sc->sc_espintr, sc->sc_espstat, sc->sc_espstep, sc->sc_state);

    if (sc->sc_espintr & NCRINTR_SBR) {
        flush_if_full(sc, true);
        if (sc->sc_state != NCR_SBR) {
            // Another initiator reset the bus.
            printf("%s: SCSI bus reset\n", name);
            ncr53c9x_init(sc, 0);
            return next::done;
        }
        if (sc->sc_nexus != nullptr) panic("%s: nexus in reset state", name);
        return schedule(sc);
    }

    if (sc->sc_espstat & NCRSTAT_GE) {
        flush_if_full(sc, true);
        if (sc->sc_state == NCR_CONNECTED || sc->sc_state == NCR_SELECTING) {
            if (sc->sc_nexus != nullptr) sc->sc_nexus->xs->error = XERR_TIMEOUT;
            return finish(sc);
        }
        return next::done;
    }

    if (sc->sc_espintr & NCRINTR_ILL) {
        if (sc->sc_flags & NCR_EXPECT_ILLCMD) {
            sc->sc_flags &= ~NCR_EXPECT_ILLCMD;
            return next::done;
        }
        printf("%s: illegal command: 0x%x (state %d, phase %x, prevphase %x)\n", name, sc->sc_lastcmd,
               sc->sc_state, sc->sc_phase, sc->sc_prevphase);
        flush_if_full(sc, true);
        return reset(sc);
    }
    sc->sc_flags &= ~NCR_EXPECT_ILLCMD;

    if (g->gl_dma_isactive(sc)) {
        if (g->gl_dma_intr(sc) == -1) {
            printf("%s: DMA error; resetting\n", name);
            return reset(sc);
        }
        if (g->gl_dma_isactive(sc)) return next::done;
        if (!(sc->sc_espstat & NCRSTAT_TC) && sc->sc_state != NCR_SELECTING) {
            if (sc->sc_prevphase == MESSAGE_OUT_PHASE) {
                if (sc->sc_phase != MESSAGE_IN_PHASE)
                    printf("%s: !TC on MSG OUT [intr %x, stat %x, step %d] prevphase %x, resid %lx\n", name,
                           sc->sc_espintr, sc->sc_espstat, sc->sc_espstep, sc->sc_prevphase,
                           static_cast<long>(sc->sc_omlen));
            } else if (sc->sc_dleft == 0) {
                printf("%s: !TC on DATA XFER [intr %x, stat %x, step %d] prevphase %x, resid %x\n", name,
                       sc->sc_espintr, sc->sc_espstat, sc->sc_espstep, sc->sc_prevphase,
                       sc->sc_nexus != nullptr ? sc->sc_nexus->dleft : -1);
            }
        }
    }

    if (sc->sc_espstat & NCRSTAT_PE) {
        printf("%s: SCSI bus parity error\n", name);
        ncr53c9x_sched_msgout(sc, sc->sc_prevphase == MESSAGE_IN_PHASE ? SEND_PARITY_ERROR : SEND_INIT_DET_ERR);
    }

    if (sc->sc_espintr & NCRINTR_DIS) {
        bool handled;
        next n = disconnected(sc, handled);
        if (handled) return n;
    }

    switch (sc->sc_state) {
    case NCR_SBR:
        printf("%s: waiting for SCSI Bus Reset to happen\n", name);
        return next::done;
    case NCR_RESELECTED:
        if (sc->sc_phase == MESSAGE_IN_PHASE) {
            printf("<<RESELECT CONT'd>>");
            return phase(sc);
        }
        printf("%s: target didn't identify\n", name);
        return reset(sc);
    case NCR_IDENTIFIED:
        if (sc->sc_phase == MESSAGE_IN_PHASE) return phase(sc);
        printf("%s: target didn't send tag: %d bytes in fifo\n", name, fifo_count(sc));
        for (int i = fifo_count(sc); i > 0; --i) printf("[%d] ", ncr_read_reg(sc, NCR_FIFO));
        printf("\n");
        return reset(sc);
    case NCR_IDLE:
    case NCR_SELECTING:
        if (sc->sc_espintr & NCRINTR_RESEL) return reselected(sc);
        if ((sc->sc_espintr & NCRINTR_DONE) == NCRINTR_DONE) {
            next n = selection_done(sc);
            return n == next::again ? phase(sc) : n;
        }
        printf("%s: unexpected status after select: [intr %x, stat %x, step %x]\n", name, sc->sc_espintr,
               sc->sc_espstat, sc->sc_espstep);
        ncr53c9x_cmd(sc, NCRCMD_FLUSH);
        delay(1);
        return reset(sc);
    case NCR_CONNECTED:
        if (sc->sc_flags & NCR_ICCS) {
            if (sc->sc_nexus == nullptr) return reset(sc);
            return command_complete_sequence(sc);
        }
        return phase(sc);
    default:
        printf("%s: invalid state: %d\n", name, sc->sc_state);
        ncr53c9x_scsi_reset(sc);
        return next::done;
    }
}

}  // namespace

// IPL_BIO.
int ncr53c9x_intr(void* arg) {
    auto* sc = static_cast<ncr53c9x_softc*>(arg);
    spl_assert(IPL_BIO);
    if (!sc->sc_glue->gl_dma_isintr(sc)) return 0;
    for (;;) {
        if (service(sc) != next::shortcut) return 1;
        // The target usually answers within microseconds: wait 50 clock periods for its next
        // interrupt rather than take it.
        timeval deadline, now;
        clock_microtime(&deadline);
        deadline.tv_usec += sc->sc_freq > 0 ? 50 / sc->sc_freq : 1;
        if (deadline.tv_usec >= 1000000) {
            deadline.tv_usec -= 1000000;
            ++deadline.tv_sec;
        }
        // Bounded in polls as well: the wait must end even with a clock that stands still.
        bool pending = false;
        for (int polls = 0; polls < SHORTCUT_POLLS; ++polls) {
            if ((pending = sc->sc_glue->gl_dma_isintr(sc) != 0)) break;
            clock_microtime(&now);
            if (timeval_cmp(now, deadline) > 0) break;
        }
        if (!pending) return 1;
    }
}
