// The fmv front end: FMV-181 and FMV-182 boards, whose configuration register gives the
// I/O base and IRQ and whose registers hold the station address. See mb86960_isa.h.
#include "dev/nic/mb86960_isa.h"

#include "arch/i386/clock.h"

// Supplies the board-specific part of the shared MB86960 ISA code: callbacks and tables that
// recognise the board, read its settings and switch its interrupt. Match and attach pass the same
// fmv_board record to that code, which does the rest.
constinit const cfattach fmv_ca = {
    .ca_devsize = sizeof(mb86960_isa_softc),
    .ca_match = fmv_match,
    .ca_attach = fmv_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

// Indexed by the low three bits of FMV_CONFIG. The steps are uneven after 0x2c0, so a table is
// needed instead of a formula.
constinit const int fmv_iomap[8] = {0x220, 0x240, 0x260, 0x280, 0x2a0, 0x2c0, 0x300, 0x340};

namespace {

constexpr mb86960_isa_pattern fmv_patterns[] = {
    {0x02, 0x70, 0x00}, {0x04, 0x08, 0x00}, {0x10, 0x78, 0x50}, {0x11, 0xff, 0x00},
    {0x13, 0x7f, 0x00}, {0x14, 0xff, 0x00}, {0x15, 0xff, 0x00}, {0x16, 0xff, 0x0e},
};
constexpr int fmv_irqmap[4] = {3, 7, 10, 15};

// A type other than FMV181 is named FMV-182, so pass only a non-zero result of fmv_detect.
const char* fmv_name(int type) { return type == FMV_TYPE_FMV181 ? "FMV-181" : "FMV-182"; }

// The board's interrupt stays off while the chip is set up.
void fmv_quiet(bus_space_tag t, bus_space_handle h) {
    bus_space_write_1(t, h, FMV_INTR_ENABLE, 0);
    bus_space_write_1(t, h, FMV_CONTROL, 0);
    delay(200);
}
// Reverses only the first write of fmv_quiet; FMV_CONTROL is not touched.
void fmv_intr_on(bus_space_tag t, bus_space_handle h) { bus_space_write_1(t, h, FMV_INTR_ENABLE, FMV_INTR_ON); }

constexpr mb86960_isa_board fmv_board = {
    .match_name = "fmv_match",
    .iomap = fmv_iomap,
    .find = fmv_find,
    .detect = fmv_detect,
    .name = fmv_name,
    .chip_type = MB86960_TYPE_86960,
    .before_attach = fmv_quiet,
    .after_attach = fmv_intr_on,
};

}  // namespace

int fmv_find(bus_space_tag t, bus_space_handle h, int* iobase, int* irq) {
    if (!mb86960_isa_patterns(t, h, fmv_patterns, sizeof fmv_patterns / sizeof fmv_patterns[0])) return 0;
    // Bits 0-2 pick the I/O base and bits 6-7 the IRQ, so neither index can leave its table. A
    // config of 0x85 gives index 5, base 0x2c0, and index 2, IRQ 10.
    const uint8_t config = bus_space_read_1(t, h, FMV_CONFIG);
    *iobase = fmv_iomap[config & 7];
    *irq = fmv_irqmap[config >> 6];
    return 1;
}

// Returns the board type, or 0 for a bad address or an unknown type code. enaddr is overwritten
// even when the result is 0.
int fmv_detect(bus_space_tag t, bus_space_handle h, uint8_t* enaddr) {
    for (uint32_t i = 0; i < ETHER_ADDR_LEN; ++i) enaddr[i] = bus_space_read_1(t, h, FMV_ADDRESS + i);
    if (!mb86960_isa_address_ok(enaddr)) return 0;
    switch (bus_space_read_1(t, h, FMV_BOARD_TYPE) & 0x07) {
    case 5: return FMV_TYPE_FMV181;
    case 3: return FMV_TYPE_FMV182;
    default: return 0;
    }
}

int fmv_match(device*, cfdata*, void* aux) { return mb86960_isa_match(fmv_board, aux); }
void fmv_attach(device*, device* self, void* aux) { mb86960_isa_attach(fmv_board, self, aux); }
