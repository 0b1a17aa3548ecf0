"""Commands typed at the shell on the guest's console, each followed by its exit status on a
line of its own with a number no earlier command used, so that a wait never matches an old
line still on the screen."""
import re

PROMPT = r'^# ?$'  # the harness strips the blank after the prompt's '#'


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
        """Waits for command n's status line: its exit status and the screen."""
        screen = self.m.wait_screen(r'^status%d \d+$' % n)
        return int(re.search(r'^status%d (\d+)$' % n, screen, re.M).group(1)), screen

    def run(self, command):
        return self.finish(self.start(command))
