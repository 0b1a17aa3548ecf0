// The ISA side of the NIC drivers' hosted tests: what an ISA board's driver meets below it.
//
// - The I/O and memory extents made fresh for every test (attach paths that keep their
//   mappings do not leak into the next test), and the ISA hole (0xa0000-0xfffff) as host
//   memory: i386_memio_map of a range in the hole hands out the host address of its bytes.
// - Memory windows: a board's RAM, in one or more banks, seen through a range of the hole
//   only while the board decodes it. A hidden window reads all ones, as an undecoded bus
//   does, and a write into it is counted as stray.
// - The attach arguments of one configuration row, as the ISA bus builds them, and the
//   bus's match-then-attach steps with the "at isa0" line.
// - Interrupt recorders (the handler, argument and trigger type established on a line) and
//   an ISA-DMA recorder: both 8237 controllers and their page registers as port models,
//   keeping what each channel was programmed with.
//
// Board models claim their ports with hosted::ports_attach after isa_world_reset.
#pragma once

#include "tests/host/support/hosted.h"

#include "arch/i386/intr.h"
#include "arch/i386/isa/isa_machdep.h"
#include "bus/isa/isavar.h"
#include "core/subr_autoconf.h"

namespace nictest {

constexpr uint32_t ISA_HOLE_BASE = 0xa0000, ISA_HOLE_SIZE = 0x60000;

// Fresh port and memory extents, no port models, the hole filled with ones, every line's
// handlers and types cleared, the ISA chipset's DMA state cleared.
void isa_world_reset();
// The host address of an ISA memory address in the hole.
uint8_t* isa_hole(uint32_t isa_addr);
// The chipset record the attach arguments carry.
isa_chipset* isa_ic();
// The "isa0" parent device.
device* isa_bus();

// A board's RAM behind a window of the hole. Banks are numbered from 0; show(b) makes bank
// b the one the window decodes, hide() stops decoding.
class isa_window {
public:
    isa_window(uint32_t isa_addr, uint32_t size, int banks = 1);
    isa_window(const isa_window&) = delete;
    isa_window& operator=(const isa_window&) = delete;
    void show(int bank);
    void hide();
    int shown() const { return shown_; }    // -1 while hidden
    // Byte `off` of bank `bank`, wherever it lives now (the window or its store).
    uint8_t& at(int bank, uint32_t off);
    uint32_t addr() const { return addr_; }
    uint32_t size() const { return size_; }
    // Writes seen while hidden, up to now.
    int stray_writes();
    // Every byte of every bank set to `v`.
    void fill(uint8_t v);

private:
    void park();                           // the window's bytes back to the shown bank's store
    uint32_t addr_, size_;
    std::vector<std::vector<uint8_t>> banks_;
    int shown_ = -1;
    int strays_ = 0;
};

// The attach arguments the ISA bus gives one row: its port, memory, IRQ and DMA locators
// (-1 for any); IRQ 2 is offered as 9, as the bus does.
struct isa_args {
    isa_attach_args ia{};
    isa_io io[1]{};
    isa_iomem iomem[1]{};
    isa_irq irq[1]{};
    isa_drq drq[2]{};
    explicit isa_args(int port, int iomem = LOC_ANY, int iosiz = 0, int irq = LOC_ANY, int drq = LOC_ANY,
                      int drq2 = LOC_ANY);
    explicit isa_args(const cfdata* cf);
    isa_args(const isa_args&) = delete;
    isa_args& operator=(const isa_args&) = delete;
};

// The bus's steps for one row: the driver's match at the row's arguments and, when it
// answers, the attach with the arguments as the match left them ("<dev> at isa0 ..." is
// printed). The device, or null when the match refused.
device* isa_probe_attach(cfdata* cf, isa_args& a);

// What is established on a line: the first handler, its argument, the trigger type.
struct isa_intr {
    int (*fun)(void*) = nullptr;
    void* arg = nullptr;
    int type = IST_NONE;
    int handlers = 0;
};
isa_intr isa_intr_on(int irq);

// Both 8237 controllers (ports 0x00-0x0f, 0xc0-0xdf) and the page registers (0x80-0x8f),
// recording per channel what a driver (or the ISA DMA code) programmed.
struct isa_dma_recorder {
    struct channel {
        int mode = -1;                     // the last mode byte, -1 none
        bool masked = true;
        uint32_t addr = 0;                 // the address register as written (channels 4-7: words)
        uint32_t count = 0;                // the count register as written
        uint8_t page = 0;
    };
    channel ch[8];
    int master_clears = 0;
    void attach();                         // claims the ports
    bool cascaded(int chan) const { return ch[chan].mode >= 0 && (ch[chan].mode & 0xc0) == 0xc0; }

private:
    bool ff_[2] = {};                      // the controllers' byte pointer flip-flops
    void out(uint16_t port, uint8_t v);
};
// The chipset's DMA state set up over `dmat`, as the first ISA bus does (channel 4 cascaded).
void isa_dma_init(bus_dma_tag* dmat);

}  // namespace nictest
