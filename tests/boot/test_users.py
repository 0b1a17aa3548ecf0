"""Boot tests of one user against the others. On the built-in root image: /tmp is a memory
file system of its own (nosuid, nodev), mounted by /etc/rc and served by a process of its
own, and works as /tmp. On the test image: the programs that set an ordinary user (uid
1000) against root all pass: the process and open-file tables and /tmp leave root its part
(t_limits), asynchronous-I/O signal owners reach only what their setter may signal
(t_sigio), and a user traces its own child's memory and registers (t_ptrace)."""
import re
import shutil
import tempfile
import unittest

from harness import Machine, test_image_kernel

PROMPT = r'^# ?$'
PROGRAMS = ('limits', 'sigio', 'ptrace')


class UsersTest(unittest.TestCase):
    def test_tmp_is_a_memory_file_system_of_its_own(self):
        # The smallest memory the system is booted with here: /tmp still gets its 1/8.
        with Machine(kernel='mirast', memory=24, limit=300) as m:
            m.wait_screen(r'^rc: done$')
            m.wait_screen(PROMPT)
            m.type_text('mount\n')
            screen = m.wait_screen(r'^mfs on /tmp type mfs \(nosuid, nodev\)$')
            self.assertRegex(screen, r'(?m)^root_device on / type ffs$')
            self.assertNotIn('rc: cannot mount /tmp', screen)
            m.type_text('echo kept in the memory file system > /tmp/f; cat /tmp/f; ls /tmp\n')
            screen = m.wait_screen(r'^kept in the memory file system$')
            m.wait_screen(r'^f$')
            # Its server sleeps serving it, a child of init leading a group (and session)
            # of its own, out of reach of the console's signals.
            m.type_text('ps\n')
            m.wait_screen(r'^\s*(\d+)\s+1\s+\1\s+0 S\s+mfsidl\s+mount -t mfs -o nosuid,nodev mfs /tmp$')

    def test_one_user_against_root_on_the_test_image(self):
        tmp = tempfile.mkdtemp(prefix='mirast-users-')
        try:
            with Machine(kernel=test_image_kernel(tmp), limit=300) as m:
                m.wait_for(r'^BOOT TESTS (PASSED|FAILED)$')
                out = m.output()
            for program in PROGRAMS:
                failures = re.findall(r'^TEST %s\..*FAIL.*$' % program, out, re.M)
                self.assertEqual(failures, [], out[-4000:])
                self.assertIn('TEST %s: all passed' % program, out)
            self.assertNotIn('panic', out)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    unittest.main()
