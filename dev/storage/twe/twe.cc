// The 3ware Escalade controller; see twevar.h.
#include "dev/storage/twe/twevar.h"

#include "arch/i386/clock.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "sys/errno.h"
#include "vm/uvm_km.h"

// Drives the controller through a fixed array of CCBs, each tied by its index to one command
// packet in a single DMA area. A command goes through twe_ccb_alloc, twe_ccb_map, then
// twe_ccb_enqueue or twe_ccb_poll, and after its answer through twe_ccb_unmap and twe_ccb_free.
// twe_poll collects answers for the interrupt handler and for pollers alike, finding the CCB by
// the returned ID. The ACTIVE, COMPLETE and ABANDONED flags tell who holds a slot, and lists and
// flags are guarded by IPL_BIO. Attach resets the controller, reads the unit capacities by
// polling, and only then lets the interrupt handler work and attaches the disks.
constinit const cfattach twe_ca = {
    .ca_devsize = sizeof(twe_softc),
    .ca_match = twe_match,
    .ca_attach = twe_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr uint32_t PCI_VENDOR_3WARE = 0x13c1;
constexpr int TWE_PCI_IOBA = 0x10;
constexpr int CMDS_SIZE = TWE_MAX_QUEUECNT * TWE_PACKET_SIZE;
// Bounds on loops over what the controller answers: responses per poll, AENs and responses
// drained by a reset.
constexpr int POLL_MAX = 256, DRAIN_MAX = 256;
constexpr int SWEEP_SECONDS = 5, UNANSWERED_SECONDS = 60;

struct aen_row {
    int code;
    const char* text;
    // True when the high byte of the AEN names a unit, which twe_aen_handler then prints.
    bool unit;
};
constexpr aen_row aen_table[] = {
    {0x00, "queue empty", false},      {0x01, "soft reset", false},        {0x02, "degraded mirror", true},
    {0x03, "controller error", false}, {0x04, "rebuild fail", true},       {0x05, "rebuild done", true},
    {0x06, "incompatible unit", true}, {0x07, "init done", true},          {0x08, "unclean shutdown", true},
    {0x09, "aport timeout", true},     {0x0a, "drive error", true},        {0x0b, "rebuild started", true},
    {0x0c, "init started", true},      {0x15, "table undefined", false},   {0xff, "aen queue full", false},
};

uint32_t twe_inl(twe_softc* sc, int reg) { return bus_space_read_4(sc->sc_iot, sc->sc_ioh, reg); }
void twe_outl(twe_softc* sc, int reg, uint32_t v) { bus_space_write_4(sc->sc_iot, sc->sc_ioh, reg, v); }

twe_sg_entry* sg_list(twe_ccb* ccb) {
    // The opcode's bits from 5 up count the 32-bit words in front of the scatter/gather list: 0x60
    // >> 5 is 3, so the list starts 12 bytes in. The opcode must therefore be set before
    // twe_ccb_map runs.
    return reinterpret_cast<twe_sg_entry*>(reinterpret_cast<uint32_t*>(ccb->ccb_cmd) + (ccb->ccb_cmd->opcode >> 5));
}

// Syncs just this CCB's packet within the shared map, as its neighbours may belong to commands
// still running.
void cmd_sync(twe_softc* sc, twe_ccb* ccb, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_dmamap, static_cast<uint32_t>(ccb->ccb_index * TWE_PACKET_SIZE),
                    TWE_PACKET_SIZE, ops);
}

// Synchronous AEN read for the reset's drain: the code, or -1 after a failed read.
int aen_read(twe_softc* sc) {
    void* buf = nullptr;
    // A null callback makes twe_param_get poll, which works while the controller's interrupts are
    // off.
    int error = twe_param_get(sc, TWE_TABLE_AEN, TWE_PARAM_AEN, 2, nullptr, &buf);
    if (error != 0) {
        printf("%s: error %d while draining response queue\n", sc->sc_dv.dev_name, error);
        return -1;
    }
    auto* p = static_cast<twe_param*>(buf);
    // Only the code in the low byte matters to the drain; the unit in the high byte is dropped.
    int code = p->data[0];
    free(buf, M_DEVBUF);
    return code;
}

// Starts the next AEN fetch; on failure acknowledges the attention and clears the flag.
void aen_fetch(twe_softc* sc) {
    // With a callback the call returns once the request is queued, and twe_aen_handler carries on
    // from there.
    int error = twe_param_get(sc, TWE_TABLE_AEN, TWE_PARAM_AEN, 2, twe_aen_handler, nullptr);
    if (error != 0) {
        printf("%s: unable to retrieve AEN (%d)\n", sc->sc_dv.dev_name, error);
        twe_outl(sc, TWE_REG_CTL, TWE_CTL_CLEAR_ATTN);
        sc->sc_flags &= ~TWE_AEN_OUTSTANDING;
    } else {
        sc->sc_flags |= TWE_AEN_OUTSTANDING;
    }
}

// Every 5 s: commands the controller left unanswered for 60 s end with 5. Their CCBs stay
// abandoned (off the free list) until the controller returns their IDs.
void twe_sweep(void* arg) {
    auto* sc = static_cast<twe_softc*>(arg);
    {
        spl_guard s(IPL_BIO);
        uint64_t now = hardclock_ticks;
        for (int i = 0; i < TWE_MAX_QUEUECNT; ++i) {
            twe_ccb* ccb = &sc->sc_ccbs[i];
            // Commands still on the pending list are not ACTIVE, so time spent there does not
            // count towards the limit.
            if ((ccb->ccb_flags & (TWE_CCB_ACTIVE | TWE_CCB_ABANDONED)) != TWE_CCB_ACTIVE) continue;
            if (ccb->ccb_callback == nullptr) continue;    // a poller is waiting on it
            // At hz 100 the limit is 6000 ticks. With a sweep every 5 s, a lost command ends
            // roughly 60 to 65 s after its submission.
            if (now - ccb->ccb_submitted < static_cast<uint64_t>(UNANSWERED_SECONDS) * static_cast<uint64_t>(hz))
                continue;
            // Set before the callback, because the callback calls twe_ccb_free, which would
            // otherwise put a slot the controller still holds on the free list.
            ccb->ccb_flags |= TWE_CCB_ABANDONED;
            ccb->ccb_callback(ccb, 5);
        }
    }
    callout_reset(&sc->sc_sweep, SWEEP_SECONDS * hz, twe_sweep, sc);
}
}  // namespace

// Fills in unit_specific on both paths, so an unknown code is reported without a unit.
const char* twe_aen_text(int code, bool* unit_specific) {
    for (const aen_row& r : aen_table)
        if (r.code == code) {
            *unit_specific = r.unit;
            return r.text;
        }
    *unit_specific = false;
    return "<unknown>";
}

int twe_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    if (pci_vendor(pa->pa_id) != PCI_VENDOR_3WARE) return 0;
    uint32_t product = pci_product(pa->pa_id);
    return product == 0x1000 || product == 0x1001 ? 1 : 0;
}

void twe_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<twe_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    const char* name = sc->sc_dv.dev_name;
    sc->sc_dmat = pa->pa_dmat;
    sc->sc_pending_head = nullptr;
    sc->sc_pending_tail = &sc->sc_pending_head;
    sc->sc_free = nullptr;
    // While this is false twe_intr claims nothing. The handler is established before the packets
    // and CCBs exist, and an attach that fails part-way leaves it false.
    sc->sc_attached = false;
    callout_init(&sc->sc_sweep);
    printf(": 3ware Escalade\n");

    if (pci_bar_map(pa, TWE_PCI_IOBA, PCI_MAPREG_TYPE_IO, 0, &sc->sc_iot, &sc->sc_ioh, nullptr, nullptr) != 0) {
        printf("%s: can't map i/o space\n", name);
        return;
    }
    // Bus mastering lets the controller fetch command packets and move data by itself.
    pci_conf_write(pa->pa_pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pa->pa_pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: can't map interrupt\n", name);
        return;
    }
    const char* intrstr = pci_intr_string(pa->pa_pc, ih);
    sc->sc_ih = pci_intr_establish(pa->pa_pc, ih, IPL_BIO, twe_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("%s: can't establish interrupt", name);
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    if (intrstr != nullptr) printf("%s: interrupting at %s\n", name, intrstr);

    bus_dma_tag* t = sc->sc_dmat;
    bus_dma_segment seg;
    int rseg, rv;
    // One segment is asked for, so all packets are contiguous and a packet's bus address is the
    // base plus index times TWE_PACKET_SIZE.
    if ((rv = t->dmamem_alloc(t, CMDS_SIZE, 4096, 0, &seg, 1, &rseg, BUS_DMA_NOWAIT)) != 0) {
        printf("%s: unable to allocate commands, rv = %d\n", name, rv);
        return;
    }
    if ((rv = t->dmamem_map(t, &seg, rseg, CMDS_SIZE, &sc->sc_cmds, BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) != 0) {
        printf("%s: unable to map commands, rv = %d\n", name, rv);
        return;
    }
    if ((rv = t->dmamap_create(t, CMDS_SIZE, 1, CMDS_SIZE, 0, BUS_DMA_NOWAIT, &sc->sc_dmamap)) != 0) {
        printf("%s: unable to create command DMA map, rv = %d\n", name, rv);
        return;
    }
    if ((rv = t->dmamap_load(t, sc->sc_dmamap, sc->sc_cmds, CMDS_SIZE, nullptr, BUS_DMA_NOWAIT)) != 0) {
        printf("%s: unable to load command DMA map, rv = %d\n", name, rv);
        return;
    }
    sc->sc_cmds_paddr = sc->sc_dmamap->dm_segs[0].ds_addr;
    memset(sc->sc_cmds, 0, CMDS_SIZE);

    sc->sc_ccbs = static_cast<twe_ccb*>(malloc(sizeof(twe_ccb) * TWE_MAX_QUEUECNT, M_DEVBUF, M_NOWAIT));
    if (sc->sc_ccbs == nullptr) {
        printf("%s: memory allocation failure\n", name);
        return;
    }
    memset(sc->sc_ccbs, 0, sizeof(twe_ccb) * TWE_MAX_QUEUECNT);
    twe_ccb** tail = &sc->sc_free;
    for (int i = 0; i < TWE_MAX_QUEUECNT; ++i) {
        twe_ccb* ccb = &sc->sc_ccbs[i];
        ccb->ccb_cmd = reinterpret_cast<twe_cmd*>(static_cast<uint8_t*>(sc->sc_cmds) + i * TWE_PACKET_SIZE);
        ccb->ccb_index = i;
        // Each CCB gets its own data map up front, so starting a transfer later needs no map
        // creation. The 4096 boundary keeps a segment from crossing a page.
        if ((rv = t->dmamap_create(t, TWE_MAX_XFER, TWE_MAX_SEGS, 4096, 0, BUS_DMA_NOWAIT,
                                   &ccb->ccb_dmamap_xfer)) != 0) {
            printf("%s: can't create dmamap, rv = %d\n", name, rv);
            return;
        }
        // The other slots are linked in index order through the tail pointer; twe_ccb_free later
        // puts them back at the head.
        if (i != 0) {                      // slot 0 serves parameter requests only
            *tail = ccb;
            tail = &ccb->ccb_next;
        }
    }

    if (twe_status_wait(sc, TWE_STS_READY, 6)) {
        printf("%s: microcontroller not ready\n", name);
        return;
    }
    twe_outl(sc, TWE_REG_CTL, TWE_CTL_DISABLE_INTRS);
    // Must come before the parameter reads below, since it empties the response queue of answers
    // left from earlier.
    if (twe_reset(sc)) {
        printf("%s: reset failed\n", name);
        return;
    }

    void* buf = nullptr;
    rv = twe_param_get(sc, TWE_TABLE_UNIT_SUMMARY, TWE_PARAM_UNIT_SUMMARY, TWE_MAX_UNITS, nullptr, &buf);
    if (rv != 0) {
        printf("%s: can't detect attached units (%d)\n", name, rv);
        return;
    }
    uint8_t present[TWE_MAX_UNITS];
    memcpy(present, static_cast<twe_param*>(buf)->data, sizeof present);
    // The summary is copied out first because the loop below issues further parameter requests
    // with buffers of their own.
    free(buf, M_DEVBUF);
    sc->sc_nunits = 0;
    for (int i = 0; i < TWE_MAX_UNITS; ++i) {
        sc->sc_dsize[i] = 0;
        // Bit 0 of a unit's byte marks it as present.
        if ((present[i] & 1) == 0) continue;
        void* cap = nullptr;
        rv = twe_param_get(sc, TWE_TABLE_UNIT_INFO + i, TWE_PARAM_UNIT_CAPACITY, 4, nullptr, &cap);
        if (rv != 0) {
            printf("%s: error %d fetching capacity for unit %d\n", name, rv, i);
            // The size stays 0, so this unit is not attached while the others still are.
            continue;
        }
        const uint8_t* d = static_cast<twe_param*>(cap)->data;
        // The capacity arrives low byte first: 00 00 10 00 gives 0x00100000, or 1048576 sectors.
        sc->sc_dsize[i] = static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 |
                          static_cast<uint32_t>(d[2]) << 16 | static_cast<uint32_t>(d[3]) << 24;
        free(cap, M_DEVBUF);
        // The count must be complete before a disk attaches, as ld_twe_attach divides the queue
        // slots by it. That is why capacities and config_found have separate loops.
        if (sc->sc_dsize[i] != 0) ++sc->sc_nunits;
    }

    twe_init_connection(sc);
    twe_outl(sc, TWE_REG_CTL, TWE_CTL_CONNECTED);
    // Set before the disks attach, since their queued requests complete through the interrupt
    // handler.
    sc->sc_attached = true;
    callout_reset(&sc->sc_sweep, SWEEP_SECONDS * hz, twe_sweep, sc);

    for (int i = 0; i < TWE_MAX_UNITS; ++i) {
        if (sc->sc_dsize[i] == 0) continue;
        twe_attach_args twea{i};
        config_found(&sc->sc_dv, &twea, twe_print, twe_submatch);
    }
}

// Returns 0 only when the controller raised attention, reported the soft reset among its AENs,
// showed a clean status and had its response queue emptied. The AENs are read first because each
// read is itself a command with a response.
int twe_reset(twe_softc* sc) {
    const char* name = sc->sc_dv.dev_name;
    twe_outl(sc, TWE_REG_CTL, TWE_CTL_RESET);
    if (twe_status_wait(sc, TWE_STS_ATTN, 15)) {
        printf("%s: no attention interrupt\n", name);
        return -1;
    }
    // A failed read leaves no valid AEN: the drain stops there, as it does after 256
    // entries from a controller whose queue never empties.
    bool got_reset = false;
    for (int n = 0; n < DRAIN_MAX; ++n) {
        int code = aen_read(sc);
        // Code 0 means the AEN queue is empty and -1 a failed read; both end the drain.
        if (code <= 0) break;
        if (code == TWE_AEN_SOFT_RESET) got_reset = true;
    }
    if (!got_reset) {
        printf("%s: reset not reported\n", name);
        return -1;
    }
    if (twe_status_check(sc, twe_inl(sc, TWE_REG_STS))) {
        printf("%s: controller errors detected\n", name);
        return -1;
    }
    // Leftover responses are read and discarded without a look at their IDs. The status is checked
    // before each read, so a controller error also ends the loop.
    for (int n = 0; n < DRAIN_MAX; ++n) {
        uint32_t status = twe_inl(sc, TWE_REG_STS);
        if (twe_status_check(sc, status)) break;
        if (status & TWE_STS_RESP_EMPTY) return 0;
        (void)twe_inl(sc, TWE_REG_RESP_QUEUE);
    }
    printf("%s: can't drain response queue\n", name);
    return -1;
}

// Waits until all the given bits are set together. It reads the status ten times a second, so 6
// seconds means 60 tries; the result is 1 on a time-out and 0 on success.
int twe_status_wait(twe_softc* sc, uint32_t bits, int seconds) {
    for (int n = seconds * 10; n > 0; --n) {
        if ((twe_inl(sc, TWE_REG_STS) & bits) == bits) return 0;
        delay(100000);
    }
    return 1;
}

// Prints what is missing or unexpected and returns -1 for either. The reset acts on the result,
// while the command and interrupt paths call it just for the message.
int twe_status_check(twe_softc* sc, uint32_t status) {
    int rv = 0;
    if ((status & TWE_STS_READY) == 0) {
        printf("%s: missing status bits: 0x%08x\n", sc->sc_dv.dev_name, status & ~TWE_STS_READY);
        rv = -1;
    }
    if (status & TWE_STS_ERRORS) {
        printf("%s: unexpected status bits: 0x%08x\n", sc->sc_dv.dev_name, status & TWE_STS_ERRORS);
        rv = -1;
    }
    return rv;
}

void twe_init_connection(twe_softc* sc) {
    twe_ccb* ccb;
    // Slot 0 is not needed here: this command carries no data and takes an ordinary CCB, so it is
    // neither mapped nor unmapped.
    if (twe_ccb_alloc(sc, &ccb, 0) != 0) return;
    twe_cmd* tc = ccb->ccb_cmd;
    tc->opcode = TWE_OP_INIT_CONNECTION;
    tc->size = 3;
    tc->unit_host = 0;
    tc->count = 255;
    tc->lba = 0;
    (void)twe_ccb_poll(sc, ccb, 5);
    twe_ccb_free(sc, ccb);
}

// With a callback, the request is queued and the callback must unmap and free the CCB and free the
// buffer. Without one, the call polls and on success leaves the buffer in *result for the caller
// to free with M_DEVBUF. If no CCB or buffer can be had, *result is not written, so callers set it
// to null first.
int twe_param_get(twe_softc* sc, int table, int param, int size, twe_callback cb, void** result) {
    twe_ccb* ccb;
    // Both directions are set because the controller reads the table and parameter numbers from
    // the same buffer into which it writes the answer.
    int error = twe_ccb_alloc(sc, &ccb, TWE_CCB_PARAM | TWE_CCB_DATA_IN | TWE_CCB_DATA_OUT);
    if (error != 0) return error;
    auto* tp = static_cast<twe_param*>(malloc(TWE_PARAM_SIZE, M_DEVBUF, M_NOWAIT));
    if (tp == nullptr) {
        twe_ccb_free(sc, ccb);
        return ENOMEM;
    }
    memset(tp, 0, TWE_PARAM_SIZE);
    if (result != nullptr) *result = tp;
    ccb->ccb_data = tp;
    ccb->ccb_datasize = TWE_PARAM_SIZE;
    ccb->ccb_callback = cb;
    ccb->ccb_context = tp;
    twe_cmd* tc = ccb->ccb_cmd;
    tc->opcode = TWE_OP_GET_PARAM;
    tc->size = 2;
    tc->unit_host = 0;
    tc->count = 1;
    // The request fields must be filled in before twe_ccb_map, which may copy the buffer to a
    // bounce buffer and syncs it for the device.
    tp->table_id = static_cast<uint16_t>(table);
    tp->param_id = static_cast<uint8_t>(param);
    tp->param_size = static_cast<uint8_t>(size);
    if ((error = twe_ccb_map(sc, ccb)) != 0) {
        twe_ccb_free(sc, ccb);
        free(tp, M_DEVBUF);
        if (result != nullptr) *result = nullptr;
        return error;
    }
    if (cb != nullptr) {
        twe_ccb_enqueue(sc, ccb);
        return 0;
    }
    // Holding IPL_BIO keeps the interrupt handler out while this loop collects the answer.
    spl_guard s(IPL_BIO);
    error = twe_ccb_poll(sc, ccb, 5);
    // This also brings the answer back from a bounce buffer, so the data is valid only from here
    // on.
    twe_ccb_unmap(sc, ccb);
    twe_ccb_free(sc, ccb);
    if (error != 0) {
        free(tp, M_DEVBUF);
        if (result != nullptr) *result = nullptr;
    }
    return error;
}

void twe_aen_handler(twe_ccb* ccb, int error) {
    auto* sc = reinterpret_cast<twe_softc*>(ccb->ccb_owner);
    auto* tp = static_cast<twe_param*>(ccb->ccb_context);
    // Must precede the look at tp->data, which may still sit in a bounce buffer.
    twe_ccb_unmap(sc, ccb);
    int aen = 0;
    // After an error aen stays 0, which reads as an empty queue below: the attention is cleared
    // and the fetching stops.
    if (error != 0) printf("%s: error retrieving AEN\n", sc->sc_dv.dev_name);
    else aen = tp->data[0] | tp->data[1] << 8;
    free(tp, M_DEVBUF);
    // Slot 0 has to be released before aen_fetch, which takes it again for the next entry.
    twe_ccb_free(sc, ccb);
    int code = aen & 0xff;
    if (code == TWE_AEN_QUEUE_EMPTY) {
        twe_outl(sc, TWE_REG_CTL, TWE_CTL_CLEAR_ATTN);
        sc->sc_flags &= ~TWE_AEN_OUTSTANDING;
        return;
    }
    bool unit;
    const char* text = twe_aen_text(code, &unit);
    printf("%s: AEN 0x%04x (%s) received", sc->sc_dv.dev_name, code, text);
    // The high byte is the unit: 0x0302 is code 0x02, degraded mirror, for unit 3.
    if (unit) printf(" for unit %d", aen >> 8);
    printf("\n");
    // Entries are fetched one at a time, each answer starting the next request, until the queue
    // reports empty.
    aen_fetch(sc);
}

// Hands out slot 0 for a parameter request and otherwise the head of the free list, or EAGAIN if
// there is none. The flags are overwritten, which clears COMPLETE from the last use. Opcode, size,
// count and data are left for the caller to fill in.
int twe_ccb_alloc(twe_softc* sc, twe_ccb** ccbp, int flags) {
    spl_guard s(IPL_BIO);
    twe_ccb* ccb;
    if (flags & TWE_CCB_PARAM) {
        ccb = &sc->sc_ccbs[0];
        // Still out with the controller after a poll that gave up: not reusable yet.
        if (ccb->ccb_flags & TWE_CCB_ABANDONED) return EAGAIN;
    } else {
        ccb = sc->sc_free;
        if (ccb == nullptr) return EAGAIN;
        sc->sc_free = ccb->ccb_next;
    }
    ccb->ccb_next = nullptr;
    ccb->ccb_callback = nullptr;
    ccb->ccb_flags = flags;
    ccb->ccb_abuf = nullptr;
    ccb->ccb_owner = &sc->sc_dv;
    ccb->ccb_cmd->status = 0;
    ccb->ccb_cmd->flags = 0;
    // The controller returns this ID with its answer, and twe_poll uses it as the index into
    // sc_ccbs.
    ccb->ccb_cmd->request_id = static_cast<uint8_t>(ccb->ccb_index);
    *ccbp = ccb;
    return 0;
}

void twe_ccb_free(twe_softc* sc, twe_ccb* ccb) {
    spl_guard s(IPL_BIO);
    if (ccb->ccb_flags & TWE_CCB_ABANDONED) {
        ccb->ccb_callback = nullptr;       // twe_poll frees it when its ID comes back
        return;
    }
    // The parameter slot is not linked into the free list, so ordinary commands cannot take it.
    if ((ccb->ccb_flags & TWE_CCB_PARAM) == 0) {
        ccb->ccb_next = sc->sc_free;
        sc->sc_free = ccb;
    }
    ccb->ccb_flags = 0;
}

// Loads the data into the CCB's map, using a bounce buffer if it is not sector-aligned, and writes
// the scatter/gather list into the packet. Opcode, base size and data must be set before. On
// failure the bounce buffer is already gone and the caller has only the CCB to free.
int twe_ccb_map(twe_softc* sc, twe_ccb* ccb) {
    bus_dma_tag* t = sc->sc_dmat;
    void* data = ccb->ccb_data;
    uint32_t size = static_cast<uint32_t>(ccb->ccb_datasize);
    // The mask keeps the address bits below the sector size; one set bit is enough to need the
    // bounce buffer.
    if ((reinterpret_cast<uintptr_t>(data) & (TWE_SECTOR_SIZE - 1)) != 0) {
        vaddr_t va;
        {
            spl_guard s(IPL_VM);
            va = uvm_km_kmemalloc(kmem_map, nullptr, size, UVM_KMF_NOWAIT);
        }
        if (va == 0) return ENOMEM;
        ccb->ccb_abuf = reinterpret_cast<void*>(va);
        // Copied only for data going out; a plain read has nothing to pass to the controller.
        if (ccb->ccb_flags & TWE_CCB_DATA_OUT) memcpy(ccb->ccb_abuf, data, size);
        data = ccb->ccb_abuf;
    }
    int dir = (ccb->ccb_flags & TWE_CCB_DATA_IN) ? BUS_DMA_READ : BUS_DMA_WRITE;
    int error = t->dmamap_load(t, ccb->ccb_dmamap_xfer, data, size, nullptr, BUS_DMA_NOWAIT | dir);
    if (error != 0) {
        if (ccb->ccb_abuf != nullptr) {
            spl_guard s(IPL_VM);
            uvm_km_free(kmem_map, reinterpret_cast<vaddr_t>(ccb->ccb_abuf), size);
            ccb->ccb_abuf = nullptr;
        }
        return error;
    }
    bus_dmamap_t map = ccb->ccb_dmamap_xfer;
    twe_cmd* tc = ccb->ccb_cmd;
    // The packet size counts 32-bit words and each segment adds an address and a length: a read
    // with base 3 and two segments becomes 7.
    tc->size = static_cast<uint8_t>(tc->size + 2 * map->dm_nsegs);
    twe_sg_entry* sg = sg_list(ccb);
    int i = 0;
    for (; i < map->dm_nsegs; ++i) {
        sg[i].address = map->dm_segs[i].ds_addr;
        sg[i].length = map->dm_segs[i].ds_len;
    }
    // Packets are reused, so entries left from a longer list are wiped.
    for (; i < TWE_SG_ENTRIES; ++i) sg[i] = {0, 0};
    int ops = 0;
    if (ccb->ccb_flags & TWE_CCB_DATA_IN) ops |= BUS_DMASYNC_PREREAD;
    if (ccb->ccb_flags & TWE_CCB_DATA_OUT) ops |= BUS_DMASYNC_PREWRITE;
    bus_dmamap_sync(t, map, 0, size, ops);
    return 0;
}

void twe_ccb_unmap(twe_softc* sc, twe_ccb* ccb) {
    bus_dma_tag* t = sc->sc_dmat;
    int ops = 0;
    if (ccb->ccb_flags & TWE_CCB_DATA_IN) ops |= BUS_DMASYNC_POSTREAD;
    if (ccb->ccb_flags & TWE_CCB_DATA_OUT) ops |= BUS_DMASYNC_POSTWRITE;
    uint32_t size = static_cast<uint32_t>(ccb->ccb_datasize);
    // The sync must come before the unload and before the copy below, or the processor might read
    // stale data.
    bus_dmamap_sync(t, ccb->ccb_dmamap_xfer, 0, size, ops);
    t->dmamap_unload(t, ccb->ccb_dmamap_xfer);
    if (ccb->ccb_abuf != nullptr) {
        // ccb_data still holds the caller's address, because twe_ccb_map changed only its local
        // pointer.
        if (ccb->ccb_flags & TWE_CCB_DATA_IN) memcpy(ccb->ccb_data, ccb->ccb_abuf, size);
        spl_guard s(IPL_VM);
        uvm_km_free(kmem_map, reinterpret_cast<vaddr_t>(ccb->ccb_abuf), size);
        ccb->ccb_abuf = nullptr;
    }
}

// Gives the packet to the controller, or returns EBUSY and changes nothing when its command queue
// is full. twe_ccb_enqueue then keeps the CCB for later, while twe_ccb_poll passes the error on.
int twe_ccb_submit(twe_softc* sc, twe_ccb* ccb) {
    uint32_t status = twe_inl(sc, TWE_REG_STS);
    (void)twe_status_check(sc, status);
    if (status & TWE_STS_CMD_FULL) return EBUSY;
    // The packet must be complete by now: after this sync and the register write the controller
    // may read it at any moment.
    cmd_sync(sc, ccb, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    // Set before the register write, since twe_poll rejects an answer for a slot that is not
    // ACTIVE.
    ccb->ccb_flags |= TWE_CCB_ACTIVE;
    ccb->ccb_submitted = hardclock_ticks;
    twe_outl(sc, TWE_REG_CMD_QUEUE, sc->sc_cmds_paddr + static_cast<uint32_t>(ccb->ccb_index * TWE_PACKET_SIZE));
    return 0;
}

// Appends the CCB to the pending list and submits from the head while the controller has room, so
// queued commands go out in order. A null ccb only pushes what is already pending.
void twe_ccb_enqueue(twe_softc* sc, twe_ccb* ccb) {
    spl_guard s(IPL_BIO);
    if (ccb != nullptr) {
        ccb->ccb_next = nullptr;
        *sc->sc_pending_tail = ccb;
        sc->sc_pending_tail = &ccb->ccb_next;
    }
    while (sc->sc_pending_head != nullptr) {
        twe_ccb* head = sc->sc_pending_head;
        if (twe_ccb_submit(sc, head) != 0) break;
        sc->sc_pending_head = head->ccb_next;
        // An emptied list needs its tail back at the head pointer, or the next append would write
        // into a CCB that has left the list.
        if (sc->sc_pending_head == nullptr) sc->sc_pending_tail = &sc->sc_pending_head;
    }
}

// Submits directly, past the pending list, and collects answers itself. The result is 0, EIO for a
// failed command, EBUSY if the controller had no room, or 1 if no answer came. In the last case
// the caller still unmaps and frees as usual.
int twe_ccb_poll(twe_softc* sc, twe_ccb* ccb, int timo) {
    int error = twe_ccb_submit(sc, ccb);
    if (error != 0) return error;
    // Each unit of timo is 1000 waits of 100 microseconds, so 5 allows about half a second and the
    // dump's 2000 about 200 seconds, plus the time spent polling.
    for (int n = timo * 1000; n > 0; --n) {
        twe_poll(sc);
        // A command the controller failed is not a success: a dump or a parameter read
        // that came back with a non-zero status ends with 5, as a callback would see it.
        if (ccb->ccb_flags & TWE_CCB_COMPLETE) return ccb->ccb_cmd->status != 0 ? EIO : 0;
        delay(100);
    }
    // Unanswered: the slot stays out until the controller hands its ID back.
    ccb->ccb_flags |= TWE_CCB_ABANDONED;
    return 1;
}

void twe_poll(twe_softc* sc) {
    spl_guard s(IPL_BIO);
    int found = 0;
    // Bounded so that a controller that keeps reporting answers cannot hold the processor here.
    for (; found < POLL_MAX; ++found) {
        uint32_t status = twe_inl(sc, TWE_REG_STS);
        (void)twe_status_check(sc, status);
        if (status & TWE_STS_RESP_EMPTY) break;
        uint32_t id = twe_resp_id(twe_inl(sc, TWE_REG_RESP_QUEUE));
        // The ID comes from the device and indexes the array, so it is checked first; a bad one is
        // dropped and the loop goes on.
        if (id >= TWE_MAX_QUEUECNT) {
            printf("%s: bad completion\n", sc->sc_dv.dev_name);
            continue;
        }
        twe_ccb* ccb = &sc->sc_ccbs[id];
        if ((ccb->ccb_flags & TWE_CCB_ACTIVE) == 0) {
            printf("%s: bad completion (not active)\n", sc->sc_dv.dev_name);
            continue;
        }
        // Cleared before the callback, which may free the slot and start a new command in it;
        // clearing it afterwards would wipe the new command's flag.
        ccb->ccb_flags &= ~TWE_CCB_ACTIVE;
        cmd_sync(sc, ccb, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        if (ccb->ccb_flags & TWE_CCB_ABANDONED) {
            // Its command was already ended; only the slot comes back now. A poller that
            // gave up on the reserved CCB left its data unmapped already.
            ccb->ccb_flags &= ~TWE_CCB_ABANDONED;
            // With ABANDONED cleared above, this call really releases the slot: an ordinary CCB
            // returns to the free list and slot 0 becomes usable again.
            twe_ccb_free(sc, ccb);
            continue;
        }
        ccb->ccb_flags |= TWE_CCB_COMPLETE;
        // A poller has no callback and sees COMPLETE instead. The CCB must not be touched after
        // the callback, which may already have freed it.
        if (ccb->ccb_callback != nullptr) ccb->ccb_callback(ccb, ccb->ccb_cmd->status != 0 ? EIO : 0);
    }
    // Answers mean the controller may have room again, so commands held back by a full queue are
    // tried now.
    if (found != 0) twe_ccb_enqueue(sc, nullptr);
}

// Handles each cause found in one status read and returns 1 if there was any, so that a shared
// interrupt line can tell whether it was this device.
int twe_intr(void* arg) {
    auto* sc = static_cast<twe_softc*>(arg);
    if (!sc->sc_attached) return 0;
    uint32_t status = twe_inl(sc, TWE_REG_STS);
    (void)twe_status_check(sc, status);
    int caught = 0;
    if (status & TWE_STS_PCI_ABORT) {
        twe_outl(sc, TWE_REG_CTL, TWE_CTL_CLEAR_PCI_ABORT);
        caught = 1;
    }
    if (status & TWE_STS_ATTN) {
        // A fetch under way already owns slot 0 and goes on until the AEN queue is empty, so a
        // second one must not start.
        if ((sc->sc_flags & TWE_AEN_OUTSTANDING) == 0) aen_fetch(sc);
        caught = 1;
    }
    if (status & TWE_STS_HOST_INTR) {
        twe_outl(sc, TWE_REG_CTL, TWE_CTL_CLEAR_HOST);
        caught = 1;
    }
    if (status & TWE_STS_RESP_INTR) {
        twe_poll(sc);
        caught = 1;
    }
    return caught;
}

int twe_print(void* aux, const char* pnp) {
    auto* twea = static_cast<twe_attach_args*>(aux);
    if (pnp != nullptr) printf("block device at %s", pnp);
    printf(" unit %d", twea->twea_unit);
    // UNCONF makes autoconfiguration report a unit for which no driver was found.
    return UNCONF;
}

int twe_submatch(device* parent, cfdata* cf, void* aux) {
    auto* twea = static_cast<twe_attach_args*>(aux);
    // A unit number fixed in the configuration must match exactly; LOC_ANY accepts any unit.
    if (cf->cf_loc[TWECF_UNIT] != LOC_ANY && cf->cf_loc[TWECF_UNIT] != twea->twea_unit) return 0;
    return cf->cf_attach->ca_match(parent, cf, aux);
}
