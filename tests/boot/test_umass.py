"""Boot tests of USB mass storage: the emulator's usb-storage disk on root port 1 of a UHCI and
of an OHCI controller, and behind a hub, attaches as umass with a scsibus and sd0 on it; the whole disk is written
with the disk pattern and read back through /dev/rsd0d, and the host checks the image file."""
import os
import shutil
import tempfile
import unittest

from harness import Machine, kernel_with_image, wd_pattern_sha256
from shell import PROMPT, Console

import hashlib

# Small: UHCI moves about a megabyte a second.
DISK_BYTES = 2 << 20
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'rootimage')


def lines(*patterns):
    return r'\n'.join(patterns) + r'\n'


class UmassTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix='mirast-umass-')
        cls.kernel = kernel_with_image(cls.dir, rc=os.path.join(SOURCE, 'etc', 'rc'), kernel='mirast')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_usb_storage_disk_on_each_controller(self):
        cases = [('piix3-usb-uhci', 'uhub0', []), ('pci-ohci', 'uhub0', []),
                 ('piix3-usb-uhci', 'uhub1', ['-device', 'usb-hub,port=1'])]
        for hc, hub, extra in cases:
            with self.subTest(controller=hc, hub=hub), tempfile.TemporaryDirectory(prefix='mirast-umass-run-') as d:
                disk = os.path.join(d, 'disk.img')
                with open(disk, 'wb') as f:
                    f.truncate(DISK_BYTES)
                port = 'port=1.1' if extra else 'port=1'
                args = ['-nic', 'none', '-device', hc] + extra + [
                    '-drive', 'if=none,id=u,file=%s,format=raw' % disk, '-device', 'usb-storage,drive=u,' + port]
                with Machine(kernel=self.kernel, args=args, limit=600) as m:
                    m.wait_screen(PROMPT)
                    text = m.msgbuf()
                    self.assertRegex(text, lines(r'umass0 at %s port 1 configuration 1 interface 0' % hub,
                                                 r'umass0: .*',
                                                 r'umass0: using SCSI over Bulk-Only'))
                    self.assertIn('\nscsibus0 at umass0: 2 targets, 1 luns per target\n', text)
                    self.assertRegex(text, r'(?m)^sd0 at scsibus0 target 1 lun 0: <QEMU, QEMU HARDDISK, [^>]*> ')
                    self.assertRegex(text, r'(?m)^sd0: 2048 KB, .*512 bytes/sect x 4096 sectors$')
                    self.assertNotIn('Invalid CSW', text)
                    self.assertNotIn('panic', text)
                    c = Console(m)
                    status, screen = c.run('/test/scsidisk /dev/rsd0d')
                    self.assertEqual(status, 0, screen)
                    self.assertIn('scsidisk: %d bytes written and read back' % DISK_BYTES, screen)
                    self.assertIn('TEST scsidisk: all passed', screen)
                    self.assertNotIn('BBB reset', m.msgbuf())
                with open(disk, 'rb') as f:
                    self.assertEqual(hashlib.sha256(f.read()).hexdigest(), wd_pattern_sha256(DISK_BYTES),
                                     'the disk holds the pattern')


if __name__ == '__main__':
    unittest.main()
