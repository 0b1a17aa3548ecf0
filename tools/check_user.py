#!/usr/bin/env python3
"""Post-link check of a user program: refuses an image the kernel's program loader would not
run. It must be a static 32-bit little-endian i386 executable with at most two loadable
segments, no interpreter and no dynamic section, page-congruent loadable segments, its entry
inside a loadable segment, and a note segment whose first note is the OS-identification note
(name "Mirast" with its zero byte, a 4-byte description, type 1)."""
import struct
import sys

PT_LOAD, PT_DYNAMIC, PT_INTERP, PT_NOTE = 1, 2, 3, 4


def check(data):
    """Returns a list of problems (empty when the image is acceptable)."""
    if len(data) < 52 or data[:4] != b"\x7fELF":
        return ["not an ELF file"]
    problems = []
    if data[4] != 1 or data[5] != 1:
        problems.append("not 32-bit little-endian")
    e_type, e_machine = struct.unpack_from("<HH", data, 16)
    e_entry, e_phoff = struct.unpack_from("<II", data, 24)
    e_phentsize, e_phnum = struct.unpack_from("<HH", data, 42)
    if e_type != 2:
        problems.append("type %d, not an executable" % e_type)
    if e_machine != 3:
        problems.append("machine %d, not i386" % e_machine)
    if e_phentsize != 32 or e_phoff + 32 * e_phnum > len(data):
        return problems + ["bad program-header table"]
    loads, note_ok, entry_ok = 0, False, False
    for i in range(e_phnum):
        p_type, off, vaddr, _, filesz, memsz, _, align = struct.unpack_from(
            "<8I", data, e_phoff + 32 * i)
        if p_type == PT_LOAD:
            loads += 1
            if align >= 4096 and (vaddr - off) % 4096 != 0:
                problems.append("loadable segment %d not page-congruent" % i)
            if vaddr <= e_entry < vaddr + memsz:
                entry_ok = True
        elif p_type in (PT_INTERP, PT_DYNAMIC):
            problems.append("dynamic linking (segment type %d)" % p_type)
        elif p_type == PT_NOTE and 18 < filesz <= 1024 and off + filesz <= len(data):
            namesz, descsz, ntype = struct.unpack_from("<III", data, off)
            if (namesz, descsz, ntype) == (7, 4, 1) and data[off + 12:off + 19] == b"Mirast\0":
                note_ok = True
    if loads == 0 or loads > 2:
        problems.append("%d loadable segments (one or two wanted)" % loads)
    if not entry_ok:
        problems.append("entry point outside the loadable segments")
    if not note_ok:
        problems.append("no OS-identification note")
    return problems


def main():
    status = 0
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            problems = check(f.read())
        for p in problems:
            print("check_user: %s: %s" % (path, p), file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
