#!/usr/bin/env python3
"""Raw disk speed of every disk path in one run: a 64 MiB disk written whole and then read
whole in 64 KiB requests through its driver, on the Symbios 53c895a (siop), the DC-390 (pcscp),
IDE (wd) and a USB stick on UHCI (umass through sd). MiB/s in guest time as the self-tests
measure it (bench_sd, bench_wd), and for the SCSI and USB disks in wall time between their
markers. Prints only; it never fails on a slow machine. The in-kernel loop moves one
contiguous buffer; bench/dd_raw.py measures the user path (dd on the raw device, a user
buffer of scattered pages).

    python3 bench/disk_raw.py   (after the build)
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'boot'))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Machine, raw_disk  # noqa: E402
from scsi_disk import raw_rates, scsi_disk  # noqa: E402

DISK_BYTES = 64 << 20


def blank(directory, name):
    image = os.path.join(directory, name)
    with open(image, 'wb') as f:
        f.truncate(DISK_BYTES)
    return image


def ide(label):
    with tempfile.TemporaryDirectory() as d:
        _, args = raw_disk(d, DISK_BYTES // 512)
        with Machine(ktests='bench_wd', limit=1800, memory=256, args=args) as m:
            m.wait_exit()
            out = m.output()
    for line in out.splitlines():
        if re.match(r'bench_wd: (raw (write|read): \d+ KiB/s|\d+ blocks)', line):
            print('%-15s %s guest time' % (label, line[len('bench_wd: '):]))


def usb(label):
    with tempfile.TemporaryDirectory() as d:
        image = blank(d, 'usb.img')
        args = ['-nic', 'none', '-device', 'piix3-usb-uhci', '-drive', 'if=none,id=u,file=%s,format=raw' % image,
                '-device', 'usb-storage,drive=u,port=1']
        raw_rates(label, args, DISK_BYTES)


def scsi(label, adapter):
    with tempfile.TemporaryDirectory() as d:
        args, _, _ = scsi_disk(adapter)(d)
        raw_rates(label, args, DISK_BYTES)


if __name__ == '__main__':
    scsi('siop 53c895a', 'lsi53c895a')
    scsi('pcscp dc390', 'dc390')
    ide('IDE (wd)')
    usb('USB on UHCI')
