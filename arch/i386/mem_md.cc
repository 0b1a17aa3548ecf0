// The machine halves of the memory devices: physical pages through a reserved kernel page,
// kernel virtual memory after the VM system confirms it is accessible.
//
// Rules:
// - mm_md_phys_rw runs under the memory devices' physical-memory lock, so the reserved
//   page has one user at a time.
#include "arch/i386/mem.h"

#include "arch/i386/pmap.h"
#include "core/param.h"
#include "core/uio.h"
#include "vm/uvm.h"
#include "vm/uvm_buf.h"
#include "vm/uvm_km.h"
#include "vm/uvm_param.h"

namespace {
vaddr_t mm_page_va;                        // the reserved page, taken at the first use
}

// May sleep.
int mm_md_phys_rw(uio* uio) {
    if (uio->uio_offset < 0 || uio->uio_offset > 0xffffffffLL) return EFAULT;
    if (mm_page_va == 0 && (mm_page_va = uvm_km_valloc(kernel_map, PAGE_SIZE)) == 0) return ENOMEM;
    paddr_t pa = static_cast<paddr_t>(uio->uio_offset);
    uint32_t prot = uio->uio_rw == UIO_READ ? VM_PROT_READ : VM_PROT_WRITE;
    if (pmap_enter(pmap_kernel(), mm_page_va, page_trunc(pa), prot, static_cast<int>(prot) | PMAP_WIRED) != 0)
        return ENOMEM;
    uint32_t o = pa & PAGE_MASK;
    uint32_t c = PAGE_SIZE - o;
    if (c > uio->uio_iov->iov_len) c = uio->uio_iov->iov_len;
    int error = uio_move(reinterpret_cast<char*>(mm_page_va) + o, static_cast<int32_t>(c), uio);
    pmap_remove(pmap_kernel(), mm_page_va, mm_page_va + PAGE_SIZE);
    return error;
}

// May sleep in page faults.
int mm_md_kmem_rw(uio* uio) {
    if (uio->uio_offset < 0 || uio->uio_offset > 0xffffffffLL) return EFAULT;
    vaddr_t va = static_cast<vaddr_t>(uio->uio_offset);
    uint32_t c = uio->uio_iov->iov_len < 65536 ? uio->uio_iov->iov_len : 65536;
    if (!uvm_kernacc(va, c, uio->uio_rw == UIO_READ ? int(B_READ) : 0)) return EFAULT;
    return uio_move(reinterpret_cast<void*>(va), static_cast<int32_t>(c), uio);
}
