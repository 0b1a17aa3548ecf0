#!/usr/bin/env python3
"""Raw disk speed of Debian's i386 Linux kernel on the emulator's Symbios 53c895a, as a black-box
peer for bench/disk_raw.py: the same 64 MiB disk at target 0 written whole and then read whole
in 64 KiB direct requests by busybox dd, timed by the guest's `time` (the emulator runs without
-icount here, so guest time follows the host's clock). Prints only; says so when the Linux
kernel cannot be had.

    python3 bench/linux_disk_raw.py [ADAPTER ...]   (default: lsi53c895a)
"""
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'boot'))
import linux_reader  # noqa: E402

DISK_MIB = 64
INIT = r'''#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t devtmpfs dev /dev
mount -t proc proc /proc
for m in %(modules)s; do insmod /lib/$m.ko || echo "BENCH insmod $m failed"; done
n=0
while [ ! -e /dev/sda ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
r=0
while [ $r -lt %(rounds)d ]; do
    echo "BENCH write"; time dd if=/dev/zero of=/dev/sda bs=65536 count=%(blocks)d oflag=direct 2>&1
    echo "BENCH read"; time dd if=/dev/sda of=/dev/null bs=65536 count=%(blocks)d iflag=direct 2>&1
    r=$((r + 1))
done
echo "BENCH done"
poweroff -f
'''


def measure_rates(adapter, disk_mib=DISK_MIB, rounds=1):
    """One boot: the write and the read of the whole disk, alternating, `rounds` times.
    Returns {'write'|'read': [MiB/s]}; raises linux_reader.Unavailable without the kernel."""
    linux_reader.MODULES = ('am53c974' if adapter in ('am53c974', 'dc390') else 'sym53c8xx', 'sd_mod')
    root = linux_reader.unpacked()
    kernels = glob.glob(os.path.join(root, 'boot', 'vmlinuz-*'))
    modules = linux_reader._modules(root)
    work = tempfile.mkdtemp(prefix='mirast-linux-bench-')
    try:
        init = INIT % {'modules': ' '.join(name for name, _ in modules), 'blocks': disk_mib * 16, 'rounds': rounds}
        with open(os.path.join(root, 'bin', 'busybox'), 'rb') as f:
            entries = [('bin', 0o40755, b''), ('dev', 0o40755, b''), ('proc', 0o40755, b''),
                       ('lib', 0o40755, b''), ('bin/busybox', 0o100755, f.read()), ('init', 0o100755, init.encode())]
        entries += [('lib/%s.ko' % name, 0o100644, data) for name, data in modules]
        initrd = os.path.join(work, 'initrd.gz')
        with open(initrd, 'wb') as f:
            f.write(gzip.compress(linux_reader._cpio(entries), 1))
        image = os.path.join(work, 'scsi.img')
        with open(image, 'wb') as f:
            f.truncate(disk_mib << 20)
        console = os.path.join(work, 'console.txt')
        cmd = [linux_reader.QEMU, '-M', 'pc', '-m', '256', '-accel', 'tcg', '-display', 'none', '-net', 'none',
               '-no-reboot', '-monitor', 'none', '-serial', 'file:' + console, '-kernel', kernels[0],
               '-initrd', initrd, '-append', 'console=ttyS0 quiet panic=-1', '-device', adapter + ',id=scsi0',
               '-drive', 'file=%s,format=raw,if=none,id=hd0' % image, '-device', 'scsi-hd,drive=hd0,bus=scsi0.0,scsi-id=0']
        try:
            subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=600 * rounds)
        except subprocess.TimeoutExpired:
            pass
        with open(console, 'rb') as f:
            text = f.read().decode('latin-1').replace('\r', '')
    finally:
        shutil.rmtree(work, ignore_errors=True)
    rates = {}
    for what, took in re.findall(r'^BENCH (write|read)\n(?:.*\n)*?real\s+(\d+m\s*[\d.]+)s', text, re.M):
        minutes, seconds = took.split('m')
        rates.setdefault(what, []).append(disk_mib / max(int(minutes) * 60 + float(seconds), 0.001))
    if not rates:
        print('%-15s linux raw: no figure; the console:\n%s' % (adapter, text[-1500:]))
    return rates


def measure(adapter):
    rates = measure_rates(adapter)
    for what in ('write', 'read'):
        for rate in rates.get(what, []):
            print('%-15s linux raw %s: %.2f MiB/s guest (= wall) time' % (adapter, what, rate))


if __name__ == '__main__':
    for adapter in sys.argv[1:] or ['lsi53c895a']:
        try:
            measure(adapter)
        except linux_reader.Unavailable as e:
            print('%-15s linux: not available (%s)' % (adapter, e))
