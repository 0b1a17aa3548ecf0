/*
 * Checks how PCI base address registers are sized and mapped, using the fake configuration space
 * of pci_fixture and a recorder in place of the bus-space layer. A table of register values and
 * writable bits drives pci_io_find and pci_mem_find, and two further tests cover requests that
 * panic and the path through pci_bar_map down to the recorder. Each fixture resets pci_mode, so a
 * test calls pci_mode_detect before it touches configuration space. The recorded calls are global
 * and outlive a fixture, so a test clears them before counting.
 */
#include "tests/host/support/hosted.h"

#include "bus/pci/pcivar.h"
#include "tests/host/bus/pci/pci_fixture.h"

// The bus-space mapping, recorded: what the BAR mapping asked for.
struct map_call { bus_space_tag t; bus_addr_t addr; bus_size_t size; int flags; };
std::vector<map_call> map_calls;
// Stands outside the unnamed namespace so that the code under test links to it. It accepts every
// request. An I/O handle equals its address, while a memory handle is an offset into a made-up
// window: 0xfebf0000 becomes 0xd00f0000.
int i386_memio_map(bus_space_tag t, bus_addr_t addr, bus_size_t size, int flags, bus_space_handle* bshp) {
    map_calls.push_back({t, addr, size, flags});
    *bshp = t == I386_BUS_SPACE_IO ? addr : 0xd0000000 + addr % 0x100000;
    return 0;
}

namespace {

// One function at bus 0 device 1 whose BARs answer as the case says.
struct bar_case {
    const char* name;
    int reg;
    // The lowest writable bit sets the size: a mask of 0xffffff00 means 0x100 ports, and
    // 0xffffc000 means 16 KB.
    uint32_t value, writable;              // at reg
    uint32_t value_hi, writable_hi;        // at reg + 4
    bool io;                               // pci_io_find, else pci_mem_find
    // For memory this is the type field in bits 1 and 2 of the register: 0 for 32-bit, 4 for
    // 64-bit, 6 reserved.
    int type;
    int want_error;
    // Base, size and flags are compared only when the call is expected to succeed; failing cases
    // leave them at 0.
    uint32_t want_base, want_size;
    int want_flags;
    // The complete console output, so an empty string also demands that nothing is printed.
    const char* message;
};
constexpr bar_case bar_cases[] = {
    {"256 ports", 0x10, 0xc001, 0xffffff00, 0, 0, true, PCI_MAPREG_TYPE_IO, 0, 0xc000, 0x100, 0, ""},
    {"I/O BAR with no address bits", 0x10, 0x0001, 0, 0, 0, true, PCI_MAPREG_TYPE_IO, 1, 0, 0, 0,
     "pci_io_find: void region\n"},
    {"I/O find on a memory BAR", 0x14, 0xfe000000, 0xfff00000, 0, 0, true, PCI_MAPREG_TYPE_IO, 1, 0, 0, 0,
     "pci_io_find: expected type i/o, found mem\n"},
    {"32-bit 1 MB", 0x14, 0xfe000000, 0xfff00000, 0, 0, false, 0, 0, 0xfe000000, 0x100000, 0, ""},
    {"32-bit prefetchable 4 KB", 0x18, 0xfd000008, 0xfffff000, 0, 0, false, 0, 0, 0xfd000000, 0x1000,
     BUS_SPACE_MAP_PREFETCHABLE, ""},
    {"32-bit with no writable address bits", 0x10, 0x00000000, 0, 0, 0, false, 0, 1, 0, 0, 0,
     "pci_mem_find: void region\n"},
    {"memory find on an I/O BAR", 0x10, 0xc001, 0xffffff00, 0, 0, false, 0, 1, 0, 0, 0,
     "pci_mem_find: expected type mem, found i/o\n"},
    {"asked 32-bit, found 64-bit", 0x10, 0xfe000004, 0xffffc000, 0, 0xffffffff, false, 0, 1, 0, 0, 0,
     "pci_mem_find: expected mem type 00000000, found 00000004\n"},
    {"64-bit below 4 GB, 16 KB", 0x10, 0xfe000004, 0xffffc000, 0, 0xffffffff, false, 4, 0, 0xfe000000,
     0x4000, 0, ""},
    {"64-bit placed above 4 GB", 0x20, 0x00000004, 0xffffc000, 0x1, 0xffffffff, false, 4, 1, 0, 0, 0,
     "pci_mem_find: 64-bit memory map which is inaccessible on a 32-bit platform\n"},
    {"64-bit whose upper half cannot be moved", 0x10, 0xfe000004, 0xffffc000, 0, 0xfffffff0, false, 4, 1,
     0, 0, 0, "pci_mem_find: 64-bit memory map which is inaccessible on a 32-bit platform\n"},
    {"64-bit of 4 GB or more: no size in 32 bits", 0x10, 0x00000004, 0, 0, 0xffffffff, false, 4, 1, 0,
     0, 0, "pci_mem_find: 64-bit memory map which is inaccessible on a 32-bit platform\n"},
    {"reserved memory type", 0x10, 0xfe000006, 0xfffff000, 0, 0, false, 6, 1, 0, 0, 0,
     "pci_mem_find: reserved mapping register type\n"},
};

TEST(pci_bar_find, sizes_each_kind_of_bar_and_restores_it) {
    for (const auto& c : bar_cases) {
        pci_fixture f(1);
        ASSERT_EQ(pci_mode_detect(), 1);
        fake_function& fn = f.add(0, 1, 0, 0x12345678);
        int i = (c.reg - 0x10) / 4;
        fn.regs[c.reg / 4] = c.value;
        fn.bar_writable[i] = c.writable;
        // A 64-bit BAR uses the next register as its upper half. The last BAR has no such
        // neighbour, and regs[10] is no longer a BAR.
        if (i + 1 < 6) {
            fn.regs[c.reg / 4 + 1] = c.value_hi;
            fn.bar_writable[i + 1] = c.writable_hi;
        }
        // Drops anything printed while the mode was detected, since the message is compared as a
        // whole.
        hosted::console_clear();
        pci_tag tag = pci_make_tag(nullptr, 0, 1, 0);
        bus_addr_t base = 0;
        bus_size_t size = 0;
        // -1 is no valid result, so a successful call that forgets to store flags is noticed.
        int flags = -1;
        int error = c.io ? pci_io_find(nullptr, tag, c.reg, c.type, &base, &size, &flags)
                         : pci_mem_find(nullptr, tag, c.reg, c.type, &base, &size, &flags);
        EXPECT_EQ(error, c.want_error) << c.name;
        EXPECT_EQ(hosted::console_text(), c.message) << c.name;
        if (error == 0) {
            EXPECT_EQ(base, c.want_base) << c.name;
            EXPECT_EQ(size, c.want_size) << c.name;
            EXPECT_EQ(flags, c.want_flags) << c.name;
        }
        // Sizing overwrites the register for a moment, so the old value has to be back afterwards,
        // in the failing cases too.
        EXPECT_EQ(fn.regs[c.reg / 4], c.value) << c.name << ": the BAR is restored";
        if (i + 1 < 6) {
            EXPECT_EQ(fn.regs[c.reg / 4 + 1], c.value_hi) << c.name;
        }
        // While it is being sized the BAR decodes a wrong address, so interrupts up to the clock
        // level must be held off for every access.
        EXPECT_EQ(f.unlocked_accesses, 0) << c.name << ": sized at the clock level";
    }
}

TEST(pci_bar_find, bad_requests_panic) {
    pci_fixture f(1);
    ASSERT_EQ(pci_mode_detect(), 1);
    // Register 0x0c lies just below the first BAR at 0x10. The null result pointers are harmless
    // because the panic comes before any result is stored.
    EXPECT_EQ(hosted::expect_panic([] { (void)pci_io_find(nullptr, 0x80000000, 0x0c, 1, nullptr, nullptr, nullptr); }),
              "pci_io_find: bad request");
    // 0x12 is inside the BAR range but not a multiple of 4.
    EXPECT_EQ(hosted::expect_panic([] { (void)pci_mem_find(nullptr, 0x80000000, 0x12, 0, nullptr, nullptr, nullptr); }),
              "pci_mem_find: bad request");
    // 0x24 is the last BAR, so a 64-bit request there would take its upper half from 0x28, outside
    // the BARs.
    EXPECT_EQ(hosted::expect_panic([] { (void)pci_mem_find(nullptr, 0x80000000, 0x24, 4, nullptr, nullptr, nullptr); }),
              "pci_mem_find: bad 64-bit request");
}

TEST(pci_bar_map, needs_the_space_enabled_on_the_function) {
    pci_fixture f(1);
    ASSERT_EQ(pci_mode_detect(), 1);
    fake_function& fn = f.add(0, 1, 0, 0x12345678);
    fn.regs[4] = 0xc001;
    fn.bar_writable[0] = 0xffffff00;
    pci_attach_args pa = {};
    pa.pa_tag = pci_make_tag(nullptr, 0, 1, 0);
    // Only memory space is enabled, so the I/O BAR must be refused even though the register itself
    // is valid. The refusal comes before the bus-space call: the handle stays 0 and nothing is
    // recorded.
    pa.pa_flags = PCI_FLAGS_MEM_ENABLED;
    EXPECT_EQ(pci_bar_type(nullptr, pa.pa_tag, 0x10), PCI_MAPREG_TYPE_IO);
    bus_space_handle h = 0;
    map_calls.clear();
    EXPECT_EQ(pci_bar_map(&pa, 0x10, PCI_MAPREG_TYPE_IO, 0, nullptr, &h, nullptr, nullptr), 1);
    EXPECT_EQ(h, 0u);
    EXPECT_TRUE(map_calls.empty());

    pa.pa_flags = PCI_FLAGS_IO_ENABLED | PCI_FLAGS_MEM_ENABLED;
    pa.pa_iot = I386_BUS_SPACE_IO;
    pa.pa_memt = I386_BUS_SPACE_MEM;
    fn.regs[5] = 0xfebf0008;                              // prefetchable 64 KB at 0x14
    fn.bar_writable[1] = 0xffff0000;
    // 99 is a value that shows whether pci_bar_map really stored the tag.
    bus_space_tag t = 99;
    bus_addr_t base = 0;
    bus_size_t size = 0;
    EXPECT_EQ(pci_bar_map(&pa, 0x10, PCI_MAPREG_TYPE_IO, 0, &t, &h, &base, &size), 0);
    EXPECT_EQ(t, I386_BUS_SPACE_IO);
    EXPECT_EQ(h, 0xc000u);
    EXPECT_EQ(size, 0x100u);
    // The caller's linear flag and the prefetchable flag found in bit 3 of the BAR must both reach
    // the mapping call.
    EXPECT_EQ(pci_bar_map(&pa, 0x14, PCI_MAPREG_TYPE_MEM, BUS_SPACE_MAP_LINEAR, &t, &h, &base, &size), 0);
    // The refused request left no entry, so index 0 is the I/O mapping and index 1 the memory one.
    ASSERT_EQ(map_calls.size(), 2u);
    EXPECT_EQ(map_calls[1].t, I386_BUS_SPACE_MEM);
    EXPECT_EQ(map_calls[1].addr, 0xfebf0000u);
    EXPECT_EQ(map_calls[1].size, 0x10000u);
    EXPECT_EQ(map_calls[1].flags, BUS_SPACE_MAP_LINEAR | BUS_SPACE_MAP_PREFETCHABLE);
}

}  // namespace
