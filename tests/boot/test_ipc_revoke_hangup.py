"""Boot test of FIFOs, descriptor passing and pseudo-terminals where one user's calls reached
kernel memory or left sleepers and references behind, on an image like the test image whose
start-up script runs only the three programs for them, each as uid 1000 (root the other
party where the fault crossed users):
- t_fifo_revoke: a reader and a writer asleep on a FIFO that its owner revokes while root
  makes sockets of its own wake to end of file or an error, never to root's bytes; then fifty
  revokes of a FIFO open twice, between two marks at which this test reads the kernel's count
  of sockets handed out: the count is back at the second mark.
- t_rights: 200 listeners passed into their own unaccepted connections are collected and
  /tmp still takes new files; a waiting stream read and a peek give no control bytes or
  kernel addresses as data; rights that did not fit the receiver's buffer are closed.
- t_pty_hangup: readers, writers and a poller asleep on a pseudo-terminal's slave, with and
  without CLOCAL, in canonical and remote mode, return within a second of the master's close.
"""
import os
import re
import shutil
import struct
import tempfile
import unittest

from harness import Machine, elf_symbols, kernel_with_image

RC = '''echo "rc: FIFO, descriptor-passing and pseudo-terminal tests"
mount -u / || echo "rc: cannot make / writable"
mount -t mfs -o nosuid,nodev mfs /tmp || echo "rc: cannot mount /tmp"
/test/t_fifo_revoke counted
/test/t_rights
/test/t_pty_hangup
echo "IPC TESTS DONE"
'''

KERNEL_BASE = 0xc0000000                   # virtual address of physical 0
POOL_NOUT, POOL_WCHAN = 64, 92             # offsets of the items-out count and the name in a pool

CHECKS = {
    'fifo_revoke': ('revoked_reader_sees_end_of_file_not_roots_bytes',
                    'revoked_writer_sees_an_error_and_roots_stream_is_untouched',
                    'fifty_revokes_of_a_fifo_open_twice'),
    'rights': ('self_passed_listeners_are_collected', 'waitall_gives_no_control_bytes_as_data',
               'peek_gives_no_kernel_address', 'unreported_descriptors_are_closed'),
    'pty_hangup': ('canonical_reader_gets_end_of_file', 'canonical_reader_with_clocal_gets_end_of_file',
                   'remote_mode_reader_gets_end_of_file', 'remote_mode_reader_with_clocal_gets_end_of_file',
                   'writer_gets_eio', 'writer_with_clocal_gets_eio', 'remote_mode_writer_gets_eio',
                   'remote_mode_writer_with_clocal_gets_eio',
                   'poll_sleeper_returns', 'poll_sleeper_with_clocal_returns'),
}


def sockets_out(m, pool_addr):
    """The socket pool's count of items handed out, read from guest memory while it is stopped."""
    m.qmp('stop')
    try:
        record = m.pmem(pool_addr - KERNEL_BASE, POOL_WCHAN + 4)
        wchan, = struct.unpack_from('<I', record, POOL_WCHAN)
        name = m.pmem(wchan - KERNEL_BASE, 8)
    finally:
        m.qmp('cont')
    assert name.startswith(b'sockpl\0'), 'not the socket pool: %r' % name
    return struct.unpack_from('<I', record, POOL_NOUT)[0]


class IpcRevokeHangupTest(unittest.TestCase):
    def test_revoked_fifos_passed_rights_and_lost_masters(self):
        tmp = tempfile.mkdtemp(prefix='mirast-ipc-')
        try:
            rc = os.path.join(tmp, 'rc')
            with open(rc, 'w') as f:
                f.write(RC)
            kernel = kernel_with_image(tmp, rc=rc)
            with open(kernel, 'rb') as f:
                symbols, _ = elf_symbols(f.read(), ['socket_pool'])
            with Machine(kernel=kernel, limit=300) as m:
                counts = []
                for mark in ('FIFO COUNT BEFORE', 'FIFO COUNT AFTER'):
                    m.wait_for(r'^%s$' % mark)
                    counts.append(sockets_out(m, symbols['socket_pool']))
                    m.type_text('\n')          # the program reads a line before going on
                m.wait_for(r'^IPC TESTS DONE$')
                out = m.output()
            self.assertEqual(counts[1], counts[0], 'sockets left behind by fifty revokes')
            self.assertEqual(re.findall(r'^TEST .*FAIL.*$', out, re.M), [], out[-4000:])
            for program, checks in CHECKS.items():
                for check in checks:
                    self.assertIn('TEST %s.%s: ok\n' % (program, check), out)
                self.assertIn('TEST %s: all passed' % program, out)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    unittest.main()
