#!/usr/bin/env python3
"""The figures of nic_halves.py for Debian's i386 Linux kernel on the same emulated PC, as a
black-box judge: the same cards, memory sizes, processor, user network and pyftpdlib
server. An initramfs with a static busybox and the card's driver module (fetched and
unpacked as for the file-system reader, tests/boot/linux_reader.py) configures 10.0.2.15
and runs, `--runs` times:

    receive   ftpget 10.0.2.2 /dev/null image        (a file of --size MiB)
    send      ftpput 10.0.2.2 zero /tmp/zero         (--size MiB of zeros held in memory)

Rates come from /proc/uptime around each transfer (guest time; no -icount, so it follows
the host's clock); interrupts per data frame from the emulator's count of the card's line,
as in nic_halves.py. Prints only.

    python3 bench/linux_nic_halves.py [--runs N] [--size MiB] [--memory 128,256] [rtl8139] [pcnet]
"""
import gzip
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'boot'))
import ftp_servers  # noqa: E402
import linux_reader  # noqa: E402
from harness import QEMU  # noqa: E402

MIB = float(1 << 20)
SEGMENT = 1460
# The emulated RTL8139 is a C+ revision: Linux drives it with 8139cp, not 8139too.
MODULES = {'rtl8139': '8139cp', 'pcnet': 'pcnet32', 'e1000': 'e1000', 'i82559er': 'e100'}

INIT = r'''#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t devtmpfs dev /dev
mount -t proc proc /proc
mount -t tmpfs tmp /tmp
for m in %(modules)s; do insmod /lib/$m.ko || echo "BENCH insmod $m failed"; done
n=0
while ! ip link show eth0 >/dev/null 2>&1 && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up 2>&1 | sed 's/^/BENCH ifconfig: /'
sleep 2
ip addr 2>&1 | grep -E 'eth|inet ' | sed 's/^/BENCH ip: /'
[ -z "%(debug)s" ] || { dmesg | tail -15 | sed 's/^/BENCH dmesg: /'; lsmod | sed 's/^/BENCH lsmod: /'; }
ping -c 1 10.0.2.2 | sed 's/^/BENCH ping: /' 
dd if=/dev/zero of=/tmp/zero bs=1048576 count=%(size)d 2>/dev/null
echo "BENCH ready"; sleep 0.5
for r in $(seq %(runs)d); do
    a=$(cut -d' ' -f1 /proc/uptime)
    ftpget -P %(port)d 10.0.2.2 /dev/null image 2>&1 | sed 's/^/BENCH ftpget: /'  
    b=$(cut -d' ' -f1 /proc/uptime)
    echo "BENCH receive $a $b"
    echo "BENCH hmp"; sleep 0.5
    a=$(cut -d' ' -f1 /proc/uptime)
    ftpput -P %(port)d 10.0.2.2 zero$r /tmp/zero 2>&1 | sed 's/^/BENCH ftpput: /' 
    b=$(cut -d' ' -f1 /proc/uptime)
    echo "BENCH send $a $b"
    echo "BENCH hmp"; sleep 0.5
done
echo "BENCH done"
poweroff -f
'''


def initrd(work, root, device, size, runs, port):
    saved = linux_reader.MODULES
    linux_reader.MODULES = (MODULES[device],)
    try:
        modules = linux_reader._modules(root)
    finally:
        linux_reader.MODULES = saved
    init = INIT % {'modules': ' '.join(n for n, _ in modules), 'size': size, 'runs': runs, 'port': port,
                   'debug': os.environ.get('BENCH_DEBUG', '')}
    with open(os.path.join(root, 'bin', 'busybox'), 'rb') as f:
        entries = [('bin', 0o40755, b''), ('dev', 0o40755, b''), ('proc', 0o40755, b''),
                   ('tmp', 0o40755, b''), ('lib', 0o40755, b''),
                   ('bin/busybox', 0o100755, f.read()), ('init', 0o100755, init.encode())]
    entries += [('lib/%s.ko' % n, 0o100644, data) for n, data in modules]
    path = os.path.join(work, 'initrd.gz')
    with open(path, 'wb') as f:
        f.write(gzip.compress(linux_reader._cpio(entries), 1))
    return path


class Monitor:
    """The emulator's human monitor on a socket, for the interrupt counts."""

    def __init__(self, path):
        import socket
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        for _ in range(200):
            try:
                self.s.connect(path)
                break
            except OSError:
                time.sleep(0.05)
        self.read()

    def read(self):
        buf = b''
        self.s.settimeout(10)
        while not buf.endswith(b'(qemu) '):
            chunk = self.s.recv(65536)
            if not chunk:
                break
            buf += chunk
        return buf.decode('latin-1')

    def cmd(self, line):
        self.s.sendall(line.encode() + b'\n')
        return self.read()


def irq_total(text, line):
    """The highest count for `line` over the interrupt controllers the emulator lists."""
    best = 0
    for found in re.finditer(r'(?m)^\s*(\d+):\s+(\d+)', text):
        if int(found.group(1)) == line:
            best = max(best, int(found.group(2)))
    return best


def measure(device, memory, size, runs):
    root = linux_reader.unpacked()
    kernel = [f for f in os.listdir(os.path.join(root, 'boot')) if f.startswith('vmlinuz-')][0]
    nbytes = size << 20
    figures = {}
    with tempfile.TemporaryDirectory() as d:
        files = os.path.join(d, 'root')
        os.makedirs(files)
        with open(os.path.join(files, 'image'), 'wb') as f:
            f.write(os.urandom(nbytes))
        with ftp_servers.Pyftpdlib(d, files) as server:
            rd = initrd(d, root, device, size, runs, server.port)
            console = os.path.join(d, 'console.txt')
            mon = os.path.join(d, 'mon.sock')
            cmd = [QEMU, '-M', 'pc', '-m', str(memory), '-cpu', 'pentium3', '-accel', 'tcg', '-display', 'none',
                   '-no-reboot', '-serial', 'file:' + console, '-monitor', 'unix:%s,server=on,wait=off' % mon,
                   '-nic', 'none', '-netdev', 'user,id=n0', '-device', device + ',netdev=n0',
                   '-kernel', os.path.join(root, 'boot', kernel), '-initrd', rd,
                   '-append', 'console=ttyS0 quiet panic=-1']
            p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                m = Monitor(mon)
                line, last, seen, pending = None, 0, 0, None
                deadline = time.monotonic() + 1800
                while p.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.1)
                    with open(console, errors='replace') as f:
                        text = f.read()
                    events = re.findall(r'(?m)^BENCH (.*)$', text)
                    for ev in events[seen:]:
                        parts = ev.split()
                        if parts[0] == 'ready':
                            found = re.search(r'(?s)Ethernet controller.*?IRQ (\d+)', m.cmd('info pci'))
                            line = int(found.group(1)) if found else -1
                            last = irq_total(m.cmd('info irq'), line)
                        elif parts[0] in ('receive', 'send') and len(parts) == 3:
                            half, a, b = parts[0], float(parts[1]), float(parts[2])
                            pending = (half, b - a)
                        elif parts[0] == 'hmp':
                            now = irq_total(m.cmd('info irq'), line)
                            half, secs = pending
                            figures.setdefault(half, []).append(
                                (nbytes / MIB / max(secs, 0.01), (now - last) / ((nbytes + SEGMENT - 1) // SEGMENT)))
                            last = now
                        elif parts[0] != 'done' and (os.environ.get('BENCH_DEBUG') or
                                                     parts[0] in ('ftpget:', 'ftpput:', 'insmod')):
                            print('  %s -m %d: %s' % (device, memory, ev))
                    seen = len(events)
                    if 'done' in events:
                        break
            finally:
                p.kill()
                p.wait()
    return figures


def main(argv):
    runs, size, memories, devices = 3, 32, [128, 256], []
    while argv:
        a = argv.pop(0)
        if a == '--runs':
            runs = int(argv.pop(0))
        elif a == '--size':
            size = int(argv.pop(0))
        elif a == '--memory':
            memories = [int(x) for x in argv.pop(0).split(',')]
        else:
            devices.append(a)
    if not ftp_servers.have_pyftpdlib():
        print('no python3-pyftpdlib')
        return 0
    try:
        linux_reader.unpacked()
    except linux_reader.Unavailable as e:
        print('Linux unavailable: %s' % e)
        return 0
    print('Linux, no -icount, -cpu pentium3, %d MiB, medians of %d' % (size, runs))
    for dev in devices or ['rtl8139', 'pcnet']:
        for memory in memories:
            figures = measure(dev, memory, size, runs)
            for half in ('receive', 'send'):
                pairs = figures.get(half, [])
                if not pairs:
                    print('  %-9s -m %-4d %-8s no figures' % (dev, memory, half))
                    continue
                print('  %-9s -m %-4d %-8s %7.2f MiB/s  %5.2f interrupts/frame   (runs: %s)'
                      % (dev, memory, half, statistics.median(r for r, _ in pairs),
                         statistics.median(i for _, i in pairs), ', '.join('%.1f' % r for r, _ in pairs)))
            sys.stdout.flush()
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
