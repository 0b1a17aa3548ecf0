"""Boot tests of the PCI and ISA buses: configuration mechanism, bridges, unclaimed functions,
the bus behind a PCI-PCI bridge, and the FPU found as an ISA device."""
import unittest

from harness import Machine


def boot_messages(args=()):
    with Machine(kernel='mirast', args=args) as m:
        m.wait_screen(r'root on md0a dumps on md0b$')
        return m.msgbuf()


class PciTest(unittest.TestCase):
    def test_buses_bridges_and_fpu_on_the_plain_machine(self):
        text = boot_messages()
        self.assertIn('pci0 at mainbus0 bus 0: configuration mode 1\n'
                      'pci0: i/o space, memory space enabled, rd/line, rd/mult, wr/inv ok\n', text)
        self.assertIn('pchb0 at pci0 dev 0 function 0\n', text)
        self.assertIn('pcib0 at pci0 dev 1 function 0\n', text)
        # A function a driver claims, and functions no driver claims, with their numbers and
        # class names.
        self.assertIn('pciide0 at pci0 dev 1 function 1: ', text)
        self.assertRegex(text, r'vendor 0x8086 product 0x7113 \(miscellaneous bridge, revision 0x03\) '
                               r'at pci0 dev 1 function 3 not configured\n')
        self.assertRegex(text, r'vendor 0x8086 product 0x100e \(ethernet network, revision 0x03\) '
                               r'at pci0 dev 3 function 0 not configured\n')
        # The ISA bus attaches behind the bridge, after every PCI function, and only once.
        self.assertRegex(text, r'not configured\nisa0 at pcib0\n')
        self.assertNotIn('isa at mainbus0', text)
        self.assertIn('npx0 at isa0 port 0xf0-0xff: using exception 16\n', text)

    def test_bus_behind_a_pci_pci_bridge(self):
        text = boot_messages(['-device', 'pci-bridge,chassis_nr=1,id=br1,addr=5',
                              '-device', 'e1000,bus=br1,addr=3'])
        self.assertRegex(text, r'ppb0 at pci0 dev 5 function 0: vendor 0x1b36 product 0x0001 '
                               r'\(rev\. 0x00\)\n')
        # Read-multiple is never passed through a bridge; the bridge's cache-line size of 0
        # takes read-line and write-invalidate away.
        self.assertIn('pci1 at ppb0 bus 1\npci1: i/o space, memory space enabled\n', text)
        self.assertIn('(ethernet network, revision 0x03) at pci1 dev 3 function 0 not configured\n',
                      text)


if __name__ == '__main__':
    unittest.main()
