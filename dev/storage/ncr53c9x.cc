// The NCR 53C9x core's glue to its front end and to the SCSI mid-layer: attach,
// (re)initialisation and chip reset, the FIFO routines, the one-minute watch over idle LUN
// records, and the command path: ECBs, the ready queue and its scheduler (one untagged
// command per LUN, or up to 256 tagged ones), selection, polling, completion with the
// automatic REQUEST SENSE after CHECK CONDITION, and command time-outs (abort, then reset).
//
// Rules:
// - Queues, LUN records and the adapter state change at IPL_BIO; the request entry and the
//   callouts raise the level around them.
// - ncr53c9x_sched runs only in the idle state; it starts at most one command.
// - A time-out aborts its command and re-arms the callout; a second time-out of an aborted
//   command resets the bus, which ends every active command with a time-out.
#include "dev/storage/ncr53c9xvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/pool.h"
#include "core/time.h"
#include "dev/scsipi/scsiconf.h"

constinit const char* const ncr53c9x_variant_names[NCR_VARIANT_MAX] = {
    "ESP100", "ESP100A", "ESP200", "NCR53C94", "NCR53C96", "ESP406", "FAS408", "FAS216",
    "AM53C974", "FAS366/HME", "NCR53C90 (86C01)",
};

int ncr53c9x_debug = 0;
pool ncr53c9x_ecb_pool;

namespace {
bool ecb_pool_made = false;

ncr53c9x_softc* softc_of(scsipi_channel* chan) {
    return reinterpret_cast<ncr53c9x_softc*>(chan->adapter->dev);
}
}  // namespace

// ---- Chip access.

// IPL_BIO.
void ncr53c9x_cmd(ncr53c9x_softc* sc, uint8_t cmd, int site) {
    if (ncr53c9x_debug & NCR_SHOWCMDS) printf("<CMD:0x%x %d>", cmd, site);
    sc->sc_lastcmd = cmd;
    ncr_write_reg(sc, NCR_CMD, cmd);
}

void ncr53c9x_set_count(ncr53c9x_softc* sc, uint32_t count) {
    ncr_write_reg(sc, NCR_TCL, static_cast<uint8_t>(count));
    ncr_write_reg(sc, NCR_TCM, static_cast<uint8_t>(count >> 8));
    if ((sc->sc_cfg2 & NCRCFG2_FE) || ncr_is_fas366(sc)) ncr_write_reg(sc, NCR_TCH, static_cast<uint8_t>(count >> 16));
    if (ncr_is_fas366(sc)) ncr_write_reg(sc, NCR_TCX, 0);
}

void ncr53c9x_readregs(ncr53c9x_softc* sc) {
    sc->sc_espstat = ncr_read_reg(sc, NCR_STAT);
    sc->sc_espstep = ncr_read_reg(sc, NCR_STEP) & NCRSTEP_MASK;
    if (ncr_is_fas366(sc)) sc->sc_espstat2 = ncr_read_reg(sc, NCR_STAT2);
    sc->sc_espintr = ncr_read_reg(sc, NCR_INTR);
    if (sc->sc_glue->gl_clear_latched_intr != nullptr) sc->sc_glue->gl_clear_latched_intr(sc);
    sc->sc_phase = (sc->sc_espintr & NCRINTR_DIS) ? BUSFREE_PHASE : (sc->sc_espstat & NCRSTAT_PHASE);
}

void ncr53c9x_wrfifo(ncr53c9x_softc* sc, const uint8_t* p, int len) {
    for (int i = 0; i < len; ++i) {
        ncr_write_reg(sc, NCR_FIFO, p[i]);
        if (ncr_is_fas366(sc)) ncr_write_reg(sc, NCR_FIFO, 0);   // its FIFO is 16 bits wide
    }
}

void ncr53c9x_flushfifo(ncr53c9x_softc* sc) {
    ncr53c9x_cmd(sc, NCRCMD_FLUSH);
    if (sc->sc_phase == COMMAND_PHASE || sc->sc_phase == MESSAGE_OUT_PHASE) delay(2);
}

// The FIFO can hold more bytes than the message-in buffer; those beyond its end are read and
// dropped (ncr53c9x_msgin rejects a message that fills the buffer).
int ncr53c9x_rdfifo(ncr53c9x_softc* sc, int how) {
    if (how == NCR_RDFIFO_START) sc->sc_imlen = 0;
    else if (how != NCR_RDFIFO_CONTINUE) panic("ncr53c9x_rdfifo: bad flag");
    int n = ncr_read_reg(sc, NCR_FFLAG) & NCRFIFO_FF;
    if (ncr_is_fas366(sc)) n *= 2;
    auto store = [sc](uint8_t b) {
        if (sc->sc_imlen < NCR_MSGIN_LEN) sc->sc_imess[sc->sc_imlen++] = b;
    };
    for (int i = 0; i < n; ++i) store(ncr_read_reg(sc, NCR_FIFO));
    if (ncr_is_fas366(sc) && (sc->sc_espstat2 & NCRFAS_STAT2_ISHUTTLE)) {
        // The odd byte in the input latch comes out behind a dummy write.
        ncr_write_reg(sc, NCR_FIFO, 0);
        store(ncr_read_reg(sc, NCR_FIFO));
        (void)ncr_read_reg(sc, NCR_FIFO);
        ncr53c9x_flushfifo(sc);
    }
    return sc->sc_imlen;
}

// ---- Attach, initialisation, reset.

// Autoconfiguration context.
void ncr53c9x_attach(ncr53c9x_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    callout_init(&sc->sc_watchdog);
    sc->sc_own_omess = sc->sc_own_imess = false;
    if (sc->sc_omess == nullptr) {
        sc->sc_omess = static_cast<uint8_t*>(malloc(NCR_MSGOUT_LEN, M_DEVBUF, M_NOWAIT));
        sc->sc_own_omess = sc->sc_omess != nullptr;
    }
    if (sc->sc_imess == nullptr) {
        sc->sc_imess = static_cast<uint8_t*>(malloc(NCR_MSGIN_LEN, M_DEVBUF, M_NOWAIT));
        sc->sc_own_imess = sc->sc_imess != nullptr;
    }
    if (sc->sc_omess == nullptr || sc->sc_imess == nullptr) {
        printf("out of memory\n");
        if (sc->sc_own_omess) free(sc->sc_omess, M_DEVBUF);
        if (sc->sc_own_imess) free(sc->sc_imess, M_DEVBUF);
        sc->sc_omess = sc->sc_imess = nullptr;
        sc->sc_own_omess = sc->sc_own_imess = false;
        return;
    }
    if (sc->sc_rev < 0 || sc->sc_rev >= NCR_VARIANT_MAX) {
        printf("\n%s: unknown variant %d, devices not attached\n", name, sc->sc_rev);
        return;
    }
    printf(": %s, %dMHz, SCSI ID %d\n", ncr53c9x_variant_names[sc->sc_rev], sc->sc_freq, sc->sc_id);
    if (sc->sc_rev == NCR_VARIANT_NCR53C90_86C01) sc->sc_rev = NCR_VARIANT_ESP100;

    // The clock conversion factor; the selection time-out (250 ms) is computed from the
    // whole factor before it is cut to the register's 3 bits (8 is written as 0).
    int ccf = (sc->sc_freq + 4) / 5;
    if (ccf == 1) ccf = 2;
    sc->sc_timeout = static_cast<uint8_t>((250000 * sc->sc_freq) / (8192 * ccf));
    sc->sc_ccf = static_cast<uint8_t>(ccf & 7);

    scsipi_adapter* adapt = &sc->sc_adapter;
    adapt->dev = &sc->sc_dev;
    adapt->nchannels = 1;
    adapt->openings = 256;
    adapt->max_periph = 256;
    adapt->ioctl = ncr53c9x_scsipi_ioctl;
    scsipi_channel* chan = &sc->sc_channel;
    memset(chan, 0, sizeof *chan);
    chan->adapter = adapt;
    chan->bustype = &scsi_bustype;
    chan->channel = 0;
    chan->ntargets = NCR_NTARG;
    chan->nluns = NCR_NLUN;
    chan->id = sc->sc_id;

    if (scsipi_adapter_addref(adapt) != 0) {
        printf("%s: unable to enable controller\n", name);
        return;
    }
    sc->sc_cfflags = sc->sc_dev.dev_cfdata != nullptr ? sc->sc_dev.dev_cfdata->cf_flags : 0;
    sc->sc_state = NCR_UNINIT;
    ncr53c9x_init(sc, 1);

    sc->sc_child = config_found(&sc->sc_dev, chan, scsiprint);
    scsipi_adapter_delref(adapt);
    callout_reset(&sc->sc_watchdog, 60 * hz, ncr53c9x_watch, sc);
}

int ncr53c9x_detach(ncr53c9x_softc* sc, int flags) {
    if (sc->sc_child != nullptr) {
        if (int error = config_detach(sc->sc_child, flags); error != 0) return error;
        sc->sc_child = nullptr;
    }
    callout_stop(&sc->sc_watchdog);
    // The units' records the scheduler made go with the adapter.
    for (ncr53c9x_tinfo& ti : sc->sc_tinfo)
        while (ncr53c9x_linfo* li = ti.luns.first) ncr53c9x_free_linfo(&ti, li);
    if (sc->sc_own_imess) free(sc->sc_imess, M_DEVBUF);
    if (sc->sc_own_omess) free(sc->sc_omess, M_DEVBUF);
    sc->sc_imess = sc->sc_omess = nullptr;
    sc->sc_own_imess = sc->sc_own_omess = false;
    return 0;
}

// IPL_BIO, or autoconfiguration before any command exists.
void ncr53c9x_init(ncr53c9x_softc* sc, int doreset) {
    if (!ecb_pool_made) {
        pool_init(&ncr53c9x_ecb_pool, sizeof(ncr53c9x_ecb), 0, 0, 0, "ncr53c9x_ecb", nullptr);
        ecb_pool_made = true;
    }
    if (sc->sc_state == NCR_UNINIT) {
        sc->ready_list.init();
        sc->sc_nexus = nullptr;
        memset(sc->sc_tinfo, 0, sizeof sc->sc_tinfo);
        for (ncr53c9x_tinfo& ti : sc->sc_tinfo) ti.luns.init();
    } else {
        // Everything on the bus or disconnected ends with a time-out; the ready queue stays.
        sc->sc_state = NCR_CLEANING;
        sc->sc_msgify = 0;
        if (ncr53c9x_ecb* ecb = sc->sc_nexus; ecb != nullptr) {
            ecb->xs->error = XERR_TIMEOUT;
            ncr53c9x_done(sc, ecb);
        }
        for (ncr53c9x_tinfo& ti : sc->sc_tinfo) {
            for (ncr53c9x_linfo* li = ti.luns.first; li != nullptr; li = ncr53c9x_lun_list::next(li)) {
                if (ncr53c9x_ecb* ecb = li->untagged; ecb != nullptr) {
                    li->untagged = nullptr;
                    li->busy = LUN_FREE;
                    ecb->xs->error = XERR_TIMEOUT;
                    ncr53c9x_done(sc, ecb);
                }
                for (int i = 0; i < NCR_NTAGS; ++i) {
                    if (ncr53c9x_ecb* ecb = li->queued[i]; ecb != nullptr) {
                        li->queued[i] = nullptr;
                        ecb->xs->error = XERR_TIMEOUT;
                        ncr53c9x_done(sc, ecb);
                    }
                }
                li->used = 0;
            }
        }
    }
    // Nothing is on the bus any more: no message, negotiation or abort is in progress.
    sc->sc_flags = 0;
    sc->sc_msgpriq = sc->sc_msgout = sc->sc_msgoutq = 0;

    ncr53c9x_reset(sc);
    sc->sc_phase = sc->sc_prevphase = INVALID_PHASE;
    for (int r = 0; r < NCR_NTARG; ++r) {
        ncr53c9x_tinfo& ti = sc->sc_tinfo[r];
        ti.flags = static_cast<uint8_t>(
            ((sc->sc_minsync == 0 || (sc->sc_cfflags & ncr_cf_nosync(r))) ? T_SYNCHOFF : 0) |
            ((sc->sc_cfflags & ncr_cf_nodisc(r)) ? T_RSELECTOFF : 0));
        ti.period = static_cast<uint8_t>(sc->sc_minsync);
        ti.offset = 0;
        ti.cfg3 = 0;
    }
    if (doreset) {
        sc->sc_state = NCR_SBR;
        ncr53c9x_cmd(sc, NCRCMD_RSTSCSI);
    } else {
        sc->sc_state = NCR_IDLE;
        ncr53c9x_sched(sc);
    }
}

void ncr53c9x_reset(ncr53c9x_softc* sc) {
    sc->sc_glue->gl_dma_reset(sc);
    ncr53c9x_cmd(sc, NCRCMD_RSTCHIP);
    ncr53c9x_cmd(sc, NCRCMD_NOP);
    delay(500);
    // Each chip loads its own registers and then those of the smaller chips before it.
    auto esp100 = [sc] {
        ncr_write_reg(sc, NCR_CFG1, sc->sc_cfg1);
        ncr_write_reg(sc, NCR_CCF, sc->sc_ccf);
        ncr_write_reg(sc, NCR_SYNCOFF, 0);
        ncr_write_reg(sc, NCR_TIMEOUT, sc->sc_timeout);
    };
    switch (sc->sc_rev) {
    case NCR_VARIANT_ESP406:
    case NCR_VARIANT_FAS408:
        ncr_write_reg(sc, NCR_CFG5, sc->sc_cfg5 | NCRCFG5_CRS1);
        ncr_write_reg(sc, NCR_CFG4, sc->sc_cfg4);
        [[fallthrough]];
    case NCR_VARIANT_ESP200:
    case NCR_VARIANT_NCR53C94:
    case NCR_VARIANT_NCR53C96:
    case NCR_VARIANT_FAS216:
    case NCR_VARIANT_AM53C974:
        sc->sc_features |= NCR_F_HASCFG3;
        ncr_write_reg(sc, NCR_CFG3, sc->sc_cfg3);
        [[fallthrough]];
    case NCR_VARIANT_ESP100A:
        sc->sc_features |= NCR_F_SELATN3;
        ncr_write_reg(sc, NCR_CFG2, sc->sc_cfg2);
        [[fallthrough]];
    case NCR_VARIANT_ESP100:
        esp100();
        break;
    case NCR_VARIANT_FAS366:
        sc->sc_features |= NCR_F_HASCFG3 | NCR_F_FASTSCSI | NCR_F_SELATN3;
        sc->sc_cfg3 = NCRFASCFG3_BASE;
        sc->sc_cfg3_fscsi = NCRFASCFG3_FASTSCSI;
        ncr_write_reg(sc, NCR_CFG3, sc->sc_cfg3);
        sc->sc_cfg2 = 0;
        ncr_write_reg(sc, NCR_CFG2, 0);
        esp100();
        break;
    default:
        printf("%s: unknown revision code, assuming ESP100\n", sc->sc_dev.dev_name);
        esp100();
        break;
    }
    if (sc->sc_rev == NCR_VARIANT_AM53C974) ncr_write_reg(sc, NCR_CFG4, sc->sc_cfg4);
}

void ncr53c9x_scsi_reset(ncr53c9x_softc* sc) {
    sc->sc_glue->gl_dma_stop(sc);
    printf("%s: resetting SCSI bus\n", sc->sc_dev.dev_name);
    ncr53c9x_cmd(sc, NCRCMD_RSTSCSI);
}

int ncr53c9x_scsipi_ioctl(scsipi_channel*, uint32_t, void*, int, proc*) {
    spl_guard s(IPL_BIO);
    return 25;
}

// Callout (soft clock): the LUN records idle for ten minutes that hold no command go.
void ncr53c9x_watch(void* arg) {
    auto* sc = static_cast<ncr53c9x_softc*>(arg);
    {
        spl_guard s(IPL_BIO);
        int32_t now = mono_time.tv_sec;
        for (ncr53c9x_tinfo& ti : sc->sc_tinfo) {
        restart:
            for (ncr53c9x_linfo* li = ti.luns.first; li != nullptr; li = ncr53c9x_lun_list::next(li)) {
                if (now - li->last_used > 600 && li->untagged == nullptr && li->used == 0) {
                    ncr53c9x_free_linfo(&ti, li);
                    goto restart;
                }
            }
        }
    }
    callout_reset(&sc->sc_watchdog, 60 * hz, ncr53c9x_watch, sc);
}

ncr53c9x_linfo* ncr53c9x_lun_lookup(ncr53c9x_tinfo* ti, int64_t lun) {
    if (lun >= 0 && lun < NCR_NLUN) return ti->lun[lun];
    for (ncr53c9x_linfo* li = ti->luns.first; li != nullptr; li = ncr53c9x_lun_list::next(li))
        if (li->lun == lun) return li;
    return nullptr;
}

void ncr53c9x_free_linfo(ncr53c9x_tinfo* ti, ncr53c9x_linfo* li) {
    ncr53c9x_lun_list::remove(li);
    if (li->lun >= 0 && li->lun < NCR_NLUN) ti->lun[li->lun] = nullptr;
    free(li, M_DEVBUF);
}

// ---- Commands.

ncr53c9x_ecb* ncr53c9x_get_ecb(ncr53c9x_softc*, uint32_t) {
    spl_guard s(IPL_BIO);
    auto* ecb = static_cast<ncr53c9x_ecb*>(pool_get(&ncr53c9x_ecb_pool, PR_NOWAIT));
    if (ecb != nullptr) {
        memset(ecb, 0, sizeof *ecb);
        ecb->flags = ECB_ALLOC;
    }
    return ecb;
}

void ncr53c9x_free_ecb(ncr53c9x_softc*, ncr53c9x_ecb* ecb) {
    spl_guard s(IPL_BIO);
    ecb->flags = 0;
    pool_put(&ncr53c9x_ecb_pool, ecb);
}

// Called with IPL_BIO left (the mid-layer's rule); raises it around the queues.
void ncr53c9x_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg) {
    ncr53c9x_softc* sc = softc_of(chan);
    switch (req) {
    case REQ_RUN_XFER: {
        auto* xs = static_cast<scsipi_xfer*>(arg);
        scsipi_periph* periph = xs->periph;
        uint32_t flags = xs->control;
        if (ncr53c9x_debug & NCR_SHOWREQ)
            printf("[0x%x, %d]->%d ", xs->cmd_len > 0 ? xs->cmd[0] : 0, xs->cmd_len, periph->target);
        // The ECB's command block holds NCR_CMDBLK_LEN bytes; a longer command cannot be sent.
        if (scsipi_command_too_long(xs, NCR_CMDBLK_LEN)) return;
        ncr53c9x_ecb* ecb = ncr53c9x_get_ecb(sc, flags);
        if (ecb == nullptr) {
            scsipi_printaddr(periph);
            printf("unable to allocate ecb\n");
            xs->error = XERR_RESOURCE_SHORTAGE;
            scsipi_done(xs);
            return;
        }
        ecb->xs = xs;
        ecb->timeout = xs->timeout;
        if (flags & XFER_RESET) {
            ecb->flags |= ECB_RESET;
            ecb->clen = 0;
            ecb->dleft = 0;
        } else {
            memcpy(ecb->cmd.cmd, xs->cmd, static_cast<size_t>(xs->cmd_len));
            ecb->clen = xs->cmd_len;
            ecb->daddr = static_cast<uint8_t*>(xs->data);
            ecb->dleft = xs->data_len;
        }
        ecb->status = 0;
        {
            spl_guard s(IPL_BIO);
            sc->ready_list.insert_tail(ecb);
            ecb->flags |= ECB_READY;
            if (sc->sc_state == NCR_IDLE) ncr53c9x_sched(sc);
        }
        if (!(flags & XFER_POLL)) return;
        // A polled command is given its time twice: the first expiry aborts it, the second
        // (as for an interrupt-driven command) resets the bus.
        int timeout = xs->timeout;
        if (ncr53c9x_poll(sc, xs, timeout) != 0) {
            ncr53c9x_timeout(ecb);
            if (ncr53c9x_poll(sc, xs, timeout) != 0) {
                ncr53c9x_timeout(ecb);
                // The reset ends what was on the bus; a command that never left the ready
                // queue (the bus never went idle) ends here, so the caller is not left
                // with a transfer that never completes.
                spl_guard s(IPL_BIO);
                if (!(xs->status & XFER_DONE)) {
                    ncr53c9x_dequeue(sc, ecb);
                    xs->error = XERR_TIMEOUT;
                    ncr53c9x_done(sc, ecb);
                }
            }
        }
        return;
    }
    case REQ_GROW_RESOURCES:
        return;
    case REQ_SET_XFER_MODE: {
        auto* xm = static_cast<scsipi_xfer_mode*>(arg);
        if (xm->xm_target < 0 || xm->xm_target >= NCR_NTARG) return;
        spl_guard s(IPL_BIO);
        ncr53c9x_tinfo* ti = &sc->sc_tinfo[xm->xm_target];
        ti->flags &= static_cast<uint8_t>(~(T_NEGOTIATE | T_SYNCMODE));
        ti->period = 0;
        ti->offset = 0;
        if ((xm->xm_mode & CAP_TAGGED) && !(sc->sc_cfflags & ncr_cf_notag(xm->xm_target))) ti->flags |= T_TAG;
        else ti->flags &= static_cast<uint8_t>(~T_TAG);
        if ((xm->xm_mode & CAP_WIDE16) && ncr_is_fas366(sc)) {
            ti->flags |= T_WIDE;
            ti->width = 1;
        }
        if ((xm->xm_mode & CAP_SYNC) && !(ti->flags & T_SYNCHOFF) && sc->sc_minsync != 0) {
            ti->flags |= T_NEGOTIATE;
            ti->period = static_cast<uint8_t>(sc->sc_minsync);
        }
        // A negotiation reports the mode once it is done.
        if (!(ti->flags & T_NEGOTIATE)) ncr53c9x_update_xfer_mode(sc, xm->xm_target);
        return;
    }
    }
}

// IPL_BIO, idle state.
void ncr53c9x_sched(ncr53c9x_softc* sc) {
    spl_assert(IPL_BIO);
    if (sc->sc_state != NCR_IDLE) panic("ncr53c9x_sched: not IDLE (state=%d)", sc->sc_state);
    for (ncr53c9x_ecb* ecb = sc->ready_list.first; ecb != nullptr; ecb = ncr53c9x_ecb_queue::next(ecb)) {
        scsipi_periph* periph = ecb->xs->periph;
        ncr53c9x_tinfo* ti = &sc->sc_tinfo[periph->target];
        int lun = periph->lun;
        int tag = ((ti->flags & T_RSELECTOFF) || !(ti->flags & T_TAG) || (ecb->flags & ECB_SENSE))
                      ? 0 : ecb->xs->tag_type;
        ncr53c9x_linfo* li = ncr53c9x_lun_lookup(ti, lun);
        if (li == nullptr) {
            li = static_cast<ncr53c9x_linfo*>(malloc(sizeof *li, M_DEVBUF, M_NOWAIT | M_ZERO));
            if (li == nullptr) continue;   // tried again at the next scheduling
            li->lun = lun;
            ti->luns.insert_head(li);
            if (lun < NCR_NLUN) ti->lun[lun] = li;
        }
        li->last_used = mono_time.tv_sec;
        if (tag == 0 && li->untagged == nullptr) li->untagged = ecb;
        ncr53c9x_ecb* issue = ecb;
        if (li->untagged != nullptr) {
            // One untagged command per LUN, and none while tagged ones are out; the untagged
            // one may be an earlier ECB (a REQUEST SENSE) than the one examined.
            tag = 0;
            if (li->busy == LUN_BUSY || li->used != 0) continue;
            issue = li->untagged;
        }
        issue->tag[0] = static_cast<uint8_t>(tag);
        if (tag != 0) {
            li->queued[issue->xs->tag_id] = issue;
            issue->tag[1] = issue->xs->tag_id;
            ++li->used;
        }
        if (li->untagged != nullptr && li->busy != LUN_BUSY) {
            li->busy = LUN_BUSY;
        } else if (li->untagged != nullptr || tag == 0) {
            if (ncr53c9x_debug & NCR_SHOWREQ) printf("%d:%d busy\n", periph->target, lun);
            continue;
        }
        if (issue->flags & ECB_READY) {
            sc->ready_list.remove(issue);
            issue->flags &= ~ECB_READY;
        }
        sc->sc_nexus = issue;
        ncr53c9x_select(sc, issue);
        return;
    }
}

// IPL_BIO.
void ncr53c9x_select(ncr53c9x_softc* sc, ncr53c9x_ecb* ecb) {
    scsipi_xfer* xs = ecb->xs;
    scsipi_periph* periph = xs->periph;
    int target = periph->target, lun = periph->lun;
    ncr53c9x_tinfo* ti = &sc->sc_tinfo[target];
    uint8_t tiflags = ti->flags;
    sc->sc_state = NCR_SELECTING;
    if (!(xs->control & XFER_POLL))
        callout_reset(&xs->timer, ncr_mstohz(ecb->timeout, hz), ncr53c9x_timeout, ecb);

    if (ncr_is_fas366(sc)) {
        ncr53c9x_cmd(sc, NCRCMD_FLUSH);
        ncr_write_reg(sc, NCR_SELID, static_cast<uint8_t>(target | 0x10));
    } else {
        ncr_write_reg(sc, NCR_SELID, static_cast<uint8_t>(target));
    }
    ncr53c9x_setsync(sc, ti);

    const bool dmaselect = sc->sc_features & NCR_F_DMASELECT;
    if (ecb->flags & ECB_SENSE) {
        // REQUEST SENSE goes without any message: no IDENTIFY, no tag.
        if (dmaselect) {
            sc->sc_cmdp = ecb->cmd.cmd;
            sc->sc_cmdlen = ecb->clen;
            ncr53c9x_set_count(sc, static_cast<uint32_t>(ecb->clen));
            if (!ncr_is_fas366(sc)) ncr53c9x_cmd(sc, NCRCMD_NOP | NCRCMD_DMA);
            ncr53c9x_cmd(sc, NCRCMD_SELNATN | NCRCMD_DMA);
            uint32_t dmasize = static_cast<uint32_t>(ecb->clen);
            (void)sc->sc_glue->gl_dma_setup(sc, &sc->sc_cmdp, &sc->sc_cmdlen, 0, &dmasize);
            sc->sc_glue->gl_dma_go(sc);
        } else {
            ncr53c9x_wrfifo(sc, ecb->cmd.cmd, ecb->clen);
            ncr53c9x_cmd(sc, NCRCMD_SELNATN);
        }
        return;
    }

    bool selatn3 = false, selatns = false;
    if (ecb->tag[0] != 0) {
        if (sc->sc_features & NCR_F_SELATN3) selatn3 = true;
        else selatns = true;
    }
    if (tiflags & T_NEGOTIATE) {           // the negotiation follows the IDENTIFY
        selatns = true;
        selatn3 = false;
    }
    uint8_t* cmd;
    int clen;
    if (selatn3) {
        ecb->cmd.msg[0] = msg_identify(lun, true);
        ecb->cmd.msg[1] = ecb->tag[0];
        ecb->cmd.msg[2] = ecb->tag[1];
        cmd = &ecb->cmd.msg[0];
        clen = ecb->clen + 3;
    } else {
        ecb->cmd.msg[2] = msg_identify(lun, !(tiflags & T_RSELECTOFF));
        cmd = &ecb->cmd.msg[2];
        clen = ecb->clen + 1;
    }

    if (dmaselect && !selatns) {
        sc->sc_cmdp = cmd;
        sc->sc_cmdlen = clen;
        ncr53c9x_set_count(sc, static_cast<uint32_t>(clen));
        ncr53c9x_cmd(sc, NCRCMD_NOP | NCRCMD_DMA);
        if (selatn3) {
            sc->sc_msgout = SEND_TAG;
            sc->sc_flags |= NCR_ATN;
            ncr53c9x_cmd(sc, NCRCMD_SELATN3 | NCRCMD_DMA);
        } else {
            ncr53c9x_cmd(sc, NCRCMD_SELATN | NCRCMD_DMA);
        }
        uint32_t dmasize = static_cast<uint32_t>(clen);
        (void)sc->sc_glue->gl_dma_setup(sc, &sc->sc_cmdp, &sc->sc_cmdlen, 0, &dmasize);
        sc->sc_glue->gl_dma_go(sc);
        return;
    }

    // By the FIFO. Select-with-ATN-and-stop sends only the IDENTIFY; the command bytes left
    // behind are flushed before the message-out phase and sent again in the command phase.
    ncr53c9x_wrfifo(sc, cmd, clen);
    if (selatns) {
        if (ncr53c9x_debug & NCR_SHOWMSGS) printf("SELATNS \n");
        ncr53c9x_cmd(sc, NCRCMD_SELATNS);
    } else if (selatn3) {
        sc->sc_msgout = SEND_TAG;
        sc->sc_flags |= NCR_ATN;
        ncr53c9x_cmd(sc, NCRCMD_SELATN3);
    } else {
        ncr53c9x_cmd(sc, NCRCMD_SELATN);
    }
}

// Raises IPL_BIO for each pass.
int ncr53c9x_poll(ncr53c9x_softc* sc, scsipi_xfer* xs, int count) {
    for (; count > 0; --count) {
        {
            spl_guard s(IPL_BIO);
            if (sc->sc_glue->gl_dma_isintr(sc)) (void)ncr53c9x_intr(sc);
            if (xs->status & XFER_DONE) return 0;
            if (sc->sc_state == NCR_IDLE) ncr53c9x_sched(sc);
        }
        delay(1000);
    }
    return 1;
}

// IPL_BIO.
void ncr53c9x_done(ncr53c9x_softc* sc, ncr53c9x_ecb* ecb) {
    scsipi_xfer* xs = ecb->xs;
    scsipi_periph* periph = xs->periph;
    ncr53c9x_tinfo* ti = &sc->sc_tinfo[periph->target];
    callout_stop(&xs->timer);

    if (xs->error == XERR_NONE) {
        xs->scsi_status = ecb->status;
        if (ecb->flags & ECB_ABORT) {
            xs->error = XERR_TIMEOUT;
        } else if (ecb->flags & ECB_SENSE) {
            // The sense area is valid only when the REQUEST SENSE itself ended well.
            xs->error = (ecb->status & SCSI_STATUS_MASK) == SCSI_STATUS_GOOD ? XERR_SENSE : XERR_DRIVER_ERROR;
        } else if ((ecb->status & SCSI_STATUS_MASK) == SCSI_STATUS_CHECK) {
            xs->resid = ecb->dleft;
            ncr53c9x_request_sense(sc, ecb);
            return;
        } else {
            xs->resid = ecb->dleft;
        }
        if (!(ecb->flags & ECB_SENSE) &&
            (ecb->status == SCSI_STATUS_QUEUE_FULL || ecb->status == SCSI_STATUS_BUSY))
            xs->error = XERR_BUSY;
    }
    if (ncr53c9x_debug & NCR_SHOWREQ) {
        printf("resid=%d ", xs->resid);
        if (xs->error == XERR_SENSE) printf("sense=0x%02x\n", xs->sense.response_code);
        else printf("error=%d\n", xs->error);
    }

    ncr53c9x_dequeue(sc, ecb);
    if (ecb == sc->sc_nexus) {
        sc->sc_nexus = nullptr;
        if (sc->sc_state != NCR_CLEANING) {
            sc->sc_state = NCR_IDLE;
            ncr53c9x_sched(sc);
        }
    }
    if (xs->error == XERR_SELTIMEOUT) {
        // Probing an absent target leaves no record behind.
        ncr53c9x_linfo* li = ncr53c9x_lun_lookup(ti, periph->lun);
        if (li != nullptr && li->untagged == nullptr && li->used == 0) ncr53c9x_free_linfo(ti, li);
    }
    ncr53c9x_free_ecb(sc, ecb);
    ++ti->cmds;
    scsipi_done(xs);
}

// IPL_BIO. The same ECB and transfer carry the REQUEST SENSE; the LUN takes no other
// command until it ends.
void ncr53c9x_request_sense(ncr53c9x_softc* sc, ncr53c9x_ecb* ecb) {
    scsipi_xfer* xs = ecb->xs;
    scsipi_periph* periph = xs->periph;
    ncr53c9x_tinfo* ti = &sc->sc_tinfo[periph->target];
    memset(ecb->cmd.cmd, 0, 6);
    ecb->cmd.cmd[0] = 0x03;
    ecb->cmd.cmd[1] = static_cast<uint8_t>(periph->lun << 5);
    ecb->cmd.cmd[4] = NCR_SENSE_LEN;
    ecb->clen = 6;
    ecb->daddr = reinterpret_cast<uint8_t*>(&xs->sense);
    ecb->dleft = NCR_SENSE_LEN;
    ecb->flags |= ECB_SENSE;
    ecb->timeout = NCR_SENSE_TIMEOUT;
    ++ti->senses;
    if (ncr53c9x_linfo* li = ncr53c9x_lun_lookup(ti, periph->lun); li != nullptr) {
        li->busy = LUN_FREE;
        ncr53c9x_dequeue(sc, ecb);
        ecb->tag[0] = ecb->tag[1] = 0;     // the sense goes untagged
        li->untagged = ecb;
        li->busy = LUN_SENSE;
    }
    if (ecb == sc->sc_nexus) {
        ncr53c9x_select(sc, ecb);
    } else {
        sc->ready_list.insert_head(ecb);
        ecb->flags |= ECB_READY;
        if (sc->sc_state == NCR_IDLE) ncr53c9x_sched(sc);
    }
}

// IPL_BIO.
void ncr53c9x_dequeue(ncr53c9x_softc* sc, ncr53c9x_ecb* ecb) {
    scsipi_periph* periph = ecb->xs->periph;
    ncr53c9x_tinfo* ti = &sc->sc_tinfo[periph->target];
    if (ncr53c9x_linfo* li = ncr53c9x_lun_lookup(ti, periph->lun); li != nullptr) {
        if (li->untagged == ecb) {
            li->busy = LUN_FREE;
            li->untagged = nullptr;
        }
        if (ecb->tag[0] != 0 && li->queued[ecb->tag[1]] == ecb) {
            li->queued[ecb->tag[1]] = nullptr;
            --li->used;
        }
    }
    if (ecb->flags & ECB_READY) {
        sc->ready_list.remove(ecb);
        ecb->flags &= ~ECB_READY;
    }
}

// Callout (soft clock), or the polling loop.
void ncr53c9x_timeout(void* arg) {
    auto* ecb = static_cast<ncr53c9x_ecb*>(arg);
    scsipi_xfer* xs = ecb->xs;
    scsipi_periph* periph = xs->periph;
    ncr53c9x_softc* sc = softc_of(periph->channel);
    ncr53c9x_tinfo* ti = &sc->sc_tinfo[periph->target];

    scsipi_printaddr(periph);
    printf("%s: timed out [ecb %p (flags 0x%x, dleft %x, stat %x)], <state %d, nexus %p, "
           "phase(l %x, c %x, p %x), resid %lx, msg(q %x,o %x) %s>",
           sc->sc_dev.dev_name, static_cast<void*>(ecb), ecb->flags, ecb->dleft, ecb->status, sc->sc_state,
           static_cast<void*>(sc->sc_nexus), ncr_read_reg(sc, NCR_STAT), sc->sc_phase, sc->sc_prevphase,
           static_cast<long>(sc->sc_dleft), sc->sc_msgpriq, sc->sc_msgout,
           sc->sc_glue->gl_dma_isactive(sc) ? "DMA active" : "");

    spl_guard s(IPL_BIO);
    if (ecb->flags & ECB_ABORT) {
        printf(" AGAIN\n");
        ncr53c9x_init(sc, 1);
        return;
    }
    printf("\n");
    xs->error = XERR_TIMEOUT;
    ncr53c9x_abort(sc, ecb);
    // A target that hangs in a data phase in synchronous mode transfers asynchronously from
    // the next initialisation on.
    if (ecb == sc->sc_nexus && (ti->flags & T_SYNCMODE) && (sc->sc_phase & (PHASE_MSG | PHASE_CD)) == 0) {
        scsipi_printaddr(periph);
        printf("sync negotiation disabled\n");
        sc->sc_cfflags |= ncr_cf_nosync(periph->target);
        ncr53c9x_update_xfer_mode(sc, periph->target);
    }
}

// IPL_BIO. Every aborted command gets its callout again, so that one whose target never
// comes back (disconnected, or never reselecting) times out a second time and resets the
// bus; polled commands get their second chance from the polling loop.
void ncr53c9x_abort(ncr53c9x_softc* sc, ncr53c9x_ecb* ecb) {
    scsipi_xfer* xs = ecb->xs;
    ecb->timeout = NCR_ABORT_TIMEOUT;
    ecb->flags |= ECB_ABORT;
    if (ecb == sc->sc_nexus) {
        if (sc->sc_state == NCR_CONNECTED) ncr53c9x_sched_msgout(sc, SEND_ABORT);
    } else if (sc->sc_state == NCR_IDLE) {
        ncr53c9x_sched(sc);                // the ABORT goes out when it reconnects
    }
    if (!(xs->control & XFER_POLL))
        callout_reset(&xs->timer, ncr_mstohz(ecb->timeout, hz), ncr53c9x_timeout, ecb);
}

// IPL_BIO.
void ncr53c9x_update_xfer_mode(ncr53c9x_softc* sc, int target) {
    ncr53c9x_tinfo* ti = &sc->sc_tinfo[target];
    scsipi_xfer_mode xm{};
    xm.xm_target = target;
    if (ti->flags & T_SYNCMODE) {
        xm.xm_mode |= CAP_SYNC;
        xm.xm_period = ti->period;
        xm.xm_offset = ti->offset;
    }
    if (ti->width != 0) xm.xm_mode |= CAP_WIDE16;
    if ((ti->flags & (T_RSELECTOFF | T_TAG)) == T_TAG) xm.xm_mode |= CAP_TAGGED;
    scsipi_async_event(&sc->sc_channel, ASYNC_XFER_MODE, &xm);
}
