"""Boot tests of swap and of the memory calls' faults on the booted test image, each run by a
start-up script of its own:
- as an unprivileged user, the memory calls with empty and hostile ranges (t_vm);
- on a 32 MiB machine with a blank IDE disk: swapctl's refusals (a disk without a swap
  partition, no name, a negative listing count, an ordinary user), then a label with a swap
  partition written by `disklabel -R` in the guest, swap on it while a program touches twice
  the memory and checks every page, swap taken off again, a raw read whose buffer a process
  sharing the address space unmaps meanwhile, and the system still answering;
- on a 24 MiB machine, two regions of 3/5 of memory each paged out: swap off refused with 12
  (ENOMEM) and the system running, the device on and every page right; one region let go,
  swap off done and every page of the other read back;
- swap on a file with holes under pressure: the page-outs fail, their slots go bad and leave
  the swap space, the toucher runs out of swap, and nothing panics or hangs.
"""
import os
import re
import tempfile
import unittest

from harness import Machine, kernel_with_image, raw_disk

SECTORS = 262144                            # a 128 MiB disk
SWAP_LABEL = ['bytes/sector: 512', 'sectors/track: 63', 'tracks/cylinder: 16', 'cylinders: 260',
              'total sectors: %d' % SECTORS, 'b: %d 16384 swap' % (SECTORS - 16384),
              'd: %d 0 unused' % SECTORS]


def rc_script(directory, lines):
    path = os.path.join(directory, 'rc')
    with open(path, 'w') as f:
        f.write('\n'.join(['echo "rc: starting"', 'mount -u / || echo "rc: cannot make / writable"']
                          + lines + ['echo "rc: all run"']) + '\n')
    return path


class SwapTest(unittest.TestCase):
    def run_image(self, lines, memory=128, disk_sectors=0, limit=300):
        """Boots the test image with a start-up script of `lines`; returns the console output
        once the script has run."""
        with tempfile.TemporaryDirectory() as d:
            kernel = kernel_with_image(d, rc=rc_script(d, lines))
            args = raw_disk(d, disk_sectors)[1] if disk_sectors else []
            with Machine(kernel=kernel, memory=memory, args=args, limit=limit) as m:
                m.wait_for(r'^rc: all run$')
                return m.output()

    def assert_passed(self, out, program='swap', runs=1):
        self.assertEqual(re.findall(r'^TEST .*FAIL.*$', out, re.M), [], out[-4000:])
        self.assertEqual(out.count('TEST %s: all passed' % program), runs, out[-4000:])

    def test_memory_calls_with_empty_and_hostile_ranges_as_a_user(self):
        out = self.run_image(['/test/t_vm'])
        self.assert_passed(out, 'vm')
        for check in ('runs_as_uid_1000', 'mlock_of_an_empty_range_inside_an_amap',
                      'sysctl_with_an_old_length_of_0_at_an_unmapped_buffer',
                      'sysctl_old_buffer_past_the_locked_memory_limit', 'brk_to_0_is_refused'):
            self.assertIn('TEST vm.%s: ok' % check, out)

    def test_swap_refusals_then_a_labelled_swap_partition_under_pressure(self):
        label = ["echo '%s' %s /tmp/label" % (line, '>' if i == 0 else '>>')
                 for i, line in enumerate(SWAP_LABEL)]
        out = self.run_image(['/test/swaptest refusals'] + label + [
            'disklabel -R wd0 /tmp/label && echo "rc: labelled"',
            '/test/swaptest pressure /dev/wd0b',
            '/test/swaptest sharer /dev/rwd0d',
            'sysctl kern.ostype'], memory=32, disk_sectors=SECTORS, limit=540)
        self.assertIn('rc: labelled', out)
        self.assert_passed(out, runs=3)
        for check in ('disk_without_a_swap_partition', 'root_disk_smaller_than_its_file_system',
                      'listing_with_a_negative_count', 'every_page_kept_under_pressure',
                      'swap_was_used', 'swap_removed', 'unmapping_waited_for_the_transfer'):
            self.assertIn('TEST swap.%s: ok' % check, out)
        # Still answering: a command after all of it.
        self.assertRegex(out[out.rfind('unmapping_waited_for_the_transfer'):], r'kern.ostype = Mirast')

    def test_swap_off_refused_while_its_pages_do_not_fit_and_done_once_they_do(self):
        label = ["echo '%s' %s /tmp/label" % (line, '>' if i == 0 else '>>')
                 for i, line in enumerate(SWAP_LABEL)]
        out = self.run_image(label + [
            'disklabel -R wd0 /tmp/label && echo "rc: labelled"',
            '/test/swaptest swapoff /dev/wd0b',
            'sysctl kern.ostype'], memory=24, disk_sectors=SECTORS, limit=540)
        self.assertIn('rc: labelled', out)
        self.assert_passed(out)
        for check in ('pages_out', 'swap_off_refused_while_the_pages_do_not_fit', 'device_still_on',
                      'every_page_kept_after_the_refusal', 'swap_off_once_the_pages_fit',
                      'every_page_read_back_after_swap_off'):
            self.assertIn('TEST swap.%s: ok' % check, out)
        self.assertRegex(out[out.rfind('every_page_read_back_after_swap_off'):], r'kern.ostype = Mirast')

    def test_swap_to_a_file_with_holes_under_pressure(self):
        out = self.run_image(['/test/swaptest sparse /swapfile', 'sysctl kern.ostype'], memory=32)
        self.assert_passed(out)
        for check in ('swap_file_with_holes_added', 'failed_page_outs_left_bad_slots',
                      'swap_file_removed'):
            self.assertIn('TEST swap.%s: ok' % check, out)
        # The toucher ran out of swap (every slot it got was bad); the system answers.
        self.assertIn('killed: out of swap', out)
        self.assertRegex(out[out.rfind('swap_file_removed'):], r'kern.ostype = Mirast')


if __name__ == '__main__':
    unittest.main()
