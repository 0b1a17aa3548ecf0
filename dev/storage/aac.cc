// The Adaptec AAC-family controller core; see aacvar.h.
#include "dev/storage/aacvar.h"

#include "arch/i386/clock.h"
#include "core/hooks.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "sys/errno.h"

namespace {
// The ready wait and the synchronous-command wait are counted in delay(1000) steps, so 180000
// tries allow about 180 seconds before init_comm gives up.
constexpr int FW_READY_TRIES = 180000;     // 1 ms apart
constexpr int SYNC_CMD_TRIES = 10000;      // 1 ms apart: 10 s
constexpr int SWEEP_SECONDS = 5, UNANSWERED_SECONDS = 60;
// Marks the last row of each name table. aac_lookup_name stops there and returns that row's text
// as the fallback, so a table without it would be read past its end.
constexpr uint32_t NO_CODE = 0xffffffff;

constexpr aac_name cpu_names[] = {
    {1, "i960JX"}, {2, "i960CX"}, {3, "i960HX"}, {4, "i960RX"}, {5, "StrongARM SA110"},
    {6, "Unknown StrongARM"}, {7, "PowerPC 603e"}, {8, "Unknown PowerPC"}, {NO_CODE, "Unknown processor"},
};
constexpr aac_name battery_names[] = {
    {1, "required battery present"}, {2, "REQUIRED BATTERY NOT PRESENT"}, {3, "optional battery present"},
    {4, "optional battery not installed"}, {5, "no battery support"}, {NO_CODE, "unknown battery platform"},
};
constexpr aac_name container_types[] = {
    {1, "Volume"}, {2, "RAID 1 (Mirror)"}, {3, "RAID 0 (Stripe)"}, {4, "RAID 5"}, {5, "SSRW"}, {6, "SSRO"},
    {7, "Morph"}, {8, "Passthrough"}, {9, "RAID 4"}, {10, "RAID 10"}, {11, "RAID 00"},
    {12, "Volume of Mirrors"}, {13, "Pseudo RAID 3"}, {NO_CODE, "unknown"},
};
constexpr aac_name command_status[] = {
    {0, "OK"}, {1, "operation not permitted"}, {2, "not found"}, {5, "I/O error"},
    {6, "device not configured"}, {7, "too big"}, {13, "permission denied"}, {17, "file exists"},
    {18, "cross-device link"}, {19, "operation not supported by device"}, {20, "not a directory"},
    {21, "is a directory"}, {22, "invalid argument"}, {27, "file too large"}, {28, "no space on device"},
    {30, "readonly filesystem"}, {31, "too many links"}, {35, "operation would block"},
    {63, "file name too long"}, {66, "directory not empty"}, {69, "quota exceeded"},
    {70, "stale file handle"}, {71, "too many levels of remote in path"}, {10001, "bad file handle"},
    {10002, "not sync"}, {10003, "bad cookie"}, {10004, "operation not supported"}, {10005, "too small"},
    {10006, "server fault"}, {10007, "bad type"}, {10008, "jukebox"}, {10009, "not mounted"},
    {10010, "in maintenace mode"}, {10011, "stale ACL"}, {NO_CODE, "unknown command status"},
};

bool shutdown_hooked = false;

const char* name(aac_softc* sc) { return sc->aac_dv.dev_name; }

// Built byte by byte, so the source needs no alignment: 78 56 34 12 reads as 0x12345678. The top
// byte is widened to unsigned first, because shifting a promoted int by 24 could run into its sign
// bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void common_sync(aac_softc* sc, uint32_t off, uint32_t len, int ops) {
    bus_dmamap_sync(sc->aac_dmat, sc->aac_common_dmamap, off, len, ops);
}
// The map covers the whole FIB area, so the offset to sync is the distance of this block's FIB
// from the start of the area.
void fib_sync(aac_softc* sc, aac_ccb* ac, int ops) {
    bus_dmamap_sync(sc->aac_dmat, sc->aac_fibs_dmamap,
                    static_cast<uint32_t>(reinterpret_cast<uint8_t*>(ac->ac_fib) - reinterpret_cast<uint8_t*>(sc->aac_fibs)),
                    AAC_FIB_SIZE, ops);
}

// Each queue has two adjacent index words in the shared queue table, producer first: queue 2 uses
// words 4 and 5. These are references into memory the controller also uses, so an access belongs
// between the POST and PRE syncs of the table.
uint32_t& producer(aac_softc* sc, int q) { return sc->aac_qindex[2 * q]; }
uint32_t& consumer(aac_softc* sc, int q) { return sc->aac_qindex[2 * q + 1]; }

// Whether the queue's indexes are ones the queue can have; reported when not.
bool queue_sane(aac_softc* sc, int q) {
    // An index equal to the entry count is valid: init_comm starts both there, and queue_put and
    // queue_get store slot + 1, which reaches n after the last slot. Anything above n did not come
    // from this scheme, and the queue is then neither read nor written.
    uint32_t n = static_cast<uint32_t>(AAC_QUEUE_ENTRIES[q]);
    if (producer(sc, q) <= n && consumer(sc, q) <= n) return true;
    printf("%s: queue %d index out of range (producer %u, consumer %u, %u entries)\n", name(sc), q,
           producer(sc, q), consumer(sc, q), n);
    return false;
}

// IPL_BIO. 0, or 35 when the queue is full.
int queue_put(aac_softc* sc, int q, uint32_t size, uint32_t addr) {
    // The POST sync must come before the indexes are read, or the consumer value seen could be
    // older than what the controller last stored.
    common_sync(sc, AAC_COMM_QTABLE, AAC_QUEUE_TABLE_SIZE, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    if (!queue_sane(sc, q)) return EAGAIN;
    uint32_t n = static_cast<uint32_t>(AAC_QUEUE_ENTRIES[q]);
    // Reduces the stored index to a slot. One slot stays empty, since equal indexes mean an empty
    // queue. With 8 entries, producer 7 and consumer 8: the next slot is (7 + 1) % 8 = 0, the
    // consumer's slot is 8 % 8 = 0, so the queue is full with 7 entries in it.
    uint32_t p = producer(sc, q) % n;
    // An index at the entry count is the same slot as 0.
    if ((p + 1) % n == consumer(sc, q) % n) return EAGAIN;
    // The entry is filled in before the producer index moves past it, and the controller is
    // notified only after the table is synced, so it finds a complete entry when it looks.
    put32(sc->aac_qentries[q] + 8 * p, size);
    put32(sc->aac_qentries[q] + 8 * p + 4, addr);
    producer(sc, q) = p + 1;
    common_sync(sc, AAC_COMM_QTABLE, AAC_QUEUE_TABLE_SIZE, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    sc->aac_if.qnotify(sc, AAC_QUEUE_BITS[q]);
    return 0;
}

// IPL_BIO. 0 and the entry, or 2 when the queue is empty (or its indexes are impossible).
int queue_get(aac_softc* sc, int q, uint32_t* size, uint32_t* addr) {
    common_sync(sc, AAC_COMM_QTABLE, AAC_QUEUE_TABLE_SIZE, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    if (!queue_sane(sc, q)) return ENOENT;
    uint32_t n = static_cast<uint32_t>(AAC_QUEUE_ENTRIES[q]);
    uint32_t c = consumer(sc, q) % n, p = producer(sc, q) % n;
    if (c == p) return ENOENT;
    // Must be worked out before the consumer index moves, because taking the entry is what ends
    // the full state.
    bool was_full = (p + 1) % n == c;
    *size = le32(sc->aac_qentries[q] + 8 * c);
    *addr = le32(sc->aac_qentries[q] + 8 * c + 4);
    consumer(sc, q) = c + 1;
    common_sync(sc, AAC_COMM_QTABLE, AAC_QUEUE_TABLE_SIZE, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    // Only the step from full to not full is signalled, as that is when the other side may be
    // waiting for room. Queues whose notify bit is 0 have no such signal.
    if (was_full && AAC_QUEUE_BITS[q] != 0) sc->aac_if.qnotify(sc, AAC_QUEUE_BITS[q]);
    return 0;
}

// IPL_BIO. Hands a block to the free list and runs the first waiter for one.
void ccb_free_now(aac_softc* sc, aac_ccb* ac) {
    // Clears all state of the last use, including AAC_CCB_COMPLETED and AAC_CCB_ABANDONED.
    // aac_ccb_get relies on the handler being null already, as it sets only the flags and the
    // link.
    ac->ac_flags = 0;
    ac->ac_intr = nullptr;
    aac_fib_header& h = ac->ac_fib->header;
    h.xfer_state = AAC_FIBSTATE_FREE;
    h.structure_type = 1;
    h.flags = 0;
    h.sender_size = AAC_FIB_SIZE;
    // The free list is last in, first out. The block is on it before a waiter runs, so that the
    // waiter can take it with aac_ccb_get.
    ac->ac_next = sc->aac_ccb_free;
    sc->aac_ccb_free = ac;
    // One freed block wakes one waiter. The waiter is unlinked and marked not queued before aw_run
    // is called, so it may call aac_ccb_wait_for again from inside and go to the end of the line.
    if (aac_waiter* w = sc->aac_waiters) {
        sc->aac_waiters = w->aw_next;
        if (sc->aac_waiters == nullptr) sc->aac_waiters_tail = &sc->aac_waiters;
        w->aw_queued = false;
        w->aw_run(w);
    }
}

// IPL_BIO. 0, or 35 with queue 2 full.
int ccb_post(aac_softc* sc, aac_ccb* ac) {
    aac_fib_header& h = ac->ac_fib->header;
    // The header carries the FIB's address twice, as the kernel sees it and as the bus sees it.
    // host_responses expects the kernel address back in the response entry.
    h.sender_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ac->ac_fib));
    h.receiver_address = ac->ac_fibphys;
    // A tag for checking the response: the block's byte offset in aac_ccbs with
    // AAC_SENDERDATA_BLOCK set. host_responses computes the same value from the FIB's position and
    // refuses a response whose tag differs.
    h.sender_data = static_cast<uint32_t>((ac - sc->aac_ccbs) * sizeof(aac_ccb)) | AAC_SENDERDATA_BLOCK;
    // Synced before queue_put, because the controller may fetch the FIB as soon as it is notified.
    fib_sync(sc, ac, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    int error = queue_put(sc, AAC_ADAP_NORM_CMD, h.size, ac->ac_fibphys);
    // Marked as posted only once the entry is in the queue, so a failed post leaves the block with
    // the caller. A response cannot be handled in between, since IPL_BIO holds off the interrupt.
    // The tick count starts the 60 seconds that aac_sweep measures.
    if (error == 0) {
        ac->ac_flags |= AAC_CCB_POSTED;
        sc->aac_posted_at[ac - sc->aac_ccbs] = hardclock_ticks;
    }
    return error;
}

// IPL_BIO.
void run_queue_start(aac_softc* sc) {
    while (aac_ccb* ac = sc->aac_ccb_queue) {
        // The head is unlinked only after it was posted. When the queue is full it stays in place,
        // the order of commands is kept, and the next aac_ccb_enqueue or host_responses call tries
        // again.
        if (ccb_post(sc, ac) != 0) break;
        sc->aac_ccb_queue = ac->ac_next;
        // The tail pointed into the block just removed, so an emptied list must have it set back
        // to the head.
        if (sc->aac_ccb_queue == nullptr) sc->aac_ccb_queue_tail = &sc->aac_ccb_queue;
    }
}

// IPL_BIO. The controller's requests on queue 0: FIBs in the first 4096 bytes of the area.
void host_commands(aac_softc* sc) {
    uint32_t size, addr;
    // The entry count bounds the loop: a controller that keeps adding requests cannot hold the
    // processor here at interrupt level.
    for (int n = 0; n < AAC_QUEUE_ENTRIES[AAC_HOST_NORM_CMD] && queue_get(sc, AAC_HOST_NORM_CMD, &size, &addr) == 0;
         ++n) {
        uint32_t kva = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sc->aac_common));
        // The address may be relative to the kernel base or the bus base, as init_comm gives the
        // controller both. The subtraction is unsigned, so an address below the base wraps to a
        // huge offset and fails the range check that follows.
        uint32_t off = addr - kva;
        if (addr - sc->aac_common_busaddr < AAC_COMM_ADAPTER_FIBS_SIZE) off = addr - sc->aac_common_busaddr;
        if (off >= AAC_COMM_ADAPTER_FIBS_SIZE || off % AAC_FIB_SIZE != 0) {
            printf("%s: bad request address 0x%08x\n", name(sc), addr);
            continue;
        }
        common_sync(sc, off, AAC_FIB_SIZE, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        auto* fib = reinterpret_cast<aac_fib*>(sc->aac_common + off);
        if (fib->header.command != AAC_CMD_AIF_REQUEST) printf("%s: unknown command from controller\n", name(sc));
        common_sync(sc, off, AAC_FIB_SIZE, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    }
}

// IPL_BIO. The responses on queue 4 must name a FIB of the block area whose block is with
// the controller.
void host_responses(aac_softc* sc) {
    uint32_t size, addr;
    uint32_t fibs = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sc->aac_fibs));
    for (int n = 0; n < AAC_QUEUE_ENTRIES[AAC_HOST_NORM_RESP] && queue_get(sc, AAC_HOST_NORM_RESP, &size, &addr) == 0;
         ++n) {
        // Addresses below the area wrap to large offsets, so one comparison covers both ends.
        // aac_nccbs is 0 until aac_attach has set up the blocks, and until then no address passes.
        uint32_t off = addr - fibs;
        if (off >= static_cast<uint32_t>(sc->aac_nccbs) * AAC_FIB_SIZE || off % AAC_FIB_SIZE != 0) {
            printf("%s: bad response address 0x%08x\n", name(sc), addr);
            continue;
        }
        aac_ccb* ac = &sc->aac_ccbs[off / AAC_FIB_SIZE];
        fib_sync(sc, ac, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        uint32_t sd = ac->ac_fib->header.sender_data;
        // For the FIB at index 3 this is 3 * sizeof(aac_ccb) with AAC_SENDERDATA_BLOCK set, the
        // value ccb_post stored.
        uint32_t want = static_cast<uint32_t>((off / AAC_FIB_SIZE) * sizeof(aac_ccb)) | AAC_SENDERDATA_BLOCK;
        if (sd != want || (ac->ac_flags & AAC_CCB_POSTED) == 0) {
            printf("%s: bad response sender data 0x%08x\n", name(sc), sd);
            continue;
        }
        // From here the block no longer counts as posted, so a second response naming the same FIB
        // is refused by the check above.
        ac->ac_fib->header.sender_data = 0;
        ac->ac_flags &= ~AAC_CCB_POSTED;
        // Abandoned by aac_sweep or by a timed-out aac_ccb_poll. If the owner has already called
        // aac_ccb_put, the block is freed now. Otherwise only the mark goes, and the owner's later
        // aac_ccb_put frees it in the ordinary way.
        if (ac->ac_flags & AAC_CCB_ABANDONED) {
            // Already ended; only the block comes back now.
            if (ac->ac_flags & AAC_CCB_RELEASED) ccb_free_now(sc, ac);
            else ac->ac_flags &= ~AAC_CCB_ABANDONED;
            continue;
        }
        // Finished blocks are first collected in order of arrival, and their handlers run only
        // after the queue has been drained.
        ac->ac_next = nullptr;
        *sc->aac_ccb_complete_tail = ac;
        sc->aac_ccb_complete_tail = &ac->ac_next;
    }
    while (aac_ccb* ac = sc->aac_ccb_complete) {
        // The link is read and the block taken off the list before its handler runs, because the
        // handler may give the block back and ccb_free_now then reuses ac_next for the free list.
        sc->aac_ccb_complete = ac->ac_next;
        if (sc->aac_ccb_complete == nullptr) sc->aac_ccb_complete_tail = &sc->aac_ccb_complete;
        ac->ac_flags |= AAC_CCB_COMPLETED;
        if (ac->ac_intr != nullptr) ac->ac_intr(ac);
    }
    // Commands that found queue 2 full are tried again here, since the controller may have taken
    // entries off it by the time it answers.
    if (sc->aac_ccb_queue != nullptr) run_queue_start(sc);
}

// IPL_BIO: whether anything was handled.
int intr_body(aac_softc* sc) {
    // The bits are read once and each one set is handled in this pass. A bit raised later waits
    // for the next call. aac_ccb_poll also calls this function directly, so it must work without a
    // real interrupt.
    uint32_t reason = sc->aac_if.get_istatus(sc);
    int claimed = 0;
    if (reason & AAC_DB_PRINTF) {
        uint8_t* msg = sc->aac_common + AAC_COMM_PRINTF;
        common_sync(sc, AAC_COMM_PRINTF, AAC_PRINTF_SIZE, BUS_DMASYNC_POSTREAD);
        if (msg[0] != 0) {
            printf("%s: WARNING: adapter logged message:\n", name(sc));
            // The precision limits the print to the buffer, because the controller's text need not
            // end in a zero byte.
            printf("%s:     %.*s", name(sc), static_cast<int>(AAC_PRINTF_SIZE), reinterpret_cast<char*>(msg));
            // Empties the buffer for the next message. This happens before the status bit is
            // cleared and the controller notified, so that a new message is not wiped out.
            msg[0] = 0;
        }
        common_sync(sc, AAC_COMM_PRINTF, AAC_PRINTF_SIZE, BUS_DMASYNC_PREREAD);
        sc->aac_if.clear_istatus(sc, AAC_DB_PRINTF);
        sc->aac_if.qnotify(sc, AAC_DB_PRINTF);
        claimed = 1;
    }
    // Acknowledged before the queue is read: an entry the controller adds meanwhile raises
    // the bit again instead of being left behind by a late acknowledgement.
    if (reason & AAC_DB_COMMAND_READY) {
        sc->aac_if.clear_istatus(sc, AAC_DB_COMMAND_READY);
        host_commands(sc);
        claimed = 1;
    }
    if (reason & AAC_DB_RESPONSE_READY) {
        sc->aac_if.clear_istatus(sc, AAC_DB_RESPONSE_READY);
        host_responses(sc);
        claimed = 1;
    }
    if (reason & AAC_DB_QUEUE_SPACE) {
        sc->aac_if.set_interrupts(sc, 1);
        sc->aac_if.clear_istatus(sc, AAC_DB_QUEUE_SPACE);
        claimed = 1;
    }
    return claimed;
}

// Every 5 s: commands unanswered for 60 s end with their handler; their blocks stay
// abandoned until their responses come.
void aac_sweep(void* arg) {
    auto* sc = static_cast<aac_softc*>(arg);
    {
        spl_guard s(IPL_BIO);
        uint64_t limit = static_cast<uint64_t>(UNANSWERED_SECONDS) * static_cast<uint64_t>(hz);
        for (int i = 0; i < sc->aac_nccbs; ++i) {
            aac_ccb* ac = &sc->aac_ccbs[i];
            // Skips blocks the controller does not hold, blocks already given up, and blocks
            // without a handler, such as polled ones, whose caller keeps its own time limit.
            if ((ac->ac_flags & (AAC_CCB_POSTED | AAC_CCB_ABANDONED)) != AAC_CCB_POSTED || ac->ac_intr == nullptr)
                continue;
            // With hz at 100 the limit is 6000 ticks: a command posted at tick 1000 is left alone
            // at 6999 and ended from 7000 on. As the sweep runs every 5 seconds, the end can come
            // up to about 5 seconds late.
            if (hardclock_ticks - sc->aac_posted_at[i] < limit) continue;
            printf("%s: command timed out\n", name(sc));
            // Set before the handler is called: if the handler calls aac_ccb_put, that must see
            // the block as abandoned and not put it on the free list while the controller can
            // still write to its FIB. AAC_CCB_POSTED stays set so that the late response is still
            // accepted.
            ac->ac_flags |= AAC_CCB_ABANDONED | AAC_CCB_COMPLETED;
            ac->ac_intr(ac);
        }
    }
    // The callout fires once per setting, so the sweep has to arm itself again each time.
    callout_reset(&sc->aac_sweep, SWEEP_SECONDS * hz, aac_sweep, sc);
}

// `step` is the number of setup stages that succeeded: map created, memory allocated, memory
// mapped, map loaded. They are undone in reverse order. Step 2, for example, frees the memory and
// destroys the map, with no unmap or unload.
void release_common(aac_softc* sc, int step) {
    bus_dma_tag* t = sc->aac_dmat;
    if (step >= 4) t->dmamap_unload(t, sc->aac_common_dmamap);
    if (step >= 3) t->dmamem_unmap(t, sc->aac_common, AAC_COMM_SIZE);
    if (step >= 2) t->dmamem_free(t, &sc->aac_common_seg, 1);
    if (step >= 1) t->dmamap_destroy(t, sc->aac_common_dmamap);
}

void release_fibs(aac_softc* sc, int step) {
    bus_dma_tag* t = sc->aac_dmat;
    if (step >= 4) t->dmamap_unload(t, sc->aac_fibs_dmamap);
    if (step >= 3) t->dmamem_unmap(t, sc->aac_fibs, AAC_FIBS_SIZE);
    if (step >= 2) t->dmamem_free(t, &sc->aac_fibs_seg, 1);
    if (step >= 1) t->dmamap_destroy(t, sc->aac_fibs_dmamap);
}

int check_fw_version(aac_softc* sc) {
    uint32_t status;
    if (aac_sync_cmd(sc, AAC_MBOX_GET_FWINFO, 0, 0, 0, 0, &status) != 0) {
        printf("%s: error reading firmware version\n", name(sc));
        return 1;
    }
    // The registers hold the version as ASCII digits in their low byte: 0x34, the character 4,
    // gives 0x34 - 0x30 = 4. Only major version 1 is refused.
    int major = (bus_space_read_4(sc->aac_memt, sc->aac_memh, AAC_FAM1_FWVER_MAJOR) & 0xff) - '0';
    int minor = (bus_space_read_4(sc->aac_memt, sc->aac_memh, AAC_FAM1_FWVER_MINOR) & 0xff) - '0';
    if (major == 1) {
        printf("%s: firmware version %d.%d not supported.\n", name(sc), major, minor);
        return 1;
    }
    return 0;
}

int init_comm(aac_softc* sc) {
    int n = 0;
    for (; n < FW_READY_TRIES; ++n) {
        uint32_t code = sc->aac_if.get_fwstatus(sc);
        // The two failure states are tested before the ready bit, so a controller that reports
        // both a failure and readiness is refused.
        if (code & AAC_FWSTATE_SELFTEST_FAILED) {
            printf("%s: FATAL: selftest failed\n", name(sc));
            return ENXIO;
        }
        if (code & AAC_FWSTATE_PANIC) {
            printf("%s: FATAL: controller kernel panic\n", name(sc));
            return ENXIO;
        }
        if (code & AAC_FWSTATE_UP) break;
        delay(1000);
    }
    // The loop leaves early only when the firmware is up, so reaching the full count means the
    // wait ran out.
    if (n == FW_READY_TRIES) {
        printf("%s: FATAL: controller not coming ready, status %x\n", name(sc), sc->aac_if.get_fwstatus(sc));
        return ENXIO;
    }

    bus_dma_tag* t = sc->aac_dmat;
    int rseg;
    void* kva;
    // One segment only: the controller is given addresses computed as one base plus an offset,
    // which needs the whole area to be contiguous on the bus.
    if (t->dmamap_create(t, AAC_COMM_SIZE, 1, AAC_COMM_SIZE, 0, BUS_DMA_NOWAIT, &sc->aac_common_dmamap) != 0) {
        printf("%s: cannot create common dmamap\n", name(sc));
        return ENOMEM;
    }
    if (t->dmamem_alloc(t, AAC_COMM_SIZE, 4096, 0, &sc->aac_common_seg, 1, &rseg, BUS_DMA_NOWAIT) != 0) {
        printf("%s: can't allocate common structure\n", name(sc));
        release_common(sc, 1);
        return ENOMEM;
    }
    if (t->dmamem_map(t, &sc->aac_common_seg, rseg, AAC_COMM_SIZE, &kva, 0) != 0) {
        printf("%s: can't map common structure\n", name(sc));
        release_common(sc, 2);
        return ENOMEM;
    }
    sc->aac_common = static_cast<uint8_t*>(kva);
    if (t->dmamap_load(t, sc->aac_common_dmamap, kva, AAC_COMM_SIZE, nullptr, BUS_DMA_NOWAIT) != 0) {
        printf("%s: cannot load common dmamap\n", name(sc));
        release_common(sc, 3);
        return ENOMEM;
    }
    sc->aac_common_busaddr = sc->aac_common_dmamap->dm_segs[0].ds_addr;
    memset(sc->aac_common, 0, AAC_COMM_SIZE);

    // The init structure tells the controller where the queue table, its request FIBs and the
    // message buffer are. These are bus addresses, except for the additional kernel address of the
    // request FIBs.
    uint8_t* init = sc->aac_common + AAC_COMM_INIT;
    put32(init + AAC_INIT_REVISION, AAC_INIT_STRUCT_REVISION);
    put32(init + AAC_INIT_QTABLE, sc->aac_common_busaddr + AAC_COMM_QTABLE);
    put32(init + AAC_INIT_FIBS_BUS, sc->aac_common_busaddr + AAC_COMM_ADAPTER_FIBS);
    put32(init + AAC_INIT_FIBS_KVA, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sc->aac_common)));
    put32(init + AAC_INIT_FIBS_SIZE, AAC_COMM_ADAPTER_FIBS_SIZE);
    put32(init + AAC_INIT_FIB_ALIGN, AAC_FIB_SIZE);
    put32(init + AAC_INIT_PRINTF_BUS, sc->aac_common_busaddr + AAC_COMM_PRINTF);
    put32(init + AAC_INIT_PRINTF_SIZE, AAC_PRINTF_SIZE);
    sc->aac_qindex = reinterpret_cast<uint32_t*>(sc->aac_common + AAC_COMM_QTABLE);
    for (int q = 0; q < AAC_QUEUES; ++q) {
        // Both indexes start at the entry count, which is the same slot as 0. Being equal, they
        // describe an empty queue.
        producer(sc, q) = consumer(sc, q) = static_cast<uint32_t>(AAC_QUEUE_ENTRIES[q]);
        sc->aac_qentries[q] = sc->aac_common + AAC_COMM_QTABLE + AAC_QUEUE_ARRAY[q];
    }
    if (sc->aac_hwif == 0) bus_space_write_4(sc->aac_memt, sc->aac_memh, AAC_FAM0_ISTATUS, 0xffffffff);
    // Everything written so far has to be visible to the controller before the next command hands
    // it the structure's address.
    common_sync(sc, 0, AAC_COMM_SIZE, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);

    uint32_t status;
    if (aac_sync_cmd(sc, AAC_MBOX_INIT_STRUCT, sc->aac_common_busaddr + AAC_COMM_INIT, 0, 0, 0, &status) != 0) {
        printf("%s: error establishing init structure\n", name(sc));
        release_common(sc, 4);
        return EIO;
    }
    return 0;
}

void probe_containers(aac_softc* sc) {
    sc->aac_nunits = 0;
    for (int i = 0; i < AAC_MAX_CONTAINERS; ++i) {
        // Cleared first, so that a container whose probe fails below counts as absent and
        // aac_attach attaches nothing for it. One failure does not stop the others from being
        // probed.
        sc->aac_hdr[i] = {};
        uint8_t req[12], reply[AAC_CONTAINER_INFO_SIZE];
        put32(req, AAC_CT_GET_INFO);
        put32(req + 4, AAC_CT_GET_INFO_ARG);
        put32(req + 8, static_cast<uint32_t>(i));
        int rsize = 0;
        if (aac_sync_fib(sc, AAC_CMD_CONTAINER, 0, req, sizeof req, reply, sizeof reply, &rsize) != 0) {
            printf("%s: error probing container %d\n", name(sc), i);
            continue;
        }
        // Only a full answer is used: a shorter one would leave the rest of `reply` uninitialised,
        // and the fields read below lie near offset 50.
        if (rsize != AAC_CONTAINER_INFO_SIZE) {
            printf("%s: container info response wrong size (%d should be %d)\n", name(sc), rsize,
                   AAC_CONTAINER_INFO_SIZE);
            continue;
        }
        // The container exists when the first word is 0 and the word at offset 52 is not. The word
        // at offset 48 is rounded down to a multiple of 32, so 1000 becomes 992.
        if (le32(reply) == 0 && le32(reply + 52) != 0) {
            sc->aac_hdr[i] = {true, le32(reply + 52), le32(reply + 48) & ~0x1fu};
            ++sc->aac_nunits;
        }
    }
}

// For the console and aac_revision only. A failure here prints a message and the attach goes on,
// with aac_revision left as it was.
void print_adapter_info(aac_softc* sc) {
    uint8_t zero = 0, info[AAC_ADAPTER_INFO_SIZE];
    int rsize = 0;
    if (aac_sync_fib(sc, AAC_CMD_ADAPTER_INFO, 0, &zero, 1, info, sizeof info, &rsize) != 0) {
        printf("%s: RequestAdapterInfo failed\n", name(sc));
        return;
    }
    if (rsize != AAC_ADAPTER_INFO_SIZE) {
        printf("%s: RequestAdapterInfo returned wrong data size (%d != %d)\n", name(sc), rsize, AAC_ADAPTER_INFO_SIZE);
        return;
    }
    // The cache size arrives in bytes, and shifting by 20 gives megabytes: 0x08000000 prints as
    // 128.
    printf("%s: %s at %dMHz, %dMB cache, %s, kernel %d.%d-%d\n", name(sc), aac_lookup_name(cpu_names, le32(info + 8)),
           static_cast<int>(le32(info + 12)), static_cast<int>(le32(info + 20) >> 20),
           aac_lookup_name(battery_names, le32(info + 76)), info[31], info[30], info[28]);
    memcpy(sc->aac_revision, info + 28, sizeof sc->aac_revision);
}
}  // namespace

// A linear search that cannot fail: an unlisted code gets the text of the closing row. In
// battery_names, 3 gives "optional battery present" and 9 gives "unknown battery platform".
const char* aac_lookup_name(const aac_name* table, uint32_t code) {
    for (; table->code != NO_CODE; ++table)
        if (table->code == code) return table->text;
    return table->text;
}
const char* aac_command_status_text(uint32_t status) { return aac_lookup_name(command_status, status); }
const char* aac_container_type_name(uint32_t type) { return aac_lookup_name(container_types, type); }

int aac_attach(aac_softc* sc) {
    // An empty list has its tail pointer aimed at its own head, so the first append writes the
    // head without a special case. This has to be in place before a block is queued or freed.
    sc->aac_ccb_free = nullptr;
    sc->aac_ccb_queue = nullptr;
    sc->aac_ccb_queue_tail = &sc->aac_ccb_queue;
    sc->aac_ccb_complete = nullptr;
    sc->aac_ccb_complete_tail = &sc->aac_ccb_complete;
    sc->aac_waiters = nullptr;
    sc->aac_waiters_tail = &sc->aac_waiters;
    sc->aac_flags = 0;
    callout_init(&sc->aac_sweep);
    // Interrupts stay off until the end of the attach. The commands sent meanwhile go through
    // aac_sync_cmd, which polls.
    sc->aac_if.set_interrupts(sc, 0);

    if ((sc->aac_quirks & AAC_QUIRK_FWVERSION) && check_fw_version(sc) != 0) return EINVAL;
    int rv = init_comm(sc);
    if (rv != 0) return rv;
    // Works before the command blocks exist, because aac_sync_fib uses its own frame in the common
    // area and not the queues.
    probe_containers(sc);
    print_adapter_info(sc);

    bus_dma_tag* t = sc->aac_dmat;
    sc->aac_ccbs = static_cast<aac_ccb*>(malloc(sizeof(aac_ccb) * AAC_NCCBS, M_DEVBUF, M_NOWAIT | M_ZERO));
    if (sc->aac_ccbs == nullptr) {
        printf("%s: memory allocation failure\n", name(sc));
        release_common(sc, 4);
        return ENOMEM;
    }
    // Counts the stages passed. Each branch raises it before trying the next stage, so on failure
    // it says how far the setup came.
    int step = 0, rseg;
    void* kva = nullptr;
    if (t->dmamap_create(t, AAC_FIBS_SIZE, 1, AAC_FIBS_SIZE, 0, BUS_DMA_NOWAIT, &sc->aac_fibs_dmamap) != 0) {
        printf("%s: cannot create fibs dmamap\n", name(sc));
    } else if (step = 1; t->dmamem_alloc(t, AAC_FIBS_SIZE, 4096, 0, &sc->aac_fibs_seg, 1, &rseg, BUS_DMA_NOWAIT) != 0) {
        printf("%s: can't allocate fibs structure\n", name(sc));
    } else if (step = 2; t->dmamem_map(t, &sc->aac_fibs_seg, rseg, AAC_FIBS_SIZE, &kva, 0) != 0) {
        printf("%s: can't map fibs structure\n", name(sc));
    } else if (step = 3; t->dmamap_load(t, sc->aac_fibs_dmamap, kva, AAC_FIBS_SIZE, nullptr, BUS_DMA_NOWAIT) != 0) {
        printf("%s: cannot load fibs dmamap\n", name(sc));
    } else {
        step = 4;
    }
    if (step != 4) {
        release_fibs(sc, step);
        free(sc->aac_ccbs, M_DEVBUF);
        release_common(sc, 4);
        return ENOMEM;
    }
    sc->aac_fibs = static_cast<aac_fib*>(kva);
    memset(sc->aac_fibs, 0, AAC_FIBS_SIZE);
    bus_addr_t fibs_bus = sc->aac_fibs_dmamap->dm_segs[0].ds_addr;
    for (int i = 0; i < AAC_NCCBS; ++i) {
        aac_ccb* ac = &sc->aac_ccbs[i];
        int error = t->dmamap_create(t, AAC_MAX_XFER, AAC_MAX_SGENTRIES, AAC_MAX_XFER, 0, BUS_DMA_NOWAIT,
                                     &ac->ac_dmamap_xfer);
        if (error != 0) {
            // Only the maps made before the failing one exist, so the loop stops at i.
            for (int j = 0; j < i; ++j) t->dmamap_destroy(t, sc->aac_ccbs[j].ac_dmamap_xfer);
            printf("%s: cannot create ccb dmamap (%d)", name(sc), error);
            release_fibs(sc, 4);
            free(sc->aac_ccbs, M_DEVBUF);
            release_common(sc, 4);
            return error;
        }
        ac->ac_fib = &sc->aac_fibs[i];
        // The area is one bus segment, so FIB i lies at the base plus i * AAC_FIB_SIZE.
        // host_responses finds the block from the offset by the same arithmetic.
        ac->ac_fibphys = fibs_bus + static_cast<uint32_t>(i) * AAC_FIB_SIZE;
    }
    sc->aac_nccbs = AAC_NCCBS;
    {
        spl_guard s(IPL_BIO);
        // Runs backwards because each block goes to the head of the free list: block 0 is freed
        // last and handed out first.
        for (int i = AAC_NCCBS - 1; i >= 0; --i) ccb_free_now(sc, &sc->aac_ccbs[i]);
    }

    // The children attach while interrupts are still off and AAC_ONLINE is clear, so a command
    // they need at this point has to be polled.
    for (int i = 0; i < AAC_MAX_CONTAINERS; ++i) {
        if (!sc->aac_hdr[i].present) continue;
        aac_attach_args aaca{i};
        (void)config_found(&sc->aac_dv, &aaca, aac_print, aac_submatch);
    }
    // Set before interrupts are turned on, because aac_intr does nothing and claims nothing while
    // this flag is clear.
    sc->aac_flags |= AAC_ONLINE;
    sc->aac_if.set_interrupts(sc, 1);
    callout_reset(&sc->aac_sweep, SWEEP_SECONDS * hz, aac_sweep, sc);
    // One hook serves all controllers, as aac_shutdown walks them all. If it cannot be established
    // the flag stays false, and the next controller to attach tries again.
    if (!shutdown_hooked) {
        shutdown_hooked = shutdownhook_establish(aac_shutdown, nullptr) != nullptr;
    }
    return 0;
}

int aac_print(void* aux, const char* pnp) {
    auto* aaca = static_cast<aac_attach_args*>(aux);
    if (pnp != nullptr) printf("block device at %s", pnp);
    printf(" unit %d", aaca->aaca_unit);
    return UNCONF;
}

int aac_submatch(device* parent, cfdata* cf, void* aux) {
    auto* aaca = static_cast<aac_attach_args*>(aux);
    // A configuration entry that names a unit matches that unit only, and LOC_ANY matches each of
    // them. The child driver's own match then decides.
    if (cf->cf_loc[AACCF_UNIT] != LOC_ANY && cf->cf_loc[AACCF_UNIT] != aaca->aaca_unit) return 0;
    return cf->cf_attach->ca_match(parent, cf, aux);
}

void aac_shutdown(void*) {
    for (int i = 0; i < aac_cd.cd_ndevs; ++i) {
        auto* sc = reinterpret_cast<aac_softc*>(aac_cd.cd_devs[i]);
        // Skips empty slots and controllers whose attach did not finish.
        if (sc == nullptr || (sc->aac_flags & AAC_ONLINE) == 0) continue;
        sc->aac_if.set_interrupts(sc, 0);
        uint8_t close[8], halt[4];
        put32(close, AAC_CT_CLOSE);
        put32(close + 4, 0xffffffff);
        put32(halt, static_cast<uint32_t>(i));
        int rsize;
        // The containers are closed first, and the halt is sent only if that succeeded. No reply
        // data is wanted, but aac_sync_fib still stores the answered size, so `rsize` has to be
        // given.
        if (aac_sync_fib(sc, AAC_CMD_CONTAINER, 0, close, sizeof close, nullptr, 0, &rsize) != 0 ||
            aac_sync_fib(sc, AAC_CMD_SHUTDOWN, AAC_FIBSTATE_SHUTDOWN, halt, sizeof halt, nullptr, 0, &rsize) != 0)
            printf("%s: unable to halt controller\n", name(sc));
    }
}

int aac_sync_cmd(aac_softc* sc, uint32_t command, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                 uint32_t* status) {
    // Held for the whole exchange, since there is only one mailbox. The wait is a busy loop of up
    // to about 10 seconds at IPL_BIO, so this belongs in attach and shutdown rather than in normal
    // I/O.
    spl_guard s(IPL_BIO);
    sc->aac_if.set_mailbox(sc, command, a0, a1, a2, a3);
    // A status bit left from an earlier command would look like the answer to this one, so it is
    // cleared before the controller is notified.
    sc->aac_if.clear_istatus(sc, AAC_DB_SYNC_COMMAND);
    sc->aac_if.qnotify(sc, AAC_DB_SYNC_COMMAND);
    // The controller says it is done with the synchronous-command bit.
    int n = 0;
    for (; n < SYNC_CMD_TRIES; ++n) {
        if (sc->aac_if.get_istatus(sc) & AAC_DB_SYNC_COMMAND) break;
        delay(1000);
    }
    // On a timeout `*status` is left unset, so callers may read it only after a return of 0.
    if (n == SYNC_CMD_TRIES) return EIO;
    sc->aac_if.clear_istatus(sc, AAC_DB_SYNC_COMMAND);
    *status = sc->aac_if.get_mailbox_status(sc);
    return 0;
}

int aac_sync_fib(aac_softc* sc, uint16_t command, uint32_t state, const void* data, int size, void* reply,
                 int replycap, int* replysize) {
    // The request has to fit the data part of the one frame. The check comes before the frame is
    // touched.
    if (size < 0 || size > AAC_FIB_DATASIZE) return EINVAL;
    auto* fib = reinterpret_cast<aac_fib*>(sc->aac_common + AAC_COMM_SYNC_FIB);
    bus_addr_t busaddr = sc->aac_common_busaddr + AAC_COMM_SYNC_FIB;
    aac_fib_header& h = fib->header;
    memset(&h, 0, sizeof h);
    h.xfer_state = state | AAC_FIBSTATE_SYNC;
    h.command = command;
    h.structure_type = 1;
    h.size = static_cast<uint16_t>(size + AAC_FIB_SIZE);
    h.sender_size = AAC_FIB_SIZE;
    h.sender_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fib));
    h.receiver_address = busaddr;
    if (size > 0) {
        memcpy(fib->data, data, static_cast<size_t>(size));
        h.xfer_state |= AAC_FIBSTATE_SYNC_DATA;
    }
    common_sync(sc, AAC_COMM_SYNC_FIB, AAC_FIB_SIZE, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    uint32_t status;
    int error = aac_sync_cmd(sc, AAC_MBOX_SYNC_FIB, busaddr, 0, 0, 0, &status);
    common_sync(sc, AAC_COMM_SYNC_FIB, AAC_FIB_SIZE, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    if (error != 0) return EIO;
    // The answered size comes from the controller: the copy stays inside the frame and the
    // caller's buffer.
    int answered = static_cast<int>(h.size) - static_cast<int>(sizeof h);
    // A size smaller than the header would make the length negative and is treated as no data.
    // `*replysize` gets the size the controller claims, not the number of bytes copied: with 12
    // answered and a replycap of 8, 8 are copied and 12 reported. Callers compare it with the size
    // they expect.
    if (answered < 0) answered = 0;
    *replysize = answered;
    if (reply != nullptr) {
        int n = answered;
        if (n > AAC_FIB_DATASIZE) n = AAC_FIB_DATASIZE;
        if (n > replycap) n = replycap;
        memcpy(reply, fib->data, static_cast<size_t>(n));
    }
    return 0;
}

int aac_intr(void* arg) {
    auto* sc = static_cast<aac_softc*>(arg);
    // Returning 0 tells a shared interrupt line that this device did not raise it.
    if ((sc->aac_flags & AAC_ONLINE) == 0) return 0;
    return intr_body(sc);
}

aac_ccb* aac_ccb_get(aac_softc* sc, int flags) {
    spl_guard s(IPL_BIO);
    aac_ccb* ac = sc->aac_ccb_free;
    // Null means that all blocks are in use. A caller that then wants to wait should stay at
    // IPL_BIO from here to aac_ccb_wait_for, or a block freed in between would wake nobody.
    if (ac == nullptr) return nullptr;
    sc->aac_ccb_free = ac->ac_next;
    ac->ac_next = nullptr;
    ac->ac_flags = flags;
    return ac;
}

void aac_ccb_put(aac_softc* sc, aac_ccb* ac) {
    spl_guard s(IPL_BIO);
    // While the controller may still write to the FIB, the block must not be handed out again. In
    // both cases the caller has to treat the block as gone after this call.
    if (ac->ac_flags & AAC_CCB_ABANDONED) {
        // The controller still has its FIB: host_responses frees it when it answers.
        ac->ac_flags |= AAC_CCB_RELEASED;
        ac->ac_intr = nullptr;
        return;
    }
    ccb_free_now(sc, ac);
}

void aac_ccb_wait_for(aac_softc* sc, aac_waiter* w) {
    spl_assert(IPL_BIO);
    // A waiter already in line keeps its place. The list links through the waiter itself, so its
    // memory must stay valid until aw_run has been called.
    if (w->aw_queued) return;
    w->aw_queued = true;
    w->aw_next = nullptr;
    *sc->aac_waiters_tail = w;
    sc->aac_waiters_tail = &w->aw_next;
}

int aac_ccb_map(aac_softc* sc, aac_ccb* ac) {
    bus_dma_tag* t = sc->aac_dmat;
    // The caller sets ac_data, ac_datalen and the direction flag beforehand and leaves them alone
    // until aac_ccb_unload, which uses them again for the closing sync. After an error nothing is
    // loaded and there is nothing to unload.
    int error = t->dmamap_load(t, ac->ac_dmamap_xfer, ac->ac_data, ac->ac_datalen, nullptr,
                               BUS_DMA_NOWAIT | BUS_DMA_STREAMING |
                                   (ac->ac_flags & AAC_CCB_DATA_IN ? BUS_DMA_READ : BUS_DMA_WRITE));
    if (error != 0) {
        printf("%s: aac_ccb_map: ", name(sc));
        if (error == EFBIG) printf("more than %d dma segs\n", AAC_MAX_SGENTRIES);
        else printf("error %d loading dma map\n", error);
        return error;
    }
    bus_dmamap_sync(t, ac->ac_dmamap_xfer, 0, ac->ac_datalen,
                    ac->ac_flags & AAC_CCB_DATA_IN ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
    return 0;
}

void aac_ccb_unload(aac_softc* sc, aac_ccb* ac) {
    bus_dma_tag* t = sc->aac_dmat;
    // The sync comes before the unload, as it needs the mapping that the unload removes.
    bus_dmamap_sync(t, ac->ac_dmamap_xfer, 0, ac->ac_datalen,
                    ac->ac_flags & AAC_CCB_DATA_IN ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
    t->dmamap_unload(t, ac->ac_dmamap_xfer);
}

void aac_ccb_enqueue(aac_softc* sc, aac_ccb* ac) {
    spl_guard s(IPL_BIO);
    // With a null block this only tries the waiting commands again. A new block goes to the end,
    // behind those already waiting, and a full controller queue is not reported: the block simply
    // stays in line.
    if (ac != nullptr) {
        ac->ac_next = nullptr;
        *sc->aac_ccb_queue_tail = ac;
        sc->aac_ccb_queue_tail = &ac->ac_next;
    }
    run_queue_start(sc);
}

int aac_ccb_poll(aac_softc* sc, aac_ccb* ac, int timeout) {
    spl_assert(IPL_BIO);
    // Goes straight to the controller's queue, past any commands waiting in aac_ccb_queue. An
    // error here means nothing was sent and the block is still entirely the caller's.
    int error = ccb_post(sc, ac);
    if (error != 0) return error;
    // `timeout` is in milliseconds: ten 100-us steps each.
    for (int n = timeout * 10; n > 0; --n) {
        (void)intr_body(sc);
        // Set by host_responses once the answer is in. Each pass handles whatever else the
        // controller reports too, so other commands' handlers can run from here. A timeout of 5
        // gives 50 passes, and 0 gives none and abandons the command at once.
        if (ac->ac_flags & AAC_CCB_COMPLETED) return 0;
        delay(100);
    }
    // The controller still holds the FIB, so the caller's aac_ccb_put will only mark the block as
    // released, and the late response frees it.
    ac->ac_flags |= AAC_CCB_ABANDONED;
    return 1;
}
