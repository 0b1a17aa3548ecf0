// The 8237 DMA controllers; see isadmavar.h.
//
// Rules:
// - Programming errors (bad channel, oversize or misaligned transfer, missing map, freeing
//   a free channel, unbalanced freeze and thaw) panic after their message; a reserved
//   channel answers EAGAIN and a map-load failure is returned.
#include "bus/isa/isadmavar.h"

#include "arch/i386/intr.h"
#include "core/param.h"
#include "core/kprintf.h"
#include "core/subr_autoconf.h"

namespace {
// Controller 1 (channels 0-3) register offsets from its handle; controller 2 (4-7) uses the
// same registers at twice the offsets.
constexpr bus_size_t DMA1_STATUS = 0x08, DMA1_SMSK = 0x0a, DMA1_MODE = 0x0b, DMA1_FFC = 0x0c,
                     DMA1_MASK = 0x0f;
constexpr bus_size_t DMA2_STATUS = 0x10, DMA2_SMSK = 0x14, DMA2_MODE = 0x16, DMA2_FFC = 0x18,
                     DMA2_MASK = 0x1e;
// The low two bits of the same byte select the channel within its controller; without this bit the
// write clears the mask.
constexpr uint8_t DMA37SM_SET = 0x04;      // single mask: set the channel's mask
constexpr uint8_t DMA37MD_CASCADE = 0xc0;
// Page registers from 0x80, by channel.
constexpr bus_size_t dmapageport[2][4] = {{0x7, 0x3, 0x1, 0x2}, {0xf, 0xb, 0x9, 0xa}};
// Mode bytes by transfer flags (read, demand, auto-initialise).
constexpr uint8_t dmamode[8] = {0x48, 0x44, 0x08, 0x04, 0x58, 0x54, 0x18, 0x14};

bool bad_chan(int chan) { return chan < 0 || chan >= ISA_NDRQ; }
const char* dev_name(isa_dma_state* ids) { return ids->ids_dev != nullptr ? ids->ids_dev->dev_name : "isa"; }
void check_chan(isa_dma_state* ids, int chan, const char* who) {
    if (bad_chan(chan)) {
        printf("%s: bogus drq %d\n", dev_name(ids), chan);
        panic("%s", who);
    }
}

// Callers pass the register's offset on both controllers, and the channel number picks the
// controller and the offset that goes with it.
void write_ctl(isa_dma_state* ids, int chan, bus_size_t reg1, bus_size_t reg2, uint8_t v) {
    if (chan < 4) bus_space_write_1(ids->ids_bst, ids->ids_dma1h, reg1, v);
    else bus_space_write_1(ids->ids_bst, ids->ids_dma2h, reg2, v);
}
// The mask is kept in ids_masked as well as in the controller, so that _isa_dmathaw can restore
// it. Channel 5 sets bit 0x20 in ids_masked and writes 0x05 to controller 2.
void mask_chan(isa_dma_state* ids, int chan) {
    ids->ids_masked = static_cast<uint8_t>(ids->ids_masked | (1u << chan));
    write_ctl(ids, chan, DMA1_SMSK, DMA2_SMSK, static_cast<uint8_t>((chan & 3) | DMA37SM_SET));
}
void unmask_chan(isa_dma_state* ids, int chan) {
    ids->ids_masked = static_cast<uint8_t>(ids->ids_masked & ~(1u << chan));
    // During a freeze only the wish is recorded; the last thaw writes it to the controller.
    if (ids->ids_frozen == 0) write_ctl(ids, chan, DMA1_SMSK, DMA2_SMSK, static_cast<uint8_t>(chan & 3));
}
// The address and count registers are 16 bits wide behind an 8-bit port, and a flip-flop chooses
// the byte. Any write here resets it, so the next access is to the low byte.
void clear_flipflop(isa_dma_state* ids, int chan) { write_ctl(ids, chan, DMA1_FFC, DMA2_FFC, 0); }

// One allocation of _isa_malloc (24 bytes).
struct isa_mem {
    // _isa_free and _isa_mappage receive only the kernel address, so state, channel, size and bus
    // address are all kept here for them.
    isa_dma_state* ids;
    int chan;
    uint32_t size;
    uint32_t addr;
    void* kva;
    isa_mem* next;
};
// Six 4-byte members, which holds only where pointers are 32 bits.
static_assert(sizeof(isa_mem) == 24);
// Newest allocation first; searched linearly by kva.
isa_mem* isa_mem_head;
}  // namespace

// Reserves the channel and puts it in cascade mode, in which the board on it drives the bus
// itself. No DMA map is created, so _isa_dmastart is not for such a channel.
int _isa_dmacascade(isa_dma_state* ids, int chan) {
    if (bad_chan(chan)) {
        printf("%s: bogus drq %d\n", dev_name(ids), chan);
        return EINVAL;
    }
    if (!_isa_drq_isfree(ids, chan)) {
        printf("%s: DRQ %d is not free\n", dev_name(ids), chan);
        return EAGAIN;
    }
    ids->ids_drqmap = static_cast<uint8_t>(ids->ids_drqmap | (1u << chan));
    write_ctl(ids, chan, DMA1_MODE, DMA2_MODE, static_cast<uint8_t>(DMA37MD_CASCADE | (chan & 3)));
    // Unmasking comes last, so requests pass only once the mode is set.
    unmask_chan(ids, chan);
    return 0;
}

uint32_t _isa_dmamaxsize(isa_dma_state* ids, int chan) {
    if (bad_chan(chan)) {
        printf("%s: bogus drq %d\n", dev_name(ids), chan);
        return 0;
    }
    return ids->ids_maxsize[chan];
}

// Reserves the channel and creates its one map, which later transfers reuse. This has to come
// before _isa_dmastart, which panics without a map.
int _isa_dmamap_create(isa_dma_state* ids, int chan, uint32_t size, int flags) {
    if (bad_chan(chan)) {
        printf("%s: bogus drq %d\n", dev_name(ids), chan);
        return EINVAL;
    }
    if (size > ids->ids_maxsize[chan]) return EINVAL;
    if (!_isa_drq_isfree(ids, chan)) {
        printf("%s: drq %d is not free\n", dev_name(ids), chan);
        return EAGAIN;
    }
    ids->ids_drqmap = static_cast<uint8_t>(ids->ids_drqmap | (1u << chan));
    // A single segment is asked for because the controller takes one start address and one count.
    // The channel's maximum size is also the boundary the segment may not cross.
    int error = ids->ids_dmat->dmamap_create(ids->ids_dmat, size, 1, size, ids->ids_maxsize[chan],
                                             flags, &ids->ids_dmamaps[chan]);
    if (error != 0) {
        // Undo the reservation, so that a failed create can be tried again.
        ids->ids_drqmap = static_cast<uint8_t>(ids->ids_drqmap & ~(1u << chan));
        ids->ids_dmamaps[chan] = nullptr;
    }
    return error;
}

void _isa_dmamap_destroy(isa_dma_state* ids, int chan) {
    if (bad_chan(chan)) {
        printf("%s: bogus drq %d\n", dev_name(ids), chan);
        panic("_isa_dmamap_destroy");
    }
    if (_isa_drq_isfree(ids, chan)) {
        printf("%s: drq %d is already free\n", dev_name(ids), chan);
        panic("_isa_dmamap_destroy");
    }
    ids->ids_drqmap = static_cast<uint8_t>(ids->ids_drqmap & ~(1u << chan));
    // A channel reserved by _isa_dmacascade may have no map; releasing it only clears the
    // reservation.
    if (ids->ids_dmamaps[chan] != nullptr) ids->ids_dmat->dmamap_destroy(ids->ids_dmat, ids->ids_dmamaps[chan]);
    ids->ids_dmamaps[chan] = nullptr;
}

// Loads the buffer into the channel's map, then programs mode, page, address and count with the
// channel masked, and unmasks it. The caller ends the transfer with _isa_dmadone or _isa_dmaabort,
// which unload the map.
int _isa_dmastart(isa_dma_state* ids, int chan, void* addr, uint32_t nbytes, proc* p, int flags,
                  int busdmaflags) {
    if (bad_chan(chan)) {
        printf("%s: bogus drq %d\n", dev_name(ids), chan);
        panic("_isa_dmastart");
    }
    // A count of 0 would program the register with 0xffff: a whole 64 KB or 128 KB transfer.
    if (chan & 4) {
        // Channels 4-7 move 16-bit words, so both address and length must be even, and the limit
        // doubles to 128 KB.
        if (nbytes == 0 || nbytes > (1u << 17) || (nbytes & 1) || (reinterpret_cast<uintptr_t>(addr) & 1)) {
            printf("%s: drq %d, nbytes 0x%lx, addr %p\n", dev_name(ids), chan,
                   static_cast<unsigned long>(nbytes), addr);
            panic("_isa_dmastart");
        }
    } else if (nbytes == 0 || nbytes > (1u << 16)) {
        printf("%s: drq %d, nbytes 0x%lx\n", dev_name(ids), chan, static_cast<unsigned long>(nbytes));
        panic("_isa_dmastart");
    }
    bus_dmamap* map = ids->ids_dmamaps[chan];
    if (map == nullptr) panic("_isa_dmastart: no DMA map for chan %d\n", chan);

    bool read = flags & DMAMODE_READ;
    int error = ids->ids_dmat->dmamap_load(ids->ids_dmat, map, addr, nbytes, p,
                                           busdmaflags | (read ? 0x100 : 0x200));
    // Nothing on the controller has been touched yet, so a failed load leaves the channel as it
    // was.
    if (error != 0) return error;
    if (read) {
        ids->ids_dmat->dmamap_sync(ids->ids_dmat, map, 0, map->dm_mapsize, BUS_DMASYNC_PREREAD);
        // Remembered so that _isa_dmadone can choose the matching POSTREAD or POSTWRITE sync.
        ids->ids_dmareads = static_cast<uint8_t>(ids->ids_dmareads | (1u << chan));
    } else {
        ids->ids_dmat->dmamap_sync(ids->ids_dmat, map, 0, map->dm_mapsize, BUS_DMASYNC_PREWRITE);
        ids->ids_dmareads = static_cast<uint8_t>(ids->ids_dmareads & ~(1u << chan));
    }
    // isa_dmacount needs this to tell a reloaded count from one that has not started.
    if (flags & DMAMODE_LOOP) ids->ids_dmaloops = static_cast<uint8_t>(ids->ids_dmaloops | (1u << chan));
    else ids->ids_dmaloops = static_cast<uint8_t>(ids->ids_dmaloops & ~(1u << chan));
    ids->ids_dmalength[chan] = nbytes;
    // The map was created with one segment, so its first address describes the whole transfer.
    uint32_t dmaaddr = map->dm_segs[0].ds_addr;

    // The channel stays masked while its registers are half written; a request in between would
    // transfer to a mixed address.
    mask_chan(ids, chan);
    clear_flipflop(ids, chan);
    // Forget the previous transfer's completion, which would otherwise make _isa_dmafinished
    // report this one as done.
    ids->ids_dmafinished = static_cast<uint8_t>(ids->ids_dmafinished & ~(1u << chan));

    bus_space_tag t = ids->ids_bst;
    // On channel 2 with none of the three low flags set, this is 0x48 | 2 = 0x4a.
    uint8_t mode = static_cast<uint8_t>((chan & 3) | dmamode[flags & 7]);
    bus_size_t pageport = dmapageport[chan >> 2][chan & 3];
    if (!(chan & 4)) {
        bus_space_write_1(t, ids->ids_dma1h, DMA1_MODE, mode);
        // The controller holds only 16 address bits; the page register supplies those above.
        // Address 0x123456 goes out as page 0x12, then 0x56, then 0x34.
        bus_space_write_1(t, ids->ids_dmapgh, pageport, static_cast<uint8_t>(dmaaddr >> 16));
        // Each channel has two adjacent registers, address then count: channel 2 uses offsets 4
        // and 5.
        bus_size_t waport = static_cast<bus_size_t>(2 * (chan & 3));
        bus_space_write_1(t, ids->ids_dma1h, waport, static_cast<uint8_t>(dmaaddr));
        bus_space_write_1(t, ids->ids_dma1h, waport, static_cast<uint8_t>(dmaaddr >> 8));
        // The controller performs one transfer more than the programmed count, so 512 bytes are
        // written as 0x1ff, low byte first.
        uint32_t cnt = nbytes - 1;
        bus_space_write_1(t, ids->ids_dma1h, waport + 1, static_cast<uint8_t>(cnt));
        bus_space_write_1(t, ids->ids_dma1h, waport + 1, static_cast<uint8_t>(cnt >> 8));
    } else {
        bus_space_write_1(t, ids->ids_dma2h, DMA2_MODE, mode);
        bus_space_write_1(t, ids->ids_dmapgh, pageport, static_cast<uint8_t>(dmaaddr >> 16));
        // The same pair of registers as above at doubled spacing: channel 5 has its address at 4
        // and its count at 6.
        bus_size_t waport = static_cast<bus_size_t>(4 * (chan & 3));
        // The address counts words here. For 0x123456 it is 0x91a2b, sent as 0x2b then 0x1a; the
        // bits shifted out at the top are covered by the page register.
        uint32_t waddr = dmaaddr >> 1;
        bus_space_write_1(t, ids->ids_dma2h, waport, static_cast<uint8_t>(waddr));
        bus_space_write_1(t, ids->ids_dma2h, waport, static_cast<uint8_t>(waddr >> 8));
        // The count is in words too: the full 128 KB gives 65535, which just fits the register.
        uint32_t cnt = nbytes / 2 - 1;
        bus_space_write_1(t, ids->ids_dma2h, waport + 2, static_cast<uint8_t>(cnt));
        bus_space_write_1(t, ids->ids_dma2h, waport + 2, static_cast<uint8_t>(cnt >> 8));
    }
    unmask_chan(ids, chan);
    return 0;
}

// Stops a transfer without the POST sync that _isa_dmadone performs, so a read buffer's contents
// must not be relied on afterwards. The channel stays masked but reserved, and its map can be
// loaded again.
void _isa_dmaabort(isa_dma_state* ids, int chan) {
    check_chan(ids, chan, "_isa_dmaabort");
    mask_chan(ids, chan);
    clear_flipflop(ids, chan);
    ids->ids_dmat->dmamap_unload(ids->ids_dmat, ids->ids_dmamaps[chan]);
    ids->ids_dmareads = static_cast<uint8_t>(ids->ids_dmareads & ~(1u << chan));
}

// Returns the bytes still to be moved.
uint32_t isa_dmacount(isa_dma_state* ids, int chan) {
    check_chan(ids, chan, "isa_dmacount");
    // The count is read as two bytes; a transfer between the reads could pair a low byte with the
    // wrong high byte.
    mask_chan(ids, chan);
    clear_flipflop(ids, chan);
    uint32_t nbytes;
    if (!(chan & 4)) {
        bus_size_t port = static_cast<bus_size_t>(2 * (chan & 3) + 1);
        nbytes = bus_space_read_1(ids->ids_bst, ids->ids_dma1h, port);
        nbytes += static_cast<uint32_t>(bus_space_read_1(ids->ids_bst, ids->ids_dma1h, port)) << 8;
        // The register holds the remaining count minus one and wraps to 0xffff at the end. 0x00ff
        // means 256 bytes left, and 0xffff becomes 0.
        nbytes = (nbytes + 1) & 0xffff;
    } else {
        bus_size_t port = static_cast<bus_size_t>(4 * (chan & 3) + 2);
        nbytes = bus_space_read_1(ids->ids_bst, ids->ids_dma2h, port);
        nbytes += static_cast<uint32_t>(bus_space_read_1(ids->ids_bst, ids->ids_dma2h, port)) << 8;
        // Words are turned into bytes: 0x00ff gives 512, and the 0xffff of a finished transfer
        // gives 0x20000, which the mask reduces to 0.
        nbytes = ((nbytes + 1) << 1) & 0x1ffff;
    }
    // A full count means a finished cycle only when the controller reloaded it; a one-shot
    // transfer that reads its full length has not moved a byte.
    if (nbytes == ids->ids_dmalength[chan] && (ids->ids_dmaloops & (1u << chan))) nbytes = 0;
    unmask_chan(ids, chan);
    return nbytes;
}

// The bit found here stays set over repeated calls until the next _isa_dmastart on the channel
// clears it.
int _isa_dmafinished(isa_dma_state* ids, int chan) {
    check_chan(ids, chan, "_isa_dmafinished");
    // Reading a status register clears its terminal-count bits: keep them.
    if (!(chan & 4)) {
        // One read clears the bits of all four channels, so those of the other three are saved as
        // well for their own callers.
        ids->ids_dmafinished = static_cast<uint8_t>(
            ids->ids_dmafinished | (bus_space_read_1(ids->ids_bst, ids->ids_dma1h, DMA1_STATUS) & 0x0f));
    } else {
        // Channel 5 is bit 1 of the second controller's status and lands on bit 5 here.
        ids->ids_dmafinished = static_cast<uint8_t>(
            ids->ids_dmafinished | ((bus_space_read_1(ids->ids_bst, ids->ids_dma2h, DMA2_STATUS) & 0x0f) << 4));
    }
    return (ids->ids_dmafinished >> chan) & 1;
}

// Finishes a transfer after its completion. An unfinished one is only reported; the sync and
// unload go ahead regardless. Channel and map stay reserved for the next _isa_dmastart.
void _isa_dmadone(isa_dma_state* ids, int chan) {
    check_chan(ids, chan, "_isa_dmadone");
    mask_chan(ids, chan);
    clear_flipflop(ids, chan);
    if (!_isa_dmafinished(ids, chan))
        printf("%s: _isa_dmadone: channel %d not finished\n", dev_name(ids), chan);
    bus_dmamap* map = ids->ids_dmamaps[chan];
    // The sync must precede the unload, since it works on the mapping the unload removes.
    ids->ids_dmat->dmamap_sync(ids->ids_dmat, map, 0, map->dm_mapsize,
                               (ids->ids_dmareads & (1u << chan)) ? BUS_DMASYNC_POSTREAD
                                                                  : BUS_DMASYNC_POSTWRITE);
    ids->ids_dmat->dmamap_unload(ids->ids_dmat, map);
    ids->ids_dmareads = static_cast<uint8_t>(ids->ids_dmareads & ~(1u << chan));
}

// Stops all channels on both controllers. Freezes nest, and only the outermost one writes the
// registers. ids_masked is left alone, as it is what the thaw restores from.
void _isa_dmafreeze(isa_dma_state* ids) {
    // Holds off interrupts up to the clock level, so that no handler at or below it sees the count
    // and the masks out of step.
    spl_guard s(IPL_CLOCK);
    if (ids->ids_frozen == 0) {
        bus_space_write_1(ids->ids_bst, ids->ids_dma1h, DMA1_MASK, 0x0f);
        bus_space_write_1(ids->ids_bst, ids->ids_dma2h, DMA2_MASK, 0x0f);
    }
    ++ids->ids_frozen;
    if (ids->ids_frozen < 1) panic("_isa_dmafreeze: overflow");
}

void _isa_dmathaw(isa_dma_state* ids) {
    spl_guard s(IPL_CLOCK);
    --ids->ids_frozen;
    if (ids->ids_frozen < 0) panic("_isa_dmathaw: underflow");
    // Only the last thaw reopens channels, including changes made by mask_chan and unmask_chan
    // meanwhile. An ids_masked of 0x2b writes 0x0b to controller 1 and 0x02 to controller 2.
    if (ids->ids_frozen == 0) {
        bus_space_write_1(ids->ids_bst, ids->ids_dma1h, DMA1_MASK, ids->ids_masked & 0x0f);
        bus_space_write_1(ids->ids_bst, ids->ids_dma2h, DMA2_MASK, ids->ids_masked >> 4);
    }
}

// Allocates page-aligned memory that the channel can reach in one transfer, and returns its bus
// address, not a pointer. _isa_dmamem_map makes it addressable.
int _isa_dmamem_alloc(isa_dma_state* ids, int chan, uint32_t size, uint32_t* addrp, int flags) {
    check_chan(ids, chan, "_isa_dmamem_alloc");
    // The page register does not advance during a transfer, so a buffer must not cross a 64 KB
    // line, or 128 KB on the 16-bit channels.
    uint32_t boundary = (chan & 4) ? (1u << 17) : (1u << 16);
    // Whole pages: 5000 becomes 8192.
    size = (size + 4095) & ~4095u;
    bus_dma_segment seg;
    int rsegs;
    // At most one segment is accepted, which is why a single address can describe the result.
    int error = ids->ids_dmat->dmamem_alloc(ids->ids_dmat, size, 4096, boundary, &seg, 1, &rsegs, flags);
    if (error != 0) return error;
    *addrp = seg.ds_addr;
    return 0;
}

void _isa_dmamem_free(isa_dma_state* ids, int chan, uint32_t addr, uint32_t size) {
    check_chan(ids, chan, "_isa_dmamem_free");
    // The segment is rebuilt from the caller's values; nothing about the allocation is remembered
    // at this level.
    bus_dma_segment seg = {addr, size};
    ids->ids_dmat->dmamem_free(ids->ids_dmat, &seg, 1);
}

int _isa_dmamem_map(isa_dma_state* ids, int chan, uint32_t addr, uint32_t size, void** kvap, int flags) {
    check_chan(ids, chan, "_isa_dmamem_map");
    bus_dma_segment seg = {addr, size};
    return ids->ids_dmat->dmamem_map(ids->ids_dmat, &seg, 1, size, kvap, flags);
}

void _isa_dmamem_unmap(isa_dma_state* ids, int chan, void* kva, uint32_t size) {
    check_chan(ids, chan, "_isa_dmamem_unmap");
    ids->ids_dmat->dmamem_unmap(ids->ids_dmat, kva, size);
}

int _isa_dmamem_mmap(isa_dma_state* ids, int chan, uint32_t addr, uint32_t size, int64_t off, int prot,
                     int flags) {
    check_chan(ids, chan, "_isa_dmamem_mmap");
    // A negative offset lies before the memory, and -1 is the failure value here.
    if (off < 0) return -1;
    bus_dma_segment seg = {addr, size};
    return ids->ids_dmat->dmamem_mmap(ids->ids_dmat, &seg, 1, off, prot, flags);
}

// Tests the reservation bit, not whether a transfer is running. A bad channel panics, so callers
// that want to return EINVAL check the number first.
int _isa_drq_isfree(isa_dma_state* ids, int chan) {
    check_chan(ids, chan, "_isa_drq_isfree");
    return (ids->ids_drqmap & (1u << chan)) ? 0 : 1;
}

// Allocates, maps and records DMA memory; each failure undoes the earlier steps in reverse order
// and returns null.
void* _isa_malloc(isa_dma_state* ids, int chan, uint32_t size, malloc_type type, int flags) {
    uint32_t addr;
    // The DMA memory is never waited for, whatever flags says; flags and type apply only to the
    // record allocated below.
    if (_isa_dmamem_alloc(ids, chan, size, &addr, BUS_DMA_NOWAIT) != 0) return nullptr;
    void* kva;
    if (_isa_dmamem_map(ids, chan, addr, size, &kva, BUS_DMA_NOWAIT) != 0) {
        _isa_dmamem_free(ids, chan, addr, size);
        return nullptr;
    }
    auto* m = static_cast<isa_mem*>(malloc(sizeof(isa_mem), type, flags));
    if (m == nullptr) {
        _isa_dmamem_unmap(ids, chan, kva, size);
        _isa_dmamem_free(ids, chan, addr, size);
        return nullptr;
    }
    *m = {ids, chan, size, addr, kva, isa_mem_head};
    // Linked in only when complete, so a search of the list never meets a partial record.
    isa_mem_head = m;
    return kva;
}

// addr must be exactly the pointer _isa_malloc returned; one into the middle of the memory matches
// no record. type must be the one given to _isa_malloc, since the record is freed under it.
void _isa_free(void* addr, malloc_type type) {
    isa_mem** mp = &isa_mem_head;
    while (*mp != nullptr && (*mp)->kva != addr) mp = &(*mp)->next;
    // mp addresses the link that leads to the record, so removing the first one needs no special
    // case.
    isa_mem* m = *mp;
    if (m == nullptr) {
        printf("_isa_free: freeing unallocted memory\n");
        return;
    }
    *mp = m->next;
    // The mapping goes before the pages it refers to, and the record last because both calls read
    // from it.
    _isa_dmamem_unmap(m->ids, m->chan, m->kva, m->size);
    _isa_dmamem_free(m->ids, m->chan, m->addr, m->size);
    free(m, type);
}

// Finds the allocation by its start address and lets the DMA layer translate the offset, using the
// channel and size recorded by _isa_malloc. Unknown memory gives a message and -1.
int _isa_mappage(void* mem, int64_t off, int prot) {
    isa_mem* m = isa_mem_head;
    while (m != nullptr && m->kva != mem) m = m->next;
    if (m == nullptr) {
        printf("_isa_mappage: mapping unallocted memory\n");
        return -1;
    }
    return _isa_dmamem_mmap(m->ids, m->chan, m->addr, m->size, off, prot, 0);
}
