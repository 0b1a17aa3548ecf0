// The PCI IDE framework on the hosted VM system and the bus-master model: product lookup and
// matching, descriptor tables built from real DMA maps, the DMA finish handshake, bus-master
// registers at unsafe addresses, and the shared native interrupt.
#include "tests/host/dev/ata/pciide_fixture.h"

#include "arch/i386/machdep.h"
#include "arch/i386/pmap.h"
#include "core/param.h"
#include "vm/uvm_km.h"
#include "vm/uvm_map.h"
#include "vm/uvm_param.h"

// The machine globals the bus-space and DMA code read; only I/O space is mapped here.
uint32_t avail_end = 20u << 20;
uint32_t isa_hole_va = 0xc00a0000;
void i386_memio_pte_cache(vaddr_t, bool) {}

namespace pciide_test {
namespace {

TEST(pciide_products, lookup_by_vendor_then_product) {
    struct {
        uint32_t id;
        const char* name;                  // null: no row, or a row that prints its own name
        bool row;
        int flags;
    } cases[] = {
        {0x70108086, "Intel 82371SB IDE Interface (PIIX3)", true, 0},
        {0x24cb8086, "Intel 82801DB IDE Controller (ICH4)", true, 0},
        {0x05711106, nullptr, true, 0},
        {0x0d30105a, "Promise Ultra100/ATA Bus Master IDE Accelerator", true, IDE_PCI_CLASS_OVERRIDE},
        {0xc6931080, "Cypress 82C693 IDE Controller", true, IDE_16BIT_IOSPACE},
        {0x01051050, "Winbond W83C553F IDE controller", true, 0},
        {0x12348086, nullptr, false, 0},   // a known vendor, an unknown product
        {0x00011234, nullptr, false, 0},   // an unknown vendor
    };
    for (auto& c : cases) {
        const pciide_product_desc* pp = pciide_lookup_product(c.id);
        ASSERT_EQ(pp != nullptr, c.row) << std::hex << c.id;
        if (pp == nullptr) continue;
        EXPECT_EQ(pp->ide_product, pci_product(c.id));
        EXPECT_EQ(pp->ide_flags, c.flags) << std::hex << c.id;
        if (c.name == nullptr) {
            EXPECT_EQ(pp->ide_name, nullptr);
        } else {
            EXPECT_STREQ(pp->ide_name, c.name);
        }
    }
}

TEST_F(pciide_fixture, match_takes_the_ide_class_or_a_class_override_row) {
    struct { uint32_t id, class_reg; int want; } cases[] = {
        {0x70108086, 0x01018000, 1},       // IDE class
        {0x43211234, 0x01018a00, 1},       // unknown IDE function: the generic row
        {0x4d38105a, 0x01800000, 1},       // Promise: other mass-storage class, flag 0x1
        {0x70108086, 0x01800000, 0},       // a row without the flag needs the class
    };
    for (auto& c : cases) {
        pci_attach_args pa = attach_args(c.id, c.class_reg);
        EXPECT_EQ(pciide_match(nullptr, nullptr, &pa), c.want) << std::hex << c.id;
    }
}

// Descriptor tables over kernel buffers whose pages lie at chosen physical addresses.
struct pciide_dma_fixture : pciide_fixture {
    void SetUp() override {
        pciide_fixture::SetUp();
        function(0x70108086, 0x01018000);
        controller(0x70108086, WDC_CAP_DATA16 | WDC_CAP_DMA, 0);
        sc.sc_dmat = &i386_bus_dma_tag;
        for (auto& cp : sc.pciide_channels)
            for (auto& m : cp.dma_maps) m.dma_table = nullptr;
        ASSERT_EQ(pciide_dma_table_setup(&sc, 0, 0), 0);
    }
    uint8_t* buffer_on(const std::vector<paddr_t>& pages) {
        vaddr_t va = uvm_km_valloc(kernel_map, pages.size() * PAGE_SIZE);
        EXPECT_NE(va, 0u);
        for (size_t i = 0; i < pages.size(); ++i)
            pmap_kernel_enter(va + i * PAGE_SIZE, pages[i], VM_PROT_READ | VM_PROT_WRITE);
        return reinterpret_cast<uint8_t*>(va);
    }
    const idedma_table* table() const { return sc.pciide_channels[0].dma_maps[0].dma_table; }
    bus_dmamap_t xfer_map() const { return sc.pciide_channels[0].dma_maps[0].dmamap_xfer; }
};

TEST_F(pciide_dma_fixture, table_is_one_aligned_segment_within_64k) {
    bus_dmamap_t t = sc.pciide_channels[0].dma_maps[0].dmamap_table;
    ASSERT_EQ(t->dm_nsegs, 1);
    EXPECT_EQ(t->dm_segs[0].ds_addr % 0x10000, 0u);
    EXPECT_EQ(t->dm_segs[0].ds_len, 136u);
    // A second set-up keeps the first table.
    const idedma_table* first = table();
    EXPECT_EQ(pciide_dma_table_setup(&sc, 0, 0), 0);
    EXPECT_EQ(table(), first);
}

TEST_F(pciide_dma_fixture, descriptors_cover_a_64k_buffer_without_crossing_64k) {
    struct {
        const char* name;
        std::vector<paddr_t> pages;
        uint32_t offset;
        int entries;
    } cases[] = {
        // Scattered pages, starting mid-page: 15 whole pages and two halves.
        {"scattered pages, mid-page start", {}, 0x800, 17},
        // One physical run that crosses a 64 KB line: split there.
        {"contiguous across a 64 KB line", {}, 0x800, 2},
    };
    for (int i = 0; i < 17; ++i) cases[0].pages.push_back(0x300000 + static_cast<paddr_t>(i) * 0x3000);
    for (int i = 0; i < 17; ++i) cases[1].pages.push_back(0x408000 + static_cast<paddr_t>(i) * 0x1000);
    for (auto& c : cases) {
        uint8_t* buf = buffer_on(c.pages) + c.offset;
        ASSERT_EQ(pciide_dma_init(&sc, 0, 0, buf, 65536, WDC_DMA_READ), 0) << c.name;
        EXPECT_EQ(xfer_map()->dm_nsegs, c.entries) << c.name;
        uint64_t total = 0;
        for (int e = 0; e < c.entries; ++e) {
            const idedma_table& d = table()[e];
            uint32_t len = (d.byte_count & 0xffff) == 0 ? 0x10000 : d.byte_count & 0xffff;
            total += len;
            EXPECT_EQ(d.base_addr / 0x10000, (d.base_addr + len - 1) / 0x10000) << c.name << " entry " << e;
            EXPECT_EQ((d.byte_count & IDEDMA_BYTE_COUNT_EOT) != 0, e == c.entries - 1) << c.name << " entry " << e;
            EXPECT_EQ(d.byte_count & 0x7fff0000u, 0u) << c.name;
        }
        EXPECT_EQ(total, 65536u) << c.name;
        EXPECT_EQ(table()[0].base_addr, c.pages[0] + c.offset) << c.name;
        // The engine holds the table and the direction, stopped.
        EXPECT_EQ(bm.table[0], sc.pciide_channels[0].dma_maps[0].dmamap_table->dm_segs[0].ds_addr) << c.name;
        EXPECT_EQ(bm.cmd[0], IDEDMA_CMD_WRITE) << c.name;
        bm.status[0] = IDEDMA_CTL_INTR;
        EXPECT_EQ(pciide_dma_finish(&sc, 0, 0, 0), 0) << c.name;
    }
}

TEST_F(pciide_dma_fixture, an_empty_transfer_is_refused_without_touching_the_engine) {
    uint8_t* buf = buffer_on({0x300000});
    bm.cmd[0] = 0x5a;
    EXPECT_NE(pciide_dma_init(&sc, 0, 0, buf, 0, WDC_DMA_READ), 0);
    EXPECT_EQ(xfer_map()->dm_nsegs, 0);
    EXPECT_EQ(bm.cmd[0], 0x5a);
    // One larger than the map: the map refuses it, and the message names the drive.
    hosted::console_clear();
    EXPECT_NE(pciide_dma_init(&sc, 0, 0, buf, 65536 + 512, WDC_DMA_READ), 0);
    EXPECT_EQ(hosted::console_text(), "pciide0:0: unable to load xfer DMA map for drive 0, error=22\n");
    EXPECT_EQ(bm.cmd[0], 0x5a);
}

TEST_F(pciide_dma_fixture, finish_waits_for_the_interrupt_bit_and_reports_errors) {
    uint8_t* buf = buffer_on({0x300000, 0x301000}) + 0x200;
    struct {
        const char* name;
        uint8_t status;
        int force;
        int want;
        bool stopped;
        const char* message;
    } cases[] = {
        {"no interrupt yet: the transfer goes on", IDEDMA_CTL_ACT, 0, WDC_DMAST_NOIRQ, false, nullptr},
        {"done", IDEDMA_CTL_INTR, 0, 0, true, nullptr},
        {"bus error", IDEDMA_CTL_INTR | IDEDMA_CTL_ERR, 0, WDC_DMAST_ERR, true,
         "pciide0:0:0: bus-master DMA error: status=0x6\n"},
        {"forced without interrupt", 0, 1, WDC_DMAST_NOIRQ, true,
         "pciide0:0:0: bus-master DMA error: missing interrupt, status=0x0\n"},
        {"drive stopped short of the table", IDEDMA_CTL_INTR | IDEDMA_CTL_ACT, 0, WDC_DMAST_UNDER, true, nullptr},
    };
    for (auto& c : cases) {
        // Status bits of a previous transfer are cleared by the next init.
        bm.status[0] = IDEDMA_CTL_INTR | IDEDMA_CTL_ERR;
        ASSERT_EQ(pciide_dma_init(&sc, 0, 0, buf, 4096, 0), 0) << c.name;
        EXPECT_EQ(bm.status[0] & (IDEDMA_CTL_INTR | IDEDMA_CTL_ERR), 0) << c.name;
        EXPECT_EQ(bm.cmd[0], 0) << c.name;              // a write: memory to device
        pciide_dma_start(&sc, 0, 0);
        EXPECT_EQ(bm.cmd[0], IDEDMA_CMD_START) << c.name;
        bm.status[0] = c.status;
        hosted::console_clear();
        EXPECT_EQ(pciide_dma_finish(&sc, 0, 0, c.force), c.want) << c.name;
        EXPECT_EQ((bm.cmd[0] & IDEDMA_CMD_START) == 0, c.stopped) << c.name;
        EXPECT_EQ(xfer_map()->dm_nsegs == 0, c.stopped) << c.name;   // unloaded once stopped
        EXPECT_EQ(hosted::console_text(), c.message != nullptr ? c.message : "") << c.name;
        if (!c.stopped) {
            bm.status[0] = IDEDMA_CTL_INTR;
            EXPECT_EQ(pciide_dma_finish(&sc, 0, 0, 0), 0) << c.name;
        }
    }
}

TEST_F(pciide_fixture, bus_master_registers_above_64k_are_unsafe_for_a_16_bit_row) {
    fake_function& f = function(0xc6931080, 0x01018000);
    f.regs[PCIIDE_REG_BUS_MASTER_DMA / 4] = 0x10000 | 1u;
    f.bar_writable[4] = 0xfffffff0u;
    strcpy(sc.sc_wdcdev.sc_dev.dev_name, "pciide0");
    sc.sc_pp = pciide_lookup_product(0xc6931080);
    pci_attach_args pa = attach_args(0xc6931080, 0x01018000);
    hosted::console_clear();
    pciide_mapreg_dma(&sc, &pa);
    EXPECT_EQ(sc.sc_dma_ok, 0);
    EXPECT_EQ(hosted::console_text(), ", but unused (registers at unsafe address 0x10000)");
    EXPECT_EQ(sc.sc_wdcdev.dma_init, nullptr);
}

// Both channels native: one PCI interrupt for the function, announced once; each channel's
// command block and the control register at byte 2 of its control range.
TEST_F(pciide_fixture, native_channels_share_one_interrupt_and_map_their_ranges) {
    fake_function& f = function(0x43211234, 0x01018f00);
    const uint32_t bars[4] = {0xe000, 0xe010, 0xe020, 0xe030}, sizes[4] = {8, 4, 8, 4};
    for (int i = 0; i < 4; ++i) {
        f.regs[4 + i] = bars[i] | 1u;
        f.bar_writable[i] = ~(sizes[i] - 1) & ~3u;
    }
    controller(0x43211234, WDC_CAP_DATA16, 0);
    pci_attach_args pa = attach_args(0x43211234, 0x01018f00);
    pa.pa_intrpin = 1;
    pa.pa_intrline = 11;
    pa.pa_intrtag = pa.pa_tag;
    hosted::console_clear();
    bus_size_t cmdsize[2], ctlsize[2];
    for (int c = 0; c < 2; ++c) {
        pciide_channel* cp = &sc.pciide_channels[c];
        ASSERT_EQ(pciide_mapregs_native(&pa, cp, &cmdsize[c], &ctlsize[c], pciide_pci_intr), 1) << c;
        EXPECT_EQ(cp->compat, 0);
        EXPECT_EQ(cp->wdc_chan.cmd_ioh, bars[2 * c]) << c;
        EXPECT_EQ(cp->wdc_chan.ctl_ioh, bars[2 * c + 1] + 2) << c;
        EXPECT_EQ(cmdsize[c], 8u);
    }
    EXPECT_NE(sc.sc_pci_ih, nullptr);
    EXPECT_EQ(sc.pciide_channels[0].ih, sc.sc_pci_ih);
    EXPECT_EQ(sc.pciide_channels[1].ih, sc.sc_pci_ih);
    EXPECT_EQ(hosted::console_text(), "pciide0: using irq 11 for native-PCI interrupt\n");
    for (int c = 0; c < 2; ++c) {
        pciide_channel* cp = &sc.pciide_channels[c];
        i386_memio_unmap(I386_BUS_SPACE_IO, cp->wdc_chan.cmd_ioh, cmdsize[c]);
        i386_memio_unmap(I386_BUS_SPACE_IO, cp->ctl_baseioh, ctlsize[c]);
    }
}

// A native channel that nobody waits on may still hold the shared line: its bus-master
// interrupt is acknowledged and counted, so the level drops.
TEST_F(pciide_fixture, shared_native_interrupt_acknowledges_a_channel_nobody_waits_on) {
    function(0x43211234, 0x01018f00);
    controller(0x43211234, WDC_CAP_DATA16 | WDC_CAP_DMA, 0);
    strcpy(sc.sc_wdcdev.sc_dev.dev_name, "pciide0");
    sc.sc_wdcdev.sc_dev.dev_flags = DVF_ACTIVE;
    for (auto& cp : sc.pciide_channels) {
        cp.compat = 0;
        cp.wdc_chan.cmd_iot = I386_BUS_SPACE_IO;
        cp.wdc_chan.cmd_ioh = 0xe000;      // no drive answers there
    }
    bm.status[1] = IDEDMA_CTL_INTR;
    EXPECT_EQ(pciide_pci_intr(&sc), 1);
    EXPECT_EQ(bm.status[1] & IDEDMA_CTL_INTR, 0);
    EXPECT_EQ(pciide_pci_intr(&sc), 0);    // nothing left: the line is not ours
}

}  // namespace
}  // namespace pciide_test

namespace pciide_test {
namespace {

// Each family's native interrupt routine takes only the channel its chip says interrupted:
// nothing pending, nothing taken; channel 1 pending, channel 1 alone; a pending channel that
// declines is reported as bogus.
TEST_F(pciide_fixture, chip_interrupt_routines_claim_only_their_own_channels) {
    struct intr_case {
        const char* name;
        uint32_t id;
        int (*intr)(void*);
        void (*pend_channel1)(pciide_fixture& f);
        const char* bogus;
    };
    const intr_case cases[] = {
        {"cmd", 0x06461095, cmd_pci_intr, [](pciide_fixture& f) { f.conf(0x54) |= 0x10u << 24; },
         "pciide0:1: bogus intr\n"},
        {"acer", 0x522910b9, acer_pci_intr, [](pciide_fixture& f) { f.conf(0x74) |= 0x02u << 8; },
         "pciide0:1: bogus intr\n"},
        // Channel 0 still moving data: its interrupt bit is not yet the end of the transfer.
        {"hpt", 0x00041103, hpt_pci_intr,
         [](pciide_fixture& f) { f.bm.status[0] = IDEDMA_CTL_INTR | IDEDMA_CTL_ACT; f.bm.status[1] = IDEDMA_CTL_INTR; },
         "pciide0:1: bogus intr\n"},
        {"serverworks", 0x02121166, serverworks_pci_intr,
         [](pciide_fixture& f) { f.bm.status[0] = IDEDMA_CTL_INTR | IDEDMA_CTL_ACT; f.bm.status[1] = IDEDMA_CTL_INTR; },
         "pciide0:1: bogus intr\n"},
        {"promise ultra33", 0x4d33105a, pdc202xx_pci_intr, [](pciide_fixture& f) { f.bm.other[0x1d] = 0x40; },
         "pciide0:1: bogus intr (reg 0x4000)\n"},
        {"promise ultra100", 0x4d30105a, pdc_status_pci_intr, [](pciide_fixture& f) { f.bm.status[1] = IDEDMA_CTL_INTR; },
         "pciide0:1: bogus intr\n"},
    };
    for (const intr_case& c : cases) {
        pci.funcs.clear();
        function(c.id, 0x01018f00);
        bm = busmaster_model{};
        bm.attach();
        sc = pciide_softc{};
        controller(c.id, WDC_CAP_DATA16 | WDC_CAP_DMA, 0);
        waiting_channels();
        hosted::console_clear();
        EXPECT_EQ(c.intr(&sc), 0) << c.name;
        EXPECT_TRUE(intr_taken.empty()) << c.name;
        c.pend_channel1(*this);
        EXPECT_EQ(c.intr(&sc), 1) << c.name;
        EXPECT_EQ(intr_taken, std::vector<int>{1}) << c.name;
        // Taken: the channel no longer waits, so the same pending bit is now bogus.
        EXPECT_EQ(c.intr(&sc), 0) << c.name;
        EXPECT_EQ(intr_taken.size(), 1u) << c.name;
        EXPECT_EQ(hosted::console_text(), c.bogus) << c.name;
    }
}

}  // namespace
}  // namespace pciide_test
