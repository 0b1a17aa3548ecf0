"""Boot test of pseudo-terminals between users, on an image like the test image whose start-up
script runs only the two pseudo-terminal programs: t_pty (root's pair, as before) and
t_pty_owner, where user 1000 takes a pair that user 1001 used last and types a password on it
while user 1001 tries to open the slave, read the password through a slave descriptor it kept
and set exclusive use. Every check of both programs passes."""
import re
import unittest

from harness import run_rc

RC = '''echo "rc: pseudo-terminal tests"
mount -u / || echo "rc: cannot make / writable"
/test/t_pty
/test/t_pty_owner
echo "PTY TESTS DONE"
'''

OWNER_CHECKS = ('free_slave_node_is_root_only', 'any_user_takes_a_free_pair', 'slave_node_given_to_the_taker',
                'slave_node_back_to_root_when_freed', 'free_slave_refused_to_users', 'owner_takes_the_pair',
                'slave_node_is_the_owners', 'other_user_cannot_open_the_slave',
                'other_user_cannot_take_a_taken_pair', 'other_user_cannot_read_what_is_typed',
                'other_user_cannot_set_exclusive_use', 'owner_reads_what_is_typed',
                'owner_reopens_its_terminal', 'slave_node_root_only_after_the_owner')


class PtyOwnerTest(unittest.TestCase):
    def test_another_user_cannot_reach_a_taken_pseudo_terminal(self):
        out = run_rc(RC, r'^PTY TESTS DONE$', limit=240, prefix='mirast-pty-')
        self.assertEqual(re.findall(r'^TEST .*FAIL.*$', out, re.M), [], out[-3000:])
        for check in OWNER_CHECKS:
            self.assertIn('TEST pty_owner.%s: ok\n' % check, out)
        self.assertIn('TEST pty_owner: all passed', out)
        self.assertIn('TEST pty: all passed', out, 'root\'s own pair as before')


if __name__ == '__main__':
    unittest.main()
