"""Boot tests of the loader hand-off, the kernel entry and the first console."""
import struct
import unittest

from harness import Machine, BootError, run_ktest

BANNER = r'Mirast/i386 kernel'


class EntryTest(unittest.TestCase):
    def test_banner_on_screen_in_msgbuf_and_debug_port(self):
        with Machine() as m:
            m.wait_for(r'main: start-up is not complete yet; halting')
            # The device lines scroll the banner off the 25-line screen: the screen shows the
            # end of the same text the message buffer holds.
            screen = m.screen_text()
            self.assertIn('npx0 at isa0 port 0xf0-0xff: using exception 16', screen,
                          'console output on the text screen')
            self.assertIn('root on md0a dumps on md0b', screen)
            self.assertIn('Mirast/i386 kernel', m.msgbuf(), 'banner in the message buffer')
            self.assertIn('Mirast/i386 kernel', m.output())

    def test_production_kernel_shows_banner_on_screen(self):
        with Machine(kernel='mirast') as m:
            text = m.wait_screen(r'start-up is not complete')
            self.assertIn('isa0 at pcib0', text)
            self.assertIn('Mirast/i386 kernel', m.msgbuf())
            self.assertEqual(m.output(), '', 'production kernels write nothing to the debug port')

    def test_boot_flags_reach_the_kernel(self):
        for flags, want in (('', 0), ('-s', 2), ('-a', 1), ('-a -s', 3)):
            with self.subTest(flags=flags), Machine(flags=flags) as m:
                if want & 1:
                    # Asked for the root device: take every default.
                    for prompt in (r'root device \(default md0a\): $', r'dump device \(default md0b\): $',
                                   r'file system \(default generic\): $'):
                        m.wait_for(prompt)
                        m.type_text('\n')
                m.wait_for(r'boot_flags 0x%x\b' % want)

    def test_warm_boot_word(self):
        with Machine() as m:
            m.wait_for(BANNER)
            self.assertEqual(struct.unpack('<H', m.pmem(0x472, 2))[0], 0x1234)

    def test_text_page_read_only_and_identity_map_dropped(self):
        run_ktest(self, 'pte_text')

    def test_deliberate_fault_is_reported(self):
        with Machine(ktests='fault') as m:
            m.wait_for(r'fatal page fault in supervisor mode\n'
                       r'trap type 6 code 0 eip [0-9a-f]+ cs 8 eflags [0-9a-f]+ cr2 400000 ',
                       fail_on=None)
            m.wait_for(r'panic: trap', fail_on=None)
            self.assertEqual(m.wait_exit(), 3)

    def test_loader_refuses_unknown_option(self):
        with Machine(flags='-z') as m:
            m.wait_for(r'loader: unknown option: -z')
            m.wait_for(r'halted')

    def test_loader_refuses_a_non_elf_module(self):
        with Machine(kernel=__file__) as m:
            m.wait_for(r'loader: kernel module is not an ELF file; halted')


if __name__ == '__main__':
    unittest.main()
