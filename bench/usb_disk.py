#!/usr/bin/env python3
"""USB disk speed: the emulator's usb-storage disk (16 MiB) on root port 1 of a UHCI and of an
OHCI controller, written whole and then read whole through its raw device in 64 KiB requests
(the bench_sd self-test; MiB/s in guest time as it measures, and in wall time between its
markers). Prints only; it never fails on a slow machine.

    python3 bench/usb_disk.py [CONTROLLER ...]   (after the build; default: both)
"""
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'boot'))
from harness import Machine  # noqa: E402

CONTROLLERS = ['piix3-usb-uhci', 'pci-ohci']
# Full-speed USB moves about a megabyte a second.
DISK_BYTES = 16 << 20
MIB = float(1 << 20)


def raw(controller):
    with tempfile.TemporaryDirectory() as d:
        image = os.path.join(d, 'usb.img')
        with open(image, 'wb') as f:
            f.truncate(DISK_BYTES)
        args = ['-nic', 'none', '-device', controller, '-drive', 'if=none,id=u,file=%s,format=raw' % image,
                '-device', 'usb-storage,drive=u,port=1']
        with Machine(ktests='bench_sd', limit=1800, memory=256, args=args) as m:
            marks = {}
            for mark in ('raw write starts', 'raw read starts', 'raw read ends'):
                m.wait_for(r'^bench_sd: %s$' % mark)
                marks[mark] = time.monotonic()
            m.wait_exit()
            out = m.output()
    for line in out.splitlines():
        if re.match(r'bench_sd: raw (write|read): \d+ KiB/s', line):
            print('%-15s %s guest time' % (controller, line[len('bench_sd: '):]))
    for what, a, b in (('raw write', 'raw write starts', 'raw read starts'),
                       ('raw read', 'raw read starts', 'raw read ends')):
        wall = marks[b] - marks[a]
        print('%-15s %s: %.2f MiB/s wall time' % (controller, what, DISK_BYTES / MIB / max(wall, 0.001)))


for controller in sys.argv[1:] or CONTROLLERS:
    raw(controller)
