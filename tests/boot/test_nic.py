"""Boot tests of the Ethernet drivers: the emulator's Intel i8254x and i8255x, RealTek 8139,
AMD PCnet-PCI, DEC 21142 and NE2000 (ISA and PCI) cards attach, print their chip and
revision, their interrupt, the station address from the EEPROM, address PROM or serial ROM and
their media; an ARP exchange runs through each driver's rings; ping and a 16 MiB TCP round trip
run through the drivers test_net.py does not cover. The PCnet-PCI goes to pcn; on a kernel
without pcn's rows the LANCE driver's front end takes it as le."""
import re
import shutil
import tempfile
import unittest

from harness import Machine, kernel_without, run_ktest, test_image_kernel
from tcp_peer import TcpPeer
from test_net import PROMPT, Shell

# ctest: one test per method

NETDEV = ['-nic', 'none', '-netdev', 'user,id=n0']


def boot_messages(device, kernel='mirast'):
    with Machine(kernel=kernel, args=NETDEV + ['-device', device + ',netdev=n0']) as m:
        m.wait_screen(r'root on md0a dumps on md0b$')
        return m.msgbuf()


class WmTest(unittest.TestCase):
    def test_i8254x_cards_attach_with_address_and_media(self):
        cases = [
            ('e1000', 'Intel i82540EM 1000BASE-T Ethernet'),
            ('e1000-82544gc', 'Intel i82544GC 1000BASE-T Ethernet'),
            ('e1000-82545em', 'Intel i82545EM 1000BASE-T Ethernet'),
        ]
        for device, name in cases:
            with self.subTest(device=device):
                text = boot_messages(device)
                self.assertRegex(text, r'wm0 at pci0 dev \d+ function 0: %s, rev\. \d+\n'
                                       r'wm0: interrupting at irq \d+\n'
                                       r'wm0: Ethernet address 52:54:00:12:34:56\n' % re.escape(name))
                # The copper PHY behind the MDIC register, with its media list.
                self.assertRegex(text, r'\n\w+phy0 at wm0 phy \d+: [^\n]+\n')
                self.assertRegex(text, r'\n\w+phy0: [^\n]*10baseT, 10baseT-FDX, 100baseTX, '
                                       r'100baseTX-FDX[^\n]*auto\n')
                self.assertNotIn('MDIC read timed out', text)
                self.assertNotIn('reset failed', text)
                self.assertNotIn('could not acquire EEPROM GNT', text)


class FxpTest(unittest.TestCase):
    def test_i8255x_cards_attach_with_address_and_media(self):
        cases = [
            ('i82557b', 'Intel i82557 Ethernet, rev 2'),
            ('i82559c', 'i82550 Ethernet, rev 12'),
            ('i82559er', 'i82559S Ethernet, rev 9'),
        ]
        for device, name in cases:
            with self.subTest(device=device):
                text = boot_messages(device)
                self.assertRegex(text, r'fxp0 at pci0 dev \d+ function 0: %s\n'
                                       r'fxp0: interrupting at irq \d+\n'
                                       r'fxp0: Ethernet address 52:54:00:12:34:56\n' % re.escape(name))
                # The chip's own PHY behind the MDI register, sized EEPROM and all.
                self.assertIn('inphy0 at fxp0 phy 1: i82555 10/100 media interface', text)
                self.assertRegex(text, r'\ninphy0: 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX, auto\n')
                self.assertNotIn('failed to detect EEPROM size', text)
                self.assertNotIn('timed out', text)


class RtkTest(unittest.TestCase):
    def test_rtl8139_attaches_with_its_internal_phy(self):
        text = boot_messages('rtl8139')
        self.assertRegex(text, r'rtk0 at pci0 dev 3 function 0: RealTek 8139 10/100BaseTX\n'
                               r'rtk0: interrupting at irq \d+\n'
                               r'rtk0: Ethernet address 52:54:00:12:34:56\n'
                               r'ukphy0 at rtk0 phy 7: Generic IEEE 802\.3u media interface\n'
                               r'ukphy0: OUI 0x000000, model 0x0000, rev\. 0\n')
        self.assertNotIn('reset never completed', text)


class PcnTest(unittest.TestCase):
    def test_pcnet_attaches_as_pcn_with_its_built_in_ports(self):
        text = boot_messages('pcnet')
        self.assertRegex(text, r'pcn0 at pci0 dev 3 function 0: AMD PCnet-PCI Ethernet\n'
                               r'pcn0: Am79c970A PCnet-PCI II rev 0, Ethernet address 52:54:00:12:34:56\n'
                               r'pcn0: interrupting at irq \d+\n'
                               r'pcn0: 10base5, 10base5-FDX, 10baseT, 10baseT-FDX, auto, auto-FDX\n')
        # The LANCE driver's front end matches the chip too, below pcn.
        self.assertNotIn('le0 at pci0', text)


class TlpTest(unittest.TestCase):
    def test_21142_attaches_with_its_isv_rom_and_phy(self):
        text = boot_messages('tulip')
        # A 128-byte ISV ROM with one 21142 MII block: the PHY's media only, none of the chip's.
        self.assertIn('tlp0 at pci0 dev 3 function 0: DECchip 21142 Ethernet, pass 0.0\n', text)
        self.assertRegex(text, r'\ntlp0: interrupting at irq \d+\n'
                               r'tlp0: Ethernet address 52:54:00:12:34:56\n'
                               r'lxtphy0 at tlp0 phy 1: LXT970 10/100 media interface, rev\. 0\n')
        # Nothing else from the driver: no media line of its own, no ROM or reset trouble.
        lines = re.findall(r'^tlp0: .*$', text, re.M)
        self.assertEqual(len(lines), 2, lines)


class LeTest(unittest.TestCase):
    def test_pcnet_attaches_as_le_and_answers_arp_on_a_kernel_without_pcn(self):
        with tempfile.TemporaryDirectory(prefix='mirast-le-') as d:
            text = boot_messages('pcnet', kernel_without(d, ['pcn'], 'mirast'))
            self.assertRegex(text, r'le0 at pci0 dev 3 function 0: PCnet-PCI Ethernet\n'
                                   r'le0: address 52:54:00:12:34:56\n'
                                   r'le0: 8 receive buffers, 2 transmit buffers\n'
                                   r'le0: interrupting at irq \d+\n')
            self.assertNotIn('pcn0', text)
            self.assertNotIn('controller failed to initialize', text)
            out = run_ktest(self, 'nic_le_arp', kernel=kernel_without(d, ['pcn']),
                            args=NETDEV + ['-device', 'pcnet,netdev=n0'])
            self.assertRegex(out, r'le0: \d+ frames in, [1-9]\d* answers from the gateway')

    def test_isa_board_rows_find_nothing_without_their_boards(self):
        out = run_ktest(self, 'le_isa_rows_without_boards')
        self.assertRegex(out, r'le_isa_rows_without_boards: probes took \d+ us')
        self.assertNotRegex(out, r'\n(nele|bicc|depca|le)\d')


# The emulator's NE2000 on ISA (its default port 0x300 with IRQ 9 matches no row) and its
# RTL8029 on PCI; CONFIG2 and CONFIG3 of the RTL8029 read 0x40 0x40 (10BASE-T, full duplex).
NE2K_ISA0 = 'ne2k_isa,iobase=0x280,irq=9'
NE2K_ISA1 = 'ne2k_isa,iobase=0x300,irq=10'


class NeTest(unittest.TestCase):
    def test_ne2000_boards_attach_on_isa_and_pci(self):
        cases = [
            (NE2K_ISA0, r'ne0 at isa0 port 0x280-0x29f irq 9\nne0: NE2000 Ethernet\n'
                        r'ne0: Ethernet address 52:54:00:12:34:56\n'),
            (NE2K_ISA1, r'ne1 at isa0 port 0x300-0x31f irq 10\nne1: NE2000 Ethernet\n'
                        r'ne1: Ethernet address 52:54:00:12:34:56\n'),
            ('ne2k_pci', r'ne2 at pci0 dev \d+ function 0: RealTek 8029 Ethernet\n'
                         r'ne2: Ethernet address 52:54:00:12:34:56\n'
                         r'ne2: 10base2, 10baseT, 10baseT-FDX, auto, default \[0x40 0x40\] 10baseT-FDX\n'
                         r'ne2: interrupting at irq \d+\n'),
        ]
        for device, lines in cases:
            with self.subTest(device=device):
                text = boot_messages(device)
                self.assertRegex(text, lines)
                self.assertNotIn('where did the card go', text)
                self.assertNotRegex(text, r'(?m)^(we|ec)\d')

    def test_isa_board_is_no_rtl8019(self):
        # Page 0 registers 10 and 11 read 'P' and 'C', not an RTL8019's 'P' and 'p'.
        out = run_ktest(self, 'nic_ne_page0_id', args=NETDEV + ['-device', NE2K_ISA0 + ',netdev=n0'])
        self.assertIn('ne0: page 0 registers 10 and 11 read 0x50 0x43', out)

    def test_no_board_rows_are_found_and_stay_quiet(self):
        out = run_ktest(self, 'dp8390_rows_without_boards', args=['-nic', 'none'])
        ms = int(re.search(r'dp8390 rows: the ISA probes took (\d+) ms', out).group(1))
        self.assertLess(ms, 250)
        with Machine(kernel='mirast', args=['-nic', 'none']) as m:
            m.wait_screen(r'root on md0a dumps on md0b$')
            text = m.msgbuf()
        # Neither the DP8390 boards' rows nor the LANCE boards' rows probing an empty bus.
        self.assertNotRegex(text, r'(?m)^(ne|we|ec|nele|bicc|depca|le)\d')
        self.assertNotIn('depca:', text)
        self.assertNotIn('overriding configured IRQ', text)


class ArpExchangeTest(unittest.TestCase):
    """The emulator's gateway answers an ARP request sent through each driver's transmit
    ring; the answer comes in through the receive ring and the interrupt."""

    def test_through_each_driver(self):
        for device, test, name in [('e1000', 'nic_wm_arp', 'wm0'), ('e1000-82544gc', 'nic_wm_arp', 'wm0'),
                                   ('e1000-82545em', 'nic_wm_arp', 'wm0'), ('i82557b', 'nic_fxp_arp', 'fxp0'),
                                   ('i82559c', 'nic_fxp_arp', 'fxp0'), ('i82559er', 'nic_fxp_arp', 'fxp0'),
                                   ('rtl8139', 'nic_rtk_arp', 'rtk0'), ('pcnet', 'nic_pcn_arp', 'pcn0'),
                                   ('tulip', 'nic_tlp_arp', 'tlp0'),
                                   (NE2K_ISA0, 'nic_ne0_arp', 'ne0'), (NE2K_ISA1, 'nic_ne1_arp', 'ne1'),
                                   ('ne2k_pci', 'nic_ne2_arp', 'ne2')]:
            with self.subTest(device=device):
                out = run_ktest(self, test, args=NETDEV + ['-device', device + ',netdev=n0'])
                self.assertRegex(out, r'%s: \d+ frames in, [1-9]\d* answers from the gateway' % name)


class TransferTest(unittest.TestCase):
    """/etc/rc configures the card; ping gets the router's replies; tcp_fetch fetches 16 MiB
    from the host's 127.0.0.1 and sends them back, the host comparing sha256. The driver
    reports no trouble on the way."""
    CARDS = [('tulip', 'tlp0')]

    def test_ping_and_16_mib_through_each_driver(self):
        tmp = tempfile.mkdtemp(prefix='mirast-nic-')
        try:
            kernel = test_image_kernel(tmp)
            for device, ifname in self.CARDS:
                with self.subTest(device=device):
                    with TcpPeer(16 << 20) as peer, \
                         Machine(kernel=kernel, limit=400, args=NETDEV + ['-device', device + ',netdev=n0']) as m:
                        m.wait_for(r'^(rc: done|BOOT TESTS PASSED)$', fail_on=r'panic: |^BOOT TESTS FAILED$')
                        self.assertIn('rc: %s 10.0.2.15 netmask 255.255.255.0' % ifname, m.output())
                        m.wait_screen(PROMPT)
                        sh = Shell(m)
                        text, status = sh.run('ping -c 3 -i 0.2 10.0.2.2')
                        self.assertEqual(status, 0, text)
                        self.assertIn('3 packets transmitted, 3 packets received, 0.0% packet loss', text)
                        text, status = sh.run('/test/tcp_fetch 10.0.2.2 %d' % peer.port)
                        self.assertEqual(status, 0, text)
                        self.assertIn('tcp_fetch: received 16777216 bytes', text)
                        self.assertIn('tcp_fetch: sent 16777216 bytes', text)
                        self.assertIsNone(peer.error)
                        self.assertEqual(peer.wait(), peer.sha256)
                        trouble = re.findall(r'^%s: .*(?:timeout|overrun|underrun|error|stopped|spilled).*$'
                                             % ifname, m.msgbuf(), re.M)
                        self.assertEqual(trouble, [])
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    unittest.main()
