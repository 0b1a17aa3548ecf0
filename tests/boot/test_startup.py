"""Boot tests of the end of start-up: the root mount from the built-in image, the dialogue
when it cannot be mounted, and process 1 starting the first program."""
import unittest

from harness import Machine

ROOT_TYPE = 'root file system type: ffs\n'


class StartupTest(unittest.TestCase):
    def test_root_mounted_then_the_first_program_found(self):
        with Machine() as m:
            m.wait_for(ROOT_TYPE)
            # Process 1 runs /etc/rc: the first program is found and runs.
            m.wait_for(r'rc: done\r?\n')
            out = m.output()
            self.assertEqual(out.count(ROOT_TYPE), 1, out)
            self.assertLess(out.index('root on md0a dumps on md0b\n'), out.index(ROOT_TYPE), out)
            # /sbin/init is on the built-in image: process 1 finds and starts it.
            self.assertNotRegex(out, r'exec /sbin/init: error')
            self.assertNotIn('init: not found', out)

    def test_production_kernel_mounts_the_root(self):
        with Machine(kernel='mirast') as m:
            text = m.wait_screen(r'root file system type: ffs')
            self.assertIn(ROOT_TYPE.strip(), text)
            self.assertIn('root file system type: ffs', m.msgbuf())

    def test_zeroed_image_asks_for_another_root(self):
        with Machine(args=['-fw_cfg', 'name=opt/mirast/root,string=zeroed']) as m:
            m.wait_for(r'cannot mount root, error = 79\n')
            # The dialogue follows, and a failed mount is never fatal.
            m.wait_for(r'root device \(default md0a\): $')
            self.assertNotIn(ROOT_TYPE, m.output())
            self.assertNotIn('panic', m.output())


if __name__ == '__main__':
    unittest.main()
