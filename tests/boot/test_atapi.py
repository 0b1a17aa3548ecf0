"""Boot tests of ATAPI drives on the chipset's IDE controller: the emulator's CD drive with an
ISO image gets its ATAPI bus and the CD driver (cd0), configuration goes on to the root device
without stalling on the channel's empty drive position, and the guest program /test/cdrom,
typed at the shell of the test image, reads the whole disc through the raw device (its size
and SHA-256 must be the image file's), reads the table of contents, reads 512-byte pieces
through the driver's bounce buffer under a 512-byte-sector label, and ejects the disc, which
leaves the emulator's tray open."""
import hashlib
import os
import re
import subprocess
import tempfile
import unittest

from harness import Machine, test_image_kernel

PROMPT = r'^# ?$'


def test_byte(i):
    """The guest programs' byte stream (user/tests/report.h)."""
    return ((i * 2654435761) & 0xffffffff) >> 24


def make_iso(directory):
    """An ISO 9660 image with a short text file and a 600 KB file of the test byte stream, made
    with xorriso; returns its path."""
    tree = os.path.join(directory, 'tree')
    os.mkdir(tree)
    with open(os.path.join(tree, 'README.TXT'), 'w') as f:
        f.write('a CD for the ATAPI boot test\n')
    with open(os.path.join(tree, 'PATTERN.BIN'), 'wb') as f:
        f.write(bytes(test_byte(i) for i in range(600 * 1024 + 123)))
    iso = os.path.join(directory, 'cd.iso')
    subprocess.run(['xorriso', '-as', 'mkisofs', '-quiet', '-V', 'MIRASTCD', '-o', iso, tree],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    return iso


class AtapiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory(prefix='mirast-cd-') as d:
            iso = make_iso(d)
            with open(iso, 'rb') as f:
                image = f.read()
            cls.iso_size = len(image)
            cls.iso_sha256 = hashlib.sha256(image).hexdigest()
            with Machine(kernel=test_image_kernel(d), args=['-cdrom', iso], limit=500) as m:
                m.wait_for(r'^BOOT TESTS (PASSED|FAILED)$')
                cls.boot = m.msgbuf()
                m.wait_screen(PROMPT)
                m.type_text('/test/cdrom /dev/rcd0d\n')
                m.wait_for(r'^TEST cdrom: (all passed|FAILED)$')
                cls.out = m.output()
                cls.console = m.msgbuf()
                cls.blocks = m.qmp('query-block')

    def test_the_cd_drive_gets_an_atapi_bus_and_the_cd_driver(self):
        boot = self.boot
        self.assertIn('atapibus0 at pciide0 channel 1: 2 targets\n', boot)
        self.assertRegex(boot, r'cd0 at atapibus0 drive 0: <QEMU DVD-ROM, [^,>]*, [^>]*> type 5 cdrom removable\n')
        self.assertNotRegex(boot, r'atapibus0 drive .* not configured')
        self.assertNotIn('atapibus0 drive 1', boot)
        self.assertNotIn('disabling secondary channel', boot)
        self.assertNotIn('timed out', boot)
        self.assertNotIn('reset failed', boot)
        self.assertIn('root on md0a dumps on md0b', boot)

    def test_the_whole_disc_reads_as_the_image(self):
        out = self.out
        failures = re.findall(r'^TEST cdrom\..*FAIL.*$', out, re.M)
        self.assertEqual(failures, [], out[-3000:])
        self.assertIn('cdrom: %d bytes sha256 %s\n' % (self.iso_size, self.iso_sha256), out)
        for check in ('open', 'label', 'read_whole', 'toc_header', 'toc_entries_lba', 'toc_entries_msf',
                      'toc_short_request', 'label_512', 'bounce_512', 'bounce_across_blocks', 'straight_2048', 'bounce_64k',
                      'write_refused', 'label_back', 'eject', 'read_after_eject'):
            self.assertIn('TEST cdrom.%s: ok' % check, out)
        self.assertIn('TEST cdrom: all passed', out)
        self.assertNotIn('not queued', out)

    def test_eject_opens_the_tray(self):
        cds = [b for b in self.blocks if b.get('removable') and 'tray_open' in b]
        self.assertEqual(len(cds), 1, self.blocks)
        self.assertTrue(cds[0]['tray_open'], cds[0])


if __name__ == '__main__':
    unittest.main()
