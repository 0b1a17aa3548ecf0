"""Boot tests of the end of an IDE disk's raw device on the chipset's bus-master controller.
A read at the end once reached the drive, whose refusal was counted as a DMA error and
stepped the drive down to PIO for good; a transfer across the end was refused instead of
cut. Here dd reads and writes at and across the end of /dev/rwd0d, typed at the shell of the
production kernel: the counts are exact, the write that fits lands on the last sectors and
nothing else, and nothing is printed; the self-test then shows the drive keeping its DMA mode
and using it for the next request."""
import os
import tempfile
import unittest

from harness import BUILD, Machine, raw_disk, run_ktest
from shell import PROMPT, Console

SECTORS = 8192                             # a 4 MiB disk
DISK_BYTES = SECTORS * 512
# What a transfer that reached the drive past its end used to print.
CONSOLE_FAULTS = ('downgrading', 'transfer error', 'wd0d:', 'timeout', 'retrying', 'soft error')


class RawDiskEndTest(unittest.TestCase):
    def assert_quiet(self, text):
        for word in CONSOLE_FAULTS:
            self.assertNotIn(word, text)

    def test_dd_at_and_across_the_end_moves_what_fits_and_keeps_dma(self):
        with open(os.path.join(BUILD, 'user', 'rescue', 'rescue'), 'rb') as f:
            program = f.read()
        with tempfile.TemporaryDirectory() as d:
            image, args = raw_disk(d, SECTORS)
            with Machine(kernel='mirast', args=args, limit=400) as m:
                m.wait_screen(PROMPT)
                boot = m.msgbuf()
                self.assertIn('wd0(pciide0:0:0): using PIO mode 4, DMA mode 2 (using DMA data transfers)\n', boot)
                c = Console(m)
                # A read at the end finds nothing, and is no error.
                status, screen = c.run('dd if=/dev/rwd0d of=/dev/null bs=512 skip=%d count=1' % SECTORS)
                self.assertEqual(status, 0, screen)
                self.assertIn('0+0 records in\n0+0 records out\n0 bytes transferred\n', screen)
                # A read across it (3 KiB records, the last one 1 KiB before the end) brings
                # what lies before it.
                status, screen = c.run('dd if=/dev/rwd0d of=/dev/null bs=3k skip=%d' % (SECTORS // 6))
                self.assertEqual(status, 0, screen)
                self.assertIn('0+1 records in\n0+1 records out\n1024 bytes transferred\n', screen)
                # A write at the end has no room.
                status, screen = c.run('dd if=/bin/sh of=/dev/rwd0d bs=512 seek=%d count=1' % SECTORS)
                self.assertEqual(status, 1, screen)
                self.assertIn('No space left on device\n1+0 records in\n0+0 records out\n0 bytes transferred\n',
                              screen)
                # A write across it writes the two sectors that fit, then finds no room.
                status, screen = c.run('dd if=/bin/sh of=/dev/rwd0d bs=3k seek=%d count=2' % (SECTORS // 6))
                self.assertEqual(status, 1, screen)
                self.assertIn('No space left on device\n2+0 records in\n0+1 records out\n1024 bytes transferred\n',
                              screen)
                # Later transfers of the whole disk go on as before.
                status, screen = c.run('dd if=/dev/rwd0d of=/dev/null bs=64k')
                self.assertEqual(status, 0, screen)
                self.assertIn('64+0 records in\n64+0 records out\n%d bytes transferred\n' % DISK_BYTES, screen)
                self.assert_quiet(m.msgbuf())
            with open(image, 'rb') as f:
                disk = f.read()
        self.assertEqual(len(disk), DISK_BYTES)
        self.assertEqual(disk[-1024:], program[:1024], 'the sectors before the end hold what fit')
        self.assertEqual(disk[:-1024], bytes(DISK_BYTES - 1024), 'nothing else was written')

    def test_the_drive_keeps_dma_after_transfers_at_the_end(self):
        with tempfile.TemporaryDirectory() as d:
            image, args = raw_disk(d, SECTORS)
            out = run_ktest(self, 'wd_raw_end', args=args, limit=300)
            with open(image, 'rb') as f:
                disk = f.read()
        self.assertIn('wd ktest: end of the raw disk at sector %d, DMA kept, 1 DMA command after\n' % SECTORS, out)
        self.assert_quiet(out)
        self.assertEqual(len(disk), DISK_BYTES)
        self.assertEqual(disk[-512:], b'\x6b' * 512, 'the write across the end wrote the last sector')
        self.assertEqual(disk[:-512], bytes(DISK_BYTES - 512), 'and nothing else')


if __name__ == '__main__':
    unittest.main()
