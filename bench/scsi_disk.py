#!/usr/bin/env python3
"""SCSI disk speed on each of the emulator's SCSI adapters that has a driver, with a 64 MiB
disk at target 0: raw sequential writes and reads of the whole disk through its raw device in
64 KiB requests (the bench_sd self-test; MiB/s in guest time as it measures, and in wall
time between its markers), then the main job to and from it (getimage/putimage of a 64 MiB
image over the e1000, as bench/image_ftp.py does for IDE). Prints only; it never fails on a
slow machine.

    python3 bench/scsi_disk.py [ADAPTER ...]   (after the build; default: all of ADAPTERS)
"""
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'boot'))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ftp_servers  # noqa: E402
import image_ftp  # noqa: E402
from harness import Machine  # noqa: E402

# The emulator's adapters with a driver here: Symbios 53c8xx (siop) and Am53c974 (pcscp).
ADAPTERS = ['lsi53c810', 'lsi53c895a', 'am53c974', 'dc390']
DISK_BYTES = 64 << 20
MIB = float(1 << 20)


def scsi_disk(adapter):
    def make(directory):
        image = os.path.join(directory, 'scsi.img')
        with open(image, 'wb') as f:
            f.truncate(DISK_BYTES)
        return (['-device', adapter + ',id=scsi0', '-drive', 'file=%s,format=raw,if=none,id=hd0' % image,
                 '-device', 'scsi-hd,drive=hd0,bus=scsi0.0,scsi-id=0'], 'sd0', image)
    return make


def raw_rates(label, args, disk_bytes):
    """Runs bench_sd on the test kernel with `args` and prints its rates, labelled."""
    with Machine(ktests='bench_sd', limit=1800, memory=256, args=args) as m:
        marks = {}
        for mark in ('raw write starts', 'raw read starts', 'raw read ends'):
            m.wait_for(r'^bench_sd: %s$' % mark)
            marks[mark] = time.monotonic()
        m.wait_exit()
        out = m.output()
    for line in out.splitlines():
        if re.match(r'bench_sd: raw (write|read): \d+ KiB/s', line):
            print('%-15s %s guest time' % (label, line[len('bench_sd: '):]))
    for what, a, b in (('raw write', 'raw write starts', 'raw read starts'), ('raw read', 'raw read starts', 'raw read ends')):
        wall = marks[b] - marks[a]
        print('%-15s %s: %.2f MiB/s wall time' % (label, what, disk_bytes / MIB / max(wall, 0.001)))


def raw(adapter):
    with tempfile.TemporaryDirectory() as d:
        args, _, _ = scsi_disk(adapter)(d)
        raw_rates(adapter, args, DISK_BYTES)


if __name__ == '__main__':
    for adapter in sys.argv[1:] or ADAPTERS:
        raw(adapter)
        if ftp_servers.have_pyftpdlib():
            image_ftp.report(adapter + ' (e1000)', True, *image_ftp.measure('e1000', disk=scsi_disk(adapter)))
