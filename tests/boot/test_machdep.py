"""Boot tests of the machine start-up: processor lines, memory, the FPU, descriptor tables,
trap reports and the user-access routines."""
import unittest

from harness import Machine, run_ktest

CPU_LINES = {
    # -cpu pentium3: family 6 model 7, SSE but no SSE2.
    'pentium3': (r'cpu0: Intel Pentium III \(Katmai\) \(686-class\), \d+\.\d\d MHz\n',
                 r'cpu0: features [0-9a-f]+<FXSR,SSE>\n'),
    # -cpu qemu32: family 6 model 6.
    'qemu32': (r'cpu0: Intel Celeron \(Mendocino\) \(686-class\), \d+\.\d\d MHz\n',
               r'cpu0: features [0-9a-f]+<FXSR,SSE,SSE2>\n'),
}


class MachdepTest(unittest.TestCase):
    def test_processor_memory_and_fpu_lines_with_copy_range_checks(self):
        for cpu, (model, features) in CPU_LINES.items():
            with self.subTest(cpu=cpu):
                out = run_ktest(self, 'copy_range_checks', cpu=cpu)
                self.assertRegex(out, model)
                self.assertRegex(out, r'cpu0: features [0-9a-f]+<FPU,DE,PSE,TSC,MSR,PAE,MCE,CX8,APIC,SEP')
                self.assertRegex(out, features)
                self.assertRegex(out, r'total memory = \d+ [KM]B\n')
                self.assertRegex(out, r'avail memory = \d+ [KM]B\n')
                self.assertIn('npx0 at isa0 port 0xf0-0xff: using exception 16\n', out)

    def test_copies_strings_words_through_a_mapped_user_page(self):
        run_ktest(self, 'copy_round_trip')

    def test_user_mode_faults_become_signals_also_from_the_return_path(self):
        run_ktest(self, 'user_traps_become_signals')

    def test_signal_handler_returns_through_the_trampoline(self):
        run_ktest(self, 'signal_handler_returns_through_the_trampoline')

    def test_interrupt_safe_fetch_and_store_keep_the_interrupted_recovery(self):
        run_ktest(self, 'intr_fetch_store_keep_the_interrupted_recovery')

    def test_page_fault_address_survives_a_nested_fault(self):
        run_ktest(self, 'page_fault_address_survives_a_nested_fault')

    def test_386_copy_routines_check_write_protection(self):
        run_ktest(self, 'copy_386_write_checks')

    def test_fpu_lazy_ownership_and_numeric_error(self):
        # -cpu 486 saves with FNSAVE, the default processor with FXSAVE.
        for cpu in ('486', None):
            with self.subTest(cpu=cpu):
                out = run_ktest(self, 'fpu_lazy_ownership_and_error_signal', cpu=cpu)
                self.assertIn('npx0 at isa0 port 0xf0-0xff: using exception 16\n', out)

    def test_system_calls_from_user_mode_through_both_entries(self):
        run_ktest(self, 'system_calls_from_user_mode')

    def test_arch_control_io_privilege_and_bitmap(self):
        run_ktest(self, 'arch_control_operations')

    def test_descriptor_tables_as_built(self):
        run_ktest(self, 'descriptor_tables')

    def test_kernel_divide_by_zero_is_fatal(self):
        with Machine(ktests='divide_fault') as m:
            m.wait_for(r'fatal integer divide fault in supervisor mode\n'
                       r'trap type 8 code 0 eip [0-9a-f]+ cs 8 eflags [0-9a-f]+ cr2 [0-9a-f]+ '
                       r'cpl 0\n', fail_on=None)   # start-up has opened every level
            m.wait_for(r'panic: trap', fail_on=None)
            self.assertEqual(m.wait_exit(), 3)

    def test_message_buffer_at_the_top_of_a_small_memory(self):
        with Machine(memory=24, ktests='reboot_halt') as m:   # stays up to be read
            m.wait_for(r'total memory = 2[34]\d* [KM]B\n')
            self.assertRegex(m.msgbuf(), r'total memory = 2[34]\d* [KM]B\n')


if __name__ == '__main__':
    unittest.main()
