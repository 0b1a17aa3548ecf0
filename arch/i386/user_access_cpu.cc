// The processor-dependent parts of the user-access routines: the copy-to-user variant in
// use, and the 386's hand-made write-protection check.
//
// Rules:
// - On a 386 the processor ignores page protection in supervisor mode, so every write to a
//   user page first checks the page's entry and simulates the write fault.
// - user_page_make_writable_386 may sleep (in the fault handler) unless may_fault is 0.
#include "arch/i386/machdep.h"
#include "arch/i386/trap.h"
#include "arch/i386/user_access.h"
#include "core/param.h"
#include "core/sleep.h"

extern "C" {
int (*copyout_func)(const void*, void*, size_t) = copy_to_user_386;
int (*copyoutstr_func)(const void*, void*, size_t, size_t*) = copy_string_to_user_386;
int store_check_386 = 1;

int user_page_make_writable_386(uint32_t va, int may_fault) {
    // The directory entry first, through the window's view of the directory: reading the
    // page-table entry of an address without a page table would fault.
    uint32_t pde = *vtopte(reinterpret_cast<uint32_t>(vtopte(va)));
    if ((pde & 0x1) && (*vtopte(va) & 0x3) == 0x3) return 0;
    if (!may_fault) return 1;
    assert_may_sleep();
    return copy_write_fault(va) != 0;
}

int copy_string_to_user_386(const void* kaddr, void* uaddr, size_t max, size_t* done) {
    auto* src = static_cast<const char*>(kaddr);
    uint32_t dst = reinterpret_cast<uint32_t>(uaddr);
    size_t copied = 0;
    int r = ENAMETOOLONG;
    while (copied < max) {
        if (dst >= USER_SPACE_END || user_page_make_writable_386(dst, 1) != 0) {
            r = EFAULT;
            break;
        }
        size_t room = PAGE_SIZE - (dst & PAGE_MASK);
        size_t chunk = max - copied < room ? max - copied : room;
        size_t got = 0;
        r = copy_string_to_user_486(src, reinterpret_cast<void*>(dst), chunk, &got);
        copied += got;
        src += got;
        dst += got;
        if (r != ENAMETOOLONG) break;      // the zero byte copied, or a fault
    }
    if (done != nullptr) *done = copied;
    return r;
}
}

void user_access_select_486() {
    copyout_func = copy_to_user_486;
    copyoutstr_func = copy_string_to_user_486;
    store_check_386 = 0;
}
