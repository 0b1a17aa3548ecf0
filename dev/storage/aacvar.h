// The Adaptec AAC-family RAID controller core: FIBs posted through queue 2 of a common area
// shared with the controller and answered through queue 4, synchronous set-up commands
// through a mailbox, and the containers as "ld" children.
//
// Rules:
// - The queues, the free, run and completed lists and the waiter list are used at IPL_BIO.
// - What the controller hands back is checked before use: a queue index above its entry
//   count is reported and the queue treated as empty; a response must name a FIB of the
//   block area whose block is with the controller, else it is reported and dropped.
// - A block whose command went unanswered (a poll that timed out, or the 5-s sweep after
//   60 s) stays off the free list until its response comes; it is then freed without its
//   handler.
// - The interrupt routine claims nothing until the controller is online.
// - A child that finds no free block waits on the controller's waiter list; it is run (at
//   IPL_BIO) when a block is freed.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "arch/i386/intr.h"
#include "core/callout.h"
#include "core/subr_autoconf.h"
#include "dev/ld/ldvar.h"
#include "dev/storage/aacreg.h"

struct aac_softc;
struct aac_ccb;
using aac_handler = void (*)(aac_ccb* ac);

enum : int {
    AAC_CCB_COMPLETED = 0x2,
    AAC_CCB_DATA_IN = 0x4,
    AAC_CCB_DATA_OUT = 0x8,
    AAC_CCB_POSTED = 0x10,                 // with the controller
    AAC_CCB_ABANDONED = 0x20,              // its command ended unanswered
    AAC_CCB_RELEASED = 0x40,               // abandoned and given back by its user
};

struct aac_ccb {                           // 40 bytes, fields in this order
    aac_ccb* ac_next;
    aac_fib* ac_fib;
    bus_addr_t ac_fibphys;
    bus_dmamap_t ac_dmamap_xfer;
    void* ac_data;
    uint32_t ac_datalen;
    int ac_flags;
    aac_handler ac_intr;
    device* ac_device;
    void* ac_context;
};
static_assert(sizeof(aac_ccb) == 40);

// The front end's register routines, in slot order.
struct aac_interface {
    uint32_t (*get_fwstatus)(aac_softc* sc);
    void (*qnotify)(aac_softc* sc, uint32_t qbit);
    uint32_t (*get_istatus)(aac_softc* sc);
    void (*clear_istatus)(aac_softc* sc, uint32_t mask);
    void (*set_mailbox)(aac_softc* sc, uint32_t command, uint32_t arg0, uint32_t arg1, uint32_t arg2, uint32_t arg3);
    uint32_t (*get_mailbox_status)(aac_softc* sc);
    void (*set_interrupts)(aac_softc* sc, int enable);
};

struct aac_container {
    bool present;
    uint32_t type;
    uint32_t size;                         // sectors
};

// A child waiting for a free block.
struct aac_waiter {
    aac_waiter* aw_next;
    void (*aw_run)(aac_waiter* w);         // IPL_BIO
    bool aw_queued;
};

enum : int { AAC_ONLINE = 0x2 };
enum : int { AAC_QUIRK_FWVERSION = 0x1 };

struct aac_softc {                         // fields in this order
    device aac_dv;
    intr_handler* aac_ih;
    bus_space_tag aac_memt;
    bus_space_handle aac_memh;
    bus_size_t aac_memsize;
    bus_dma_tag* aac_dmat;
    uint8_t aac_revision[8];               // the controller's kernel revision
    int aac_hwif;                          // register family 0 or 1
    int aac_quirks;
    aac_interface aac_if;
    // The common area.
    uint8_t* aac_common;
    bus_addr_t aac_common_busaddr;
    bus_dma_segment aac_common_seg;
    bus_dmamap_t aac_common_dmamap;
    // The FIBs of the blocks.
    aac_fib* aac_fibs;
    bus_dma_segment aac_fibs_seg;
    bus_dmamap_t aac_fibs_dmamap;
    aac_ccb* aac_ccbs;
    int aac_nccbs;                         // blocks with a data map
    aac_ccb* aac_ccb_free;
    aac_ccb* aac_ccb_queue;                // waiting for room in queue 2
    aac_ccb** aac_ccb_queue_tail;
    aac_ccb* aac_ccb_complete;
    aac_ccb** aac_ccb_complete_tail;
    uint32_t* aac_qindex;                  // 8 {producer, consumer} pairs in the common area
    uint8_t* aac_qentries[AAC_QUEUES];
    aac_container aac_hdr[AAC_MAX_CONTAINERS];
    int aac_nunits;
    int aac_flags;
    aac_waiter* aac_waiters;
    aac_waiter** aac_waiters_tail;
    callout aac_sweep;
    uint64_t aac_posted_at[AAC_NCCBS];     // tick of posting, for the unanswered sweep
};

struct aac_attach_args {
    int aaca_unit;
};
constexpr int AACCF_UNIT = 0;

extern cfdriver aac_cd;

// The front end's call once the interrupt is established: 0, or an error after a message.
[[nodiscard]] int aac_attach(aac_softc* sc);
int aac_intr(void* arg);
int aac_print(void* aux, const char* pnp);
int aac_submatch(device* parent, cfdata* cf, void* aux);
void aac_shutdown(void* arg);
// 0, or non-zero when the mailbox command did not finish (10 s). IPL_BIO or below.
[[nodiscard]] int aac_sync_cmd(aac_softc* sc, uint32_t command, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                               uint32_t* status);
// A FIB through the synchronous mailbox: 22 for data above 480 bytes, 5 when the mailbox
// command failed. The reply's length as the controller gave it goes to *replysize; at most
// `replycap` bytes (and never more than the frame holds) are copied to `reply`.
[[nodiscard]] int aac_sync_fib(aac_softc* sc, uint16_t command, uint32_t state, const void* data, int size,
                               void* reply, int replycap, int* replysize);
// A name table's last row has code 0xffffffff: its text is the default.
struct aac_name {
    uint32_t code;
    const char* text;
};
const char* aac_lookup_name(const aac_name* table, uint32_t code);
const char* aac_command_status_text(uint32_t status);
const char* aac_container_type_name(uint32_t type);

aac_ccb* aac_ccb_get(aac_softc* sc, int flags);   // none when none is free
void aac_ccb_put(aac_softc* sc, aac_ccb* ac);
[[nodiscard]] int aac_ccb_map(aac_softc* sc, aac_ccb* ac);
void aac_ccb_unload(aac_softc* sc, aac_ccb* ac);
void aac_ccb_enqueue(aac_softc* sc, aac_ccb* ac);
// IPL_BIO, busy-waits `timeout` ms: 0 when answered, 35 when queue 2 is full, 1 on time-out.
[[nodiscard]] int aac_ccb_poll(aac_softc* sc, aac_ccb* ac, int timeout);
void aac_ccb_wait_for(aac_softc* sc, aac_waiter* w);

// ---- Containers (ld at aac).
struct ld_aac_softc {
    ld_softc sc_ld;
    int sc_hwunit;
    buf_queue sc_wait;                     // accepted, waiting for a free block
    aac_waiter sc_waiter;
};
extern const cfattach ld_aac_ca;
int ld_aac_match(device* parent, cfdata* cf, void* aux);
void ld_aac_attach(device* parent, device* self, void* aux);

// ---- PCI front end.
struct pci_attach_args;
struct aac_ident {
    uint16_t vendor, device, subvendor, subdevice;
    int hwif, quirks;
    const char* name;
};
extern const cfattach aac_pci_ca;
const aac_ident* aac_pci_lookup(const pci_attach_args* pa);
int aac_pci_match(device* parent, cfdata* cf, void* aux);
void aac_pci_attach(device* parent, device* self, void* aux);
