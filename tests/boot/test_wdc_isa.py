"""Boot test of an IDE disk on the ISA controller of a PC without PCI."""
import hashlib
import tempfile
import unittest

from harness import Machine, raw_disk, wd_pattern_sha256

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

    def test_whole_disk_written_and_read_back_by_pio(self):
        with tempfile.TemporaryDirectory() as d:
            image, args = raw_disk(d, SECTORS)
            with Machine(machine='isapc', ktests='wd_raw_rw', args=args, limit=300) as m:
                status = m.wait_exit()
                out = m.output()
            self.assertEqual(status, 0, out)
            self.assertIn('ktest wd_raw_rw: ok', out)
            self.assertIn('wd ktest: %d sectors, PIO, 0 DMA commands' % SECTORS, out)
            self.assertIn('wd ktest: odd-address request matches', out)
            with open(image, 'rb') as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), wd_pattern_sha256(SECTORS * 512))


if __name__ == '__main__':
    unittest.main()
