"""Boot tests of the Ethernet drivers: the emulator's Intel i8254x and i8255x, RealTek 8139 and
AMD PCnet-PCI cards attach, print their chip and revision, their interrupt, the station
address from the EEPROM or address PROM and their media."""
import re
import unittest

from harness import Machine, run_ktest

NETDEV = ['-nic', 'none', '-netdev', 'user,id=n0']


def boot_messages(device):
    with Machine(kernel='mirast', args=NETDEV + ['-device', device + ',netdev=n0']) as m:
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


class ArpExchangeTest(unittest.TestCase):
    """The emulator's gateway answers an ARP request sent through each driver's transmit
    ring; the answer comes in through the receive ring and the interrupt."""

    def test_through_each_driver(self):
        for device, test, name in [('e1000', 'nic_wm_arp', 'wm0'), ('e1000-82544gc', 'nic_wm_arp', 'wm0'),
                                   ('e1000-82545em', 'nic_wm_arp', 'wm0'), ('i82557b', 'nic_fxp_arp', 'fxp0'),
                                   ('i82559c', 'nic_fxp_arp', 'fxp0'), ('i82559er', 'nic_fxp_arp', 'fxp0'),
                                   ('rtl8139', 'nic_rtk_arp', 'rtk0'), ('pcnet', 'nic_pcn_arp', 'pcn0')]:
            with self.subTest(device=device):
                out = run_ktest(self, test, args=NETDEV + ['-device', device + ',netdev=n0'])
                self.assertRegex(out, r'%s: \d+ frames in, [1-9]\d* answers from the gateway' % name)


if __name__ == '__main__':
    unittest.main()
