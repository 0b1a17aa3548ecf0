#!/usr/bin/env python3
"""TCP through each Ethernet driver under the emulator: the guest's tcp_fetch program receives
a file from a server on the host's 127.0.0.1 and sends it back; prints the receive and
transmit rates the guest measured (guest time). Prints figures; asserts nothing.

    python3 bench/tcp_nic.py [--size MiB] [device ...]     (after the build; default: every card)

A device written device:driver runs on a kernel whose configuration table leaves out the
drivers that would take the card before that one (pcnet:le is the PCnet-PCI through le).
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'boot'))
from harness import Machine, kernel_without, test_image_kernel  # noqa: E402
from tcp_peer import TcpPeer  # noqa: E402

DEVICES = ['i82557b', 'i82559c', 'i82559er', 'e1000', 'e1000-82544gc', 'e1000-82545em', 'rtl8139', 'pcnet',
           'tulip', 'ne2k_isa,iobase=0x280,irq=9', 'ne2k_pci', 'pcnet:le']
# The drivers each device:driver form leaves out.
WITHOUT = {'le': ['pcn']}

args = sys.argv[1:]
size_mb = 64
if args[:1] == ['--size']:
    size_mb = int(args[1])
    args = args[2:]
devices = args or DEVICES


def device_option(device):
    # The emulated e1000 delays each interrupt by a mitigation timer that runs on guest time;
    # under -icount a halted guest's clock stands still, so a receive can stall for about
    # half a second until the emulator wakes for something else. That measures the emulator,
    # not the driver: the benchmark turns the emulator's mitigation off.
    return device + (',mitigation=off' if device.startswith('e1000') else '') + ',netdev=n0'


with tempfile.TemporaryDirectory() as d:
    kernel = test_image_kernel(d)
    for name in devices:
        device, _, driver = name.partition(':')
        guest = kernel_without(d, WITHOUT[driver], kernel) if driver else kernel
        qemu_args = ['-nic', 'none', '-netdev', 'user,id=n0', '-device', device_option(device)]
        with TcpPeer(size_mb << 20) as peer, Machine(kernel=guest, limit=900, memory=256, args=qemu_args) as m:
            m.wait_for(r'^BOOT TESTS (PASSED|FAILED)$')
            m.wait_screen(r'^# ?$')
            start = len(m.output())
            m.type_text('/test/tcp_fetch 10.0.2.2 %d; echo BENCH-END\n' % peer.port)
            m.wait_for(r'^BENCH-END$')
            out = m.output()[start:]
            rates = dict(re.findall(r'^tcp_fetch: (received|sent) \d+ bytes in \d+ ms, ([\d.]+) MiB/s$', out, re.M))
            same = peer.wait() == peer.sha256
            print('%-28s %d MiB: receive %s MiB/s, transmit %s MiB/s%s'
                  % (name, size_mb, rates.get('received', '-'), rates.get('sent', '-'),
                     '' if same else ' (data differed)'))
            sys.stdout.flush()
