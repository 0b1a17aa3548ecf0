// Descriptor-table entries other machine code installs.
#pragma once

#include <cstdint>

enum : int { SDT_SYS386IGT = 14, SDT_SYS386TGT = 15 };   // interrupt and trap gates
enum : int { SEL_KPL = 0, SEL_UPL = 3 };
constexpr uint16_t GSEL_KCODE_SEL = 0x08, GSEL_KDATA_SEL = 0x10;

// Points IDT vector `vec` at `fn` through a gate of `type` callable from privilege `dpl`.
void idt_set_gate(int vec, void (*fn)(), int type, int dpl);
