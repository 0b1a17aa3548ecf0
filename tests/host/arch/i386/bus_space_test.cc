// Bus space over the hosted VM system: the ISA hole's computed handles, page mappings with
// their in-page offset, the extents refusing a range twice, and the release paths.
#include "tests/host/support/hosted.h"

#include "tests/host/support/vm_machine.h"

#include "arch/i386/bus_space.h"
#include "arch/i386/machdep.h"
#include "arch/i386/pmap.h"
#include "core/extent.h"
#include "core/param.h"

extern "C" {
uint32_t isa_hole_va = 0xc00a0000;         // inside the kernel image's reserved range
}

// Cache attributes as the page-table side would set them, per page.
std::map<vaddr_t, bool> cache_attrs;
void i386_memio_pte_cache(vaddr_t va, bool cacheable) { cache_attrs[va] = cacheable; }

namespace {

class bus_space_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        hosted::vm_boot(8u << 20, {{0x100, 0x800, 0}}, 1);
        if (ioport_ex == nullptr) {
            i386_bus_space_init();
            i386_bus_space_malloc_ready();
        }
        cache_attrs.clear();
    }
};

TEST_F(bus_space_fixture, isa_hole_is_computed_and_a_range_across_1mb_is_mapped) {
    int enters = hosted::vm_pmap_counts_now().kernel_enters;
    bus_space_handle h;
    ASSERT_EQ(i386_memio_map(I386_BUS_SPACE_MEM, 0xa0000, 0x20000, 0, &h), 0);
    EXPECT_EQ(h, isa_hole_va);
    ASSERT_EQ(i386_memio_map(I386_BUS_SPACE_MEM, 0xc8000, 0x1000, 0, &h), 0);
    EXPECT_EQ(h, isa_hole_va + 0x28000);
    EXPECT_EQ(hosted::vm_pmap_counts_now().kernel_enters, enters);

    // Two bytes across 0x100000: two pages mapped, the handle keeps the offset in its page.
    bus_space_handle x;
    ASSERT_EQ(i386_memio_map(I386_BUS_SPACE_MEM, 0xfffff, 2, 0, &x), 0);
    EXPECT_EQ(x & PAGE_MASK, 0xfffu);
    EXPECT_TRUE(x < isa_hole_va || x >= isa_hole_va + 0x60000);
    paddr_t pa;
    ASSERT_TRUE(hosted::vm_mapped(pmap_kernel(), x, &pa));
    EXPECT_EQ(pa, 0xff000u);
    ASSERT_TRUE(hosted::vm_mapped(pmap_kernel(), x + 1, &pa));
    EXPECT_EQ(pa, 0x100000u);
    EXPECT_EQ(cache_attrs.size(), 2u);
    EXPECT_FALSE(cache_attrs.begin()->second);

    // Unmapping releases both pages and the reservation: the same range maps again.
    i386_memio_unmap(I386_BUS_SPACE_MEM, x, 2);
    EXPECT_FALSE(hosted::vm_mapped(pmap_kernel(), x));
    EXPECT_FALSE(hosted::vm_mapped(pmap_kernel(), x + 1));
    ASSERT_EQ(i386_memio_map(I386_BUS_SPACE_MEM, 0xfffff, 2, BUS_SPACE_MAP_CACHEABLE, &x), 0);
    EXPECT_TRUE(cache_attrs[page_trunc(x)]);
    bus_addr_t back;
    _i386_memio_unmap(I386_BUS_SPACE_MEM, x, 2, &back);
    EXPECT_EQ(back, 0xfffffu);

    // The hole's handles come back to their bus addresses and release their ranges (the
    // reservation at 0xfffff stays: the unmapping without the extent kept it).
    i386_memio_unmap(I386_BUS_SPACE_MEM, isa_hole_va, 0x20000);
    i386_memio_unmap(I386_BUS_SPACE_MEM, isa_hole_va + 0x28000, 0x1000);
    EXPECT_EQ(i386_memio_map(I386_BUS_SPACE_MEM, 0xa0000, 0x60000, 0, &h), EAGAIN);
    ASSERT_EQ(i386_memio_map(I386_BUS_SPACE_MEM, 0xa0000, 0x5f000, 0, &h), 0);
    i386_memio_unmap(I386_BUS_SPACE_MEM, h, 0x5f000);
}

TEST_F(bus_space_fixture, a_range_taken_twice_is_refused_and_the_first_stays) {
    bus_space_handle a, b;
    ASSERT_EQ(i386_memio_map(I386_BUS_SPACE_IO, 0x1f0, 8, 0, &a), 0);
    EXPECT_EQ(a, 0x1f0u);
    EXPECT_EQ(i386_memio_map(I386_BUS_SPACE_IO, 0x1f4, 8, 0, &b), EAGAIN);
    EXPECT_EQ(i386_memio_map(I386_BUS_SPACE_IO, 0x1f0, 8, 0, &b), EAGAIN);
    EXPECT_EQ(i386_memio_map(I386_BUS_SPACE_IO, 0x1f8, 8, BUS_SPACE_MAP_LINEAR, &b), EOPNOTSUPP);
    i386_memio_unmap(I386_BUS_SPACE_IO, a, 8);
    ASSERT_EQ(i386_memio_map(I386_BUS_SPACE_IO, 0x1f4, 8, 0, &b), 0);
    i386_memio_unmap(I386_BUS_SPACE_IO, b, 8);

    // A memory range twice: no second mapping is made.
    int enters = hosted::vm_pmap_counts_now().kernel_enters;
    ASSERT_EQ(i386_memio_map(I386_BUS_SPACE_MEM, 0xfe000000, 0x1000, 0, &a), 0);
    EXPECT_EQ(i386_memio_map(I386_BUS_SPACE_MEM, 0xfe000800, 0x10, 0, &b), EAGAIN);
    EXPECT_EQ(hosted::vm_pmap_counts_now().kernel_enters, enters + 1);
    i386_memio_unmap(I386_BUS_SPACE_MEM, a, 0x1000);
}

TEST_F(bus_space_fixture, allocate_finds_aligned_space_and_bad_arguments_panic) {
    bus_addr_t addr;
    bus_space_handle h, h2;
    ASSERT_EQ(i386_memio_map(I386_BUS_SPACE_IO, 0x300, 0x10, 0, &h), 0);
    ASSERT_EQ(i386_memio_alloc(I386_BUS_SPACE_IO, 0x300, 0x3ff, 0x20, 0x20, 0, 0, &addr, &h2), 0);
    EXPECT_EQ(addr, 0x320u);
    EXPECT_EQ(h2, 0x320u);
    i386_memio_free(I386_BUS_SPACE_IO, h2, 0x20);
    i386_memio_unmap(I386_BUS_SPACE_IO, h, 0x10);

    EXPECT_EQ(hosted::expect_panic([&] { (void)i386_memio_map(2, 0, 1, 0, &h); }),
              "i386_memio_map: bad bus space tag");
    EXPECT_EQ(hosted::expect_panic([&] { i386_memio_unmap(7, 0, 1); }),
              "i386_memio_unmap: bad bus space tag");
    EXPECT_EQ(hosted::expect_panic([&] {
                  (void)i386_memio_alloc(I386_BUS_SPACE_IO, 0, 0x10000, 4, 1, 0, 0, &addr, &h);
              }),
              "i386_memio_alloc: bad region start/end");
    EXPECT_EQ(hosted::expect_panic([&] { _i386_memio_unmap(I386_BUS_SPACE_MEM, 0xc3000000, 4, nullptr); }),
              "_i386_memio_unmap: wrong virtual address");
    // A memory handle nobody mapped has no bus address: nothing is released, so another
    // driver's reservation stays.
    ASSERT_EQ(i386_memio_map(I386_BUS_SPACE_MEM, 0xfd000000, 0x1000, 0, &h), 0);
    hosted::console_clear();
    i386_memio_unmap(I386_BUS_SPACE_MEM, 0xc3000000, 0x1000);
    EXPECT_EQ(hosted::console_text(), "i386_memio_unmap: va 0xc3000000 not mapped\n");
    EXPECT_EQ(i386_memio_map(I386_BUS_SPACE_MEM, 0xfd000000, 0x1000, 0, &h2), EAGAIN);
    i386_memio_unmap(I386_BUS_SPACE_MEM, h, 0x1000);

    EXPECT_EQ(i386_memio_mmap(I386_BUS_SPACE_IO, 0x300, 0, 0, 0), -1);
    EXPECT_EQ(i386_memio_mmap(I386_BUS_SPACE_MEM, 0xd0000, 0x1000, 0, 0), 0xd1);
}

}  // namespace
