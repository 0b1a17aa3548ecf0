"""Boot test of FFS images whose sizes lie, typed at the console of the production kernel. The
disk holds a 16 MiB image built on the host and is labelled in the guest with partition a
its first half: mounted read-write or read-only, partition a is refused (the file system's
last fragment lies past the partition's end, where reads give an end of file or a short
transfer without an error) and fsck cannot check it; the whole-disk partition mounts and
checks clean. One file's inode says 2**32 + 6 bytes, its data blocks what the image has and
holes beyond: read-only and read-write mounts read it at the same rate, a read from just
before 2**32 gets exactly the bytes up to its end, one past it nothing; the read-write mount's
access-time update leaves the size whole on the disk. Blocks an inode places at the disk's end
or across it (the disk's reads there move nothing, or less than asked, without an error) read
as what the disk has and zeroes, never as what the pages held before."""
import os
import re
import struct
import subprocess
import tempfile
import time
import unittest

from harness import BUILD, Machine
from shell import PROMPT, Console

MIB = 1 << 20
DISK_BYTES = 16 * MIB
SECTORS = DISK_BYTES // 512
BIG_SIZE = (1 << 32) + 6
LABEL_TEXT = ['bytes/sector: 512', 'sectors/track: 63', 'tracks/cylinder: 16', 'cylinders: 32',
              'total sectors: %d' % SECTORS, 'a: %d 0 ffs' % (SECTORS // 2),
              'd: %d 0 unused' % SECTORS]


def sb_field(image, offset):
    return struct.unpack_from('<i', image, 8192 + offset)[0]


def inode_offset(image, ino):
    """The byte offset of inode ino in the image."""
    fsize, ipg, fpg, iblkno = (sb_field(image, o) for o in (52, 184, 188, 16))
    cgoffset, cgmask, inopb, frag = (sb_field(image, o) for o in (24, 28, 120, 56))
    cg, index = divmod(ino, ipg)
    start = cg * fpg + cgoffset * (cg & ~cgmask)
    return (start + iblkno + index // inopb * frag) * fsize + (index % inopb) * 128


def lookup(image, name):
    """The inode number of a name in the root directory (of one fragment or block)."""
    root = inode_offset(image, 2)
    size, = struct.unpack_from('<Q', image, root + 8)
    block, = struct.unpack_from('<i', image, root + 40)
    start = block * sb_field(image, 52)
    data, at = image[start:start + size], 0
    while at < len(data):
        ino, reclen, _, namlen = struct.unpack_from('<IHBB', data, at)
        if data[at + 8:at + 8 + namlen] == name.encode():
            return ino
        at += reclen
    raise KeyError(name)


def build_disk(directory):
    """The disk image: a 16 MiB file system of a file filling the first half and running past
    it, a small file, and one whose inode is made to say BIG_SIZE bytes. Returns its path and
    the big file's inode offset."""
    files = (('filler', bytes(range(256)) * (32768 - 64)), ('small', b'kept in the first half\n'),
             ('big', bytes((i * 7) & 0xff for i in range(200000))))
    lines = []
    for name, data in files:
        path = os.path.join(directory, name)
        with open(path, 'wb') as f:
            f.write(data)
        lines.append('file /%s 0644 0 0 %s' % (name, path))
    manifest = os.path.join(directory, 'disk.manifest')
    with open(manifest, 'w') as f:
        f.write('\n'.join(lines) + '\n')
    disk = os.path.join(directory, 'disk.img')
    subprocess.run([os.path.join(BUILD, 'tools', 'ffsimage'), '-s', str(DISK_BYTES), manifest, disk],
                   check=True, capture_output=True, timeout=60)
    with open(disk, 'rb') as f:
        image = bytearray(f.read())
    assert len(image) == DISK_BYTES and sb_field(image, 36) * sb_field(image, 52) == DISK_BYTES
    big = inode_offset(image, lookup(image, 'big'))
    struct.pack_into('<Q', image, big + 8, BIG_SIZE)
    with open(disk, 'wb') as f:
        f.write(image)
    return disk, big


class FfsHostileSizesTest(unittest.TestCase):
    def test_a_file_system_larger_than_its_partition_and_a_file_beyond_4_gib(self):
        with tempfile.TemporaryDirectory() as d:
            disk, big = build_disk(d)
            with open(disk, 'rb') as f:
                f.seek(big + 16)
                atime_before = struct.unpack('<i', f.read(4))[0]
            args = ['-drive', 'file=%s,format=raw,if=ide,index=0' % disk]
            with Machine(kernel='mirast', args=args, limit=240) as m:
                m.wait_screen(PROMPT)
                c = Console(m)
                for i, line in enumerate(LABEL_TEXT):
                    c.run("echo '%s' %s /tmp/label" % (line, '>' if i == 0 else '>>'))
                status, screen = c.run('disklabel -R wd0 /tmp/label && mkdir /tmp/m')
                self.assertEqual(status, 0, screen)

                # Partition a holds half the file system: no mount of it, read-only or not.
                for flags in ('-r ', ''):
                    status, screen = c.run('mount %s/dev/wd0a /tmp/m' % flags)
                    self.assertNotEqual(status, 0, screen)
                    self.assertIn('Invalid argument', screen)
                self.assertEqual(m.msgbuf().count("ffs_mountfs: the file system's last fragment (%d) cannot be read"
                                                  % (SECTORS - 1)), 2, m.msgbuf()[-2000:])
                status, screen = c.run('ls /tmp/m')
                self.assertEqual(status, 0, screen)
                self.assertNotIn('filler', screen, 'nothing mounted')
                status, screen = c.run('fsck -n /dev/rwd0a')
                self.assertEqual(status, 8, screen)
                self.assertIn('/dev/rwd0a: image is %d bytes, the file system %d\n/dev/rwd0a: cannot be checked'
                              % (DISK_BYTES // 2, DISK_BYTES), screen)
                status, screen = c.run('fsck -n /dev/rwd0d')
                self.assertEqual(status, 0, screen)
                self.assertIn('\n/dev/rwd0d: clean\n', screen)

                # The file of 2**32 + 6 bytes, on the whole disk read-only and then read-write.
                seconds = {}
                for flags in ('-r ', ''):
                    status, screen = c.run('mount %s/dev/wd0d /tmp/m && cat /tmp/m/small' % flags)
                    self.assertEqual(status, 0, screen)
                    self.assertIn('\nkept in the first half\n', screen)
                    start = time.monotonic()
                    status, screen = c.run('dd if=/tmp/m/big of=/dev/null bs=64k count=2048')
                    seconds[flags] = time.monotonic() - start
                    self.assertEqual(status, 0, screen)
                    self.assertIn('\n%d bytes transferred\n' % (128 * MIB), screen)
                    for skip, moved in ((65535, 65542), (65536, 6), (65537, 0), (131072, 0)):
                        status, screen = c.run('dd if=/tmp/m/big of=/dev/null bs=64k skip=%d' % skip)
                        self.assertEqual(status, 0, screen)
                        self.assertRegex(screen, r'\n%d bytes transferred\nstatus%d 0' % (moved, c.n))
                    status, screen = c.run('umount /tmp/m')
                    self.assertEqual(status, 0, screen)
                # Both times include typing the command and waiting for its status line.
                self.assertLess(seconds[''], 2 * seconds['-r '] + 5, seconds)
                status, screen = c.run('fsck -n /dev/rwd0d')
                self.assertEqual(status, 0, screen)
                self.assertIn('\n/dev/rwd0d: clean\n', screen)
            with open(disk, 'rb') as f:
                f.seek(big + 8)
                size, atime = struct.unpack('<Qi', f.read(12))
            self.assertNotEqual(atime, atime_before, 'the inode was written back')
            self.assertEqual(size, BIG_SIZE, 'the size written back whole')

    def test_blocks_at_and_across_the_disks_end_read_as_zeroes(self):
        with tempfile.TemporaryDirectory() as d:
            disk, _ = build_disk(d)
            with open(disk, 'rb') as f:
                image = bytearray(f.read())
            # filler's first block begins at the disk's end; small's only block 1 KiB before it.
            tail = bytes((i * 13 + 5) & 0xff or 1 for i in range(1024))
            image[DISK_BYTES - 1024:] = tail
            at = inode_offset(image, lookup(image, 'filler'))
            struct.pack_into('<i', image, at + 40, SECTORS)
            at = inode_offset(image, lookup(image, 'small'))
            struct.pack_into('<Q', image, at + 8, 4096)
            struct.pack_into('<i', image, at + 40, SECTORS - 2)
            with open(disk, 'wb') as f:
                f.write(image)
            args = ['-drive', 'file=%s,format=raw,if=ide,index=0' % disk]
            with Machine(kernel='mirast', args=args, limit=180) as m:
                m.wait_screen(PROMPT)
                c = Console(m)
                status, screen = c.run('mkdir /tmp/m && mount -r /dev/wd0d /tmp/m && '
                                       'dd if=/tmp/m/filler of=/tmp/at bs=4k count=1 && '
                                       'dd if=/tmp/m/small of=/tmp/across bs=4k count=1 && umount /tmp/m')
                self.assertEqual(status, 0, screen)
                self.assertEqual(screen.count('\n4096 bytes transferred\n'), 2, screen)
                # Into the disk's boot area, which the file system does not use, for the host.
                status, screen = c.run('dd if=/tmp/at of=/dev/rwd0d bs=4k && dd if=/tmp/across of=/dev/rwd0d bs=4k seek=1')
                self.assertEqual(status, 0, screen)
            with open(disk, 'rb') as f:
                got = f.read(8192)
            self.assertEqual(got[:4096], bytes(4096), 'a block at the end reads as zeroes')
            self.assertEqual(got[4096:5120], tail, 'a block across the end: what the disk has')
            self.assertEqual(got[5120:], bytes(3072), 'and zeroes after it')


if __name__ == '__main__':
    unittest.main()
