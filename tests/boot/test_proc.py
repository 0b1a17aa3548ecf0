"""Boot tests of the context switch: kernel threads taking turns through sleep and wakeup,
and the idle loop halting the processor while nothing can run."""
import unittest

from harness import Machine, run_ktest


class ProcTest(unittest.TestCase):
    def test_two_threads_alternate_through_sleep_and_wakeup(self):
        out = run_ktest(self, 'proc_threads_alternate')
        self.assertIn('alternation: 0 1 0 1 0 1 0 1 0 1;', out)

    def test_a_switch_loads_the_new_process_ldt(self):
        run_ktest(self, 'proc_switch_loads_the_new_process_ldt')

    def test_first_charge_of_a_new_process_is_its_own(self):
        run_ktest(self, 'proc_first_charge_of_a_new_process')

    def test_switch_to_the_only_runnable_process_reloads_nothing(self):
        run_ktest(self, 'proc_switch_to_self')

    def test_pagemove_moves_a_mapping(self):
        run_ktest(self, 'proc_pagemove')

    def test_pagemove_of_a_partial_page_panics(self):
        with Machine(ktests='proc_pagemove_partial_page') as m:
            m.wait_for(r'panic: pagemove', fail_on=None)
            self.assertEqual(m.wait_exit(), 3)

    def test_idle_loop_halts_until_the_timeout(self):
        run_ktest(self, 'proc_idle_halts')


if __name__ == '__main__':
    unittest.main()
