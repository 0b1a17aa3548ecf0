"""Boot test of a SCSI disk of 4096-byte sectors (on the dc390 board, the 53C9x core), typed at
the console of the production kernel: the disk attaches with its sector size; the main job
writes an image that ends inside a sector (the rest of that sector keeps the disk's bytes)
and reads the whole disk back to the server; disklabel gives the disk's and a partition's size
in bytes, writes the default label and one from a text description (the host finds it sealed
at byte 512); newfs makes a file system of 4096-byte fragments on partition a that the kernel
mounts, writes and reads, fsck finds it clean before and after, and the host's image checker
accepts it."""
import hashlib
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

import ftp_servers
from harness import BUILD, Machine
from shell import PROMPT, Console, check_new_file_system
from test_disk_tools import label_valid

SECTOR = 4096
SECTORS = 16384                            # a 64 MiB disk
DISK_BYTES = SECTORS * SECTOR
IMAGE_BYTES = (3 << 20) + 1234             # ends 1234 bytes into a sector
HALF = DISK_BYTES // 2
LABEL_TEXT = ['bytes/sector: %d' % SECTOR, 'sectors/track: 32', 'tracks/cylinder: 64', 'cylinders: 8',
              'total sectors: %d' % SECTORS, 'a: %d 0 ffs' % (HALF // 512), 'd: %d 0 unused' % (DISK_BYTES // 512)]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def fill(n):
    """The disk's bytes before the test writes any: no two sectors alike."""
    return b''.join(struct.pack('<I', i) * (SECTOR // 4) for i in range(n // SECTOR))


class Sector4096Test(unittest.TestCase):
    @unittest.skipUnless(ftp_servers.have_pyftpdlib(), 'no python3-pyftpdlib')
    def test_main_job_and_disk_tools_on_4096_byte_sectors(self):
        image = os.urandom(IMAGE_BYTES)
        before = fill(DISK_BYTES)
        with tempfile.TemporaryDirectory(prefix='mirast-4k-') as d:
            root = os.path.join(d, 'root')
            os.makedirs(root)
            with open(os.path.join(root, 'image'), 'wb') as f:
                f.write(image)
            disk = os.path.join(d, 'disk.img')
            with open(disk, 'wb') as f:
                f.write(before)
            args = ['-nic', 'none', '-netdev', 'user,id=n0', '-device', 'e1000,netdev=n0',
                    '-device', 'dc390,id=scsi0',
                    '-drive', 'file=%s,format=raw,if=none,id=hd0' % disk,
                    '-device', 'scsi-hd,drive=hd0,bus=scsi0.0,scsi-id=0,lun=0,'
                               'logical_block_size=%d,physical_block_size=%d' % (SECTOR, SECTOR)]
            with ftp_servers.Pyftpdlib(d, root) as server, \
                    Machine(kernel='mirast', args=args, limit=900) as m:
                m.wait_screen(r'^rc: \w+0 10\.0\.2\.15 netmask 255\.255\.255\.0$')
                m.wait_screen(PROMPT)
                self.assertIn('%d bytes/sect x %d sectors' % (SECTOR, SECTORS), m.msgbuf())
                c = Console(m)
                status, screen = c.run('disklabel -s sd0')
                self.assertEqual(status, 0, screen)
                self.assertRegex(screen, r'(?m)^%d\nstatus%d 0$' % (DISK_BYTES, c.n))

                # The main job: the image, its last sector's tail kept, then the whole disk back.
                base = 'ftp://10.0.2.2:%d/' % server.port
                status, screen = c.run('getimage %simage sd0' % base)
                self.assertEqual(status, 0, screen)
                self.assertIn('getimage: to /dev/rsd0d, %d bytes of room' % DISK_BYTES, screen)
                self.assertRegex(screen, r'ftp: %d of %d bytes \(100%%\)' % (IMAGE_BYTES, IMAGE_BYTES))
                self.assertIn('getimage: done', screen)
                with open(disk, 'rb') as f:
                    written = f.read()
                self.assertEqual(sha256(written[:IMAGE_BYTES]), sha256(image), 'the disk holds the image')
                self.assertEqual(written[IMAGE_BYTES:], before[IMAGE_BYTES:], 'the disk beyond it is kept')
                status, screen = c.run('putimage sd0 %sstored' % base)
                self.assertEqual(status, 0, screen)
                self.assertIn('ftp: %d bytes sent' % DISK_BYTES, screen)
                self.assertIn('putimage: done', screen)
                with open(os.path.join(root, 'stored'), 'rb') as f:
                    self.assertEqual(sha256(f.read()), sha256(written), 'the server holds the disk')

                # Labels: the driver's default, then partition a from a description.
                status, screen = c.run('disklabel -w sd0')
                self.assertEqual(status, 0, screen)
                status, screen = c.run('disklabel -r sd0')
                self.assertEqual(status, 0, screen)
                self.assertIn('bytes/sector: %d\n' % SECTOR, screen)
                self.assertRegex(screen, r'(?m)^  d: +%d +0 ' % (DISK_BYTES // 512))
                for i, line in enumerate(LABEL_TEXT):
                    c.run("echo '%s' %s /tmp/label" % (line, '>' if i == 0 else '>>'))
                status, screen = c.run('disklabel -R sd0 /tmp/label')
                self.assertEqual(status, 0, screen)
                status, screen = c.run('disklabel -s /dev/rsd0a')
                self.assertRegex(screen, r'(?m)^%d\nstatus%d 0$' % (HALF, c.n))

                # A file system on partition a, made, checked, mounted, written, checked again.
                check_new_file_system(self, c, 'sd0', HALF, SECTOR)
                m.type_text('sync\n')
                m.wait_screen(PROMPT)
            with open(disk, 'rb') as f:
                after = f.read()
        self.assertEqual(len(after), DISK_BYTES)
        self.assertTrue(label_valid(after[512:1024]), 'a sealed label at byte 512')
        size_a, offset_a = struct.unpack_from('<II', after, 512 + 148)
        self.assertEqual((size_a, offset_a), (HALF // 512, 0))
        self.assertEqual(after[HALF:], written[HALF:], 'nothing written past partition a')
        checker = os.path.join(BUILD, 'tools', 'ffscheck')
        fs_dir = tempfile.mkdtemp(prefix='mirast-4k-fs-')
        try:
            fs_image = os.path.join(fs_dir, 'a.img')
            with open(fs_image, 'wb') as f:
                f.write(after[:HALF])
            result = subprocess.run([checker, '-s', str(HALF), fs_image], capture_output=True, text=True)
        finally:
            shutil.rmtree(fs_dir)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == '__main__':
    unittest.main()
