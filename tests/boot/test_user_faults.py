"""Boot test of calls any user can make that faulted or held the kernel: on an image whose
start-up script runs only t_kfault and t_trapsig (each makes its calls from children running
as uid 1000), every check passes, no panic is printed, and the script goes on past them.
t_kfault: statfs, quotactl, unmount and getfh of /kern/rootdev (a vnode on no mount), a write
past the file-size limit, a core dump onto another user's FIFO, the message buffer's length,
calls with the direction flag set, an exit whose terminal output cannot drain, and calls
through the call gate with the nested-task flag set.
t_trapsig: ignored or blocked trap signals end the process; a vfork parent goes on."""
import re
import unittest

from harness import run_rc

RC = '''mount -u / || echo "rc: cannot make / writable"
/test/t_kfault
/test/t_trapsig
echo "rc: after the faults"
'''


class UserFaultsTest(unittest.TestCase):
    def test_unprivileged_faults_return_errors_and_the_system_goes_on(self):
        out = run_rc(RC, r'^rc: after the faults\r?$', prefix='mirast-userfaults-')
        failures = re.findall(r'^TEST .*FAIL.*$', out, re.M)
        self.assertEqual(failures, [], out[-4000:])
        for program in ('kfault', 'trapsig'):
            self.assertIn('TEST %s: all passed' % program, out, out[-4000:])


if __name__ == '__main__':
    unittest.main()
