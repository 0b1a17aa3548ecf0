// The ISA side of the NIC test world, as the ISA drivers' tests rely on it: windows that
// decode only while shown, attach arguments as the bus builds them, and the DMA recorder
// reading what the ISA DMA code programs.
#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/dev/nic/dma_model.h"

#include "bus/isa/isadmavar.h"

namespace nictest {
namespace {

TEST(isa_side, window_banks_and_strays) {
    isa_world_reset();
    isa_window w(0xd0000, 0x2000, 2);
    uint8_t* hole = isa_hole(0xd0000);
    EXPECT_EQ(hole[0], 0xff) << "nothing decodes yet";
    w.at(1, 5) = 0x55;
    w.show(0);
    hole[5] = 0x11;
    w.show(1);
    EXPECT_EQ(hole[5], 0x55);
    EXPECT_EQ(w.at(0, 5), 0x11) << "bank 0 kept what was written through the window";
    w.hide();
    EXPECT_EQ(hole[5], 0xff);
    EXPECT_EQ(w.at(1, 5), 0x55);
    hole[7] = 0;                           // a write nothing decodes
    EXPECT_EQ(w.stray_writes(), 1);
}

TEST(isa_side, attach_arguments_as_the_bus_builds_them) {
    isa_world_reset();
    isa_args a(0x280, 0xd0000, 0x4000, 2, 5);
    EXPECT_EQ(a.ia.ia_nio, 1);
    EXPECT_EQ(a.io[0].ir_addr, 0x280);
    EXPECT_EQ(a.iomem[0].ir_addr, 0xd0000);
    EXPECT_EQ(a.iomem[0].ir_size, 0x4000);
    EXPECT_EQ(a.irq[0].ir_irq, 9) << "line 2 is offered as 9";
    EXPECT_EQ(a.ia.ia_ndrq, 2);
    EXPECT_EQ(a.drq[0].ir_drq, 5);
    EXPECT_EQ(a.drq[1].ir_drq, LOC_ANY);
    EXPECT_EQ(a.ia.ia_ic, isa_ic());
    EXPECT_EQ(a.ia.ia_pnpname, nullptr);
}

TEST(isa_side, dma_recorder_sees_the_cascades) {
    isa_world_reset();
    isa_dma_recorder rec;
    rec.attach();
    dma_model dma;
    isa_dma_init(&dma.tag);
    EXPECT_TRUE(rec.cascaded(4)) << "the first controller rides on channel 4";
    EXPECT_FALSE(rec.ch[4].masked);
    EXPECT_FALSE(rec.cascaded(7));
    EXPECT_EQ(_isa_dmacascade(&isa_ic()->ic_dmastate, 7), 0);
    EXPECT_TRUE(rec.cascaded(7));
    EXPECT_FALSE(rec.ch[7].masked);
    EXPECT_TRUE(rec.ch[3].masked);
}

}  // namespace
}  // namespace nictest
