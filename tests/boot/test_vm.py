"""Boot tests of the physical map, the page allocator and the kernel memory maps."""
import re
import unittest

from harness import Machine, run_ktest

PMAP_KTESTS = ','.join([
    'pmap_counts_and_page_tables',
    'pmap_remove_flush_threshold',
    'pmap_zero_copy_and_kernel_entries',
    'pmap_growkernel_reaches_new_address_spaces',
    'kernel_map_allocation',
    'pmap_pv_pages_come_and_go',
    'pmap_single_page_operations_leave_the_recursive_slot_alone',
    'pmap_destroy_forgets_the_alternate_window',
    'pmap_running_space_drops_stale_translations',
])
UNITS = {'B': 1, 'KB': 1 << 10, 'MB': 1 << 20, 'GB': 1 << 30}


def parse_size(text):
    number, unit = text.split()
    return int(number) * UNITS[unit]


class VmTest(unittest.TestCase):
    def test_pmap_and_kernel_map_in_the_booted_kernel(self):
        # With global pages (the default processor) and without them (a 486).
        for cpu in (None, '486'):
            with self.subTest(cpu=cpu), Machine(ktests=PMAP_KTESTS, cpu=cpu) as m:
                self.assertEqual(m.wait_exit(), 0, m.output())
                self.assertIn('ktest: 9 run, 0 failed', m.output())

    def test_fork_copy_on_write(self):
        run_ktest(self, 'vm_fork_copy_on_write')

    def memory_lines(self, megabytes, want_avail):
        with Machine(memory=megabytes) as m:
            m.wait_for(r'total memory = (\d+ [KMG]?B)\n')
            total = parse_size(re.search(r'total memory = (\d+ [KMG]?B)', m.output()).group(1))
            avail = None
            if want_avail:
                m.wait_for(r'avail memory = (\d+ [KMG]?B)\n')
                avail = parse_size(re.search(r'avail memory = (\d+ [KMG]?B)', m.output()).group(1))
            return total, avail

    def test_total_memory(self):
        for megabytes in (32, 128, 512):
            with self.subTest(memory=megabytes):
                total, _ = self.memory_lines(megabytes, False)
                # The BIOS keeps a little below 1 MB and the top of memory for itself.
                self.assertLessEqual(total, megabytes << 20)
                self.assertGreater(total, (megabytes << 20) * 95 // 100)

    def test_avail_memory(self):
        for megabytes in (32, 128, 512):
            with self.subTest(memory=megabytes):
                total, avail = self.memory_lines(megabytes, True)
                # The kernel image, the page array and the buffer cache come off the total.
                self.assertLess(avail, total)
                self.assertGreater(avail, total // 2)


if __name__ == '__main__':
    unittest.main()
