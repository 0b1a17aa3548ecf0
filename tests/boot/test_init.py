"""Boot tests of process 1's start: /sbin/init on the built-in image gets the single-user
flag as its argument and prints it; on an image without /sbin/init and without
/dev/console, the missing console is only a warning, a first-program path that exists but
cannot run is reported with its error, a missing one is skipped silently, and when no path
is left "init: not found" is followed by the "no init" panic."""
import os
import shutil
import tempfile
import unittest

from harness import Machine, kernel_with_image

MOTD = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'rootimage', 'etc', 'motd')


class InitTest(unittest.TestCase):
    def test_init_prints_its_arguments(self):
        with Machine(flags='-s') as m:
            m.wait_for(r'^init: arguments: -s\r?\n')
            out = m.output()
            self.assertIn('boot_flags 0x2\n', out)
            self.assertNotIn('warning: no /dev/console', out)

    def test_no_init_and_no_console(self):
        tmp = tempfile.mkdtemp(prefix='mirast-init-')
        try:
            # /sbin/oinit exists but is not executable; /sbin/init and /sbin/init.bak do not.
            kernel = kernel_with_image(tmp, drop=('/sbin/init', '/dev/console'),
                                       extra='file /sbin/oinit 0644 0 0 %s\n' % os.path.abspath(MOTD))
            with Machine(kernel=kernel, limit=120) as m:
                m.wait_for(r'panic: no init', fail_on=None)
                out = m.output()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        steps = ['warning: no /dev/console\n', 'exec /sbin/oinit: error 13\n', 'init: not found\n',
                 'panic: no init']
        at = [out.find(s) for s in steps]
        self.assertNotIn(-1, at, out[-3000:])
        self.assertEqual(at, sorted(at), out[-3000:])
        self.assertNotIn('exec /sbin/init:', out)
        self.assertNotIn('exec /sbin/init.bak:', out)


if __name__ == '__main__':
    unittest.main()
