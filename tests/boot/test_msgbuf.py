"""Boot tests of the kernel message buffer across a warm restart, and self-tests of the
kernel's string-instruction memory routines and 64-bit conversions."""
import unittest

from harness import Machine

BANNER = 'Mirast/i386 kernel'
SETTLED = r'Please press any key to reboot'     # the halt path waits for a key


class MessageBufferTest(unittest.TestCase):
    def test_text_survives_a_monitor_reset(self):
        with Machine(reboot=True, ktests='reboot_halt') as m:
            m.wait_for(SETTLED)
            first = m.msgbuf()
            self.assertEqual(first.count(BANNER), 1, first)
            m.qmp('system_reset')
            # The debug-port log keeps both boots; wait until the second one has settled.
            m.wait_for(r'(?s)%s.*%s' % (SETTLED, SETTLED), what='the second boot')
            both = m.msgbuf()
            self.assertEqual(both.count(BANNER), 2, 'the first boot\'s text was adopted:\n' + both)
            self.assertTrue(both.startswith(first), 'the older text comes first:\n' + both)
            self.assertNotIn('\r', both)

    def test_string_routines_and_conversions_in_the_kernel(self):
        with Machine(ktests='string_routines,prf_conversions') as m:
            self.assertEqual(m.wait_exit(), 0, m.output())
            self.assertIn('ktest string_routines: ok', m.output())
            self.assertIn('ktest prf_conversions: ok', m.output())


if __name__ == '__main__':
    unittest.main()
