// The ICP-Vortex GDT RAID controller core: 124 command blocks copied one at a time into the
// controller's mailbox by the front end's routines, completions read back as a command
// ident, a status and two information words; host drives as "ld" children, raw channels
// as "icpsp" SCSI adapters.
//
// Rules:
// - The free list, the run queue, the waiter list and the mailbox are used at IPL_BIO.
// - A completion is taken only for a block the controller holds (active and posted); any
//   other ident is printed and dropped.
// - A block whose command timed out (a poll, or the 5-s sweep after 60 s) stays off the free
//   list until the controller returns its ident; it is then freed without its handler.
// - The interrupt routine claims nothing until icp_init is done.
// - A child that finds no free block waits on the controller's waiter list; it is run
//   (at IPL_BIO) when a block is freed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "arch/i386/intr.h"
#include "core/callout.h"
#include "core/subr_autoconf.h"
#include "dev/ld/ldvar.h"
#include "dev/scsipi/scsipiconf.h"
#include "dev/storage/icpreg.h"
#include "fs/vfs/buf.h"

struct icp_softc;
struct icp_ccb;
using icp_handler = void (*)(icp_ccb* ic);

enum : int {
    ICP_CCB_DATA_IN = 0x01,
    ICP_CCB_DATA_OUT = 0x02,
    ICP_CCB_WAIT = 0x04,                   // a caller sleeps on it
    ICP_CCB_COMPLETED = 0x08,
    ICP_CCB_ACTIVE = 0x10,
    ICP_CCB_POSTED = 0x20,                 // in the controller's hands
    ICP_CCB_ABANDONED = 0x40,              // timed out: its ident has not come back yet
    ICP_CCB_RELEASED = 0x80,               // abandoned and already given back by its user
};

struct icp_ccb {                           // 256 bytes, fields in this order
    icp_ccb* ic_next;                      // free list or run queue
    int ic_service;
    int ic_flags;
    int ic_status;
    int ic_ident;                          // index + 2
    int ic_nsgent;
    int ic_cmdlen;
    int ic_xfer_size;
    bus_dmamap_t ic_xfer_map;
    uint8_t* ic_sg;                        // where the list goes, or none
    device* ic_dv;
    void* ic_context;                      // the buffer or the transfer
    icp_handler ic_intr;
    uint8_t ic_cmd[204];                   // the controller command
};
static_assert(sizeof(icp_ccb) == 256 && offsetof(icp_ccb, ic_cmd) == 52);

// What one completion hands back, filled by the front end's interrupt-data routine.
struct icp_intr_ctx {
    uint32_t info, info2;
    uint16_t cmd_status;
    uint16_t service;
    uint8_t istatus;
};

// The front end's register routines, in slot order.
struct icp_hooks {
    void (*copy_cmd)(icp_softc* sc, icp_ccb* ic);      // the command into the controller
    uint8_t (*get_status)(icp_softc* sc);              // 0 none; 1 service report; else ident
    void (*intr)(icp_softc* sc, icp_intr_ctx* ctx);    // status and words; acknowledges
    void (*release_event)(icp_softc* sc, icp_ccb* ic); // the command is ready
    void (*set_sema0)(icp_softc* sc);                  // claims the mailbox
    int (*test_busy)(icp_softc* sc);                   // the last command not taken yet
};

// A child waiting for a free block.
struct icp_waiter {
    icp_waiter* iw_next;
    void (*iw_run)(icp_waiter* w);         // IPL_BIO
    bool iw_queued;
};

struct icp_hdrive {
    uint32_t hd_size;                      // sectors; 0 absent
    uint32_t hd_devtype;
};

struct icp_softc {                         // fields in this order
    device icp_dv;
    // Front end.
    bus_space_tag icp_dpmemt;              // the DPMEM window (the core's registers)
    bus_space_handle icp_dpmemh;
    bus_addr_t icp_dpmembase;
    bus_size_t icp_dpmemsize;
    bus_space_tag icp_memt;                // class 4: the memory window, kept
    bus_space_handle icp_memh;
    bus_size_t icp_memsize;
    bus_space_tag icp_iot;                 // class 4: the I/O window
    bus_space_handle icp_ioh;
    bus_addr_t icp_iobase;
    bus_size_t icp_iosize;
    bus_dma_tag* icp_dmat;
    int icp_class;                         // low three bits the class; ICP_FC
    intr_handler* icp_ih;
    icp_hooks icp_ops;
    // Core.
    uint8_t icp_bus_id[ICP_MAX_CHANNELS];  // own id on each channel
    int icp_nchannels;
    icp_hdrive icp_hdr[ICP_MAX_HDRIVES];
    int icp_ndrives;
    int icp_nchild;                        // among which the command budget is divided
    int icp_child_queue;
    uint32_t icp_info, icp_info2;          // of the last completion
    uint16_t icp_status;
    bus_dmamap_t icp_scr_dmamap;
    bus_dma_segment icp_scr_seg;
    uint8_t* icp_scr;
    bool icp_scr_loaded;
    icp_ccb* icp_ccbs;
    int icp_nccbs;                         // usable blocks
    bool icp_raw_sg, icp_cache_sg;         // the services take lists
    icp_ccb* icp_free;
    icp_ccb* icp_run_head;
    icp_ccb** icp_run_tail;
    icp_waiter* icp_waiters;
    icp_waiter** icp_waiters_tail;
    callout icp_wdog_callout;
    bool icp_running;                      // icp_init is done: interrupts are taken
    uint64_t icp_posted_at[ICP_MAXCMDS];   // tick of posting, for the unanswered sweep
};

struct icp_attach_args {
    int icpa_unit;                         // host drive 0-34, or 100 + channel
};
constexpr int ICPCF_UNIT = 0;
constexpr int ICPA_UNIT_SCSI = 100;

extern cfdriver icp_cd;

// The front end's call, after it established the interrupt: 0 success, 1 failure (all the
// core took released again).
int icp_init(icp_softc* sc, const char* intrstr);
int icp_intr(void* arg);
int icp_print(void* aux, const char* pnp);
int icp_submatch(device* parent, cfdata* cf, void* aux);

// For the children. IPL_BIO or below unless said.
icp_ccb* icp_ccb_get(icp_softc* sc);       // none when the free list is empty
void icp_ccb_put(icp_softc* sc, icp_ccb* ic);
[[nodiscard]] int icp_ccb_map(icp_softc* sc, icp_ccb* ic, void* data, int size, int dir);
void icp_ccb_unload(icp_softc* sc, icp_ccb* ic);
void icp_ccb_enqueue(icp_softc* sc, icp_ccb* ic);
// IPL_BIO, busy-waits: 0, 5 (failed or timed out) or 35 (the mailbox never freed).
[[nodiscard]] int icp_ccb_poll(icp_softc* sc, icp_ccb* ic);
// May sleep: 0, 5 (status not 1) or the sleep's error.
[[nodiscard]] int icp_ccb_wait(icp_softc* sc, icp_ccb* ic, int ms);
bool icp_cmd(icp_softc* sc, int service, uint16_t opcode, uint32_t arg1, uint32_t arg2, uint32_t arg3);
// Adds `w` to the waiter list once (IPL_BIO).
void icp_ccb_wait_for(icp_softc* sc, icp_waiter* w);
// The 5-s watchdog: completions, the run queue, commands unanswered for 60 s.
void icp_watchdog(void* arg);

// Little-endian access to command fields.
inline void icp_put2(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v); p[1] = static_cast<uint8_t>(v >> 8); }
inline void icp_put4(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t icp_get4(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// ---- Host drives (ld at icp).
struct ld_icp_softc {
    ld_softc sc_ld;
    int sc_hwunit;
    buf_queue sc_wait;                     // accepted, waiting for a free block
    icp_waiter sc_waiter;
};
extern const cfattach ld_icp_ca;
int ld_icp_match(device* parent, cfdata* cf, void* aux);
void ld_icp_attach(device* parent, device* self, void* aux);

// ---- Raw channels (icpsp at icp).
struct icpsp_softc {
    device sc_dv;
    scsipi_adapter sc_adapter;
    scsipi_channel sc_channel;
    int sc_busno;
};
extern const cfattach icpsp_ca;
extern cfdriver icpsp_cd;
int icpsp_match(device* parent, cfdata* cf, void* aux);
void icpsp_attach(device* parent, device* self, void* aux);
// The channel's adapter entry (the raw command service).
void icpsp_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg);

// ---- PCI front end.
extern const cfattach icp_pci_ca;
int icp_pci_class(const struct pci_attach_args* pa);
int icp_pci_match(device* parent, cfdata* cf, void* aux);
void icp_pci_attach(device* parent, device* self, void* aux);
