// The uhci driver's records: the software wrappers of descriptors and queue heads, the 128
// virtual frames, the per-pipe and per-transfer parts that follow the core's records, and
// the controller; with the driver's entry points (uhci.cc set-up, pools and bus methods;
// uhci_xfer.cc transfers and schedule lists; uhci_root.cc the root hub; uhci_intr.cc
// interrupts, completion, timeouts and aborts).
//
// Rules:
// - Schedule lists, the active-transfer list and the pools change at IPL_USB, while the
//   controller keeps running: an element is complete before anything points at it, and it
//   is freed only once the controller can no longer reach it.
// - Register sequences the controller's own interrupt must not split (start, stop, power
//   events) run at IPL_BIO; uhci_intr runs there and only acknowledges and schedules.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/callout.h"
#include "core/hooks.h"
#include "core/lib/queue.h"
#include "dev/usb/uhcireg.h"
#include "dev/usb/usbdivar.h"

struct uhci_soft_qh;
struct uhci_softc;

// A descriptor in its 32-byte pool slot: what the controller reads, then the software link.
struct uhci_soft_td {
    uhci_td td;
    union {                                // the next descriptor, or the frame's queue head
        uhci_soft_td* std;
        uhci_soft_qh* sqh;
    } link;
    uint32_t physaddr;                     // the device address of td
};
static_assert(sizeof(uhci_soft_td) <= 32);
constexpr uint32_t UHCI_STD_SIZE = 32;
constexpr int UHCI_STD_CHUNK = 4096 / UHCI_STD_SIZE;   // slots a pool block holds

struct uhci_soft_qh {
    uhci_qh qh;
    uhci_soft_qh* hlink;                   // the next queue head
    uhci_soft_td* elink;                   // the first descriptor
    uint32_t physaddr;
    int pos;                               // the virtual frame of an interrupt queue head
};
static_assert(sizeof(uhci_soft_qh) <= 32);
constexpr uint32_t UHCI_SQH_SIZE = 32;
constexpr int UHCI_SQH_CHUNK = 4096 / UHCI_SQH_SIZE;

// One of the 128 frames the schedule repeats: its isochronous descriptors from htd to etd,
// then its interrupt queue heads from hqh to eqh, the last linked to the control lists.
struct uhci_vframe {
    uhci_soft_td* htd;
    uhci_soft_td* etd;
    uhci_soft_qh* hqh;
    uhci_soft_qh* eqh;
    unsigned bandwidth;                    // interrupt queue heads placed here
};

// What a started transfer put into the schedule, on the controller's active list.
struct uhci_intr_info {
    uhci_softc* sc;
    usb_xfer* xfer;
    uhci_soft_td* stdstart;                // none: nothing of it is in the schedule
    uhci_soft_td* stdend;
    list_link<uhci_intr_info> list;
};
using uhci_intr_list = tailq_head<uhci_intr_info, &uhci_intr_info::list>;

struct uhci_xfer {
    usb_xfer xfer;
    uhci_intr_info iinfo;
    int curframe;                          // an isochronous transfer's first frame
};

struct uhci_pipe {
    usb_pipe pipe;
    int nexttoggle;                        // the data toggle of the next packet
    int aborting;
    union {
        struct {                           // control
            uhci_soft_qh* sqh;
            usb_dma reqdma;                // the 8-byte request
            uhci_soft_td* setup;
            uhci_soft_td* stat;
            uint32_t length;
        } ctl;
        struct {                           // interrupt
            int npoll;
            uhci_soft_qh** qhs;
        } intr;
        struct {                           // bulk
            uhci_soft_qh* sqh;
            uint32_t length;
            int isread;
        } bulk;
        struct {                           // isochronous
            uhci_soft_td** stds;           // one per virtual frame
            int next;                      // the next frame to fill; -1 before the first
            int inuse;                     // frames holding data
        } iso;
    } u;
};

// The controller. The pools' free lists link their slots through the software links.
struct uhci_softc {
    usb_bus sc_bus;                        // first: the core reaches the controller through it
    bus_space_tag iot;
    bus_space_handle ioh;
    bus_size_t sc_size;

    uint32_t* sc_pframes;                  // the frame list's kernel address
    usb_dma sc_dma;                        // and its DMA memory
    uhci_vframe sc_vframes[UHCI_VFRAMELIST_COUNT];

    uhci_soft_qh* sc_lctl_start;           // low-speed control list
    uhci_soft_qh* sc_lctl_end;
    uhci_soft_qh* sc_hctl_start;           // full-speed control list
    uhci_soft_qh* sc_hctl_end;
    uhci_soft_qh* sc_bulk_start;
    uhci_soft_qh* sc_bulk_end;
    uhci_soft_qh* sc_last_qh;              // terminates the schedule, or loops back

    uhci_soft_td* sc_freetds;
    uhci_soft_qh* sc_freeqhs;
    list_head<usb_xfer, &usb_xfer::next> sc_free_xfers;

    int sc_loops;                          // bulk queue heads linked: the reclamation loop
    uint8_t sc_addr;                       // the root hub's address
    uint8_t sc_conf;                       // and configuration
    uint8_t sc_saved_sof;                  // kept over a suspend
    uint16_t sc_saved_frnum;
    uint8_t sc_softwake;                   // an abort sleeps until the soft interrupt ran
    uint8_t sc_isreset;                    // a root port was reset: reported until cleared
    int sc_suspend;                        // PWR_RESUME while running, else the event
    uint8_t sc_dying;                      // the controller halted itself

    uhci_intr_list sc_intrhead;            // active transfers, newest first

    int sc_ival;                           // root hub status poll, in ticks
    usb_xfer* sc_intr_xfer;                // the root hub's status-change transfer
    callout sc_poll_handle;

    char sc_vendor[16];
    uint16_t sc_id_vendor;                 // the PCI vendor, for the root hub's descriptor
    powerhook* sc_powerhook;
    hook_entry* sc_shutdownhook;
    device* sc_child;                      // the usb bus device
};

inline uint16_t UREAD2(const uhci_softc* sc, uint32_t r) { return bus_space_read_2(sc->iot, sc->ioh, r); }
inline uint32_t UREAD4(const uhci_softc* sc, uint32_t r) { return bus_space_read_4(sc->iot, sc->ioh, r); }
inline uint8_t UREAD1(const uhci_softc* sc, uint32_t r) { return bus_space_read_1(sc->iot, sc->ioh, r); }
inline void UWRITE1(uhci_softc* sc, uint32_t r, uint8_t v) { bus_space_write_1(sc->iot, sc->ioh, r, v); }
inline void UWRITE2(uhci_softc* sc, uint32_t r, uint16_t v) { bus_space_write_2(sc->iot, sc->ioh, r, v); }
inline void UWRITE4(uhci_softc* sc, uint32_t r, uint32_t v) { bus_space_write_4(sc->iot, sc->ioh, r, v); }
inline void UHCICMD(uhci_softc* sc, uint16_t cmd) { UWRITE2(sc, UHCI_CMD, cmd); }

inline uhci_softc* uhci_bus2sc(usb_bus* bus) { return reinterpret_cast<uhci_softc*>(bus); }
inline uhci_softc* uhci_xfer2sc(usb_xfer* x) { return uhci_bus2sc(x->pipe->device->bus); }
inline uhci_pipe* uhci_pipe_of(usb_pipe* p) { return reinterpret_cast<uhci_pipe*>(p); }
inline uhci_xfer* uhci_xfer_of(usb_xfer* x) { return reinterpret_cast<uhci_xfer*>(x); }

// ---- set-up, power, pools and bus methods (uhci.cc)
// In process context (attach).
[[nodiscard]] usbd_status uhci_init(uhci_softc* sc);
void uhci_reset(uhci_softc* sc);
[[nodiscard]] usbd_status uhci_run(uhci_softc* sc, int run);
void uhci_globalreset(uhci_softc* sc);
void uhci_power(int why, void* v);
void uhci_shutdown(void* v);
int uhci_activate(device* self, int act);
int uhci_detach(uhci_softc* sc, int flags);

// At IPL_USB, or in process context before the controller runs.
uhci_soft_td* uhci_alloc_std(uhci_softc* sc);
// n descriptors linked through their software links, hardware words not cleared (the
// caller fills them all); none, and nothing taken, when the pool cannot grow.
uhci_soft_td* uhci_alloc_std_run(uhci_softc* sc, uint32_t n);
void uhci_free_std(uhci_softc* sc, uhci_soft_td* std);
void uhci_free_std_chain(uhci_softc* sc, uhci_soft_td* std, uhci_soft_td* stdend);
uhci_soft_qh* uhci_alloc_sqh(uhci_softc* sc);
void uhci_free_sqh(uhci_softc* sc, uhci_soft_qh* sqh);

extern const usb_bus_methods uhci_bus_methods;

// ---- transfers and schedule lists (uhci_xfer.cc)
usbd_status uhci_open(usb_pipe* pipe);
[[nodiscard]] usbd_status uhci_alloc_std_chain(uhci_pipe* upipe, uhci_softc* sc, uint32_t len, int rd,
                                               uint16_t flags, usb_dma* dma, uhci_soft_td** sp,
                                               uhci_soft_td** ep);
void uhci_add_ls_ctrl(uhci_softc* sc, uhci_soft_qh* sqh);
void uhci_add_hs_ctrl(uhci_softc* sc, uhci_soft_qh* sqh);
void uhci_add_bulk(uhci_softc* sc, uhci_soft_qh* sqh);
void uhci_remove_ls_ctrl(uhci_softc* sc, uhci_soft_qh* sqh);
void uhci_remove_hs_ctrl(uhci_softc* sc, uhci_soft_qh* sqh);
void uhci_remove_bulk(uhci_softc* sc, uhci_soft_qh* sqh);
void uhci_add_intr(uhci_softc* sc, uhci_soft_qh* sqh);
void uhci_remove_intr(uhci_softc* sc, uhci_soft_qh* sqh);
void uhci_add_loop(uhci_softc* sc);
void uhci_rem_loop(uhci_softc* sc);
void uhci_noop(usb_pipe* pipe);
// The transfer method of every pipe but the isochronous ones: queue the transfer, and start
// the queue's head when the pipe was idle.
usbd_status uhci_queue_transfer(usb_xfer* xfer);

extern const usb_pipe_methods uhci_device_ctrl_methods, uhci_device_intr_methods, uhci_device_bulk_methods,
    uhci_device_isoc_methods;

// ---- the root hub (uhci_root.cc)
extern const usb_pipe_methods uhci_root_ctrl_methods, uhci_root_intr_methods;
void uhci_poll_hub(void* addr);
int uhci_str(usb_string_descriptor* p, int l, const char* s);

// ---- interrupts, completion, timeouts and aborts (uhci_intr.cc)
int uhci_intr(void* arg);                  // at IPL_BIO
int uhci_intr1(uhci_softc* sc);
void uhci_softintr(void* bus);             // at IPL_USB
void uhci_poll(usb_bus* bus);
void uhci_check_intr(uhci_softc* sc, uhci_intr_info* ii);
void uhci_idone(uhci_intr_info* ii);
void uhci_waitintr(uhci_softc* sc, usb_xfer* xfer);
void uhci_timeout(void* addr);
void uhci_timeout_task(void* addr);
// In process context (it sleeps), unless the controller is dying.
void uhci_abort_xfer(usb_xfer* xfer, usbd_status status);
// Puts a started transfer's record on the active list and arms its timeout. At IPL_USB.
void uhci_activate_xfer(uhci_softc* sc, uhci_intr_info* ii, bool timeout);
// Takes a record off the active list, when it is on it. At IPL_USB.
void uhci_del_intr_info(uhci_intr_info* ii);
