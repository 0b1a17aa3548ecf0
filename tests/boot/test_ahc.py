"""Boot test of the aic7xxx configuration rows on the emulator's PC, which has no such
adapter: the PCI row matches nothing, the AHA-284x scan of the fourteen EISA-style slots
finds no board, and the boot reaches the root line with no ahc line in the message
buffer, on both kernels."""
import unittest

from harness import Machine


class AhcTest(unittest.TestCase):
    def test_no_adapter_no_lines(self):
        for kernel, ktests in (('mirast', None), ('mirast-test', 'reboot_halt')):
            with self.subTest(kernel=kernel), Machine(kernel=kernel, ktests=ktests) as m:
                m.wait_screen(r'root on md0a dumps on md0b$')
                text = m.msgbuf()
                self.assertIn('isa0 at pcib0\n', text)
                self.assertNotIn('ahc', text)
                self.assertNotIn('BIOS biffed', text)


if __name__ == '__main__':
    unittest.main()
