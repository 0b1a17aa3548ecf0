// The Control/Bulk/Interrupt transport of the mass-storage device: the command block goes
// out as an Accept Device-Specific Command request on the default pipe, the data on the bulk
// pipes; there is no status phase, so a command that ran reports "unknown" and the command
// layer asks for sense. Recovery is the Command Block Reset and a stall clear of both bulk
// pipes. Devices that announce a completion interrupt are driven the same way: the interrupt
// endpoint is never opened.
//
// Rules:
// - The state method runs at IPL_USB or inside a polled command's transfers; it never sleeps.
// - While dying nothing is started and completions are ignored; umass_activate ended the
//   command in flight.
#include "dev/usb/umassvar.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/usb/usb_wire.h"

namespace {

constexpr uint8_t UR_CBI_ADSC = 0;

// Sends a command block (the caller's, or the reset block) as the ADSC request's data.
usbd_status umass_cbi_adsc(umass_softc* sc, void* buffer, int len, usb_xfer* xfer) {
    usb_fill_request(&sc->sc_req, UT_WRITE_CLASS_INTERFACE, UR_CBI_ADSC, 0, static_cast<uint16_t>(sc->sc_ifaceno),
                     static_cast<uint16_t>(len));
    return umass_setup_ctrl_transfer(sc, &sc->sc_req, buffer, static_cast<uint32_t>(len), 0, xfer);
}

void umass_cbi_reset(umass_softc* sc, int status) {
    if (sc->sc_dying) return;
    sc->transfer_state = TSTATE_CBI_RESET1;
    sc->transfer_status = status;
    // Command Block Reset: SEND DIAGNOSTIC with the self-test bit, padded with 0xff.
    sc->cbl[0] = 0x1d;
    sc->cbl[1] = 0x04;
    memset(&sc->cbl[2], 0xff, sizeof sc->cbl - 2);
    usb_fill_request(&sc->sc_req, UT_WRITE_CLASS_INTERFACE, UR_CBI_ADSC, 0, static_cast<uint16_t>(sc->sc_ifaceno),
                     sizeof sc->cbl);
    umass_ctrl_step(sc, &sc->sc_req, sc->cbl, sizeof sc->cbl, sc->transfer_xfer[XFER_CBI_RESET1]);
}

// The LUN is not carried on this wire.
void umass_cbi_transfer(umass_softc* sc, int, const void* cmd, int cmdlen, void* data, int datalen, int dir,
                        uint32_t timeout, umass_callback cb, void* priv) {
    sc->transfer_cb = cb;
    sc->transfer_priv = priv;
    sc->transfer_dir = dir;
    sc->transfer_data = data;
    sc->transfer_datalen = static_cast<uint32_t>(datalen < 0 ? 0 : datalen);
    sc->transfer_actlen = 0;
    sc->transfer_status = STATUS_CMD_OK;
    if (sc->sc_dying) {
        umass_finish(sc, datalen < 0 ? 0 : datalen, STATUS_WIRE_FAILED);
        return;
    }
    // The data phase runs through the one DMA buffer: a longer one is refused unsent.
    if (datalen < 0 || static_cast<uint32_t>(datalen) > UMASS_MAX_TRANSFER_SIZE || cmdlen <= 0 || cmdlen > 16) {
        umass_finish(sc, datalen < 0 ? 0 : datalen, STATUS_WIRE_FAILED);
        return;
    }
    sc->timeout = timeout + UMASS_TIMEOUT_EXTRA;
    sc->transfer_state = TSTATE_CBI_COMMAND;
    // The request copies the block when it starts, so the caller's may go away after.
    if (umass_cbi_adsc(sc, const_cast<void*>(cmd), cmdlen, sc->transfer_xfer[XFER_CBI_CB]) !=
        USBD_NORMAL_COMPLETION)
        umass_cbi_reset(sc, STATUS_WIRE_FAILED);
}

// At IPL_USB: every completion of a CBI transfer.
void umass_cbi_state(usb_xfer* xfer, void* priv, usbd_status err) {
    auto* sc = static_cast<umass_softc*>(priv);
    const char* name = sc->sc_dev.dev_name;
    if (sc->sc_dying) return;
    const int whole = static_cast<int>(sc->transfer_datalen);
    switch (sc->transfer_state) {
    case TSTATE_CBI_COMMAND:
        // A refused command block is the device's way of saying the command failed.
        if (err == USBD_STALLED) {
            umass_finish(sc, whole, STATUS_CMD_FAILED);
            return;
        }
        if (err != USBD_NORMAL_COMPLETION) break;
        sc->transfer_state = TSTATE_CBI_DATA;
        if (sc->transfer_dir != DIR_NONE) {
            if (umass_start_data(sc, sc->transfer_xfer[XFER_CBI_DATA]) != USBD_NORMAL_COMPLETION) break;
            return;
        }
        umass_finish(sc, 0, STATUS_CMD_UNKNOWN);
        return;
    case TSTATE_CBI_DATA:
        umass_data_done(sc, xfer, err);
        if (err == USBD_STALLED) {
            sc->transfer_state = TSTATE_CBI_DCLEAR;
            umass_clear_data_stall(sc, sc->transfer_xfer[XFER_CBI_DCLEAR]);
            return;
        }
        if (err != USBD_NORMAL_COMPLETION) break;
        umass_finish(sc, static_cast<int>(sc->transfer_datalen - sc->transfer_actlen), STATUS_CMD_UNKNOWN);
        return;
    case TSTATE_CBI_DCLEAR:
        if (err != USBD_NORMAL_COMPLETION) {
            printf("%s: CBI bulk-in/out stall clear failed, %s\n", name, usbd_errstr(err));
            break;
        }
        umass_finish(sc, whole, STATUS_CMD_FAILED);
        return;
    case TSTATE_CBI_RESET1:
        if (err != USBD_NORMAL_COMPLETION) printf("%s: CBI reset failed, %s\n", name, usbd_errstr(err));
        sc->transfer_state = TSTATE_CBI_RESET2;
        umass_clear_endpoint_stall(sc, UMASS_BULKIN, sc->transfer_xfer[XFER_CBI_RESET2]);
        return;
    case TSTATE_CBI_RESET2:
        if (err != USBD_NORMAL_COMPLETION) printf("%s: CBI bulk-in stall clear failed, %s\n", name, usbd_errstr(err));
        sc->transfer_state = TSTATE_CBI_RESET3;
        umass_clear_endpoint_stall(sc, UMASS_BULKOUT, sc->transfer_xfer[XFER_CBI_RESET3]);
        return;
    case TSTATE_CBI_RESET3:
        if (err != USBD_NORMAL_COMPLETION)
            printf("%s: CBI bulk-out stall clear failed, %s\n", name, usbd_errstr(err));
        sc->transfer_state = TSTATE_IDLE;
        if (sc->transfer_priv != nullptr) umass_finish(sc, whole, sc->transfer_status);
        return;
    default:
        panic("%s: Unknown state %d\n", name, sc->transfer_state);
        return;
    }
    umass_cbi_reset(sc, STATUS_WIRE_FAILED);
}

}  // namespace

constinit const umass_wire_methods umass_cbi_methods = {umass_cbi_transfer, umass_cbi_reset, umass_cbi_state};
