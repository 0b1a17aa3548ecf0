#!/usr/bin/env python3
"""The main job's speed: a 64 MiB image fetched from pyftpdlib on the host and written to a
disk (getimage), then the disk read and stored back (putimage), through each Ethernet driver.
Prints MiB/s as the guest's ftp measured it (guest time) and as the host saw it (wall time,
emulator speed included). Prints only; it never fails on a slow machine.

The disk is an IDE disk, or with --scsi ADAPTER a SCSI disk (sd0) on that emulated adapter,
through e1000; for a SCSI disk the raw device's sequential write and read rates come first:
dd over the whole of /dev/rsd0d in 64 KiB records, in wall time (the emulated disk moves its
data in no guest time at all, so guest time says nothing here).

    python3 bench/image_ftp.py [e1000] [i82559er]               (after the build)
    python3 bench/image_ftp.py --scsi am53c974 --scsi dc390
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


def scsi_disk(directory, adapter):
    """A zero-filled disk of the image's size at target 0 of the adapter."""
    image = os.path.join(directory, 'disk.img')
    with open(image, 'wb') as f:
        f.truncate(IMAGE_BYTES)
    return ['-device', '%s,id=scsi0' % adapter, '-drive', 'file=%s,format=raw,if=none,id=hd0' % image,
            '-device', 'scsi-hd,drive=hd0,bus=scsi0.0,scsi-id=0']


def measure(device, scsi=None):
    label = '%s/%s' % (device, scsi) if scsi else device
    with tempfile.TemporaryDirectory() as d:
        root = os.path.join(d, 'root')
        os.makedirs(root)
        with open(os.path.join(root, 'image'), 'wb') as f:
            f.write(os.urandom(IMAGE_BYTES))
        if scsi:
            disk_args, disk = scsi_disk(d, scsi), 'sd0'
        else:
            disk_args, disk = raw_disk(d, IMAGE_BYTES // 512)[1], 'wd0'
        args = ['-nic', 'none', '-netdev', 'user,id=n0', '-device', device_option(device)] + disk_args
        with ftp_servers.Pyftpdlib(d, root) as server, \
                Machine(kernel='mirast', args=args, limit=1800, memory=128) as m:
            m.wait_screen(r'^rc: \w+0 10\.0\.2\.15 ')
            m.wait_screen(PROMPT)
            c = Console(m)
            if scsi:
                records = IMAGE_BYTES >> 16
                for what, command in (('raw write', 'dd if=/dev/zero of=/dev/rsd0d bs=64k count=%d' % records),
                                      ('raw read', 'dd if=/dev/rsd0d of=/dev/null bs=64k')):
                    start = time.monotonic()
                    status, screen = c.run(command)
                    wall = time.monotonic() - start
                    if status != 0 or '%d bytes transferred' % IMAGE_BYTES not in screen:
                        print('%-18s %-9s failed (status %d)' % (label, what, status))
                        continue
                    print('%-18s %-9s 64 MiB  %7.2f MiB/s wall time' % (label, what, IMAGE_BYTES / MIB / wall))
            base = 'ftp://10.0.2.2:%d/' % server.port
            for name, command, verb in (('getimage', 'getimage %simage %s' % (base, disk), 'received'),
                                        ('putimage', 'putimage %s %sstored' % (disk, base), 'sent')):
                start = time.monotonic()
                status, screen = c.run(command)
                wall = time.monotonic() - start
                found = re.search(r'ftp: %d bytes %s in (\d+)\.(\d+) seconds' % (IMAGE_BYTES, verb), screen)
                if status != 0 or not found:
                    print('%-18s %-9s failed (status %d)' % (label, name, status))
                    continue
                guest = int(found.group(1)) + int(found.group(2)) / 1000.0
                print('%-18s %-9s 64 MiB  %7.2f MiB/s guest time  %7.2f MiB/s wall time'
                      % (label, name, IMAGE_BYTES / MIB / max(guest, 0.001), IMAGE_BYTES / MIB / wall))


if not ftp_servers.have_pyftpdlib():
    print('no python3-pyftpdlib')
    sys.exit(0)
argv = sys.argv[1:]
adapters = [argv[i + 1] for i, a in enumerate(argv[:-1]) if a == '--scsi']
nics = [a for i, a in enumerate(argv) if a != '--scsi' and (i == 0 or argv[i - 1] != '--scsi')]
if adapters:
    for adapter in adapters:
        measure('e1000', adapter)
else:
    for dev in nics or ['e1000', 'i82559er']:
        measure(dev)
