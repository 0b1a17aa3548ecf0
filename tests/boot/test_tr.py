"""Boot tests of the token-ring rows on a machine without such adapters: the rows are in the
table, the 3C319 scan and the IBM probes at 0xa20 and 0xa24 find nothing, print nothing and
are quick, with and without an NE2000 at 0x280, which still attaches."""
import re
import unittest

from harness import Machine, run_ktest

NE2K_ISA = ['-netdev', 'user,id=n0', '-device', 'ne2k_isa,iobase=0x280,irq=9,netdev=n0']


class TokenRingRowsTest(unittest.TestCase):
    def test_rows_find_nothing(self):
        for args in (['-nic', 'none'], ['-nic', 'none'] + NE2K_ISA):
            with self.subTest(args=args):
                out = run_ktest(self, 'token_ring_rows_without_boards', args=args)
                us = int(re.search(r'token_ring_rows_without_boards: probes took (\d+) us', out).group(1))
                self.assertLess(us, 200000)
                with Machine(kernel='mirast', args=args) as m:
                    m.wait_screen(r'root on md0a dumps on md0b$')
                    text = m.msgbuf()
                self.assertNotRegex(text, r'(?m)^tr\d')
                self.assertNotIn('tribm_isa_probe', text)
                self.assertNotIn('trtcm_isa_probe', text)
                self.assertNotIn('3C319', text)
                if len(args) > 2:
                    self.assertRegex(text, r'ne\d at isa0 port 0x280-0x29f irq 9\n')


if __name__ == '__main__':
    unittest.main()
