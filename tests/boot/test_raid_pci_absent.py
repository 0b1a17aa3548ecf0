"""Boot test of the array controllers (twe, cac, mlx, dpt, icp, aac, mly) and the I2O IOP on
machines without their boards: on the plain PC and with an lsi53c895a (a SCSI chip whose
vendor some RAID boards share), none of them claims a function or prints anything, no
logical disk or raw-channel bus appears, and the SCSI chip still goes to its own driver."""
import re
import unittest

from harness import Machine

DRIVERS = ('twe', 'cac', 'mlx', 'dpt', 'icp', 'icpsp', 'aac', 'mly', 'iop', 'iopsp', 'ld')


def boot_messages(args=()):
    with Machine(kernel='mirast', args=args) as m:
        m.wait_screen(r'root on md0a dumps on md0b$')
        return m.msgbuf()


class RaidAbsentTest(unittest.TestCase):
    def check_quiet(self, text):
        for name in DRIVERS:
            self.assertIsNone(re.search(r'(^|\n)%s\d' % name, text), name)

    def test_plain_machine(self):
        text = boot_messages()
        self.assertIn('wm0 at pci0 dev 3 function 0', text)
        self.check_quiet(text)

    def test_with_an_lsi53c895a(self):
        text = boot_messages(['-device', 'lsi53c895a'])
        self.assertRegex(text, r'\nsiop0 at pci0 dev \d+ function 0')
        self.check_quiet(text)


if __name__ == '__main__':
    unittest.main()
