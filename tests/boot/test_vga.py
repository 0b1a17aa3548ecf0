"""Boot tests of the VGA text display driver: it attaches on the PCI bus of a PC and on the
ISA bus of a PC without PCI, the MDA/CGA driver leaves the adapter to it, the screen keeps
showing the kernel's messages from text memory at the CRTC display start, and glyphs loaded
into the character-generator memory read back from plane 2."""
import re
import time
import unittest

from harness import Machine, run_ktest


def boot(machine, line):
    """Boots the production kernel; returns the message buffer once the root is mounted and
    the screen as it was when `line` showed on it (later output can scroll it away)."""
    with Machine(kernel='mirast', machine=machine) as m:
        screen = m.wait_screen(re.escape(line))
        for _ in range(600):
            text = m.msgbuf()
            if 'root on md0a dumps on md0b\n' in text:
                return text, screen
            time.sleep(0.05)
        raise AssertionError('the root was not mounted:\n' + text)


class VgaTest(unittest.TestCase):
    def test_vga_on_the_pci_bus(self):
        line = 'vga0 at pci0 dev 2 function 0: vendor 0x1234 product 0x1111 (rev. 0x02)'
        text, screen = boot('pc', line)
        self.assertIn(line + '\n', text)
        self.assertIn(line, screen)
        # The empty BARs are not looked up, the ISA front end and the MDA/CGA driver find the
        # adapter taken.
        self.assertNotIn('void region', text)
        self.assertNotIn('vga1', text)
        self.assertNotIn('pcdisplay', text)
        self.assertNotIn('not configured\n not configured', text)

    def test_vga_on_the_isa_bus(self):
        line = 'vga0 at isa0 port 0x3b0-0x3df iomem 0xa0000-0xbffff'
        text, screen = boot('isapc', line)
        self.assertIn(line + '\n', text)
        self.assertIn(line, screen)
        self.assertNotIn('pcdisplay', text)

    def test_glyphs_read_back_from_plane_2(self):
        run_ktest(self, 'vga_font_plane_2')

    def test_a_whole_screen_scroll_moves_the_display_start(self):
        run_ktest(self, 'vga_scroll_by_display_start')


if __name__ == '__main__':
    unittest.main()
