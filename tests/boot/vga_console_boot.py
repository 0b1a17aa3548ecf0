"""Boot test of the kernel's messages on the VGA through the workstation display.

Not registered yet (the runner takes test_*.py): the kernel's console is still the bring-up
console, which scrolls by copying. Rename to test_vga_console.py once the console start-up
attaches the VGA console (vga_cnattach) and the display layer takes its output.
"""
import unittest

from harness import Machine


def display_start(m):
    m.qmp('stop')
    try:
        m.outb(0x3d4, 0x0c)
        hi = m.inb(0x3d5)
        m.outb(0x3d4, 0x0d)
        lo = m.inb(0x3d5)
    finally:
        m.qmp('cont')
    return ((hi << 8) | lo) * 2


class VgaConsoleTest(unittest.TestCase):
    def test_messages_scroll_by_the_display_start(self):
        with Machine(kernel='mirast') as m:
            screen = m.wait_screen(r'root on md0a dumps on md0b$')
            text = m.msgbuf()
            self.assertRegex(text, r'wsdisplay0 at vga0 kbdmux \d+: console \(80x25, vt100 '
                                   r'emulation\)')
            lines = [l for l in text.split('\n')[:-1]]
            self.assertGreater(len(lines), 25)
            # Every line past the 25th moved the display start on by one row of 160 bytes
            # (and back to 0 when it would pass the end of text memory).
            start = display_start(m)
            self.assertEqual(start % 160, 0)
            self.assertGreater(start, 0)
            shown = [l for l in screen.split('\n') if l]
            self.assertEqual(shown[-1], 'root on md0a dumps on md0b')
            self.assertIn(lines[-2][:80], shown)


if __name__ == '__main__':
    unittest.main()
