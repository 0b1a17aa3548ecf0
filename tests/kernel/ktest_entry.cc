// Self-tests of the entry code's hand-off: page protections of the bootstrap map.
#include "arch/i386/machdep.h"
#include "core/kprintf.h"
#include "tests/kernel/ktest.h"

KTEST(pte_text) {
    // The text page holding this function must be mapped present and read-only; data must be
    // writable. The page-table entries are read through the recursive window.
    uint32_t text_va = reinterpret_cast<uint32_t>(&ktest_fn_pte_text);
    uint32_t pte = *vtopte(text_va);
    printf("pte of text 0x%x = 0x%x\n", text_va, pte);
    KTEST_CHECK(pte & 0x1);
    KTEST_CHECK(!(pte & 0x2));
    uint32_t data_va = reinterpret_cast<uint32_t>(&boot_flags);
    uint32_t dpte = *vtopte(data_va);
    KTEST_CHECK((dpte & 0x3) == 0x3);
    // The identity map is gone.
    KTEST_CHECK((reinterpret_cast<volatile uint32_t*>(bootstrap_page_directory + 0xc0000000u))[0] == 0);
}

KTEST(fault) {
    // A deliberate page fault on an unmapped address: the report must appear, not a reset.
    volatile uint32_t* bad = reinterpret_cast<volatile uint32_t*>(0x00400000);
    printf("touching unmapped 0x%x\n", reinterpret_cast<uint32_t>(bad));
    (void)*bad;
    ktest_fail("fault did not trap");
}
