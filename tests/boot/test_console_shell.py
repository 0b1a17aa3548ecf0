"""Boot tests of the shell and the root image as a user at the console meets them, on the
production kernel with an 8 MiB IDE disk: Ctrl-C (a key event) ends each kind of loop and
compound command, a loop of built-ins included, and the next typed command runs with $? 130;
$PWD is set from the start; mv between two links of one file keeps both; dmesg shows the
disk's attach line from the kernel's message buffer; and on a fresh boot a file system on the
disk mounts on /mnt."""
import re
import tempfile
import unittest

from harness import Machine, raw_disk
from shell import PROMPT, Console


class ConsoleShellTest(unittest.TestCase):
    def test_interrupts_links_dmesg_and_mnt(self):
        with tempfile.TemporaryDirectory() as d:
            _, args = raw_disk(d, 16384)
            with Machine(kernel='mirast', args=args, limit=300) as m:
                m.wait_screen(PROMPT)
                c = Console(m)

                # On a fresh boot: /mnt is there to mount on.
                status, screen = c.run('newfs /dev/rwd0d > /dev/null && mount /dev/wd0d /mnt && '
                                       'echo kept > /mnt/f && cat /mnt/f && umount /mnt')
                self.assertEqual(status, 0, screen)
                self.assertIn('\nkept\n', screen)

                status, screen = c.run('echo "pwd=$PWD"')
                self.assertIn('\npwd=/\n', screen)

                # Two links of one file, moved one onto the other: both stay.
                status, screen = c.run('echo one > /tmp/a && ln /tmp/a /tmp/b && mv /tmp/a /tmp/b && '
                                       'ls /tmp/a /tmp/b')
                self.assertEqual(status, 0, screen)
                self.assertIn('\n/tmp/a\n/tmp/b\n', screen)

                # The attach line, long scrolled away, from the message buffer.
                status, screen = c.run('dmesg | while read l; do case "$l" in "wd0 at "*) '
                                       'echo "found: $l";; esac; done')
                self.assertEqual(status, 0, screen)
                found = re.findall(r'(?m)^found: (wd0 at .*)$', screen)
                self.assertEqual(len(found), 1, screen)
                self.assertRegex(found[0], r'^wd0 at pciide0 channel 0 drive 0: <QEMU HARDDISK>$')
                self.assertIn(found[0] + '\n', m.msgbuf())

                # Ctrl-C ends what runs; what is typed next runs, with $? 130.
                loops = [
                    ('a loop of a built-in', 'echo go1; while true; do :; done; echo not-reached', '^go1$'),
                    ('a loop of echo', 'while :; do echo x; done', '^x$'),
                    ('an until loop', 'echo go3; until false; do :; done', '^go3$'),
                    ('a for loop of a program', 'echo go4; for i in 1 2 3; do cat; echo turn $i; done',
                     '^go4$'),
                    ('braces in a list', 'echo go5; { while :; do :; done; echo not-reached; }; '
                     'echo not-reached', '^go5$'),
                ]
                for n, (name, command, running) in enumerate(loops, 1):
                    with self.subTest(name):
                        m.type_text(command + '\n')
                        m.wait_screen(running)
                        m.send_keys(['ctrl-c'])
                        m.type_text('echo after%d $?\n' % n)
                        screen = m.wait_screen(r'^after%d \d+$' % n)
                        self.assertRegex(screen, r'(?m)^after%d 130$' % n)
                        self.assertNotRegex(screen, r'(?m)^(not-reached|turn \d)$')


if __name__ == '__main__':
    unittest.main()
