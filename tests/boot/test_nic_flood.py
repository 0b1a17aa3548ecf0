"""Boot tests of the Ethernet drivers under a flood and of what they put on the wire: the card
sits on an emulator hub with the user network and a socket peer, which sends it two bounded
bursts of good, runt, full-size, oversize (1600 bytes), VLAN-tagged and multicast frames
around an ifconfig down/up. After the flood the same interface still answers ping, and the
image script fetches a 4 MiB image over FTP through it (the host compares sha256). A capture
of the card's hub port shows the flood reached the card, and each short frame the card sent
carries zeros as padding, never bytes of earlier frames. Each card is its own test, bounded in
host time."""
import hashlib
import os
import socket
import struct
import tempfile
import time
import unittest

import ftp_servers
from harness import Machine, raw_disk
from shell import PROMPT, Console

# ctest: one test per method

IMAGE_BYTES = 4 << 20
FLOOD_SECONDS = 2.0                        # host time, per burst
FLOOD_RATE = 20000                         # frames a second at most
GUEST_MAC = bytes.fromhex('525400123456')
PEER_MAC = bytes.fromhex('02000000ee01')


def flood_frames():
    """The mix the peer cycles through. Nobody answers the experimental type 0x88b5, so the
    flood brings no traffic back."""
    def frame(dst, length, vlan=False, seed=0):
        head = dst + PEER_MAC + (b'\x81\x00\x00\x05' if vlan else b'') + b'\x88\xb5'
        body = bytes((seed + i * 13) & 0xff | 1 for i in range(max(0, length - len(head))))
        return (head + body)[:length]
    bcast, mcast = b'\xff' * 6, bytes.fromhex('01005e000001')
    return [frame(GUEST_MAC, 60, seed=1), frame(GUEST_MAC, 20, seed=2), frame(GUEST_MAC, 1514, seed=3),
            frame(GUEST_MAC, 1600, seed=4), frame(bcast, 1514, vlan=True, seed=5), frame(mcast, 100, seed=6),
            frame(GUEST_MAC, 1518, seed=7), frame(GUEST_MAC, 1518, vlan=True, seed=8), frame(bcast, 8, seed=9),
            frame(GUEST_MAC, 1600, seed=10)]


class Peer:
    """The socket peer: the emulator's socket netdev sends to `port` and takes frames at
    `emu_port`, both on 127.0.0.1."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(('127.0.0.1', 0))
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(('127.0.0.1', 0))
            self.emu_port = s.getsockname()[1]
        self.sent = 0

    def netdev(self):
        return 'socket,id=s0,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d' % (self.port, self.emu_port)

    def flood(self, seconds, rate):
        """Frames at up to `rate` a second for `seconds`, in bursts of one mix."""
        frames = flood_frames()
        start = time.monotonic()
        n = 0
        while time.monotonic() - start < seconds:
            for f in frames:
                try:
                    self.sock.sendto(f, ('127.0.0.1', self.emu_port))
                    n += 1
                except (BlockingIOError, ConnectionRefusedError):
                    pass
            self.drain()
            ahead = n / rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
        self.sent += n

    def drain(self):
        for _ in range(64):
            try:
                self.sock.recv(65536)
            except (BlockingIOError, ConnectionRefusedError):
                return

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()
        return False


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
class FloodTest(unittest.TestCase):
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
            peer = Peer()
            args = ['-nic', 'none',
                    '-netdev', 'user,id=u0', '-netdev', 'hubport,id=hu,hubid=0,netdev=u0',
                    '-netdev', peer.netdev(), '-netdev', 'hubport,id=hs,hubid=0,netdev=s0',
                    '-netdev', 'hubport,id=hn,hubid=0', '-device', device + ',netdev=hn',
                    # Both ways through the card's hub port, as the card put frames on the wire.
                    '-object', 'filter-dump,id=fd,netdev=hn,file=' + pcap] + disk_args
            with peer, ftp_servers.Pyftpdlib(d, root) as server, \
                    Machine(kernel='mirast', args=args, limit=400) as m:
                m.wait_screen(r'^rc: %s 10\.0\.2\.15 netmask 255\.255\.255\.0$' % ifname)
                m.wait_screen(PROMPT)
                c = Console(m)
                peer.flood(FLOOD_SECONDS, FLOOD_RATE)
                status, screen = c.run('ifconfig %s down; ifconfig %s up' % (ifname, ifname))
                self.assertEqual(status, 0, screen)
                peer.flood(FLOOD_SECONDS, FLOOD_RATE)
                # The emulator may still hold frames the peer sent, queued at the card's hub
                # port, and the router's address is resolved anew after the down/up (the
                # resolution holds only the newest request): a few tries, each ending after
                # ping's own wait for replies, let them drain.
                for _ in range(5):
                    status, screen = c.run('ping -c 3 -i 0.2 10.0.2.2')
                    if status == 0 and '3 packets transmitted, 3 packets received' in screen:
                        break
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
            captured = sent_frames(pcap)
            flooded = sum(1 for f in captured if f[6:12] == PEER_MAC)
            self.assertGreater(flooded, min(1000, peer.sent // 10), 'the flood reached the card')
            frames = [f for f in captured if f[6:12] == GUEST_MAC]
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
