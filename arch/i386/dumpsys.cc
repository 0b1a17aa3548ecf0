// Crash dumps of physical memory to the dump device.
//
// Rules:
// - The writer runs on the way down with the level at the clock level: it prints, maps one
//   page at a time read-only at dump_space, and calls the device's dump routine; it takes no
//   locks and sleeps never.
#include "arch/i386/dumpsys.h"

#include "arch/i386/clock.h"
#include "arch/i386/machdep.h"
#include "arch/i386/mem_layout.h"
#include "arch/i386/pcb.h"
#include "arch/i386/pmap.h"
#include "arch/i386/vm_machdep.h"
#include "conf/conf.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/setroot.h"
#include "vm/uvm_param.h"

daddr_t dump_offset;
int dump_size;
vaddr_t dump_space;

namespace {
constexpr int BLOCKS_PER_PAGE = PAGE_SIZE / DEV_BSIZE;
constexpr uint32_t HEADER_FIXED = 16, HEADER_ENTRY = 16;

pcb dump_pcb;                              // the stack and frame at the dump, for a debugger

void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

const char* dump_outcome(int error) {
    switch (error) {
    case 0: return "succeeded\n";
    case EINTR: return "aborted from console\n";
    case EIO: return "i/o error\n";
    case ENXIO: return "device bad\n";
    case EFAULT: return "device not ready\n";
    case EINVAL: return "area improper\n";
    default: return nullptr;
    }
}
}  // namespace

vaddr_t reserve_dump_page(vaddr_t va) {
    dump_space = va;
    return va + PAGE_SIZE;
}

int cpu_dump_header_blocks() {
    uint32_t need = HEADER_FIXED + HEADER_ENTRY * static_cast<uint32_t>(mem_cluster_count);
    return need <= DEV_BSIZE ? 1 : -1;
}

int cpu_dump_page_count() {
    uint64_t pages = 0;
    for (int i = 0; i < mem_cluster_count; ++i) pages += mem_clusters[i].size / PAGE_SIZE;
    return static_cast<int>(pages);
}

int cpu_dump_header(uint8_t* block) {
    if (cpu_dump_header_blocks() < 0) return EINVAL;
    memset(block, 0, DEV_BSIZE);
    put32(block, DUMP_MAGIC);
    put32(block + 4, DUMP_HEADER_WORD);
    put32(block + 8, pmap_kernel()->pm_pdirpa);
    put32(block + 12, static_cast<uint32_t>(mem_cluster_count));
    for (int i = 0; i < mem_cluster_count; ++i) {
        uint8_t* e = block + HEADER_FIXED + HEADER_ENTRY * i;
        put64(e, mem_clusters[i].start);
        put64(e + 8, mem_clusters[i].size);
    }
    return 0;
}

void dumpconf() {
    dev_t dev = dump_device_number;
    if (dev == NODEV) {
        dump_size = 0;
        return;
    }
    if (dev_major(dev) >= NBLKDEV) panic("dumpconf: bad dumpdev=0x%x", dev);
    dump_size = 0;
    const block_device_switch& sw = bdevsw[dev_major(dev)];
    if (sw.d_psize == nullptr) return;
    int size = sw.d_psize(dev);
    if (size <= 8) return;                 // too small to hold anything
    int h = cpu_dump_header_blocks();
    if (h < 0) return;
    int pages = cpu_dump_page_count();
    // In 64 bits: a large memory against a small partition must not wrap into "fits".
    if (int64_t(size) - BLOCKS_PER_PAGE < int64_t(h) + int64_t(BLOCKS_PER_PAGE) * pages) return;
    dump_offset = size - h - BLOCKS_PER_PAGE * pages;
    dump_size = pages;
}

void cpu_dump_memory() {
    save_context(&dump_pcb);
    dev_t dev = dump_device_number;
    if (dev == NODEV) return;
    if (dump_size == 0) dumpconf();
    if (dump_offset <= 0 || dump_size == 0) {
        printf("\ndump to dev %u,%u not possible\n", dev_major(dev), dev_minor(dev));
        return;
    }
    printf("\ndumping to dev %u,%u offset %ld\n", dev_major(dev), dev_minor(dev),
           static_cast<long>(dump_offset));
    const block_device_switch& sw = bdevsw[dev_major(dev)];
    printf("dump ");
    if (sw.d_psize(dev) == -1) {
        printf("area unavailable\n");
        return;
    }

    alignas(4) static uint8_t header[DEV_BSIZE];
    int error = cpu_dump_header(header);
    if (error == 0) error = sw.d_dump(dev, dump_offset, header, DEV_BSIZE);
    daddr_t blkno = dump_offset + cpu_dump_header_blocks();
    uint64_t left = uint64_t(dump_size) * PAGE_SIZE;
    for (int i = 0; error == 0 && i < mem_cluster_count; ++i) {
        uint64_t pa = mem_clusters[i].start;
        uint64_t end = pa + mem_clusters[i].size;
        while (error == 0 && pa < end && left > 0) {
            if (left % (1024 * 1024) == 0) printf("%ld ", static_cast<long>(left / (1024 * 1024)));
            auto len = static_cast<uint32_t>(end - pa < PAGE_SIZE ? end - pa : PAGE_SIZE);
            pmap_kernel_enter(dump_space, static_cast<paddr_t>(pa), VM_PROT_READ);
            error = sw.d_dump(dev, blkno, reinterpret_cast<void*>(dump_space), len);
            blkno += static_cast<daddr_t>(len / DEV_BSIZE);
            pa += len;
            left -= len;
        }
    }
    const char* outcome = dump_outcome(error);
    if (outcome != nullptr) printf("%s", outcome);
    else printf("error %d\n", error);
    printf("\n\n");
    delay(5000000);
}
