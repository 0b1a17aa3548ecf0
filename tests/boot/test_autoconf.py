"""Boot tests of start-up configuration: the root bus and BIOS32 lines, the running clock
after configuration, and the root-device dialogue answered over the keyboard."""
import unittest

from harness import Machine, run_ktest


class AutoconfTest(unittest.TestCase):
    def test_root_bus_bios32_and_default_root(self):
        # The test image waits in the halt path once started, for the screen to be read.
        for kernel, ktests in (('mirast', None), ('mirast-test', 'reboot_halt')):
            with self.subTest(kernel=kernel), Machine(kernel=kernel, ktests=ktests) as m:
                m.wait_screen(r'root on md0a dumps on md0b$')
                text = m.msgbuf()
                self.assertRegex(text, r'BIOS32 rev\. -?\d+ found at 0x[0-9a-f]+\n'
                                       r'mainbus0 \(root\)\n')
                self.assertIn('isa0 at pcib0\n', text)
                self.assertIn('boot device: <unknown>\n', text)

    def test_clock_runs_and_cold_phase_ends_without_a_test_starting_them(self):
        run_ktest(self, 'configured_clock_ticks')

    def test_bus_space_mappings_on_the_real_page_tables(self):
        for cpu in (None, '486'):
            with self.subTest(cpu=cpu):
                run_ktest(self, 'bus_space_map_real_pages', cpu=cpu)

    def test_ask_flag_takes_the_root_device_typed_at_the_console(self):
        with Machine(flags='-a', ktests='reboot_halt') as m:
            m.wait_for(r'root device \(default md0a\): ')
            m.type_text('sd0\n')
            # The emulator's default CD drive (empty), network card and two floppy drives are
            # offered as well.
            m.wait_for(r'use one of: md0\[a-p\] cd0\[a-p\] wm0 fd0\[a-p\] fd1\[a-p\] halt reboot\n')
            m.wait_for(r'root device \(default md0a\): sd0\n[^\n]*\nroot device \(default md0a\): $')
            m.type_text('md0c\n')
            m.wait_for(r'dump device \(default md0b\): ')
            m.type_text('\n')
            m.wait_for(r'file system \(default generic\): ')
            m.type_text('\n')
            m.wait_for(r'root on md0c dumps on md0b\n')
            self.assertRegex(m.screen_text(), r'root on md0c dumps on md0b')


if __name__ == '__main__':
    unittest.main()
