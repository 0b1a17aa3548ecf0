"""Boot test of the BusLogic rows on a machine without such a board: the ISA rows at 0x330
and 0x334 find nothing (the ports read all ones) and print nothing, and the PCI row matches
nothing."""
import unittest

from harness import Machine


class BhaAbsentTest(unittest.TestCase):
    def test_rows_find_no_board_and_print_nothing(self):
        with Machine() as m:
            m.wait_screen(r'root on md0a dumps on md0b$')
            text = m.msgbuf()
            self.assertIn('isa0 at pcib0\n', text)
            self.assertNotIn('bha', text)


if __name__ == '__main__':
    unittest.main()
