#!/usr/bin/env python3
"""Post-link checks of a kernel image.

The entry must be the first byte of the lowest loadable segment, loaded at physical 0x100000;
the image must carry no constructor tables (nothing would run them) and no soft-float helper
symbols (stray floating point turned into library calls).

With --standins LIST (the production image): the image's weak definitions must be exactly the
stand-ins LIST names (one name a line; '#' starts a comment; the rest of a line is free
text). A listed name that also has a strong definition fails the check: the real routine has
landed and the stand-in must go. That also catches a stand-in whose parameters differ from
the real routine's, which the link alone would keep silently (both names exist). Names are
compared without their parameter types, so only free functions and variables count; weak
references that stay undefined are not definitions and are ignored.

With --no-debug-checks (the production image): kernel_debug_checks, the definition that turns
debug_assert on, must not be linked in."""
import re
import struct
import sys

SOFT_FLOAT = re.compile(r'^__(add|sub|mul|div|neg|cmp|unord|eq|ne|lt|le|gt|ge)(s|d|x|t)f[23]$'
                        r'|^__(float|fix|fixuns)\w*(sf|df|xf|tf)\w*$|^__(extend|trunc)\w*f2$')


STB_GLOBAL, STB_WEAK = 1, 2
SHN_UNDEF = 0


def fail(msg):
    sys.stderr.write(f"check_kernel: {IMAGE}: {msg}\n")
    sys.exit(1)


def base_name(symbol):
    """The routine or variable name of a symbol with its parameter types dropped, or None for
    what cannot be a stand-in (members, namespaced names, template instances)."""
    if not symbol.startswith('_Z'):
        return symbol
    m = re.match(r'_Z(\d+)', symbol)
    if m is None:
        return None
    start = m.end()
    name = symbol[start:start + int(m.group(1))]
    if symbol[start + len(name):start + len(name) + 1] == 'I':
        return None
    return name


def read_standins(path):
    names = []
    for line in open(path):
        line = line.split('#', 1)[0].split()
        if line:
            names.append(line[0])
    return names


def standin_errors(listed, weak, strong):
    """Messages for every way the image's weak definitions (`weak`, base names) and strong
    definitions (`strong`) disagree with the `listed` stand-ins."""
    errors = []
    listed_set = set(listed)
    for name in listed:
        if name in strong:
            errors.append(f"stand-in {name} has a real definition now: delete the stand-in "
                          f"and its line in the stand-in list"
                          + (" (its signature differs from the real one's)" if name in weak else ""))
        elif name not in weak:
            errors.append(f"listed stand-in {name} is not in the image: delete its line")
    for name in sorted(weak - listed_set):
        errors.append(f"weak definition {name} is not a listed stand-in: list it, or make it "
                      f"a plain definition")
    return errors


def main():
    global IMAGE
    args = sys.argv[1:]
    standins = None
    no_debug_checks = False
    while len(args) > 1:
        if args[0] == '--standins' and len(args) > 2:
            standins, args = args[1], args[2:]
        elif args[0] == '--no-debug-checks':
            no_debug_checks, args = True, args[1:]
        else:
            break
    if len(args) != 1:
        sys.stderr.write("usage: check_kernel.py [--standins LIST] [--no-debug-checks] IMAGE\n")
        sys.exit(2)
    IMAGE = args[0]
    data = open(IMAGE, 'rb').read()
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
    weak, strong = set(), set()
    for s in sections:
        if s[1] != 2:                                   # SHT_SYMTAB
            continue
        symstr = sections[s[6]]
        for off in range(s[4], s[4] + s[5], 16):
            st_name, _, _, st_info, _, st_shndx = struct.unpack_from('<IIIBBH', data, off)
            name = name_at(symstr, st_name)
            if SOFT_FLOAT.match(name):
                fail(f"soft-float helper {name} linked in: floating point in kernel code")
            if no_debug_checks and name == 'kernel_debug_checks' and st_shndx != SHN_UNDEF:
                fail("kernel_debug_checks is defined: debugging checks would run in this image")
            base = base_name(name)
            if st_shndx == SHN_UNDEF or base is None:
                continue
            if st_info >> 4 == STB_WEAK:
                weak.add(base)
            elif st_info >> 4 == STB_GLOBAL:
                strong.add(base)
    if standins is not None:
        errors = standin_errors(read_standins(standins), weak, strong)
        if errors:
            fail("stand-ins disagree with " + standins + ":\n  " + "\n  ".join(errors))


IMAGE = None

if __name__ == '__main__':
    main()
