"""Boot tests of the system's main job, end to end on the production kernel: the image
scripts typed at the console fetch a disk image from an FTP server on the host and write it to
an IDE disk, and read the disk back and store it on the server under a new name; the host
compares both with sha256. Each Ethernet driver and each server is covered: wm (e1000), rtk
(rtl8139), tlp (tulip), ne on ISA (ne2k_isa at 0x280) and le (pcnet, on a kernel without pcn's
rows) with pyftpdlib, fxp (i82559er), pcn (pcnet) and ne on PCI (ne2k_pci) with vsftpd, which
is the stricter about data-connection addresses.
Failures (a wrong password, a missing file, the server stopped in the middle of a transfer
either way, an image larger than the disk) each give their message and a non-zero status,
and the disk beyond the bytes reported written is untouched."""
import hashlib
import os
import re
import tempfile
import unittest

import ftp_servers
from harness import Machine, kernel_without, raw_disk
from shell import PROMPT, Console

# ctest: one test per method

IMAGE_BYTES = 32 << 20
FILL = 0xa5                                # the disk's bytes before a test writes any


def netdev(device):
    return ['-nic', 'none', '-netdev', 'user,id=n0', '-device', device + ',netdev=n0']


def filled_disk(directory, nbytes):
    image, args = raw_disk(directory, nbytes // 512)
    with open(image, 'wb') as f:
        f.write(bytes([FILL]) * nbytes)
    return image, args


def boot(machine):
    machine.wait_screen(r'^rc: \w+\d+ 10\.0\.2\.15 netmask 255\.255\.255\.0$')
    machine.wait_screen(PROMPT)
    return Console(machine)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class ImageRoundTripTest(unittest.TestCase):
    def round_trip(self, device, server_kind, without=(), ifname=None):
        """`without`: drivers whose rows the kernel's configuration table leaves out; `ifname`:
        the interface the start-up script must have configured."""
        image = os.urandom(IMAGE_BYTES)
        with tempfile.TemporaryDirectory() as d:
            root = os.path.join(d, 'root')
            os.makedirs(root)
            sub = 'pub/' if server_kind == 'vsftpd' else ''
            server = (ftp_servers.Vsftpd(d, root) if server_kind == 'vsftpd'
                      else ftp_servers.Pyftpdlib(d, root))
            with server:
                with open(os.path.join(root, sub + 'image'), 'wb') as f:
                    f.write(image)
                disk, args = raw_disk(d, IMAGE_BYTES // 512)
                base = 'ftp://10.0.2.2:%d/%s' % (server.port, sub)
                kernel = kernel_without(d, without, 'mirast') if without else 'mirast'
                with Machine(kernel=kernel, args=netdev(device) + args, limit=900) as m:
                    c = boot(m)
                    if ifname:
                        self.assertRegex(m.screen_text(), r'rc: %s 10\.0\.2\.15 ' % ifname)
                    status, screen = c.run('getimage %simage wd0' % base)
                    self.assertEqual(status, 0, screen)
                    self.assertIn('getimage: done', screen)
                    self.assertRegex(screen, r'ftp: %d of %d bytes \(100%%\), \d+ KiB/s'
                                     % (IMAGE_BYTES, IMAGE_BYTES))
                    with open(disk, 'rb') as f:
                        self.assertEqual(sha256(f.read()), sha256(image), 'the disk holds the image')
                    status, screen = c.run('putimage wd0 %sstored' % base)
                    self.assertEqual(status, 0, screen)
                    self.assertIn('putimage: done', screen)
                    self.assertIn('ftp: %d bytes sent' % IMAGE_BYTES, screen)
                with open(os.path.join(root, sub + 'stored'), 'rb') as f:
                    self.assertEqual(sha256(f.read()), sha256(image), 'the server holds the disk')

    @unittest.skipUnless(ftp_servers.have_pyftpdlib(), 'no python3-pyftpdlib')
    def test_wm_with_pyftpdlib(self):
        self.round_trip('e1000', 'pyftpdlib')

    @unittest.skipUnless(ftp_servers.have_vsftpd(), 'no vsftpd')
    def test_fxp_with_vsftpd(self):
        self.round_trip('i82559er', 'vsftpd')

    @unittest.skipUnless(ftp_servers.have_pyftpdlib(), 'no python3-pyftpdlib')
    def test_rtk_with_pyftpdlib(self):
        self.round_trip('rtl8139', 'pyftpdlib')

    @unittest.skipUnless(ftp_servers.have_vsftpd(), 'no vsftpd')
    def test_pcn_with_vsftpd(self):
        self.round_trip('pcnet', 'vsftpd')

    @unittest.skipUnless(ftp_servers.have_pyftpdlib(), 'no python3-pyftpdlib')
    def test_tlp_with_pyftpdlib(self):
        self.round_trip('tulip', 'pyftpdlib')

    @unittest.skipUnless(ftp_servers.have_pyftpdlib(), 'no python3-pyftpdlib')
    def test_ne_isa_with_pyftpdlib(self):
        self.round_trip('ne2k_isa,iobase=0x280,irq=9', 'pyftpdlib')

    @unittest.skipUnless(ftp_servers.have_vsftpd(), 'no vsftpd')
    def test_ne_pci_with_vsftpd(self):
        self.round_trip('ne2k_pci', 'vsftpd')

    @unittest.skipUnless(ftp_servers.have_pyftpdlib(), 'no python3-pyftpdlib')
    def test_le_with_pyftpdlib(self):
        self.round_trip('pcnet', 'pyftpdlib', without=['pcn'], ifname='le0')


@unittest.skipUnless(ftp_servers.have_pyftpdlib(), 'no python3-pyftpdlib')
class ImageFailureTest(unittest.TestCase):
    DISK_BYTES = 8 << 20

    def test_failures_report_and_leave_the_rest_of_the_disk(self):
        small = os.urandom(6 << 20)
        with tempfile.TemporaryDirectory() as d:
            root = os.path.join(d, 'root')
            os.makedirs(root)
            with open(os.path.join(root, 'small'), 'wb') as f:
                f.write(small)
            with open(os.path.join(root, 'big'), 'wb') as f:
                f.write(os.urandom(self.DISK_BYTES + 512))
            disk, args = filled_disk(d, self.DISK_BYTES)
            untouched = bytes([FILL]) * self.DISK_BYTES
            # Slow enough that the transfer is surely running when the server is stopped.
            server = ftp_servers.Pyftpdlib(d, root, user='joe', password='s3cret', throttle=256 << 10)
            with server, Machine(kernel='mirast', args=netdev('e1000') + args, limit=900) as m:
                c = boot(m)
                base = 'ftp://joe:s3cret@10.0.2.2:%d/' % server.port
                cases = [
                    ('wrong password', 'getimage ftp://joe:wrong@10.0.2.2:%d/small wd0' % server.port,
                     r'ftp: login refused: 530'),
                    ('missing file', 'getimage %snothere wd0' % base, r'ftp: RETR nothere: 550'),
                    ('larger than the disk', 'getimage %sbig wd0' % base,
                     r'ftp: big: %d bytes, larger than the %d bytes of /dev/rwd0d; nothing written'
                     % (self.DISK_BYTES + 512, self.DISK_BYTES)),
                ]
                for name, command, message in cases:
                    with self.subTest(name):
                        status, screen = c.run(command)
                        self.assertEqual(status, 1, screen)
                        self.assertRegex(screen, message)
                        self.assertIn('getimage: FAILED', screen)
                        with open(disk, 'rb') as f:
                            self.assertTrue(f.read() == untouched, 'the disk is untouched')

                # The server stopped once a few hundred KiB have arrived.
                n = c.start('getimage %ssmall wd0' % base)
                m.wait_screen(r'ftp: [1-9]\d{5,} of %d bytes' % len(small))
                server.stop()
                status, screen = c.finish(n)
                self.assertEqual(status, 1, screen)
                written = int(re.search(r'transfer failed after (\d+) bytes received', screen).group(1))
                self.assertIn('getimage: FAILED', screen)
                self.assertGreater(written, 0)
                self.assertLess(written, len(small), screen)
                with open(disk, 'rb') as f:
                    data = f.read()
                self.assertTrue(data[:written] == small[:written], 'the bytes reported are written')
                self.assertTrue(data[written:] == untouched[written:], 'nothing beyond them')

                # The other way: the server stopped while the disk is being stored.
                updir = os.path.join(d, 'up')
                os.makedirs(os.path.join(updir, 'root'))
                with ftp_servers.Pyftpdlib(updir, os.path.join(updir, 'root'), throttle=256 << 10) as up:
                    n = c.start('putimage wd0 ftp://10.0.2.2:%d/stored' % up.port)
                    m.wait_screen(r'ftp: [1-9]\d{5,} of %d bytes' % self.DISK_BYTES)
                    up.stop()
                    status, screen = c.finish(n)
                self.assertEqual(status, 1, screen)
                self.assertRegex(screen, r'transfer failed after [1-9]\d+ bytes sent')
                self.assertIn('putimage: FAILED', screen)
                with open(disk, 'rb') as f:
                    self.assertTrue(f.read() == data, 'reading the disk left it as it was')


if __name__ == '__main__':
    unittest.main()
