"""Boot test of USB plugging and unplugging under load: on a UHCI and on an OHCI controller,
a seeded storm through the emulator's monitor adds and removes, with random guest-time
gaps (so that devices also go in the middle of their attach): a keyboard; a disk; a hub with
a keyboard and a disk behind it, removed with both on it; a keyboard, a mouse and a tablet
added back to back; a keyboard behind two hubs. The kernel must not panic. Before the storm a disk is pulled
while its bus waits to probe, and must be detached within a few guest seconds. After a first
storm that lets pools and caches reach their working size, the kernel's free page count is
taken after a second storm and again after a third, which must leave it within a few pages
(no record leaks per cycle), and the keyboard behind the fixed hub still types a command into
the shell."""
import os
import random
import re
import struct
import tempfile
import time
import unittest

from harness import BootError, Machine, elf_symbols, kernel_with_image

# ctest: one test per method

PROMPT = r'^# ?$'
KERNBASE = 0xc0000000
FREE_PAGES_OFFSET = 16              # page_size, page_mask, page_shift, managed_pages, free_pages
STORM_SECONDS = 55                  # host time per storm, whatever the host's speed
MIN_CYCLES = 3
DISK_NODES = 3                      # block nodes the disks take in turn
PAGE_SLACK = 6                      # free pages the last storm may keep (pools and caches settle)
PULLED_DETACH_MS = 10000            # guest time a disk pulled in its attach may take to detach


def unasked_input(screen, kernel_text):
    """What the screen shows after the shell's last prompt that is neither a kernel message
    (every piece of one is in the message buffer) nor empty: characters that reached the
    shell without being typed."""
    last = max([i for i, line in enumerate(screen) if re.match(r'^# ?', line)], default=-1)
    lines = screen[last:] if last >= 0 else screen
    if last >= 0:
        lines = [re.sub(r'^# ?', '', lines[0])] + lines[1:]
    return [line for line in lines if line.strip() and line.strip() not in kernel_text]


def free_pages_address(kernel):
    with open(kernel, 'rb') as f:
        symbols, _ = elf_symbols(f.read(), ['uvmexp'])
    return symbols['uvmexp'] - KERNBASE + FREE_PAGES_OFFSET


class Storm:
    """One controller's machine: a hub on root port 1 with the keyboard that types (1.1)
    and room for the back-to-back devices (1.2 - 1.4); root port 2 is where the rest come
    and go."""

    def __init__(self, test, m, seed):
        self.test = test
        self.m = m
        self.rng = random.Random(seed)
        self.seed = seed
        self.serial = 0
        self.disks = 0
        self.log = []

    def report(self):
        emulator = ''
        if self.m.proc.poll() is not None:
            emulator = 'emulator ended with %s: %s\n' % (self.m.proc.returncode,
                                                        self.m.proc.stdout.read().decode(errors='replace')[-2000:])
        return 'seed %d, after %s:\n%s%s' % (self.seed, ' '.join(self.log[-12:]), emulator, self.m.output()[-3000:])

    def check_alive(self):
        if 'panic' in self.m.output() or self.m.proc.poll() is not None:
            self.test.fail(self.report())

    def pause(self, most_ms):
        self.m.let_guest_time_pass(self.rng.randint(0, most_ms))

    def add(self, driver, port, **extra):
        self.serial += 1
        name = '%s%d' % (driver.replace('usb-', ''), self.serial)
        for attempt in range(40):
            try:
                self.m.qmp('device_add', driver=driver, id=name, bus='hc.0', port=port, **extra)
                break
            except BootError as e:
                # A disk removed a moment ago may still hold its block node.
                if 'conflict' not in str(e) or attempt == 39:
                    raise
                self.m.let_guest_time_pass(100)
        self.log.append('+%s@%s' % (name, port))
        return name

    def drive(self):
        self.disks += 1
        return 'u%d' % (self.disks % DISK_NODES)

    def remove(self, *names):
        for name in names:
            try:
                self.m.qmp('device_del', id=name)
            except Exception:               # gone with the hub it was on
                pass
            self.log.append('-' + name)

    def disk_pulled_in_its_attach(self):
        """A disk removed while its bus waits for devices to settle: the probe that follows
        reaches nothing (on OHCI the emulator never answers a removed device), and the disk
        must still be detached within a few guest seconds."""
        start = len(self.m.output())
        settle = re.compile(r'^scsibus\d+: waiting \d+ seconds for devices to settle', re.M)
        gone = re.compile(r'^umass\d+: at uhub\d+ port 2 \(addr \d+\) disconnected$', re.M)
        d = self.add('usb-storage', '2', drive=self.drive())
        bound = time.monotonic() + 120
        while not settle.search(self.m.output()[start:]):
            self.check_alive()
            if time.monotonic() > bound:
                self.test.fail('the disk never began its attach\n' + self.report())
            time.sleep(0.005)
        self.remove(d)
        waited = 0
        while not gone.search(self.m.output()[start:]) and waited < PULLED_DETACH_MS:
            self.m.let_guest_time_pass(250)
            waited += 250
            self.check_alive()
        if not gone.search(self.m.output()[start:]):
            self.test.fail('a disk pulled in its attach still attached after %d guest ms\n%s'
                           % (PULLED_DETACH_MS, self.report()))

    def keyboard(self):
        k = self.add('usb-kbd', '2')
        self.pause(1500)
        self.remove(k)

    def disk(self):
        d = self.add('usb-storage', '2', drive=self.drive())
        self.pause(2500)
        self.remove(d)

    def hub_with_keyboard_and_disk(self):
        h = self.add('usb-hub', '2')
        self.pause(600)
        k = self.add('usb-kbd', '2.1')
        d = self.add('usb-storage', '2.2', drive=self.drive())
        self.pause(2500)
        self.remove(h)                      # with both on it
        self.remove(k, d)

    def three_back_to_back(self):
        names = [self.add(drv, '1.%d' % port) for port, drv in ((2, 'usb-kbd'), (3, 'usb-mouse'), (4, 'usb-tablet'))]
        self.pause(1500)
        self.remove(*names)

    def keyboard_behind_two_hubs(self):
        h1 = self.add('usb-hub', '2')
        h2 = self.add('usb-hub', '2.1')
        k = self.add('usb-kbd', '2.1.1')
        self.pause(3000)
        self.remove(k, h2, h1)

    def run(self, seconds):
        try:
            return self.cycles(seconds)
        except (OSError, AssertionError) as e:
            if isinstance(e, AssertionError) and str(e).startswith('seed '):
                raise
            self.test.fail('%s\n%s' % (e, self.report()))

    def cycles(self, seconds):
        steps = [self.keyboard, self.disk, self.hub_with_keyboard_and_disk, self.three_back_to_back,
                 self.keyboard_behind_two_hubs]
        end = time.monotonic() + seconds
        cycles = 0
        while cycles < MIN_CYCLES or time.monotonic() < end:
            order = steps[:]
            self.rng.shuffle(order)
            for step in order:
                step()
                self.pause(400)
                self.check_alive()
            cycles += 1
        # Let the last removals and the exploration settle.
        for _ in range(3):
            self.m.let_guest_time_pass(3000)
        self.check_alive()
        return cycles


class UsbStormTest(unittest.TestCase):
    def storm(self, controller, seed):
        with tempfile.TemporaryDirectory(prefix='mirast-usbstorm-') as d:
            args = ['-nic', 'none', '-device', '%s,id=hc' % controller,
                    '-device', 'usb-hub,bus=hc.0,port=1', '-device', 'usb-kbd,bus=hc.0,port=1.1']
            # Each disk's block node outlives the usb-storage devices that use it, so it can
            # come again.
            for n in range(DISK_NODES):
                disk = os.path.join(d, 'disk%d.img' % n)
                with open(disk, 'wb') as f:
                    f.truncate(4 << 20)
                args += ['-blockdev', 'driver=file,filename=%s,node-name=f%d' % (disk, n),
                         '-blockdev', 'driver=raw,file=f%d,node-name=u%d' % (n, n)]
            rc = os.path.join(d, 'rc')
            with open(rc, 'w') as f:
                f.write('echo "rc: storm"\n')
            # The test kernel: its console (and so a panic's text) also goes to the debug port.
            kernel = kernel_with_image(d, rc=rc)
            free_at = free_pages_address(kernel)
            with Machine(kernel=kernel, args=args, machine='pc,i8042=off', limit=480) as m:
                m.wait_screen(PROMPT)
                s = Storm(self, m, seed)
                s.disk_pulled_in_its_attach()
                # The first storm grows the kernel's pools and buckets to what a storm needs;
                # the second can still add a few pages when its devices overlap more.
                s.run(STORM_SECONDS)
                s.run(STORM_SECONDS)
                first = struct.unpack('<i', m.pmem(free_at, 4))[0]
                cycles = s.run(STORM_SECONDS)
                second = struct.unpack('<i', m.pmem(free_at, 4))[0]
                # Nothing reached the shell that the test did not type (a report some other
                # transfer wrote into a keyboard's buffer would come as keys held down).
                stray = unasked_input(m.screen(), m.msgbuf())
                self.assertEqual(stray, [], 'seed %d: the shell got input nobody typed\n%s' % (seed, s.report()))
                m.type_text('echo storm over\n')
                m.wait_screen(r'^storm over$')
                text = m.msgbuf()
                # The message buffer is a ring that a long storm's attach and detach lines
                # can wrap; the console keeps every line.
                console = m.output()
            self.assertNotIn('panic', text)
            self.assertGreater(first, 0)
            self.assertGreaterEqual(second, first - PAGE_SLACK,
                                    'seed %d: %d free pages after the second storm, %d after %d more cycles'
                                    % (seed, first, second, cycles))
            self.assertIn('uhidev', console)

    def test_storm_on_uhci(self):
        self.storm('piix3-usb-uhci', seed=int(os.environ.get('MIRAST_STORM_SEED', '7001')))

    def test_storm_on_ohci(self):
        self.storm('pci-ohci', seed=int(os.environ.get('MIRAST_STORM_SEED', '7002')))


if __name__ == '__main__':
    unittest.main()
