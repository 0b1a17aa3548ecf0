"""Boot test of the FDDI row on machines without a DEFPA: the fpa row is in the table under
pci, nothing attaches or prints, with and without an NE2000 at 0x280."""
import unittest

from harness import Machine, run_ktest

NE2K_ISA = ['-netdev', 'user,id=n0', '-device', 'ne2k_isa,iobase=0x280,irq=9,netdev=n0']


class FddiRowTest(unittest.TestCase):
    def test_row_finds_nothing(self):
        for args in (['-nic', 'none'], ['-nic', 'none'] + NE2K_ISA):
            with self.subTest(args=args):
                run_ktest(self, 'fddi_row_without_boards', args=args)
                with Machine(kernel='mirast', args=args) as m:
                    m.wait_screen(r'root on md0a dumps on md0b$')
                    text = m.msgbuf()
                self.assertNotRegex(text, r'(?m)^fpa\d')
                self.assertNotIn('FDDI', text)


if __name__ == '__main__':
    unittest.main()
