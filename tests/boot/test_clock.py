"""Boot tests of the interrupt path, the interval timer, the real-time clock and callouts."""
import re
import unittest

from harness import run_ktest

MARCH_2000 = 951868800


class ClockTest(unittest.TestCase):
    def test_tick_rate_against_the_rtc_and_time_of_day_from_it(self):
        out = run_ktest(self, 'clock_rate', rtc='base=2000-03-01T00:00:00')
        tod = int(re.search(r'time of day (\d+)', out).group(1))
        # The guest reads the clock chip well within a second of guest time after it started.
        self.assertIn(tod, (MARCH_2000, MARCH_2000 + 1), out)

    def test_blocked_clock_interrupt_runs_when_the_level_drops(self):
        run_ktest(self, 'clock_pending_replay')

    def test_callout_runs_through_the_soft_clock(self):
        run_ktest(self, 'clock_callout')

    def test_long_delay_spans_its_clock_ticks(self):
        run_ktest(self, 'delay_long')


if __name__ == '__main__':
    unittest.main()
