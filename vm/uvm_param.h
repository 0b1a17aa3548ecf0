// Constants shared by every part of the VM system: protections, inheritance, advice and the
// kernel's address range.
#pragma once

#include <cstdint>

#include "core/param.h"
#include "core/types.h"

// Protection bits.
enum : int {
    VM_PROT_NONE = 0x0, VM_PROT_READ = 0x1, VM_PROT_WRITE = 0x2, VM_PROT_EXECUTE = 0x4,
    VM_PROT_ALL = 0x7,
};
// Inheritance and paging advice.
enum : uint32_t { UVM_INH_SHARE = 0, UVM_INH_COPY = 1, UVM_INH_NONE = 2 };
enum : uint32_t { UVM_ADV_NORMAL = 0, UVM_ADV_RANDOM = 1, UVM_ADV_SEQUENTIAL = 2 };

constexpr vaddr_t VM_MIN_KERNEL_ADDRESS = KERNBASE;
constexpr vaddr_t VM_MAX_KERNEL_ADDRESS = 0xffc00000u;   // the alternate page-table window
constexpr vaddr_t VM_MAXUSER_ADDRESS = USER_SPACE_END;
constexpr vaddr_t VM_MAX_ADDRESS = 0xbfeff000u;          // user space plus its PTE window
constexpr uint32_t KERNEL_OBJECT_SIZE = 0x3fc00000u;     // bytes covered by the kernel object

constexpr uint32_t atop(uint32_t a) { return a >> PAGE_SHIFT; }
constexpr uint32_t ptoa(uint32_t p) { return p << PAGE_SHIFT; }
