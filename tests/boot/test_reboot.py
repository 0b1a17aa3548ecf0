"""Boot tests of the halt path: the halt messages, a key, then the machine resets; and halt
typed at the shell reaches it through the reboot system call."""
import time
import unittest

from harness import Machine, host_seconds


class RebootTest(unittest.TestCase):
    def test_halt_waits_for_a_key_then_resets(self):
        with Machine(ktests='reboot_halt') as m:
            m.wait_for(r'\nThe operating system has halted\.\nPlease press any key to reboot\.\n\n')
            time.sleep(0.3)
            self.assertNotIn('rebooting...', m.output())
            m.send_keys(['a'])
            m.wait_for(r'rebooting\.\.\.\n')
            # The keyboard controller's reset ends the emulator (-no-reboot), not the exit device.
            deadline = time.time() + host_seconds(30)
            while m.proc.poll() is None and time.time() < deadline:
                time.sleep(0.02)
            self.assertEqual(m.proc.returncode, 0, m.output()[-2000:])

    def test_halt_typed_at_the_shell(self):
        with Machine(kernel='mirast', limit=240) as m:
            m.wait_screen(r'^rc: done$')
            m.wait_screen(r'^# ?$')
            m.type_text('halt\n')
            screen = m.wait_screen(r'^Please press any key to reboot\.$')
            self.assertRegex(screen, r'(?m)^The operating system has halted\.$')
            self.assertNotIn('panic', screen)


if __name__ == '__main__':
    unittest.main()
