#!/usr/bin/env python3
"""The main job's speed and the speed of its halves, through each Ethernet driver, with a
64 MiB image and pyftpdlib on the host:

    network in     ftp -p -o /dev/null URL          (the network alone, receiving)
    network out    ftp -p -s 67108864 -u URL /dev/zero   (the network alone, sending)
    disk write     dd if=/dev/zero of=/dev/rwd0d bs=65536   (the disk alone; IDE unless a
    disk read      dd if=/dev/rwd0d of=/dev/null bs=65536    caller such as scsi_disk.py names another)
    getimage       the image fetched and written to the disk
    putimage       the disk read and stored on the server

and the ratios getimage / min(network in, disk write), putimage / min(network out, disk
read) and network out / network in. Each figure is the median of a few runs (--runs). The
guest's figures are ftp's own count and time, and for dd two readings of the guest's clock
(kernfs' time file) around it; the wall figure is host time from the Enter key to the status
line (it includes the screen polling and the script's own work). Runs once under -icount
(guest time follows the guest's instruction count: the guest figures are guest time only)
and once without it (guest time follows the host's clock). Every image that crossed is
compared by sha256. Prints only; it never fails on a slow machine.

    python3 bench/image_ftp.py [--runs N] [--icount|--no-icount] [e1000] [i82559er]
"""
import hashlib
import os
import re
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'boot'))
import ftp_servers  # noqa: E402
from harness import Machine, raw_disk  # noqa: E402
from shell import PROMPT, Console  # noqa: E402

IMAGE_BYTES = 64 << 20
MIB = float(1 << 20)
FTP_TIME = r'ftp: %d bytes %s in (\d+)\.(\d+) seconds'
CLOCK = r'(?m)^(\d+) (\d+)$'               # a line of kernfs' time file: seconds, microseconds


def device_option(device):
    # The emulated e1000's interrupt mitigation timer runs on guest time, which stands still
    # while a halted guest waits under -icount: receives stall for about half a second now
    # and then. Turned off so the figures are the driver's, not that stall's.
    return device + (',mitigation=off' if device.startswith('e1000') else '') + ',netdev=n0'


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        for chunk in iter(lambda: f.read(1 << 20), b''):
            h.update(chunk)
    return h.hexdigest()


def ftp_seconds(screen, verb):
    found = re.search(FTP_TIME % (IMAGE_BYTES, verb), screen)
    return None if not found else int(found.group(1)) + int(found.group(2)) / 1000.0


def clock_seconds(screen):
    """The guest time between the two clock readings around a command, or None."""
    marks = re.findall(CLOCK, screen)
    if len(marks) < 2 or '%d bytes transferred' % IMAGE_BYTES not in screen:
        return None
    (s0, u0), (s1, u1) = marks[-2], marks[-1]
    return (int(s1) - int(s0)) + (int(u1) - int(u0)) / 1e6


def ide_disk(directory):
    """The emulator arguments of a scratch IDE disk of the image's size, its unit and its file."""
    path, args = raw_disk(directory, IMAGE_BYTES // 512)
    return args, 'wd0', path


def measure(device, icount=True, runs=1, disk=ide_disk):
    """One boot: every step `runs` times. Returns {step: [(guest MiB/s, wall MiB/s)]} and the
    list of sha256 mismatches."""
    figures = {}
    wrong = []
    with tempfile.TemporaryDirectory() as d:
        root = os.path.join(d, 'root')
        os.makedirs(root)
        image = os.path.join(root, 'image')
        with open(image, 'wb') as f:
            f.write(os.urandom(IMAGE_BYTES))
        image_sha = sha256_file(image)
        zeros_sha = hashlib.sha256(bytes(IMAGE_BYTES)).hexdigest()
        disk_args, unit, disk = disk(d)
        args = ['-nic', 'none', '-netdev', 'user,id=n0', '-device', device_option(device)] + disk_args
        with ftp_servers.Pyftpdlib(d, root) as server, \
                Machine(kernel='mirast', args=args, limit=3600, memory=256, cpu='pentium3',
                        icount=icount) as m:
            m.wait_screen(r'^rc: \w+0 10\.0\.2\.15 ')
            m.wait_screen(PROMPT)
            c = Console(m)
            status, screen = c.run('mount -t kernfs kernfs /mnt')
            if status != 0:
                print('%s: cannot mount kernfs for the guest clock:\n%s' % (device, screen))
                return figures, ['kernfs']
            base = 'ftp://10.0.2.2:%d/' % server.port
            clock = 'cat /mnt/time'
            steps = [
                ('network in', 'ftp -p -o /dev/null %simage' % base,
                 lambda s: ftp_seconds(s, 'received'), None),
                ('network out', 'ftp -p -s %d -u %szero /dev/zero' % (IMAGE_BYTES, base),
                 lambda s: ftp_seconds(s, 'sent'), (os.path.join(root, 'zero'), zeros_sha)),
                ('disk write', '%s; dd if=/dev/zero of=/dev/r%sd bs=65536 count=1024; %s' % (clock, unit, clock),
                 clock_seconds, (disk, zeros_sha)),
                ('disk read', '%s; dd if=/dev/r%sd of=/dev/null bs=65536 count=1024; %s' % (clock, unit, clock),
                 clock_seconds, None),
                ('getimage', 'getimage %simage %s' % (base, unit),
                 lambda s: ftp_seconds(s, 'received'), (disk, image_sha)),
                ('putimage', 'putimage %s %sstored' % (unit, base),
                 lambda s: ftp_seconds(s, 'sent'), (os.path.join(root, 'stored'), image_sha)),
            ]
            for run in range(runs):
                for name, command, seconds, check in steps:
                    n = c.start(command)
                    start = time.monotonic()
                    status, screen = c.finish(n)
                    wall = time.monotonic() - start
                    guest = seconds(screen)
                    print('  (%s, run %d: %.1f s)' % (name, run + 1, wall), file=sys.stderr, flush=True)
                    if status != 0 or guest is None:
                        print('%-9s %-11s failed (status %d):\n%s' % (device, name, status, screen))
                        wrong.append(name)
                        continue
                    if check and sha256_file(check[0]) != check[1]:
                        wrong.append('%s (run %d)' % (name, run + 1))
                    figures.setdefault(name, []).append(
                        (IMAGE_BYTES / MIB / max(guest, 0.001), IMAGE_BYTES / MIB / wall))
    return figures, wrong


def report(device, icount, figures, wrong):
    mode = '-icount shift=auto (guest time)' if icount else 'no -icount (guest time follows the host)'
    print('%s, %s, %d MiB, medians of %d' % (device, mode, IMAGE_BYTES >> 20,
                                              max((len(v) for v in figures.values()), default=0)))
    med = {}
    for name, pairs in figures.items():
        med[name] = statistics.median(g for g, _ in pairs)
        print('  %-12s %8.2f MiB/s guest  %8.2f MiB/s wall   (runs: %s)'
              % (name, med[name], statistics.median(w for _, w in pairs),
                 ', '.join('%.1f' % g for g, _ in pairs)))

    def ratio(label, num, *den):
        if num in med and all(x in med for x in den):
            print('  %-44s %5.2f' % (label, med[num] / min(med[x] for x in den)))

    ratio('getimage / min(network in, disk write)', 'getimage', 'network in', 'disk write')
    ratio('putimage / min(network out, disk read)', 'putimage', 'network out', 'disk read')
    ratio('network out / network in', 'network out', 'network in')
    print('  sha256: %s' % ('every image equal' if not wrong else 'DIFFERED or failed: ' + ', '.join(wrong)))
    sys.stdout.flush()


def main(argv):
    runs = 3
    modes = [True, False]
    devices = []
    while argv:
        a = argv.pop(0)
        if a == '--runs':
            runs = int(argv.pop(0))
        elif a == '--icount':
            modes = [True]
        elif a == '--no-icount':
            modes = [False]
        else:
            devices.append(a)
    if not ftp_servers.have_pyftpdlib():
        print('no python3-pyftpdlib')
        return 0
    for icount in modes:
        for dev in devices or ['e1000', 'i82559er']:
            report(dev, icount, *measure(dev, icount, runs))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
