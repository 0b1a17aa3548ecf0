"""Boot test of the AdvanSys narrow rows on a machine without such a board: the adv0 ISA row
probes its whole port list (the ports read all ones) in a small part of a second, the PCI row
matches nothing, and the production kernel prints nothing for them."""
import re
import unittest

from harness import Machine, run_ktest


class AdvAbsentTest(unittest.TestCase):
    def test_rows_find_no_board_and_stay_quiet(self):
        out = run_ktest(self, 'adv_rows_without_boards')
        m = re.search(r'adv rows: (\d+) ports probed, (\d+) ms for ten matches', out)
        self.assertIsNotNone(m, out)
        self.assertEqual(int(m.group(1)), 11)
        self.assertLess(int(m.group(2)), 100)
        with Machine(kernel='mirast') as machine:
            machine.wait_screen(r'root on md0a dumps on md0b$')
            text = machine.msgbuf()
            self.assertIn('isa0 at pcib0\n', text)
            self.assertNotRegex(text, r'(?m)^adv\d|\badv\d+[: ]')


if __name__ == '__main__':
    unittest.main()
