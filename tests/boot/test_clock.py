"""Boot tests of the interrupt path, the interval timer, the real-time clock and callouts."""
import re
import unittest

from harness import Machine, check_ktest, run_ktest

MARCH_2000 = 951868800


class ClockTest(unittest.TestCase):
    def test_tick_rate_against_the_rtc_and_time_of_day_from_it(self):
        # The time of day is the clock chip's as the guest read it: from the chip's start at
        # the latest to the chip's time once the guest has printed it. How long the boot took
        # in the chip's seconds depends on how busy the host was (the emulator paces guest
        # time by the host's), so the bound is the chip's own reading, not a fixed second.
        with Machine(ktests='clock_rate', rtc='base=2000-03-01T00:00:00') as m:
            m.wait_for(r'^time of day \d+$')
            chip_after = m.rtc_seconds()
            status = m.wait_exit()
            out = check_ktest(self, 'clock_rate', status, m.output())
        tod = int(re.search(r'^time of day (\d+)$', out, re.M).group(1))
        self.assertGreaterEqual(tod, MARCH_2000, out)
        self.assertLessEqual(tod, chip_after, out)
        self.assertLess(chip_after - MARCH_2000, 3600, 'the chip did not start at its base')

    def test_blocked_clock_interrupt_runs_when_the_level_drops(self):
        run_ktest(self, 'clock_pending_replay')

    def test_callout_runs_through_the_soft_clock(self):
        run_ktest(self, 'clock_callout')

    def test_long_delay_spans_its_clock_ticks(self):
        run_ktest(self, 'delay_long')


if __name__ == '__main__':
    unittest.main()
