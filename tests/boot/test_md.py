"""Boot tests of the memory disk serving the built-in root image."""
import unittest

from harness import Machine

ANNOUNCE = 'md0: internal 1440 KB image area'


class MdTest(unittest.TestCase):
    def test_root_image_read_through_the_strategy_routine(self):
        with Machine(ktests='md_root_superblock') as m:
            self.assertEqual(m.wait_exit(), 0, m.output())
            self.assertEqual(m.output().count(ANNOUNCE + '\n'), 1, m.output())
            self.assertIn('md0: superblock magic 0x11954, 2880 fragments of 512 bytes', m.output())
            self.assertIn('ktest md_root_superblock: ok', m.output())

    def test_announced_on_screen_and_in_the_message_buffer(self):
        with Machine(kernel='mirast') as m:
            m.wait_screen(ANNOUNCE)
            self.assertIn(ANNOUNCE, m.msgbuf())


if __name__ == '__main__':
    unittest.main()
