#!/usr/bin/env python3
"""The main job's two network halves through each Ethernet driver, at two memory sizes, in
one run, with pyftpdlib on the host:

    receive   ftp -p -o /dev/null URL               (a file of --size MiB)
    send      ftp -p -s BYTES -u URL /dev/zero

For each card and memory size it prints ftp's own rate (guest time, which follows the host's
clock: no -icount) and the card's interrupts per data frame: the emulator's count of the
card's interrupt line around the step, over the file's bytes cut into 1460-byte segments.
Each figure is the median of --runs runs; the runs are listed so the noise shows.

--profile samples the guest's instruction pointer through the monitor while it sends and
prints the kernel functions it was found in most often (a coarse profile: the samples are
as many as the monitor answers in the time).

    python3 bench/nic_halves.py [--runs N] [--size MiB] [--memory 128,256] [--profile] [--kernel FILE] [rtl8139] [pcnet] ...
"""
import bisect
import os
import re
import statistics
import struct
import sys
import tempfile
import threading
import time
import collections

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'boot'))
import ftp_servers  # noqa: E402
from harness import BUILD, Machine  # noqa: E402
from shell import PROMPT, Console  # noqa: E402

MIB = float(1 << 20)
SEGMENT = 1460                       # TCP payload of one full Ethernet frame
FTP_TIME = r'ftp: %d bytes %s in (\d+)\.(\d+) seconds'


def device_option(device):
    return device + (',mitigation=off' if device.startswith('e1000') else '') + ',netdev=n0'


def irq_line(m):
    """The interrupt line the firmware gave the one network card."""
    text = m.hmp('info pci')
    for block in text.split('Bus ')[1:]:
        if 'Ethernet controller' in block:
            found = re.search(r'IRQ (\d+)', block)
            if found:
                return int(found.group(1))
    return None


def irq_count(m, line):
    """The emulator's count of interrupts raised on `line`."""
    if line is None:
        return None
    # The emulator lists each controller's counts; the guest takes its interrupts through
    # the 8259s, so those are the ones counted (the I/O APIC's repeat them).
    text = m.hmp('info irq')
    sections = re.split(r'(?m)^IRQ statistics for ', text)
    pic = [s for s in sections if s.startswith('isa-i8259')] or sections[-1:]
    for row in pic[0].splitlines():
        found = re.match(r'\s*(\d+):\s+(\d+)', row)
        if found and int(found.group(1)) == line:
            return int(found.group(2))
    return 0


def kernel_symbols(kernel):
    """Sorted (address, name) of the kernel's functions, for the profile."""
    with open(kernel if os.path.isabs(kernel) else os.path.join(BUILD, 'kernel', kernel), 'rb') as f:
        code = f.read()
    shoff, = struct.unpack_from('<I', code, 0x20)
    shnum, = struct.unpack_from('<H', code, 0x30)
    sections = [struct.unpack_from('<IIIIIIIIII', code, shoff + 40 * i) for i in range(shnum)]
    syms = []
    for sh in sections:
        if sh[1] != 2:
            continue
        strtab = sections[sh[6]]
        for at in range(sh[4], sh[4] + sh[5], 16):
            name_off, value, _, info = struct.unpack_from('<IIIB', code, at)
            # Functions, and the untyped labels of the assembly entry code.
            if info & 0xf not in (0, 2) or value < 0xc0000000:
                continue
            start = strtab[4] + name_off
            syms.append((value, code[start:code.index(b'\0', start)].decode()))
    syms.sort()
    return syms


class Sampler(threading.Thread):
    """Reads the guest's EIP through the monitor until stopped."""

    def __init__(self, m):
        super().__init__(daemon=True)
        self.m = m
        self.samples = []
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            try:
                text = self.m.hmp('info registers')
            except Exception:
                return
            found = re.search(r'EIP=([0-9a-f]+)', text)
            if found:
                self.samples.append(int(found.group(1), 16))
            time.sleep(0.005)


def print_profile(samples, syms, top=25, what='the send'):
    addrs = [a for a, _ in syms]
    counts = collections.Counter()
    for eip in samples:
        i = bisect.bisect_right(addrs, eip) - 1
        counts[syms[i][1] if i >= 0 and eip >= 0xc0000000 else '(user)'] += 1
    total = max(1, len(samples))
    print('    profile of %s, %d samples:' % (what, len(samples)))
    for name, n in counts.most_common(top):
        print('      %5.1f%%  %s' % (100.0 * n / total, name))
    # Where in the hottest functions: an I/O instruction that the emulator is slow to
    # serve shows up as the address after it.
    print('    hottest addresses:')
    for eip, n in collections.Counter(samples).most_common(12):
        i = bisect.bisect_right(addrs, eip) - 1
        where = '%s+0x%x' % (syms[i][1], eip - syms[i][0]) if i >= 0 and eip >= 0xc0000000 else '(user)'
        print('      %5.1f%%  0x%08x %s' % (100.0 * n / total, eip, where))


def measure(kernel, device, memory, size, runs, profile):
    """One boot: both halves `runs` times. Returns {half: [(MiB/s, interrupts per frame)]}."""
    nbytes = size << 20
    figures = {}
    with tempfile.TemporaryDirectory() as d:
        root = os.path.join(d, 'root')
        os.makedirs(root)
        with open(os.path.join(root, 'image'), 'wb') as f:
            f.write(os.urandom(nbytes))
        args = ['-nic', 'none', '-netdev', 'user,id=n0', '-device', device_option(device)]
        with ftp_servers.Pyftpdlib(d, root) as server, \
                Machine(kernel=kernel, args=args, limit=3600, memory=memory, cpu='pentium3',
                        icount=False) as m:
            m.wait_screen(r'^rc: \w+0 10\.0\.2\.15 ')
            m.wait_screen(PROMPT)
            c = Console(m)
            # The sampler's thread and this one share the monitor: one command at a time.
            lock, qmp = threading.Lock(), m.qmp

            def locked_qmp(*a, **kw):
                with lock:
                    return qmp(*a, **kw)
            m.qmp = locked_qmp
            line = irq_line(m)
            base = 'ftp://10.0.2.2:%d/' % server.port
            halves = [('receive', 'ftp -p -o /dev/null %simage' % base, 'received'),
                      ('send', 'ftp -p -s %d -u %szero /dev/zero' % (nbytes, base), 'sent')]
            samples = []
            for _ in range(runs):
                for name, command, verb in halves:
                    before = irq_count(m, line)
                    sampler = Sampler(m) if profile and name == 'send' else None
                    n = c.start(command)
                    if sampler:
                        sampler.start()
                    status, screen = c.finish(n)
                    if sampler:
                        sampler.halt.set()
                        sampler.join()
                        samples += sampler.samples
                    after = irq_count(m, line)
                    found = re.search(FTP_TIME % (nbytes, verb), screen)
                    if status != 0 or not found:
                        print('%s -m %d %s failed (status %d):\n%s' % (device, memory, name, status, screen))
                        continue
                    seconds = int(found.group(1)) + int(found.group(2)) / 1000.0
                    frames = (nbytes + SEGMENT - 1) // SEGMENT
                    per_frame = None if before is None else (after - before) / frames
                    figures.setdefault(name, []).append((nbytes / MIB / max(seconds, 0.001), per_frame))
            if profile and samples:
                print_profile(samples, kernel_symbols(kernel))
    return figures


def report(device, memory, figures):
    for name in ('receive', 'send'):
        pairs = figures.get(name, [])
        if not pairs:
            print('  %-9s -m %-4d %-8s no figures' % (device, memory, name))
            continue
        rates = [r for r, _ in pairs]
        ipf = [i for _, i in pairs if i is not None]
        print('  %-9s -m %-4d %-8s %7.2f MiB/s  %5.2f interrupts/frame   (runs: %s)'
              % (device, memory, name, statistics.median(rates),
                 statistics.median(ipf) if ipf else float('nan'),
                 ', '.join('%.1f' % r for r in rates)))
    sys.stdout.flush()


def main(argv):
    runs, size, memories, profile, devices, kernel = 3, 32, [128, 256], False, [], 'mirast'
    while argv:
        a = argv.pop(0)
        if a == '--runs':
            runs = int(argv.pop(0))
        elif a == '--size':
            size = int(argv.pop(0))
        elif a == '--memory':
            memories = [int(x) for x in argv.pop(0).split(',')]
        elif a == '--kernel':
            kernel = os.path.abspath(argv.pop(0))
        elif a == '--profile':
            profile = True
        else:
            devices.append(a)
    if not ftp_servers.have_pyftpdlib():
        print('no python3-pyftpdlib')
        return 0
    print('no -icount (guest time follows the host), -cpu pentium3, %d MiB, medians of %d' % (size, runs))
    for dev in devices or ['rtl8139', 'pcnet']:
        for memory in memories:
            report(dev, memory, measure(kernel, dev, memory, size, runs, profile))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
