"""Boot tests of ATAPI drives on the chipset's IDE controller: the emulator's CD drive with a
small ISO image gets its ATAPI bus and drive line, and configuration goes on to the root
device without stalling on the channel's empty drive position."""
import os
import subprocess
import tempfile
import unittest

from harness import Machine


def make_iso(directory):
    """A small ISO 9660 image with one file, made with xorriso; returns its path."""
    tree = os.path.join(directory, 'tree')
    os.mkdir(tree)
    with open(os.path.join(tree, 'README.TXT'), 'w') as f:
        f.write('a CD for the ATAPI boot test\n')
    iso = os.path.join(directory, 'cd.iso')
    subprocess.run(['xorriso', '-as', 'mkisofs', '-quiet', '-V', 'MIRASTCD', '-o', iso, tree],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    return iso


class AtapiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as d:
            iso = make_iso(d)
            with Machine(ktests='reboot_halt', args=['-cdrom', iso], limit=300) as m:
                m.wait_for(r'root on md0a dumps on md0b')
                cls.out = m.output()

    def test_the_cd_drive_gets_an_atapi_bus_and_a_drive_line(self):
        out = self.out
        self.assertIn('atapibus0 at pciide0 channel 1: 2 targets\n', out)
        # No CD driver takes it yet.
        self.assertRegex(out, r'atapibus0 drive 0: <QEMU DVD-ROM, [^,>]*, [^>]*> type 5 cdrom removable'
                              r' not configured\n')
        self.assertNotIn('atapibus0 drive 1', out)
        self.assertNotIn('timed out', out)
        self.assertNotIn('reset failed', out)


if __name__ == '__main__':
    unittest.main()
