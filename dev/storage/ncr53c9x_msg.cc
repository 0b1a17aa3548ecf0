// The NCR 53C9x message layer: incoming messages gathered byte by byte and acted on
// (completion, disconnection, pointers, tags, rejections, synchronous and wide transfer
// requests), the disconnected command of a reselecting target found again, outgoing messages
// chosen from the pending set and encoded, and a target's synchronous registers loaded.
//
// Rules:
// - IPL_BIO, called from the interrupt routine (and selection, for the registers).
// - At most 8 message bytes are gathered (9 with the selection id of a reselection); a
//   longer message is rejected and its rest acknowledged and dropped.
// - A reselection that matches no command is answered with ABORT (known target and LUN) or
//   BUS DEVICE RESET (no identifiable target, or no IDENTIFY).
#include "dev/storage/ncr53c9xvar.h"

#include "arch/i386/clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"

namespace {

constexpr uint8_t MAX_OFFSET = 15;         // the chip's deepest synchronous offset
constexpr uint8_t MAX_SYNC_PERIOD = 124;   // longer periods go asynchronously

// Whether the bytes gathered make a whole message.
bool message_complete(const uint8_t* m, int n) {
    if (n >= 1 && ((m[0] != MSG_EXTENDED && m[0] < 0x20) || m[0] >= 0x80)) return true;
    if (n >= 2 && (m[0] & 0xf0) == 0x20) return true;   // the queue-tag messages
    if (n >= 3 && m[0] == MSG_EXTENDED && n == m[1] + 2) return true;
    return false;
}

// A message of the connected nexus.
void connected_message(ncr53c9x_softc* sc, const uint8_t* m) {
    const char* name = sc->sc_dev.dev_name;
    ncr53c9x_ecb* ecb = sc->sc_nexus;
    scsipi_xfer* xs = ecb->xs;
    scsipi_periph* periph = xs->periph;
    ncr53c9x_tinfo* ti = &sc->sc_tinfo[periph->target];
    switch (m[0]) {
    case MSG_CMDCOMPLETE:
        if (sc->sc_dleft < 0) {
            scsipi_printaddr(periph);
            printf("got %ld extra bytes\n", -static_cast<long>(sc->sc_dleft));
            sc->sc_dleft = 0;
        }
        ecb->dleft = (ecb->flags & ECB_TENTATIVE_DONE) ? 0 : sc->sc_dleft;
        if (!(ecb->flags & ECB_SENSE)) xs->resid = ecb->dleft;
        sc->sc_state = NCR_CMDCOMPLETE;
        break;
    case MSG_MESSAGE_REJECT:
        switch (sc->sc_msgout) {
        case SEND_TAG: {
            // The target takes no tags: this command and the next go untagged.
            printf("%s: tagged queuing rejected: target %d\n", name, periph->target);
            ncr53c9x_cmd(sc, NCRCMD_FLUSH);
            delay(1);
            ti->flags &= static_cast<uint8_t>(~T_TAG);
            if (ncr53c9x_linfo* li = ncr53c9x_lun_lookup(ti, periph->lun); li != nullptr) {
                if (ecb->tag[0] != 0 && li->queued[ecb->tag[1]] == ecb) {
                    li->queued[ecb->tag[1]] = nullptr;
                    --li->used;
                }
                li->untagged = ecb;
                li->busy = LUN_BUSY;
            }
            ecb->tag[0] = ecb->tag[1] = 0;
            break;
        }
        case SEND_SDTR:
            printf("%s: sync transfer rejected: target %d\n", name, periph->target);
            sc->sc_flags &= ~NCR_SYNCHNEGO;
            ti->flags &= static_cast<uint8_t>(~(T_NEGOTIATE | T_SYNCMODE));
            ncr53c9x_setsync(sc, ti);
            ncr53c9x_update_xfer_mode(sc, periph->target);
            break;
        case SEND_WDTR:
            printf("%s: wide transfer rejected: target %d\n", name, periph->target);
            ti->flags &= static_cast<uint8_t>(~T_WIDE);
            ti->width = 0;
            break;
        case SEND_INIT_DET_ERR:
            ncr53c9x_sched_msgout(sc, SEND_ABORT);
            break;
        default:
            break;
        }
        break;
    case MSG_NOOP:
    case MSG_SIMPLE_Q_TAG:
    case MSG_HEAD_OF_Q_TAG:
    case MSG_ORDERED_Q_TAG:
        break;
    case MSG_DISCONNECT:
        ++ti->dconns;
        sc->sc_state = NCR_DISCONNECT;
        // All data moved: a target that disconnects without SAVE DATA POINTER still ends
        // with no residual.
        if (sc->sc_dleft == 0) ecb->flags |= ECB_TENTATIVE_DONE;
        break;
    case MSG_SAVEDATAPOINTER:
        ecb->daddr = sc->sc_dp;
        ecb->dleft = sc->sc_dleft;
        break;
    case MSG_RESTOREPOINTERS:
        sc->sc_dp = ecb->daddr;
        sc->sc_dleft = ecb->dleft;
        break;
    case MSG_EXTENDED:
        switch (m[2]) {
        case MSG_EXT_SDTR: {
            if (m[1] != MSG_EXT_SDTR_LEN) {
                ncr53c9x_sched_msgout(sc, SEND_REJECT);
                break;
            }
            const bool ours = sc->sc_flags & NCR_SYNCHNEGO;   // else the target asks
            ti->period = m[3];
            ti->offset = m[4];
            ti->flags &= static_cast<uint8_t>(~T_NEGOTIATE);
            if (sc->sc_minsync == 0 || ti->offset == 0 || ti->period > MAX_SYNC_PERIOD) {
                ti->flags &= static_cast<uint8_t>(~T_SYNCMODE);
                if (!ours) {
                    ti->offset = 0;
                    ncr53c9x_sched_msgout(sc, SEND_SDTR);
                }
            } else {
                // What the chip can do: the period through its clocks per byte and back.
                ti->period = static_cast<uint8_t>(ncr53c9x_cpb2stp(sc, ncr53c9x_stp2cpb(sc, ti->period)));
                if (!ours) {
                    if (ti->period < sc->sc_minsync) ti->period = static_cast<uint8_t>(sc->sc_minsync);
                    if (ti->offset > MAX_OFFSET) ti->offset = MAX_OFFSET;
                    ti->flags &= static_cast<uint8_t>(~T_SYNCMODE);   // on when the answer goes out
                    ncr53c9x_sched_msgout(sc, SEND_SDTR);
                } else {
                    ti->flags |= T_SYNCMODE;
                }
            }
            ncr53c9x_update_xfer_mode(sc, periph->target);
            sc->sc_flags &= ~NCR_SYNCHNEGO;
            ncr53c9x_setsync(sc, ti);
            break;
        }
        case MSG_EXT_WDTR:
            // Only the FAS366 moves 16 bits; a narrow chip refuses wide transfer.
            if (m[1] != MSG_EXT_WDTR_LEN || !ncr_is_fas366(sc)) {
                ncr53c9x_sched_msgout(sc, SEND_REJECT);
                break;
            }
            printf("%s: wide mode %d\n", name, m[3]);
            if (m[3] == 1) {
                ti->cfg3 |= NCRFASCFG3_EWIDE;
                ncr53c9x_setsync(sc, ti);
            } else {
                ti->width = 0;
            }
            ti->flags &= static_cast<uint8_t>(~T_WIDE);
            break;
        default:
            scsipi_printaddr(periph);
            printf("unrecognized MESSAGE EXTENDED; sending REJECT\n");
            ncr53c9x_sched_msgout(sc, SEND_REJECT);
            break;
        }
        break;
    default:
        scsipi_printaddr(periph);
        printf("unrecognized MESSAGE; sending REJECT\n");
        ncr53c9x_sched_msgout(sc, SEND_REJECT);
        break;
    }
}

}  // namespace

void ncr53c9x_sched_msgout(ncr53c9x_softc* sc, uint16_t m) {
    ncr53c9x_cmd(sc, NCRCMD_SETATN);
    sc->sc_flags |= NCR_ATN;
    sc->sc_msgpriq |= m;
}

// The message-in buffer holds what ncr53c9x_rdfifo read.
void ncr53c9x_msgin(ncr53c9x_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    if (sc->sc_imlen == 0) {
        printf("%s: msgin: no msg byte available\n", name);
        return;
    }
    if (sc->sc_prevphase != MESSAGE_IN_PHASE && sc->sc_state != NCR_RESELECTED) {
        printf("%s: phase change, dropping message, prev %d, state %d\n", name, sc->sc_prevphase, sc->sc_state);
        sc->sc_flags &= ~NCR_DROP_MSGI;
        sc->sc_imlen = 0;
    }
    if (sc->sc_flags & NCR_DROP_MSGI) {
        ncr53c9x_cmd(sc, NCRCMD_MSGOK);
        if (sc->sc_imlen > 0) printf("<dropping msg byte %x>", sc->sc_imess[sc->sc_imlen - 1]);
        sc->sc_imlen = 0;
        return;
    }
    if (sc->sc_imlen >= NCR_MAX_MSG_LEN) {
        ncr53c9x_sched_msgout(sc, SEND_REJECT);
        sc->sc_flags |= NCR_DROP_MSGI;
        ncr53c9x_cmd(sc, NCRCMD_MSGOK);
        return;
    }
    // During a reselection the selection id comes first.
    const uint8_t* m = sc->sc_state == NCR_RESELECTED ? sc->sc_imess + 1 : sc->sc_imess;
    int n = sc->sc_imlen - static_cast<int>(m - sc->sc_imess);
    if (!message_complete(m, n)) {
        ncr53c9x_cmd(sc, NCRCMD_MSGOK);
        return;
    }
    if (ncr53c9x_debug & NCR_SHOWMSGS) printf("<msg %x state %d>", m[0], sc->sc_state);
    sc->sc_imlen = 0;

    switch (sc->sc_state) {
    case NCR_CONNECTED:
        if (sc->sc_nexus != nullptr) connected_message(sc, m);
        break;
    case NCR_IDENTIFIED:
        if (m[0] == MSG_SIMPLE_Q_TAG && sc->sc_msgify != 0) {
            (void)ncr53c9x_reselect(sc, sc->sc_msgify, MSG_SIMPLE_Q_TAG, m[1]);
        } else {
            printf("%s: TAG reselect without IDENTIFY; MSG %x; sending DEVICE RESET\n", name, m[0]);
            ncr53c9x_sched_msgout(sc, SEND_DEV_RESET);
        }
        break;
    case NCR_RESELECTED:
        if (m[0] & MSG_IDENTIFYFLAG) {
            sc->sc_msgify = m[0];
            (void)ncr53c9x_reselect(sc, m[0], 0, 0);
        } else {
            printf("%s: reselect without IDENTIFY; MSG %x; sending DEVICE RESET\n", name, m[0]);
            ncr53c9x_sched_msgout(sc, SEND_DEV_RESET);
        }
        break;
    default:
        printf("%s: unexpected MESSAGE IN; sending DEVICE RESET\n", name);
        ncr53c9x_sched_msgout(sc, SEND_DEV_RESET);
        break;
    }
    if (sc->sc_msgpriq != 0) ncr53c9x_cmd(sc, NCRCMD_SETATN);
    ncr53c9x_cmd(sc, NCRCMD_MSGOK);
    sc->sc_flags &= ~NCR_DROP_MSGI;
    sc->sc_imlen = 0;
}

// 0 when the command was found (or its tag must still come), 1 when a reset or abort message
// was scheduled instead.
int ncr53c9x_reselect(ncr53c9x_softc* sc, int message, int tagtype, int tagid) {
    const char* name = sc->sc_dev.dev_name;
    int target;
    if (ncr_is_fas366(sc)) {
        target = sc->sc_selid;
        if (target < 0 || target >= NCR_NTARG) {
            // Not a target this core keeps: the reselection fails and the bus is reset.
            printf("%s: reselect from invalid target %d; sending DEVICE RESET\n", name, target);
            ncr53c9x_sched_msgout(sc, SEND_DEV_RESET);
            return 1;
        }
    } else {
        // The selection id byte has our bit and exactly one other.
        int selid = sc->sc_selid & ~(1 << sc->sc_id);
        if (selid == 0 || (selid & (selid - 1)) != 0) {
            printf("%s: reselect with invalid selid %02x; sending DEVICE RESET\n", name, selid);
            ncr53c9x_sched_msgout(sc, SEND_DEV_RESET);
            return 1;
        }
        target = ffs(selid) - 1;
    }
    int lun = message & 7;
    ncr53c9x_tinfo* ti = &sc->sc_tinfo[target];
    ncr53c9x_linfo* li = ncr53c9x_lun_lookup(ti, lun);
    ncr53c9x_ecb* ecb = nullptr;
    if (li != nullptr) {
        if (li->untagged != nullptr && li->busy != LUN_FREE) {
            ecb = li->untagged;
        } else if (tagtype != MSG_SIMPLE_Q_TAG) {
            sc->sc_state = NCR_IDENTIFIED;   // the tag message comes next
            return 0;
        } else {
            ecb = li->queued[tagid & 0xff];
        }
    }
    if (ecb == nullptr) {
        printf("%s: reselect from target %d lun %d tag %x:%x with no nexus; sending ABORT\n", name, target, lun,
               tagtype, tagid);
        ncr53c9x_sched_msgout(sc, SEND_ABORT);
        return 1;
    }
    sc->sc_state = NCR_CONNECTED;
    sc->sc_nexus = ecb;
    ncr53c9x_setsync(sc, ti);
    if (ecb->flags & ECB_RESET) ncr53c9x_sched_msgout(sc, SEND_DEV_RESET);
    else if (ecb->flags & ECB_ABORT) ncr53c9x_sched_msgout(sc, SEND_ABORT);
    sc->sc_dp = ecb->daddr;
    sc->sc_dleft = ecb->dleft;
    return 0;
}

void ncr53c9x_msgout(ncr53c9x_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    auto start = [sc] {
        ncr53c9x_cmd(sc, NCRCMD_FLUSH);
        sc->sc_msgoutq = 0;
        sc->sc_omlen = 0;
    };
    if (sc->sc_flags & NCR_ATN) {
        if (sc->sc_prevphase != MESSAGE_OUT_PHASE) start();
    } else if (sc->sc_prevphase == MESSAGE_OUT_PHASE) {
        // The target wants the last messages again.
        ncr53c9x_sched_msgout(sc, sc->sc_msgoutq);
        start();
    } else {
        printf("%s at line %d: unexpected MESSAGE OUT phase\n", name, __LINE__);
    }

    if (sc->sc_omlen == 0) {
        ncr53c9x_ecb* ecb = sc->sc_nexus;
        ncr53c9x_tinfo* ti = ecb != nullptr ? &sc->sc_tinfo[ecb->xs->periph->target] : nullptr;
        sc->sc_msgout = static_cast<uint16_t>(sc->sc_msgpriq & -sc->sc_msgpriq);
        sc->sc_msgoutq |= sc->sc_msgout;
        sc->sc_msgpriq &= static_cast<uint16_t>(~sc->sc_msgout);
        // Messages about the nexus need one; without it a NO OPERATION goes instead.
        const bool needs_nexus = sc->sc_msgout & (SEND_IDENTIFY | SEND_TAG | SEND_WDTR | SEND_SDTR);
        if ((sc->sc_msgout & (SEND_IDENTIFY | SEND_TAG)) && sc->sc_state != NCR_CONNECTED)
            printf("%s at line %d: no nexus\n", name, __LINE__);
        uint8_t* om = sc->sc_omess;
        sc->sc_omlen = 1;
        switch (needs_nexus && ecb == nullptr ? 0 : sc->sc_msgout) {
        case SEND_DEV_RESET:
            sc->sc_flags |= NCR_ABORTING;
            om[0] = MSG_BUS_DEV_RESET;
            if (ti != nullptr) {
                // The target forgets its synchronous agreement.
                ti->flags &= static_cast<uint8_t>(~T_SYNCMODE);
                ncr53c9x_update_xfer_mode(sc, ecb->xs->periph->target);
                if (!(ti->flags & T_SYNCHOFF)) ti->flags |= T_NEGOTIATE;
            }
            break;
        case SEND_PARITY_ERROR:
            om[0] = MSG_PARITY_ERROR;
            break;
        case SEND_INIT_DET_ERR:
            om[0] = MSG_INITIATOR_DET_ERR;
            break;
        case SEND_REJECT:
            om[0] = MSG_MESSAGE_REJECT;
            break;
        case SEND_IDENTIFY:
            om[0] = msg_identify(ecb->xs->periph->lun, false);
            break;
        case SEND_ABORT:
            sc->sc_flags |= NCR_ABORTING;
            om[0] = MSG_ABORT;
            break;
        case SEND_TAG:
            om[0] = ecb->tag[0];
            om[1] = ecb->tag[1];
            sc->sc_omlen = 2;
            break;
        case SEND_WDTR:
            om[0] = MSG_EXTENDED;
            om[1] = MSG_EXT_WDTR_LEN;
            om[2] = MSG_EXT_WDTR;
            om[3] = ti->width;
            sc->sc_omlen = 4;
            break;
        case SEND_SDTR:
            om[0] = MSG_EXTENDED;
            om[1] = MSG_EXT_SDTR_LEN;
            om[2] = MSG_EXT_SDTR;
            om[3] = ti->period;
            om[4] = ti->offset;
            sc->sc_omlen = 5;
            if (!(sc->sc_flags & NCR_SYNCHNEGO)) {
                // This answers the target's request: the agreement holds from now on, and
                // an answer with offset 0 agrees on asynchronous transfer. The mid-layer
                // hears of it now (it was told of the request before the answer).
                if (ti->offset != 0) ti->flags |= T_SYNCMODE;
                else ti->flags &= static_cast<uint8_t>(~T_SYNCMODE);
                ncr53c9x_setsync(sc, ti);
                ncr53c9x_update_xfer_mode(sc, ecb->xs->periph->target);
            }
            break;
        default:
            sc->sc_flags &= ~NCR_ATN;
            om[0] = MSG_NOOP;
            break;
        }
        sc->sc_omp = sc->sc_omess;
    }

    if (ncr_is_fas366(sc)) {
        ncr53c9x_cmd(sc, NCRCMD_FLUSH);
        ncr53c9x_wrfifo(sc, sc->sc_omp, sc->sc_omlen);
        ncr53c9x_cmd(sc, NCRCMD_TRANS);
        return;
    }
    uint32_t size = static_cast<uint32_t>(sc->sc_omlen);
    if (size > static_cast<uint32_t>(sc->sc_maxxfer)) size = static_cast<uint32_t>(sc->sc_maxxfer);
    if (sc->sc_glue->gl_dma_setup(sc, &sc->sc_omp, &sc->sc_omlen, 0, &size) != 0) {
        // Without DMA the bytes go through the FIFO.
        ncr53c9x_cmd(sc, NCRCMD_FLUSH);
        ncr53c9x_wrfifo(sc, sc->sc_omp, sc->sc_omlen);
        sc->sc_omlen = 0;
        ncr53c9x_cmd(sc, NCRCMD_TRANS);
        return;
    }
    ncr53c9x_set_count(sc, size);
    ncr53c9x_cmd(sc, NCRCMD_NOP | NCRCMD_DMA);
    ncr53c9x_cmd(sc, NCRCMD_TRANS | NCRCMD_DMA);
    sc->sc_glue->gl_dma_go(sc);
}

int ncr53c9x_stp2cpb(const ncr53c9x_softc* sc, int period) {
    int v = period * sc->sc_freq / 250;
    if (ncr53c9x_cpb2stp(sc, v) < period) ++v;   // the next whole clock
    return v;
}

int ncr53c9x_cpb2stp(const ncr53c9x_softc* sc, int cpb) { return 250 * cpb / sc->sc_freq; }

void ncr53c9x_setsync(ncr53c9x_softc* sc, ncr53c9x_tinfo* ti) {
    uint8_t cfg3 = static_cast<uint8_t>(sc->sc_cfg3 | ti->cfg3);
    int offset = 0, clocks = 0;
    if (ti->flags & T_SYNCMODE) {
        offset = ti->offset;
        clocks = ncr53c9x_stp2cpb(sc, ti->period);
        if ((sc->sc_features & NCR_F_FASTSCSI) && ti->period <= 50) cfg3 |= sc->sc_cfg3_fscsi;
        // The AM53C974's period register holds one clock less unless fast SCSI is on.
        if (sc->sc_rev == NCR_VARIANT_AM53C974 && !(cfg3 & NCRCFG3_AM_FASTSCSI)) --clocks;
    }
    if (sc->sc_features & NCR_F_HASCFG3) ncr_write_reg(sc, NCR_CFG3, cfg3);
    ncr_write_reg(sc, NCR_SYNCOFF, static_cast<uint8_t>(offset));
    ncr_write_reg(sc, NCR_SYNCTP, static_cast<uint8_t>(clocks));
}
