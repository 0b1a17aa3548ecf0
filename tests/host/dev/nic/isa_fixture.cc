// The ISA side of the NIC tests of isa_fixture.h.
#include "tests/host/dev/nic/isa_fixture.h"

#include "tests/host/support/intr_model.h"

#include "arch/i386/bus_space.h"
#include "arch/i386/machdep.h"
#include "bus/isa/isadmavar.h"
#include "core/extent.h"
#include "vm/uvm_km.h"

// What the bus-space code reads beside the mappings these tests make: the hole is host
// memory, and no kernel map exists.
uint32_t isa_hole_va;
// The hole is ordinary host memory with no page-table entry to change, so the cacheability hook
// has nothing to do.
void i386_memio_pte_cache(vaddr_t, bool) {}
vaddr_t uvm_km_valloc(vm_map*, vsize_t) { return 0; }

namespace nictest {
namespace {
alignas(4096) uint8_t hole[ISA_HOLE_SIZE];
isa_chipset chipset;
device isa0;
}  // namespace

void isa_world_reset() {
    // The address is kept in 32 bits, so the test program has to place its static data below 4
    // GiB.
    isa_hole_va = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hole));
    memset(hole, 0xff, sizeof hole);
    // Fresh extents on their fixed storage: what an earlier test mapped is forgotten.
    i386_bus_space_init();
    hosted::ports_reset();
    hosted::intr_reset();
    // This also drops the DMA tag, so isa_dma_init has to be called again after each reset.
    chipset = {};
    isa0 = {};
    strcpy(isa0.dev_name, "isa0");
    isa0.dev_flags = DVF_ACTIVE;
}

uint8_t* isa_hole(uint32_t isa_addr) {
    EXPECT_TRUE(isa_addr >= ISA_HOLE_BASE && isa_addr < ISA_HOLE_BASE + ISA_HOLE_SIZE) << std::hex << isa_addr;
    // For example, 0xd0000 lies 0x30000 bytes into the array.
    return hole + (isa_addr - ISA_HOLE_BASE);
}
isa_chipset* isa_ic() { return &chipset; }
device* isa_bus() { return &isa0; }

// ---- Memory windows.

isa_window::isa_window(uint32_t isa_addr, uint32_t size, int banks)
    : addr_(isa_addr), size_(size), banks_(static_cast<size_t>(banks), std::vector<uint8_t>(size, 0)) {
    memset(isa_hole(addr_), 0xff, size_);
}

void isa_window::park() {
    uint8_t* w = isa_hole(addr_);
    // While a bank is shown, the hole holds its only current copy, so the bytes are saved before
    // anything overwrites them.
    if (shown_ >= 0) {
        memcpy(banks_[static_cast<size_t>(shown_)].data(), w, size_);
        return;
    }
    // Strays are counted per changed byte: a 16-bit write of 0 adds two, a write of 0xff leaves no
    // trace, and two writes to one byte count once.
    for (uint32_t i = 0; i < size_; ++i)
        if (w[i] != 0xff) ++strays_;
    // Back to all ones, so that the next call does not count the same bytes again.
    memset(w, 0xff, size_);
}

void isa_window::show(int bank) {
    // Reloading the bank already shown would replace what was written through the window with its
    // older store.
    if (bank == shown_) return;
    park();
    memcpy(isa_hole(addr_), banks_[static_cast<size_t>(bank)].data(), size_);
    shown_ = bank;
}

void isa_window::hide() {
    if (shown_ < 0) return;
    park();
    // park() saves a shown bank but leaves its bytes in the hole; left there, they would later be
    // counted as strays.
    memset(isa_hole(addr_), 0xff, size_);
    shown_ = -1;
}

// The reference is good only until the next show() or hide(): after that, a byte of the hole
// belongs to another bank or to none.
uint8_t& isa_window::at(int bank, uint32_t off) {
    EXPECT_LT(off, size_);
    if (bank == shown_) return isa_hole(addr_)[off % size_];
    return banks_[static_cast<size_t>(bank)][off % size_];
}

int isa_window::stray_writes() {
    if (shown_ < 0) park();
    return strays_;
}

void isa_window::fill(uint8_t v) {
    for (auto& b : banks_) std::fill(b.begin(), b.end(), v);
    // The visible copy has to change too, or the next park() would put the old bytes back into the
    // store.
    if (shown_ >= 0) memset(isa_hole(addr_), v, size_);
}

// ---- Attach arguments and the bus's steps.

isa_args::isa_args(int port, int iomem_addr, int iosiz, int irq_no, int drq_no, int drq2) {
    ia.ia_iot = I386_BUS_SPACE_IO;
    ia.ia_memt = I386_BUS_SPACE_MEM;
    // The tag is read here, once, so a test that needs DMA calls isa_dma_init before it builds the
    // arguments.
    ia.ia_dmat = chipset.ic_dmastate.ids_dmat;
    ia.ia_ic = &chipset;
    io[0] = {port, 0};
    iomem[0] = {iomem_addr, iosiz};
    irq[0].ir_irq = irq_no == 2 ? 9 : irq_no;
    drq[0].ir_drq = drq_no;
    drq[1].ir_drq = drq2;
    // These pointers lead into this same object, which is why it cannot be copied: a copy would
    // still point at the first one's arrays.
    ia.ia_io = io;
    ia.ia_nio = 1;
    ia.ia_iomem = iomem;
    ia.ia_niomem = 1;
    ia.ia_irq = irq;
    ia.ia_nirq = 1;
    ia.ia_drq = drq;
    ia.ia_ndrq = 2;
}

isa_args::isa_args(const cfdata* cf)
    : isa_args(cf->cf_loc[ISACF_PORT], cf->cf_loc[ISACF_IOMEM], cf->cf_loc[ISACF_IOSIZ], cf->cf_loc[ISACF_IRQ],
               cf->cf_loc[ISACF_DRQ], cf->cf_loc[ISACF_DRQ2]) {}

device* isa_probe_attach(cfdata* cf, isa_args& a) {
    if (cf->cf_attach->ca_match(&isa0, cf, &a.ia) <= 0) return nullptr;
    return config_attach(&isa0, cf, &a.ia, isa_print);
}

isa_intr isa_intr_on(int irq) {
    isa_intr r;
    // With nothing established, the defaults come back: no function, IST_NONE and a count of 0.
    if (line_handlers[irq] == nullptr) return r;
    r.fun = line_handlers[irq]->ih_fun;
    r.arg = line_handlers[irq]->ih_arg;
    r.type = line_types[irq];
    // A shared line is counted along its whole chain, while the function and argument above are
    // those of its head.
    for (intr_handler* ih = line_handlers[irq]; ih != nullptr; ih = ih->ih_next) ++r.handlers;
    return r;
}

// ---- The DMA controllers.

void isa_dma_recorder::attach() {
    auto in = [](uint16_t, int width) -> uint32_t { return width == 1 ? 0 : 0xffff; };
    // The models hold `this`, so the recorder must live as long as its ports can be written.
    auto out = [this](uint16_t p, uint32_t v, int width) {
        EXPECT_EQ(width, 1) << "8237 port " << std::hex << p;
        this->out(p, static_cast<uint8_t>(v));
    };
    hosted::ports_attach(0x00, 0x0f, {in, out});
    hosted::ports_attach(0x80, 0x8f, {in, out});
    hosted::ports_attach(0xc0, 0xdf, {in, out});
}

void isa_dma_recorder::out(uint16_t port, uint8_t v) {
    // Page registers by channel, from 0x80.
    static constexpr uint16_t pages[8] = {0x87, 0x83, 0x81, 0x82, 0x8f, 0x8b, 0x89, 0x8a};
    if (port >= 0x80 && port <= 0x8f) {
        for (int c = 0; c < 8; ++c)
            if (pages[c] == port) ch[c].page = v;
        return;
    }
    const bool second = port >= 0xc0;
    // The second controller's registers are two ports apart: 0xd6 gives (0xd6 - 0xc0) / 2 = 0x0b,
    // the mode register.
    const int reg = second ? (port - 0xc0) / 2 : port;
    const int base = second ? 4 : 0;
    bool& ff = ff_[second ? 1 : 0];
    // Sixteen-bit registers take two byte writes, low half first: 0x34 then 0x12 leaves 0x1234.
    // The flip-flop is shared by all address and count registers of one controller, so an odd
    // number of writes shifts the next register as well.
    auto byte = [&](uint32_t& r) {
        r = ff ? (r & 0x00ff) | uint32_t(v) << 8 : (r & 0xff00) | v;
        ff = !ff;
    };
    if (reg < 8) {
        // Even registers are addresses and odd ones counts: port 0xcc is register 6, the address
        // of channel 4 + 3 = 7.
        channel& c = ch[base + reg / 2];
        byte(reg % 2 == 0 ? c.addr : c.count);
        return;
    }
    switch (reg) {
    // The low two bits pick the channel and bit 2 is its new mask: 6 written to port 0xd4 masks
    // channel 6.
    case 0x0a: ch[base + (v & 3)].masked = (v & 4) != 0; break;
    case 0x0b: ch[base + (v & 3)].mode = v; break;
    case 0x0c: ff = false; break;
    case 0x0d:
        ++master_clears;
        ff = false;
        for (int i = 0; i < 4; ++i) ch[base + i].masked = true;
        break;
    case 0x0e:
        for (int i = 0; i < 4; ++i) ch[base + i].masked = false;
        break;
    case 0x0f:
        for (int i = 0; i < 4; ++i) ch[base + i].masked = (v >> i) & 1;
        break;
    default: break;
    }
}

void isa_dma_init(bus_dma_tag* dmat) { _isa_dmainit(&chipset.ic_dmastate, I386_BUS_SPACE_IO, dmat, &isa0); }

}  // namespace nictest
