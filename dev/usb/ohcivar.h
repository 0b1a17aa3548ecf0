// The OHCI host controller driver: its software descriptors, pipes, transfers and the
// controller record, and the entry points its front ends and tests call.
//
// Rules:
// - Register sequences of initialisation and power events run during autoconfiguration or
//   at IPL_BIO; the interrupt routine runs at IPL_BIO and hands the done queue to the soft
//   interrupt under that level.
// - Pools, hashes, the schedule and the pending done lists' consumer run at IPL_USB.
// - The controller may read the communication area, the interrupt tree and every linked
//   endpoint descriptor at any moment: a descriptor is complete before anything points at it,
//   and an endpoint's tail pointer moves only past complete descriptors.
// - A transfer's controller pointer names its first descriptor not yet freed (none before it
//   started and after it ended); an abort walks from there.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/callout.h"
#include "core/time.h"
#include "dev/usb/ohcireg.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdivar.h"

struct powerhook;
struct hook_entry;

struct ohci_soft_ed {
    ohci_ed ed;                            // what the controller reads
    ohci_soft_ed* next;                    // next on the list / tree chain, or on the free list
    uint32_t physaddr;
};
constexpr uint32_t OHCI_SED_SIZE = 32;     // slot size, 128 per block
constexpr uint32_t OHCI_SED_CHUNK = 128;
static_assert(sizeof(ohci_soft_ed) <= OHCI_SED_SIZE);

enum : uint16_t {
    OHCI_CALL_DONE = 0x1,                  // complete the transfer when this one is done
    OHCI_ADD_LEN = 0x2,                    // count its bytes in the actual length
    // Retired by the controller but not yet seen on the done queue when its transfer was
    // aborted: it has no owner and is freed when the done queue brings it back.
    OHCI_ORPHAN = 0x4,
};

struct ohci_soft_td {
    ohci_td td;
    ohci_soft_td* nexttd;                  // next of the chain, or on the free list
    ohci_soft_td* dnext;                   // on a pending done list
    uint32_t physaddr;
    ohci_soft_td* hnext;                   // hash bucket link
    usb_xfer* xfer;                        // owner, or none
    uint16_t len;
    uint16_t flags;                        // OHCI_CALL_DONE, OHCI_ADD_LEN
};
constexpr uint32_t OHCI_STD_SIZE = 48;     // slot size, 128 per block
constexpr uint32_t OHCI_STD_CHUNK = 128;
static_assert(sizeof(ohci_soft_td) <= OHCI_STD_SIZE);

struct ohci_soft_itd {
    ohci_itd itd;
    ohci_soft_itd* nextitd;
    ohci_soft_itd* dnext;
    uint32_t physaddr;
    ohci_soft_itd* hnext;
    usb_xfer* xfer;
    uint16_t flags;                        // OHCI_CALL_DONE: the transfer's last
};
constexpr uint32_t OHCI_SITD_SIZE = 64;    // slot size, 64 per block
constexpr uint32_t OHCI_SITD_CHUNK = 64;
static_assert(sizeof(ohci_soft_itd) <= OHCI_SITD_SIZE);

constexpr int OHCI_HASH_SIZE = 128;
constexpr uint32_t ohci_hash(uint32_t a) { return (a >> 4) % OHCI_HASH_SIZE; }

struct ohci_pipe {
    usb_pipe pipe;                         // first: the core's part
    ohci_soft_ed* sed;
    union {
        ohci_soft_td* td;
        ohci_soft_itd* itd;
    } tail;                                // never executed by the controller
    union {
        struct {
            usb_dma reqdma;                // 8 bytes for the SETUP packet
            uint32_t length;
        } ctl;
        struct {
            int nslots;                    // interrupt-table slots covered
            int pos;                       // tree node
        } intr;
        struct {
            uint32_t length;
            int isread;
        } bulk;
        struct {
            int next;                      // frame of the next transfer; -1 before the first
            int inuse;                     // frames queued
        } iso;
    } u;
};

struct ohci_xfer {
    usb_xfer xfer;                         // first: the core's part
    uint32_t tmo_left;                     // ms of the timeout after the slice now armed
};

struct ohci_softc {
    usb_bus sc_bus;                        // first: the device header and the bus
    bus_space_tag iot;
    bus_space_handle ioh;
    bus_size_t sc_size;

    usb_dma sc_hccadma;
    ohci_hcca* sc_hcca;
    ohci_soft_ed* sc_eds[OHCI_NO_EDS];     // the interrupt tree, node 0 the root
    uint32_t sc_bws[OHCI_NO_INTRS];        // endpoints per interrupt-table slot
    uint32_t sc_eintrs;                    // enabled interrupt causes

    ohci_soft_ed* sc_isoc_head;
    ohci_soft_ed* sc_ctrl_head;
    ohci_soft_ed* sc_bulk_head;

    ohci_soft_td* sc_hash_tds[OHCI_HASH_SIZE];
    ohci_soft_itd* sc_hash_itds[OHCI_HASH_SIZE];

    int sc_noport;                         // root ports, at most OHCI_MAX_PORTS
    uint8_t sc_addr;                       // root hub address
    uint8_t sc_conf;                       // root hub configuration
    uint8_t sc_softwake;                   // an abort waits for the next soft interrupt

    ohci_soft_ed* sc_freeeds;
    ohci_soft_td* sc_freetds;
    ohci_soft_itd* sc_freeitds;
    usb_xfer_queue sc_free_xfers;
    int sc_ntds;                           // general descriptors ever made (bounds done walks)
    int sc_nitds;

    usb_xfer* sc_intrxfer;                 // the root hub's interrupt transfer

    // Retired descriptors, oldest first, handed from the interrupt to the soft interrupt.
    ohci_soft_td* sc_sdone;
    ohci_soft_td* sc_sdone_tail;
    ohci_soft_itd* sc_sidone;
    ohci_soft_itd* sc_sidone_tail;

    char sc_vendor[16];
    int sc_id_vendor;

    powerhook* sc_powerhook;
    hook_entry* sc_shutdownhook;
    uint32_t sc_control;                   // saved over a suspend; 0 none
    uint32_t sc_intre;

    unsigned sc_overrun_cnt;
    timeval sc_overrun_ntc;
    timeval sc_lost_ntc;                   // rate limit of the lost done-queue message

    callout sc_tmo_rhsc;                   // re-enables the status-change interrupt
    device* sc_child;                      // the usb bus device
    uint8_t sc_dying;
};

// Register access.
inline uint32_t ohci_read(ohci_softc* sc, uint32_t reg) { return bus_space_read_4(sc->iot, sc->ioh, reg); }
inline void ohci_write(ohci_softc* sc, uint32_t reg, uint32_t v) { bus_space_write_4(sc->iot, sc->ioh, reg, v); }

// Orders the stores to descriptors before what hands them to the controller.
inline void ohci_publish() { __asm__ volatile("" ::: "memory"); }

// ---- set-up, power, bus methods (ohci.cc)
[[nodiscard]] usbd_status ohci_init(ohci_softc* sc);
void ohci_power(int why, void* arg);
void ohci_shutdown(void* arg);
int ohci_activate(device* self, int act);
int ohci_detach(ohci_softc* sc, int flags);
extern const usb_bus_methods ohci_bus_methods;

// Pools and the done-queue hashes; the general and isochronous ones at IPL_USB.
ohci_soft_ed* ohci_alloc_sed(ohci_softc* sc);
void ohci_free_sed(ohci_softc* sc, ohci_soft_ed* sed);
ohci_soft_td* ohci_alloc_std(ohci_softc* sc);
void ohci_free_std(ohci_softc* sc, ohci_soft_td* std);
ohci_soft_itd* ohci_alloc_sitd(ohci_softc* sc);
void ohci_free_sitd(ohci_softc* sc, ohci_soft_itd* sitd);
void ohci_hash_add_td(ohci_softc* sc, ohci_soft_td* std);
void ohci_hash_rem_td(ohci_softc* sc, ohci_soft_td* std);
ohci_soft_td* ohci_hash_find_td(ohci_softc* sc, uint32_t a);
void ohci_hash_add_itd(ohci_softc* sc, ohci_soft_itd* sitd);
void ohci_hash_rem_itd(ohci_softc* sc, ohci_soft_itd* sitd);
ohci_soft_itd* ohci_hash_find_itd(ohci_softc* sc, uint32_t a);

// ---- transfers and endpoint lists (ohci_xfer.cc)
usbd_status ohci_open(usb_pipe* pipe);
void ohci_add_ed(ohci_soft_ed* sed, ohci_soft_ed* head);
void ohci_rem_ed(ohci_soft_ed* sed, ohci_soft_ed* head);
[[nodiscard]] usbd_status ohci_alloc_std_chain(ohci_pipe* opipe, ohci_softc* sc, uint32_t alen, int rd,
                                               usb_xfer* xfer, ohci_soft_td* sp, ohci_soft_td** ep);
void ohci_free_std_chain(ohci_softc* sc, ohci_soft_td* std, ohci_soft_td* stop);
[[nodiscard]] usbd_status ohci_setintr(ohci_softc* sc, ohci_pipe* opipe, int ival);
extern const usb_pipe_methods ohci_device_ctrl_methods, ohci_device_intr_methods, ohci_device_bulk_methods,
    ohci_device_isoc_methods;

// ---- root hub (ohci_roothub.cc)
extern const usb_pipe_methods ohci_root_ctrl_methods, ohci_root_intr_methods;
void ohci_rhsc(ohci_softc* sc, usb_xfer* xfer);
void ohci_rhsc_able(ohci_softc* sc, int on);
void ohci_rhsc_enable(void* arg);

// ---- interrupt, done queue, completion and abort (ohci_intr.cc)
int ohci_intr(void* arg);
int ohci_intr1(ohci_softc* sc);
void ohci_add_done(ohci_softc* sc, uint32_t done);
void ohci_softintr(void* bus);
void ohci_poll(usb_bus* bus);
void ohci_waitintr(ohci_softc* sc, usb_xfer* xfer);
void ohci_timeout(void* arg);
void ohci_timeout_task(void* arg);
void ohci_abort_xfer(usb_xfer* xfer, usbd_status status);
void ohci_arm_timeout_slice(usb_xfer* xfer);       // at IPL_USB or with the timeout stopped
// A timeout is armed in slices of this many ms; between them the device's root port is
// looked at, so a transfer to a device that was pulled ends soon after, not at its full time.
constexpr uint32_t OHCI_TIMEOUT_SLICE = 1000;
// The device, or the hub it hangs behind, left its root port: the port has no connection or
// a connection change the exploration thread has not handled. Such a device answers nothing.
bool ohci_device_unplugged(ohci_softc* sc, const usb_device* dev);
// The controller's frame number (what it wrote into the communication area at its last SOF).
uint16_t ohci_frame(const ohci_softc* sc);
// Process context or a polled bus: waits until the controller has begun two frames since
// frame `start` (read after the endpoint was skipped or unlinked), so that a frame that read
// the endpoint before is over, and until `current_reg` (a list's current-endpoint register,
// 0: none) no longer names `edphys`. A controller that is not operational is not waited for;
// one whose frames stand still (the machine running it may stall for seconds) at most
// OHCI_SOF_WAITS sleeps of a millisecond or more.
void ohci_wait_frames(ohci_softc* sc, uint16_t start, uint32_t current_reg = 0, uint32_t edphys = 0);
constexpr int OHCI_SOF_WAITS = 500;

inline ohci_softc* ohci_bus2sc(usb_bus* bus) { return reinterpret_cast<ohci_softc*>(bus); }
inline ohci_softc* ohci_xfer2sc(usb_xfer* xfer) { return ohci_bus2sc(xfer->pipe->device->bus); }
inline ohci_pipe* ohci_xfer2pipe(usb_xfer* xfer) { return reinterpret_cast<ohci_pipe*>(xfer->pipe); }
