"""Boot tests of the Am53c974 SCSI adapter (pcscp over the 53C9x core) as the emulator offers
it, as the plain chip (am53c974) and as Tekram's DC-390 board (dc390), each with a 64 MiB disk
at target 0, a CD (an ISO image) at target 2 and the other targets empty, on the production
kernel with the test image's programs: the attach lines, the disk's line and geometry, the CD
left unconfigured (CD drives attach on ATAPI only), every target probed without a stall; the
whole disk written with the disk pattern from an unaligned buffer and read back through
/dev/rsd0d, with the end of the raw disk; and the main job through it: getimage of a 32 MiB
image to /dev/rsd0d and putimage of the disk to a new name, the host comparing sha256 of the
image, the disk and the upload."""
import array
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import ftp_servers
from harness import Machine, kernel_with_image, wd_pattern_sha256
from shell import PROMPT, Console

DEVICES = ('am53c974', 'dc390')
DISK_BYTES = 64 << 20
IMAGE_BYTES = 32 << 20
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'rootimage')
# What a command that went wrong on the bus prints.
BUS_FAULTS = ('timed out', 'resetting', 'SCSI bus reset', 'DMA error', 'illegal command', 'unexpected',
              'rejected', 'not completed')


def scsi_args(device, disk, iso):
    """The adapter with the disk at target 0 and the CD at target 2, and a network card."""
    return ['-nic', 'none', '-netdev', 'user,id=n0', '-device', 'e1000,mitigation=off,netdev=n0',
            '-device', '%s,id=scsi0' % device,
            '-drive', 'file=%s,format=raw,if=none,id=hd0' % disk,
            '-device', 'scsi-hd,drive=hd0,bus=scsi0.0,scsi-id=0,lun=0',
            '-drive', 'file=%s,format=raw,if=none,media=cdrom,id=cd0' % iso,
            '-device', 'scsi-cd,drive=cd0,bus=scsi0.0,scsi-id=2,lun=0']


def sha256(data):
    return hashlib.sha256(data).hexdigest()


@unittest.skipUnless(shutil.which('xorriso'), 'no xorriso')
@unittest.skipUnless(ftp_servers.have_pyftpdlib(), 'no python3-pyftpdlib')
class PcscpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix='mirast-pcscp-')
        cls.kernel = kernel_with_image(cls.dir, rc=os.path.join(SOURCE, 'etc', 'rc'), kernel='mirast')
        tree = os.path.join(cls.dir, 'cdtree')
        os.makedirs(tree)
        with open(os.path.join(tree, 'readme.txt'), 'w') as f:
            f.write('a CD at target 2\n')
        cls.iso = os.path.join(cls.dir, 'cd.iso')
        subprocess.run(['xorriso', '-as', 'mkisofs', '-V', 'MIRAST', '-o', cls.iso, tree],
                       check=True, capture_output=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def assert_quiet(self, text):
        for word in BUS_FAULTS:
            self.assertNotIn(word, text)

    def check_attach(self, boot):
        self.assertRegex(boot, r'(?m)^pcscp0 at pci0 dev \d+ function 0$')
        self.assertRegex(boot, r'(?m)^pcscp0: interrupting at irq \d+$')
        self.assertIn('\npcscp0: AM53C974, 40MHz, SCSI ID 7\n', boot)
        self.assertIn('\nscsibus0 at pcscp0: 8 targets, 8 luns per target\n', boot)
        self.assertRegex(boot, r'(?m)^sd0 at scsibus0 target 0 lun 0: <QEMU, QEMU HARDDISK, [^>]*> '
                               r'SCSI\d 0/direct fixed$')
        self.assertIn('\nsd0: 65536 KB, 130 cyl, 16 head, 63 sec, 512 bytes/sect x 131072 sectors\n', boot)
        self.assertRegex(boot, r'(?m)^scsibus0 target 2 lun 0: <QEMU, QEMU CD-ROM, [^>]*> SCSI\d 5/cdrom '
                               r'removable not configured$')
        # The empty targets and luns answered at once: no other unit, no time-out.
        self.assertEqual(len(re.findall(r'(?m)^\S+ at scsibus0 |^scsibus0 target', boot)), 2, boot)
        self.assert_quiet(boot)

    def run_adapter(self, device):
        image = os.urandom(IMAGE_BYTES)
        with tempfile.TemporaryDirectory(prefix='mirast-pcscp-run-') as d:
            root = os.path.join(d, 'root')
            os.makedirs(root)
            with open(os.path.join(root, 'image'), 'wb') as f:
                f.write(image)
            disk = os.path.join(d, 'disk.img')
            with open(disk, 'wb') as f:
                f.truncate(DISK_BYTES)
            with ftp_servers.Pyftpdlib(d, root) as server, \
                    Machine(kernel=self.kernel, args=scsi_args(device, disk, self.iso), limit=900) as m:
                m.wait_screen(r'^rc: \w+0 10\.0\.2\.15 netmask 255\.255\.255\.0$')
                m.wait_screen(PROMPT)
                self.check_attach(m.msgbuf())
                c = Console(m)

                # The whole disk, from and into buffers at odd addresses, and its end.
                status, screen = c.run('/test/scsidisk /dev/rsd0d')
                self.assertEqual(status, 0, screen)
                self.assertIn('scsidisk: %d bytes written and read back' % DISK_BYTES, screen)
                self.assertIn('TEST scsidisk: all passed', screen)
                with open(disk, 'rb') as f:
                    self.assertEqual(sha256(f.read()), wd_pattern_sha256(DISK_BYTES), 'the disk holds the pattern')

                base = 'ftp://10.0.2.2:%d/' % server.port
                status, screen = c.run('getimage %simage /dev/rsd0d' % base)
                self.assertEqual(status, 0, screen)
                self.assertIn('getimage: done', screen)
                self.assertRegex(screen, r'ftp: %d of %d bytes \(100%%\)' % (IMAGE_BYTES, IMAGE_BYTES))
                with open(disk, 'rb') as f:
                    written = f.read()
                self.assertEqual(sha256(written[:IMAGE_BYTES]), sha256(image), 'the disk holds the image')
                status, screen = c.run('putimage /dev/rsd0d %sstored' % base)
                self.assertEqual(status, 0, screen)
                self.assertIn('putimage: done', screen)
                self.assertIn('ftp: %d bytes sent' % DISK_BYTES, screen)
                self.assert_quiet(m.msgbuf())
            with open(os.path.join(root, 'stored'), 'rb') as f:
                self.assertEqual(sha256(f.read()), sha256(written), 'the server holds the disk')
            self.assertEqual(sha256(written[IMAGE_BYTES:]), sha256(pattern_tail()), 'the rest kept the pattern')

    def test_both_boards(self):
        for device in DEVICES:
            with self.subTest(device):
                self.run_adapter(device)


def pattern_tail():
    """The disk pattern's bytes from IMAGE_BYTES to DISK_BYTES."""
    first = IMAGE_BYTES // 4
    words = array.array('I', ((i * 2654435761 + 0x9e3779b9) & 0xffffffff for i in range(first, DISK_BYTES // 4)))
    if sys.byteorder != 'little':
        words.byteswap()
    return words.tobytes()


if __name__ == '__main__':
    unittest.main()
