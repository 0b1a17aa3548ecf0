// The LANCE driver's ISA boards over the LANCE model of lance_model.h, on a small ISA world
// of their own: the real bus-space code with its port and memory extents (what a board maps
// stays reserved until it unmaps it), an isa0 bus whose rows are probed and attached as the
// ISA bus does, the DMA controllers, and a DMA tag whose memory lies below 16 MB, where the
// Am7990's 24-bit addresses reach it. The DEPCA's memory is plain host memory in the ISA
// hole, or a window on port space whose bytes can misbehave.
#pragma once

#include "tests/host/dev/nic/lance_model.h"
#include "tests/host/dev/nic/nic_fixture.h"

#include "arch/i386/isa/isa_machdep.h"
#include "bus/isa/isavar.h"
#include "dev/nic/am7990var.h"
#include "dev/nic/if_depcavar.h"
#include "dev/nic/if_le_isa.h"

namespace lancetest {

// Host memory the tag hands out, at bus addresses from bus_base on.
struct isa_dma_arena {
    static constexpr uint32_t bus_base = 0x00200000;
    static constexpr uint32_t size = 0x10000;
    bus_dma_tag tag{};
    int mem_live = 0, maps_live = 0, loads_live = 0;
    uint32_t next = 0;                     // the next free offset
    isa_dma_arena();
    static uint8_t* at(uint32_t bus);
};

// The DEPCA around the chip: NICSR at 0, the chip's data and address ports at 4 and 6, the
// 32-byte address PROM read a byte at a time at 0x0c (or 0x0d), and the board memory.
struct depca_board {
    static constexpr uint16_t window_port = 0x8000;   // the port-space window's first port
    lance_model* chip = nullptr;
    uint16_t base = 0x300;
    std::vector<std::pair<uint32_t, int>> nicsr;      // (value, width) written
    uint8_t prom[32] = {};                 // address, checksum, ..., the signature last
    uint32_t prom_port = 0x0c;             // where the PROM answers; the other port reads 0
    int prom_at = 3;                       // the PROM's next byte
    std::vector<uint8_t> memory;
    // The port-space window's misbehaviour: a bit of one byte stuck, or every write lost and
    // every read zero.
    int stuck_at = -1;
    uint8_t stuck_mask = 0, stuck_value = 0;
    bool dead = false;

    void attach();                         // claims the board's ports
    void attach_window();                  // and the window
};

class le_isa_fixture : public nictest::nic_fixture {
protected:
    le_isa_fixture();
    void SetUp() override;
    void TearDown() override;

    // The rows under isa0: the board with these locators (port, size, iomem, iosiz, irq,
    // drq, drq2) and flags, and its le child.
    void rows(const cfattach* board, cfdriver* cd, std::vector<int> locators, int flags, const cfattach* child);
    // Probes the board row as the ISA bus does and attaches it when it matches: the le
    // child's record, whether its attach got as far as an interface or not; null when no
    // child was made.
    lance_softc* probe_and_attach();
    // An NE2100 (or BICC Isolan) at 0x320, irq 9, drq 7 unless given.
    void nele_board(const le_isa_params& p, int drq = 7, int flags = 0);
    // A DEPCA at 0x300, irq 5: its memory in the ISA hole at 0xc8000, or (window) a window on
    // port space, of `memsize` bytes.
    void depca_rows(uint32_t memsize, bool window);
    // Attached and brought up, the console cleared.
    void attach_running();
    // The board's edge-triggered service, at IPL_NET as the line's dispatch runs it.
    int edge(int (*service)(void*)) {
        spl_guard s(IPL_NET);
        return service(sc);
    }
    // Whether [port, port + n) is free in the port extent.
    static bool ports_free(uint32_t port, uint32_t n);
    // Whether the test set channel `drq` to cascade mode (its controller's mode register).
    bool cascaded(int drq) const;

    lance_model chip;
    depca_board board;
    isa_dma_arena arena;
    isa_softc isa0{};
    lance_softc* sc = nullptr;
    device* board_dev = nullptr;
    // The port models claimed so far; they stay for the fixture's life (the PCI fixture
    // inside releases every port model with it).
    bool nele_ports = false, depca_ports = false, window_ports = false;
    std::vector<int> locs;
    size_t writes_at_start = 0;            // port writes before the test's own (DMA set-up)
};

}  // namespace lancetest
