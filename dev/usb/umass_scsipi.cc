// The mass-storage device as a SCSI or ATAPI host adapter: one channel with a scsibus (SCSI and
// RBC) or an atapibus with one drive (ATAPI and UFI) below it, each scsipi_xfer one wire
// command, the START STOP and INQUIRY work-arounds, the adapter's own REQUEST SENSE after a
// failed command, the UFI floppy geometry and the ATAPI bus's probe of its one drive.
#include "dev/usb/umassvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/physio.h"
#include "core/subr_autoconf.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/scsipi_all.h"
#include "dev/scsipi/scsipiconf.h"
#include "dev/scsipi/sdvar.h"
#include "fs/vfs/buf.h"
#include "sys/errno.h"

namespace {

struct umass_scsipi_softc {
    umassbus_softc base;                    // first: the child device
    atapi_adapter sc_adapter;               // the probe hook is set for ATAPI only
    scsipi_channel sc_channel;
    scsipi_xfer* sc_polled_xs;              // the polled transfer not yet ended
    uint8_t sc_sense_cmd[12];
};
static_assert(offsetof(umass_scsipi_softc, base) == 0);

umass_scsipi_softc* scsipi_sc(umass_softc* sc) { return reinterpret_cast<umass_scsipi_softc*>(sc->bus); }

void umass_scsipi_sense_cb(umass_softc* sc, void* priv, int residue, int status);

// Ends xs at IPL_BIO; a polled transfer is no longer waiting for its end.
void umass_end(umass_softc* sc, scsipi_xfer* xs) {
    umass_scsipi_softc* scbus = scsipi_sc(sc);
    if (scbus != nullptr && scbus->sc_polled_xs == xs) scbus->sc_polled_xs = nullptr;
    spl_guard s(IPL_BIO);
    scsipi_done(xs);
}

void umass_scsipi_cb(umass_softc* sc, void* priv, int residue, int status) {
    auto* xs = static_cast<scsipi_xfer*>(priv);
    scsipi_periph* periph = xs->periph;
    xs->resid = residue;
    switch (status) {
    case STATUS_CMD_OK:
        xs->error = XERR_NONE;
        break;
    case STATUS_CMD_UNKNOWN:
        if (periph->quirks & 0x4000) {
            const bool inquiry_short = xs->cmd[0] == SCSI_INQUIRY && residue < xs->data_len;
            xs->error = residue == 0 || inquiry_short ? XERR_NONE : XERR_DRIVER_ERROR;
            break;
        }
        [[fallthrough]];
    case STATUS_CMD_FAILED: {
        // Fetch the sense data ourselves; the transfer ends in the sense callback.
        umass_scsipi_softc* scbus = scsipi_sc(sc);
        scbus->sc_sense_cmd[1] = static_cast<uint8_t>((scbus->sc_sense_cmd[1] & 0x1f) | (periph->lun << 5));
        const int len = sc->sc_cmd == UMASS_CPROTO_UFI ? 12 : 6;
        sc->sc_methods->transfer(sc, periph->lun, scbus->sc_sense_cmd, len, &xs->sense, sizeof xs->sense, DIR_IN,
                                 static_cast<uint32_t>(xs->timeout), umass_scsipi_sense_cb, xs);
        return;
    }
    case STATUS_WIRE_FAILED:
        xs->error = XERR_RESET;
        break;
    default:
        panic("%s: Unknown status %d in umass_scsipi_cb\n", sc->sc_dev.dev_name, status);
    }
    umass_end(sc, xs);
}

void umass_scsipi_sense_cb(umass_softc* sc, void* priv, int residue, int status) {
    auto* xs = static_cast<scsipi_xfer*>(priv);
    switch (status) {
    case STATUS_CMD_OK:
    case STATUS_CMD_UNKNOWN:
        if (xs->cmd[0] == SCSI_INQUIRY && (xs->resid < xs->data_len || (sc->sc_quirks & UMASS_QUIRK_RS_NO_CLEAR_UA)))
            xs->error = XERR_NONE;
        else if (residue == 0 || residue == 14)     // 32 or 18 sense bytes arrived
            xs->error = XERR_SENSE;
        else
            xs->error = XERR_SHORTSENSE;
        break;
    default:
        xs->error = XERR_DRIVER_ERROR;
        break;
    }
    xs->status |= XFER_DONE;
    umass_end(sc, xs);
}

void umass_run_xfer(scsipi_channel* chan, scsipi_xfer* xs) {
    auto* sc = reinterpret_cast<umass_softc*>(chan->adapter->dev);
    scsipi_periph* periph = xs->periph;
    if (sc->sc_dying || sc->sc_gone) {
        xs->error = XERR_DRIVER_ERROR;
        umass_end(sc, xs);
        return;
    }
    if (xs->cmd[0] == SCSI_START_STOP && (sc->sc_quirks & UMASS_QUIRK_NO_START_STOP)) {
        xs->error = XERR_NONE;
        umass_end(sc, xs);
        return;
    }
    const uint8_t* cmd = xs->cmd;
    uint8_t short_inquiry[16];
    if (xs->cmd[0] == SCSI_INQUIRY && (sc->sc_quirks & UMASS_QUIRK_FORCE_SHORT_INQUIRY)) {
        memset(short_inquiry, 0, sizeof short_inquiry);
        memcpy(short_inquiry, xs->cmd, static_cast<size_t>(xs->cmd_len < 16 ? xs->cmd_len : 16));
        short_inquiry[4] = 36;
        cmd = short_inquiry;
    }
    int dir = DIR_NONE;
    if (xs->data_len != 0) {
        if (xs->control & XFER_DATA_IN) dir = DIR_IN;
        else if (xs->control & XFER_DATA_OUT) dir = DIR_OUT;
    }
    if (xs->data_len > static_cast<int>(UMASS_MAX_TRANSFER_SIZE)) {
        printf("umass_cmd: large datalen, %d\n", xs->data_len);
        xs->error = XERR_DRIVER_ERROR;
        umass_end(sc, xs);
        return;
    }
    if (!(xs->control & XFER_POLL)) {
        sc->sc_methods->transfer(sc, periph->lun, cmd, xs->cmd_len, xs->data, xs->data_len, dir,
                                 static_cast<uint32_t>(xs->timeout), umass_scsipi_cb, xs);
        return;
    }
    // Polled: the bus is polled for the command's whole exchange (sense fetch included), so
    // the same callbacks run and end xs before the request entry returns. Should the device
    // not finish within the command's time, xs ends with a timeout and the wire's late end
    // reaches no callback, so it cannot end xs twice.
    umass_scsipi_softc* scbus = scsipi_sc(sc);
    scbus->sc_polled_xs = xs;
    usbd_set_polling(sc->sc_udev, 1);
    sc->sc_methods->transfer(sc, periph->lun, cmd, xs->cmd_len, xs->data, xs->data_len, dir,
                             static_cast<uint32_t>(xs->timeout), umass_scsipi_cb, xs);
    for (uint32_t ms = 0; scbus->sc_polled_xs == xs && !sc->sc_dying && ms < sc->timeout; ++ms) {
        usbd_dopoll(sc->sc_iface);
        if (scbus->sc_polled_xs == xs) delay(1000);
    }
    usbd_set_polling(sc->sc_udev, 0);
    if (scbus->sc_polled_xs == xs) {
        sc->transfer_cb = nullptr;
        sc->transfer_priv = nullptr;
        xs->error = sc->sc_dying ? XERR_DRIVER_ERROR : XERR_TIMEOUT;
        umass_end(sc, xs);
    }
}

// The adapter's request entry; only running a transfer does anything.
void umass_cmd(scsipi_channel* chan, scsipi_adapter_req req, void* arg) {
    if (req == REQ_RUN_XFER) umass_run_xfer(chan, static_cast<scsipi_xfer*>(arg));
}

// Every transfer fits the device's one data buffer.
void umass_minphys(buf* bp) {
    if (bp->b_bcount > static_cast<int32_t>(UMASS_MAX_TRANSFER_SIZE)) bp->b_bcount = UMASS_MAX_TRANSFER_SIZE;
    physio_clamp_size(bp);
}

int umass_scsipi_ioctl(scsipi_channel*, uint32_t, void*, int, proc*) { return ENOTTY; }

int umass_scsipi_getgeom(scsipi_periph* periph, disk_parms* dp, uint32_t secs) {
    auto* sc = reinterpret_cast<umass_softc*>(periph->channel->adapter->dev);
    if (sc->sc_cmd != UMASS_CPROTO_UFI) return 0;
    switch (secs) {
    case 1440: dp->heads = 2; dp->sectors = 9; dp->cyls = 80; return 1;
    case 2880: dp->heads = 2; dp->sectors = 18; dp->cyls = 80; return 1;
    default: return 0;
    }
}

int umass_scsipi_print(void* aux, const char* pnp) {
    auto* chan = static_cast<scsipi_channel*>(aux);
    return chan->bustype->bustype_type == SCSIPI_BUSTYPE_SCSI ? scsiprint(aux, pnp) : atapiprint(aux, pnp);
}

umass_scsipi_softc* umass_scsipi_setup(umass_softc* sc) {
    auto* scbus = static_cast<umass_scsipi_softc*>(malloc(sizeof(umass_scsipi_softc), M_DEVBUF, M_ZERO));
    sc->bus = &scbus->base;
    sc->sc_busquirks |= UMASS_PQUIRK_ALWAYS;
    scsipi_adapter& adapt = scbus->sc_adapter._generic;
    adapt.dev = &sc->sc_dev;
    adapt.nchannels = 1;
    adapt.request = umass_cmd;
    adapt.minphys = umass_minphys;
    adapt.ioctl = umass_scsipi_ioctl;
    adapt.getgeom = umass_scsipi_getgeom;
    scsipi_channel& chan = scbus->sc_channel;
    chan.adapter = &adapt;
    chan.channel = 0;
    chan.flags = CF_OWN_OPENINGS;
    chan.openings = 1;
    chan.max_periph = 1;
    chan.default_quirks = static_cast<int>(sc->sc_busquirks);
    scbus->sc_sense_cmd[0] = SCSI_REQUEST_SENSE;
    scbus->sc_sense_cmd[4] = 32;
    return scbus;
}

// From the ATAPI bus's probe, in process context: the one drive, found once, named by its
// INQUIRY answer.
void umass_atapi_probe_device(device* self, int target) {
    auto* atapi = reinterpret_cast<atapibus_softc*>(self);
    scsipi_channel* chan = atapi->sc_channel;
    if (target != 0 || scsipi_lookup_periph(chan, 0, 0) != nullptr) return;
    scsipi_periph* periph = scsipi_alloc_periph(M_NOWAIT);
    if (periph == nullptr) {
        printf("%s: can't allocate link for drive %d\n", atapi->sc_dev.dev_name, 0);
        return;
    }
    periph->channel = chan;
    periph->periphsw = &scsi_probe_dev;
    periph->target = 0;
    periph->lun = 0;
    periph->quirks = chan->default_quirks;
    scsipi_inquiry_data inq;
    memset(&inq, 0, sizeof inq);
    if (scsipi_inquire(periph, &inq, XFER_DISCOVERY | XFER_DATA_ONSTACK) != 0) {
        scsipi_free_periph(periph);
        return;
    }
    char vendor[9], product[17], revision[5];
    scsipi_strvis(vendor, sizeof vendor, reinterpret_cast<const uint8_t*>(inq.vendor), sizeof inq.vendor);
    scsipi_strvis(product, sizeof product, reinterpret_cast<const uint8_t*>(inq.product), sizeof inq.product);
    scsipi_strvis(revision, sizeof revision, reinterpret_cast<const uint8_t*>(inq.revision), sizeof inq.revision);
    periph->type = inq.device & SID_TYPE;
    const bool removable = (inq.dev_qual2 & 0x80) != 0;
    if (removable) periph->flags |= PF_REMOVABLE;
    scsipibus_attach_args sa{};
    sa.sa_periph = periph;
    sa.sa_inqbuf = {inq.device, removable ? 1 : 0, vendor, product, revision};
    (void)atapi_probe_device(atapi, 0, periph, &sa);
}

}  // namespace

constinit const scsipi_bustype umass_atapi_bustype = {
    .bustype_type = SCSIPI_BUSTYPE_ATAPI, .bustype_cmd = atapi_scsipi_cmd,
    .bustype_interpret_sense = atapi_interpret_sense, .bustype_printaddr = atapi_print_addr,
    .bustype_kill_pending = scsi_kill_pending,
};

int umass_scsi_attach(umass_softc* sc) {
    umass_scsipi_softc* scbus = umass_scsipi_setup(sc);
    scsipi_channel& chan = scbus->sc_channel;
    chan.bustype = &scsi_bustype;
    chan.ntargets = 2;
    chan.nluns = sc->maxlun + 1;
    chan.id = 0;
    scbus->base.sc_child = config_found(&sc->sc_dev, &chan, umass_scsipi_print);
    return 0;
}

int umass_atapi_attach(umass_softc* sc) {
    umass_scsipi_softc* scbus = umass_scsipi_setup(sc);
    scbus->sc_adapter.probe_device = umass_atapi_probe_device;
    scsipi_channel& chan = scbus->sc_channel;
    chan.bustype = &umass_atapi_bustype;
    chan.ntargets = 2;
    chan.nluns = 1;
    scbus->base.sc_child = config_found(&sc->sc_dev, &chan, umass_scsipi_print);
    return 0;
}
