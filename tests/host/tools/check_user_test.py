"""The post-link check of user programs: the built programs pass, and images the kernel would
refuse (no note, a note that is not first, three loadable segments, an interpreter) fail."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', '..', '..', 'tools'))
import check_user  # noqa: E402


def elf(phdrs, note=None, entry=0x08048100, machine=3, etype=2):
    """A minimal ELF32 image: the header, the program headers, then the note bytes."""
    phoff = 52
    data = bytearray(4096)
    data[:16] = b'\x7fELF\x01\x01\x01' + bytes(9)
    struct.pack_into('<HHIIIIIHHHHHH', data, 16, etype, machine, 1, entry, phoff, 0, 0, 52, 32,
                     len(phdrs), 0, 0, 0)
    for i, ph in enumerate(phdrs):
        struct.pack_into('<8I', data, phoff + 32 * i, *ph)
    if note is not None:
        data[1024:1024 + len(note)] = note
    return bytes(data)


GOOD_NOTE = struct.pack('<III', 7, 4, 1) + b'Mirast\0\0' + bytes(4)
TEXT = (1, 0, 0x08048000, 0x08048000, 4096, 4096, 5, 4096)
DATA = (1, 4096, 0x08049000, 0x08049000, 0, 8192, 6, 4096)
NOTE = (4, 1024, 0x08048400, 0x08048400, 24, 24, 4, 4)


class CheckUserTest(unittest.TestCase):
    def test_a_well_formed_program_passes(self):
        self.assertEqual(check_user.check(elf([TEXT, DATA, NOTE], GOOD_NOTE)), [])

    def test_refused_images(self):
        other_first = struct.pack('<III', 4, 16, 3) + b'GNU\0' + bytes(16) + GOOD_NOTE
        cases = {
            'no note': elf([TEXT, DATA]),
            'another note first': elf([TEXT, DATA, (4, 1024, 0, 0, 60, 60, 4, 4)], other_first),
            'wrong note name': elf([TEXT, DATA, NOTE], GOOD_NOTE.replace(b'Mirast', b'Other\0')),
            'three loadable segments': elf([TEXT, DATA, DATA, NOTE], GOOD_NOTE),
            'interpreter': elf([TEXT, DATA, NOTE, (3, 2000, 0, 0, 10, 10, 4, 1)], GOOD_NOTE),
            'entry outside': elf([TEXT, DATA, NOTE], GOOD_NOTE, entry=0x1000),
            'not i386': elf([TEXT, DATA, NOTE], GOOD_NOTE, machine=62),
            'shared object': elf([TEXT, DATA, NOTE], GOOD_NOTE, etype=3),
            'segment not page-congruent': elf([TEXT, (1, 4100, 0x08049000, 0, 0, 8, 6, 4096), NOTE],
                                              GOOD_NOTE),
            'not ELF': b'#!/bin/sh\n' + bytes(100),
        }
        for name, image in cases.items():
            self.assertNotEqual(check_user.check(image), [], name)

    def test_the_built_programs_pass(self):
        build = os.environ.get('MIRAST_BUILD')
        if not build:
            self.skipTest('MIRAST_BUILD not set')
        for prog in ('user/rescue/rescue', 'user/tests/t_exec', 'user/tests/t_pipe'):
            with open(os.path.join(build, prog), 'rb') as f:
                self.assertEqual(check_user.check(f.read()), [], prog)


if __name__ == '__main__':
    unittest.main()
