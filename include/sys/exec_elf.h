// The parts of the ELF32 format the system reads and writes: the file header, program
// headers, note headers and the auxiliary-vector types. Shared by the kernel (program loading,
// core files), the stand-in loader and user programs.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t EM_386 = 3;
enum : uint32_t { PT_LOAD = 1, PT_INTERP = 3, PT_NOTE = 4, PT_PHDR = 6 };
enum : uint32_t { PF_X = 1, PF_W = 2, PF_R = 4 };
enum : uint16_t { ET_EXEC = 2, ET_DYN = 3, ET_CORE = 4 };
enum : uint32_t {
    AT_NULL = 0, AT_PHDR = 3, AT_PHENT = 4, AT_PHNUM = 5, AT_PAGESZ = 6, AT_BASE = 7,
    AT_FLAGS = 8, AT_ENTRY = 9,
};

struct elf32_ehdr {                        // 52 bytes, the file's layout
    uint8_t e_ident[16];
    uint16_t e_type;
    uint16_t e_machine;
    uint32_t e_version;
    uint32_t e_entry;
    uint32_t e_phoff;
    uint32_t e_shoff;
    uint32_t e_flags;
    uint16_t e_ehsize;
    uint16_t e_phentsize;
    uint16_t e_phnum;
    uint16_t e_shentsize;
    uint16_t e_shnum;
    uint16_t e_shstrndx;
};
static_assert(sizeof(elf32_ehdr) == 52 && offsetof(elf32_ehdr, e_phnum) == 44);

struct elf32_phdr {                        // 32 bytes, the file's layout
    uint32_t p_type;
    uint32_t p_offset;
    uint32_t p_vaddr;
    uint32_t p_paddr;
    uint32_t p_filesz;
    uint32_t p_memsz;
    uint32_t p_flags;
    uint32_t p_align;
};
static_assert(sizeof(elf32_phdr) == 32 && offsetof(elf32_phdr, p_align) == 28);

struct elf32_nhdr {
    uint32_t n_namesz;
    uint32_t n_descsz;
    uint32_t n_type;
};
