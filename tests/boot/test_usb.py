"""Boot tests of USB: the emulator's UHCI (PIIX3, PIIX4 and six ICH9 functions) and OHCI
controllers attach with their buses and root hubs; a hub on root port 1 with a keyboard behind
it is found by the buses' exploration threads (beside the one "usbtask" thread) and attaches as
uhub, uhidev, ukbd and wskbd. Without the PC keyboard controller, keys sent through QMP reach
the shell through the USB keyboard; a second keyboard plugged in and pulled out again at run
time attaches and detaches, and a program on the control unit reads both events."""
import os
import re
import shutil
import tempfile
import unittest

from harness import Machine, kernel_with_image

PROMPT = r'^# ?$'
HUB_AND_KEYBOARD = ['-device', 'usb-hub,port=1', '-device', 'usb-kbd,port=1.1']


def boot_messages(args, machine='pc'):
    with Machine(kernel='mirast', args=args, machine=machine, limit=200) as m:
        m.wait_screen(r'root on md0a dumps on md0b$')
        return m.msgbuf()


def lines(*patterns):
    return r'\n'.join(patterns) + r'\n'


class ControllerTest(unittest.TestCase):
    def assert_hub_and_keyboard(self, text, root, hub):
        self.assertRegex(text, lines(r'%s at %s port 1' % (hub, root),
                                     r'%s: QEMU QEMU USB Hub, class 9/0, rev 1\.10/1\.01, addr 2' % hub,
                                     r'%s: 8 ports with 8 removable, self powered' % hub))
        self.assertRegex(text, lines(r'uhidev0 at %s port 1 configuration 1 interface 0' % hub,
                                     r'uhidev0: QEMU QEMU USB Keyboard, rev 2\.00/0\.00, addr 3, iclass 3/1',
                                     r'ukbd0 at uhidev0',
                                     r'wskbd1 at ukbd0( mux 1)?'))

    def test_each_controller_with_a_hub_and_a_keyboard(self):
        cases = [
            ('piix3-usb-uhci', 'uhci', 'vendor 0x8086 product 0x7020', 'UHCI', '0x8086', 2),
            ('piix4-usb-uhci', 'uhci', 'vendor 0x8086 product 0x7112', 'UHCI', '0x8086', 2),
            ('pci-ohci', 'ohci', 'vendor 0x106b product 0x003f', 'OHCI', '0x106b', 3),
        ]
        for device, hc, chip, kind, vendor, ports in cases:
            with self.subTest(device=device):
                text = boot_messages(['-device', device] + HUB_AND_KEYBOARD)
                self.assertRegex(text, r'%s0 at pci0 dev \d+ function 0: %s \(rev\. 0x[0-9a-f]{2}\)\n'
                                       r'%s0: interrupting at irq \d+\n' % (hc, chip, hc))
                if hc == 'ohci':
                    self.assertIn('ohci0: OHCI version 1.0\n', text)
                self.assertRegex(text, lines(r'usb0 at %s0: USB revision 1\.0' % hc,
                                             r'uhub0 at usb0',
                                             r'uhub0: vendor %s %s root hub, class 9/0, rev 1\.00/1\.00, '
                                             r'addr 1' % (vendor, kind),
                                             r'uhub0: %d ports with %d removable, self powered' % (ports, ports)))
                self.assert_hub_and_keyboard(text, 'uhub0', 'uhub1')
                self.assertNotIn('device problem', text)
                self.assertNotIn('panic', text)

    def test_six_ich9_buses(self):
        args = []
        for n, slot in ((1, '1a.0'), (2, '1a.1'), (3, '1a.2'), (4, '1d.0'), (5, '1d.1'), (6, '1d.2')):
            args += ['-device', 'ich9-usb-uhci%d,id=u%d,addr=%s%s' % (n, n, slot, ',multifunction=on' if slot.endswith('.0') else '')]
        args += ['-device', 'usb-hub,bus=u1.0,port=1', '-device', 'usb-kbd,bus=u1.0,port=1.1']
        text = boot_messages(args)
        for unit in range(6):
            self.assertRegex(text, lines(r'uhci%d at pci0 dev \d+ function \d: vendor 0x8086 product 0x29[0-9a-f]{2} '
                                         r'\(rev\. 0x[0-9a-f]{2}\)' % unit,
                                         r'uhci%d: interrupting at irq \d+' % unit,
                                         r'usb%d at uhci%d: USB revision 1\.0' % (unit, unit),
                                         r'uhub%d at usb%d' % (unit, unit),
                                         r'uhub%d: vendor 0x8086 UHCI root hub, class 9/0, rev 1\.00/1\.00, addr 1'
                                         % unit))
        self.assertNotIn('uhci6', text)
        self.assert_hub_and_keyboard(text, 'uhub0', 'uhub6')


class KeyboardTest(unittest.TestCase):
    def test_typing_plugging_and_events_through_the_usb_keyboard(self):
        tmp = tempfile.mkdtemp(prefix='mirast-usb-')
        try:
            rc = os.path.join(tmp, 'rc')
            with open(rc, 'w') as f:
                f.write('echo "rc: usb events"\n/test/usbevents\n')
            args = ['-device', 'piix3-usb-uhci,id=uhci'] + ['-device', 'usb-hub,bus=uhci.0,port=1',
                                                            '-device', 'usb-kbd,bus=uhci.0,port=1.1']
            # No keyboard controller: every key the shell sees came through ukbd.
            with Machine(kernel=kernel_with_image(tmp, rc=rc), args=args, machine='pc,i8042=off',
                         limit=300) as m:
                m.wait_for(r'^usbevents: ready$')
                m.qmp('device_add', driver='usb-kbd', id='kbd2', bus='uhci.0', port='1.2')
                m.wait_for(r'^ukbd1 at uhidev1$')
                m.qmp('device_del', id='kbd2')
                m.wait_for(r'^TEST usbevents: (all passed|FAILED)$')
                out = m.output()
                m.wait_screen(PROMPT)
                m.type_text('echo typed through ukbd\n')
                m.wait_screen(r'^typed through ukbd$')
                # The two threads sleep between events; a listing taken while one of them
                # runs shows it running, so list again (a bounded number of times) until
                # both show their sleep.
                asleep = (r'(?m)^\s*\d+\s+0\s+0\s+0 S\s+usbevt\s+\(usb0\)$',
                          r'(?m)^\s*\d+\s+0\s+0\s+0 S\s+usbtsk\s+\(usbtask\)$')
                for n in range(10):
                    m.type_text('echo listing %d; ps\n' % n)
                    screen = m.wait_screen(r'(?ms)^listing %d$.*\(usbtask\)$' % n)
                    screen = screen[re.search(r'(?m)^listing %d$' % n, screen).end():]
                    if all(re.search(p, screen) for p in asleep):
                        break
                text = m.msgbuf()
            self.assertEqual(re.findall(r'^TEST usbevents\..*FAIL.*$', out, re.M), [], out[-3000:])
            self.assertIn('TEST usbevents: all passed', out)
            self.assertNotIn('pckbd0', text)
            self.assertIn('wskbd0 at ukbd0', text)
            self.assertRegex(text, lines(r'uhidev1 at uhub1 port 2 configuration 1 interface 0',
                                         r'uhidev1: QEMU QEMU USB Keyboard, rev 2\.00/0\.00, addr 4, iclass 3/1',
                                         r'ukbd1 at uhidev1'))
            self.assertIn('uhidev1: at uhub1 port 2 (addr 4) disconnected\n', text)
            self.assertIn('uhidev1 detached\n', text)
            self.assertIn('usbevents: attach of QEMU USB Keyboard at bus 0 address 4', out)
            for p in asleep:
                self.assertRegex(screen, p)
            self.assertNotIn('panic', out)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    unittest.main()
