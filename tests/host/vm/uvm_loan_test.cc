// Page loaning: zero pages for untouched memory, repeated loans, a write by the owner after
// a loan, a hole in the range undoing everything, the last loan of an orphaned page, and a
// file page lent to an anon.
#include "tests/host/vm/vm_fixture.h"

#include "vm/uvm_fault.h"
#include "vm/uvm_loan.h"

namespace {
using namespace vmtest;

// Copy-on-write is what lets uvm_loan lend zero pages for memory that has no amap yet; a plain
// anon_rw mapping is refused with EINVAL.
constexpr uint32_t private_anon = anon_rw | UVM_FLAG_COPYONW | UVM_FLAG_NOMERGE;

// Finds the page by way of the physical address in the pmap, so it gives what the process really
// sees at `va`, or null when nothing is mapped there.
vm_page* page_at(user_map& m, vaddr_t va) {
    paddr_t pa;
    return hosted::vm_mapped(m.map.map_pmap, va, &pa) ? uvm_phys_to_page(pa) : nullptr;
}

TEST(uvm_loan, untouched_private_memory_lends_zero_pages) {
    user_map m;
    vaddr_t va = m.map_at(0x20000, ptoa(3), private_anon);
    vm_page* pages[3] = {};
    // The result array holds pages or anons depending on the flag, hence the cast; it needs one
    // slot for each page of the range.
    ASSERT_EQ(uvm_loan(&m.map, va, ptoa(3), reinterpret_cast<void**>(pages), UVM_LOAN_TOPAGE), 0);
    for (vm_page* pg : pages) {
        ASSERT_NE(pg, nullptr);
        EXPECT_EQ(pg->loan_count, 1);
        EXPECT_EQ(pg->flags & PG_BUSY, 0);
        // A step of 257 samples 16 bytes a page, each at a different offset within its 256-byte
        // block.
        for (int i = 0; i < int(PAGE_SIZE); i += 257) EXPECT_EQ(page_bytes(pg)[i], 0);
    }
    const int32_t free_pages = uvmexp.free_pages;
    uvm_unloan(reinterpret_cast<void**>(pages), 3, UVM_LOAN_TOPAGE);
    EXPECT_EQ(uvmexp.free_pages, free_pages + 3) << "ownerless pages go at their last loan";
}

TEST(uvm_loan, owner_write_after_a_page_loan_leaves_the_borrowed_page_alone) {
    user_map m;
    vaddr_t va = m.map_at(0x20000, ptoa(1), private_anon);
    // The write fault gives the memory a page of its own; without it the loan would be of a zero
    // page.
    ASSERT_EQ(uvm_fault(&m.map, va, 0, VM_PROT_WRITE), 0);
    vm_page* own = page_at(m, va);
    memset(page_bytes(own), 0x21, PAGE_SIZE);
    vm_page* loans[2] = {};
    ASSERT_EQ(uvm_loan(&m.map, va, ptoa(1), reinterpret_cast<void**>(&loans[0]), UVM_LOAN_TOPAGE), 0);
    EXPECT_EQ(hosted::vm_mapped_prot(m.map.map_pmap, va), int(VM_PROT_READ))
        << "a loaned page is read-only everywhere";
    // Lending the same page again adds to its count and makes no new page.
    ASSERT_EQ(uvm_loan(&m.map, va, ptoa(1), reinterpret_cast<void**>(&loans[1]), UVM_LOAN_TOPAGE), 0);
    EXPECT_EQ(loans[0], own);
    EXPECT_EQ(loans[1], own);
    EXPECT_EQ(own->loan_count, 2);

    // The page is on loan, so the fault copies it, gives the anon the copy and leaves the old page
    // without an owner.
    ASSERT_EQ(uvm_fault(&m.map, va, 0, VM_PROT_WRITE), 0);
    vm_page* mine = page_at(m, va);
    ASSERT_NE(mine, own) << "the write broke the loan";
    page_bytes(mine)[0] = 0x99;
    EXPECT_EQ(page_bytes(own)[0], 0x21) << "the borrower's data is unchanged";
    EXPECT_EQ(page_bytes(mine)[1], 0x21) << "the owner's copy starts as the old data";
    EXPECT_EQ(own->uanon, nullptr);
    // Counted after the copy was made, so only the old page can change it: two loans are returned,
    // but one page is freed.
    const int32_t free_pages = uvmexp.free_pages;
    uvm_unloan(reinterpret_cast<void**>(loans), 2, UVM_LOAN_TOPAGE);
    EXPECT_EQ(uvmexp.free_pages, free_pages + 1);
}

TEST(uvm_loan, a_hole_in_the_range_undoes_every_loan) {
    user_map m;
    vaddr_t a = m.map_at(0x20000, ptoa(1), private_anon);
    // Leaves 0x21000 unmapped. The first page is already lent when the lookup there fails, so
    // there is a real loan to undo.
    m.map_at(0x22000, ptoa(1), private_anon);
    ASSERT_EQ(uvm_fault(&m.map, a, 0, VM_PROT_WRITE), 0);
    vm_page* own = page_at(m, a);
    vm_page* loans[3] = {};
    EXPECT_EQ(uvm_loan(&m.map, a, ptoa(3), reinterpret_cast<void**>(loans), UVM_LOAN_TOPAGE),
              ENOENT);
    EXPECT_EQ(own->loan_count, 0);
    EXPECT_NE(own->pqflags & PQ_ACTIVE, 0) << "back on the paging queues";
    m.map_at(0x30000, ptoa(1), anon_rw);   // neither amap, object nor copy-on-write
    EXPECT_EQ(uvm_loan(&m.map, 0x30000, ptoa(1), reinterpret_cast<void**>(loans),
                       UVM_LOAN_TOPAGE), EINVAL);
}

TEST(uvm_loan, the_last_loan_of_a_page_whose_anon_was_freed_frees_it) {
    user_map m;
    vaddr_t va = m.map_at(0x20000, ptoa(1), private_anon);
    ASSERT_EQ(uvm_fault(&m.map, va, 0, VM_PROT_WRITE), 0);
    vm_page* loan = nullptr;
    ASSERT_EQ(uvm_loan(&m.map, va, ptoa(1), reinterpret_cast<void**>(&loan), UVM_LOAN_TOPAGE), 0);
    // Unmapping frees the anon while the loan is out. The page must then lose its owner but not
    // its contents or its place in memory.
    uvm_unmap(&m.map, va, va + ptoa(1));
    EXPECT_EQ(loan->uanon, nullptr);
    EXPECT_EQ(loan->loan_count, 1) << "the page survives its owner";
    const int32_t free_pages = uvmexp.free_pages;
    uvm_unloanpage(&loan, 1);
    EXPECT_EQ(uvmexp.free_pages, free_pages + 1);
}

TEST(uvm_loan, file_page_lent_to_an_anon_stays_with_its_object) {
    user_map m;
    fake_file f;
    // The object starts with one reference; its pages are filled by the fake pager with 0x10 plus
    // the page number, which is checked below.
    uvm_obj_init(&f.obj, &file_pager, 1);
    vaddr_t va = m.map_at(0x40000, ptoa(2), shared_ro,
                          &f.obj, 0);
    vm_anon* anons[2] = {};
    // For this kind of loan the array receives anons. Each points at the object's own page, so
    // nothing is copied, and the page points back at its anon.
    ASSERT_EQ(uvm_loan(&m.map, va, ptoa(2), reinterpret_cast<void**>(anons), UVM_LOAN_TOANON), 0);
    for (int i = 0; i < 2; ++i) {
        vm_page* pg = uvm_pagelookup(&f.obj, ptoa(i));
        ASSERT_NE(pg, nullptr);
        EXPECT_EQ(anons[i]->an_page, pg);
        EXPECT_EQ(pg->uanon, anons[i]);
        EXPECT_EQ(pg->loan_count, 1);
        EXPECT_EQ(page_bytes(pg)[5], 0x10 + i);
    }
    uvm_unloan(reinterpret_cast<void**>(anons), 2, UVM_LOAN_TOANON);
    for (int i = 0; i < 2; ++i) {
        // The page is looked up again because it must still belong to the object after its anon is
        // gone.
        vm_page* pg = uvm_pagelookup(&f.obj, ptoa(i));
        EXPECT_EQ(pg->loan_count, 0);
        EXPECT_EQ(pg->uanon, nullptr);
    }
    // The mappings go first; then the pages left in the object are freed by hand, since the object
    // lives on this stack frame.
    uvm_unmap(&m.map, va, va + ptoa(2));
    while (vm_page* pg = f.obj.memq.first) uvm_pagefree(pg);
}
}  // namespace
