#!/usr/bin/env python3
"""The main job's speed: a 64 MiB image fetched from pyftpdlib on the host and written to an
IDE disk (getimage), then the disk read and stored back (putimage), through each Ethernet
driver. Prints MiB/s as the guest's ftp measured it (guest time) and as the host saw it
(wall time, emulator speed included). Prints only; it never fails on a slow machine.

    python3 bench/image_ftp.py [e1000] [i82559er]   (after the build)
"""
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'boot'))
import ftp_servers  # noqa: E402
from harness import Machine, raw_disk  # noqa: E402
from shell import PROMPT, Console  # noqa: E402

IMAGE_BYTES = 64 << 20
MIB = float(1 << 20)


def device_option(device):
    # The emulated e1000's interrupt mitigation timer runs on guest time, which stands still
    # while a halted guest waits under -icount: receives stall for about half a second now
    # and then. Turned off so the figures are the driver's, not that stall's.
    return device + (',mitigation=off' if device.startswith('e1000') else '') + ',netdev=n0'


def ide_disk(directory):
    """The emulator arguments of a scratch IDE disk of the image's size, and its unit."""
    return raw_disk(directory, IMAGE_BYTES // 512)[1], 'wd0'


def measure(device, disk=ide_disk, label=None):
    with tempfile.TemporaryDirectory() as d:
        root = os.path.join(d, 'root')
        os.makedirs(root)
        with open(os.path.join(root, 'image'), 'wb') as f:
            f.write(os.urandom(IMAGE_BYTES))
        disk_args, unit = disk(d)
        label = label or device
        args = ['-nic', 'none', '-netdev', 'user,id=n0', '-device', device_option(device)] + disk_args
        with ftp_servers.Pyftpdlib(d, root) as server, \
                Machine(kernel='mirast', args=args, limit=1800, memory=128) as m:
            m.wait_screen(r'^rc: \w+0 10\.0\.2\.15 ')
            m.wait_screen(PROMPT)
            c = Console(m)
            base = 'ftp://10.0.2.2:%d/' % server.port
            for name, command, verb in (('getimage', 'getimage %simage %s' % (base, unit), 'received'),
                                        ('putimage', 'putimage %s %sstored' % (unit, base), 'sent')):
                start = time.monotonic()
                status, screen = c.run(command)
                wall = time.monotonic() - start
                found = re.search(r'ftp: %d bytes %s in (\d+)\.(\d+) seconds' % (IMAGE_BYTES, verb), screen)
                if status != 0 or not found:
                    print('%-9s %-9s failed (status %d)' % (label, name, status))
                    continue
                guest = int(found.group(1)) + int(found.group(2)) / 1000.0
                print('%-9s %-9s 64 MiB  %7.2f MiB/s guest time  %7.2f MiB/s wall time'
                      % (label, name, IMAGE_BYTES / MIB / max(guest, 0.001), IMAGE_BYTES / MIB / wall))


if __name__ == '__main__':
    if not ftp_servers.have_pyftpdlib():
        print('no python3-pyftpdlib')
        sys.exit(0)
    for dev in sys.argv[1:] or ['e1000', 'i82559er']:
        measure(dev)
