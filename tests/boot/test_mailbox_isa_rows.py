"""Boot test of the compiled-in ISA rows of the mailbox boards on a machine without such a
board: the Adaptec 154x rows at 0x330 and 0x334, the MSCP board rows at 0x330 and 0x340 and
the wds rows at 0x350 and 0x358 find nothing (the ports read all ones, so no reset is waited
for) and print nothing."""
import unittest

from harness import Machine


class MailboxIsaRowsAbsentTest(unittest.TestCase):
    def test_rows_find_no_board_and_print_nothing(self):
        with Machine() as m:
            m.wait_screen(r'root on md0a dumps on md0b$')
            text = m.msgbuf()
            self.assertIn('isa0 at pcib0\n', text)
            self.assertNotRegex(text, r'(?m)^(aha|uha|wds)\d')


if __name__ == '__main__':
    unittest.main()
