// The 3ware Escalade driver: a controller that takes 512-byte command packets by bus address
// and hands back request IDs, with its units served as logical disks ("ld" at "twe").
//
// Rules:
// - CCB allocation, the pending queue and submission run at IPL_BIO; completions run from
//   the interrupt or from a poller at that level.
// - CCB 0 is reserved for parameter requests, one at a time: synchronous reads during attach
//   and reset, then the chain of AEN fetches (TWE_AEN_OUTSTANDING keeps a second one out).
// - A CCB whose command the controller never answered (a poll that timed out, or the 60 s
//   sweep) stays off the free list until the controller returns its ID: a late completion
//   must not end the next command that uses the slot.
// - The interrupt routine claims nothing until attach is done.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "arch/i386/intr.h"
#include "bus/pci/pcivar.h"
#include "core/callout.h"
#include "core/subr_autoconf.h"
#include "dev/ld/ldvar.h"
#include "dev/storage/twe/twereg.h"

struct twe_ccb;
struct twe_softc;
using twe_callback = void (*)(twe_ccb* ccb, int error);

enum : int {
    TWE_CCB_DATA_IN = 0x1,                 // data from the controller
    TWE_CCB_DATA_OUT = 0x2,                // data to the controller
    TWE_CCB_COMPLETE = 0x4,
    TWE_CCB_ACTIVE = 0x8,
    TWE_CCB_PARAM = 0x10,                  // the reserved CCB
    TWE_CCB_ABANDONED = 0x20,              // its command went unanswered: free on its late return
};

struct twe_ccb {                           // fields in this order
    twe_ccb* ccb_next;                     // pending queue or free list
    twe_cmd* ccb_cmd;
    int ccb_index;
    int ccb_flags;
    void* ccb_data;
    int ccb_datasize;
    void* ccb_abuf;                        // bounce buffer, or none
    bus_dmamap_t ccb_dmamap_xfer;
    twe_callback ccb_callback;
    void* ccb_context;
    device* ccb_owner;
    uint64_t ccb_submitted;                // tick of submission, for the unanswered sweep
};

enum : int { TWE_AEN_OUTSTANDING = 0x1 };

struct ld_twe_softc;

struct twe_softc {                         // fields in this order
    device sc_dv;
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
    bus_dma_tag* sc_dmat;
    bus_dmamap_t sc_dmamap;
    intr_handler* sc_ih;
    void* sc_cmds;
    bus_addr_t sc_cmds_paddr;
    twe_ccb* sc_ccbs;
    twe_ccb* sc_pending_head;
    twe_ccb** sc_pending_tail;
    twe_ccb* sc_free;
    int sc_flags;
    int sc_nunits;
    uint32_t sc_dsize[TWE_MAX_UNITS];      // sectors per unit; 0 absent
    bool sc_attached;                      // the interrupt routine claims nothing before
    callout sc_sweep;                      // every 5 s: commands unanswered for 60 s end with 5
    ld_twe_softc* sc_units[TWE_MAX_UNITS]; // the logical disks, for restarts after a shortage
};

struct twe_attach_args {
    int twea_unit;
};
constexpr int TWECF_UNIT = 0;

extern const cfattach twe_ca;
extern cfdriver twe_cd;

int twe_match(device* parent, cfdata* cf, void* aux);
void twe_attach(device* parent, device* self, void* aux);
int twe_intr(void* arg);
int twe_reset(twe_softc* sc);
void twe_init_connection(twe_softc* sc);
int twe_status_wait(twe_softc* sc, uint32_t bits, int seconds);
int twe_status_check(twe_softc* sc, uint32_t status);
// `result` receives the 512-byte parameter buffer (free with free(M_DEVBUF)) of a
// synchronous read; with a callback the request completes asynchronously and the callback
// owns the buffer (its CCB's data).
[[nodiscard]] int twe_param_get(twe_softc* sc, int table, int param, int size, twe_callback cb, void** result);
void twe_aen_handler(twe_ccb* ccb, int error);
[[nodiscard]] int twe_ccb_alloc(twe_softc* sc, twe_ccb** ccbp, int flags);
void twe_ccb_free(twe_softc* sc, twe_ccb* ccb);
[[nodiscard]] int twe_ccb_map(twe_softc* sc, twe_ccb* ccb);
void twe_ccb_unmap(twe_softc* sc, twe_ccb* ccb);
[[nodiscard]] int twe_ccb_submit(twe_softc* sc, twe_ccb* ccb);
void twe_ccb_enqueue(twe_softc* sc, twe_ccb* ccb);
[[nodiscard]] int twe_ccb_poll(twe_softc* sc, twe_ccb* ccb, int timo);
void twe_poll(twe_softc* sc);
int twe_print(void* aux, const char* pnp);
int twe_submatch(device* parent, cfdata* cf, void* aux);
// The text of an AEN code and whether it names a unit; unknown codes "<unknown>".
const char* twe_aen_text(int code, bool* unit_specific);

// ---- The logical disks.
struct ld_twe_softc {
    ld_softc sc_ld;
    int sc_hwunit;
    buf_queue sc_wait;                     // accepted, waiting for a CCB or bounce buffer
    callout sc_retry;                      // 10 ms after a shortage
};

extern const cfattach ld_twe_ca;
int ld_twe_match(device* parent, cfdata* cf, void* aux);
void ld_twe_attach(device* parent, device* self, void* aux);
int ld_twe_detach(device* self, int flags);
int ld_twe_start(ld_softc* ld, buf* bp);
int ld_twe_dump(ld_softc* ld, void* data, int blkno, int blkcnt);
[[nodiscard]] int ld_twe_dobio(ld_twe_softc* sc, void* data, int datasize, int blkno, bool dowrite, buf* bp);
void ld_twe_done(twe_ccb* ccb, int error);
// IPL_BIO: starts what the disks of `sc` kept back for want of a CCB or bounce buffer.
void ld_twe_restart_all(twe_softc* sc);
