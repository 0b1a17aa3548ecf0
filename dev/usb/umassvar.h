// The USB mass-storage driver: the device record, the wire methods the command layers call,
// and the codes both sides share.
//
// Rules:
// - One command is in flight per device; the command layer's single opening guarantees it.
// - State methods run at IPL_USB (the controller's soft interrupt) or inside a synchronous
//   transfer of a polled command; they never sleep.
// - Once dying, transfer starts fail with USBD_IOERROR and state methods do nothing; the
//   command in flight at that moment was ended by umass_activate.
// - A Bulk-Only reset that times out means the device no longer answers even its default
//   pipe (it was pulled, or is dead): the recovery stops there, the command fails, and every
//   later command fails at once, so nothing waits on the device until its detach.
#pragma once

#include <cstdint>

#include "core/autoconf.h"
#include "dev/usb/usbdi.h"

// Wire protocols and their names.
enum : uint8_t { UMASS_WPROTO_UNSPEC = 0, UMASS_WPROTO_BBB = 1, UMASS_WPROTO_CBI = 2, UMASS_WPROTO_CBI_I = 3 };
// Command sets.
enum : uint8_t {
    UMASS_CPROTO_UNSPEC = 0, UMASS_CPROTO_SCSI = 1, UMASS_CPROTO_ATAPI = 2, UMASS_CPROTO_UFI = 3,
    UMASS_CPROTO_RBC = 4, UMASS_CPROTO_ISD_ATA = 5,
};
// Data direction.
enum : int { DIR_NONE = 0, DIR_IN = 1, DIR_OUT = 2 };
// Status handed to a command's completion.
enum : int { STATUS_CMD_OK = 0, STATUS_CMD_UNKNOWN = 1, STATUS_CMD_FAILED = 2, STATUS_WIRE_FAILED = 3 };
// Transfer states.
enum : int {
    TSTATE_IDLE = 0,
    TSTATE_BBB_COMMAND = 1, TSTATE_BBB_DATA = 2, TSTATE_BBB_DCLEAR = 3, TSTATE_BBB_STATUS1 = 4,
    TSTATE_BBB_SCLEAR = 5, TSTATE_BBB_STATUS2 = 6, TSTATE_BBB_RESET1 = 7, TSTATE_BBB_RESET2 = 8,
    TSTATE_BBB_RESET3 = 9,
    TSTATE_CBI_COMMAND = 10, TSTATE_CBI_DATA = 11, TSTATE_CBI_DCLEAR = 13, TSTATE_CBI_RESET1 = 15,
    TSTATE_CBI_RESET2 = 16, TSTATE_CBI_RESET3 = 17,
};
// Endpoint indices.
enum : int { UMASS_BULKIN = 0, UMASS_BULKOUT = 1, UMASS_INTRIN = 2, UMASS_NEP = 3 };
// Transfer roles (Bulk-Only).
enum : int {
    XFER_BBB_CBW = 0, XFER_BBB_DATA = 1, XFER_BBB_DCLEAR = 2, XFER_BBB_CSW1 = 3, XFER_BBB_CSW2 = 4,
    XFER_BBB_SCLEAR = 5, XFER_BBB_RESET1 = 6, XFER_BBB_RESET2 = 7, XFER_BBB_RESET3 = 8, XFER_NR = 9,
};
// Transfer roles (CBI); 2, 4 and 8 are not used.
enum : int {
    XFER_CBI_CB = 0, XFER_CBI_DATA = 1, XFER_CBI_DCLEAR = 3, XFER_CBI_RESET1 = 5, XFER_CBI_RESET2 = 6,
    XFER_CBI_RESET3 = 7,
};

// Quirk word.
enum : uint32_t {
    UMASS_QUIRK_RS_NO_CLEAR_UA = 0x2, UMASS_QUIRK_NO_START_STOP = 0x4, UMASS_QUIRK_FORCE_SHORT_INQUIRY = 0x8,
    UMASS_QUIRK_WRONG_CSWSIG = 0x10, UMASS_QUIRK_NO_MAX_LUN = 0x20,
};
// The peripheral quirk the adapter always adds for its channel.
constexpr uint32_t UMASS_PQUIRK_ALWAYS = 0x8000;

constexpr uint32_t UMASS_MAX_TRANSFER_SIZE = 65536;
constexpr uint32_t UMASS_TIMEOUT_EXTRA = 5000;     // ms added to a command's own timeout
constexpr uint32_t UMASS_FIRST_TAG = 42;

// The Bulk-Only command block wrapper and command status wrapper.
struct umass_bbb_cbw {
    uint8_t dCBWSignature[4];
    uint8_t dCBWTag[4];
    uint8_t dCBWDataTransferLength[4];
    uint8_t bCBWFlags;
    uint8_t bCBWLUN;
    uint8_t bCDBLength;
    uint8_t CBWCDB[16];
};
static_assert(sizeof(umass_bbb_cbw) == 31);
struct umass_bbb_csw {
    uint8_t dCSWSignature[4];
    uint8_t dCSWTag[4];
    uint8_t dCSWDataResidue[4];
    uint8_t bCSWStatus;
};
static_assert(sizeof(umass_bbb_csw) == 13);
constexpr uint32_t CBWSIGNATURE = 0x43425355, CSWSIGNATURE = 0x53425355, CSWSIGNATURE_USBU = 0x55425355;
constexpr uint8_t CBWFLAGS_IN = 0x80, CBWFLAGS_OUT = 0;
enum : uint8_t { CSWSTATUS_GOOD = 0, CSWSTATUS_FAILED = 1, CSWSTATUS_PHASE = 2 };

struct umass_softc;
struct scsipi_bustype;
using umass_callback = void (*)(umass_softc* sc, void* priv, int residue, int status);

struct umass_wire_methods {                 // slots in this order
    void (*transfer)(umass_softc* sc, int lun, const void* cmd, int cmdlen, void* data, int datalen,
                     int dir, uint32_t timeout, umass_callback cb, void* priv);
    void (*reset)(umass_softc* sc, int status);
    void (*state)(usb_xfer* xfer, void* priv, usbd_status err);
};

// The command layer's record; its first word is its child device.
struct umassbus_softc {
    device* sc_child;
};

struct umass_softc {                        // fields in this order
    device sc_dev;
    usb_device* sc_udev;
    usb_interface* sc_iface;
    int sc_ifaceno;
    uint8_t sc_epaddr[UMASS_NEP];
    usb_pipe* sc_pipe[UMASS_NEP];
    usb_device_request sc_req;
    const umass_wire_methods* sc_methods;
    uint8_t sc_wire;
    uint8_t sc_cmd;
    uint32_t sc_quirks;
    uint32_t sc_busquirks;
    umass_bbb_cbw cbw;
    umass_bbb_csw csw;
    uint8_t cbl[12];                        // the CBI reset command block
    usb_xfer* transfer_xfer[XFER_NR];
    void* data_buffer;
    int transfer_dir;
    void* transfer_data;
    uint32_t transfer_datalen;
    uint32_t transfer_actlen;
    umass_callback transfer_cb;
    void* transfer_priv;
    int transfer_status;
    int transfer_state;
    uint32_t timeout;                       // ms
    uint8_t maxlun;
    uint16_t sc_xfer_flags;                 // OR-ed into every bulk transfer (polling)
    char sc_dying;
    umassbus_softc* bus;
    char sc_gone;                           // the device stopped answering: commands fail unsent
    char sc_step_unsent;                    // the recovery step being reported never went out
    char sc_bulk_refused;                   // the last bulk start was refused with an error
};

extern cfdriver umass_cd;
extern const cfattach umass_ca;
int umass_match(device* parent, cfdata* match, void* aux);
void umass_attach(device* parent, device* self, void* aux);
int umass_detach(device* self, int flags);
int umass_activate(device* self, int act);

extern const umass_wire_methods umass_bbb_methods;
extern const umass_wire_methods umass_cbi_methods;

// What both transports share (umass.cc). Transfer starts answer USBD_IOERROR while dying;
// a start that already ran its completion counts as started.
usbd_status umass_setup_transfer(umass_softc* sc, usb_pipe* pipe, void* buffer, uint32_t len, uint16_t flags,
                                 usb_xfer* xfer);
usbd_status umass_setup_ctrl_transfer(umass_softc* sc, usb_device_request* req, void* buffer, uint32_t len,
                                      uint16_t flags, usb_xfer* xfer);
// One control step of a recovery sequence: a start that fails is handed to the state method
// as that step's error, so the sequence still reaches its end.
void umass_ctrl_step(umass_softc* sc, usb_device_request* req, void* buffer, uint32_t len, usb_xfer* xfer);
// Resets the pipe's toggle and sends CLEAR_FEATURE ENDPOINT_HALT as a control step.
void umass_clear_endpoint_stall(umass_softc* sc, int endpt, usb_xfer* xfer);
// The data phase of the current command (a direction other than none), on its bulk pipe:
// started (what goes out copied into the DMA buffer first, what comes in may be short),
// ended (its count, never beyond the request, and on success what came in handed to the
// caller), and the stall clear of its pipe.
usbd_status umass_start_data(umass_softc* sc, usb_xfer* xfer);
void umass_data_done(umass_softc* sc, usb_xfer* xfer, usbd_status err);
void umass_clear_data_stall(umass_softc* sc, usb_xfer* xfer);
// Ends the command: idle first (the callback may start the next), then the callback if any.
void umass_finish(umass_softc* sc, int residue, int status);
// The next Bulk-Only tag (a system-wide counter); tests read it.
uint32_t umass_next_tag();

// The SCSI and ATAPI adapter (umass_scsipi.cc).
int umass_scsi_attach(umass_softc* sc);
int umass_atapi_attach(umass_softc* sc);
extern const scsipi_bustype umass_atapi_bustype;
// The ISD-ATA bridge (umass_isdata.cc).
int umass_isdata_attach(umass_softc* sc);
