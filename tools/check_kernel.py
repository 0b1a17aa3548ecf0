#!/usr/bin/env python3
"""Post-link checks of a kernel image.

The entry must be the first byte of the lowest loadable segment, loaded at physical 0x100000;
the image must carry no constructor tables (nothing would run them) and no soft-float helper
symbols (stray floating point turned into library calls)."""
import re
import struct
import sys

SOFT_FLOAT = re.compile(r'^__(add|sub|mul|div|neg|cmp|unord|eq|ne|lt|le|gt|ge)(s|d|x|t)f[23]$'
                        r'|^__(float|fix|fixuns)\w*(sf|df|xf|tf)\w*$|^__(extend|trunc)\w*f2$')


def fail(msg):
    sys.stderr.write(f"check_kernel: {sys.argv[1]}: {msg}\n")
    sys.exit(1)


def main():
    data = open(sys.argv[1], 'rb').read()
    if data[:4] != b'\x7fELF' or data[4] != 1:
        fail("not an ELF32 file")
    (e_type, e_machine, _, e_entry, e_phoff, e_shoff, _, _, e_phentsize, e_phnum,
     e_shentsize, e_shnum, e_shstrndx) = struct.unpack_from('<HHIIIIIHHHHHH', data, 16)
    loads = []
    for i in range(e_phnum):
        p_type, p_off, p_vaddr, p_paddr, p_filesz, p_memsz, _, _ = struct.unpack_from(
            '<8I', data, e_phoff + i * e_phentsize)
        if p_type == 1 and p_memsz:
            loads.append((p_paddr, p_vaddr))
    if not loads:
        fail("no loadable segment")
    paddr, vaddr = min(loads)
    if paddr != 0x100000 or vaddr != 0xc0100000:
        fail(f"first segment at {paddr:#x}/{vaddr:#x}, want 0x100000/0xc0100000")
    if e_entry != vaddr:
        fail(f"entry {e_entry:#x} is not the first byte {vaddr:#x}")
    sections = []
    for i in range(e_shnum):
        sections.append(struct.unpack_from('<10I', data, e_shoff + i * e_shentsize))
    strtab = sections[e_shstrndx]

    def name_at(tab, off):
        start = tab[4] + off
        return data[start:data.index(b'\0', start)].decode()

    for s in sections:
        name = name_at(strtab, s[0])
        if name in ('.init_array', '.ctors', '.fini_array', '.dtors') and s[5]:
            fail(f"image has {name}: a global constructor or destructor slipped in")
    for s in sections:
        if s[1] != 2:                                   # SHT_SYMTAB
            continue
        symstr = sections[s[6]]
        for off in range(s[4], s[4] + s[5], 16):
            st_name, _, _, _, _, st_shndx = struct.unpack_from('<IIIBBH', data, off)
            name = name_at(symstr, st_name)
            if SOFT_FLOAT.match(name):
                fail(f"soft-float helper {name} linked in: floating point in kernel code")


if __name__ == '__main__':
    main()
