"""Boot tests of what the Ethernet drivers put on the wire: the card sits on an emulator hub
with the user network; the same interface answers ping after an ifconfig down/up, and the
image script fetches a 4 MiB image over FTP through it (the host compares sha256). A capture
of every frame the card put on the hub shows each short frame's padding: zeros, never bytes
of earlier frames. Each card is its own test, bounded in host time."""
import hashlib
import os
import struct
import tempfile
import unittest

import ftp_servers
from harness import Machine, raw_disk
from shell import PROMPT, Console

IMAGE_BYTES = 4 << 20
GUEST_MAC = bytes.fromhex('525400123456')


def sent_frames(pcap):
    """The frames of a capture file (microsecond records, Ethernet)."""
    with open(pcap, 'rb') as f:
        data = f.read()
    magic, = struct.unpack_from('<I', data, 0)
    if magic != 0xa1b2c3d4:
        raise AssertionError('not a capture file: magic %#x' % magic)
    at, frames = 24, []
    while at + 16 <= len(data):
        _, _, caplen, _ = struct.unpack_from('<IIII', data, at)
        frames.append(data[at + 16:at + 16 + caplen])
        at += 16 + caplen
    return frames


def true_length(f):
    """The bytes a frame carries before any padding: its ARP or IPv4 packet's own length."""
    ethertype = f[12:14]
    if ethertype == b'\x08\x06':
        return 14 + 28
    if ethertype == b'\x08\x00' and len(f) >= 18:
        return 14 + struct.unpack_from('>H', f, 16)[0]
    return None


@unittest.skipUnless(ftp_servers.have_pyftpdlib(), 'no python3-pyftpdlib')
class WireTest(unittest.TestCase):
    def transfer(self, device, ifname, pads=True):
        """`pads`: the driver pads short frames itself; the other chips pad in hardware,
        which the emulator leaves out, so their short frames reach the hub as they are."""
        image = os.urandom(IMAGE_BYTES)
        with tempfile.TemporaryDirectory(prefix='mirast-wire-') as d:
            root = os.path.join(d, 'root')
            os.makedirs(root)
            with open(os.path.join(root, 'image'), 'wb') as f:
                f.write(image)
            pcap = os.path.join(d, 'nic.pcap')
            disk, disk_args = raw_disk(d, IMAGE_BYTES // 512)
            args = ['-nic', 'none',
                    '-netdev', 'user,id=u0', '-netdev', 'hubport,id=hu,hubid=0,netdev=u0',
                    '-netdev', 'hubport,id=hn,hubid=0', '-device', device + ',netdev=hn',
                    # What the card sends to the hub, as it put it on the wire.
                    '-object', 'filter-dump,id=fd,netdev=hn,queue=rx,file=' + pcap] + disk_args
            with ftp_servers.Pyftpdlib(d, root) as server, \
                    Machine(kernel='mirast', args=args, limit=400) as m:
                m.wait_screen(r'^rc: %s 10\.0\.2\.15 netmask 255\.255\.255\.0$' % ifname)
                m.wait_screen(PROMPT)
                c = Console(m)
                status, screen = c.run('ifconfig %s down; ifconfig %s up' % (ifname, ifname))
                self.assertEqual(status, 0, screen)
                status, screen = c.run('ping -c 3 -i 0.2 10.0.2.2')
                self.assertEqual(status, 0, screen)
                self.assertIn('3 packets transmitted, 3 packets received', screen)
                status, screen = c.run('getimage ftp://10.0.2.2:%d/image wd0' % server.port)
                self.assertEqual(status, 0, screen)
                self.assertIn('getimage: done', screen)
                text = m.msgbuf()
            self.assertNotIn('panic', text)
            with open(disk, 'rb') as f:
                self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(image).digest(),
                                 'the disk holds the image')
            frames = [f for f in sent_frames(pcap) if f[6:12] == GUEST_MAC]
            self.assertGreater(len(frames), 100, 'the card sent the transfer\'s acknowledgements')
            padded = 0
            for f in frames:
                n = true_length(f)
                if n is None or n >= len(f) or n > 60:
                    continue
                padded += 1
                self.assertEqual(f[n:60], bytes(min(60, len(f)) - n),
                                 'padding of a %d-byte frame sent as %d: %s' % (n, len(f), f[n:60].hex()))
            if pads:
                self.assertGreater(padded, 10, 'short frames were seen')

    def test_rtl8139(self):
        self.transfer('rtl8139', 'rtk0')

    def test_ne2k_pci(self):
        self.transfer('ne2k_pci', 'ne2')

    def test_ne2k_isa(self):
        self.transfer('ne2k_isa,iobase=0x280,irq=9', 'ne0')

    def test_pcnet(self):
        self.transfer('pcnet', 'pcn0', pads=False)

    def test_tulip(self):
        self.transfer('tulip', 'tlp0', pads=False)

    def test_e1000(self):
        self.transfer('e1000', 'wm0', pads=False)

    def test_i82559er(self):
        self.transfer('i82559er', 'fxp0', pads=False)


if __name__ == '__main__':
    unittest.main()
