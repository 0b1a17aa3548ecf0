// The x87 floating-point unit: probe, attach, lazy state switching and error reporting.
//
// Rules:
// - CR0's task-switched bit is set whenever the running process does not own the unit; its
//   first FPU instruction then enters npxdna_func through the device-not-available vector.
// - Ownership changes only in the context of the process taking or giving up the unit;
//   npx_saving shields a save from the error interrupt.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/subr_autoconf.h"

struct proc;
struct trap_frame;

enum : int { NPX_NONE = 0, NPX_INTERRUPT = 1, NPX_EXCEPTION = 2, NPX_BROKEN = 3 };
constexpr int NPX_IRQ = 13;
constexpr uint16_t NPX_PORT = 0xf0, NPX_NPORTS = 16;

extern proc* npx_owner;
extern int npx_saving;
extern int npx_type;
extern int fpu_present;
extern "C" int (*npxdna_func)(proc* p);

int npxdna_handler(proc* p);               // FXSAVE form
int npxdna_s87_handler(proc* p);           // FNSAVE form
int npxdna_none(proc* p);
int npxdna_uninitialised(proc* p);

// How the unit reports numeric errors: one of NPX_*. Interrupts must be off or enabled;
// the flags are restored.
int npx_probe(int irq);
// The unit as an ISA device at ports 0xf0-0xff, line 13.
struct npx_softc {
    device sc_dev;
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
    int sc_type;                           // NPX_*
};
extern const cfattach npx_ca;
// Probes at the record's first line; on a find, the record holds the ports (and the line
// when errors come through it).
int npx_isa_match(device* parent, cfdata* cf, void* aux);
void npxattach(device* parent, device* self, void* aux);
void npxinit();
// The line-13 handler and the body of the vector-16 entry; the argument is the
// interrupted frame (the priority mask word, then the trap frame).
extern "C" int npxintr(void* frame);
void npx_save_state();
void npx_drop_state();
// Whether the pcb's save area holds the FXSAVE form (else the FNSAVE form: an FNSAVE unit's,
// or the emulator's when there is no unit).
bool npx_fxsave_form();
// The MXCSR bits the processor supports; FXRSTOR of an image with any other bit faults.
extern uint32_t npx_mxcsr_mask;
// x - (x / y) * y computed by the unit: not 0 on a Pentium with the division bug.
int fdiv_check(int x, int y);
