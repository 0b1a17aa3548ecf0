"""Debian's i386 Linux kernel as an independent reader of FFS file systems (Python 3 standard
library only).

The kernel package and a static busybox come from Debian's package archive through
`apt-get download` (the i386 architecture must be known to dpkg), unpacked with `dpkg-deb -x`
into the build tree. A small initramfs made here holds busybox, the virtio block and UFS
modules and an init script that mounts every virtio disk read-only with the UFS driver (its
type option set to the one that names our file-system layout) and lists it. Linux serves only as a black box: its binaries are run, nothing of it is read.

listing(images) boots it once under qemu-system-i386 with each image as a read-only virtio
disk and returns, for each, the listing or the reason the mount failed. A listing is a set of
lines: 'D|./path|links', 'F|./path|size|links|sha256', 'L|./path|links|target'.
"""
import glob
import gzip
import lzma
import os
import re
import shutil
import struct
import subprocess
import tempfile

from harness import BUILD, QEMU, host_seconds

CACHE = os.path.join(BUILD, 'linux-reader')
PACKAGES = ('linux-image-686', 'busybox-static')
MODULES = ('virtio_pci', 'virtio_blk', 'ufs')


class Unavailable(Exception):
    """The reader cannot be had on this machine; the text says why."""


def _run(cmd, cwd=None):
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=300)


def _kernel_package():
    """The name of the kernel package the 686 flavour's metapackage depends on."""
    r = _run(['apt-cache', 'depends', 'linux-image-686:i386'])
    m = re.search(r'Depends: (linux-image-[0-9][^\s:]*-686)(:i386)?', r.stdout)
    if r.returncode != 0 or not m:
        raise Unavailable('apt-cache knows no i386 linux-image-686 (dpkg --add-architecture i386 and '
                          'apt-get update first): %s' % (r.stderr.strip() or r.stdout.strip()))
    return m.group(1)


def unpacked():
    """The unpacked packages' root directory, fetched and unpacked on first use."""
    root = os.path.join(CACHE, 'root')
    if os.path.exists(os.path.join(CACHE, 'ready')):
        return root
    if shutil.which('apt-get') is None or shutil.which('dpkg-deb') is None:
        raise Unavailable('apt-get and dpkg-deb are needed to fetch the Linux reader')
    if 'i386' not in _run(['dpkg', '--print-foreign-architectures']).stdout.split() and \
            _run(['dpkg', '--print-architecture']).stdout.strip() != 'i386':
        raise Unavailable('dpkg does not know the i386 architecture (dpkg --add-architecture i386; '
                          'apt-get update)')
    shutil.rmtree(CACHE, ignore_errors=True)
    os.makedirs(CACHE)
    names = [_kernel_package() + ':i386', 'busybox-static:i386']
    r = _run(['apt-get', 'download'] + names, cwd=CACHE)
    if r.returncode != 0 and os.geteuid() == 0:
        # Package lists older than the archive name versions it no longer has.
        _run(['apt-get', 'update', '-qq'])
        names = [_kernel_package() + ':i386', 'busybox-static:i386']
        r = _run(['apt-get', 'download'] + names, cwd=CACHE)
    debs = glob.glob(os.path.join(CACHE, '*.deb'))
    if r.returncode != 0 or len(debs) != 2:
        raise Unavailable('apt-get download %s failed: %s' % (' '.join(names), r.stderr.strip()[-500:]))
    for deb in debs:
        r = _run(['dpkg-deb', '-x', deb, root])
        if r.returncode != 0:
            raise Unavailable('dpkg-deb -x %s failed: %s' % (deb, r.stderr.strip()))
        os.unlink(deb)
    open(os.path.join(CACHE, 'ready'), 'w').close()
    return root


def _modinfo(data):
    """The .modinfo section of an ELF32 module as a dict."""
    shoff, = struct.unpack_from('<I', data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from('<HHH', data, 0x2e)
    sections = [struct.unpack_from('<10I', data, shoff + i * shentsize) for i in range(shnum)]
    names = sections[shstrndx][4]
    for s in sections:
        name = data[names + s[0]:data.index(b'\0', names + s[0])]
        if name == b'.modinfo':
            fields = data[s[4]:s[4] + s[5]].decode('latin-1').split('\0')
            return dict(f.split('=', 1) for f in fields if '=' in f)
    return {}


def _modules(root):
    """The modules MODULES need, dependencies first: [(name, bytes)]."""
    found = {}
    for path in glob.glob(os.path.join(root, 'lib', 'modules', '*', 'kernel', '**', '*.ko*'), recursive=True):
        name = os.path.basename(path).split('.ko')[0].replace('-', '_')
        found[name] = path
    builtin = set()
    for path in glob.glob(os.path.join(root, 'lib', 'modules', '*', 'modules.builtin')):
        with open(path) as f:
            builtin |= {os.path.basename(line.strip()).split('.ko')[0].replace('-', '_') for line in f}
    order, seen = [], set()

    def need(name):
        if name in seen or name in builtin:
            return
        seen.add(name)
        if name not in found:
            raise Unavailable('the Linux package has no module %s' % name)
        path = found[name]
        with open(path, 'rb') as f:
            data = f.read()
        if path.endswith('.xz'):
            data = lzma.decompress(data)
        elif not path.endswith('.ko'):
            raise Unavailable('module %s is compressed in a form this reader cannot unpack' % path)
        for dep in filter(None, _modinfo(data).get('depends', '').split(',')):
            need(dep.replace('-', '_'))
        order.append((name, data))

    for m in MODULES:
        need(m)
    return order


INIT = r'''#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t devtmpfs dev /dev
mount -t proc proc /proc
for m in %(modules)s; do insmod /lib/$m.ko || echo "READER insmod $m failed"; done
n=0
while [ ! -e /dev/vd%(last)s ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
for d in /dev/vd?; do
    v=${d#/dev/}
    mkdir -p /mnt/$v
    if mount -t ufs -o ro,ufstype=44bsd $d /mnt/$v 2>/tmp/err; then
        echo "READER $v mounted"
        cd /mnt/$v
        find . | while read -r f; do
            if [ -L "$f" ]; then echo "READER $v L|$f|$(stat -c %%h "$f")|$(readlink "$f")"
            elif [ -d "$f" ]; then echo "READER $v D|$f|$(stat -c %%h "$f")"
            else echo "READER $v F|$f|$(stat -c '%%s|%%h' "$f")|$(sha256sum < "$f" | cut -d' ' -f1)"
            fi
        done
        cd /
        umount /mnt/$v
    else
        echo "READER $v refused $(cat /tmp/err) $(dmesg | grep -i ufs | tail -1)"
    fi
done
echo "READER done"
poweroff -f
'''


def _cpio(entries):
    """A newc cpio archive of (name, mode, bytes)."""
    out = bytearray()
    for ino, (name, mode, data) in enumerate(entries + [('TRAILER!!!', 0, b'')], 1):
        raw = name.encode() + b'\0'
        fields = (ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(raw), 0)
        out += ('070701' + ''.join('%08x' % v for v in fields)).encode() + raw
        out += b'\0' * (-len(out) % 4) + data
        out += b'\0' * (-len(out) % 4)
    return bytes(out)


def listing(images, limit=300):
    """Boots the reader with `images` (paths, at most 26) as read-only virtio disks vda, vdb,
    ...; returns a list with, for each image, ('mounted', set of lines) or ('refused', text)."""
    root = unpacked()
    kernels = glob.glob(os.path.join(root, 'boot', 'vmlinuz-*'))
    busybox = os.path.join(root, 'bin', 'busybox')
    if len(kernels) != 1 or not os.path.exists(busybox):
        raise Unavailable('the unpacked packages lack a kernel or busybox')
    modules = _modules(root)
    work = tempfile.mkdtemp(prefix='mirast-linux-')
    try:
        init = INIT % {'modules': ' '.join(name for name, _ in modules), 'last': chr(ord('a') + len(images) - 1)}
        with open(busybox, 'rb') as f:
            entries = [('bin', 0o40755, b''), ('dev', 0o40755, b''), ('proc', 0o40755, b''),
                       ('mnt', 0o40755, b''), ('tmp', 0o40755, b''), ('lib', 0o40755, b''),
                       ('bin/busybox', 0o100755, f.read()), ('init', 0o100755, init.encode())]
        entries += [('lib/%s.ko' % name, 0o100644, data) for name, data in modules]
        initrd = os.path.join(work, 'initrd.gz')
        with open(initrd, 'wb') as f:
            f.write(gzip.compress(_cpio(entries), 1))
        console = os.path.join(work, 'console.txt')
        cmd = [QEMU, '-M', 'pc', '-m', '256', '-accel', 'tcg', '-display', 'none', '-net', 'none',
               '-no-reboot', '-monitor', 'none', '-serial', 'file:' + console,
               '-kernel', kernels[0], '-initrd', initrd, '-append', 'console=ttyS0 quiet panic=-1']
        for path in images:
            cmd += ['-drive', 'file=%s,format=raw,if=virtio,readonly=on' % path]
        try:
            subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=host_seconds(limit))
        except subprocess.TimeoutExpired:
            pass
        with open(console, 'rb') as f:
            text = f.read().decode('latin-1').replace('\r', '')
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if 'READER done' not in text:
        raise AssertionError('the Linux reader did not finish; its console:\n' + text[-3000:])
    results = []
    for i in range(len(images)):
        v = 'vd' + chr(ord('a') + i)
        refused = re.search(r'^READER %s refused (.*)$' % v, text, re.M)
        if refused:
            results.append(('refused', refused.group(1)))
        elif not re.search(r'^READER %s mounted$' % v, text, re.M):
            results.append(('missing', 'no disk %s; the console:\n%s' % (v, text[-2000:])))
        else:
            results.append(('mounted', set(re.findall(r'^READER %s ([DFL]\|.*)$' % v, text, re.M))))
    return results
