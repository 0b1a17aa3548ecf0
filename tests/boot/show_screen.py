"""Boots the production kernel (or the kernel named by the argument) headless, waits for the
shell's prompt and prints the text screen. A kernel that panics, an emulator that ends, or a
boot that stalls prints the screen it got to and one line saying which, and exits 1."""
import os
import sys
import time

from harness import BootError, Machine, host_seconds

LIMIT = 120                                # seconds to the prompt


def boot(kernel):
    """The last screen seen, and why the boot failed (None: the prompt is up)."""
    screen = ''
    try:
        with Machine(kernel=kernel, limit=LIMIT + 30) as m:
            deadline = time.monotonic() + host_seconds(LIMIT)
            while True:
                try:
                    screen = m.screen_text()
                except (BootError, OSError):
                    if m.proc.poll() is None:
                        raise
                lines = [line for line in screen.split('\n') if line.strip()]
                if any(line.startswith('panic: ') for line in lines):
                    return screen, 'the kernel panicked'
                if lines and lines[-1] == '#':
                    return screen, None
                if m.proc.poll() is not None:
                    return screen, 'the emulator ended before the shell prompted'
                if time.monotonic() > deadline:
                    return screen, 'no shell prompt within %d seconds' % LIMIT
                time.sleep(0.05)
    except (BootError, OSError) as e:
        return screen, 'the emulator could not be run: %s' % str(e).split('\n')[0]


def main():
    kernel = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else 'mirast'
    screen, failure = boot(kernel)
    print(screen.rstrip())
    if failure:
        print('show_screen: boot failed: %s' % failure)
        return 1
    return 0


sys.exit(main())
