"""The set-up script run the way CI runs it (`sh tools/setup.sh </dev/null | cat`) on a built
tree: with its output in a pipe it installs nothing and needs no network (stand-ins for
apt-get, sudo and a changing dpkg fail the test if it calls them), boots the production kernel headless,
prints the screen with the shell's prompt, and exits 0. A kernel whose root image has no init
panics: the screen printer shows the panic and one line saying so, and exits 1."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import BUILD, kernel_with_image

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, '..', '..')


class SetupTest(unittest.TestCase):
    def test_setup_without_a_terminal_boots_to_the_prompt(self):
        with tempfile.TemporaryDirectory() as d:
            # Stand-ins that record any attempt to change the machine and fail it; dpkg
            # still answers questions.
            tried = os.path.join(d, 'tried')
            dpkg = shutil.which('dpkg') or '/usr/bin/dpkg'
            stubs = {'apt-get': '', 'sudo': '',
                     'dpkg': 'case "$1" in -s|--status|--print-*) exec %s "$@";; esac\n' % dpkg}
            for name, passes in stubs.items():
                stub = os.path.join(d, name)
                with open(stub, 'w') as f:
                    f.write('#!/bin/sh\n%secho "%s $*" >> %s\nexit 1\n' % (passes, name, tried))
                os.chmod(stub, 0o755)
            env = dict(os.environ, PATH=d + os.pathsep + os.environ['PATH'],
                       MIRAST_BUILD=os.path.abspath(BUILD))
            env.pop('CI', None)
            r = subprocess.run(['sh', os.path.join(TOP, 'tools', 'setup.sh')], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, timeout=500)
            out = r.stdout.decode('latin-1')
            self.assertFalse(os.path.exists(tried), 'setup.sh tried to change the machine:\n' + out)
        self.assertEqual(r.returncode, 0, out)
        self.assertNotIn('Traceback', out)
        lines = [line for line in out.split('\n') if line.strip()]
        self.assertEqual(lines[-1], '#', out)
        self.assertIn('rc: done', lines)

    def test_a_panic_prints_the_screen_and_fails(self):
        with tempfile.TemporaryDirectory() as d:
            kernel = kernel_with_image(d, drop=('/sbin/init',), kernel='mirast')
            r = subprocess.run([sys.executable, os.path.join(HERE, 'show_screen.py'), kernel],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               timeout=300)
        out = r.stdout.decode('latin-1')
        self.assertEqual(r.returncode, 1, out)
        self.assertNotIn('Traceback', out)
        lines = [line for line in out.split('\n') if line.strip()]
        self.assertEqual(lines[-1], 'show_screen: boot failed: the kernel panicked', out)
        self.assertIn('panic: no init', out)


if __name__ == '__main__':
    unittest.main()
