"""Boot tests of the ISA SCSI board rows on the emulator's machine, which has no such board:
the aic row at 0x340 finds no chip, the sea row's signature search finds nothing in the
option-ROM area (the machine's own ROMs are not taken for a board), both take a small part
of a second, and the production kernel prints nothing for them."""
import re
import unittest

from harness import Machine, run_ktest


class IsaScsiRowsTest(unittest.TestCase):
    def test_aic_and_sea_find_no_board_and_stay_quiet(self):
        out = run_ktest(self, 'isa_scsi_rows_without_boards')
        m = re.search(r'isa scsi rows: (\d+) windows searched, (\d+) signatures, (\d+) ms', out)
        self.assertIsNotNone(m, out)
        self.assertEqual((int(m.group(1)), int(m.group(2))), (24, 0))
        self.assertLess(int(m.group(3)), 250)
        with Machine(kernel='mirast') as machine:
            machine.wait_screen(r'root on md0a dumps on md0b$')
            text = machine.msgbuf()
        self.assertNotRegex(text, r'(?m)^(sea|aic)\d')
        self.assertNotIn('board RAM failure', text)


if __name__ == '__main__':
    unittest.main()
