"""Boot tests of the end of start-up: the root mount from the built-in image, the dialogue
when it cannot be mounted, and process 1 looking for the first program."""
import unittest

from harness import Machine

ROOT_TYPE = 'root file system type: ffs\n'
NO_INIT = r'init: not found\npanic: no init'


class StartupTest(unittest.TestCase):
    def test_root_mounted_then_no_first_program(self):
        with Machine() as m:
            m.wait_for(NO_INIT, fail_on=None)
            out = m.output()
            self.assertEqual(out.count(ROOT_TYPE), 1, out)
            self.assertLess(out.index('root on md0a dumps on md0b\n'), out.index(ROOT_TYPE), out)
            # Every first-program path is tried before giving up.
            for path in ('/sbin/init', '/sbin/oinit', '/sbin/init.bak'):
                self.assertNotRegex(out, r'exec %s: error 2\b' % path)
            self.assertLess(out.index(ROOT_TYPE), out.index('init: not found'), out)
            self.assertEqual(m.wait_exit(), 3)

    def test_production_kernel_mounts_the_root(self):
        with Machine(kernel='mirast') as m:
            text = m.wait_screen(r'panic: no init')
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
