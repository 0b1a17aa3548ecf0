"""Boot tests of the user land. On the built-in root image: init runs /etc/rc, the shell's
prompt appears on the console, and commands typed on the keyboard run (a listing, echo, a
pipe, a redirection into /tmp on the memory-disk root and reading it back). On the test
image (swapped into a copy of the test kernel: both images have the same size): the
boot-test programs report every check and all pass; then, at the shell that follows, the
kernel information file system they mounted answers `cat /kern/hz` with 100, and a held key
repeats only after the keyboard's first delay."""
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


    def check_key_repeat(self, m):
        # A key held for less than the first repeat delay (400 ms) gives one character; held
        # for a second it repeats after that delay and then every 100 ms. Guest time runs
        # the hold (the emulator's key-up timer), so the count does not depend on the host.
        m.type_text('echo ')
        m.qmp('send-key', keys=[{'type': 'qcode', 'data': 'x'}], **{'hold-time': 250})
        m.type_text(' ')
        m.qmp('send-key', keys=[{'type': 'qcode', 'data': 'y'}], **{'hold-time': 1000})
        m.type_text(' done\n')
        screen = m.wait_screen(r'^x y+ done$')
        held = re.search(r'(?m)^x (y+) done$', screen).group(1)
        # Down at 0, repeats at 400, 500, ... up to the key-up at 1000 ms.
        self.assertGreaterEqual(len(held), 6, screen)
        self.assertLessEqual(len(held), 8, screen)

    def test_boot_test_programs_pass(self):
        tmp = tempfile.mkdtemp(prefix='mirast-userland-')
        try:
            with Machine(kernel=test_image_kernel(tmp), limit=300) as m:
                m.wait_for(r'^BOOT TESTS (PASSED|FAILED)$')
                out = m.output()
                # The shell follows on the console, and t_fs left kernfs mounted on /kern.
                m.wait_screen(PROMPT)
                m.type_text('cat /kern/hz\n')
                m.wait_screen(r'^100$')
                self.check_key_repeat(m)
            failures = re.findall(r'^TEST .*FAIL.*$', out, re.M)
            self.assertEqual(failures, [], out[-4000:])
            self.assertIn('BOOT TESTS PASSED', out)
            for program in ('exec', 'fork', 'pipe', 'signal', 'socket', 'tcp', 'fifo', 'fs', 'core',
                            'mmap', 'pty', 'float'):
                self.assertIn('TEST %s: all passed' % program, out)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    unittest.main()
