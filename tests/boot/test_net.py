"""Boot tests of the network set-up and the Ethernet drivers end to end, on the emulator's user
network (the guest is 10.0.2.15/24, the host's 127.0.0.1 is reached as the router 10.0.2.2).

For each Intel card the emulator offers: the driver's attach lines, /etc/rc configuring the
card from /etc/rc.conf (address, netmask, broadcast address, default route), and ping getting
replies from 10.0.2.2, which needs the router's ARP answer first; ifconfig and route typed at
the shell show the configuration. For one card of each driver: the guest's tcp_fetch program
fetches 16 MiB of random bytes from a server on the host's 127.0.0.1 and sends them back over
the same connection; the host compares sha256.
"""
import re
import shutil
import tempfile
import unittest

from harness import Machine, test_image_kernel
from tcp_peer import TcpPeer

NETDEV = ['-nic', 'none', '-netdev', 'user,id=n0']
PROMPT = r'^# ?$'

# (device, interface, pattern of the attach line's description)
CARDS = [
    ('i82557b', 'fxp0', r'Intel i82557 Ethernet, rev 2'),
    ('i82559c', 'fxp0', r'i82550 Ethernet, rev 12'),
    ('i82559er', 'fxp0', r'i82559S Ethernet, rev 9'),
    ('e1000', 'wm0', r'Intel i82540EM 1000BASE-T Ethernet, rev\. \d+'),
    ('e1000-82544gc', 'wm0', r'Intel i82544GC 1000BASE-T Ethernet, rev\. \d+'),
    ('e1000-82545em', 'wm0', r'Intel i82545EM 1000BASE-T Ethernet, rev\. \d+'),
]
TRANSFER_CARDS = ('i82559er', 'e1000')


class Shell:
    """Commands typed at the console's shell, each followed by its exit status, read from the
    console stream."""

    def __init__(self, machine):
        self.m = machine
        self.count = 0

    def run(self, command):
        """Types `command`; returns its output and exit status."""
        self.count += 1
        mark = 'END%d' % self.count
        start = len(self.m.output())
        self.m.type_text('%s; echo %s $?\n' % (command, mark))
        status = int(self.m.wait_for(r'^%s (\d+)$' % mark, what=command).group(1))
        out = self.m.output()[start:]
        # The echoed command line, then the output up to the mark.
        body = out.split('\n', 1)[1] if '\n' in out else ''
        return body[:body.find('%s %d' % (mark, status))], status


def check_configured(test, m, ifname, description):
    """The attach lines, rc's configuration of the card, and the shell's view of it."""
    # The root image's /etc/rc ends with "rc: done", the test image's etc/rc.test with its verdict.
    m.wait_for(r'^(rc: done|BOOT TESTS PASSED)$', fail_on=r'panic: |^BOOT TESTS FAILED$')
    out = m.output()
    test.assertRegex(out, r'%s at pci0 dev \d+ function 0: %s\n%s: interrupting at irq \d+\n'
                          r'%s: Ethernet address 52:54:00:12:34:56\n'
                     % (ifname, description, ifname, ifname))
    test.assertRegex(out, r'\n\w+phy0 at %s phy \d+: [^\n]+\n' % ifname)
    test.assertRegex(out, r'\n\w+phy0: [^\n]*10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX[^\n]*auto\n')
    test.assertIn('rc: %s 10.0.2.15 netmask 255.255.255.0' % ifname, out)
    test.assertNotIn('rc: cannot', out)
    m.wait_screen(PROMPT)
    sh = Shell(m)

    text, status = sh.run('ifconfig %s' % ifname)
    test.assertEqual(status, 0, text)
    test.assertRegex(text, r'^%s: flags=0x[0-9a-f]+<UP,BROADCAST,RUNNING,' % ifname)
    test.assertIn('address: 52:54:00:12:34:56', text)
    test.assertRegex(text, r'\binet 10\.0\.2\.15 netmask 0xffffff00 broadcast 10\.0\.2\.255\n')
    test.assertRegex(text, r'media: Ethernet auto \(\S+\)\n')
    test.assertIn('status: active', text)
    text, status = sh.run('ifconfig lo0')
    test.assertRegex(text, r'lo0: flags=0x[0-9a-f]+<UP,LOOPBACK.*\n\s+inet 127\.0\.0\.1 netmask 0xff000000\n')
    text, status = sh.run('route show')
    test.assertEqual((text, status), ('default: gateway 10.0.2.2\n', 0))

    # The first request waits for the router's ARP answer; every request gets its reply.
    text, status = sh.run('ping -c 3 -i 0.2 10.0.2.2')
    test.assertEqual(status, 0, text)
    replies = re.findall(r'^64 bytes from 10\.0\.2\.2: icmp_seq=(\d) ttl=\d+ time=\d+\.\d{3} ms$', text, re.M)
    test.assertEqual(replies, ['0', '1', '2'], text)
    test.assertIn('3 packets transmitted, 3 packets received, 0.0% packet loss', text)
    test.assertRegex(text, r'round-trip min/avg/max = [\d.]+/[\d.]+/[\d.]+ ms')
    # Nobody answers at 10.0.2.99: no replies, exit status 2.
    text, status = sh.run('ping -c 1 -w 1 10.0.2.99')
    test.assertEqual(status, 2, text)
    test.assertIn('1 packets transmitted, 0 packets received, 100.0% packet loss', text)
    return sh


class NetworkTest(unittest.TestCase):
    def test_each_card_is_configured_and_pings_the_router(self):
        for device, ifname, description in CARDS:
            if device in TRANSFER_CARDS:
                continue                   # checked on the way to the transfer below
            with self.subTest(device=device):
                with Machine(kernel='mirast-test', limit=300,
                             args=NETDEV + ['-device', device + ',netdev=n0']) as m:
                    check_configured(self, m, ifname, description)

    def test_16_mib_fetched_and_sent_back_through_each_driver(self):
        tmp = tempfile.mkdtemp(prefix='mirast-net-')
        try:
            kernel = test_image_kernel(tmp)
            for device, ifname, description in CARDS:
                if device not in TRANSFER_CARDS:
                    continue
                with self.subTest(device=device):
                    with TcpPeer(16 << 20) as peer, \
                         Machine(kernel=kernel, limit=400, args=NETDEV + ['-device', device + ',netdev=n0']) as m:
                        sh = check_configured(self, m, ifname, description)
                        text, status = sh.run('/test/tcp_fetch 10.0.2.2 %d' % peer.port)
                        self.assertEqual(status, 0, text)
                        self.assertIn('tcp_fetch: received 16777216 bytes', text)
                        self.assertIn('tcp_fetch: sent 16777216 bytes', text)
                        self.assertIn('tcp_fetch: done', text)
                        self.assertIsNone(peer.error)
                        self.assertEqual(peer.wait(), peer.sha256)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    unittest.main()
