"""Boot tests of the wireless drivers' rows (an at pci and isapnp0, wi at pci) on a machine without their
cards, alone and beside an emulated NE2000 at 0x280: the rows are in the table with their locators and
nothing attaches or prints."""
import unittest

from harness import Machine, run_ktest

NE2K = ['-nic', 'none', '-netdev', 'user,id=n0', '-device', 'ne2k_isa,iobase=0x280,irq=9,netdev=n0']


class WlanNicRowsTest(unittest.TestCase):
    def test_rows_find_nothing_without_and_beside_an_ne2000(self):
        for args in (['-nic', 'none'], NE2K):
            with self.subTest(args=args):
                run_ktest(self, 'wlan_nic_rows_without_cards', args=args)
                with Machine(kernel='mirast', args=args) as m:
                    m.wait_screen(r'root on md0a dumps on md0b$')
                    text = m.msgbuf()
                self.assertNotRegex(text, r'(?m)^(an|wi)\d')


if __name__ == '__main__':
    unittest.main()
