"""Boot tests of the disk tools on an IDE disk, typed at the console of the production kernel:
disklabel shows the driver's label and the disk's size, writes a label to a blank disk and
then one from a text description (the host finds it sealed in sector 1), dd moves exact
byte counts to and from the raw devices, stopping at a partition's end with the count
written, newfs makes a file system the kernel mounts (the host's image checker accepts
it), and fsck finds it clean before and after the kernel writes to it."""
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from harness import BUILD, Machine, raw_disk
from shell import PROMPT, Console, check_new_file_system

SECTORS = 16384                            # an 8 MiB disk
DISK_BYTES = SECTORS * 512


LABEL_TEXT = ['bytes/sector: 512', 'sectors/track: 63', 'tracks/cylinder: 16', 'cylinders: 16',
              'total sectors: %d' % SECTORS, 'a: %d 0 ffs' % (SECTORS // 2),
              'd: %d 0 unused' % SECTORS]


def label_valid(sector):
    """Whether a sealed label lies at the start of the sector; its field values."""
    magic, = struct.unpack_from('<I', sector, 0)
    magic2, = struct.unpack_from('<I', sector, 132)
    npart, = struct.unpack_from('<H', sector, 138)
    x = 0
    for i in range(0, 148 + 16 * npart, 2):
        x ^= struct.unpack_from('<H', sector, i)[0]
    return magic == magic2 == 0x82564557 and x == 0


class DiskToolsTest(unittest.TestCase):
    def test_disklabel_dd_and_newfs_on_an_ide_disk(self):
        with open(os.path.join(BUILD, 'user', 'rescue', 'rescue'), 'rb') as f:
            program = f.read()
        with tempfile.TemporaryDirectory() as d:
            image, args = raw_disk(d, SECTORS)
            with Machine(kernel='mirast', args=args, limit=400) as m:
                m.wait_screen(PROMPT)
                c = Console(m)
                status, screen = c.run('disklabel -s wd0')
                self.assertEqual(status, 0, screen)
                self.assertRegex(screen, r'(?m)^%d\nstatus%d 0$' % (DISK_BYTES, c.n))
                status, screen = c.run('disklabel -r wd0')
                self.assertEqual(status, 1, screen)
                self.assertIn('disklabel: /dev/rwd0d: no disk label\nstatus%d 1' % c.n, screen)
                status, screen = c.run('disklabel -w wd0')
                self.assertEqual(status, 0, screen)
                status, screen = c.run('disklabel -r wd0')
                self.assertEqual(status, 0, screen)
                self.assertRegex(screen, r'(?m)^  d: +%d +0 .*\n# no MBR partition table\n' % SECTORS)

                # The program's bytes at 1 MiB, padded to whole 64 KiB records.
                records = (len(program) + 65535) // 65536
                status, screen = c.run('dd if=/bin/sh of=/dev/rwd0d bs=64k seek=16 conv=sync')
                self.assertEqual(status, 0, screen)
                self.assertIn('\n%d bytes transferred\n' % (records * 65536), screen)
                # The last MiB of the whole disk, exactly.
                status, screen = c.run('dd if=/dev/rwd0d of=/dev/null bs=1m skip=7 count=1')
                self.assertEqual(status, 0, screen)
                self.assertIn('1+0 records in\n1+0 records out\n1048576 bytes transferred\n', screen)

                # A label from a text description: partition a, the first half of the disk.
                for i, line in enumerate(LABEL_TEXT):
                    c.run("echo '%s' %s /tmp/label" % (line, '>' if i == 0 else '>>'))
                status, screen = c.run('disklabel -R wd0 /tmp/label')
                self.assertEqual(status, 0, screen)
                status, screen = c.run('disklabel -s /dev/rwd0a')
                self.assertRegex(screen, r'(?m)^%d\nstatus%d 0$' % (DISK_BYTES // 2, c.n))
                # A read at the end of partition a is its end of file; a write running off its
                # end writes and counts what fits.
                status, screen = c.run('dd if=/dev/rwd0a of=/dev/null bs=64k skip=63')
                self.assertEqual(status, 0, screen)
                self.assertIn('1+0 records in\n1+0 records out\n65536 bytes transferred\n', screen)
                # (The source is the program's copy at 1 MiB: whole records, and bytes to find.)
                status, screen = c.run('dd if=/dev/rwd0d of=/dev/rwd0a bs=64k skip=16 seek=63 count=3')
                self.assertEqual(status, 1, screen)
                self.assertIn('No space left on device\n2+0 records in\n1+0 records out\n'
                              '65536 bytes transferred\n', screen)
                # A file system on partition a that the kernel mounts, writes and reads.
                check_new_file_system(self, c, 'wd0', DISK_BYTES // 2, 1024)
                m.type_text('sync\n')
                m.wait_screen(PROMPT)
            with open(image, 'rb') as f:
                disk = f.read()
        self.assertTrue(label_valid(disk[512:1024]), 'a sealed label in sector 1')
        start = 1 << 20
        self.assertEqual(disk[start:start + len(program)], program)
        self.assertEqual(disk[start + len(program):start + records * 65536],
                         bytes(records * 65536 - len(program)))
        half = DISK_BYTES // 2
        self.assertEqual(disk[half - 65536:half], program[:65536])
        self.assertEqual(disk[half:half + 65536], bytes(65536), 'nothing written past partition a')
        size_a, offset_a = struct.unpack_from('<II', disk, 512 + 148)
        checker = os.path.join(BUILD, 'tools', 'ffscheck')
        fs_image = os.path.join(tempfile.mkdtemp(prefix='mirast-newfs-'), 'a.img')
        with open(fs_image, 'wb') as f:
            f.write(disk[:half])
        result = subprocess.run([checker, '-s', str(half), fs_image], capture_output=True, text=True)
        shutil.rmtree(os.path.dirname(fs_image))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual((size_a, offset_a), (SECTORS // 2, 0))
        self.assertEqual(len(disk), DISK_BYTES)


if __name__ == '__main__':
    unittest.main()
