// Segment, gate and region descriptors, and the descriptor tables built at start-up.
//
// The IDT, the boot GDT and the default LDT share one page: IDT at +0 (256 gates), GDT at
// +0x800 (18 descriptors), LDT at +0x890 (17 descriptors).
#pragma once

#include <cstdint>

// Descriptor types (byte 5 bits 0-4).
enum : int {
    SDT_SYSLDT = 2,                        // local descriptor table
    SDT_SYS386TSS = 9,                     // available 32-bit TSS
    SDT_SYS386CGT = 12,                    // 32-bit call gate
    SDT_SYS386IGT = 14,                    // interrupt gate
    SDT_SYS386TGT = 15,                    // trap gate
    SDT_MEMRWA = 0x13,                     // data read/write, accessed
    SDT_MEMERA = 0x1b,                     // code execute/read, accessed
};
enum : int { SEL_KPL = 0, SEL_UPL = 3 };
constexpr uint16_t GSEL_KCODE_SEL = 0x08, GSEL_KDATA_SEL = 0x10;

// Global slots and selectors.
enum : int {
    GNULL_SEL = 0, GCODE_SEL = 1, GDATA_SEL = 2, GLDT_SEL = 3, GUCODE_SEL = 4, GUDATA_SEL = 5,
    NGDT = 18,                             // static slots; dynamic ones start here
};
// Local slots: the call gates and the user code and data every process runs with.
enum : int { LSYS5CALLS_SEL = 0, LUCODE_SEL = 2, LUDATA_SEL = 3, LBSDICALLS_SEL = 4,
             LSOL26CALLS_SEL = 16, NLDT = 17 };

constexpr uint16_t gsel(int slot, int rpl) { return static_cast<uint16_t>(slot << 3 | rpl); }
constexpr uint16_t lsel(int slot, int rpl) { return static_cast<uint16_t>(slot << 3 | 4 | rpl); }
static_assert(lsel(LUCODE_SEL, SEL_UPL) == 0x17 && lsel(LUDATA_SEL, SEL_UPL) == 0x1f &&
              gsel(GUCODE_SEL, SEL_UPL) == 0x23 && gsel(GUDATA_SEL, SEL_UPL) == 0x2b &&
              lsel(LSYS5CALLS_SEL, SEL_UPL) == 0x07 && lsel(LSOL26CALLS_SEL, SEL_UPL) == 0x87);

// Eight-byte descriptors, kept as raw bytes: the fields are split across the record.
struct segment_descriptor { uint8_t b[8]; };
struct gate_descriptor { uint8_t b[8]; };
struct [[gnu::packed]] region_descriptor { uint16_t limit; uint32_t base; };
static_assert(sizeof(segment_descriptor) == 8 && sizeof(gate_descriptor) == 8 &&
              sizeof(region_descriptor) == 6);

constexpr uint8_t DESC_PRESENT = 0x80;
constexpr uint8_t DESC_DB32 = 0x40;        // byte 6: 32-bit default size
constexpr uint8_t DESC_GRAN4K = 0x80;      // byte 6: limit counts pages

void i386_set_gate(gate_descriptor* gd, void (*handler)(), int args, int type, int dpl);
void i386_set_region(region_descriptor* rd, uint32_t base, uint32_t limit);
void i386_set_segment(segment_descriptor* sd, uint32_t base, uint32_t limit, int type, int dpl,
                      int def32, int gran);

constexpr uint32_t segment_base(const segment_descriptor& sd) {
    return sd.b[2] | sd.b[3] << 8 | sd.b[4] << 16 | static_cast<uint32_t>(sd.b[7]) << 24;
}
constexpr uint32_t segment_limit(const segment_descriptor& sd) {
    return sd.b[0] | sd.b[1] << 8 | (sd.b[6] & 0xf) << 16;
}
constexpr int segment_type(const segment_descriptor& sd) { return sd.b[5] & 0x1f; }
constexpr uint32_t gate_offset(const gate_descriptor& gd) {
    return gd.b[0] | gd.b[1] << 8 | gd.b[6] << 16 | static_cast<uint32_t>(gd.b[7]) << 24;
}

// The descriptor page and the tables in it.
constexpr uint32_t IDT_OFFSET = 0, GDT_OFFSET = 0x800, LDT_OFFSET = 0x890;
extern gate_descriptor* idt;               // writable view
extern segment_descriptor* gdt;            // the boot GDT (later the dynamic one)
extern segment_descriptor* ldt;            // the default LDT
extern "C" uint32_t idt_alias;             // address loaded into the IDT register

// Points IDT vector `vec` at `fn` through a gate of `type` callable from privilege `dpl`.
void idt_set_gate(int vec, void (*fn)(), int type, int dpl);

// Loads the GDT register and reloads every segment register (data 0x10, code 0x08).
extern "C" void load_gdt(const region_descriptor* rd);
