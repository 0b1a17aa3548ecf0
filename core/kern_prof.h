// Profiling: the system call that registers a process's sample buffer, and the routines the
// statistics clock and the way back to user mode count ticks with.
#pragma once

#include <cstdint>

struct proc;

struct sys_profil_args {                   // 16 bytes
    uint32_t samples;                      // user address of the 16-bit counters
    uint32_t size;                         // bytes
    uint32_t offset;                       // the pc the first counter covers
    uint32_t scale;                        // 16.16 fraction; 0x10000: one byte per byte of text
};
// 22 for a scale above 0x10000; scale 0 stops profiling.
int sys_profil(proc* p, const sys_profil_args* uap, int32_t* retval);
// Clock level: counts one tick at pc, or owes it when the counter is not resident.
void prof_add_pc_intr(proc* p, uint32_t pc);
// Process context: adds `ticks` at pc; a buffer that cannot be read or written ends
// profiling.
void prof_add_pc_task(proc* p, uint32_t pc, uint32_t ticks);
