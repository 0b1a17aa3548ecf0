"""Boot test of unplugging a USB disk in the middle of a read: the emulator's usb-storage disk
on a UHCI controller is taken away through the monitor (device_del) while dd reads
/dev/rsd0d; dd gets an I/O error and a non-zero status, the disconnect and detach lines
appear, the shell answers and no process is left asleep. device_add of the same disk then
attaches it again and it reads."""
import os
import re
import tempfile
import time
import unittest

from harness import Machine
from shell import PROMPT, Console

# Large enough that a read of the whole disk is still running seconds after it starts
# (UHCI moves about a megabyte a second).
DISK_BYTES = 32 << 20
STICK = 'usb-storage,drive=u,id=stick,port=1'


def wait_msgbuf(m, pattern):
    """Waits until the kernel's message buffer matches `pattern`; returns its text."""
    rx = re.compile(pattern, re.M)
    while True:
        text = m.msgbuf()
        if rx.search(text):
            return text
        m._check_deadline('%r in the message buffer' % pattern)
        time.sleep(0.1)


class UmassUnplugTest(unittest.TestCase):
    def test_unplug_during_a_raw_read_and_plug_again(self):
        with tempfile.TemporaryDirectory(prefix='mirast-umass-') as d:
            disk = os.path.join(d, 'disk.img')
            with open(disk, 'wb') as f:
                f.truncate(DISK_BYTES)
            # A block node of its own: device_del takes a -drive's disk away with the device,
            # so the same disk could not be plugged in again.
            args = ['-nic', 'none', '-device', 'piix3-usb-uhci',
                    '-blockdev', 'driver=file,filename=%s,node-name=f0' % disk,
                    '-blockdev', 'driver=raw,file=f0,node-name=u', '-device', STICK]
            with Machine(kernel='mirast', args=args, limit=600) as m:
                m.wait_screen(PROMPT)
                self.assertIn('umass0: using SCSI over Bulk-Only\n', m.msgbuf())
                c = Console(m)
                n = c.start('dd if=/dev/rsd0d of=/dev/null bs=64k')
                m.let_guest_time_pass(2000)
                m.hmp('device_del stick')
                status, screen = c.finish(n)
                self.assertNotEqual(status, 0, screen)
                # Kernel messages may land in the middle of dd's line.
                self.assertIn('dd: /dev/rsd0d', screen)
                self.assertIn('Input/output error', screen)
                text = wait_msgbuf(m, r'^umass0 detached$')
                # The hub's line is printed in pieces, and the transport's messages from the
                # soft interrupt may land between them.
                self.assertRegex(text, r'(?s)umass0: at uhub0.*? port 1.*? \(addr 2\) disconnected\n')
                self.assertIn('sd0 detached\n', text)
                self.assertIn('scsibus0 detached\n', text)
                self.assertNotIn('panic', text)
                # The shell answers and nothing waits on the disk that went.
                status, screen = c.run('ps -ax')
                self.assertEqual(status, 0, screen)
                self.assertNotRegex(screen, r'(?m)^ *\d+ .* dd if=')
                status, screen = c.run('echo still here')
                self.assertEqual(status, 0, screen)

                m.hmp('device_add ' + STICK)
                text = wait_msgbuf(m, r'(?s)umass0 detached\n.*^sd0: 32768 KB, .*x 65536 sectors$')
                after = text[text.index('umass0 detached\n'):]
                self.assertIn('umass0 at uhub0 port 1 configuration 1 interface 0\n', after)
                self.assertRegex(after, r'(?m)^sd0 at scsibus0 target 1 lun 0: <QEMU, QEMU HARDDISK, ')
                status, screen = c.run('dd if=/dev/rsd0d of=/dev/null bs=64k count=32')
                self.assertEqual(status, 0, screen)
                self.assertIn('32+0 records in', screen)


if __name__ == '__main__':
    unittest.main()
