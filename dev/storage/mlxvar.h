// The Mylex DAC960 core: 63 command blocks whose 16-byte mailboxes go to the controller
// through the four register hooks of the board's interface, completions identified by the
// block's ident; the controller's system drives become "ld" children; a control device
// (character major 78) and one monitor thread ("mlxmonitor") for all controllers.
//
// Rules:
// - The free list, the ready and busy queues, the waiters and posting change at IPL_BIO.
// - The last 6 free blocks serve only special commands (enquiries, dumps, the control
//   device). A disk's start hook never sleeps and never fails a buffer for want of a block:
//   it waits on the controller's waiter list, run when a block is freed.
// - A completion is used only when its ident names a block the controller holds; anything
//   else is reported and dropped.
// - A block whose command ended without an answer (the monitor's expiry, a polled time-out)
//   stays off the free list until the controller returns its ident; it is then freed
//   without calling its handler.
// - The interrupt routine claims nothing until mlx_init is done, and takes a bounded number
//   of completions per call.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "arch/i386/intr.h"
#include "core/subr_autoconf.h"
#include "dev/ld/ldvar.h"
#include "dev/storage/ccb_wait.h"
#include "dev/storage/mlxio.h"
#include "dev/storage/mlxreg.h"

struct mlx_softc;
struct mlx_ccb;
struct proc;

enum : int {
    MC_XFER_IN = 0x1,
    MC_XFER_OUT = 0x2,
    MC_WAITING = 0x400,                    // a caller sleeps on the block
    MC_AT_CTLR = 0x800,                    // the controller holds it
    MC_PUT_LATER = 0x1000,                 // released while the controller held it
};

struct mlx_ccb {                           // 68 bytes, fields in this order
    mlx_ccb* mc_next;                      // free list, ready or busy queue
    mlx_ccb* mc_prev;
    int mc_flags;
    uint32_t mc_status;
    int mc_ident;
    int32_t mc_expiry;                     // seconds: posting time + 60
    int mc_nsgent;
    int mc_xfer_size;
    uint32_t mc_xfer_phys;                 // first segment's bus address
    bus_dmamap_t mc_xfer_map;
    void (*mc_mx_handler)(mlx_ccb* mc);
    void* mc_mx_context;                   // buffer or data area
    device* mc_mx_dv;                      // the softc or the logical disk
    uint8_t mc_mbox[MLX_MAILBOX];
};
static_assert(size_is<mlx_ccb, 68>() && offsetof(mlx_ccb, mc_mbox) == 52);

struct mlx_sysdrive {
    uint32_t ms_size;
    uint16_t ms_state;
    uint16_t ms_raidlevel;
    device* ms_dv;                         // the ld child
};

enum : int {
    MLXF_SPINUP_REPORTED = 0x01,
    MLXF_EVENTLOG_BUSY = 0x02,
    MLXF_FW_HANDSHAKE = 0x04,              // the register interface's handshake has begun
    MLXF_PAUSEWORKS = 0x08,
    MLXF_OPEN = 0x10,
    MLXF_INITOK = 0x20,
    MLXF_PERIODIC_CTLR = 0x40,
    MLXF_PERIODIC_DRIVE = 0x80,
    MLXF_PERIODIC_REBUILD = 0x100,
    MLXF_FW_0214 = 0x200,                  // front end: the 2.x firmware check wants 2.14
    MLXF_RESCANNING = 0x400,
};

enum : int { MLX_BG_NONE = 0, MLX_BG_CHECK = 1, MLX_BG_REBUILD = 2, MLX_BG_SPONTANEOUS = 3 };

struct mlx_softc {                         // fields in this order
    device mlx_dv;
    bus_space_tag mlx_iot;
    bus_space_handle mlx_ioh;
    bus_dma_tag* mlx_dmat;
    bus_dmamap_t mlx_dmamap;               // the scatter/gather area
    void* mlx_sgls;
    uint32_t mlx_sgls_paddr;
    intr_handler* mlx_ih;
    mlx_ccb* mlx_ccb_freelist;
    int mlx_nccbs_free;
    mlx_ccb* mlx_ccb_ready;                // ready queue, head and tail
    mlx_ccb* mlx_ccb_ready_tail;
    mlx_ccb* mlx_ccb_busy;                 // busy queue, head and tail
    mlx_ccb* mlx_ccb_busy_tail;
    mlx_ccb* mlx_ccbs;
    int mlx_nccbs;                         // usable blocks
    int (*mlx_submit)(mlx_softc* sc, mlx_ccb* mc);
    int (*mlx_findcomplete)(mlx_softc* sc, unsigned* ident, unsigned* status);
    void (*mlx_intaction)(mlx_softc* sc, int enable);
    int (*mlx_fw_handshake)(mlx_softc* sc, int* error, int* param1, int* param2);
    int (*mlx_reset)(mlx_softc* sc);
    int mlx_max_queuecnt;                  // the disks' budget
    uint8_t mlx_enq2[MLX_ENQUIRY2_SIZE];
    int mlx_iftype;                        // 2-5
    int32_t mlx_lastpoll;
    uint16_t mlx_lastevent;                // last event-log sequence read
    uint16_t mlx_currevent;                // newest reported
    bool mlx_currevent_set;
    int mlx_bg;
    uint32_t mlx_rebuildstat[3];
    uint32_t mlx_pause_which;
    int32_t mlx_pause_when;
    int32_t mlx_pause_howlong;
    int mlx_flags;
    mlx_sysdrive mlx_sysd[MLX_MAX_DRIVES];
    int mlx_numsysdrives;
    ccb_waitlist mlx_waiters;              // disks waiting for a block
};

struct mlx_attach_args {
    int mlxa_unit;
};
constexpr int MLXCF_UNIT = 0;
constexpr int MLX_CHAR_MAJOR = 78;

extern cfdriver mlx_cd;

// The front end, process context.
void mlx_init(mlx_softc* sc, const char* intrstr);
int mlx_intr(void* arg);
// Completions taken at most per call; drives the completion path for pollers too.
int mlx_intr_work(mlx_softc* sc);

[[nodiscard]] int mlx_ccb_get(mlx_softc* sc, mlx_ccb** mcp, int special);
void mlx_ccb_put(mlx_softc* sc, mlx_ccb* mc);
void mlx_ccb_queue(mlx_softc* sc, mlx_ccb* mc);
[[nodiscard]] int mlx_ccb_load(mlx_softc* sc, mlx_ccb* mc, void* data, int size, int dir);
void mlx_ccb_unload(mlx_softc* sc, mlx_ccb* mc);
[[nodiscard]] int mlx_ccb_run_polled(mlx_softc* sc, mlx_ccb* mc, int ms);
[[nodiscard]] int mlx_ccb_run_wait(mlx_softc* sc, mlx_ccb* mc);
void* mlx_enquire(mlx_softc* sc, int command, int size, void (*handler)(mlx_ccb*), int waitok);
int mlx_flush_cache(mlx_softc* sc, int waitok);
void mlx_configure(mlx_softc* sc, int waitok);
const char* mlx_ccb_diagnose(mlx_ccb* mc);
// "%s (0x%x)" or the unknown-response text, for a command and status.
const char* mlx_status_text(int command, uint32_t status, char* buf, int size);
int mlx_print(void* aux, const char* pnp);
int mlx_submatch(device* parent, cfdata* cf, void* aux);
void mlx_shutdown(void* arg);
int mlx_free_count(const mlx_softc* sc);
// Returns 1 to abort the attach.
int mlx_fw_message(mlx_softc* sc, int error, int param1, int param2);

// The control device and the monitor.
int mlxopen(dev_t dev, int flags, int mode, proc* p);
int mlxclose(dev_t dev, int flags, int mode, proc* p);
int mlxioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p);
void mlx_periodic_create(void* arg);
void mlx_periodic_work(mlx_softc* sc);
int mlx_user_command(mlx_softc* sc, mlx_usercommand* mu);
int mlx_start_check(mlx_softc* sc, int drive);
int mlx_start_rebuild(mlx_softc* sc, int channel, int target);
void mlx_pause_channels(mlx_softc* sc);
// Seconds on the monotonic clock.
int32_t mlx_now();

// ---- The logical drives.
struct ld_mlx_softc {
    ld_softc sc_ld;
    int sc_hwunit;
    buf_queue sc_wait;                     // accepted, waiting for a block
    ccb_waiter sc_waiter;
};
extern const cfattach ld_mlx_ca;
int ld_mlx_match(device* parent, cfdata* cf, void* aux);
void ld_mlx_attach(device* parent, device* self, void* aux);
int ld_mlx_detach(device* self, int flags);
int ld_mlx_start(ld_softc* ld, buf* bp);
int ld_mlx_dump(ld_softc* ld, void* data, int blkno, int blkcnt);

// ---- The PCI front end.
extern const cfattach mlx_pci_ca;
int mlx_pci_match(device* parent, cfdata* cf, void* aux);
void mlx_pci_attach(device* parent, device* self, void* aux);
