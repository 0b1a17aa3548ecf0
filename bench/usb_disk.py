#!/usr/bin/env python3
"""USB disk speed: the emulator's usb-storage disk (16 MiB) on root port 1 of a UHCI and of an
OHCI controller, written whole and then read whole through its raw device in 64 KiB requests
(the bench_sd self-test; MiB/s in guest time as it measures, and in wall time between its
markers). Prints only; it never fails on a slow machine.

    python3 bench/usb_disk.py [CONTROLLER ...]   (after the build; default: both)
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'boot'))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scsi_disk import raw_rates  # noqa: E402

CONTROLLERS = ['piix3-usb-uhci', 'pci-ohci']
# Full-speed USB moves about a megabyte a second.
DISK_BYTES = 16 << 20


def raw(controller):
    with tempfile.TemporaryDirectory() as d:
        image = os.path.join(d, 'usb.img')
        with open(image, 'wb') as f:
            f.truncate(DISK_BYTES)
        args = ['-nic', 'none', '-device', controller, '-drive', 'if=none,id=u,file=%s,format=raw' % image,
                '-device', 'usb-storage,drive=u,port=1']
        raw_rates(controller, args, DISK_BYTES)


for controller in sys.argv[1:] or CONTROLLERS:
    raw(controller)
