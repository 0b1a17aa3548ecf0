"""Boot test of calls any user can make that faulted or held the kernel: on an image whose
start-up script runs only the programs below (each makes its calls from children running as
uid 1000, the superuser's share as root), every check passes, no panic is printed, and the
script goes on past them.
t_kfault: statfs, quotactl, unmount and getfh of /kern/rootdev (a vnode on no mount), a write
past the file-size limit, a core dump onto another user's FIFO, the message buffer's length,
calls with the direction flag set, an exit whose terminal output cannot drain, and calls
through the call gate with the nested-task flag set.
t_trapsig: ignored or blocked trap signals end the process; a vfork parent goes on.
t_sysctl: every node asked with an old buffer and no old length returns and writes nothing;
the mbuf low-water nodes refuse kernel and unmapped addresses with 14.
t_ioports: every I/O port traps for an ordinary user, 1024 and up included.
t_pciconf: a configuration write through /dev/tty by an ordinary user gets 1.
t_tracekill: ptrace(PT_TRACE_ME) under init gets 1; SIGKILL ends a child of init and a
process stopped for its tracer."""
import re
import unittest

from harness import run_rc

RC = '''mount -u / || echo "rc: cannot make / writable"
/test/t_kfault
/test/t_trapsig
/test/t_sysctl
/test/t_ioports
/test/t_pciconf
/test/t_tracekill
echo "rc: after the faults"
'''


class UserFaultsTest(unittest.TestCase):
    def test_unprivileged_faults_return_errors_and_the_system_goes_on(self):
        out = run_rc(RC, r'^rc: after the faults\r?$', limit=600, prefix='mirast-userfaults-')
        failures = re.findall(r'^TEST .*FAIL.*$', out, re.M)
        self.assertEqual(failures, [], out[-4000:])
        for program in ('kfault', 'trapsig', 'sysctl', 'ioports', 'pciconf', 'tracekill'):
            self.assertIn('TEST %s: all passed' % program, out, out[-4000:])


if __name__ == '__main__':
    unittest.main()
