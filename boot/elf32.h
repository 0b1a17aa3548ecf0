// The parts of the ELF32 format the stand-in loader reads, under the loader's names.
#pragma once

#include "sys/exec_elf.h"

using Elf32_Ehdr = elf32_ehdr;
using Elf32_Phdr = elf32_phdr;
