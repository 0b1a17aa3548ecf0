// The aic core's interrupt routine (aic6360var.h): bus resets, parity errors, the end of a
// selection, bus free, then phase by phase while the target keeps REQ asserted: commands and
// data through the host FIFO, status and messages through the SCSI data latch.
//
// Rules:
// - Runs at IPL_BIO, from the board's line or from the polling loop.
// - Every wait on the chip is bounded; one that runs out marks the bus for a reset, which the
//   routine does on its way out of the step (the connected and disconnected commands end
//   with a time-out).
// - A step that needs the nexus and finds none prints its assertion line and resets the bus;
//   the command and data phases need it too.
// - A transfer moves the pointers forward by at most what was left, whatever the chip's
//   counts say: they never point outside the current command's buffer.
#include "dev/storage/aic6360var.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/storage/aic6360reg.h"

namespace {

uint8_t rd(const aic_softc* sc, uint32_t reg) { return bus_space_read_1(sc->sc_iot, sc->sc_ioh, reg); }
void wr(const aic_softc* sc, uint32_t reg, uint8_t v) { bus_space_write_1(sc->sc_iot, sc->sc_ioh, reg, v); }
uint16_t rdw(const aic_softc* sc) { return bus_space_read_2(sc->sc_iot, sc->sc_ioh, DMADATA); }
void wrw(const aic_softc* sc, uint16_t v) { bus_space_write_2(sc->sc_iot, sc->sc_ioh, DMADATA, v); }
const char* name(const aic_softc* sc) { return sc->sc_dev.dev_name; }

constexpr uint8_t MSG_CMDCOMPLETE = 0x00, MSG_EXTENDED = 0x01, MSG_SAVEDATAPOINTER = 0x02,
                  MSG_RESTOREPOINTERS = 0x03, MSG_DISCONNECT = 0x04, MSG_INITIATOR_DET_ERR = 0x05, MSG_ABORT = 0x06,
                  MSG_MESSAGE_REJECT = 0x07, MSG_NOOP = 0x08, MSG_PARITY_ERROR = 0x09, MSG_BUS_DEV_RESET = 0x0c,
                  MSG_IDENTIFY = 0x80;

int aic_mstohz(int ms) { return ms < 0x20000 ? ms * hz / 1000 : ms / 1000 * hz; }

// Polls `reg` until its `mask` bits show (any set, or all clear), about AIC_WAIT_US. When it
// runs out: the message, and the bus is marked for a reset.
bool aic_wait(aic_softc* sc, uint32_t reg, uint8_t mask, bool set, const char* what) {
    for (uint32_t n = 0;; ++n) {
        if (((rd(sc, reg) & mask) != 0) == set) return true;
        if (n >= AIC_WAIT_US) break;
        delay(1);
    }
    printf("%s: timed out waiting for %s; resetting\n", name(sc), what);
    sc->sc_wait_expired = true;
    return false;
}

// A message of the buffer is whole.
bool msg_complete(const uint8_t* m, int n) {
    if (n == 1 && ((m[0] != MSG_EXTENDED && m[0] < 0x20) || m[0] >= 0x80)) return true;
    if (n == 2 && m[0] >= 0x20 && m[0] <= 0x2f) return true;
    if (n >= 3 && m[0] == MSG_EXTENDED && n == m[1] + 2) return true;
    return false;
}

int aic_reselect(aic_softc* sc, uint8_t identify);

// Acknowledges the byte in the data latch.
bool aic_ack(aic_softc* sc) {
    wr(sc, SXFRCTL0, CHEN | SPIOEN);
    (void)rd(sc, SCSIDAT);
    wr(sc, SXFRCTL0, CHEN);
    return aic_wait(sc, SCSISIG, SIG_ACKI, false, "ACK");
}

void aic_msgin(aic_softc* sc) {
    if (aic_debug & AIC_SHOWTRACE) printf("aic_msgin  ");
    int n;
    if (sc->sc_prevphase == PH_MSGIN) {
        n = static_cast<int>(sc->sc_imp - sc->sc_imess);
    } else {
        sc->sc_flags &= ~AIC_DROP_MSGIN;
        n = 0;
        sc->sc_imp = sc->sc_imess;
    }
    for (;;) {
        // Gather a message.
        bool whole = false;
        for (;;) {
            if (!aic_wait(sc, SSTAT1, REQINIT | PHASECHG | BUSFREE, true, "REQ")) return;
            uint8_t sstat1 = rd(sc, SSTAT1);
            if (sstat1 & (PHASECHG | BUSFREE)) return;   // the target left message in
            if (sstat1 & SCSIPERR) {
                sc->sc_flags |= AIC_DROP_MSGIN;
                aic_sched_msgout(sc, AIC_SEND_PARITY_ERROR);
            }
            if (!(sc->sc_flags & AIC_DROP_MSGIN)) {
                if (n >= AIC_MSG_MAX) {
                    (void)rd(sc, SCSIDAT);
                    sc->sc_flags |= AIC_DROP_MSGIN;
                    aic_sched_msgout(sc, AIC_SEND_REJECT);
                } else {
                    sc->sc_imess[n++] = rd(sc, SCSIDAT);
                    sc->sc_imp = sc->sc_imess + n;
                    if (msg_complete(sc->sc_imess, n)) {
                        whole = true;
                        break;             // the last byte is acknowledged once acted on
                    }
                }
            } else {
                (void)rd(sc, SCSIDAT);
            }
            if (!aic_ack(sc)) return;
        }
        if (!whole) return;
        // Act on it.
        switch (sc->sc_state) {
        case AIC_CONNECTED: {
            if (!aic_nexus_ok(sc, __LINE__)) return;
            aic_acb* acb = sc->sc_nexus;
            aic_tinfo& ti = sc->sc_tinfo[acb->xs->periph->target];
            switch (sc->sc_imess[0]) {
            case MSG_CMDCOMPLETE:
                acb->data_length = sc->sc_dleft;
                // A REQUEST SENSE keeps the residual of the command it follows.
                if (!(acb->flags & ACB_SENSE)) acb->xs->resid = sc->sc_dleft;
                sc->sc_state = AIC_CMDCOMPLETE;
                break;
            case MSG_PARITY_ERROR: aic_sched_msgout(sc, sc->sc_lastmsg); break;
            case MSG_MESSAGE_REJECT:
                if (aic_debug & AIC_SHOWMISC) printf("message rejected %02x  ", sc->sc_lastmsg);
                if (sc->sc_lastmsg == AIC_SEND_INIT_DET_ERR) aic_sched_msgout(sc, AIC_SEND_ABORT);
                break;
            case MSG_NOOP: break;
            case MSG_DISCONNECT:
                ++ti.dconns;
                sc->sc_state = AIC_DISCONNECT;
                break;
            case MSG_SAVEDATAPOINTER:
                acb->data_addr = sc->sc_dp;
                acb->data_length = sc->sc_dleft;
                break;
            case MSG_RESTOREPOINTERS:
                sc->sc_dp = acb->data_addr;
                sc->sc_dleft = acb->data_length;
                sc->sc_cp = acb->scsipi_cmd;
                sc->sc_cleft = acb->scsipi_cmd_length;
                break;
            case MSG_EXTENDED:
                printf("%s: unrecognized MESSAGE EXTENDED; sending REJECT\n", name(sc));
                aic_warned();
                aic_sched_msgout(sc, AIC_SEND_REJECT);
                break;
            default:
                printf("%s: unrecognized MESSAGE; sending REJECT\n", name(sc));
                aic_warned();
                aic_sched_msgout(sc, AIC_SEND_REJECT);
                break;
            }
            break;
        }
        case AIC_RESELECTED:
            if (sc->sc_imess[0] & MSG_IDENTIFY) {
                (void)aic_reselect(sc, sc->sc_imess[0]);
            } else {
                printf("%s: reselect without IDENTIFY; sending DEVICE RESET\n", name(sc));
                aic_warned();
                aic_sched_msgout(sc, AIC_SEND_DEV_RESET);
            }
            break;
        default:
            printf("%s: unexpected MESSAGE IN; sending DEVICE RESET\n", name(sc));
            aic_warned();
            aic_sched_msgout(sc, AIC_SEND_DEV_RESET);
            break;
        }
        if (!aic_ack(sc)) return;
        // The next message.
        sc->sc_flags &= ~AIC_DROP_MSGIN;
        n = 0;
        sc->sc_imp = sc->sc_imess;
    }
}

void aic_msgout(aic_softc* sc) {
    if (aic_debug & AIC_SHOWTRACE) printf("aic_msgout  ");
    wr(sc, DMACNTRL0, RSTFIFO);
    wr(sc, SXFRCTL0, CHEN | SPIOEN);
    uint8_t* end = sc->sc_omess;
    // Every message here is one byte, so a message-out phase entered again means the target
    // wants the whole set again.
    if (sc->sc_prevphase == PH_MSGOUT) {
        if (aic_debug & AIC_SHOWMISC) printf("retransmitting  ");
        sc->sc_msgpriq |= sc->sc_msgoutq;
        wr(sc, SCSISIG, PH_MSGOUT | SIG_ATNO);
    }
    sc->sc_msgoutq = sc->sc_lastmsg = 0;
    for (;;) {
        {
            // Build the next message, lowest pending bit first.
            uint8_t bit = static_cast<uint8_t>(sc->sc_msgpriq & -sc->sc_msgpriq);
            sc->sc_currmsg = bit;
            sc->sc_msgpriq &= static_cast<uint8_t>(~bit);
            sc->sc_msgoutq |= bit;
            uint8_t* p = sc->sc_omess;
            switch (bit) {
            case AIC_SEND_DEV_RESET:
                sc->sc_flags |= AIC_ABORTING;
                *p++ = MSG_BUS_DEV_RESET;
                break;
            case AIC_SEND_PARITY_ERROR: *p++ = MSG_PARITY_ERROR; break;
            case AIC_SEND_INIT_DET_ERR: *p++ = MSG_INITIATOR_DET_ERR; break;
            case AIC_SEND_REJECT: *p++ = MSG_MESSAGE_REJECT; break;
            case AIC_SEND_IDENTIFY:
                if (!aic_nexus_ok(sc, __LINE__)) {
                    sc->sc_wait_expired = true;   // reset on the way out
                    return;
                }
                *p++ = static_cast<uint8_t>(MSG_IDENTIFY | 0x40 | sc->sc_nexus->xs->periph->lun);
                break;
            case AIC_SEND_ABORT:
                sc->sc_flags |= AIC_ABORTING;
                *p++ = MSG_ABORT;
                break;
            default:
                printf("%s: unexpected MESSAGE OUT; sending NOOP\n", name(sc));
                aic_warned();
                *p++ = MSG_NOOP;
                break;
            }
            sc->sc_omp = sc->sc_omess;
            end = p;
        }
        // Send its bytes.
        bool left = false;
        while (sc->sc_omp < end) {
            if (!aic_wait(sc, SSTAT1, REQINIT | PHASECHG | BUSFREE, true, "REQ")) return;
            uint8_t sstat1 = rd(sc, SSTAT1);
            if (sstat1 & (PHASECHG | BUSFREE)) {
                if (sc->sc_msgpriq == 0) wr(sc, SSTAT1, CLRATNO);
                left = true;
                break;
            }
            if (sc->sc_msgpriq == 0 && sc->sc_omp == end - 1) wr(sc, SSTAT1, CLRATNO);
            wr(sc, SCSIDAT, *sc->sc_omp++);
            sc->sc_lastmsg = sc->sc_currmsg;
            if (!aic_wait(sc, SCSISIG, SIG_ACKI, false, "ACK")) return;
        }
        if (left || sc->sc_msgpriq == 0) break;
    }
    wr(sc, SXFRCTL0, CHEN);
}

// Bytes still in the chip after a stop: the host FIFO and the SCSI FIFO.
int aic_fifo_left(aic_softc* sc) { return rd(sc, FIFOSTAT) + (rd(sc, SSTAT2) & SFCNT); }

int aic_dataout_pio(aic_softc* sc, const uint8_t* p, int n) {
    int out = 0;
    bool intr = false;
    wr(sc, DMACNTRL0, RSTFIFO | WRITE);
    wr(sc, DMACNTRL0, ENDMA | PIO16 | WRITE);
    wr(sc, SXFRCTL0, SCSIEN | DMAEN | CHEN);
    wr(sc, SIMODE1, SCSIRSTI | BUSFREE | SCSIPERR | PHASECHG);
    while (n > 0) {
        if (!aic_wait(sc, DMASTAT, DFIFOEMP | INTSTAT, true, "the host FIFO")) break;
        if (rd(sc, DMASTAT) & INTSTAT) {
            intr = true;
            break;
        }
        int chunk = n >= AIC_FIFO_SIZE ? AIC_FIFO_SIZE : n;
        int i = 0;
        for (; i + 1 < chunk; i += 2) wrw(sc, static_cast<uint16_t>(p[i] | p[i + 1] << 8));
        if (i < chunk) {
            wr(sc, DMACNTRL0, ENDMA | B8MODE | WRITE);
            wr(sc, DMADATA, p[i++]);
            wr(sc, DMACNTRL0, ENDMA | PIO16 | WRITE);
        }
        p += chunk;
        n -= chunk;
        out += chunk;
    }
    if (!intr && !sc->sc_wait_expired) {
        if (out == 0) {
            wr(sc, SXFRCTL1, BITBUCKET);
            (void)aic_wait(sc, DMASTAT, INTSTAT, true, "the end of the phase");
            wr(sc, SXFRCTL1, 0);
        } else {
            for (uint32_t w = 0;; ++w) {
                uint8_t st = rd(sc, DMASTAT);
                if (st & INTSTAT) {
                    intr = true;
                    break;
                }
                if ((st & DFIFOEMP) && (rd(sc, SSTAT2) & SEMPTY)) break;
                if (w >= AIC_WAIT_US) {
                    printf("%s: timed out waiting for the SCSI FIFO; resetting\n", name(sc));
                    sc->sc_wait_expired = true;
                    break;
                }
                delay(1);
            }
        }
    }
    if (intr) {
        // What the FIFOs still hold was never taken by the target. The FIFO was emptied at
        // the start, so it cannot hold more than was put in: a count beyond that (a lying
        // chip) takes back all of it, never more, and the pointers never move back.
        int left = aic_fifo_left(sc);
        if (left > out) left = out;
        if (left > 0) {
            out -= left;
            wr(sc, DMACNTRL0, RSTFIFO | WRITE);
            wr(sc, SXFRCTL0, CHEN | CLRCH);
        }
    }
    wr(sc, SIMODE1, SCSIRSTI | BUSFREE | SCSIPERR | PHASECHG | REQINIT);
    wr(sc, SXFRCTL0, CHEN);
    wr(sc, DMACNTRL0, 0);
    return out;
}

int aic_datain_pio(aic_softc* sc, uint8_t* p, int n) {
    int in = 0;
    wr(sc, DMACNTRL0, RSTFIFO);
    wr(sc, DMACNTRL0, ENDMA | PIO16);
    wr(sc, SXFRCTL0, SCSIEN | DMAEN | CHEN);
    wr(sc, SIMODE1, SCSIRSTI | BUSFREE | SCSIPERR | PHASECHG);
    while (n > 0) {
        if (!aic_wait(sc, DMASTAT, DFIFOFULL | INTSTAT, true, "the host FIFO")) break;
        uint8_t st = rd(sc, DMASTAT);
        int chunk;
        if (st & DFIFOFULL) {
            // A full FIFO is read whole; what the caller did not ask for is dropped.
            chunk = AIC_FIFO_SIZE;
            for (int i = 0; i < chunk; i += 2) {
                uint16_t w = rdw(sc);
                if (i < n) p[i] = static_cast<uint8_t>(w);
                if (i + 1 < n) p[i + 1] = static_cast<uint8_t>(w >> 8);
            }
            if (chunk > n) chunk = n;
        } else {
            chunk = rd(sc, FIFOSTAT);
            if (chunk > n) chunk = n;
            int i = 0;
            for (; i + 1 < chunk; i += 2) {
                uint16_t w = rdw(sc);
                p[i] = static_cast<uint8_t>(w);
                p[i + 1] = static_cast<uint8_t>(w >> 8);
            }
            if (i < chunk) {
                wr(sc, DMACNTRL0, ENDMA | B8MODE);
                p[i++] = rd(sc, DMADATA);
                wr(sc, DMACNTRL0, ENDMA | PIO16);
            }
        }
        p += chunk;
        n -= chunk;
        in += chunk;
        if (st & INTSTAT) break;
    }
    if (in == 0 && !sc->sc_wait_expired) {
        // Nothing wanted: the target's surplus is drained.
        wr(sc, SXFRCTL1, BITBUCKET);
        (void)aic_wait(sc, DMASTAT, INTSTAT, true, "the end of the phase");
        wr(sc, SXFRCTL1, 0);
    }
    wr(sc, SIMODE1, SCSIRSTI | BUSFREE | SCSIPERR | PHASECHG | REQINIT);
    wr(sc, SXFRCTL0, CHEN);
    wr(sc, DMACNTRL0, 0);
    return in;
}

// 0 when the disconnected command was found and is the nexus again; 1 when a reset or abort
// was scheduled instead.
int aic_reselect(aic_softc* sc, uint8_t identify) {
    uint8_t selid = static_cast<uint8_t>(sc->sc_selid & ~(1u << sc->sc_initiator));
    if (selid == 0 || (selid & (selid - 1)) != 0) {
        printf("%s: reselect with invalid selid %02x; sending DEVICE RESET\n", name(sc), selid);
        aic_warned();
        aic_sched_msgout(sc, AIC_SEND_DEV_RESET);
        return 1;
    }
    int target = 0;
    while (!(selid & (1u << target))) ++target;
    int lun = identify & 7;
    aic_acb* acb = sc->nexus_list.first;
    for (; acb != nullptr; acb = aic_acb_list::next(acb))
        if (acb->xs->periph->target == target && acb->xs->periph->lun == lun) break;
    if (acb == nullptr) {
        printf("%s: reselect from target %d lun %d with no nexus; sending ABORT\n", name(sc), target, lun);
        aic_warned();
        aic_sched_msgout(sc, AIC_SEND_ABORT);
        return 1;
    }
    sc->nexus_list.remove(acb);
    sc->sc_state = AIC_CONNECTED;
    sc->sc_nexus = acb;
    sc->sc_tinfo[target].lubusy |= static_cast<uint16_t>(1u << lun);
    if (acb->flags & ACB_RESET) aic_sched_msgout(sc, AIC_SEND_DEV_RESET);
    else if (acb->flags & ACB_ABORT) aic_sched_msgout(sc, AIC_SEND_ABORT);
    sc->sc_dp = acb->data_addr;
    sc->sc_dleft = acb->data_length;
    sc->sc_cp = acb->scsipi_cmd;
    sc->sc_cleft = acb->scsipi_cmd_length;
    return 0;
}

// A wait ran out, or a step found no nexus: the connected and disconnected commands end with
// a time-out (unless they have an error already) when the bus is reset.
void aic_reset_after_wait(aic_softc* sc) {
    sc->sc_wait_expired = false;
    if (aic_acb* acb = sc->sc_nexus; acb != nullptr && acb->xs->error == XERR_NONE) acb->xs->error = XERR_TIMEOUT;
    for (aic_acb* acb = sc->nexus_list.first; acb != nullptr; acb = aic_acb_list::next(acb))
        if (acb->xs->error == XERR_NONE) acb->xs->error = XERR_TIMEOUT;
    aic_init(sc, 1);
}

}  // namespace

bool aic_nexus_ok(aic_softc* sc, int line) {
    if (sc->sc_nexus != nullptr) return true;
    printf("%s at line %d: assertion failed\n", name(sc), line);
    return false;
}

void aic_sched_msgout(aic_softc* sc, uint8_t m) {
    if (sc->sc_msgpriq == 0) wr(sc, SCSISIG, static_cast<uint8_t>(sc->sc_phase | SIG_ATNO));
    sc->sc_msgpriq |= m;
}

// IPL_BIO.
int aicintr(void* arg) {
    auto* sc = static_cast<aic_softc*>(arg);
    if (!(sc->sc_dev.dev_flags & DVF_ACTIVE)) return 0;
    wr(sc, DMACNTRL0, 0);
    if (aic_debug & AIC_SHOWTRACE) printf("aicintr  ");
    // Every pass moves a phase or ends; the bound only keeps a target that never stops
    // changing phase from holding the processor.
    for (int pass = 0; pass < 100000; ++pass) {
        uint8_t sstat1 = rd(sc, SSTAT1);
        if (sstat1 & SCSIRSTI) {
            printf("%s: SCSI bus reset\n", name(sc));
            goto reset;
        }
        if (sstat1 & SCSIPERR) {
            printf("%s: SCSI bus parity error\n", name(sc));
            wr(sc, SSTAT1, SCSIPERR);
            if (sc->sc_nexus != nullptr) ++sc->sc_tinfo[sc->sc_nexus->xs->periph->target].perrs;
            if (sc->sc_prevphase == PH_MSGIN) {
                sc->sc_flags |= AIC_DROP_MSGIN;
                aic_sched_msgout(sc, AIC_SEND_PARITY_ERROR);
            } else {
                aic_sched_msgout(sc, AIC_SEND_INIT_DET_ERR);
            }
        }
        if (sc->sc_state == AIC_IDLE || sc->sc_state == AIC_SELECTING) {
            uint8_t sstat0 = rd(sc, SSTAT0);
            if (sstat0 & TARGET) {
                printf("%s: target mode selected; going to BUS FREE\n", name(sc));
                wr(sc, SCSISIG, 0);
                // Our own selection, if one was under way, did not happen: the command
                // waits again rather than being dropped with the nexus.
                if (sc->sc_state == AIC_SELECTING && sc->sc_nexus != nullptr) {
                    sc->ready_list.insert_head(sc->sc_nexus);
                    sc->sc_nexus = nullptr;
                }
                goto sched;
            } else if (sstat0 & SELDI) {
                if (sc->sc_state == AIC_SELECTING) {
                    // A reselection overtook our selection: the command waits again.
                    if (!aic_nexus_ok(sc, __LINE__)) goto reset;
                    sc->ready_list.insert_head(sc->sc_nexus);
                    sc->sc_nexus = nullptr;
                }
                sc->sc_selid = rd(sc, SELID);
                sc->sc_state = AIC_RESELECTED;
            } else if (sstat0 & SELDO) {
                if (sc->sc_state != AIC_SELECTING) {
                    printf("%s: selection out while idle; resetting\n", name(sc));
                    aic_warned();
                    goto reset;
                }
                if (!aic_nexus_ok(sc, __LINE__)) goto reset;
                aic_acb* acb = sc->sc_nexus;
                scsipi_periph* periph = acb->xs->periph;
                sc->sc_msgpriq = AIC_SEND_IDENTIFY;
                if (acb->flags & ACB_RESET) sc->sc_msgpriq |= AIC_SEND_DEV_RESET;
                else if (acb->flags & ACB_ABORT) sc->sc_msgpriq |= AIC_SEND_ABORT;
                acb->flags |= ACB_NEXUS;
                sc->sc_tinfo[periph->target].lubusy |= static_cast<uint16_t>(1u << periph->lun);
                sc->sc_dp = acb->data_addr;
                sc->sc_dleft = acb->data_length;
                sc->sc_cp = acb->scsipi_cmd;
                sc->sc_cleft = acb->scsipi_cmd_length;
                if (!(acb->xs->control & XFER_POLL))
                    callout_reset(&acb->xs->timer, aic_mstohz(acb->timeout), aic_timeout, acb);
                sc->sc_state = AIC_CONNECTED;
            } else if (sstat1 & SELTO) {
                if (sc->sc_state != AIC_SELECTING) {
                    printf("%s: selection timeout while idle; resetting\n", name(sc));
                    aic_warned();
                    goto reset;
                }
                if (!aic_nexus_ok(sc, __LINE__)) goto reset;
                wr(sc, SXFRCTL1, 0);
                wr(sc, SCSISEQ, ENRESELI);
                wr(sc, SSTAT1, SELTO);
                delay(250);
                sc->sc_nexus->xs->error = XERR_SELTIMEOUT;
                goto finish;
            } else {
                if (sc->sc_state != AIC_IDLE) {
                    printf("%s: BUS FREE while not idle; state=%d\n", name(sc), sc->sc_state);
                    aic_warned();
                    goto out;
                }
                goto sched;
            }
            // Set-up of a new connection.
            wr(sc, SXFRCTL0, CHEN | CLRSTCNT | CLRCH);
            wr(sc, SXFRCTL1, 0);
            wr(sc, SCSISEQ, ENAUTOATNP);
            wr(sc, SSTAT0, SELDO | SELDI);
            wr(sc, SSTAT1, BUSFREE | PHASECHG);
            wr(sc, SIMODE0, 0);
            wr(sc, SIMODE1, SCSIRSTI | BUSFREE | SCSIPERR | PHASECHG | REQINIT);
            sc->sc_flags = 0;
            sc->sc_prevphase = PH_INVALID;
        } else {
            if (sstat1 & BUSFREE) {
                wr(sc, SSTAT1, BUSFREE | PHASECHG);
                switch (sc->sc_state) {
                case AIC_RESELECTED: goto sched;
                case AIC_CONNECTED:
                    if (!aic_nexus_ok(sc, __LINE__)) goto reset;
                    if (sc->sc_flags & AIC_ABORTING) {
                        if (sc->sc_nexus->xs->error == XERR_NONE) sc->sc_nexus->xs->error = XERR_DRIVER_ERROR;
                        goto finish;
                    }
                    printf("%s: unexpected disconnect; sending REQUEST SENSE\n", name(sc));
                    aic_warned();
                    aic_request_sense(sc, sc->sc_nexus);
                    goto out;
                case AIC_DISCONNECT: {
                    if (!aic_nexus_ok(sc, __LINE__)) goto reset;
                    aic_acb* acb = sc->sc_nexus;
                    acb->data_addr = sc->sc_dp;
                    acb->data_length = sc->sc_dleft;
                    sc->nexus_list.insert_head(acb);
                    sc->sc_nexus = nullptr;
                    goto sched;
                }
                case AIC_CMDCOMPLETE:
                    if (!aic_nexus_ok(sc, __LINE__)) goto reset;
                    goto finish;
                default: break;
                }
            }
            wr(sc, SSTAT1, PHASECHG);
        }
        // Phase dispatch.
        if (!(rd(sc, SSTAT1) & REQINIT)) goto out;
        sc->sc_phase = rd(sc, SCSISIG) & PH_MASK;
        // The expected phase; ATN stays up while messages wait.
        wr(sc, SCSISIG, static_cast<uint8_t>(sc->sc_phase | (sc->sc_msgpriq != 0 ? SIG_ATNO : 0)));
        switch (sc->sc_phase) {
        case PH_MSGOUT:
            if (sc->sc_state != AIC_CONNECTED && sc->sc_state != AIC_RESELECTED) break;
            aic_msgout(sc);
            sc->sc_prevphase = PH_MSGOUT;
            if (sc->sc_wait_expired) goto wait_reset;
            continue;
        case PH_MSGIN:
            if (sc->sc_state != AIC_CONNECTED && sc->sc_state != AIC_RESELECTED) break;
            aic_msgin(sc);
            sc->sc_prevphase = PH_MSGIN;
            if (sc->sc_wait_expired) goto wait_reset;
            continue;
        case PH_CMD: {
            if (sc->sc_state != AIC_CONNECTED) break;
            if (!aic_nexus_ok(sc, __LINE__)) goto reset;
            if (aic_debug & AIC_SHOWMISC) printf("cmd=0x%02x+%d ", sc->sc_cp[0], sc->sc_cleft - 1);
            int n = aic_dataout_pio(sc, sc->sc_cp, sc->sc_cleft);
            sc->sc_cp += n;
            sc->sc_cleft -= n;
            sc->sc_prevphase = PH_CMD;
            if (sc->sc_wait_expired) goto wait_reset;
            continue;
        }
        case PH_DATAOUT: {
            if (sc->sc_state != AIC_CONNECTED) break;
            if (!aic_nexus_ok(sc, __LINE__)) goto reset;
            int n = aic_dataout_pio(sc, sc->sc_dp, sc->sc_dleft);
            sc->sc_dp += n;
            sc->sc_dleft -= n;
            sc->sc_prevphase = PH_DATAOUT;
            if (sc->sc_wait_expired) goto wait_reset;
            continue;
        }
        case PH_DATAIN: {
            if (sc->sc_state != AIC_CONNECTED) break;
            if (!aic_nexus_ok(sc, __LINE__)) goto reset;
            int n = aic_datain_pio(sc, sc->sc_dp, sc->sc_dleft);
            sc->sc_dp += n;
            sc->sc_dleft -= n;
            sc->sc_prevphase = PH_DATAIN;
            if (sc->sc_wait_expired) goto wait_reset;
            continue;
        }
        case PH_STAT:
            if (sc->sc_state != AIC_CONNECTED) break;
            if (!aic_nexus_ok(sc, __LINE__)) goto reset;
            wr(sc, SXFRCTL0, CHEN | SPIOEN);
            sc->sc_nexus->target_stat = rd(sc, SCSIDAT);
            wr(sc, SXFRCTL0, CHEN);
            sc->sc_prevphase = PH_STAT;
            continue;
        default: break;
        }
        printf("%s: unexpected bus phase; resetting\n", name(sc));
        aic_warned();
        goto reset;
    }
    goto out;

wait_reset:
    aic_reset_after_wait(sc);
    return 1;
reset:
    sc->sc_wait_expired = false;
    aic_init(sc, 1);
    return 1;
finish:
    callout_stop(&sc->sc_nexus->xs->timer);
    aic_done(sc, sc->sc_nexus);
    goto out;
sched:
    sc->sc_state = AIC_IDLE;
    aic_sched(sc);
out:
    wr(sc, DMACNTRL0, INTEN);
    return 1;
}
