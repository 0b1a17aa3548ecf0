// Test hooks of the stand-ins in core/proc_standin.cc (used until the VM
// system's stack region and the real allocators exist).
#pragma once

#include <cstdint>

#include "core/types.h"

struct proc;

// The stand-in VM stack region: its size in pages and the last protection change.
extern uint32_t standin_stack_pages;
struct standin_protect_call { vaddr_t start; vsize_t size; int prot; int calls; };
extern standin_protect_call standin_last_protect;
