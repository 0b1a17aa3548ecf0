"""Commands typed at the shell on the guest's console, each followed by its exit status on a
line of its own with a number no earlier command used, so that a wait never matches an old
line still on the screen."""
import re

PROMPT = r'^# ?$'  # the harness strips the blank after the prompt's '#'


def unwrap(screen, width=80):
    """The screen's text with each full-width row joined to the row it ran on into."""
    out = []
    continued = False
    for row in screen.split('\n'):
        if continued:
            out[-1] += row
        else:
            out.append(row)
        continued = len(row) >= width
    return '\n'.join(out)


class Console:
    def __init__(self, machine):
        self.m = machine
        self.n = 0

    def start(self, command):
        """Types the command; returns the marker its status line will carry."""
        self.n += 1
        self.m.type_text('%s; echo status%d $?\n' % (command, self.n))
        return self.n

    def finish(self, n):
        """Waits for command n's status line: its exit status and what the screen shows from
        the command on (all of it when the command has scrolled away), with the lines the
        80-column screen wrapped joined again."""
        screen = unwrap(self.m.wait_screen(r'^status%d \d+$' % n))
        typed = screen.rfind('; echo status%d $?' % n)
        if typed >= 0:
            screen = screen[screen.rfind('\n', 0, typed) + 1:]
        return int(re.search(r'^status%d (\d+)$' % n, screen, re.M).group(1)), screen

    def run(self, command):
        return self.finish(self.start(command))


def check_new_file_system(test, console, disk, size, fragment):
    """newfs on partition a of `disk` (wd0, sd0: `size` bytes, fragments of `fragment`), fsck
    clean; mounted, a file written; mounted read-only, the file read back; fsck -n finds it
    and the file system clean. Asserts through `test`, a unittest.TestCase."""
    raw, block = '/dev/r%sa' % disk, '/dev/%sa' % disk
    status, screen = console.run('newfs ' + raw)
    test.assertEqual(status, 0, screen)
    test.assertIn('%s: %d bytes, block 8192, fragment %d' % (raw, size, fragment), screen)
    status, screen = console.run('fsck ' + raw)
    test.assertEqual(status, 0, screen)
    test.assertIn('\n%s: 0 files, 1 directories, ' % raw, screen)
    test.assertIn('\n%s: clean\n' % raw, screen)
    status, screen = console.run('mkdir /tmp/m && mount %s /tmp/m && '
                                 'echo kept on the disk > /tmp/m/f && ls /tmp/m' % block)
    test.assertEqual(status, 0, screen)
    status, screen = console.run('umount /tmp/m && mount -r %s /tmp/m && cat /tmp/m/f' % block)
    test.assertEqual(status, 0, screen)
    test.assertIn('\nkept on the disk\n', screen)
    status, screen = console.run('umount /tmp/m')
    test.assertEqual(status, 0, screen)
    # What the kernel wrote checks clean too.
    status, screen = console.run('fsck -n ' + raw)
    test.assertEqual(status, 0, screen)
    test.assertIn('\n%s: 1 files, 1 directories, ' % raw, screen)
    test.assertIn('\n%s: clean\n' % raw, screen)
