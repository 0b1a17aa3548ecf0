// The fixed ISA front end: rows with wildcard resources never match, and a DMA request line
// that cannot carry a whole request leaves the controller in PIO.
#include "tests/host/dev/ata/ata_fixture.h"

#include "arch/i386/isa/isa_machdep.h"
#include "bus/isa/isadmavar.h"
#include "bus/isa/isavar.h"
#include "dev/ata/wdc_isa.h"
#include "sys/errno.h"
#include "vm/uvm_km.h"

// What the bus-space code reads beside the I/O space these tests map: no ISA memory hole
// and no kernel map here.
uint32_t isa_hole_va = 0;
void i386_memio_pte_cache(vaddr_t, bool) {}
vaddr_t uvm_km_valloc(vm_map*, vsize_t) { return 0; }

namespace ata_test {

// The port extents, once.
void isa_io_space() {
    if (ioport_ex != nullptr) return;
    i386_bus_space_init();
    i386_bus_space_malloc_ready();
}
namespace {

TEST_F(ata_fixture, isa_rows_with_a_wildcard_port_or_irq_never_match) {
    isa_io_space();
    m.set_disk(0, "D", 1000);
    struct { int port, irq, want; } cases[] = {
        {0x1f0, 14, 1}, {ISACF_PORT_DEFAULT, 14, 0}, {0x1f0, ISACF_IRQ_DEFAULT, 0},
    };
    for (auto& c : cases) {
        isa_io io{};
        io.ir_addr = c.port;
        isa_irq irq{};
        irq.ir_irq = c.irq;
        isa_attach_args ia{};
        ia.ia_iot = I386_BUS_SPACE_IO;
        ia.ia_io = &io;
        ia.ia_nio = 1;
        ia.ia_irq = &irq;
        ia.ia_nirq = 1;
        EXPECT_EQ(wdc_isa_match(nullptr, nullptr, &ia), c.want) << c.port << " " << c.irq;
    }
}

int failing_map_create(bus_dma_tag*, bus_size_t, int, bus_size_t, bus_size_t, int, bus_dmamap_t*) { return ENOMEM; }

TEST(wdc_isa_dma, a_drq_that_cannot_carry_64k_leaves_pio) {
    hosted::console_clear();
    isa_chipset ic{};
    bus_dma_tag tag{};
    tag.dmamap_create = failing_map_create;
    ic.ic_dmastate.ids_dmat = &tag;
    ic.ic_dmastate.ids_maxsize[1] = 32768;
    ic.ic_dmastate.ids_maxsize[5] = 131072;
    struct { int drq; const char* message; } cases[] = {
        {1, "wdc0: max DMA size 32768 is less than required 65536\n"},
        {5, "wdc0: can't create map for drq 5\n"},
    };
    for (auto& c : cases) {
        wdc_isa_softc sc{};
        strcpy(sc.sc_wdcdev.sc_dev.dev_name, "wdc0");
        sc.sc_ic = &ic;
        sc.sc_drq = c.drq;
        sc.sc_wdcdev.cap = WDC_CAP_DATA16 | WDC_CAP_DMA;
        hosted::console_clear();
        wdc_isa_dma_setup(&sc);
        EXPECT_EQ(sc.sc_wdcdev.cap & WDC_CAP_DMA, 0) << c.drq;
        EXPECT_EQ(hosted::console_text(), c.message);
    }
}

// A DMA tag whose loads give the buffer's address as its physical address.
bus_dmamap isa_map;
int isa_create(bus_dma_tag*, uint32_t size, int, uint32_t maxsegsz, uint32_t boundary, int, bus_dmamap_t* mapp) {
    isa_map = {};
    isa_map.dm_maxsize = size;
    isa_map.dm_maxsegsz = maxsegsz;
    isa_map.dm_boundary = boundary;
    *mapp = &isa_map;
    return 0;
}
int isa_load(bus_dma_tag*, bus_dmamap_t m, void* buf, uint32_t len, proc*, int) {
    m->dm_segs[0] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buf)), len};
    m->dm_nsegs = 1;
    m->dm_mapsize = len;
    return 0;
}
void isa_unload(bus_dma_tag*, bus_dmamap_t m) { m->dm_nsegs = 0; }
void isa_sync(bus_dma_tag*, bus_dmamap_t, uint32_t, uint32_t, int) {}

// A read arms the 8237 channel in demand mode, device to memory; a write memory to device;
// the finish hook ends the channel and never declines the interrupt.
TEST(wdc_isa_dma, hooks_arm_the_channel_in_demand_mode) {
    isa_io_space();
    hosted::ports_reset();
    hosted::console_clear();
    isa_chipset ic{};
    bus_dma_tag tag{};
    tag.dmamap_create = isa_create;
    tag.dmamap_load = isa_load;
    tag.dmamap_unload = isa_unload;
    tag.dmamap_sync = isa_sync;
    device bus{};
    strcpy(bus.dev_name, "isa0");
    _isa_dmainit(&ic.ic_dmastate, I386_BUS_SPACE_IO, &tag, &bus);
    wdc_isa_softc sc{};
    strcpy(sc.sc_wdcdev.sc_dev.dev_name, "wdc0");
    sc.sc_ic = &ic;
    sc.sc_drq = 3;
    sc.sc_wdcdev.cap = WDC_CAP_DATA16 | WDC_CAP_DMA;
    wdc_isa_dma_setup(&sc);
    ASSERT_EQ(sc.sc_wdcdev.cap & WDC_CAP_DMA, WDC_CAP_DMA) << hosted::console_text();
    struct { int flags; uint32_t mode; } cases[] = {{WDC_DMA_READ, 0x07}, {0, 0x0b}};
    for (auto& c : cases) {
        size_t from = hosted::port_writes().size();
        ASSERT_EQ(wdc_isa_dma_init(&sc, 0, 0, reinterpret_cast<void*>(0x20000), 0x1000, c.flags), 0);
        std::vector<uint32_t> modes;
        for (size_t i = from; i < hosted::port_writes().size(); ++i)
            if (hosted::port_writes()[i].port == 0x0b) modes.push_back(hosted::port_writes()[i].value);
        EXPECT_EQ(modes, std::vector<uint32_t>{c.mode}) << c.flags;
        wdc_isa_dma_start(&sc, 0, 0);
        EXPECT_EQ(wdc_isa_dma_finish(&sc, 0, 0, 0), 0);
    }
}

}  // namespace
}  // namespace ata_test
