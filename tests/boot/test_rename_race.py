"""Boot test of directory renames racing mkdir, rmdir and creates on FFS, and of truncations:
on a disk made by newfs in the guest, t_truncate's shrink-then-write and shrink-then-grow
sequences as uid 1000 (each file reads back right, no block is freed twice), then three
rounds of t_rename_race, each on a new file system (four processes of uid 1000, in a
directory the user owns, drawing at random among renames between a, b, b/x, a/y, a/y/x and
b/x/y, mkdir and rmdir of those names and creates, for 60 s of guest time): no panic, every
worker ends (at the latest on SIGKILL), the tree still answers look-ups, the file system
unmounts and fsck finds it clean after each step; on the host, tools/ffscheck finds the
disk clean."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILD, Machine, kernel_with_image

ROUNDS = 3
SECONDS = 60

# Each round on a new file system with many inodes: renamed subtrees pile up. Before the
# rounds, t_truncate's sequences as uid 1000 on the same disk.
GUEST_RC = ('echo "rc: rename race test"\n'
            'mount -u / || echo "rc: cannot make / writable"\n'
            'mkdir /tmp/m\n'
            'newfs /dev/rwd0d; echo "NEWFS 0 $?"\n'
            'mount /dev/wd0d /tmp/m && /test/t_truncate /tmp/m/trunc; echo "TRUNCATE $?"\n'
            'umount /tmp/m; echo "UMOUNT 0 $?"\n'
            'fsck /dev/rwd0d; echo "FSCK 0 $?"\n' +
            ''.join('newfs -i 2048 /dev/rwd0d; echo "NEWFS %d $?"\n'
                    'mount /dev/wd0d /tmp/m && /test/t_rename_race /tmp/m/race %d; echo "RACE %d $?"\n'
                    'umount /tmp/m; echo "UMOUNT %d $?"\n'
                    'fsck /dev/rwd0d; echo "FSCK %d $?"\n' % (n, SECONDS, n, n, n)
                    for n in range(1, ROUNDS + 1)) +
            'echo "RENAME RACE DONE"\n')


class RenameRaceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix='mirast-renamerace-')
        rc = os.path.join(cls.dir, 'rc')
        with open(rc, 'w') as f:
            f.write(GUEST_RC)
        kernel = kernel_with_image(
            cls.dir, rc=rc,
            extra=''.join('file /test/%s 0755 0 0 %s\n' % (p, os.path.join(BUILD, 'user', 'tests', p))
                          for p in ('t_rename_race', 't_truncate')))
        cls.image = os.path.join(cls.dir, 'wd0.img')
        with open(cls.image, 'wb') as f:
            f.truncate(64 << 20)
        args = ['-drive', 'file=%s,format=raw,if=ide,index=0' % cls.image]
        # Generous for a busy host: the rounds themselves are measured in guest time.
        with Machine(kernel=kernel, args=args, limit=560) as m:
            m.wait_for(r'^RENAME RACE DONE\r?$', fail_on=r'panic: |freeing free')
            cls.out = m.output().replace('\r', '')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_the_truncate_sequences_read_back_right_and_free_nothing_twice(self):
        self.assertRegex(self.out, r'(?m)^NEWFS 0 0$', self.out[-3000:])
        self.assertNotIn('freeing free', self.out)
        self.assertIn('TEST truncate: all passed', self.out, self.out[-4000:])
        for step in ('TRUNCATE', 'UMOUNT 0', 'FSCK 0'):
            self.assertRegex(self.out, r'(?m)^%s 0$' % step, self.out[-4000:])

    def test_every_round_ends_and_leaves_the_file_system_clean(self):
        self.assertNotIn('panic', self.out)
        failures = re.findall(r'(?m)^TEST rename_race.*FAIL.*$', self.out)
        self.assertEqual(failures, [], self.out[-4000:])
        self.assertEqual(self.out.count('TEST rename_race: all passed'), ROUNDS, self.out[-4000:])
        for n in range(1, ROUNDS + 1):
            for step in ('NEWFS', 'RACE', 'UMOUNT', 'FSCK'):
                self.assertRegex(self.out, r'(?m)^%s %d 0$' % (step, n), self.out[-4000:])
        self.assertEqual(self.out.count('\n/dev/rwd0d: clean\n'), ROUNDS + 1, self.out[-4000:])

    def test_the_hosts_checker_finds_the_disk_clean(self):
        checker = os.path.join(BUILD, 'tools', 'ffscheck')
        r = subprocess.run([checker, '-p', self.image], capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == '__main__':
    unittest.main()
