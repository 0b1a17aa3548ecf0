// The USB mass-storage device: match and attach with the quirk table, the bulk pipes and the
// Bulk-Only transport's state machine, activate and detach.
#include "dev/usb/umassvar.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/subr_autoconf.h"
#include "dev/usb/usb_wire.h"
#include "sys/errno.h"

namespace {

constexpr uint8_t UICLASS_MASS = 8;
constexpr uint8_t UR_BBB_RESET = 0xff, UR_BBB_GET_MAX_LUN = 0xfe;
// The wrapper's LUN field has four bits.
constexpr uint8_t UMASS_MAX_LUN = 15;

uint32_t get_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t next_tag = UMASS_FIRST_TAG;

struct umass_quirk {
    usb_devno devno;
    uint8_t wire;
    uint8_t cmd;
    uint8_t pad[2];
    uint32_t quirks;
    uint32_t busquirks;
    int32_t match;
    usbd_status (*init)(umass_softc* sc);
    void (*fixup)(umass_softc* sc);
};
static_assert(sizeof(umass_quirk) == 28);

// Puts the interface in its second alternate setting.
usbd_status umass_init_setalt(umass_softc* sc) { return usbd_set_interface(sc->sc_iface, 1); }

// A vendor request the device needs before it answers commands.
usbd_status umass_init_vendor_read(umass_softc* sc) {
    usb_device_request req;
    uint8_t answer[2];
    usb_fill_request(&req, UT_READ | UT_VENDOR | UT_DEVICE, 1, 0, static_cast<uint16_t>(sc->sc_ifaceno), 2);
    return usbd_do_request(sc->sc_udev, &req, answer);
}

void umass_fixup_rbc(umass_softc* sc) {
    if (usbd_get_interface_descriptor(sc->sc_iface)->bInterfaceSubClass == 0xff) sc->sc_cmd = UMASS_CPROTO_RBC;
}

// Older releases of this device speak plain CBI and need a peripheral quirk.
void umass_fixup_wire_by_release(umass_softc* sc) {
    uint16_t rel = usb_getw(usbd_get_device_descriptor(sc->sc_udev)->bcdDevice);
    sc->sc_wire = rel > 0x0127 ? UMASS_WPROTO_CBI_I : UMASS_WPROTO_CBI;
    if (rel <= 0x0128) sc->sc_busquirks |= 0x1000;
}

constexpr umass_quirk umass_quirks[] = {
    {{0x04cb, 0x0100}, 0, 0, {}, 0x4, 0x5000, 11, nullptr, nullptr},
    {{0x05ab, 0x081a}, 2, 2, {}, 0x4, 0x1000, 13, umass_init_setalt, nullptr},
    {{0x059b, 0x0001}, 0, 0, {}, 0, 0x1000, 11, nullptr, nullptr},
    {{0x059b, 0x0030}, 0, 0, {}, 0, 0x1000, 11, nullptr, nullptr},
    {{0x07af, 0x0006}, 2, 2, {}, 0, 0, 13, nullptr, nullptr},
    {{0x08ec, 0x0010}, 0, 0, {}, 0, 0x42040, 11, nullptr, nullptr},
    {{0x07b4, 0x0102}, 0, 0, {}, 0x10, 0, 11, nullptr, nullptr},
    {{0x07c4, 0x0103}, 0, 0, {}, 0, 0x40, 11, nullptr, nullptr},
    {{0x07c4, 0xb006}, 0, 0, {}, 0x24, 0x40, 11, nullptr, nullptr},
    {{0x04ce, 0x0002}, 0, 3, {}, 0, 0, 13, nullptr, nullptr},
    {{0x04e6, 0x0001}, 3, 2, {}, 0x4, 0x1000, 13, umass_init_vendor_read, nullptr},
    {{0x04e6, 0x0006}, 3, 2, {}, 0x4, 0x1000, 13, nullptr, nullptr},
    {{0x054c, 0x0032}, 0, 0, {}, 0x8, 0, 11, nullptr, umass_fixup_rbc},
    {{0x054c, 0xffff}, 0, 4, {}, 0, 0, 11, nullptr, umass_fixup_rbc},
    {{0x0644, 0x0000}, 0, 0, {}, 0, 0x40, 11, nullptr, nullptr},
    {{0x094f, 0x0101}, 3, 2, {}, 0x8, 0, 13, nullptr, nullptr},
    {{0x057b, 0x0000}, 0, 3, {}, 0x2, 0x40, 14, nullptr, umass_fixup_wire_by_release},
    {{0x0686, 0x4007}, 0, 0, {}, 0x24, 0, 11, nullptr, nullptr},
    {{0x0686, 0x4009}, 0, 0, {}, 0x24, 0, 11, nullptr, nullptr},
    {{0x0d7d, 0x0d7d}, 0, 0, {}, 0x24, 0, 11, nullptr, nullptr},
    {{0x0528, 0xa001}, 1, 5, {}, 0, 0, 13, nullptr, nullptr},
    {{0x05ab, 0x0031}, 1, 5, {}, 0, 0, 13, nullptr, nullptr},
    {{0x05ab, 0x0351}, 1, 5, {}, 0, 0, 13, nullptr, nullptr},
    {{0x05ab, 0x5701}, 1, 5, {}, 0, 0, 13, nullptr, nullptr},
    {{0x054c, 0x002b}, 1, 5, {}, 0, 0, 13, nullptr, nullptr},
};
static_assert(sizeof umass_quirks / sizeof umass_quirks[0] == 25);

const umass_quirk* umass_lookup(uint16_t vendor, uint16_t product) {
    return reinterpret_cast<const umass_quirk*>(
        usb_match_device(&umass_quirks[0].devno, sizeof umass_quirks / sizeof umass_quirks[0], sizeof(umass_quirk),
                         vendor, product));
}

const char* wire_name(uint8_t w) {
    switch (w) {
    case UMASS_WPROTO_BBB: return "Bulk-Only";
    case UMASS_WPROTO_CBI: return "CBI";
    case UMASS_WPROTO_CBI_I: return "CBI with CCI";
    default: return "unknown";
    }
}
const char* cmd_name(uint8_t c) {
    switch (c) {
    case UMASS_CPROTO_SCSI: return "SCSI";
    case UMASS_CPROTO_ATAPI: return "ATAPI";
    case UMASS_CPROTO_UFI: return "UFI";
    case UMASS_CPROTO_RBC: return "RBC";
    case UMASS_CPROTO_ISD_ATA: return "ISD-ATA";
    default: return "unknown";
    }
}

bool umass_xfers_busy(const umass_softc* sc) {
    spl_guard s(IPL_USB);
    for (const usb_xfer* x : sc->transfer_xfer)
        if (x != nullptr && x->state != USBD_XFER_IDLE) return true;
    return false;
}

// Takes every transfer record of the driver back from the bus: the bulk (and interrupt)
// ones by aborting the driver's pipes, the control ones, which run on the device's default
// pipe, by aborting that pipe. An abort completes the transfers it cancels, and a
// completion may start the next step of a recovery on the other pipe, so this goes round
// until none is left on a pipe.
void umass_abort_xfers(umass_softc* sc) {
    for (int round = 0; round < 8; ++round) {
        for (usb_pipe* p : sc->sc_pipe)
            if (p != nullptr) (void)usbd_abort_pipe(p);
        if (!umass_xfers_busy(sc)) return;
        if (sc->sc_udev->default_pipe != nullptr) (void)usbd_abort_pipe(sc->sc_udev->default_pipe);
        if (!umass_xfers_busy(sc)) return;
    }
    panic("%s: transfers still queued after their pipes were aborted\n", sc->sc_dev.dev_name);
}

// The records are freed only once no pipe holds them.
void umass_disco(umass_softc* sc) {
    umass_abort_xfers(sc);
    for (usb_xfer*& x : sc->transfer_xfer)
        if (x != nullptr) {
            (void)usbd_free_xfer(x);
            x = nullptr;
        }
    for (usb_pipe*& p : sc->sc_pipe)
        if (p != nullptr) {
            (void)usbd_close_pipe(p);
            p = nullptr;
        }
    sc->data_buffer = nullptr;
}

usbd_status umass_bbb_get_max_lun(umass_softc* sc, uint8_t* maxlun) {
    usb_device_request req;
    *maxlun = 0;
    usb_fill_request(&req, UT_READ_CLASS_INTERFACE, UR_BBB_GET_MAX_LUN, 0, static_cast<uint16_t>(sc->sc_ifaceno), 1);
    uint8_t answer = 0;
    usbd_status err = usbd_do_request(sc->sc_udev, &req, &answer);
    switch (err) {
    case USBD_NORMAL_COMPLETION:
        // A value the wrapper's LUN field cannot carry is no answer: one LUN.
        *maxlun = answer <= UMASS_MAX_LUN ? answer : 0;
        return USBD_NORMAL_COMPLETION;
    case USBD_SHORT_XFER:
    case USBD_STALLED:
        return USBD_NORMAL_COMPLETION;
    default:
        printf("%s: Get Max Lun failed: %s\n", sc->sc_dev.dev_name, usbd_errstr(err));
        return err;
    }
}

// ---- Bulk-Only

void umass_bbb_reset(umass_softc* sc, int status) {
    if (sc->sc_dying) return;
    sc->transfer_state = TSTATE_BBB_RESET1;
    sc->transfer_status = status;
    usb_fill_request(&sc->sc_req, UT_WRITE_CLASS_INTERFACE, UR_BBB_RESET, 0, static_cast<uint16_t>(sc->sc_ifaceno), 0);
    umass_ctrl_step(sc, &sc->sc_req, nullptr, 0, sc->transfer_xfer[XFER_BBB_RESET1]);
}

void umass_bbb_transfer(umass_softc* sc, int lun, const void* cmd, int cmdlen, void* data, int datalen, int dir,
                        uint32_t timeout, umass_callback cb, void* priv) {
    sc->transfer_cb = cb;
    sc->transfer_priv = priv;
    sc->transfer_dir = dir;
    sc->transfer_data = data;
    sc->transfer_datalen = static_cast<uint32_t>(datalen);
    sc->transfer_actlen = 0;
    sc->transfer_status = STATUS_CMD_OK;
    if (sc->sc_dying || sc->sc_gone) {
        umass_finish(sc, datalen, STATUS_WIRE_FAILED);
        return;
    }
    // The data phase runs through the one DMA buffer: a longer one is refused unsent.
    if (datalen < 0 || static_cast<uint32_t>(datalen) > UMASS_MAX_TRANSFER_SIZE || cmdlen < 0 || cmdlen > 16) {
        umass_finish(sc, datalen < 0 ? 0 : datalen, STATUS_WIRE_FAILED);
        return;
    }
    sc->timeout = timeout + UMASS_TIMEOUT_EXTRA;
    memset(&sc->cbw, 0, sizeof sc->cbw);
    put_le32(sc->cbw.dCBWSignature, CBWSIGNATURE);
    put_le32(sc->cbw.dCBWTag, next_tag++);
    put_le32(sc->cbw.dCBWDataTransferLength, static_cast<uint32_t>(datalen));
    sc->cbw.bCBWFlags = dir == DIR_IN ? CBWFLAGS_IN : CBWFLAGS_OUT;
    sc->cbw.bCBWLUN = static_cast<uint8_t>(lun);
    sc->cbw.bCDBLength = static_cast<uint8_t>(cmdlen);
    memcpy(sc->cbw.CBWCDB, cmd, static_cast<size_t>(cmdlen));
    sc->transfer_state = TSTATE_BBB_COMMAND;
    if (umass_setup_transfer(sc, sc->sc_pipe[UMASS_BULKOUT], &sc->cbw, sizeof sc->cbw, 0,
                             sc->transfer_xfer[XFER_BBB_CBW]) != USBD_NORMAL_COMPLETION)
        umass_bbb_reset(sc, STATUS_WIRE_FAILED);
}

// Reads the status wrapper; from the status-stall clear it is the second read.
void umass_bbb_read_csw(umass_softc* sc, bool second) {
    sc->transfer_state = second ? TSTATE_BBB_STATUS2 : TSTATE_BBB_STATUS1;
    if (umass_setup_transfer(sc, sc->sc_pipe[UMASS_BULKIN], &sc->csw, sizeof sc->csw, 0,
                             sc->transfer_xfer[second ? XFER_BBB_CSW2 : XFER_BBB_CSW1]) != USBD_NORMAL_COMPLETION)
        umass_bbb_reset(sc, STATUS_WIRE_FAILED);
}

// At IPL_USB: every completion of a Bulk-Only transfer.
void umass_bbb_state(usb_xfer* xfer, void* priv, usbd_status err) {
    auto* sc = static_cast<umass_softc*>(priv);
    const char* name = sc->sc_dev.dev_name;
    if (sc->sc_dying) return;
    switch (sc->transfer_state) {
    case TSTATE_BBB_COMMAND:
        if (err != USBD_NORMAL_COMPLETION) break;
        sc->transfer_state = TSTATE_BBB_DATA;
        if (sc->transfer_dir != DIR_NONE) {
            if (umass_start_data(sc, sc->transfer_xfer[XFER_BBB_DATA]) != USBD_NORMAL_COMPLETION) break;
            return;
        }
        umass_bbb_read_csw(sc, false);
        return;
    case TSTATE_BBB_DATA:
        if (sc->transfer_dir != DIR_NONE) {
            umass_data_done(sc, xfer, err);
            if (err == USBD_STALLED) {
                // The device sent these bytes before it stalled, and the residue will count
                // them as moved: they are the caller's data.
                if (sc->transfer_dir == DIR_IN && sc->transfer_actlen != 0)
                    memcpy(sc->transfer_data, sc->data_buffer, sc->transfer_actlen);
                sc->transfer_state = TSTATE_BBB_DCLEAR;
                umass_clear_data_stall(sc, sc->transfer_xfer[XFER_BBB_DCLEAR]);
                return;
            }
            if (err != USBD_NORMAL_COMPLETION) break;
        }
        umass_bbb_read_csw(sc, false);
        return;
    case TSTATE_BBB_DCLEAR:
        if (err != USBD_NORMAL_COMPLETION) break;
        umass_bbb_read_csw(sc, false);
        return;
    case TSTATE_BBB_SCLEAR:
        if (err != USBD_NORMAL_COMPLETION) break;
        umass_bbb_read_csw(sc, true);
        return;
    case TSTATE_BBB_STATUS1:
    case TSTATE_BBB_STATUS2: {
        if (err != USBD_NORMAL_COMPLETION) {
            if (sc->transfer_state == TSTATE_BBB_STATUS2) break;
            sc->transfer_state = TSTATE_BBB_SCLEAR;
            umass_clear_endpoint_stall(sc, UMASS_BULKIN, sc->transfer_xfer[XFER_BBB_SCLEAR]);
            return;
        }
        uint32_t sig = get_le32(sc->csw.dCSWSignature);
        if ((sc->sc_quirks & UMASS_QUIRK_WRONG_CSWSIG) && sig == CSWSIGNATURE_USBU) sig = CSWSIGNATURE;
        const uint32_t tag = get_le32(sc->csw.dCSWTag), want = get_le32(sc->cbw.dCBWTag);
        const uint32_t residue = get_le32(sc->csw.dCSWDataResidue);
        const uint8_t status = sc->csw.bCSWStatus;
        if (sig != CSWSIGNATURE) {
            printf("%s: Invalid CSW: sig 0x%08x should be 0x%08x\n", name, sig, CSWSIGNATURE);
            break;
        }
        if (tag != want) {
            printf("%s: Invalid CSW: tag %d should be %d\n", name, int(tag), int(want));
            break;
        }
        if (status > CSWSTATUS_PHASE) {
            printf("%s: Invalid CSW: status %d > %d\n", name, status, CSWSTATUS_PHASE);
            break;
        }
        if (status == CSWSTATUS_PHASE) {
            printf("%s: Phase Error, residue = %d\n", name, int(residue));
            break;
        }
        if (sc->transfer_actlen > sc->transfer_datalen)
            panic("%s: transferred %d bytes instead of %d bytes\n", name, int(sc->transfer_actlen),
                  int(sc->transfer_datalen));
        // The residue handed up covers bytes that never arrived even when the device says
        // otherwise, and never exceeds what was asked for.
        uint32_t resid = sc->transfer_datalen - sc->transfer_actlen;
        if (residue > resid) resid = residue < sc->transfer_datalen ? residue : sc->transfer_datalen;
        umass_finish(sc, static_cast<int>(resid), status == CSWSTATUS_FAILED ? STATUS_CMD_FAILED : STATUS_CMD_OK);
        return;
    }
    case TSTATE_BBB_RESET1:
        if (err != USBD_NORMAL_COMPLETION) printf("%s: BBB reset failed, %s\n", name, usbd_errstr(err));
        if (err == USBD_TIMEOUT ||
            (err == USBD_IOERROR && (!sc->sc_step_unsent || sc->sc_bulk_refused))) {
            // Not even the default pipe answers (a controller reports a device that is gone
            // as a time-out or, where it sees no answer on the wire at once, as an error), or
            // the controller refused both the command's transfer and the reset (it refuses
            // every transfer to a device that has left its port). A reset that alone could
            // not be sent says nothing of the device. The stall clears would fail as well,
            // and so would every retry of the command: the device is given up on.
            sc->sc_gone = 1;
            sc->transfer_state = TSTATE_IDLE;
            if (sc->transfer_priv != nullptr)
                umass_finish(sc, static_cast<int>(sc->transfer_datalen), STATUS_WIRE_FAILED);
            return;
        }
        sc->transfer_state = TSTATE_BBB_RESET2;
        umass_clear_endpoint_stall(sc, UMASS_BULKIN, sc->transfer_xfer[XFER_BBB_RESET2]);
        return;
    case TSTATE_BBB_RESET2:
        if (err != USBD_NORMAL_COMPLETION) printf("%s: BBB bulk-in clear stall failed, %s\n", name, usbd_errstr(err));
        sc->transfer_state = TSTATE_BBB_RESET3;
        umass_clear_endpoint_stall(sc, UMASS_BULKOUT, sc->transfer_xfer[XFER_BBB_RESET3]);
        return;
    case TSTATE_BBB_RESET3:
        if (err != USBD_NORMAL_COMPLETION)
            printf("%s: BBB bulk-out clear stall failed, %s\n", name, usbd_errstr(err));
        sc->transfer_state = TSTATE_IDLE;
        if (sc->transfer_priv != nullptr) umass_finish(sc, static_cast<int>(sc->transfer_datalen), sc->transfer_status);
        return;
    default:
        panic("%s: Unknown state %d\n", name, sc->transfer_state);
        return;
    }
    umass_bbb_reset(sc, STATUS_WIRE_FAILED);
}

}  // namespace

namespace {
// Hands a set-up transfer to the bus. One that has already run its completion (a polled
// bus may end it inside the start) was started, whatever its status.
usbd_status umass_start(usb_xfer* xfer) {
    usbd_status err = usbd_transfer(xfer);
    if (err == USBD_IN_PROGRESS || xfer->done) return USBD_NORMAL_COMPLETION;
    return err;
}
}  // namespace

// Starts one bulk transfer with the wire's state method as its completion.
usbd_status umass_setup_transfer(umass_softc* sc, usb_pipe* pipe, void* buffer, uint32_t len, uint16_t flags,
                                 usb_xfer* xfer) {
    if (sc->sc_dying) return USBD_IOERROR;
    usbd_setup_xfer(xfer, pipe, sc, buffer, len, static_cast<uint16_t>(flags | sc->sc_xfer_flags), sc->timeout,
                    sc->sc_methods->state);
    usbd_status err = umass_start(xfer);
    sc->sc_bulk_refused = err == USBD_IOERROR;
    return err;
}

usbd_status umass_setup_ctrl_transfer(umass_softc* sc, usb_device_request* req, void* buffer, uint32_t len,
                                      uint16_t flags, usb_xfer* xfer) {
    if (sc->sc_dying) return USBD_IOERROR;
    usbd_setup_default_xfer(xfer, sc->sc_udev, sc, sc->timeout, req, buffer, len,
                            static_cast<uint16_t>(flags | sc->sc_xfer_flags), sc->sc_methods->state);
    return umass_start(xfer);
}

// A control step of the recovery (reset request or stall clear) whose transfer cannot start
// is run through the state method as that step failing, so the sequence always reaches its
// end and reports.
void umass_ctrl_step(umass_softc* sc, usb_device_request* req, void* buffer, uint32_t len, usb_xfer* xfer) {
    usbd_status err = umass_setup_ctrl_transfer(sc, req, buffer, len, 0, xfer);
    if (err != USBD_NORMAL_COMPLETION && !sc->sc_dying) {
        sc->sc_step_unsent = 1;
        sc->sc_methods->state(xfer, sc, err);
        sc->sc_step_unsent = 0;
    }
}

usbd_status umass_start_data(umass_softc* sc, usb_xfer* xfer) {
    if (sc->transfer_dir == DIR_IN)
        return umass_setup_transfer(sc, sc->sc_pipe[UMASS_BULKIN], sc->data_buffer, sc->transfer_datalen,
                                    USBD_SHORT_XFER_OK | USBD_NO_COPY, xfer);
    memcpy(sc->data_buffer, sc->transfer_data, sc->transfer_datalen);
    return umass_setup_transfer(sc, sc->sc_pipe[UMASS_BULKOUT], sc->data_buffer, sc->transfer_datalen, USBD_NO_COPY,
                                xfer);
}

void umass_data_done(umass_softc* sc, usb_xfer* xfer, usbd_status err) {
    uint32_t actlen = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &actlen, nullptr);
    // A controller's count beyond the request is not data we asked for.
    sc->transfer_actlen = actlen < sc->transfer_datalen ? actlen : sc->transfer_datalen;
    if (err == USBD_NORMAL_COMPLETION && sc->transfer_dir == DIR_IN)
        memcpy(sc->transfer_data, sc->data_buffer, sc->transfer_actlen);
}

void umass_clear_data_stall(umass_softc* sc, usb_xfer* xfer) {
    umass_clear_endpoint_stall(sc, sc->transfer_dir == DIR_IN ? UMASS_BULKIN : UMASS_BULKOUT, xfer);
}

void umass_clear_endpoint_stall(umass_softc* sc, int endpt, usb_xfer* xfer) {
    if (sc->sc_dying) return;
    usbd_clear_endpoint_toggle(sc->sc_pipe[endpt]);
    usb_fill_request(&sc->sc_req, UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE, UF_ENDPOINT_HALT, sc->sc_epaddr[endpt], 0);
    umass_ctrl_step(sc, &sc->sc_req, nullptr, 0, xfer);
}

// Ends the command with the caller's callback; the state is idle first, so the callback may
// start the next command.
void umass_finish(umass_softc* sc, int residue, int status) {
    sc->transfer_state = TSTATE_IDLE;
    umass_callback cb = sc->transfer_cb;
    if (cb != nullptr) cb(sc, sc->transfer_priv, residue, status);
}

constinit const umass_wire_methods umass_bbb_methods = {umass_bbb_transfer, umass_bbb_reset, umass_bbb_state};

uint32_t umass_next_tag() { return next_tag; }

cfdriver umass_cd = {nullptr, "umass", DV_DULL, 0};
constinit const cfattach umass_ca = {
    .ca_devsize = sizeof(umass_softc), .ca_match = umass_match, .ca_attach = umass_attach,
    .ca_detach = umass_detach, .ca_activate = umass_activate,
};

int umass_match(device*, cfdata*, void* aux) {
    auto* uaa = static_cast<usb_attach_arg*>(aux);
    if (uaa->iface == nullptr) return UMATCH_NONE;
    if (const umass_quirk* q = umass_lookup(static_cast<uint16_t>(uaa->vendor), static_cast<uint16_t>(uaa->product)))
        return q->match;
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(uaa->iface);
    if (id == nullptr || id->bInterfaceClass != UICLASS_MASS) return UMATCH_NONE;
    if (id->bInterfaceSubClass < 1 || id->bInterfaceSubClass > 6) return UMATCH_IFACECLASS_IFACESUBCLASS;
    switch (id->bInterfaceProtocol) {
    case 0: case 1: case 2: case 0x50: return 5;
    default: return UMATCH_IFACECLASS_IFACESUBCLASS_IFACEPROTO;
    }
}

void umass_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<umass_softc*>(self);
    auto* uaa = static_cast<usb_attach_arg*>(aux);
    const char* name = sc->sc_dev.dev_name;
    printf("\n");
    sc->sc_udev = uaa->device;
    sc->sc_iface = uaa->iface;
    sc->sc_ifaceno = uaa->ifaceno;

    const umass_quirk* q = umass_lookup(static_cast<uint16_t>(uaa->vendor), static_cast<uint16_t>(uaa->product));
    if (q != nullptr) {
        sc->sc_wire = q->wire;
        sc->sc_cmd = q->cmd;
        sc->sc_quirks = q->quirks;
        sc->sc_busquirks = q->busquirks;
        if (q->fixup != nullptr) q->fixup(sc);
    }
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_iface);
    if (sc->sc_wire == UMASS_WPROTO_UNSPEC) {
        switch (id->bInterfaceProtocol) {
        case 0: sc->sc_wire = UMASS_WPROTO_CBI_I; break;
        case 1: sc->sc_wire = UMASS_WPROTO_CBI; break;
        case 2: case 0x50: sc->sc_wire = UMASS_WPROTO_BBB; break;
        default: return;
        }
    }
    // The interrupt endpoint is never used: CBI with completion interrupt is driven as CBI.
    if (sc->sc_wire == UMASS_WPROTO_CBI_I) sc->sc_wire = UMASS_WPROTO_CBI;
    if (sc->sc_cmd == UMASS_CPROTO_UNSPEC) {
        switch (id->bInterfaceSubClass) {
        case 1: sc->sc_cmd = UMASS_CPROTO_RBC; break;
        case 2: case 3: case 5: sc->sc_cmd = UMASS_CPROTO_ATAPI; break;
        case 4: sc->sc_cmd = UMASS_CPROTO_UFI; break;
        case 6: sc->sc_cmd = UMASS_CPROTO_SCSI; break;
        default: return;
        }
    }

    auto* devinfo = static_cast<char*>(malloc(USB_DEVINFO_SIZE, M_TEMP, 0));
    usbd_devinfo(sc->sc_udev, 0, devinfo);
    printf("%s: %s\n", name, devinfo);
    free(devinfo, M_TEMP);
    printf("%s: using %s over %s\n", name, cmd_name(sc->sc_cmd), wire_name(sc->sc_wire));

    for (uint8_t i = 0; i < id->bNumEndpoints; ++i) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, i);
        if (ed == nullptr) {
            printf("%s: could not read endpoint descriptor\n", name);
            return;
        }
        if (ue_get_xfertype(ed->bmAttributes) != UE_BULK) continue;
        sc->sc_epaddr[ue_is_in(ed->bEndpointAddress) ? UMASS_BULKIN : UMASS_BULKOUT] = ed->bEndpointAddress;
    }
    if (sc->sc_epaddr[UMASS_BULKIN] == 0 || sc->sc_epaddr[UMASS_BULKOUT] == 0) return;

    if (sc->sc_wire == UMASS_WPROTO_BBB && !(sc->sc_quirks & UMASS_QUIRK_NO_MAX_LUN)) {
        usbd_status err = umass_bbb_get_max_lun(sc, &sc->maxlun);
        if (err != USBD_NORMAL_COMPLETION) {
            printf("%s: unable to get Max Lun: %s\n", name, usbd_errstr(err));
            return;
        }
    } else {
        sc->maxlun = 0;
    }

    bool ok = usbd_open_pipe(sc->sc_iface, sc->sc_epaddr[UMASS_BULKOUT], USBD_EXCLUSIVE_USE,
                             &sc->sc_pipe[UMASS_BULKOUT]) == USBD_NORMAL_COMPLETION &&
              usbd_open_pipe(sc->sc_iface, sc->sc_epaddr[UMASS_BULKIN], USBD_EXCLUSIVE_USE,
                             &sc->sc_pipe[UMASS_BULKIN]) == USBD_NORMAL_COMPLETION;
    for (int i = 0; ok && i < XFER_NR; ++i) {
        sc->transfer_xfer[i] = usbd_alloc_xfer(sc->sc_udev);
        ok = sc->transfer_xfer[i] != nullptr;
    }
    if (ok) {
        sc->data_buffer = usbd_alloc_buffer(sc->transfer_xfer[XFER_BBB_DATA], UMASS_MAX_TRANSFER_SIZE);
        ok = sc->data_buffer != nullptr;
    }
    if (ok) {
        sc->sc_methods = sc->sc_wire == UMASS_WPROTO_BBB ? &umass_bbb_methods : &umass_cbi_methods;
    }
    if (ok && q != nullptr && q->init != nullptr) ok = q->init(sc) == USBD_NORMAL_COMPLETION;
    if (!ok) {
        umass_disco(sc);
        return;
    }

    int error;
    switch (sc->sc_cmd) {
    case UMASS_CPROTO_SCSI:
    case UMASS_CPROTO_RBC:
        error = umass_scsi_attach(sc);
        break;
    case UMASS_CPROTO_ATAPI:
    case UMASS_CPROTO_UFI:
        error = umass_atapi_attach(sc);
        break;
    case UMASS_CPROTO_ISD_ATA:
        error = umass_isdata_attach(sc);
        break;
    default:
        printf("%s: command protocol=0x%x not supported\n", name, sc->sc_cmd);
        umass_disco(sc);
        return;
    }
    if (error != 0) {
        printf("%s: bus attach failed\n", name);
        umass_disco(sc);
        return;
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, &sc->sc_dev);
}

int umass_activate(device* self, int act) {
    auto* sc = reinterpret_cast<umass_softc*>(self);
    switch (act) {
    case DVACT_ACTIVATE:
        return EOPNOTSUPP;
    case DVACT_DEACTIVATE: {
        spl_guard s(IPL_USB);
        sc->sc_dying = 1;
        // The wire layer ignores completions from now on: the command in flight is ended
        // here, once, so its waiter (and the child's detach) is not left asleep.
        if (sc->transfer_state != TSTATE_IDLE) umass_finish(sc, static_cast<int>(sc->transfer_datalen), STATUS_WIRE_FAILED);
        if (sc->bus != nullptr && sc->bus->sc_child != nullptr) (void)config_deactivate(sc->bus->sc_child);
        return 0;
    }
    default:
        return 0;
    }
}

int umass_detach(device* self, int flags) {
    auto* sc = reinterpret_cast<umass_softc*>(self);
    umass_abort_xfers(sc);
    if (sc->bus != nullptr) {
        int rv = sc->bus->sc_child != nullptr ? config_detach(sc->bus->sc_child, flags) : 0;
        if (rv != 0) return rv;
        free(sc->bus, M_DEVBUF);
        sc->bus = nullptr;
    }
    umass_disco(sc);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, &sc->sc_dev);
    return 0;
}
