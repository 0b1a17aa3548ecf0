// The page-loan send path (see net/uipc_loan.h for the rules).
#include "net/uipc_loan.h"

#include "arch/i386/pmap.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/uio.h"
#include "vm/uvm_km.h"
#include "vm/uvm_loan.h"
#include "vm/uvm_map.h"
#include "vm/uvm_page.h"
#include "vm/uvm_param.h"

// Large user writes go out without a copy: sosend_loan borrows the pages under the buffer, maps
// them read-only in kernel address space and attaches them to an mbuf as external storage. When
// the last reference goes, soloanfree queues the mbuf on so_pendfree; sodopendfree later unlinks
// it and has sodoloanfree unmap and return the pages. socurkva counts the address space held, in
// whole pages, until that last step. A sender that would pass somaxkva drains the queue first and
// sleeps only if that released nothing.
int sosend_loan_enable;
uint32_t somaxkva = 16 * 1024 * 1024;
uint32_t socurkva;
int sokvawaiters;
mbuf* so_pendfree;

namespace {
// Pages of one loan: a chunk that does not start on a page boundary spans one page more.
constexpr uint32_t loan_max_pages = SOCK_LOAN_CHUNK / PAGE_SIZE + 1;
}  // namespace

// With an mbuf, the mbuf itself is the queue entry and keeps the buffer address and size for
// later. Without one there is nothing to queue, so the pages are returned at once, which needs
// process context.
void soloanfree(mbuf* m, char* buf, uint32_t size, void*) {
    if (m == nullptr) {
        sodoloanfree(buf, size);
        return;
    }
    uint32_t s = spl_raise(IPL_VM);
    m->m_next = so_pendfree;
    so_pendfree = m;
    if (sokvawaiters != 0) wakeup(&socurkva);
    spl_restore(s);
}

// Process context.
void sodoloanfree(char* buf, uint32_t size) {
    // Rounds out to the same page range that sosend_loan mapped, since buf keeps the offset within
    // its first page.
    const vaddr_t sva = page_trunc(reinterpret_cast<vaddr_t>(buf));
    const vaddr_t eva = page_round(reinterpret_cast<vaddr_t>(buf) + size);
    const uint32_t npgs = (eva - sva) >> PAGE_SHIFT;
    vm_page* pgs[loan_max_pages];
    // The pages are known only through their mapping, so they must be looked up before it is
    // removed.
    for (uint32_t i = 0; i < npgs; ++i) {
        const vaddr_t va = sva + i * PAGE_SIZE;
        paddr_t pa;
        if (!pmap_va_to_pa(pmap_kernel(), va, &pa))
            panic("sodoloanfree: va 0x%lx not mapped", static_cast<unsigned long>(va));
        pgs[i] = uvm_phys_to_page(pa);
    }
    pmap_kernel_remove(sva, eva - sva);
    uvm_unloan(reinterpret_cast<void**>(pgs), static_cast<int>(npgs), UVM_LOAN_TOPAGE);
    uvm_km_free(kernel_map, sva, eva - sva);
    socurkva -= eva - sva;
    if (sokvawaiters != 0) wakeup(&socurkva);
}

// Process context.
uint32_t sodopendfree(socket*) {
    uint32_t total = 0;
    uint32_t s = spl_raise(IPL_VM);
    // The lock level covers only the list and the pool. An unlinked mbuf belongs to this loop, so
    // its pages are released at the caller's level, and it goes back to the pool only after its
    // m_ext has been read.
    while (mbuf* m = so_pendfree) {
        so_pendfree = m->m_next;
        spl_restore(s);
        total += m->m_ext.ext_size;
        sodoloanfree(m->m_ext.ext_buf, m->m_ext.ext_size);
        s = spl_raise(IPL_VM);
        pool_cache_put(&mbpool_cache, m);
    }
    spl_restore(s);
    return total;
}

// Process context; may sleep.
long sosend_loan(socket* so, uio* uio, mbuf* m, long space) {
    assert_may_sleep();
    proc* p = uio->uio_procp;
    if (uio->uio_segflg != UIO_USERSPACE || p == nullptr || p->p_vmspace == nullptr) return 0;
    iovec* iov = uio->uio_iov;
    if (space > static_cast<long>(SOCK_LOAN_CHUNK)) space = SOCK_LOAN_CHUNK;
    if (space > static_cast<long>(iov->iov_len)) space = iov->iov_len;
    const vaddr_t base = reinterpret_cast<vaddr_t>(iov->iov_base);
    const vaddr_t sva = page_trunc(base);
    const vaddr_t eva = page_round(base + static_cast<vaddr_t>(space));
    // Whole pages are lent: 65536 bytes starting at 0x1234 span 0x1000 to 0x12000, which is 17
    // pages of 4096 and fills pgs.
    const vsize_t len = eva - sva;
    while (socurkva + len > somaxkva) {
        if (sodopendfree(so) != 0) continue;
        uint32_t s = spl_raise(IPL_VM);
        ++sokvawaiters;
        (void)timed_sleep(&socurkva, PVM, "sokva", 0, nullptr);
        --sokvawaiters;
        spl_restore(s);
    }
    vaddr_t lva = uvm_km_valloc_wait(kernel_map, len);
    if (lva == 0) return 0;
    socurkva += len;
    vm_page* pgs[loan_max_pages];
    // A failed loan gives back the address space and its share of socurkva. The uio has not been
    // touched yet, so on 0 the caller can still copy the same bytes.
    if (uvm_loan(&p->p_vmspace->map, sva, len, reinterpret_cast<void**>(pgs), UVM_LOAN_TOPAGE) != 0) {
        uvm_km_free(kernel_map, lva, len);
        socurkva -= len;
        return 0;
    }
    for (uint32_t i = 0; i < (len >> PAGE_SHIFT); ++i)
        pmap_kernel_enter(lva + i * PAGE_SIZE, pgs[i]->phys_addr, VM_PROT_READ);
    // The free routine gets no socket: the loan may outlive it.
    MEXTADD(m, reinterpret_cast<void*>(lva + (base & PAGE_MASK)), static_cast<uint32_t>(space),
            M_MBUF, soloanfree, nullptr);
    uio->uio_resid -= static_cast<uint32_t>(space);
    uio->uio_offset += space;
    iov->iov_base = reinterpret_cast<char*>(iov->iov_base) + space;
    iov->iov_len -= static_cast<uint32_t>(space);
    if (iov->iov_len == 0) {
        ++uio->uio_iov;
        --uio->uio_iovcnt;
    }
    return space;
}
