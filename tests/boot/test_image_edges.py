"""Boot tests of the image scripts at their edges, typed at the console of the production
kernel with a 6 MiB IDE disk whose bytes start as 0xa5, against FTP servers on the host:
images whose size is no whole number of sectors (1 MiB + 17 and 5 MiB - 1 bytes), from
pyftpdlib and from vsftpd, land whole with the disk beyond them unchanged, and go back with
putimage; the block device's name stands for its raw device; a malformed URL's message hides
its password; Ctrl-C typed during a transfer either way stops it with the bytes moved (for
an upload, from a second 32 MiB disk, the bytes the server holds) and status 130, the
progress line showing that count and no earlier one; and a server that
refuses SIZE is said to at the start, an image larger than the disk still failing."""
import contextlib
import os
import re
import tempfile
import unittest

import ftp_servers
from harness import Machine
from test_image_ftp import boot, filled_disk, netdev

DISK_BYTES = 6 << 20
# The second disk, the source of the interrupted upload: more than the address translator's
# and the host's socket buffers take at once, so that the upload is surely still running when
# Ctrl-C arrives.
BIG_BYTES = 32 << 20
ODD_SIZES = ((1 << 20) + 17, (5 << 20) - 1)
PROGRESS = r'(?m)^ftp: (\d+) of (\d+) bytes \('


def server_dir(top, name):
    """A work directory for one server and the root it serves."""
    work = os.path.join(top, name)
    root = os.path.join(work, 'root')
    os.makedirs(root)
    return work, root


@unittest.skipUnless(ftp_servers.have_pyftpdlib() and ftp_servers.have_vsftpd(),
                     'needs python3-pyftpdlib and vsftpd')
class ImageEdgesTest(unittest.TestCase):
    def read_disk(self):
        with open(self.disk, 'rb') as f:
            return f.read()

    def get_image(self, command, image, message=None):
        """Runs a getimage command that must succeed: the disk then holds the image and,
        beyond it, what it held before."""
        before = self.read_disk()
        status, screen = self.c.run(command)
        self.assertEqual(status, 0, screen)
        self.assertIn('getimage: done', screen)
        self.assertRegex(screen, r'ftp: %d of %d bytes \(100%%\)' % (len(image), len(image)))
        self.assertIn('ftp: %d bytes received' % len(image), screen)
        if message:
            self.assertIn(message, screen)
        disk = self.read_disk()
        self.assertTrue(disk[:len(image)] == image, '%s: the disk holds the image' % command)
        self.assertTrue(disk[len(image):] == before[len(image):],
                        '%s: the disk beyond the image is unchanged' % command)

    def put_image(self, command, stored, message=None):
        """Runs a putimage command that must succeed: the server then holds the whole disk."""
        status, screen = self.c.run(command)
        self.assertEqual(status, 0, screen)
        self.assertIn('putimage: done', screen)
        self.assertIn('ftp: %d bytes sent' % DISK_BYTES, screen)
        if message:
            self.assertIn(message, screen)
        with open(stored, 'rb') as f:
            self.assertTrue(f.read() == self.read_disk(), '%s: the server holds the disk' % command)

    def interrupt(self, command, total):
        """Starts a transfer, types Ctrl-C once it shows progress: the bytes it reports and
        the screen. The status is 130 and the one progress line left shows that count."""
        n = self.c.start(command)
        # (A progress line below this command's, not one an earlier command left.)
        self.m.wait_screen(r'echo status%d \$\?\n(.*\n)*ftp: [1-9]\d{5,} of %d bytes' % (n, total))
        self.m.send_keys(['ctrl-c'])
        status, screen = self.c.finish(n)
        self.assertEqual(status, 130, screen)
        moved = int(re.search(r'ftp: interrupted: (\d+) bytes', screen).group(1))
        self.assertGreater(moved, 0, screen)
        self.assertLess(moved, total, screen)
        self.assertEqual([int(c) for c, _ in re.findall(PROGRESS, screen)], [moved],
                         'one progress line, with the final count:\n' + screen)
        self.assertNotIn('FAILED', screen)
        return moved, screen

    def test_image_scripts_at_their_edges(self):
        images = {size: os.urandom(size) for size in ODD_SIZES}
        with tempfile.TemporaryDirectory() as d, contextlib.ExitStack() as stack:
            py_work, py_root = server_dir(d, 'py')
            vs_work, vs_root = server_dir(d, 'vs')
            slow_work, slow_root = server_dir(d, 'slow')
            nosize_work, nosize_root = server_dir(d, 'nosize')
            py = stack.enter_context(ftp_servers.Pyftpdlib(py_work, py_root))
            vs = stack.enter_context(ftp_servers.Vsftpd(vs_work, vs_root))
            # Slow enough that a transfer is surely running when Ctrl-C is typed.
            slow = stack.enter_context(ftp_servers.Pyftpdlib(slow_work, slow_root, user='joe',
                                                             password='s3cret', throttle=256 << 10))
            nosize = stack.enter_context(ftp_servers.Pyftpdlib(nosize_work, nosize_root, refuse=['SIZE']))
            bases = [('pyftpdlib', 'ftp://10.0.2.2:%d/' % py.port, py_root),
                     ('vsftpd', 'ftp://10.0.2.2:%d/pub/' % vs.port, os.path.join(vs_root, 'pub'))]
            for _, _, root in bases:
                for size, image in images.items():
                    with open(os.path.join(root, 'odd%d' % size), 'wb') as f:
                        f.write(image)
            self.disk, args = filled_disk(d, DISK_BYTES)
            big_disk = os.path.join(d, 'big.img')
            with open(big_disk, 'wb') as f:
                f.write(os.urandom(BIG_BYTES))
            args += ['-drive', 'file=%s,format=raw,if=ide,index=1' % big_disk]
            self.m = stack.enter_context(Machine(kernel='mirast', args=netdev('e1000') + args, limit=900))
            self.c = boot(self.m)

            # Odd sizes, the larger first so that the smaller one's tail lands on image bytes.
            for name, base, root in bases:
                with self.subTest(name):
                    for size in sorted(ODD_SIZES, reverse=True):
                        self.get_image('getimage %sodd%d wd0' % (base, size), images[size])
                    self.put_image('putimage wd0 %sstored' % base, os.path.join(root, 'stored'))

            # The block device's name: its raw device is used, and said so.
            with self.subTest('block device'):
                name, base, root = bases[0]
                size = ODD_SIZES[1]
                self.get_image('getimage %sodd%d /dev/wd0d' % (base, size), images[size],
                               'getimage: /dev/wd0d is a block device: writing to its raw device, /dev/rwd0d')
                self.put_image('putimage /dev/wd0d %sstored2' % base, os.path.join(root, 'stored2'),
                               'putimage: /dev/wd0d is a block device: reading its raw device, /dev/rwd0d')

            # A malformed URL: the message names it with its password hidden.
            with self.subTest('malformed URL'):
                before = self.read_disk()
                status, screen = self.c.run('getimage ftp://joe:s3cret@10.0.2.2:99999/x wd0')
                self.assertEqual(status, 1, screen)
                self.assertIn('\nftp: ftp://joe:***@10.0.2.2:99999/x: bad port\n', screen)
                self.assertIn('getimage: FAILED', screen)
                self.assertEqual(screen.count('s3cret'), 1, 'only the typed command shows it:\n' + screen)
                self.assertTrue(self.read_disk() == before, 'nothing written')

            # Ctrl-C in the middle of a download: the bytes reported are on the disk, nothing
            # beyond them changed.
            with self.subTest('interrupted getimage'):
                big = os.urandom(4 << 20)
                with open(os.path.join(slow_root, 'big'), 'wb') as f:
                    f.write(big)
                before = self.read_disk()
                moved, screen = self.interrupt('getimage ftp://joe:s3cret@10.0.2.2:%d/big wd0' % slow.port,
                                               len(big))
                self.assertIn('\nftp: interrupted: %d bytes written to /dev/rwd0d\ngetimage: interrupted\n'
                              % moved, screen)
                disk = self.read_disk()
                self.assertTrue(disk[:moved] == big[:moved], 'the bytes reported are written')
                self.assertTrue(disk[moved:] == before[moved:], 'nothing beyond them')

            # Ctrl-C in the middle of an upload: the bytes reported are the ones the server
            # holds (the local socket took more).
            with self.subTest('interrupted putimage'):
                moved, screen = self.interrupt('putimage wd1 ftp://joe:s3cret@10.0.2.2:%d/up' % slow.port,
                                               BIG_BYTES)
                self.assertIn('\nftp: interrupted: %d bytes sent to the server\nputimage: interrupted\n'
                              % moved, screen)
                with open(os.path.join(slow_root, 'up'), 'rb') as f, open(big_disk, 'rb') as g:
                    self.assertTrue(f.read() == g.read(moved), 'the server holds the bytes reported')

            # No SIZE: the size is said to be unknown before anything moves, and an image
            # larger than the disk fails without writing past it.
            with self.subTest('server refusing SIZE'):
                over = os.urandom(DISK_BYTES + 17)
                with open(os.path.join(nosize_root, 'over'), 'wb') as f:
                    f.write(over)
                status, screen = self.c.run('getimage ftp://10.0.2.2:%d/over wd0' % nosize.port)
                self.assertEqual(status, 1, screen)
                unknown = screen.find('ftp: over: the server does not tell the size: a file larger '
                                      'than the %d bytes of /dev/rwd0d fails part-way' % DISK_BYTES)
                self.assertGreaterEqual(unknown, 0, screen)
                self.assertLess(unknown, screen.find('larger than its room of %d bytes' % DISK_BYTES), screen)
                self.assertIn('getimage: FAILED', screen)
                self.assertTrue(self.read_disk() == over[:DISK_BYTES], 'the disk holds what fitted')


if __name__ == '__main__':
    unittest.main()
