"""Boot test of the floppy driver with a 1,474,560-byte image as drive A: the controller and
drive attach with the drive's geometry, and the guest program /test/floppy, typed at the
shell of the test image, reads the whole disk (the image's pattern), writes a second pattern
over all of it and reads it back, and checks the end-of-disk and beyond-end cases; the
image file on the host then holds exactly the second pattern."""
import hashlib
import os
import re
import tempfile
import unittest

from harness import Machine, test_image_kernel

DISK_BYTES = 1474560
PROMPT = r'^# ?$'


def test_byte(i):
    """The guest programs' byte stream (user/tests/report.h)."""
    return ((i * 2654435761) & 0xffffffff) >> 24


class FloppyTest(unittest.TestCase):
    def test_whole_floppy_read_and_written_through_the_raw_device(self):
        before = bytes(test_byte(i) for i in range(DISK_BYTES))
        after = bytes(test_byte(i + 12345) ^ 0x5a for i in range(DISK_BYTES))
        with tempfile.TemporaryDirectory(prefix='mirast-floppy-') as tmp:
            image = os.path.join(tmp, 'floppy.img')
            with open(image, 'wb') as f:
                f.write(before)
            args = ['-drive', 'file=%s,if=floppy,format=raw,index=0' % image]
            with Machine(kernel=test_image_kernel(tmp), args=args, limit=400) as m:
                m.wait_for(r'^BOOT TESTS (PASSED|FAILED)$')
                boot = m.msgbuf()
                self.assertIn('fdc0 at isa0 port 0x3f0-0x3f7 irq 6 drq 2\n', boot)
                self.assertIn('fd0 at fdc0 drive 0: 1.44MB, 80 cyl, 2 head, 18 sec\n', boot)
                m.wait_screen(PROMPT)
                m.type_text('/test/floppy /dev/rfd0a\n')
                m.wait_for(r'^TEST floppy: (all passed|FAILED)$')
                out = m.output()
            failures = re.findall(r'^TEST floppy\..*FAIL.*$', out, re.M)
            self.assertEqual(failures, [], out[-3000:])
            for check in ('open', 'read_whole', 'write_whole', 'read_back', 'read_at_end', 'write_at_end',
                          'read_across_end', 'read_beyond_end', 'write_beyond_end'):
                self.assertIn('TEST floppy.%s: ok' % check, out)
            self.assertNotIn('hard error', out)
            with open(image, 'rb') as f:
                written = f.read()
            self.assertEqual(len(written), DISK_BYTES)
            self.assertEqual(hashlib.sha256(written).hexdigest(), hashlib.sha256(after).hexdigest())


if __name__ == '__main__':
    unittest.main()
