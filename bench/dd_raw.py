#!/usr/bin/env python3
"""Raw disk speed seen by a user program: `dd bs=64k` typed at the shell of the normal kernel,
writing /dev/zero to the disk's raw device (/dev/r<disk>d) and reading it back to /dev/null,
on the Symbios 53c895a (siop), the DC-390 (pcscp), IDE (wd) and a USB stick on UHCI. Each
request goes through physio with the user's buffer, as a program's does (bench/disk_raw.py
times an in-kernel loop over one contiguous buffer instead).

The write and the read alternate in one boot, --rounds times; each figure is the median. The
guest's dd prints no time, so the time is the host's between the typed command and its
status line, less the same typing of a command that moves nothing (no -icount: guest time
follows the host). With each rate it prints the disk controller's interrupts per 64 KiB
request (the emulator's count of its line at the 8259s around the step).

--profile samples the guest's instruction pointer through the monitor during the reads and
the writes apart and prints where each spent its time. --linux runs Debian's Linux kernel on
the same emulated 53c895a (and DC-390) with the same sizes and rounds, as a black-box peer
(bench/linux_disk_raw.py), when that kernel can be had.

    python3 bench/dd_raw.py [--size MiB] [--rounds N] [--profile] [--linux] [--kernel FILE]
                            [siop] [pcscp] [ide] [usb]       (after the build; default: all)
Prints only; it never fails on a slow machine.
"""
import os
import re
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'boot'))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Machine, raw_disk  # noqa: E402
from nic_halves import Sampler, irq_count, kernel_symbols, print_profile  # noqa: E402
from shell import PROMPT, Console  # noqa: E402

REQUEST = 65536
# Full-speed USB moves about a megabyte a second: its disk is smaller.
USB_MIB = 16


def scsi(adapter):
    def make(d, mib):
        image = os.path.join(d, 'scsi.img')
        with open(image, 'wb') as f:
            f.truncate(mib << 20)
        return ['-device', adapter + ',id=scsi0', '-drive', 'file=%s,format=raw,if=none,id=hd0' % image,
                '-device', 'scsi-hd,drive=hd0,bus=scsi0.0,scsi-id=0'], 'sd0', 'SCSI controller'
    return make


def ide(d, mib):
    _, args = raw_disk(d, (mib << 20) // 512)
    return args, 'wd0', 'IDE controller'


def usb(d, mib):
    image = os.path.join(d, 'usb.img')
    with open(image, 'wb') as f:
        f.truncate(mib << 20)
    return ['-device', 'piix3-usb-uhci', '-drive', 'if=none,id=u,file=%s,format=raw' % image,
            '-device', 'usb-storage,drive=u,port=1'], 'sd0', 'USB controller'


ROWS = [('siop', 'siop 53c895a', scsi('lsi53c895a')), ('pcscp', 'pcscp dc390', scsi('dc390')),
        ('ide', 'IDE (wd)', ide), ('usb', 'USB on UHCI', usb)]
LINUX_ADAPTERS = {'siop': 'lsi53c895a', 'pcscp': 'dc390'}


def controller_line(m, kind):
    """The interrupt line of the first PCI function of `kind` (IDE: the legacy line 14)."""
    if kind == 'IDE controller':
        return 14
    for block in m.hmp('info pci').split('Bus ')[1:]:
        if kind in block:
            found = re.search(r'IRQ (\d+)', block)
            if found:
                return int(found.group(1))
    return None


def timed(c, command):
    t0 = time.monotonic()
    status, screen = c.run(command)
    return time.monotonic() - t0, status, screen


def measure(kernel, make, mib, rounds, profile):
    """One boot; returns ({'write'|'read': [(MiB/s, interrupts per request)]}, profiles)."""
    figures, samples = {}, {'write': [], 'read': []}
    with tempfile.TemporaryDirectory() as d:
        args, unit, kind = make(d, mib)
        with Machine(kernel=kernel, args=['-nic', 'none'] + args, limit=3600, memory=256, icount=False) as m:
            m.wait_screen(PROMPT)
            c = Console(m)
            c.run('true')
            lock, qmp = threading.Lock(), m.qmp

            def locked_qmp(*a, **kw):
                with lock:
                    return qmp(*a, **kw)
            m.qmp = locked_qmp
            line = controller_line(m, kind)
            count = (mib << 20) // REQUEST
            steps = (('write', 'dd if=/dev/zero of=/dev/r%sd bs=%d count=%d' % (unit, REQUEST, count)),
                     ('read', 'dd if=/dev/r%sd of=/dev/null bs=%d count=%d' % (unit, REQUEST, count)))
            for _ in range(rounds):
                for what, command in steps:
                    typing, _, _ = timed(c, ': ' + command[3:])
                    before = irq_count(m, line)
                    sampler = Sampler(m) if profile else None
                    t0 = time.monotonic()
                    n = c.start(command)
                    if sampler:
                        sampler.start()
                    status, screen = c.finish(n)
                    took = time.monotonic() - t0
                    if sampler:
                        sampler.halt.set()
                        sampler.join()
                        samples[what] += sampler.samples
                    after = irq_count(m, line)
                    if status != 0 or ('%d bytes transferred' % (mib << 20)) not in screen:
                        print('  %s failed (status %d): %s' % (what, status, screen[-300:]))
                        continue
                    rate = mib / max(took - typing, 0.01)
                    per = None if before is None else (after - before) / count
                    figures.setdefault(what, []).append((rate, per))
    return figures, samples


def report(label, figures, note):
    for what in ('write', 'read'):
        pairs = figures.get(what, [])
        if not pairs:
            print('%-14s %-5s no figures' % (label, what))
            continue
        rates = [r for r, _ in pairs]
        per = [p for _, p in pairs if p is not None]
        print('%-14s %-5s %7.1f MiB/s  %5.2f interrupts/request  (%s; runs: %s)'
              % (label, what, statistics.median(rates), statistics.median(per) if per else float('nan'), note,
                 ', '.join('%.1f' % r for r in rates)))
    sys.stdout.flush()


def linux(adapter, mib, rounds):
    import linux_disk_raw
    try:
        runs = linux_disk_raw.measure_rates(adapter, mib, rounds)
    except linux_disk_raw.linux_reader.Unavailable as e:
        print('%-14s linux: not available (%s)' % (adapter, e))
        return
    for what in ('write', 'read'):
        rates = runs.get(what, [])
        if rates:
            print('%-14s %-5s %7.1f MiB/s  (Linux, busybox dd direct, %d MiB; runs: %s)'
                  % ('linux ' + adapter, what, statistics.median(rates), mib, ', '.join('%.1f' % r for r in rates)))
        else:
            print('%-14s %-5s no figure' % ('linux ' + adapter, what))
    sys.stdout.flush()


def main(argv):
    mib, rounds, profile, with_linux, kernel, names = 256, 3, False, False, 'mirast', []
    while argv:
        a = argv.pop(0)
        if a == '--size':
            mib = int(argv.pop(0))
        elif a == '--rounds':
            rounds = int(argv.pop(0))
        elif a == '--profile':
            profile = True
        elif a == '--linux':
            with_linux = True
        elif a == '--kernel':
            kernel = os.path.abspath(argv.pop(0))
        else:
            names.append(a)
    print('user dd, 64 KiB requests, write then read alternating in one boot, medians of %d; '
          'wall time less the typing, no -icount' % rounds)
    for key, label, make in ROWS:
        if names and key not in names:
            continue
        size = min(mib, USB_MIB) if key == 'usb' else mib
        figures, samples = measure(kernel, make, size, rounds, profile)
        report(label, figures, '%d MiB' % size)
        if profile:
            syms = kernel_symbols(kernel)
            for what in ('write', 'read'):
                if samples[what]:
                    print_profile(samples[what], syms, top=15, what='%s %s' % (label, what))
        if with_linux and key in LINUX_ADAPTERS:
            linux(LINUX_ADAPTERS[key], size, rounds)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
