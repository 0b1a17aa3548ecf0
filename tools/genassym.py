#!/usr/bin/env python3
"""Writes the assembly constants header from the object of arch/i386/assym.cc.

Each ASSYM marker left the text "@assym NAME value\\n" in the object's .assym section; the value is
the constant as a signed 32-bit number. The header gets one #define per marker, in hex.
Usage: genassym.py assym.o assym.h
"""
import re
import sys

MARKER = re.compile(rb'@assym ([A-Z][A-Z0-9_]*) (-?\d+)\n')


def main():
    obj, out = sys.argv[1], sys.argv[2]
    data = open(obj, 'rb').read()
    names = {}
    for m in MARKER.finditer(data):
        name, value = m.group(1).decode(), int(m.group(2)) & 0xffffffff
        if names.get(name, value) != value:
            sys.exit('genassym: %s given twice' % name)
        names[name] = value
    if not names:
        sys.exit('genassym: no markers in %s' % obj)
    lines = ['/* Generated from arch/i386/assym.cc by tools/genassym.py: do not edit. */',
             '#pragma once']
    lines += ['#define %-24s 0x%x' % (n, v) for n, v in names.items()]
    text = '\n'.join(lines) + '\n'
    try:
        if open(out).read() == text:
            return                         # unchanged: the .S objects need not rebuild
    except OSError:
        pass
    with open(out, 'w') as f:
        f.write(text)


if __name__ == '__main__':
    main()
