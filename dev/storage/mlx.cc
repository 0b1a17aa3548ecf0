// The Mylex DAC960 core: command blocks, posting and completion, enquiries and the
// configuration of the system drives. See mlxvar.h.
#include "dev/storage/mlxvar.h"

#include "arch/i386/clock.h"
#include "core/hooks.h"
#include "core/kern_kthread.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/sleep.h"
#include "core/kern_clock.h"
#include "core/time.h"
#include "sys/errno.h"

// Drives a Mylex RAID controller through a fixed pool of command blocks, each found again by the
// identifier sent in its mailbox. mlx_ccb_get takes a block from the free list, mlx_ccb_load maps
// its data, and mlx_ccb_queue or mlx_ccb_run_polled posts it and moves it to the busy list.
// mlx_intr_work matches completions to busy blocks and calls the handler or wakes the sleeper, and
// mlx_ccb_put returns the block. The lists and flags are shared with interrupt context, so they
// change at IPL_BIO. mlx_init builds the pool, brings the firmware up with polled commands and
// sets MLXF_INITOK last; mlx_configure then matches the attached disks to the drive table and can
// be run again later.
cfdriver mlx_cd = {nullptr, "mlx", DV_DULL, 0};

namespace {
// Bounds one pass of mlx_intr_work, so a controller that keeps reporting completions cannot hold
// the CPU in the loop.
constexpr int INTR_MAX = 4 * MLX_NCCBS;    // completions per interrupt
constexpr int HANDSHAKE_TRIES = 3000;      // 100 ms apart: 300 s
// Shared by all controllers: the shutdown hook and the monitor thread walk every unit themselves,
// so one registration of each is enough.
bool once_done = false;

// Private to this source but stored in mc_flags beside the MC_ flags of mlxvar.h, so the bit must
// stay clear of those. It is set while a block waits on the ready queue, which lets
// mlx_ccb_run_wait tell a refused post from a finished command.
enum : int { MC_ON_READY = 0x2000 };

// Maps a command opcode and its completion status to text. The same status means different things
// for different commands, 0x0002 being a data error for 0x82 but dead disks for 0x1e, so both are
// compared.
struct status_row {
    int command;                           // 0: any
    uint32_t status;
    const char* text;
};
// Searched from the top and the first match wins; rows with command 0 stand last so that they
// cannot hide a row for a particular command.
constexpr status_row status_rows[] = {
    {0xb6, 0x0001, "irrecoverable data error"},
    {0xb6, 0x0002, "irrecoverable data error"},
    {0xb6, 0x0105, "attempt to write beyond end of drive"},
    {0xb6, 0x010c, "bad data encountered"},
    {0xb7, 0x0001, "irrecoverable data error"},
    {0xb7, 0x0002, "irrecoverable data error"},
    {0xb7, 0x0105, "attempt to write beyond end of drive"},
    {0x82, 0x0001, "irrecoverable data error"},
    {0x82, 0x0002, "irrecoverable data error"},
    {0x82, 0x0105, "attempt to write beyond end of drive"},
    {0x83, 0x0001, "irrecoverable data error"},
    {0x83, 0x0002, "irrecoverable data error"},
    {0x83, 0x0105, "attempt to write beyond end of drive"},
    {0x72, 0x0105, "invalid log entry request"},
    {0x16, 0x0002, "attempt to rebuild online drive"},
    {0x16, 0x0004, "new disk failed during rebuild"},
    {0x16, 0x0105, "invalid channel/target"},
    {0x16, 0x0106, "rebuild/check already in progress"},
    {0x16, 0x0107, "rebuild successfully terminated"},
    {0x1e, 0x0002, "one or more disks are dead"},
    {0x1e, 0x0105, "invalid or non-redundant drive"},
    {0x1e, 0x0106, "rebuild/check already in progress"},
    {0x13, 0x0106, "channel is busy"},
    {0x13, 0x0105, "invalid channel/target"},
    {0x12, 0x0005, "channel is not stopped"},
    {0x12, 0x0105, "invalid channel/target"},
    {0x04, 0x0002, "check condition received"},
    {0x04, 0x0008, "device is busy"},
    {0x04, 0x000e, "selection or command timeout"},
    {0x04, 0x000f, "command terminated abnormally"},
    {0x04, 0x0105, "invalid channel/target"},
    {0, 0xdeaf, "controller wedged"},
    {0, 0xdead, "software timeout"},
    {0, 0xbabe, "command busy (?)"},
    {0, 0x0104, "rebuild successfully terminated"},
};

struct model_row {
    int code;
    const char* name;
};
constexpr model_row model_rows[] = {
    {1, "960P/PD"}, {2, "960PL"},    {16, "960PG"},  {17, "960PJ"},    {18, "960PR"},
    {19, "960PT"},  {20, "960PTL0"}, {21, "960PRL"}, {22, "960PTL1"}, {32, "1164PVX"},
};

// Kept per call site's buffer would do; one text at a time is all the messages need.
char diag_buf[64];

// Unlinks in constant time from any position, since completions may arrive out of order. The block
// must be on the busy list: one with both links null that is not on it would set head and tail to
// null and lose all the others.
void busy_remove(mlx_softc* sc, mlx_ccb* mc) {
    if (mc->mc_prev != nullptr) mc->mc_prev->mc_next = mc->mc_next;
    else sc->mlx_ccb_busy = mc->mc_next;
    if (mc->mc_next != nullptr) mc->mc_next->mc_prev = mc->mc_prev;
    else sc->mlx_ccb_busy_tail = mc->mc_prev;
    mc->mc_next = mc->mc_prev = nullptr;
}

// Appends at the tail. Each post sets the same 60 second allowance, so the list stays sorted by
// mc_expiry and the periodic expiry scan can stop at the first block that is not due.
void busy_append(mlx_softc* sc, mlx_ccb* mc) {
    mc->mc_next = nullptr;
    mc->mc_prev = sc->mlx_ccb_busy_tail;
    if (sc->mlx_ccb_busy_tail != nullptr) sc->mlx_ccb_busy_tail->mc_next = mc;
    else sc->mlx_ccb_busy = mc;
    sc->mlx_ccb_busy_tail = mc;
}

// IPL_BIO. 0 when the controller took the mailbox; else the block is marked wedged and 5.
int mlx_ccb_post(mlx_softc* sc, mlx_ccb* mc) {
    // The identifier travels in one mailbox byte and comes back from mlx_findcomplete as the index
    // into mlx_ccbs, so the pool must not outgrow 8 bits.
    mc->mc_mbox[1] = static_cast<uint8_t>(mc->mc_ident);
    // Set before the submit because completion is recognised by this value changing; written
    // afterwards, it could overwrite a result.
    mc->mc_status = MLX_STATUS_BUSY;
    mc->mc_expiry = mlx_now() + 60;
    // Up to 100 tries 100 us apart, about 10 ms. The level is restored before each delay, which
    // helps only callers that were not already at IPL_BIO.
    for (int i = 0; i < 100; ++i) {
        spl_guard s(IPL_BIO);
        if (sc->mlx_submit(sc, mc)) {
            // From here the controller owns the block. mlx_ccb_put will not recycle it until
            // mlx_intr_work clears this flag.
            mc->mc_flags |= MC_AT_CTLR;
            return 0;
        }
        s.restore();
        delay(100);
    }
    mc->mc_status = MLX_STATUS_WEDGED;
    return EIO;
}

// Returns either a table string or the caller's buffer, so the result is valid only as long as
// that buffer. The fallback text starts with a space because the banner puts it straight after
// "DAC".
const char* model_name(int code, char* buf, int size) {
    for (const model_row& r : model_rows)
        if (r.code == code) return r.name;
    snprintf(buf, static_cast<size_t>(size), " model 0x%x", code);
    return buf;
}

void print_banner(mlx_softc* sc) {
    const uint8_t* e = sc->mlx_enq2;
    char mb[24];
    int nchan = e[MLX_E2_NCHAN];
    // The memory size is a little-endian byte count. The top byte is cast before its shift so that
    // it does not run into the sign bit of an int; the banner then shifts by 20, turning
    // 0x02000000 into 32 MB.
    uint32_t mem = e[MLX_E2_MEMSIZE] | e[MLX_E2_MEMSIZE + 1] << 8 | e[MLX_E2_MEMSIZE + 2] << 16 |
                   static_cast<uint32_t>(e[MLX_E2_MEMSIZE + 3]) << 24;
    printf("%s: DAC%s, %d channel%s, firmware %d.%02d-%c-%02d, %dMB RAM\n", sc->mlx_dv.dev_name,
           model_name(e[MLX_E2_MODEL], mb, sizeof mb), nchan, nchan < 2 ? "" : "s", e[MLX_E2_FWMAJOR],
           e[MLX_E2_FWMINOR], e[MLX_E2_FWTURN], e[MLX_E2_FWBUILD], static_cast<int>(mem >> 20));
}

// Gives every disk of the controller `per` (+1 while `spare` lasts) openings.
void set_unit_queues(mlx_softc* sc, int per, int spare) {
    for (int i = 0; i < ld_cd.cd_ndevs; ++i) {
        device* d = ld_cd.cd_devs[i];
        if (d == nullptr || d->dev_parent != &sc->mlx_dv) continue;
        int n = per;
        if (spare > 0) {
            ++n;
            --spare;
        }
        (void)ld_set_queue_limit(reinterpret_cast<ld_softc*>(d), n);
    }
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
}  // namespace

// Seconds of monotonic time, so expiries and pause times are not moved by a change of the wall
// clock. The read is made at IPL_CLOCK to keep the clock interrupt from updating the value
// halfway.
int32_t mlx_now() {
    spl_guard s(IPL_CLOCK);
    return static_cast<int32_t>(mono_time.tv_sec);
}

// Formats into buf and returns it. Command 0x82 with status 0x0105 gives "attempt to write beyond
// end of drive (0x105)"; a pair without a row still yields both numbers.
const char* mlx_status_text(int command, uint32_t status, char* buf, int size) {
    for (const status_row& r : status_rows)
        if ((r.command == 0 || r.command == command) && r.status == status) {
            snprintf(buf, static_cast<size_t>(size), "%s (0x%x)", r.text, status);
            return buf;
        }
    snprintf(buf, static_cast<size_t>(size), "unknown response 0x%x for command 0x%x", status, command);
    return buf;
}

// Must be called before the block is put back, since it reads the opcode and status from it. The
// text sits in the shared diag_buf and is overwritten by the next call, so print it at once.
const char* mlx_ccb_diagnose(mlx_ccb* mc) {
    return mlx_status_text(mc->mc_mbox[0], mc->mc_status, diag_buf, sizeof diag_buf);
}

// Reports one firmware message during start-up. A non-zero return, given for 0xf0 alone, tells
// mlx_init to give up; the other codes, unknown ones included, let the handshake go on.
int mlx_fw_message(mlx_softc* sc, int error, int param1, int param2) {
    const char* fmt = nullptr;
    switch (error) {
    case 0x00: fmt = "physical drive %d:%d not responding"; break;
    case 0x08:
        // The firmware may repeat this message while it is polled, so the flag limits it to one
        // line per controller.
        if ((sc->mlx_flags & MLXF_SPINUP_REPORTED) == 0) {
            printf("%s: spinning up drives...\n", sc->mlx_dv.dev_name);
            sc->mlx_flags |= MLXF_SPINUP_REPORTED;
        }
        return 0;
    case 0x30: fmt = "configuration checksum error"; break;
    case 0x60: fmt = "mirror race recovery failed"; break;
    case 0x70: fmt = "mirror race recovery in progress"; break;
    case 0x90: fmt = "physical drive %d:%d COD mismatch"; break;
    case 0xa0: fmt = "logical drive installation aborted"; break;
    case 0xb0: fmt = "mirror race on a critical system drive"; break;
    case 0xd0: fmt = "new controller configuration found"; break;
    case 0xf0: return 1;
    default:
        printf("%s: unknown firmware init error %02x:%02x:%02x\n", sc->mlx_dv.dev_name, error, param1, param2);
        return 0;
    }
    printf("%s: ", sc->mlx_dv.dev_name);
    // param2 is printed first, ahead of param1, in the %d:%d pair. Formats without conversions
    // ignore the extra arguments.
    printf(fmt, param2, param1);
    printf("\n");
    return 0;
}

// Runs at attach time and so uses polled commands and M_NOWAIT allocations. Each early return
// leaves MLXF_INITOK clear, which makes mlx_intr, mlxopen, the shutdown hook and the monitor
// thread pass this controller by.
void mlx_init(mlx_softc* sc, const char* intrstr) {
    const char* name = sc->mlx_dv.dev_name;
    sc->mlx_ccb_freelist = nullptr;
    sc->mlx_nccbs_free = 0;
    sc->mlx_ccb_ready = sc->mlx_ccb_ready_tail = nullptr;
    sc->mlx_ccb_busy = sc->mlx_ccb_busy_tail = nullptr;
    sc->mlx_waiters.init();
    sc->mlx_flags &= ~MLXF_INITOK;
    if (intrstr != nullptr) printf("%s: interrupting at %s\n", name, intrstr);

    bus_dma_tag* t = sc->mlx_dmat;
    bus_dma_segment seg;
    int rseg, rv;
    if ((rv = t->dmamem_alloc(t, MLX_SGL_AREA, 4096, 0, &seg, 1, &rseg, BUS_DMA_NOWAIT)) != 0) {
        printf("%s: unable to allocate sglists, rv = %d\n", name, rv);
        return;
    }
    if ((rv = t->dmamem_map(t, &seg, rseg, MLX_SGL_AREA, &sc->mlx_sgls, BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) != 0) {
        printf("%s: unable to map sglists, rv = %d\n", name, rv);
        return;
    }
    // One segment is asked for, so the whole scatter/gather area is physically contiguous and a
    // block's list can be found by adding mc_ident * MLX_SGL_SIZE to the base address.
    if ((rv = t->dmamap_create(t, MLX_SGL_AREA, 1, MLX_SGL_AREA, 0, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW,
                               &sc->mlx_dmamap)) != 0) {
        printf("%s: unable to create sglist DMA map, rv = %d\n", name, rv);
        return;
    }
    if ((rv = t->dmamap_load(t, sc->mlx_dmamap, sc->mlx_sgls, MLX_SGL_AREA, nullptr, BUS_DMA_NOWAIT)) != 0) {
        printf("%s: unable to load sglist DMA map, rv = %d\n", name, rv);
        return;
    }
    sc->mlx_sgls_paddr = sc->mlx_dmamap->dm_segs[0].ds_addr;
    memset(sc->mlx_sgls, 0, MLX_SGL_AREA);

    sc->mlx_ccbs = static_cast<mlx_ccb*>(malloc(sizeof(mlx_ccb) * MLX_NCCBS, M_DEVBUF, M_NOWAIT));
    if (sc->mlx_ccbs == nullptr) return;
    memset(sc->mlx_ccbs, 0, sizeof(mlx_ccb) * MLX_NCCBS);
    int i = 0;
    for (; i < MLX_NCCBS; ++i) {
        mlx_ccb* mc = &sc->mlx_ccbs[i];
        // Each block keeps its own transfer map for life, so loading a command later needs no map
        // allocation. If a map cannot be created the loop stops and the driver runs with the
        // smaller pool.
        if (t->dmamap_create(t, MLX_MAX_XFER, MLX_NSEG, MLX_MAX_XFER, 0, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW,
                             &mc->mc_xfer_map) != 0)
            break;
        mc->mc_ident = i;
        mc->mc_next = sc->mlx_ccb_freelist;
        sc->mlx_ccb_freelist = mc;
        ++sc->mlx_nccbs_free;
    }
    // Holds the number of blocks that have a map; mlx_intr_work checks returned identifiers
    // against it.
    sc->mlx_nccbs = i;
    if (i < MLX_NCCBS) printf("%s: %d/%d CCBs usable\n", name, i, MLX_NCCBS);

    // Interrupts stay off until the drives are configured. Until then completions are collected by
    // mlx_ccb_run_polled.
    sc->mlx_intaction(sc, 0);
    if (sc->mlx_reset != nullptr) {
        printf("%s: resetting controller...\n", name);
        if (sc->mlx_reset(sc) != 0) {
            printf("%s: reset failed\n", name);
            return;
        }
    }

    bool said = false, finished = false;
    for (int tries = 0; tries < HANDSHAKE_TRIES; ++tries) {
        int error, p1, p2;
        // 0 means the firmware is ready and 2 that it has a message in error, p1 and p2. Other
        // values just mean wait and ask again.
        int hs = sc->mlx_fw_handshake(sc, &error, &p1, &p2);
        if (hs == 0) {
            finished = true;
            break;
        }
        if (!said) {
            printf("%s: initializing (may take some time)...\n", name);
            said = true;
        }
        if (hs == 2 && mlx_fw_message(sc, error, p1, p2) != 0) return;
        delay(100000);
    }
    if (!finished) {
        printf("%s: controller initialization timed out\n", name);
        return;
    }
    if (said) printf("%s: initialization complete\n", name);

    // With no handler and waitok 0 this polls to completion and hands over a buffer that must be
    // freed here.
    auto* e2 = static_cast<uint8_t*>(mlx_enquire(sc, MLX_CMD_ENQUIRY2, MLX_ENQUIRY2_SIZE, nullptr, 0));
    if (e2 == nullptr) {
        printf("%s: ENQUIRY2 failed\n", name);
        return;
    }
    memcpy(sc->mlx_enq2, e2, MLX_ENQUIRY2_SIZE);
    free(e2, M_DEVBUF);
    if (sc->mlx_iftype == 2) {
        auto* eo = static_cast<uint8_t*>(mlx_enquire(sc, MLX_CMD_ENQUIRY_OLD, MLX_ENQUIRY_OLD_SIZE, nullptr, 0));
        if (eo == nullptr) {
            printf("%s: ENQUIRY_OLD failed\n", name);
            return;
        }
        // For interface type 2 the revision is taken from the old enquiry, major in byte 41 and
        // minor in byte 40, and replaces the ENQUIRY2 fields. Both the check below and the banner
        // then read it from one place.
        sc->mlx_enq2[MLX_E2_FWMAJOR] = eo[41];
        sc->mlx_enq2[MLX_E2_FWMINOR] = eo[40];
        sc->mlx_enq2[MLX_E2_FWBUILD] = 0;
        sc->mlx_enq2[MLX_E2_FWTURN] = '0';
        free(eo, M_DEVBUF);
    }

    int major = sc->mlx_enq2[MLX_E2_FWMAJOR], minor = sc->mlx_enq2[MLX_E2_FWMINOR];
    const char* wantfw = nullptr;
    // An old revision earns a warning and the controller is still used. For major 2 the minimum
    // minor depends on MLXF_FW_0214: 14 with the flag, 42 without. Majors not listed are not
    // checked.
    switch (major) {
    case 2:
        if (sc->mlx_flags & MLXF_FW_0214) {
            if (minor < 14) wantfw = "2.14";
        } else if (minor < 42) {
            wantfw = "2.42";
        }
        break;
    case 3: if (minor < 51) wantfw = "3.51"; break;
    case 4: if (minor < 6) wantfw = "4.06"; break;
    case 5: if (minor < 7) wantfw = "5.07"; break;
    default: break;
    }
    print_banner(sc);
    if (wantfw != nullptr) {
        printf("%s: WARNING: this f/w revision is not recommended\n", name);
        printf("%s: WARNING: use revision %s or later\n", name, wantfw);
    }

    // Makes the first periodic enquiry record the current event number as the starting point, so
    // log entries from before this boot are not replayed.
    sc->mlx_currevent_set = false;
    sc->mlx_bg = MLX_BG_NONE;
    // 0xffff in the code word stands for no rebuild or check; rebuild_status_done restores it when
    // one ends.
    sc->mlx_rebuildstat[0] = 0xffff;
    int maxcmds = sc->mlx_enq2[MLX_E2_MAXCMDS] | sc->mlx_enq2[MLX_E2_MAXCMDS + 1] << 8;
    // The lower of the controller's limit and the usable blocks, less 7: a limit of 64 with more
    // blocks than that leaves 57. The result can be zero or negative for a small limit, which
    // mlx_configure handles when it divides it.
    sc->mlx_max_queuecnt = (maxcmds < sc->mlx_nccbs ? maxcmds : sc->mlx_nccbs) - 7;

    if (!once_done) {
        shutdownhook_establish(mlx_shutdown, nullptr);
        kthread_create_deferred(mlx_periodic_create, nullptr);
        once_done = true;
    }
    mlx_configure(sc, 0);
    sc->mlx_intaction(sc, 1);
    // Set last, because from here mlx_intr accepts interrupts and the monitor thread starts
    // sending commands.
    sc->mlx_flags |= MLXF_INITOK;
}

// Flushes each initialised controller by polling, as shutdown is no place to sleep for a
// completion.
void mlx_shutdown(void*) {
    for (int i = 0; i < mlx_cd.cd_ndevs; ++i) {
        auto* sc = reinterpret_cast<mlx_softc*>(mlx_cd.cd_devs[i]);
        if (sc != nullptr && (sc->mlx_flags & MLXF_INITOK)) (void)mlx_flush_cache(sc, 0);
    }
}

// Called from mlx_init with waitok 0 and from the rescan ioctl with waitok 1. On a failed enquiry
// the drive table and the attached disks stay as they were.
void mlx_configure(mlx_softc* sc, int waitok) {
    const char* name = sc->mlx_dv.dev_name;
    // While set, enquiry_done leaves drive states alone, so a periodic answer does not report
    // changes against a table being rewritten. Every exit must clear it.
    sc->mlx_flags |= MLXF_RESCANNING;
    uint8_t* enq;
    if (sc->mlx_iftype == 2) {
        enq = static_cast<uint8_t*>(mlx_enquire(sc, MLX_CMD_ENQUIRY_OLD, MLX_ENQUIRY_OLD_SIZE, nullptr, waitok));
        if (enq == nullptr) printf("%s: ENQUIRY_OLD failed\n", name);
    } else {
        enq = static_cast<uint8_t*>(mlx_enquire(sc, MLX_CMD_ENQUIRY, MLX_ENQUIRY_SIZE, nullptr, waitok));
        if (enq == nullptr) printf("%s: ENQUIRY failed\n", name);
    }
    if (enq == nullptr) {
        sc->mlx_flags &= ~MLXF_RESCANNING;
        return;
    }
    // The count the controller states is bound to the drive table.
    int n = enq[MLX_ENQ_NDRIVES];
    sc->mlx_numsysdrives = n < MLX_MAX_DRIVES ? n : MLX_MAX_DRIVES;
    free(enq, M_DEVBUF);

    auto* info = static_cast<uint8_t*>(mlx_enquire(sc, MLX_CMD_ENQSYSDRIVE, MLX_SYSDRIVE_SIZE, nullptr, waitok));
    if (info == nullptr) {
        printf("%s: error fetching drive status\n", name);
        sc->mlx_flags &= ~MLXF_RESCANNING;
        return;
    }
    // Cuts the present disks to one opening each before the set of disks changes; the full budget
    // is shared out again once the new count is known.
    set_unit_queues(sc, 1, 0);
    // Goes through the whole table and not just the drives counted, so a disk on a slot now past
    // the count is still compared and can be detached. Attaching is limited to the counted slots
    // below.
    for (int i = 0; i < MLX_MAX_DRIVES; ++i) {
        const uint8_t* e = info + 8 * i;
        uint32_t size = le32(e);
        uint16_t state = e[4];
        uint16_t level = e[5] & 0xf;
        mlx_sysdrive* ms = &sc->mlx_sysd[i];
        // A changed size or RAID level means this is no longer the same drive, so the old disk is
        // detached by force and a new one may attach in this same pass. A change of state alone
        // keeps the disk.
        if (ms->ms_dv != nullptr && (ms->ms_size != size || ms->ms_raidlevel != level)) {
            device* dv = ms->ms_dv;
            ms->ms_dv = nullptr;
            (void)config_detach(dv, DETACH_FORCE);
        }
        ms->ms_size = size;
        ms->ms_raidlevel = level;
        ms->ms_state = state;
        // Sizes 0 and 0xffffffff mark slots with no usable drive. A slot that already has a disk
        // is skipped, which makes a rescan harmless to unchanged drives.
        if (i < sc->mlx_numsysdrives && size != 0 && size != 0xffffffffu && ms->ms_dv == nullptr) {
            mlx_attach_args mlxa{i};
            ms->ms_dv = config_found(&sc->mlx_dv, &mlxa, mlx_print, mlx_submatch);
        }
    }
    free(info, M_DEVBUF);
    int attached = 0;
    for (const mlx_sysdrive& ms : sc->mlx_sysd)
        if (ms.ms_dv != nullptr) ++attached;
    if (attached > 0) {
        // Every disk gets at least one opening, however small the budget.
        int per = sc->mlx_max_queuecnt / attached, spare = sc->mlx_max_queuecnt % attached;
        if (per < 1) {
            per = 1;
            spare = 0;
        }
        set_unit_queues(sc, per, spare);
    }
    sc->mlx_flags &= ~MLXF_RESCANNING;
}

// pnp is non-null when no driver claimed the unit, and the line then needs the parent's name.
int mlx_print(void* aux, const char* pnp) {
    auto* mlxa = static_cast<mlx_attach_args*>(aux);
    if (pnp != nullptr) printf("block device at %s", pnp);
    printf(" unit %d", mlxa->mlxa_unit);
    return UNCONF;
}

// A configuration entry with a fixed unit matches that drive alone, while LOC_ANY accepts each
// one; the driver's own match function has the last word.
int mlx_submatch(device* parent, cfdata* cf, void* aux) {
    auto* mlxa = static_cast<mlx_attach_args*>(aux);
    if (cf->cf_loc[MLXCF_UNIT] != LOC_ANY && cf->cf_loc[MLXCF_UNIT] != mlxa->mlxa_unit) return 0;
    return cf->cf_attach->ca_match(parent, cf, aux);
}

// Ordinary callers are refused while MLX_SPECIAL_RESERVE or fewer blocks are free, so that
// management commands, which pass special, can still run under full disk load. Returns EAGAIN
// without sleeping and leaves *mcp untouched.
int mlx_ccb_get(mlx_softc* sc, mlx_ccb** mcp, int special) {
    spl_guard s(IPL_BIO);
    mlx_ccb* mc = sc->mlx_ccb_freelist;
    if (mc == nullptr || (!special && sc->mlx_nccbs_free <= MLX_SPECIAL_RESERVE)) return EAGAIN;
    sc->mlx_ccb_freelist = mc->mc_next;
    --sc->mlx_nccbs_free;
    mc->mc_next = mc->mc_prev = nullptr;
    mc->mc_flags = 0;
    mc->mc_status = 0;
    mc->mc_nsgent = 0;
    mc->mc_xfer_size = 0;
    mc->mc_mx_handler = nullptr;
    mc->mc_mx_context = nullptr;
    mc->mc_mx_dv = nullptr;
    // Callers fill in just the mailbox bytes their command needs, so leftovers of the previous
    // command must be gone.
    memset(mc->mc_mbox, 0, sizeof mc->mc_mbox);
    *mcp = mc;
    return 0;
}

// May be called while the controller still holds the block, after a timeout for example. The block
// is then only marked, and mlx_intr_work puts it back for real when the completion arrives;
// reusing it earlier would let a late completion end the wrong command.
void mlx_ccb_put(mlx_softc* sc, mlx_ccb* mc) {
    spl_guard s(IPL_BIO);
    if (mc->mc_flags & MC_AT_CTLR) {       // freed when the controller gives it back
        mc->mc_flags |= MC_PUT_LATER;
        return;
    }
    mc->mc_flags = 0;
    mc->mc_next = sc->mlx_ccb_freelist;
    sc->mlx_ccb_freelist = mc;
    ++sc->mlx_nccbs_free;
    // The test is the same threshold that mlx_ccb_get applies to ordinary callers, so waiters are
    // run when such a request can succeed.
    sc->mlx_waiters.run([sc] { return sc->mlx_nccbs_free > MLX_SPECIAL_RESERVE; });
}

int mlx_free_count(const mlx_softc* sc) { return sc->mlx_nccbs_free; }

// Adds mc to the ready queue, then posts from the head until the queue is empty or a post is
// refused. A null mc just retries, as mlx_intr_work does after completions have made room.
void mlx_ccb_queue(mlx_softc* sc, mlx_ccb* mc) {
    spl_guard s(IPL_BIO);
    if (mc != nullptr) {
        mc->mc_next = nullptr;
        mc->mc_flags |= MC_ON_READY;
        if (sc->mlx_ccb_ready_tail != nullptr) sc->mlx_ccb_ready_tail->mc_next = mc;
        else sc->mlx_ccb_ready = mc;
        sc->mlx_ccb_ready_tail = mc;
    }
    while (mlx_ccb* head = sc->mlx_ccb_ready) {
        // The block is posted while still at the head, so a refused one keeps its place and order
        // is preserved. IPL_BIO is held throughout, so its completion cannot be handled before it
        // reaches the busy list.
        if (mlx_ccb_post(sc, head) != 0) break;
        // Must come before busy_append, which overwrites mc_next.
        sc->mlx_ccb_ready = head->mc_next;
        if (sc->mlx_ccb_ready == nullptr) sc->mlx_ccb_ready_tail = nullptr;
        head->mc_flags &= ~MC_ON_READY;
        busy_append(sc, head);
    }
}

// Maps the buffer, writes the block's scatter/gather list and syncs both for the device. On
// failure mc_xfer_size stays 0, so the block can be put back without an unload.
int mlx_ccb_load(mlx_softc* sc, mlx_ccb* mc, void* data, int size, int dir) {
    bus_dma_tag* t = sc->mlx_dmat;
    bus_dmamap_t map = mc->mc_xfer_map;
    int rv = t->dmamap_load(t, map, data, static_cast<uint32_t>(size), nullptr,
                            BUS_DMA_NOWAIT | BUS_DMA_STREAMING | ((dir & MC_XFER_IN) ? BUS_DMA_READ : BUS_DMA_WRITE));
    if (rv != 0) return rv;
    mc->mc_xfer_size = size;
    mc->mc_flags |= dir & (MC_XFER_IN | MC_XFER_OUT);
    mc->mc_nsgent = map->dm_nsegs;
    mc->mc_xfer_phys = map->dm_segs[0].ds_addr;
    // Every block has its own slot of MLX_SGL_SIZE bytes. Entries are pairs of words, address then
    // length, so a second segment fills words 2 and 3.
    auto* sg = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(sc->mlx_sgls) + mc->mc_ident * MLX_SGL_SIZE);
    for (int i = 0; i < map->dm_nsegs; ++i) {
        sg[2 * i] = map->dm_segs[i].ds_addr;
        sg[2 * i + 1] = map->dm_segs[i].ds_len;
    }
    int ops = 0;
    if (dir & MC_XFER_IN) ops |= BUS_DMASYNC_PREREAD;
    if (dir & MC_XFER_OUT) ops |= BUS_DMASYNC_PREWRITE;
    bus_dmamap_sync(t, map, 0, static_cast<uint32_t>(size), ops);
    bus_dmamap_sync(t, sc->mlx_dmamap, static_cast<uint32_t>(mc->mc_ident * MLX_SGL_SIZE), MLX_SGL_SIZE,
                    BUS_DMASYNC_PREWRITE);
    return 0;
}

void mlx_ccb_unload(mlx_softc* sc, mlx_ccb* mc) {
    // A zero size means nothing is loaded, which makes this harmless for commands without data and
    // on a second call.
    if (mc->mc_xfer_size == 0) return;
    bus_dma_tag* t = sc->mlx_dmat;
    bus_dmamap_sync(t, sc->mlx_dmamap, static_cast<uint32_t>(mc->mc_ident * MLX_SGL_SIZE), MLX_SGL_SIZE,
                    BUS_DMASYNC_POSTWRITE);
    int ops = 0;
    if (mc->mc_flags & MC_XFER_IN) ops |= BUS_DMASYNC_POSTREAD;
    if (mc->mc_flags & MC_XFER_OUT) ops |= BUS_DMASYNC_POSTWRITE;
    bus_dmamap_sync(t, mc->mc_xfer_map, 0, static_cast<uint32_t>(mc->mc_xfer_size), ops);
    t->dmamap_unload(t, mc->mc_xfer_map);
    mc->mc_xfer_size = 0;
}

// Runs one command without interrupts or sleeping, for at most ms milliseconds. Callers hold
// IPL_BIO across the call; otherwise an interrupt between the post and busy_append could complete
// a block that is not yet on the list.
int mlx_ccb_run_polled(mlx_softc* sc, mlx_ccb* mc, int ms) {
    mc->mc_mx_handler = nullptr;
    int rv = mlx_ccb_post(sc, mc);
    if (rv != 0) return rv;
    {
        spl_guard s(IPL_BIO);
        busy_append(sc, mc);
    }
    // Each turn waits 100 us, so 5000 ms is 50000 turns. mlx_intr_work also finishes whatever
    // other commands complete meanwhile.
    for (int n = ms * 10; n > 0; --n) {
        {
            spl_guard s(IPL_BIO);
            mlx_intr_work(sc);
        }
        if (mc->mc_status != MLX_STATUS_BUSY) {
            if (mc->mc_status == 0) return 0;
            printf("%s: command failed - %s\n", sc->mlx_dv.dev_name, mlx_ccb_diagnose(mc));
            return EIO;
        }
        delay(100);
    }
    // The block is still on the busy list and flagged MC_AT_CTLR, so the caller's mlx_ccb_put
    // defers its release.
    printf("%s: command timed out\n", sc->mlx_dv.dev_name);
    return EIO;
}

// Sleeps until the command ends by completion or by the expiry in mlx_periodic_work. The block
// still belongs to the caller, who reads mc_status and then puts it back.
int mlx_ccb_run_wait(mlx_softc* sc, mlx_ccb* mc) {
    assert_may_sleep();
    mc->mc_flags |= MC_WAITING;
    mc->mc_mx_handler = nullptr;
    // Held from queueing through the test of the status, so a wakeup cannot slip in between the
    // test and the sleep.
    spl_guard s(IPL_BIO);
    mlx_ccb_queue(sc, mc);
    // A mailbox the controller would not take stays on the ready queue: try again each
    // second rather than wait for a completion that may never come.
    while ((mc->mc_flags & MC_ON_READY) || mc->mc_status == MLX_STATUS_BUSY) {
        (void)timed_sleep(mc, PRIBIO, "mlxwccb", hz, nullptr);
        if (mc->mc_flags & MC_ON_READY) mlx_ccb_queue(sc, nullptr);
    }
    s.restore();
    if (mc->mc_status != 0) {
        printf("%s: command failed - %s\n", sc->mlx_dv.dev_name, mlx_ccb_diagnose(mc));
        return EIO;
    }
    return 0;
}

int mlx_intr(void* arg) {
    auto* sc = static_cast<mlx_softc*>(arg);
    if ((sc->mlx_flags & MLXF_INITOK) == 0) return 0;
    return mlx_intr_work(sc);
}

// Collects completions for both the interrupt and the polling loop. Returns 1 if at least one
// valid block came back, which mlx_intr passes on to say the interrupt was its own.
int mlx_intr_work(mlx_softc* sc) {
    spl_assert(IPL_BIO);
    int result = 0;
    for (int n = 0; n < INTR_MAX; ++n) {
        unsigned ident, status;
        if (!sc->mlx_findcomplete(sc, &ident, &status)) break;
        mlx_ccb* mc = ident < static_cast<unsigned>(sc->mlx_nccbs) ? &sc->mlx_ccbs[ident] : nullptr;
        // The identifier comes from hardware, so it is checked for range and for a block that is
        // really outstanding. A repeated completion fails the flag test and is dropped instead of
        // unlinking a block twice.
        if (mc == nullptr || (mc->mc_flags & MC_AT_CTLR) == 0) {
            printf("%s: bad completion returned\n", sc->mlx_dv.dev_name);
            continue;
        }
        // Cleared first: with the flag still set, the mlx_ccb_put calls below would defer the
        // release again.
        mc->mc_flags &= ~MC_AT_CTLR;
        result = 1;
        if (mc->mc_status != MLX_STATUS_BUSY) {
            // Expired earlier and already ended: only the block comes back.
            if (mc->mc_flags & MC_PUT_LATER) mlx_ccb_put(sc, mc);
            continue;
        }
        busy_remove(sc, mc);
        mc->mc_status = status & 0xffff;
        if (mc->mc_flags & MC_PUT_LATER) {  // its poller gave up on it
            mlx_ccb_put(sc, mc);
            continue;
        }
        // The handler takes over the block and must unload and put it back. A sleeper does that
        // for itself after the wakeup.
        if (mc->mc_mx_handler != nullptr) mc->mc_mx_handler(mc);
        else if (mc->mc_flags & MC_WAITING) wakeup(mc);
    }
    // Finished commands may have made room in the controller, so blocks refused earlier are tried
    // again.
    if (result) mlx_ccb_queue(sc, nullptr);
    return result;
}

// Sends a command that returns size bytes into a fresh buffer. Without a handler it waits,
// sleeping or polling up to 5 seconds, and the caller frees the result. With a handler it returns
// at once and the handler owns both buffer and block, so the pointer then only means the command
// was queued. Null means failure, with nothing left for the caller to release.
void* mlx_enquire(mlx_softc* sc, int command, int size, void (*handler)(mlx_ccb*), int waitok) {
    mlx_ccb* mc;
    if (mlx_ccb_get(sc, &mc, 1) != 0) return nullptr;
    void* area = malloc(static_cast<uint32_t>(size), M_DEVBUF, waitok ? 0 : M_NOWAIT);
    if (area == nullptr) {
        printf("mlx_enquire: malloc() failed\n");
        mlx_ccb_put(sc, mc);
        return nullptr;
    }
    if (mlx_ccb_load(sc, mc, area, size, MC_XFER_IN) != 0) {
        mlx_ccb_put(sc, mc);
        free(area, M_DEVBUF);
        return nullptr;
    }
    // The mailbox carries one plain address here and not a scatter/gather list, so the buffer must
    // be physically contiguous.
    if (mc->mc_nsgent != 1) {
        printf("mlx_enquire: too many segs\n");
        mlx_ccb_unload(sc, mc);
        mlx_ccb_put(sc, mc);
        free(area, M_DEVBUF);
        return nullptr;
    }
    mc->mc_mbox[0] = static_cast<uint8_t>(command);
    uint32_t a = mc->mc_xfer_phys;
    // The address goes in little-endian: 0x00123400 is stored as 00 34 12 00 in bytes 8 to 11.
    mc->mc_mbox[8] = static_cast<uint8_t>(a);
    mc->mc_mbox[9] = static_cast<uint8_t>(a >> 8);
    mc->mc_mbox[10] = static_cast<uint8_t>(a >> 16);
    mc->mc_mbox[11] = static_cast<uint8_t>(a >> 24);
    if (handler != nullptr) {
        mc->mc_mx_handler = handler;
        mc->mc_mx_context = area;
        mc->mc_mx_dv = &sc->mlx_dv;
        mlx_ccb_queue(sc, mc);
        return area;
    }
    int rv;
    if (waitok) {
        rv = mlx_ccb_run_wait(sc, mc);
    } else {
        spl_guard s(IPL_BIO);
        rv = mlx_ccb_run_polled(sc, mc, 5000);
    }
    mlx_ccb_unload(sc, mc);
    mlx_ccb_put(sc, mc);
    if (rv != 0) {
        free(area, M_DEVBUF);
        return nullptr;
    }
    return area;
}

// The flush moves no data, so there is nothing to load or unload. The polled form allows 60
// seconds, far longer than an enquiry, because the cache has to reach the disks.
int mlx_flush_cache(mlx_softc* sc, int waitok) {
    mlx_ccb* mc;
    if (mlx_ccb_get(sc, &mc, 1) != 0) return ENOMEM;
    mc->mc_mbox[0] = MLX_CMD_FLUSH;
    int rv;
    if (waitok) {
        rv = mlx_ccb_run_wait(sc, mc);
    } else {
        spl_guard s(IPL_BIO);
        rv = mlx_ccb_run_polled(sc, mc, 60000);
    }
    // A status still at busy means the poll ran out of time; that was already reported and rv
    // holds EIO.
    if (mc->mc_status != 0 && mc->mc_status != MLX_STATUS_BUSY) {
        printf("%s: FLUSH failed - %s\n", sc->mlx_dv.dev_name, mlx_ccb_diagnose(mc));
        rv = EIO;
    }
    mlx_ccb_put(sc, mc);
    return rv;
}
