"""Boot test of an IDE disk on the ISA controller of a PC without PCI."""
import tempfile
import unittest

from harness import Machine, raw_disk

SECTORS = 8192                             # a 4 MB raw disk


class WdcIsaTest(unittest.TestCase):
    def test_disk_attaches_with_its_model_and_geometry(self):
        with tempfile.TemporaryDirectory() as d:
            _, args = raw_disk(d, SECTORS)
            with Machine(kernel='mirast', machine='isapc', args=args) as m:
                m.wait_screen('wd0 at wdc0 channel 0 drive 0: <QEMU HARDDISK>')
                out = m.msgbuf()
                self.assertIn('wd0 at wdc0 channel 0 drive 0: <QEMU HARDDISK>\n', out)
                self.assertRegex(out, r'wd0: drive supports \d+-sector PIO transfers, LBA(48)? addressing\n')
                self.assertRegex(out, r'wd0: [0-9.]+ [KMG]B, \d+ cyl, \d+ head, \d+ sec, '
                                      r'512 bytes/sect x %d sectors\n' % SECTORS)


if __name__ == '__main__':
    unittest.main()
