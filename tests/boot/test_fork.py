"""Boot tests of process creation and exit: the processes start-up makes, and processes
that fork, exit and are reaped by the hundred without leaking."""
import unittest

from harness import run_ktest


class ForkTest(unittest.TestCase):
    def test_startup_makes_init_and_the_kernel_threads(self):
        out = run_ktest(self, 'fork_startup_processes')
        for name in ('pagedaemon', 'reaper', 'ioflush', 'aiodoned'):
            self.assertRegex(out, r'%s: pid \d+, asleep' % name)
        # The emulator's CD drive is on an ATAPI bus, which has its completion thread.
        self.assertRegex(out, r'atapibus0: pid \d+, asleep on "sccomp"')

    def test_every_forked_process_is_reaped_without_leaks(self):
        out = run_ktest(self, 'fork_exit_reap')
        self.assertRegex(out, r'fork_reap: 400 forked and reaped')


if __name__ == '__main__':
    unittest.main()
