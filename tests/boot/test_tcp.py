"""Boot test of TCP in the kernel: two sockets over the loopback interface, 8 MiB moved and
checked by MD5."""
import unittest

from harness import Machine


class TcpTest(unittest.TestCase):
    def test_loopback_connection_moves_8_mib_intact(self):
        with Machine(ktests='tcp_loopback') as m:
            self.assertEqual(m.wait_exit(), 0, m.output())
            self.assertIn('tcp_loopback: 8388608 bytes sent, 8388608 received, MD5 equal', m.output())
            self.assertIn('ktest tcp_loopback: ok', m.output())


if __name__ == '__main__':
    unittest.main()
