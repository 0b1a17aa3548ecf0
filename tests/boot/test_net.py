"""Boot tests of the network set-up and the Ethernet drivers end to end, on the emulator's user
network (the guest is 10.0.2.15/24, the host's 127.0.0.1 is reached as the router 10.0.2.2).

For each card the emulator offers a driver for (Intel, RealTek 8139, AMD PCnet-PCI through
pcn, and through le on a kernel without pcn's rows, NE2000 on ISA and PCI): the driver's
attach lines, /etc/rc configuring the card from /etc/rc.conf (address, netmask,
broadcast address, default route), the router's ARP answer (its link address in the routing
table) and ping getting replies from 10.0.2.2; ifconfig and route typed at the shell show the
configuration, and on one card they change it. For one card of each driver: the guest's
tcp_fetch program fetches 16 MiB of random bytes from a server on the host's 127.0.0.1 and
sends them back over the same connection; the host compares sha256.
"""
import re
import shutil
import tempfile
import unittest

from harness import Machine, kernel_without, test_image_kernel
from tcp_peer import TcpPeer

# ctest: one test per method

NETDEV = ['-nic', 'none', '-netdev', 'user,id=n0']
PROMPT = r'^# ?$'


def chip_interrupt_address(ifname, description):
    """The attach lines of a card that names its chip, then its interrupt, then its address."""
    return (r'%s at pci0 dev \d+ function 0: %s\n%s: interrupting at irq \d+\n'
            r'%s: Ethernet address 52:54:00:12:34:56\n' % (ifname, description, ifname, ifname))


# (device, interface, pattern of the attach lines, what reports the media: True a PHY; False
# nothing, a fixed "auto"; 'carrier' the driver's carrier flag, with a fixed "auto"; or the
# media line ifconfig shows)
CARDS = [
    ('i82557b', 'fxp0', chip_interrupt_address('fxp0', r'Intel i82557 Ethernet, rev 2'), True),
    ('i82559c', 'fxp0', chip_interrupt_address('fxp0', r'i82550 Ethernet, rev 12'), True),
    ('i82559er', 'fxp0', chip_interrupt_address('fxp0', r'i82559S Ethernet, rev 9'), True),
    ('e1000', 'wm0', chip_interrupt_address('wm0', r'Intel i82540EM 1000BASE-T Ethernet, rev\. \d+'), True),
    ('e1000-82544gc', 'wm0', chip_interrupt_address('wm0', r'Intel i82544GC 1000BASE-T Ethernet, rev\. \d+'), True),
    ('e1000-82545em', 'wm0', chip_interrupt_address('wm0', r'Intel i82545EM 1000BASE-T Ethernet, rev\. \d+'), True),
    ('rtl8139', 'rtk0', chip_interrupt_address('rtk0', r'RealTek 8139 10/100BaseTX'), True),
    # The built-in 10 Mb/s ports: no PHY, no link status.
    ('pcnet', 'pcn0', r'pcn0 at pci0 dev \d+ function 0: AMD PCnet-PCI Ethernet\n'
                      r'pcn0: Am79c970A PCnet-PCI II rev 0, Ethernet address 52:54:00:12:34:56\n'
                      r'pcn0: interrupting at irq \d+\n'
                      r'pcn0: 10base5, 10base5-FDX, 10baseT, 10baseT-FDX, auto, auto-FDX\n', False),
    ('pcnet', 'le0', r'le0 at pci0 dev \d+ function 0: PCnet-PCI Ethernet\nle0: address 52:54:00:12:34:56\n'
                     r'le0: 8 receive buffers, 2 transmit buffers\nle0: interrupting at irq \d+\n', 'carrier'),
    # No PHY: the ISA board's one manual entry, the RTL8029's port from its configuration.
    ('ne2k_isa,iobase=0x280,irq=9', 'ne0', r'ne0 at isa0 port 0x280-0x29f irq 9\nne0: NE2000 Ethernet\n'
                                           r'ne0: Ethernet address 52:54:00:12:34:56\n', 'media: Ethernet manual'),
    ('ne2k_isa,iobase=0x300,irq=10', 'ne1', r'ne1 at isa0 port 0x300-0x31f irq 10\nne1: NE2000 Ethernet\n'
                                            r'ne1: Ethernet address 52:54:00:12:34:56\n', 'media: Ethernet manual'),
    ('ne2k_pci', 'ne2', r'ne2 at pci0 dev \d+ function 0: RealTek 8029 Ethernet\n'
                        r'ne2: Ethernet address 52:54:00:12:34:56\n'
                        r'ne2: 10base2, 10baseT, 10baseT-FDX, auto, default \[0x40 0x40\] 10baseT-FDX\n'
                        r'ne2: interrupting at irq \d+\n', 'media: Ethernet 10baseT-FDX'),
]
TRANSFER_CARDS = ('i82559er', 'e1000', 'rtl8139', 'pcnet', 'ne2k_isa,iobase=0x280,irq=9',
                  'ne2k_isa,iobase=0x300,irq=10', 'ne2k_pci')
# Interfaces that need drivers left out of the kernel's configuration table to attach.
WITHOUT = {'le0': ['pcn']}


def kernel_for(directory, ifname, kernel):
    return kernel_without(directory, WITHOUT[ifname], kernel) if ifname in WITHOUT else kernel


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


def check_configured(test, m, ifname, attach, phy):
    """The attach lines, rc's configuration of the card, and the shell's view of it."""
    # The root image's /etc/rc ends with "rc: done", the test image's etc/rc.test with its verdict.
    m.wait_for(r'^(rc: done|BOOT TESTS PASSED)$', fail_on=r'panic: |^BOOT TESTS FAILED$')
    out = m.output()
    test.assertRegex(out, attach)
    if phy is True:
        test.assertRegex(out, r'\n\w+phy0 at %s phy \d+: [^\n]+\n' % ifname)
        test.assertRegex(out, r'\n\w+phy0: [^\n]*10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX[^\n]*auto\n')
    test.assertIn('rc: %s 10.0.2.15 netmask 255.255.255.0' % ifname, out)
    test.assertNotIn('rc: cannot', out)
    m.wait_screen(PROMPT)
    sh = Shell(m)

    text, status = sh.run('ifconfig %s' % ifname)
    test.assertEqual(status, 0, text)
    test.assertRegex(text, r'^%s: flags=0x[0-9a-f]+<UP,BROADCAST,(NOTRAILERS,)?RUNNING,' % ifname)
    test.assertIn('address: 52:54:00:12:34:56', text)
    test.assertRegex(text, r'\binet 10\.0\.2\.15 netmask 0xffffff00 broadcast 10\.0\.2\.255\n')
    if phy is True:
        test.assertRegex(text, r'media: Ethernet auto \(\S+\)\n')
        test.assertIn('status: active', text)
    else:
        test.assertIn((phy if phy not in (False, 'carrier') else 'media: Ethernet auto') + '\n', text)
        if phy == 'carrier':
            test.assertIn('status: active', text)
        else:
            test.assertNotIn('status:', text)
    text, status = sh.run('ifconfig lo0')
    test.assertRegex(text, r'lo0: flags=0x[0-9a-f]+<UP,LOOPBACK.*\n\s+inet 127\.0\.0\.1 netmask 0xff000000\n')
    text, status = sh.run('route show')
    test.assertEqual((text, status), ('default: gateway 10.0.2.2\n', 0))

    # The router's link address is not known before the first packet to it.
    test.assertEqual(sh.run('route get 10.0.2.2'), ('10.0.2.2: directly connected\n', 0))
    # The first request waits for the router's ARP answer; every request gets its reply.
    text, status = sh.run('ping -c 3 -i 0.2 10.0.2.2')
    test.assertEqual(status, 0, text)
    replies = re.findall(r'^64 bytes from 10\.0\.2\.2: icmp_seq=(\d) ttl=\d+ time=\d+\.\d{3} ms$', text, re.M)
    test.assertEqual(replies, ['0', '1', '2'], text)
    test.assertIn('3 packets transmitted, 3 packets received, 0.0% packet loss', text)
    test.assertRegex(text, r'round-trip min/avg/max = [\d.]+/[\d.]+/[\d.]+ ms')
    # The ARP answer made a route to the router's link address.
    text, status = sh.run('route get 10.0.2.2')
    test.assertRegex(text, r'^10\.0\.2\.2: link address ([0-9a-f]{2}:){5}[0-9a-f]{2}\n$')
    # Nobody answers at 10.0.2.99: no replies, exit status 2.
    text, status = sh.run('ping -c 1 -w 1 10.0.2.99')
    test.assertEqual(status, 2, text)
    test.assertIn('1 packets transmitted, 0 packets received, 100.0% packet loss', text)
    return sh


def ifconfig_inet_lines(sh, ifname):
    text, status = sh.run('ifconfig %s' % ifname)
    return re.findall(r'^\s+(inet .*)$', text, re.M)


def check_reconfiguration(test, sh, ifname):
    """Addresses, masks, aliases, routes, up/down and media changed at the shell; ping shows
    the routes still lead to the router after each change."""
    def ping_ok():
        return sh.run('ping -c 1 -w 2 10.0.2.2')[1] == 0

    # A netmask alone: the address is set again with it, so the prefix route follows.
    test.assertEqual(sh.run('ifconfig %s netmask 255.255.0.0' % ifname)[1], 0)
    test.assertEqual(ifconfig_inet_lines(sh, ifname), ['inet 10.0.2.15 netmask 0xffff0000 broadcast 10.0.255.255'])
    test.assertTrue(ping_ok())
    # A new address replaces the old one and keeps its mask.
    test.assertEqual(sh.run('ifconfig %s 10.0.2.16' % ifname)[1], 0)
    test.assertEqual(ifconfig_inet_lines(sh, ifname), ['inet 10.0.2.16 netmask 0xffff0000 broadcast 10.0.255.255'])
    test.assertTrue(ping_ok())
    test.assertEqual(sh.run('ifconfig %s 10.0.2.15/24' % ifname)[1], 0)
    test.assertEqual(sh.run('ifconfig %s alias 10.0.2.20/24' % ifname)[1], 0)
    test.assertEqual(ifconfig_inet_lines(sh, ifname), ['inet 10.0.2.15 netmask 0xffffff00 broadcast 10.0.2.255',
                                                       'inet 10.0.2.20 netmask 0xffffff00 broadcast 10.0.2.255'])
    test.assertEqual(sh.run('ifconfig %s -alias 10.0.2.20' % ifname)[1], 0)
    test.assertEqual(ifconfig_inet_lines(sh, ifname), ['inet 10.0.2.15 netmask 0xffffff00 broadcast 10.0.2.255'])

    # The default route: deleted, missing, added again, refused twice.
    cases = [
        ('route delete default', 0, 'delete net default\n'),
        ('route show', 1, 'route: default: no such route\n'),
        ('route add default 10.0.2.2', 0, 'add net default: gateway 10.0.2.2\n'),
        ('route add default 10.0.2.2', 1, 'route: add default: File exists\n'),
        ('route get 192.0.2.1', 0, '192.0.2.1: gateway 10.0.2.2\n'),
        ('route add -host 192.0.2.7 10.0.2.3', 0, 'add host 192.0.2.7: gateway 10.0.2.3\n'),
        ('route get 192.0.2.7', 0, '192.0.2.7: gateway 10.0.2.3\n'),
        ('route add -net 192.0.2.0/24 10.0.2.4', 0, 'add net 192.0.2.0: gateway 10.0.2.4\n'),
        ('route get 192.0.2.8', 0, '192.0.2.8: gateway 10.0.2.4\n'),
        ('route delete 192.0.2.7', 0, 'delete host 192.0.2.7\n'),
        ('route delete 192.0.2.7', 1, 'route: delete 192.0.2.7: no such route\n'),
        ('route get 192.0.2.7', 0, '192.0.2.7: gateway 10.0.2.4\n'),
        ('route delete -net 192.0.2.0/24', 0, 'delete net 192.0.2.0\n'),
        ('route get 10.0.2.3', 0, '10.0.2.3: directly connected\n'),
        ('route add default', 1, None),
        ('ifconfig nosuch0', 1, 'ifconfig: nosuch0: no such interface\n'),
        ('ifconfig %s 10.0.2.300' % ifname, 1, 'ifconfig: 10.0.2.300: bad address or keyword\n'),
        ('ifconfig %s media 10baseQ' % ifname, 1, 'ifconfig: 10baseQ: unknown medium\n'),
        ('ping -c 1 10.0.2', 1, 'ping: 10.0.2: not an Internet address\n'),
    ]
    for command, want_status, want_text in cases:
        text, status = sh.run(command)
        test.assertEqual(status, want_status, '%s: %s' % (command, text))
        if want_text is not None:
            test.assertEqual(text, want_text, command)

    # Down, nothing goes out; up again, the router answers.
    test.assertEqual(sh.run('ifconfig %s down' % ifname)[1], 0)
    text, _ = sh.run('ifconfig %s' % ifname)
    test.assertNotRegex(text, r'flags=0x[0-9a-f]+<UP')
    test.assertFalse(ping_ok())
    test.assertEqual(sh.run('ifconfig %s up' % ifname)[1], 0)
    test.assertTrue(ping_ok())
    # A fixed medium, then automatic selection again.
    test.assertEqual(sh.run('ifconfig %s media 10baseT' % ifname)[1], 0)
    test.assertIn('media: Ethernet 10baseT\n', sh.run('ifconfig %s' % ifname)[0])
    test.assertTrue(ping_ok())
    test.assertEqual(sh.run('ifconfig %s media auto' % ifname)[1], 0)
    test.assertRegex(sh.run('ifconfig %s' % ifname)[0], r'media: Ethernet auto \(\S+\)\n')


class NetworkTest(unittest.TestCase):
    """One test per card (methods added below), so that the cards' runs go side by side."""


def configured_test(device, ifname, attach, phy, reconfigure):
    def test(self):
        tmp = tempfile.mkdtemp(prefix='mirast-net-')
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        with Machine(kernel=kernel_for(tmp, ifname, 'mirast-test'), limit=300,
                     args=NETDEV + ['-device', device + ',netdev=n0']) as m:
            sh = check_configured(self, m, ifname, attach, phy)
            if reconfigure:
                check_reconfiguration(self, sh, ifname)
    return test


def transfer_test(device, ifname, attach, phy):
    def test(self):
        tmp = tempfile.mkdtemp(prefix='mirast-net-')
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        kernel = test_image_kernel(tmp)
        with TcpPeer(16 << 20) as peer, \
             Machine(kernel=kernel_for(tmp, ifname, kernel), limit=400,
                     args=NETDEV + ['-device', device + ',netdev=n0']) as m:
            sh = check_configured(self, m, ifname, attach, phy)
            text, status = sh.run('/test/tcp_fetch 10.0.2.2 %d' % peer.port)
            self.assertEqual(status, 0, text)
            self.assertIn('tcp_fetch: received 16777216 bytes', text)
            self.assertIn('tcp_fetch: sent 16777216 bytes', text)
            self.assertIn('tcp_fetch: done', text)
            self.assertIsNone(peer.error)
            self.assertEqual(peer.wait(), peer.sha256)
    return test


# Each card is configured and pings the router (the first also changes its configuration at
# the shell); one card of each driver also fetches 16 MiB and sends them back.
for _device, _ifname, _attach, _phy in CARDS:
    _card = '%s_%s' % (_ifname, re.sub(r'[^0-9a-z]+', '_', _device.split(',')[0]))
    if _device in TRANSFER_CARDS:
        setattr(NetworkTest, 'test_16_mib_fetched_and_sent_back_through_%s' % _card,
                transfer_test(_device, _ifname, _attach, _phy))
    else:
        setattr(NetworkTest, 'test_configured_and_pings_the_router_%s' % _card,
                configured_test(_device, _ifname, _attach, _phy, _device == CARDS[0][0]))


if __name__ == '__main__':
    unittest.main()
