"""Boot tests of the buffer cache's start-up: sized from memory, backed with pages."""
import re
import unittest

from harness import Machine
from test_vm import parse_size


class BufferCacheStartupTest(unittest.TestCase):
    def test_buffer_count_and_memory_follow_the_memory_size(self):
        for megabytes in (24, 64):
            with self.subTest(memory=megabytes), Machine(memory=megabytes, ktests='reboot_halt') as m:
                m.wait_for(r'using (\d+) buffers containing (\d+ [KMG]?B) of memory\n')
                out = m.output()
                total = parse_size(re.search(r'total memory = (\d+ [KMG]?B)', out).group(1))
                found = re.search(r'using (\d+) buffers containing (\d+ [KMG]?B) of memory', out)
                nbuf, size = int(found.group(1)), parse_size(found.group(2))
                # A twentieth of the pages above 2 MB, one header per page.
                physmem = total // 4096
                self.assertLessEqual(abs(nbuf - (physmem + 512) // 20), 1, out)
                self.assertEqual(size, nbuf * 4096, out)
                self.assertNotIn('panic', out)


if __name__ == '__main__':
    unittest.main()
