"""Boot test of packet capture: on the booted system the capture tool records the ping
exchange with the emulator's gateway through the wm driver, the file is copied to a raw disk,
and the host's tshark reads it without errors and finds the echo requests and replies."""
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from harness import Machine, raw_disk

TSHARK = shutil.which('tshark')


def capture_file(disk):
    """The capture file at the start of the disk image, cut where its last record ends."""
    with open(disk, 'rb') as f:
        data = f.read()
    magic, major, minor, _, _, snap, link = struct.unpack_from('<IHHiIII', data, 0)
    if magic != 0xa1b2c3d4:
        raise AssertionError('no capture file on the disk: magic %#x' % magic)
    at, records = 24, 0
    while at + 16 <= len(data):
        sec, usec, caplen, origlen = struct.unpack_from('<IIII', data, at)
        if caplen == 0 and origlen == 0:
            break
        if caplen > snap or caplen > origlen or at + 16 + caplen > len(data):
            raise AssertionError('record %d at %d is malformed: %d of %d bytes' % (records, at, caplen, origlen))
        at += 16 + caplen
        records += 1
    return data[:at], (major, minor, snap, link), records


class CaptureTest(unittest.TestCase):
    @unittest.skipIf(TSHARK is None, 'no tshark')
    def test_ping_exchange_recorded_and_readable_on_the_host(self):
        tmp = tempfile.mkdtemp(prefix='mirast-capture-')
        try:
            disk, disk_args = raw_disk(tmp, 2048)
            args = ['-nic', 'none', '-netdev', 'user,id=n0', '-device', 'e1000,netdev=n0'] + disk_args
            with Machine(args=args, limit=240) as m:
                m.wait_for(r'^rc: wm0 10.0.2.15 netmask 255.255.255.0$')
                m.wait_for(r'^rc: done$')
                m.wait_screen(r'^# ?$')            # keys typed before the prompt may be lost
                # The ping starts once the capture is attached, so no packet goes by unseen.
                m.type_text('capture -i wm0 -c 8 -t 30 -w /tmp/p.cap &\n')
                m.wait_for(r'capture: listening on wm0$')   # after the next prompt
                m.type_text('ping -c 3 10.0.2.2; wait\n')
                m.wait_for(r'^capture: \d+ packets captured, \d+ dropped by the device$')
                m.type_text('dd if=/tmp/p.cap of=/dev/rwd0d bs=64k conv=sync && echo copied out\n')
                m.wait_for(r'^copied out$')
                out = m.output()
            self.assertRegex(out, r'3 packets transmitted, 3 (packets )?received')
            data, (major, minor, snap, link), records = capture_file(disk)
            self.assertEqual((major, minor, snap, link), (2, 4, 65535, 1))
            self.assertGreaterEqual(records, 6, out[-2000:])
            path = os.path.join(tmp, 'p.pcap')
            with open(path, 'wb') as f:
                f.write(data)
            r = subprocess.run([TSHARK, '-n', '-r', path], capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNotIn('appears to', r.stderr)    # "appears to be damaged or corrupt"
            self.assertEqual(r.stdout.count('Echo (ping) request'), 3, r.stdout)
            self.assertEqual(r.stdout.count('Echo (ping) reply'), 3, r.stdout)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    unittest.main()
