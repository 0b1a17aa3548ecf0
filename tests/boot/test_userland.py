"""Boot tests of the user land. On the built-in root image: init runs /etc/rc, the shell's
prompt appears on the console, and commands typed on the keyboard run (a listing, echo, a
pipe, a redirection into /tmp on the memory-disk root and reading it back). On the test
image (swapped into a copy of the test kernel: both images have the same size): the
boot-test programs report every check and all pass."""
import re
import shutil
import tempfile
import unittest

from harness import Machine, test_image_kernel

PROMPT = r'^# ?$'  # the harness strips the blank after the prompt's '#'


class UserlandTest(unittest.TestCase):
    def test_init_rc_shell_and_typed_commands(self):
        with Machine(kernel='mirast', limit=300) as m:
            m.wait_screen(r'^rc: starting$')
            m.wait_screen(r'^rc: done$')
            m.wait_screen(PROMPT)

            m.type_text('ls /\n')
            screen = m.wait_screen(r'^tmp$')
            for name in ('bin', 'dev', 'etc', 'sbin'):
                self.assertRegex(screen, r'(?m)^%s$' % name)

            m.type_text('echo hello from the shell\n')
            m.wait_screen(r'^hello from the shell$')

            m.type_text('echo one two three | cat\n')
            m.wait_screen(r'^one two three$')

            m.type_text('echo kept in memory > /tmp/f; cat /tmp/f\n')
            m.wait_screen(r'^kept in memory$')

            m.type_text('ls /nonexistent; echo status $?\n')
            m.wait_screen(r'^status 1$')


    def test_boot_test_programs_pass(self):
        tmp = tempfile.mkdtemp(prefix='mirast-userland-')
        try:
            with Machine(kernel=test_image_kernel(tmp), limit=300) as m:
                m.wait_for(r'^BOOT TESTS (PASSED|FAILED)$')
                out = m.output()
            failures = re.findall(r'^TEST .*FAIL.*$', out, re.M)
            self.assertEqual(failures, [], out[-4000:])
            self.assertIn('BOOT TESTS PASSED', out)
            for program in ('exec', 'fork', 'pipe', 'signal', 'socket', 'tcp'):
                self.assertIn('TEST %s: all passed' % program, out)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    unittest.main()
