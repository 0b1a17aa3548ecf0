// The Compaq array controller core: twenty command blocks in one DMA area, posted through
// the controller's command FIFO and returned through its completion FIFO, behind a
// five-routine register linkage the board's front end chooses; its logical drives become
// "ld" children.
//
// Rules:
// - The free list, the run queue, the waiters and posting change at IPL_BIO.
// - cac_cmd with a context never sleeps and never fails for want of a block: it answers
//   EAGAIN and the caller waits on the controller's waiter list, run when a block is freed. Without a context it polls, and may sleep for a block outside interrupt context.
// - A returned bus address is used only when it names one of the twenty blocks and that block
//   is in the controller; anything else is reported and dropped.
// - A block whose command was ended without the controller's answer (a polled time-out, the
//   60 s sweep) stays off the free list until the controller returns it; it is then freed
//   without calling its handler.
// - cac_intr claims nothing until cac_init is done.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "arch/i386/intr.h"
#include "core/callout.h"
#include "core/subr_autoconf.h"
#include "core/time.h"
#include "dev/ld/ldvar.h"
#include "dev/storage/cacreg.h"
#include "dev/storage/ccb_wait.h"

struct cac_softc;
struct cac_ccb;

using cac_handler = void (*)(device* dv, void* context, int error);

struct cac_context {
    cac_handler cc_handler;
    device* cc_dv;
    void* cc_context;
};

struct cac_ccb {                           // 304 bytes, fields in this order
    cac_hdr ccb_hdr;                       // 0
    cac_req ccb_req;                       // 4
    cac_sgb ccb_seg[CAC_SG_SIZE];          // 16
    int ccb_flags;                         // 272: CAC_CCB_*
    int ccb_datasize;                      // 276
    uint32_t ccb_paddr;                    // 280: this block's bus address
    bus_dmamap_t ccb_dmamap_xfer;          // 284
    cac_ccb* ccb_next;                     // 288: free list or run queue
    cac_handler ccb_handler;               // 292: none for polled commands
    device* ccb_dv;                        // 296
    void* ccb_context;                     // 300
};
static_assert(size_is<cac_ccb, CAC_CCB_SIZE>() && offsetof(cac_ccb, ccb_seg) == 16 &&
              offsetof(cac_ccb, ccb_flags) == 272 && offsetof(cac_ccb, ccb_context) == 300);
static_assert(sizeof(cac_hdr) + sizeof(cac_req) == 16 && offsetof(cac_req, sgcount) == 10);

struct cac_linkage {                       // slots in this order
    cac_ccb* (*cl_completed)(cac_softc* sc);
    int (*cl_fifo_full)(cac_softc* sc);
    void (*cl_intr_enable)(cac_softc* sc, int on);
    int (*cl_intr_pending)(cac_softc* sc);
    void (*cl_submit)(cac_softc* sc, cac_ccb* ccb);
};

struct cac_softc {                         // fields in this order
    device sc_dv;
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
    bus_dma_tag* sc_dmat;
    bus_dmamap_t sc_dmamap;                // the block area
    int sc_nunits;                         // logical drives
    intr_handler* sc_ih;
    void* sc_ccbs;                         // kernel address of the block area
    uint32_t sc_ccbs_paddr;                // its bus address
    cac_ccb* sc_ccb_free;
    cac_ccb* sc_ccb_queue;                 // run queue, head
    cac_ccb** sc_ccb_queue_tail;
    cac_linkage sc_cl;
    bool sc_ready;                         // cac_init done: the interrupt routine may claim
    ccb_waitlist sc_waiters;               // disks waiting for a block, first come first served
    callout sc_sweep;                      // every 5 s: commands unanswered for 60 s end
    uint64_t sc_issued[CAC_MAX_CCBS];      // tick each block was queued or posted
};

struct cac_attach_args {
    int cac_unit;
};
constexpr int CACCF_UNIT = 0;

extern cfdriver cac_cd;

// Front ends: the native register routines.
extern const cac_linkage cac_l0;
cac_ccb* cac_l0_completed(cac_softc* sc);
int cac_l0_fifo_full(cac_softc* sc);
void cac_l0_intr_enable(cac_softc* sc, int on);
int cac_l0_intr_pending(cac_softc* sc);
void cac_l0_submit(cac_softc* sc, cac_ccb* ccb);
// The block a returned bus address names, after checking that it names one of the twenty
// and that block is in the controller; none otherwise, with a message. IPL_BIO.
cac_ccb* cac_ccb_lookup(cac_softc* sc, uint32_t busaddr);

// Process context. 0, or -1 with the reason printed.
int cac_init(cac_softc* sc, const char* intrstr, int startfw);
int cac_intr(void* arg);
// With `context` asynchronous (0 accepted, 12 no block could be had when waiting is not
// allowed, EAGAIN none free now: wait on sc_waiters); without, polled (0, 16 time-out, -1
// FIFO full, 5 after a reported error).
[[nodiscard]] int cac_cmd(cac_softc* sc, int command, void* data, int datasize, int drive, int blkno, int flags,
                          const cac_context* context);
int cac_ccb_start(cac_softc* sc, cac_ccb* ccb);
[[nodiscard]] int cac_ccb_poll(cac_softc* sc, cac_ccb* ccb, int ms);
void cac_ccb_done(cac_softc* sc, cac_ccb* ccb);
cac_ccb* cac_ccb_alloc(cac_softc* sc, int nosleep);
void cac_ccb_free(cac_softc* sc, cac_ccb* ccb);
void cac_shutdown(void* arg);
int cac_print(void* aux, const char* pnp);
int cac_submatch(device* parent, cfdata* cf, void* aux);
// Free blocks, for tests and invariant checks.
int cac_free_count(const cac_softc* sc);

// ---- The logical drives.
struct ld_cac_softc {
    ld_softc sc_ld;
    int sc_hwunit;
    timeval sc_serrtm;                     // last soft-error report
    int sc_serrcnt;                        // soft errors since
    buf_queue sc_wait;                     // accepted, waiting for a block
    ccb_waiter sc_waiter;
};

extern const cfattach ld_cac_ca;
int ld_cac_match(device* parent, cfdata* cf, void* aux);
void ld_cac_attach(device* parent, device* self, void* aux);
int ld_cac_start(ld_softc* ld, buf* bp);
int ld_cac_dump(ld_softc* ld, void* data, int blkno, int blkcnt);
void ld_cac_done(device* dv, void* context, int error);

// ---- The PCI front end.
extern const cfattach cac_pci_ca;
struct pci_attach_args;
struct cac_pci_type {
    uint32_t ct_subsysid;
    int ct_flags;                          // 1: the core sends the start-firmware command
    const cac_linkage* ct_linkage;
    const char* ct_typestr;
};
extern const cac_linkage cac_pci_l0;
const cac_pci_type* cac_pci_lookup(const pci_attach_args* pa);
int cac_pci_match(device* parent, cfdata* cf, void* aux);
void cac_pci_attach(device* parent, device* self, void* aux);
