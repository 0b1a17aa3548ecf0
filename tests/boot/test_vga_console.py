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
            m.wait_screen(r'root on md0a dumps on md0b$')
            # A screen and its display start from one moment: read until they agree.
            while True:
                start = display_start(m)
                screen = m.screen()
                if display_start(m) == start:
                    break
            text = m.msgbuf()
        self.assertRegex(text, r'wsdisplay0 at vga0 kbdmux -?\d+: console \(80x25, vt100 '
                               r'emulation\)\n')
        # The messages as rows of the screen: a long line wraps onto the next row.
        rows = []
        for line in text.split('\n')[:-1]:
            rows += [line[i:i + 80].rstrip() for i in range(0, max(len(line), 1), 80)]
        self.assertGreater(len(rows), 25)
        # Rows past the 25th (the firmware's own lines above the kernel's count too) moved
        # the display start on by one row of 160 bytes each; the screen shows the messages
        # as one run of rows from there.
        self.assertEqual(start % 160, 0)
        self.assertGreater(start, 0)
        # (Below the last kernel message the first programs may have written already.)
        anchor = 'root on md0a dumps on md0b'
        self.assertIn(anchor, screen)
        j, r = screen.index(anchor), rows.index(anchor)
        for i in range(max(0, j - r), j + 1):
            self.assertEqual(screen[i], rows[r - j + i], 'screen row %d' % i)


if __name__ == '__main__':
    unittest.main()
