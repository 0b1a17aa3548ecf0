// The ISA front ends of the MB86960 core: ate for the AT-1700 family (chip type 1; its
// jumper settings and station address in a serial EEPROM read by bit-banging) and fmv for
// the FMV-181 and FMV-182 (chip type 0; settings and address in board registers). Both
// recognise the board by fixed register patterns, derive the I/O base and IRQ it is set
// to, and insist that the configured port matches.
//
// Rules:
// - Match and attach run during autoconfiguration; the match unmaps what it mapped.
// - A board gone between match and attach is left unattached with its ports given back.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "dev/nic/mb86960var.h"

struct intr_handler;

constexpr uint32_t MB86960_ISA_IOSIZE = 32;

// Board registers beyond the chip's.
enum : uint32_t {
    ATE_EEPROM_CTRL = 0x10,                // 0x20 chip select, 0x40 clock
    ATE_EEPROM_DATA = 0x11,                // bit 0x80 both ways
    ATE_JUMPER = 0x13,                     // bits 0-2 I/O base index, 6-7 IRQ index
    FMV_BOARD_TYPE = 0x10,                 // bits 0-2: 5 FMV-181, 3 FMV-182
    FMV_CONFIG = 0x12,                     // bits 0-2 I/O base index, 6-7 IRQ index
    FMV_INTR_ENABLE = 0x13,                // 0x80
    FMV_ADDRESS = 0x14,                    // 0x14-0x19 the station address
    FMV_CONTROL = 0x1a,                    // written 0 at attach
};
constexpr uint8_t ATE_EEP_SELECT = 0x20, ATE_EEP_CLOCK = 0x40, ATE_EEP_DATABIT = 0x80;
constexpr int ATE_EEPROM_SIZE = 32;
constexpr int ATE_EEP_ADDR = 8, ATE_EEP_OPTION = 25, ATE_EEP_TYPE = 30, ATE_EEP_IRQ = 31;
constexpr uint8_t FMV_INTR_ON = 0x80;

// Board type codes of the detect routines (0: none).
enum : int {
    ATE_TYPE_AT1700T = 3, ATE_TYPE_AT1700BT = 4, ATE_TYPE_AT1700FT = 5, ATE_TYPE_AT1700AT = 6, ATE_TYPE_RE2000 = 7,
    FMV_TYPE_FMV181 = 1, FMV_TYPE_FMV182 = 2,
};

struct mb86960_isa_softc {                 // the core record, then the interrupt cookie
    mb86960_softc sc_mb86960;
    intr_handler* sc_ih;
};

extern const cfattach ate_ca, fmv_ca;
extern cfdriver ate_cd, fmv_cd;
extern const int ate_iomap[8], fmv_iomap[8];

int ate_match(device* parent, cfdata* cf, void* aux);
void ate_attach(device* parent, device* self, void* aux);
// 1 with the board's I/O base and IRQ, or 0 when its patterns or EEPROM do not hold.
int ate_find(bus_space_tag t, bus_space_handle h, int* iobase, int* irq);
// The board type code (3-7) with the station address, or 0 when the address is unusable.
int ate_detect(bus_space_tag t, bus_space_handle h, uint8_t* enaddr);
void ate_read_eeprom(bus_space_tag t, bus_space_handle h, uint8_t* data);

int fmv_match(device* parent, cfdata* cf, void* aux);
void fmv_attach(device* parent, device* self, void* aux);
int fmv_find(bus_space_tag t, bus_space_handle h, int* iobase, int* irq);
int fmv_detect(bus_space_tag t, bus_space_handle h, uint8_t* enaddr);

// What both front ends share. A board's description for mb86960_isa_match and
// mb86960_isa_attach.
struct mb86960_isa_board {
    const char* match_name;                // "ate_match", "fmv_match"
    const int* iomap;                      // the 8 I/O bases the board can be set to
    int (*find)(bus_space_tag t, bus_space_handle h, int* iobase, int* irq);
    int (*detect)(bus_space_tag t, bus_space_handle h, uint8_t* enaddr);
    const char* (*name)(int type);         // the board name for a detect code
    // Chip type, and what the board does around mb86960_attach (either may be null).
    int32_t chip_type;
    void (*before_attach)(bus_space_tag t, bus_space_handle h);
    void (*after_attach)(bus_space_tag t, bus_space_handle h);
};
int mb86960_isa_match(const mb86960_isa_board& b, void* aux);
void mb86960_isa_attach(const mb86960_isa_board& b, device* self, void* aux);
// {register, mask, expected} patterns that must all hold.
struct mb86960_isa_pattern {
    uint8_t reg, mask, value;
};
bool mb86960_isa_patterns(bus_space_tag t, bus_space_handle h, const mb86960_isa_pattern* p, int n);
// The address checks of both detect routines: a group bit or a locally administered bit in
// the first byte, or three leading zero bytes, is no board's.
bool mb86960_isa_address_ok(const uint8_t* enaddr);
