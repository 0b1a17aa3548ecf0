"""Boot tests of the rows of the ISA-era Ethernet drivers (ep, cs, sm, ef, ai, ix, el, eg, iy, lc, ate, fmv) on a machine
without their boards: the rows are in the table, nothing attaches or prints, the probes are quick, and the
emulator's NE2000 at 0x300 (the row of the CS8900, SMC91C9x, EtherExpress and el board, and a base a 3C509 could sit at) still
attaches as ne1 and answers through its rings."""
import re
import unittest

from harness import Machine, run_ktest

NETDEV = ['-nic', 'none', '-netdev', 'user,id=n0']
NE2K_ISA1 = 'ne2k_isa,iobase=0x300,irq=10'


class IsaEraNicRowsTest(unittest.TestCase):
    def test_rows_find_nothing_without_and_beside_an_ne2000(self):
        for args in (['-nic', 'none'], NETDEV + ['-device', NE2K_ISA1 + ',netdev=n0']):
            with self.subTest(args=args):
                out = run_ktest(self, 'isa_era_nic_rows_without_boards', args=args)
                us = int(re.search(r'isa_era_nic_rows_without_boards: probes took (\d+) us', out).group(1))
                self.assertLess(us, 200000)
                with Machine(kernel='mirast', args=args) as m:
                    m.wait_screen(r'root on md0a dumps on md0b$')
                    text = m.msgbuf()
                self.assertNotRegex(text, r'(?m)^(ep|cs|sm|ef|ai|ix|el|eg|iy|lc|ate|fmv)\d')
                self.assertNotIn('ep_isa_probe', text)
                self.assertNotIn('cs_isa_probe', text)
                self.assertNotIn('3C509', text)

    def test_ne1_still_attaches_and_answers(self):
        out = run_ktest(self, 'nic_ne1_arp', args=NETDEV + ['-device', NE2K_ISA1 + ',netdev=n0'])
        self.assertRegex(out, r'ne1: \d+ frames in, [1-9]\d* answers from the gateway')
        with Machine(kernel='mirast', args=NETDEV + ['-device', NE2K_ISA1 + ',netdev=n0']) as m:
            m.wait_screen(r'root on md0a dumps on md0b$')
            self.assertRegex(m.msgbuf(), r'ne1 at isa0 port 0x300-0x31f irq 10\nne1: NE2000 Ethernet\n')


if __name__ == '__main__':
    unittest.main()
