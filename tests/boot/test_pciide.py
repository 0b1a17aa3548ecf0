"""Boot tests of the PCI IDE controller of the PC's chipset: attach, mode choice and bus-master
DMA transfers over a scratch disk, checked on the host against the pattern the guest wrote."""
import hashlib
import tempfile
import unittest

from harness import Machine, raw_disk, wd_pattern_sha256

SECTORS = 8192                             # a 4 MB raw disk


class PciideTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as d:
            image, args = raw_disk(d, SECTORS)
            with Machine(ktests='wd_raw_rw', args=args, limit=300) as m:
                cls.status = m.wait_exit()
                cls.out = m.output()
            with open(image, 'rb') as f:
                cls.image_sha256 = hashlib.sha256(f.read()).hexdigest()

    def test_piix3_attaches_and_its_disk_chooses_dma(self):
        out = self.out
        self.assertIn('pciide0 at pci0 dev 1 function 1: Intel 82371SB IDE Interface (PIIX3) (rev. 0x00)\n', out)
        self.assertIn('pciide0: bus-master DMA support present\n', out)
        self.assertIn('pciide0: primary channel wired to compatibility mode\n', out)
        self.assertIn('wd0 at pciide0 channel 0 drive 0: <QEMU HARDDISK>\n', out)
        self.assertIn('pciide0: primary channel interrupting at irq 14\n', out)
        self.assertIn('wd0(pciide0:0:0): using PIO mode 4, DMA mode 2 (using DMA data transfers)\n', out)
        # The chipset's channels are the PCI function's: the ISA controllers find them taken.
        self.assertNotIn('wdc0 at isa0', out)

    def test_dma_writes_and_reads_back_the_whole_disk(self):
        out = self.out
        self.assertEqual(self.status, 0, out)
        self.assertIn('ktest wd_raw_rw: ok', out)
        self.assertIn('wd ktest: %d sectors, DMA, %d DMA commands' % (SECTORS, 2 * SECTORS // 128), out)
        self.assertIn('wd ktest: odd-address request matches', out)
        self.assertEqual(self.image_sha256, wd_pattern_sha256(SECTORS * 512))


if __name__ == '__main__':
    unittest.main()
