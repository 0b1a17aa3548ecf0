"""Boot tests of the main job onto a USB disk: with an e1000 on the emulator's user network
and the emulator's usb-storage disk on root port 1 of a UHCI and of an OHCI controller,
getimage fetches an image from pyftpdlib on the host and writes it through /dev/rsd0d, and
putimage reads the disk back and stores it on the server under a new name; the host compares
the disk file and the stored file with the image."""
import hashlib
import os
import tempfile
import unittest

import ftp_servers
from harness import Machine
from shell import PROMPT, Console

# Small: UHCI moves about a megabyte a second.
IMAGE_BYTES = 4 << 20


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def usb_disk_args(controller, disk):
    return ['-nic', 'none', '-netdev', 'user,id=n0', '-device', 'e1000,netdev=n0', '-device', controller,
            '-drive', 'if=none,id=u,file=%s,format=raw' % disk, '-device', 'usb-storage,drive=u,port=1']


@unittest.skipUnless(ftp_servers.have_pyftpdlib(), 'no python3-pyftpdlib')
class UmassImageTest(unittest.TestCase):
    def test_image_onto_the_usb_disk_and_back(self):
        for controller in ('piix3-usb-uhci', 'pci-ohci'):
            with self.subTest(controller=controller), tempfile.TemporaryDirectory(prefix='mirast-umass-') as d:
                image = os.urandom(IMAGE_BYTES)
                root = os.path.join(d, 'root')
                os.makedirs(root)
                with open(os.path.join(root, 'image'), 'wb') as f:
                    f.write(image)
                disk = os.path.join(d, 'disk.img')
                with open(disk, 'wb') as f:
                    f.write(bytes([0xa5]) * IMAGE_BYTES)
                with ftp_servers.Pyftpdlib(d, root) as server:
                    base = 'ftp://10.0.2.2:%d/' % server.port
                    with Machine(kernel='mirast', args=usb_disk_args(controller, disk), limit=600) as m:
                        m.wait_screen(r'^rc: \w+\d+ 10\.0\.2\.15 netmask 255\.255\.255\.0$')
                        m.wait_screen(PROMPT)
                        text = m.msgbuf()
                        self.assertIn('umass0: using SCSI over Bulk-Only\n', text)
                        self.assertRegex(text, r'(?m)^sd0: 4096 KB, .*512 bytes/sect x 8192 sectors$')
                        c = Console(m)
                        status, screen = c.run('getimage %simage /dev/rsd0d' % base)
                        self.assertEqual(status, 0, screen)
                        self.assertIn('getimage: done', screen)
                        self.assertRegex(screen, r'ftp: %d of %d bytes \(100%%\)' % (IMAGE_BYTES, IMAGE_BYTES))
                        with open(disk, 'rb') as f:
                            self.assertEqual(sha256(f.read()), sha256(image), 'the disk holds the image')
                        status, screen = c.run('putimage /dev/rsd0d %sstored' % base)
                        self.assertEqual(status, 0, screen)
                        self.assertIn('putimage: done', screen)
                        self.assertIn('ftp: %d bytes sent' % IMAGE_BYTES, screen)
                        text = m.msgbuf()
                        for word in ('Invalid CSW', 'BBB reset', 'Phase Error', 'panic'):
                            self.assertNotIn(word, text)
                    with open(os.path.join(root, 'stored'), 'rb') as f:
                        self.assertEqual(sha256(f.read()), sha256(image), 'the server holds the disk')


if __name__ == '__main__':
    unittest.main()
