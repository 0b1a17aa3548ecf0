"""Boot tests of the keyboard controller and the PC keyboard: their attach lines, and the
root-device prompt answered with keys typed through the keyboard layer's polled path."""
import unittest

from harness import Machine


class PckbcTest(unittest.TestCase):
    def test_controller_keyboard_and_keyboard_layer_attach(self):
        with Machine(flags='-a', ktests='reboot_halt') as m:
            m.wait_for(r'root device \(default md0a\): ')
            text = m.msgbuf()
            self.assertRegex(text, r'pckbc0 at isa0 port 0x60-0x64\n')
            self.assertIn('pckbd0 at pckbc0\n', text)
            self.assertIn('pckbc0: using irq 1 for kbd slot\n', text)
            self.assertRegex(text, r'wskbd0 at pckbd0: console keyboard(, using wsdisplay0)?\n')
            self.assertNotIn('pckbc: command timeout', text)

    def test_typed_keys_with_shift_and_backspace_answer_the_prompt(self):
        with Machine(flags='-a', ktests='reboot_halt') as m:
            m.wait_for(r'root device \(default md0a\): ')
            # "MD0" typed with shift, erased by backspace, then the real answer.
            m.send_keys(['shift-m', 'shift-d', '0', 'backspace', 'backspace', 'backspace'])
            m.type_text('md0c\n')
            m.wait_for(r'root device \(default md0a\): MD0\x08 \x08\x08 \x08\x08 \x08md0c\ndump device')
            self.assertRegex(m.screen_text(), r'root device \(default md0a\): md0c *\ndump device')


if __name__ == '__main__':
    unittest.main()
