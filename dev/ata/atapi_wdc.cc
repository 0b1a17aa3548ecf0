// ATAPI drives on the ATA controller: each channel with packet drives becomes a host adapter
// of the SCSI/ATAPI mid-layer. This file fills the adapter and channel records, attaches the
// ATAPI bus, identifies drives for its probe, and runs command packets on a drive: each
// mid-layer transfer rides a wdc_xfer on the channel queue through the PACKET command, the
// data phases the drive asks for (PIO or bus-master DMA), seek-complete polling of tape
// drives, error reporting in the mid-layer's terms and drive resets after failures.
//
// Rules:
// - Everything runs at IPL_BIO: the start and interrupt hooks under the channel queue, the
//   request entry raises the level itself. One command per channel (one opening).
// - A polled transfer is finished by its start routine's loop before the request returns.
// - Data phases longer than the buffer are padded or drained with a warning; an odd byte
//   count moves every byte (the last 16-bit word carries one byte and one pad byte).
#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/physio.h"
#include "dev/ata/wdcvar.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/scsipi_all.h"
#include "fs/vfs/buf.h"

namespace {
constexpr uint8_t ATAPI_PKT_CMD = 0xa0;
constexpr uint8_t ATAPI_SOFT_RESET = 0x08;
// Interrupt reason (sector count register) and the phases it gives with the DRQ bit.
constexpr uint8_t WDCI_CMD = 0x01, WDCI_IN = 0x02;
enum : int { PHASE_CMDOUT = WDCI_CMD | WDCS_DRQ, PHASE_DATAOUT = WDCS_DRQ, PHASE_DATAIN = WDCI_IN | WDCS_DRQ,
             PHASE_COMPLETED = WDCI_IN | WDCI_CMD, PHASE_ABORTED = 0 };
constexpr int UNKNOWN_PHASE_LIMIT = 500;

void wdc_atapi_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg);
void wdc_atapi_start(wdc_channel* chp, wdc_xfer* xfer);
int wdc_atapi_intr(wdc_channel* chp, wdc_xfer* xfer, int irq);
void wdc_atapi_kill_xfer(wdc_channel* chp, wdc_xfer* xfer);
int wdc_atapi_ctrl(wdc_channel* chp, wdc_xfer* xfer, int irq);
void wdc_atapi_phase_complete(wdc_xfer* xfer);
void wdc_atapi_polldsc(void* arg);
void wdc_atapi_done(wdc_channel* chp, wdc_xfer* xfer);
void wdc_atapi_reset(wdc_channel* chp, wdc_xfer* xfer);
void wdc_atapi_kill_pending(scsipi_periph* periph);
void wdc_atapi_probe_device(device* busdev, int drive);

constinit const scsipi_bustype wdc_atapi_bustype = {
    .bustype_type = SCSIPI_BUSTYPE_ATAPI,
    .bustype_cmd = atapi_scsipi_cmd,
    .bustype_interpret_sense = atapi_interpret_sense,
    .bustype_printaddr = atapi_print_addr,
    .bustype_kill_pending = wdc_atapi_kill_pending,
};

// The controller's adapter device is its wdc_softc, which begins with the device record.
wdc_channel* chp_of(scsipi_channel* chan) {
    auto* wdc = reinterpret_cast<wdc_softc*>(chan->adapter->dev);
    return wdc->channels[chan->channel];
}

scsipi_xfer* sxfer_of(wdc_xfer* xfer) { return static_cast<scsipi_xfer*>(xfer->cmd); }

const char* ctl_name(wdc_channel* chp) { return chp->wdc->sc_dev.dev_name; }

void set_short_sense(scsipi_xfer* sc_xfer, uint8_t error_reg) {
    memset(&sc_xfer->sense, 0, sizeof sc_xfer->sense);
    sc_xfer->sense.response_code = error_reg;   // the first sense word is the ATA error register
    sc_xfer->error = XERR_SHORTSENSE;
}

// The data port moves bytes of the buffer: 32-bit words first with DRV_CAP32, then 16-bit
// words; an odd count's last word carries its last byte and a zero (outgoing) or a byte
// that is dropped (incoming).
void atapi_pio_out(wdc_channel* chp, const ata_drive_data* drvp, const uint8_t* p, int n) {
    int whole = (drvp->drive_flags & DRV_CAP32) ? n & ~3 : n & ~1;
    wdc_pio_write(chp, drvp, p, whole);
    p += whole;
    n -= whole;
    for (; n > 0; n -= 2, p += 2) {
        uint16_t w = p[0];
        if (n > 1) w = static_cast<uint16_t>(w | p[1] << 8);
        bus_space_write_2(chp->cmd_iot, chp->cmd_ioh, wd_data, w);
    }
}

void atapi_pio_in(wdc_channel* chp, const ata_drive_data* drvp, uint8_t* p, int n) {
    int whole = (drvp->drive_flags & DRV_CAP32) ? n & ~3 : n & ~1;
    wdc_pio_read(chp, drvp, p, whole);
    p += whole;
    n -= whole;
    for (; n > 0; n -= 2, p += 2) {
        uint16_t w = bus_space_read_2(chp->cmd_iot, chp->cmd_ioh, wd_data);
        p[0] = static_cast<uint8_t>(w);
        if (n > 1) p[1] = static_cast<uint8_t>(w >> 8);
    }
}

int timeout_ticks(int ms) {
    return ms > 131071 ? (ms / 1000) * hz : ms * hz / 1000;
}
}  // namespace

// Process context, during configuration.
void wdc_atapibus_attach(wdc_channel* chp) {
    wdc_softc* wdc = chp->wdc;
    // One adapter per controller: a channel that has a bus already lends its record.
    atapi_adapter* adapt = nullptr;
    for (int i = 0; i < wdc->nchannels && adapt == nullptr; ++i) {
        wdc_channel* other = wdc->channels[i];
        if (other != nullptr && other != chp && other->atapibus != nullptr)
            adapt = reinterpret_cast<atapi_adapter*>(
                reinterpret_cast<atapibus_softc*>(other->atapibus)->sc_channel->adapter);
    }
    if (adapt == nullptr) {
        adapt = static_cast<atapi_adapter*>(malloc(sizeof *adapt, M_DEVBUF, M_NOWAIT | M_ZERO));
        if (adapt == nullptr) {
            printf("%s: unable to allocate the ATAPI adapter\n", wdc->sc_dev.dev_name);
            return;
        }
        adapt->_generic.dev = &wdc->sc_dev;
        adapt->_generic.nchannels = wdc->nchannels;
        adapt->_generic.request = wdc_atapi_scsipi_request;
        adapt->_generic.minphys = wdc_atapi_minphys;
        adapt->_generic.enable = wdc->sc_enable;
        if (wdc->cap & WDC_CAP_NOIRQ) adapt->_generic.flags |= AF_POLL_ONLY;
        adapt->probe_device = wdc_atapi_probe_device;
    }
    auto* chan = static_cast<scsipi_channel*>(malloc(sizeof(scsipi_channel), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (chan == nullptr) {
        printf("%s: unable to allocate the ATAPI channel\n", wdc->sc_dev.dev_name);
        return;
    }
    chan->bustype = &wdc_atapi_bustype;
    chan->adapter = &adapt->_generic;
    chan->channel = chp->channel;
    chan->flags = CF_OWN_OPENINGS;
    chan->openings = 1;
    chan->max_periph = 1;
    chan->ntargets = 2;
    chan->nluns = 1;
    chp->atapibus = config_found(&wdc->sc_dev, chan, atapiprint);
}

void wdc_atapi_minphys(buf* bp) {
    if (bp->b_bcount > 65536) bp->b_bcount = 65536;
    physio_clamp_size(bp);
}

// Process context, polled: resets the drive, then reads IDENTIFY PACKET DEVICE.
int wdc_atapi_get_params(scsipi_channel* chan, int drive, int flags, ata_params* id) {
    wdc_channel* chp = chp_of(chan);
    ata_drive_data* drvp = &chp->ch_drive[drive];
    if (!(drvp->drive_flags & DRV_ATAPI)) return -1;
    wdc_command cmd{};
    cmd.r_command = ATAPI_SOFT_RESET;
    cmd.r_st_bmask = 0;
    cmd.r_st_pmask = 0;
    cmd.flags = CMDF_POLL;
    cmd.timeout = 31000;
    if (wdc_exec_command(drvp, &cmd) != ATA_R_COMPLETE) {
        printf("wdc_atapi_get_params: ATAPI_SOFT_RESET failed for drive %s:%d:%d: driver failed\n",
               ctl_name(chp), chp->channel, drive);
        panic("wdc_atapi_get_params");
    }
    if (cmd.flags & (CMDF_ERROR | CMDF_TIMEOUT | CMDF_DF)) return -1;
    drvp->state = RESET;
    (void)bus_space_read_1(chp->cmd_iot, chp->cmd_ioh, wd_status);
    delay(5000);
    if (wdc_ata_get_parms(drvp, static_cast<uint16_t>(flags | CMDF_POLL), id) != GP_OK) return -1;
    return 0;
}

namespace {
// The ATAPI bus's probe hook: one drive position.
void wdc_atapi_probe_device(device* busdev, int drive) {
    auto* sc = reinterpret_cast<atapibus_softc*>(busdev);
    scsipi_channel* chan = sc->sc_channel;
    wdc_channel* chp = chp_of(chan);
    ata_drive_data* drvp = &chp->ch_drive[drive];
    if (scsipi_lookup_periph(chan, drive, 0) != nullptr) return;
    ata_params id;
    if (wdc_atapi_get_params(chan, drive, CMDF_POLL, &id) != 0) return;
    uint16_t config = id.atap_config;
    int type = (config >> 8) & 0x1f;
    // A drive that calls itself "no device" is none.
    if (type == T_NODEVICE) return;
    scsipi_periph* periph = scsipi_alloc_periph(M_NOWAIT);
    if (periph == nullptr) {
        printf("%s: unable to allocate periph for drive %d\n", sc->sc_dev.dev_name, drive);
        return;
    }
    periph->channel = chan;
    periph->periphsw = &scsi_probe_dev;
    periph->target = drive;
    periph->lun = 0;
    periph->type = static_cast<uint8_t>(type);
    if (config & 0x80) periph->flags |= PF_REMOVABLE;
    if ((config & 0x3) == 0x1) periph->cap |= CAP_CMD16;
    periph->cap |= config & ATAPI_CFG_DRQ_MASK;
    if (type == T_SEQUENTIAL) drvp->drive_flags |= DRV_ATAPIST;
    char model[41], serial[21], revision[9];
    scsipi_strvis(model, sizeof model, id.atap_model, sizeof id.atap_model);
    scsipi_strvis(serial, sizeof serial, id.atap_serial, sizeof id.atap_serial);
    scsipi_strvis(revision, sizeof revision, id.atap_revision, sizeof id.atap_revision);
    scsipibus_attach_args sa{};
    sa.sa_periph = periph;
    sa.sa_inqbuf = {static_cast<uint8_t>(type), (config & 0x80) ? 1 : 0, model, serial, revision};
    device* dev = atapi_probe_device(sc, drive, periph, &sa);
    if (dev != nullptr) {
        drvp->drv_softc = dev;
        wdc_probe_caps(drvp);
    }
}

void wdc_atapi_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg) {
    if (req != REQ_RUN_XFER) return;
    auto* sc_xfer = static_cast<scsipi_xfer*>(arg);
    wdc_channel* chp = chp_of(chan);
    wdc_softc* wdc = chp->wdc;
    if (!(wdc->sc_dev.dev_flags & DVF_ACTIVE)) {
        sc_xfer->error = XERR_DRIVER_ERROR;
        scsipi_done(sc_xfer);
        return;
    }
    wdc_xfer* xfer = wdc_get_xfer(WDC_NOSLEEP);
    if (xfer == nullptr) {
        sc_xfer->error = XERR_RESOURCE_SHORTAGE;
        scsipi_done(sc_xfer);
        return;
    }
    if (sc_xfer->control & XFER_POLL) xfer->c_flags |= XF_POLL;
    xfer->c_flags |= XF_ATAPI;
    uint8_t op = sc_xfer->cmd[0];
    if (op == ATAPI_SEND_KEY || op == ATAPI_REPORT_KEY || op == ATAPI_READ_DVD_STRUCTURE || (sc_xfer->data_len & 1))
        xfer->c_flags |= XF_NODMA;
    xfer->c_drive = static_cast<uint8_t>(sc_xfer->periph->target);
    xfer->c_databuf = sc_xfer->data;
    xfer->c_bcount = sc_xfer->data_len;
    xfer->c_skip = 0;
    xfer->c_dscpoll = 0;
    xfer->cmd = sc_xfer;
    xfer->c_start = wdc_atapi_start;
    xfer->c_intr = wdc_atapi_intr;
    xfer->c_kill_xfer = wdc_atapi_kill_xfer;
    spl_guard s(IPL_BIO);
    wdc_exec_xfer(chp, xfer);
}

// IPL_BIO.
void wdc_atapi_start(wdc_channel* chp, wdc_xfer* xfer) {
    scsipi_xfer* sc_xfer = sxfer_of(xfer);
    ata_drive_data* drvp = &chp->ch_drive[xfer->c_drive];
    int drive = xfer->c_drive;
    const bool poll = xfer->c_flags & XF_POLL;
    if (!poll) wdc_arm_watchdog(chp, sc_xfer->timeout);
    if (drvp->state != READY) {
        if (drvp->state != RESET) {
            printf("%s:%d:%d: bad state %d in wdc_atapi_start\n", ctl_name(chp), chp->channel, drive, drvp->state);
            panic("wdc_atapi_start: bad state");
        }
        drvp->state = PIOMODE;
        (void)wdc_atapi_ctrl(chp, xfer, 0);
        return;
    }
    // Decided (and counted) once the drive is set up: the set-up starts the command again,
    // and a command is one DMA transfer however it got there.
    if ((drvp->drive_flags & (DRV_DMA | DRV_UDMA)) && sc_xfer->data_len > 0 && !(xfer->c_flags & XF_NODMA)) {
        if (drvp->n_xfers <= 4000) ++drvp->n_xfers;
        xfer->c_flags |= XF_DMA;
    } else {
        xfer->c_flags &= ~XF_DMA;
    }
    wdc_select(chp, drive, static_cast<uint8_t>(WDSD_IBM | drive << 4));
    if (wdcwait(chp, WDCS_BSY, 0, 10) != 0) {
        printf("wdc_atapi_start: not ready, st = %02x\n", chp->ch_status);
        sc_xfer->error = XERR_TIMEOUT;
        wdc_atapi_reset(chp, xfer);
        return;
    }
    int count = sc_xfer->data_len > 0xffff ? 0xffff : sc_xfer->data_len;
    wdccommand(chp, static_cast<uint8_t>(drive), ATAPI_PKT_CMD, static_cast<uint16_t>(count), 0, 0, 0,
               (xfer->c_flags & XF_DMA) ? 1 : 0);
    if ((sc_xfer->periph->cap & ATAPI_CFG_DRQ_MASK) == ATAPI_CFG_IRQ_DRQ && !poll) {
        chp->ch_flags |= CHF_IRQ_WAIT;
        return;
    }
    // The drive wants its packet without an interrupt (or the command is polled). The
    // wdc_xfer may be gone after a step; the mid-layer's transfer says when it is done.
    // A drive that keeps showing phases which move none of the command's bytes (a data
    // request for 0 bytes, or for bytes beyond the buffer, again and again) would hold a
    // polled command for good: after max_stalls such steps the command is treated as
    // timed out, which ends it.
    constexpr int max_stalls = 64;
    int stalls = 0;
    for (;;) {
        delay(1);
        if (chp->ch_flags & CHF_DMA_WAIT) {
            (void)wdc_dmawait(chp, xfer, sc_xfer->timeout);
            chp->ch_flags &= ~CHF_DMA_WAIT;
        }
        int bcount = xfer->c_bcount, skip = xfer->c_skip;
        (void)wdc_atapi_intr(chp, xfer, 0);
        if (!poll || (sc_xfer->status & XFER_DONE)) break;
        if (xfer->c_bcount == bcount && xfer->c_skip == skip && ++stalls >= max_stalls) xfer->c_flags |= XF_TIMEDOUT;
    }
}

// IPL_BIO. 1 when the interrupt was this transfer's.
int wdc_atapi_intr(wdc_channel* chp, wdc_xfer* xfer, int irq) {
    scsipi_xfer* sc_xfer = sxfer_of(xfer);
    wdc_softc* wdc = chp->wdc;
    int drive = xfer->c_drive;
    ata_drive_data* drvp = &chp->ch_drive[drive];
    if (drvp->state != READY) {
        printf("%s:%d:%d: bad state %d in wdc_atapi_intr\n", ctl_name(chp), chp->channel, drive, drvp->state);
        panic("wdc_atapi_intr: bad state\n");
    }
    const bool dma = xfer->c_flags & XF_DMA;
    const bool poll = xfer->c_flags & XF_POLL;
    if (!dma && (xfer->c_flags & XF_TIMEDOUT)) {
        sc_xfer->error = XERR_TIMEOUT;
        wdc_atapi_reset(chp, xfer);
        return 1;
    }
    wdc_select(chp, drive, static_cast<uint8_t>(WDSD_IBM | drive << 4));
    if (wdcwait(chp, WDCS_BSY, 0, irq == 0 ? sc_xfer->timeout : 0) != 0) {
        if (irq == 1 && !(xfer->c_flags & XF_TIMEDOUT)) return 0;
        printf("%s:%d:%d: device timeout, c_bcount=%d, c_skip=%d\n", ctl_name(chp), chp->channel, drive,
               xfer->c_bcount, xfer->c_skip);
        if (dma) ata_dma_error(drvp);
        sc_xfer->error = XERR_TIMEOUT;
        wdc_atapi_reset(chp, xfer);
        return 1;
    }
    if (wdc->cap & WDC_CAP_IRQACK) wdc->irqack(chp);
    if (dma && (xfer->c_flags & XF_TIMEDOUT)) {
        ata_dma_error(drvp);
        sc_xfer->error = XERR_RESET;
        wdc_atapi_reset(chp, xfer);
        return 1;
    }
    int dma_flags = (sc_xfer->control & XFER_DATA_IN) ? WDC_DMA_READ : 0;
    auto rd = [&](uint32_t r) { return bus_space_read_1(chp->cmd_iot, chp->cmd_ioh, r); };
    for (int unknown = 0;;) {
        int len = rd(wd_cyl_lo) | rd(wd_cyl_hi) << 8;
        int ire = rd(wd_seccnt);
        int phase = (ire & (WDCI_CMD | WDCI_IN)) | (chp->ch_status & WDCS_DRQ);
        auto* buf = static_cast<uint8_t*>(xfer->c_databuf) + xfer->c_skip;
        switch (phase) {
        case PHASE_CMDOUT:
            if (dma && wdc->dma_init(wdc->dma_arg, chp->channel, drive, sc_xfer->data,
                                     static_cast<uint32_t>(sc_xfer->data_len), dma_flags) != 0) {
                sc_xfer->error = XERR_DRIVER_ERROR;
                wdc_atapi_done(chp, xfer);
                return 1;
            }
            atapi_pio_out(chp, drvp, sc_xfer->cmd, sc_xfer->cmd_len);
            if (dma) {
                wdc->dma_start(wdc->dma_arg, chp->channel, drive);
                chp->ch_flags |= CHF_DMA_WAIT;
            }
            if (!poll) chp->ch_flags |= CHF_IRQ_WAIT;
            return 1;
        case PHASE_DATAOUT:
        case PHASE_DATAIN: {
            bool out = phase == PHASE_DATAOUT;
            if (!(sc_xfer->control & (out ? XFER_DATA_OUT : XFER_DATA_IN)) || dma) {
                printf("wdc_atapi_intr: bad data phase %s\n", out ? "DATAOUT" : "DATAIN");
                if (dma) ata_dma_error(drvp);
                sc_xfer->error = XERR_TIMEOUT;
                wdc_atapi_reset(chp, xfer);
                return 1;
            }
            int n = len;
            if (xfer->c_bcount < len) {
                if (out)
                    printf("wdc_atapi_intr: warning: write only %d of %d requested bytes\n", xfer->c_bcount, len);
                else
                    printf("wdc_atapi_intr: warning: reading only %d of %d bytes\n", xfer->c_bcount, len);
                n = xfer->c_bcount;
            }
            if (out) atapi_pio_out(chp, drvp, buf, n);
            else atapi_pio_in(chp, drvp, buf, n);
            // What the drive asked for beyond the buffer: zero words out, discarded in.
            int moved = (n + 1) & ~1;
            if (len > moved) {
                if (out) {
                    for (int i = moved; i < len; i += 2) bus_space_write_2(chp->cmd_iot, chp->cmd_ioh, wd_data, 0);
                } else {
                    wdcbit_bucket(chp, len - moved);
                }
            }
            xfer->c_skip += n;
            xfer->c_bcount -= n;
            if (!poll) chp->ch_flags |= CHF_IRQ_WAIT;
            return 1;
        }
        case PHASE_COMPLETED:
        case PHASE_ABORTED:
            if (dma) xfer->c_bcount -= sc_xfer->data_len;
            sc_xfer->resid = xfer->c_bcount;
            wdc_atapi_phase_complete(xfer);
            return 1;
        default:
            if (++unknown < UNKNOWN_PHASE_LIMIT) {
                delay(100);
                chp->ch_status = rd(wd_status);
                chp->ch_error = rd(wd_error);
                continue;
            }
            printf("wdc_atapi_intr: unknown phase 0x%x\n", phase);
            if (chp->ch_status & WDCS_ERR) {
                set_short_sense(sc_xfer, chp->ch_error);
                wdc_atapi_done(chp, xfer);
            } else {
                if (dma) ata_dma_error(drvp);
                sc_xfer->error = XERR_RESET;
                wdc_atapi_reset(chp, xfer);
            }
            return 1;
        }
    }
}

// IPL_BIO.
void wdc_atapi_phase_complete(wdc_xfer* xfer) {
    wdc_channel* chp = xfer->c_chp;
    scsipi_xfer* sc_xfer = sxfer_of(xfer);
    ata_drive_data* drvp = &chp->ch_drive[xfer->c_drive];
    if (drvp->drive_flags & DRV_ATAPIST) {
        bool failed = false;
        if (cold) {
            failed = wdcwait(chp, WDCS_DSC, WDCS_DSC, sc_xfer->timeout) != 0;
        } else if (wdcwait(chp, WDCS_DSC, WDCS_DSC, 10) != 0) {
            if (xfer->c_dscpoll++ <= timeout_ticks(sc_xfer->timeout)) {
                callout_reset(&chp->ch_callout, 1, wdc_atapi_polldsc, xfer);
                return;
            }
            failed = true;
        }
        if (failed) {
            printf("%s:%d:%d: wait_for_dsc failed\n", ctl_name(chp), chp->channel, xfer->c_drive);
            sc_xfer->error = XERR_TIMEOUT;
            wdc_atapi_reset(chp, xfer);
            return;
        }
    }
    if ((chp->ch_status & WDCS_ERR) &&
        (!(sc_xfer->control & XFER_REQSENSE) || sc_xfer->resid == sc_xfer->data_len)) {
        set_short_sense(sc_xfer, chp->ch_error);
        if (!(sc_xfer->periph->quirks & QUIRK_NO_SENSE)) {
            sc_xfer->error = XERR_BUSY;
            sc_xfer->scsi_status = SCSI_CHECK;
        } else if ((xfer->c_flags & XF_DMA) && (chp->wdc->dma_status & (WDC_DMAST_NOIRQ | WDC_DMAST_ERR))) {
            ata_dma_error(drvp);
            sc_xfer->error = XERR_RESET;
            wdc_atapi_reset(chp, xfer);
            return;
        }
    }
    wdc_atapi_done(chp, xfer);
}

// The channel callout of a seek-complete poll.
void wdc_atapi_polldsc(void* arg) {
    spl_guard s(IPL_BIO);
    wdc_atapi_phase_complete(static_cast<wdc_xfer*>(arg));
}

void wdc_atapi_done(wdc_channel* chp, wdc_xfer* xfer) {
    scsipi_xfer* sc_xfer = sxfer_of(xfer);
    callout_stop(&chp->ch_callout);
    wdc_free_xfer(chp, xfer);
    scsipi_done(sc_xfer);
    spl_guard s(IPL_BIO);
    wdcstart(chp);
}

void wdc_atapi_reset(wdc_channel* chp, wdc_xfer* xfer) {
    scsipi_xfer* sc_xfer = sxfer_of(xfer);
    int drive = xfer->c_drive;
    wdccommandshort(chp, drive, ATAPI_SOFT_RESET);
    chp->ch_drive[drive].state = RESET;
    if (wdcwait(chp, WDCS_BSY, 0, 31000) != 0) {
        printf("%s:%d:%d: reset failed\n", ctl_name(chp), chp->channel, drive);
        sc_xfer->error = XERR_SELTIMEOUT;
    }
    wdc_atapi_done(chp, xfer);
}

// The drive's set-up after attach or a reset: its PIO and DMA modes, then the command.
int wdc_atapi_ctrl(wdc_channel* chp, wdc_xfer* xfer, int irq) {
    scsipi_xfer* sc_xfer = sxfer_of(xfer);
    wdc_softc* wdc = chp->wdc;
    int drive = xfer->c_drive;
    ata_drive_data* drvp = &chp->ch_drive[drive];
    const char* step = "";
    int wait_ms = irq == 0 ? 10 : 0;
    for (;;) {
        wdc_select(chp, drive, static_cast<uint8_t>(WDSD_IBM | drive << 4));
        bool ready = false, error = false, timed_out = false;
        switch (drvp->state) {
        case PIOMODE:
            if ((wdc->cap & WDC_CAP_MODE) && (drvp->drive_flags & DRV_MODE)) {
                wdccommand(chp, static_cast<uint8_t>(drive), WDCC_SETFEATURES, 0, 0, 0,
                           static_cast<uint8_t>(0x08 | drvp->PIO_mode), WDSF_SET_MODE);
                drvp->state = PIOMODE_WAIT;
            } else {
                ready = true;
            }
            break;
        case PIOMODE_WAIT:
            step = "piomode";
            if (wdcwait(chp, WDCS_BSY, 0, wait_ms) != 0) {
                timed_out = true;
                break;
            }
            if (wdc->cap & WDC_CAP_IRQACK) wdc->irqack(chp);
            if (chp->ch_status & WDCS_ERR) {
                if (chp->ch_error == WDCE_ABRT) {
                    // The drive keeps its default timing: no mode setting, no DMA.
                    drvp->drive_flags &= ~(DRV_DMA | DRV_UDMA | DRV_MODE);
                    drvp->PIO_mode = 0;
                    drvp->DMA_mode = 0;
                    printf("%s:%d:%d: pio setting rejected, falling back to PIO mode 0\n", ctl_name(chp),
                           chp->channel, drive);
                    if (wdc->set_modes != nullptr) wdc->set_modes(chp);
                    ready = true;
                } else {
                    error = true;
                }
                break;
            }
            [[fallthrough]];
        case DMAMODE:
            if (drvp->drive_flags & DRV_UDMA) {
                wdccommand(chp, static_cast<uint8_t>(drive), WDCC_SETFEATURES, 0, 0, 0,
                           static_cast<uint8_t>(0x40 | drvp->UDMA_mode), WDSF_SET_MODE);
            } else if (drvp->drive_flags & DRV_DMA) {
                wdccommand(chp, static_cast<uint8_t>(drive), WDCC_SETFEATURES, 0, 0, 0,
                           static_cast<uint8_t>(0x20 | drvp->DMA_mode), WDSF_SET_MODE);
            } else {
                ready = true;
                break;
            }
            drvp->state = DMAMODE_WAIT;
            break;
        case DMAMODE_WAIT:
            step = "dmamode";
            if (wdcwait(chp, WDCS_BSY, 0, wait_ms) != 0) {
                timed_out = true;
                break;
            }
            if (wdc->cap & WDC_CAP_IRQACK) wdc->irqack(chp);
            if (chp->ch_status & WDCS_ERR) error = true;
            else ready = true;
            break;
        case READY: ready = true; break;
        default: break;
        }
        if (timed_out) {
            if (irq == 1 && !(xfer->c_flags & XF_TIMEDOUT)) return 0;
            printf("%s:%d:%d: %s timed out\n", ctl_name(chp), chp->channel, drive, step);
            sc_xfer->error = XERR_TIMEOUT;
            wdc_atapi_reset(chp, xfer);
            return 1;
        }
        if (error) {
            printf("%s:%d:%d: %s ", ctl_name(chp), chp->channel, drive, step);
            printf("error (0x%x)\n", chp->ch_error);
            set_short_sense(sc_xfer, chp->ch_error);
            wdc_atapi_reset(chp, xfer);
            return 1;
        }
        if (ready) {
            drvp->state = READY;
            xfer->c_intr = wdc_atapi_intr;
            callout_stop(&chp->ch_callout);
            wdc_atapi_start(chp, xfer);
            return 1;
        }
        // A command went out: its completion is awaited.
        if (xfer->c_flags & XF_POLL) {
            wait_ms = 10;
            continue;
        }
        chp->ch_flags |= CHF_IRQ_WAIT;
        xfer->c_intr = wdc_atapi_ctrl;
        return 1;
    }
}

void wdc_atapi_kill_xfer(wdc_channel* chp, wdc_xfer* xfer) {
    scsipi_xfer* sc_xfer = sxfer_of(xfer);
    callout_stop(&chp->ch_callout);
    wdc_free_xfer(chp, xfer);
    sc_xfer->error = XERR_DRIVER_ERROR;
    scsipi_done(sc_xfer);
}

// Ends what the channel holds, then what still waits in the mid-layer's queue for it.
void wdc_atapi_kill_pending(scsipi_periph* periph) {
    wdc_channel* chp = chp_of(periph->channel);
    spl_guard s(IPL_BIO);
    wdc_kill_pending(chp);
    scsi_kill_pending(periph);
}
}  // namespace
