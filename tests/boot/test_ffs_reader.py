"""Boot test of file systems other systems can read: in the guest, newfs on a 64 MiB and on an
8 GiB (sparse) IDE disk, each mounted and filled by the fsfill program (files at the
layout's edges, a sparse file through the double-indirect block, short and long symbolic
links, hard links, a directory of 200 long names with some removed, renames), unmounted and
checked clean by fsck; on the host, tools/ffscheck finds both disks clean; then Debian's i386
Linux kernel, as an independent reader, mounts each read-only with its UFS driver, and also
builder images at every fragment size it reads (and one of several groups), and lists names,
sizes, link counts and sha256 of every file: exactly what the guest wrote, and what the
builder was given."""
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import linux_reader
from harness import BUILD, Machine, kernel_with_image

# The guest's fill and Linux's listing each take minutes on a busy machine.
# ctest: timeout 3600

MIB = 1 << 20
DISKS = (('wd0', 64 * MIB), ('wd1', 8192 * MIB))

GUEST_RC = '''echo "rc: file-system reader test"
mount -u / || echo "rc: cannot make / writable"
mkdir /tmp/m
newfs /dev/rwd0d; echo "NEWFS wd0 $?"
mount /dev/wd0d /tmp/m && /test/fsfill /tmp/m; echo "FILLED wd0 $?"
umount /tmp/m; echo "UMOUNT wd0 $?"
fsck /dev/rwd0d; echo "FSCK wd0 $?"
newfs /dev/rwd1d; echo "NEWFS wd1 $?"
mount /dev/wd1d /tmp/m && /test/fsfill /tmp/m; echo "FILLED wd1 $?"
umount /tmp/m; echo "UMOUNT wd1 $?"
fsck /dev/rwd1d; echo "FSCK wd1 $?"
echo "READER TEST DONE"
'''


class FfsReaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix='mirast-ffsreader-')
        rc = os.path.join(cls.dir, 'rc')
        with open(rc, 'w') as f:
            f.write(GUEST_RC)
        kernel = kernel_with_image(cls.dir, rc=rc,
                                   extra='file /test/fsfill 0755 0 0 %s\n' % os.path.join(BUILD, 'user', 'tests', 'fsfill'))
        cls.images = {}
        args = []
        for index, (name, size) in enumerate(DISKS):
            path = os.path.join(cls.dir, name + '.img')
            with open(path, 'wb') as f:
                f.truncate(size)
            cls.images[name] = path
            args += ['-drive', 'file=%s,format=raw,if=ide,index=%d' % (path, index)]
        with Machine(kernel=kernel, args=args, limit=500) as m:
            m.wait_for(r'^READER TEST DONE\r?$', fail_on=r'panic: |^FILL FAIL')
            cls.out = m.output().replace('\r', '')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def guest_part(self, disk):
        start = self.out.index('NEWFS %s ' % disk)
        return self.out[start:self.out.index('FSCK %s ' % disk, start)]

    def written(self, disk):
        """What fsfill wrote on the disk, as the reader lists it."""
        return set(re.findall(r'^FILL ([DFL]\|.*)$', self.guest_part(disk), re.M))

    def test_newfs_mount_fill_unmount_and_fsck_clean_in_the_guest(self):
        for disk, size in DISKS:
            with self.subTest(disk=disk):
                part = self.out[self.out.index('NEWFS %s ' % disk) - 400:]
                for step in ('NEWFS', 'FILLED', 'UMOUNT', 'FSCK'):
                    self.assertRegex(part, r'(?m)^%s %s 0$' % (step, disk), part[:3000])
                self.assertRegex(part, r'(?m)^/dev/r%sd: %d bytes, block 8192, fragment 1024, ' % (disk, size))
                self.assertIn('FILL DONE', part)
                self.assertIn('\n/dev/r%sd: clean\n' % disk, part)
                self.assertGreater(len(self.written(disk)), 140)

    def test_the_hosts_checker_finds_the_disks_clean(self):
        checker = os.path.join(BUILD, 'tools', 'ffscheck')
        for disk, _ in DISKS:
            with self.subTest(disk=disk):
                r = subprocess.run([checker, '-p', self.images[disk]], capture_output=True, text=True, timeout=300)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_linux_lists_what_the_guest_wrote_and_the_builder_was_given(self):
        builder_images, builder_want = self.builder_images()
        try:
            got = linux_reader.listing([self.images[d] for d, _ in DISKS] + [p for p, _ in builder_images])
        except linux_reader.Unavailable as e:
            self.skipTest('no Linux reader: %s' % e)
        for (disk, _), (state, lines) in zip(DISKS, got):
            with self.subTest(disk=disk):
                self.assertEqual(state, 'mounted', lines)
                self.assertEqual(sorted(lines), sorted(self.written(disk)))
        for (path, what), (state, lines) in zip(builder_images, got[len(DISKS):]):
            with self.subTest(image=what):
                self.assertEqual(state, 'mounted', lines)
                self.assertEqual(sorted(lines), sorted(builder_want))

    def builder_images(self):
        """Builder images of one manifest at every fragment size the reader takes, and one of
        several groups; what their listing must be."""
        src = os.path.join(self.dir, 'src')
        os.makedirs(src, exist_ok=True)
        lines, want = ['dir /d 0755 0 0', 'dir /d/e 0755 0 0'], set()
        for size in (0, 1, 4095, 4096, 4097, 300000):
            data = bytes((i * 131 + size) & 0xff for i in range(size))
            with open(os.path.join(src, 'f%d' % size), 'wb') as f:
                f.write(data)
            lines.append('file /d/f%d 0644 0 0 %s' % (size, os.path.join(src, 'f%d' % size)))
            links = 2 if size == 4097 else 1
            want.add('F|./d/f%d|%d|%d|%s' % (size, size, links, hashlib.sha256(data).hexdigest()))
        lines.append('link /d/e/again /d/f4097')
        data = bytes((i * 131 + 4097) & 0xff for i in range(4097))
        want.add('F|./d/e/again|4097|2|%s' % hashlib.sha256(data).hexdigest())
        for n in (59, 60, 61):
            target = ''.join(chr(ord('a') + (i + n) % 26) for i in range(n))
            lines.append('symlink /d/l%d 0777 0 0 %s' % (n, target))
            want.add('L|./d/l%d|1|%s' % (n, target))
        one = bytes((i * 131 + 1) & 0xff for i in range(1))
        for i in range(60):
            name = 'n%02d-a-long-name-for-a-directory-of-several-blocks' % i
            lines.append('file /d/e/%s 0644 0 0 %s' % (name, os.path.join(src, 'f1')))
            want.add('F|./d/e/%s|1|1|%s' % (name, hashlib.sha256(one).hexdigest()))
        want |= {'D|.|3', 'D|./d|3', 'D|./d/e|2'}
        manifest = os.path.join(self.dir, 'builder.manifest')
        with open(manifest, 'w') as f:
            f.write('\n'.join(lines) + '\n')
        ffsimage = os.path.join(BUILD, 'tools', 'ffsimage')
        images = []
        for bsize, fsize, extra in ((4096, 512, []), (8192, 1024, []), (16384, 2048, []), (32768, 4096, []),
                                    (8192, 1024, ['-s', str(64 * MIB), '-c', '8'])):
            path = os.path.join(self.dir, 'builder-%d-%d%s.img' % (bsize, fsize, '-groups' if extra else ''))
            subprocess.run([ffsimage, '-b', str(bsize), '-f', str(fsize)] + extra + [manifest, path],
                           check=True, capture_output=True, timeout=60)
            images.append((path, '%d/%d %s' % (bsize, fsize, ' '.join(extra))))
        return images, want


if __name__ == '__main__':
    unittest.main()
