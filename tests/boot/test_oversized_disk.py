"""Boot test of an IDE disk with more sectors than block numbers reach (a sparse image of
1 TiB + 1 GiB), typed at the console of the production kernel. The driver attaches it with a
warning naming the sectors it uses; a copy of its whole-disk device would be only that first
part, so disklabel -s will not give that partition's size for it (status 2), and getimage and
putimage refuse the disk with a message before anything is moved: the disk's first sectors are
still blank afterwards and no transfer started."""
import os
import tempfile
import unittest

from harness import Machine, raw_disk
from shell import PROMPT, Console

SECTORS = (1 << 31) + (1 << 21)
REFUSED = 'refused: the disk is larger than block numbers reach, so a whole-disk copy would be short'


def words(screen):
    """The screen's text with every run of blanks and line ends (the wrapping of long messages
    included) made one blank."""
    return ' '.join(screen.split())


class OversizedDiskTest(unittest.TestCase):
    def test_whole_disk_copies_of_a_disk_beyond_block_numbers_are_refused(self):
        with tempfile.TemporaryDirectory() as d:
            image, args = raw_disk(d, SECTORS)
            with Machine(kernel='mirast', args=args, limit=300) as m:
                m.wait_screen(PROMPT)
                self.assertIn('wd0: WARNING: disk larger than block numbers reach, using 2147483647 sectors\n',
                              m.msgbuf())
                c = Console(m)
                status, screen = c.run('disklabel -s wd0')
                self.assertEqual(status, 2, screen)
                self.assertIn('disklabel: /dev/rwd0d: disk larger than block numbers reach: no whole-disk size '
                              'status%d 2' % c.n, words(screen))
                for command, tool in (('getimage ftp://10.0.2.2/disk.img wd0', 'getimage'),
                                      ('putimage wd0 ftp://10.0.2.2/disk.img', 'putimage')):
                    status, screen = c.run(command)
                    self.assertEqual(status, 1, screen)
                    self.assertIn('%s: /dev/rwd0d: %s status%d 1' % (tool, REFUSED, c.n), words(screen))
                    self.assertNotRegex(screen, r'(?m)^ftp: ', '%s: no transfer started' % tool)
            with open(image, 'rb') as f:
                self.assertEqual(f.read(1 << 20).count(0), 1 << 20, 'nothing was written to the disk')


if __name__ == '__main__':
    unittest.main()
