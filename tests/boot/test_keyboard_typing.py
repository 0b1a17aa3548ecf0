"""Boot tests of typing at the console shell through the keyboard controller, the PC keyboard,
the keyboard layer and the terminal: a line of several hundred characters typed fast arrives
whole, on the text screen and at the shell; a terminal whose input is full rings its bell once
per key typed and never from the key-repeat timer.

The emulator's queue of typed keys is small (see Machine.type_keys): keys go in the harness's
bursts, each here once the guest has echoed the one before, 1 ms apart within a burst."""
import re
import unittest

from harness import KEY_NAMES, Machine, keys_for_text

PROMPT = r'^# ?$'
FAST_MS = 1                    # hold time of each key, faster than a real keyboard sends

# The keypad '/' (announced by an 0xe0 byte) stands for '/'.
KEY_OF = dict(KEY_NAMES, **{'/': 'kp_divide'})


def type_in_bursts(m, start, text):
    """Types `text` fast after `start`, a line the console already shows that nothing else
    printed; waits for each burst's echo before sending the next."""
    m.type_keys(keys_for_text(text, KEY_OF), hold_ms=FAST_MS,
                after_burst=lambda n: m.wait_for(re.escape(start + text[:n]),
                                                 what='the echo of %d typed characters' % n))


def long_line(n):
    # Lower and upper case, digits, punctuation and the keypad '/' (announced by an 0xe0 byte)
    # in an order that never repeats a key twice in a row.
    alphabet = 'abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ/,.-=+@%_:'
    return ''.join(alphabet[(i * 7) % len(alphabet)] for i in range(n))


def unwrap(rows, width=80):
    """The screen's rows with each full-width row joined to the one it ran on into."""
    out, continued = [], False
    for row in rows:
        if continued:
            out[-1] += row
        else:
            out.append(row)
        continued = len(row) >= width
    return out


def at_echo(m):
    """Waits for the shell's prompt and types "echo " at it; returns where the console stream
    stands after it."""
    m.wait_screen(PROMPT)
    m.type_text('echo ')
    m.wait_for(r'^# echo $')
    return len(m.output())


class KeyboardTypingTest(unittest.TestCase):
    def test_300_character_line_typed_fast_arrives_whole(self):
        line = long_line(310)
        with Machine(limit=300) as m:
            before = at_echo(m)
            type_in_bursts(m, '# echo ', line)
            m.send_keys(['ret'], hold_ms=FAST_MS)
            m.wait_for(re.escape(line) + r'\n' + re.escape(line) + r'\n# ', what='the shell\'s echo of the line')
            rows = unwrap(m.screen())
            stream = m.output()[before:]
        self.assertIn('# echo ' + line, rows, 'the echo on the text screen')
        at = rows.index('# echo ' + line)
        self.assertEqual(rows[at + 1], line, 'the line the shell received, printed back')
        self.assertNotIn('\a', stream, 'nothing rang the bell')

    def test_typed_text_paces_itself_through_a_long_line_of_shifted_keys(self):
        # Every key shifted: sent at once, fewer than a hundred would get in whole. The
        # harness's own pacing alone, with no wait for the echo, brings all of it.
        alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ@%_:+'
        line = ''.join(alphabet[(i * 7) % len(alphabet)] for i in range(300))
        with Machine(limit=120) as m:
            m.wait_screen(PROMPT)
            before = len(m.output())
            m.type_text('echo ' + line + '\n')
            m.wait_for(re.escape('# echo ' + line + '\n' + line + '\n# '), what='the line and its echo, whole')
            stream = m.output()[before:]
        self.assertNotIn('\a', stream, 'nothing rang the bell')

    def test_full_input_line_rings_once_per_key_and_never_from_the_repeat(self):
        # 1019 characters after the prompt's "echo " fill the 1024-character input queue
        # exactly, the last 19 from the repeat of a held key. The key stays held for about
        # 1.8 s more: that repeat must end quietly (it had rung every 100 ms). Two keys typed
        # into the full queue then ring once each; an erase makes room for the newline, and
        # the shell runs the line.
        fill = 'a' * 1000
        with Machine(limit=300) as m:
            before = at_echo(m)
            type_in_bursts(m, '# echo ', fill)
            m.send_keys(['q'], hold_ms=4000)       # q, then repeats from 400 ms every 100 ms
            m.send_keys(['b', 'c', 'backspace', 'ret'], hold_ms=100)
            m.wait_for('^' + fill + 'q' * 18 + '$', what='the shell\'s echo of the full line')
            stream = m.output()[before:]
        typed = stream[:stream.find('\a')] if '\a' in stream else stream
        self.assertEqual(typed, fill + 'q' * 19, 'the queue filled with the held key\'s repeats')
        self.assertEqual(stream.count('\a'), 2, 'one bell for each of b and c, none from the repeat')
        self.assertNotIn('b', stream, 'nothing past the limit was queued')

if __name__ == '__main__':
    unittest.main()
