// Crash dumps: where on the dump device a dump of physical memory goes, and the writer that
// puts it there when the system goes down with RB_DUMP.
//
// The dump starts at block dump_offset of the dump partition: one 512-byte header block
// (little-endian words: magic, 504, the kernel page directory's physical address, the
// number of memory clusters, then {start, size} of each as 64-bit values), then every
// memory cluster's bytes in order.
//
// Rules:
// - dumpconf runs in process context (start-up, swap control); cpu_dump_memory runs at the
//   clock level on the way down and uses only the device's polled dump routine.
#pragma once

#include <cstdint>

#include "core/types.h"

constexpr uint32_t DUMP_MAGIC = 0xca8f8604u;
constexpr uint32_t DUMP_HEADER_WORD = 504;    // the header's bytes after the magic and itself

extern daddr_t dump_offset;                   // first block of the dump; 0 none
extern int dump_size;                         // pages the dump holds; 0 none
extern vaddr_t dump_space;                    // one kernel page the writer maps memory at

// Places the dump at the end of the dump partition, or makes dump_size 0 when it does not
// fit. Panics "dumpconf: bad dumpdev=0x%x" for a major beyond the block switch.
void dumpconf();
// Writes the dump and prints how it went; never fails the caller.
void cpu_dump_memory();
// Builds the header block into 512 bytes; 0, or 22 when the clusters do not fit in it.
[[nodiscard]] int cpu_dump_header(uint8_t* block);
// Blocks the header takes: 1, or -1 when the clusters do not fit in one block.
int cpu_dump_header_blocks();
// Pages of memory the dump holds.
int cpu_dump_page_count();
// Takes the page at va for dump_space; returns the next free address.
vaddr_t reserve_dump_page(vaddr_t va);
