"""Boot tests of the loader hand-off, the kernel entry and the first console."""
import struct
import unittest

from harness import Machine, BootError, run_ktest

BANNER = r'Mirast/i386 kernel'


class EntryTest(unittest.TestCase):
    def test_banner_on_screen_in_msgbuf_and_debug_port(self):
        # Asking for the root device stops start-up; the device lines scroll the banner off the
        # 25-line screen, which shows the end of the same text the message buffer holds.
        with Machine(flags='-a') as m:
            m.wait_for(r'root device \(default md0a\): $')
            self.assertIn('root device (default md0a):', m.screen_text(), 'console output on the screen')
            self.assertIn('Mirast/i386 kernel', m.msgbuf(), 'banner in the message buffer')
            self.assertIn('Mirast/i386 kernel', m.output())

    def test_production_kernel_shows_banner_on_screen(self):
        with Machine(kernel='mirast', flags='-a') as m:
            text = m.wait_screen(r'root device \(default md0a\):')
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
                # Opening the built-in root image makes the boot single-user.
                m.wait_for(r'boot_flags 0x%x\b' % (want | 2))

    def test_warm_boot_word(self):
        with Machine(ktests='reboot_halt') as m:     # stays up to be read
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
