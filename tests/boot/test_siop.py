"""Boot tests of the Symbios 53c8xx driver (siop) on the emulator's lsi53c810 (program in host
memory, 8 targets) and lsi53c895a (program in the chip's RAM, 16 targets), each with a 64 MiB
disk at target 0 and a CD drive (an ISO image) at target 2 and nothing at the other targets:
- the attach lines, the disk's line and geometry, the CD's unit left unconfigured, and the
  empty targets' selection time-outs passing without a stall;
- /test/scsidisk writing a pattern over the whole raw disk from an unaligned buffer and reading
  it back, the disk's end (last sector, at, across and beyond the end), and the bus-reset request
  followed by the adapter's reset message and further transfers; the host checks the image
  file's SHA-256;
- the main job: getimage of a 32 MiB random image onto /dev/rsd0d, putimage of the disk to a new
  name; the host compares the image, the disk and the upload."""
import hashlib
import os
import re
import subprocess
import tempfile
import unittest

import ftp_servers
from harness import Machine, kernel_with_image, wd_pattern_sha256
from shell import PROMPT, Console

DISK_BYTES = 64 << 20
IMAGE_BYTES = 32 << 20
DEVICES = {
    # device: (model line, on-board RAM, targets)
    'lsi53c810': ('Symbios Logic 53c810 (fast scsi)', False, 8),
    'lsi53c895a': ('Symbios Logic 53c895a (ultra2-wide scsi)', True, 16),
}
# What a stalled or failing bus prints.
TROUBLE = ('command timeout', 'timed out', 'reset', 'not queued', 'DMA IRQ', 'unhandled', 'invalid', 'HBA error')


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def make_iso(directory):
    tree = os.path.join(directory, 'tree')
    os.mkdir(tree)
    with open(os.path.join(tree, 'README.TXT'), 'w') as f:
        f.write('a CD on the SCSI bus\n')
    iso = os.path.join(directory, 'cd.iso')
    subprocess.run(['xorriso', '-as', 'mkisofs', '-quiet', '-V', 'SCSICD', '-o', iso, tree],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    return iso


def scsi_args(device, disk, iso):
    return ['-device', device + ',id=scsi0',
            '-drive', 'file=%s,format=raw,if=none,id=hd0' % disk,
            '-device', 'scsi-hd,drive=hd0,bus=scsi0.0,scsi-id=0',
            '-drive', 'file=%s,format=raw,if=none,id=cd0,media=cdrom' % iso,
            '-device', 'scsi-cd,drive=cd0,bus=scsi0.0,scsi-id=2']


def rc_script(directory):
    """The start-up script: the network, then /test/scsidisk. The emulated chip hands a
    SCRIPTS run of more than about 100 instructions to a timer on guest time, and under
    -icount guest time stands still while the guest halts waiting for the disk: a transfer
    from scattered pages (17 data entries) then waits up to a second of host time. A shell
    loop keeps the guest busy, and so its clock going, while the disk is tested."""
    path = os.path.join(directory, 'rc')
    with open(path, 'w') as f:
        f.write('echo "rc: starting"\nmount -u / || echo "rc: cannot make / writable"\n. /etc/rc.network\n'
                '(while [ ! -e /tmp/scsidisk.done ]; do :; done) &\n'
                '/test/scsidisk /dev/rsd0d /dev/scsibus0\n'
                'echo done > /tmp/scsidisk.done\nwait\necho "rc: disk tested"\n')
    return path


class SiopTest(unittest.TestCase):
    """One boot per device; the tests read what each run saw."""

    @classmethod
    def setUpClass(cls):
        cls.runs = {}
        for device in DEVICES:
            cls.runs[device] = cls.run_device(device)

    @classmethod
    def run_device(cls, device):
        run = {}
        with tempfile.TemporaryDirectory() as d:
            disk = os.path.join(d, 'disk.img')
            with open(disk, 'wb') as f:
                f.truncate(DISK_BYTES)
            args = ['-nic', 'none', '-netdev', 'user,id=n0', '-device', 'e1000,netdev=n0']
            args += scsi_args(device, disk, make_iso(d))
            root = os.path.join(d, 'root')
            os.makedirs(root)
            image = os.urandom(IMAGE_BYTES)
            with open(os.path.join(root, 'image'), 'wb') as f:
                f.write(image)
            have_ftp = ftp_servers.have_pyftpdlib()
            server = ftp_servers.Pyftpdlib(d, root) if have_ftp else None
            try:
                with Machine(kernel=kernel_with_image(d, rc=rc_script(d)), args=args, limit=900) as m:
                    m.wait_for(r'^rc: disk tested$')
                    run['out'] = m.output()
                    with open(disk, 'rb') as f:
                        run['pattern_sha256'] = sha256(f.read())
                    if have_ftp:
                        m.wait_screen(PROMPT)
                        c = Console(m)
                        base = 'ftp://10.0.2.2:%d/' % server.port
                        run['get'] = c.run('getimage %simage /dev/rsd0d' % base)
                        with open(disk, 'rb') as f:
                            run['disk'] = f.read()
                        run['put'] = c.run('putimage /dev/rsd0d %sstored' % base)
                        run['main_job_out'] = m.output()[len(run['out']):]
                        with open(os.path.join(root, 'stored'), 'rb') as f:
                            run['stored'] = f.read()
                        run['image'] = image
            finally:
                if server:
                    server.stop()
        return run

    def boot_part(self, run):
        return run['out'][:run['out'].index('rc: starting')]

    def test_attach_lines_disk_and_unconfigured_cd(self):
        for device, (model, ram, targets) in DEVICES.items():
            with self.subTest(device):
                out = self.runs[device]['out']
                self.assertRegex(out, r'\nsiop0 at pci0 dev \d+ function 0: %s\n' % re.escape(model))
                self.assertEqual('siop0: using on-board RAM\n' in out, ram, out[:3000])
                self.assertRegex(out, r'\nsiop0: interrupting at irq \d+\n')
                self.assertIn('scsibus0 at siop0: %d targets, 8 luns per target\n' % targets, out)
                self.assertRegex(out, r'\nsd0 at scsibus0 target 0 lun 0: <QEMU, QEMU HARDDISK, [^>]*> '
                                      r'SCSI\d 0/direct fixed\n')
                self.assertIn('sd0: 65536 KB, 130 cyl, 16 head, 63 sec, 512 bytes/sect x 131072 sectors\n', out)
                self.assertIn('sd0: async, 8-bit transfers, tagged queueing\n', out)
                self.assertRegex(out, r'\nscsibus0 target 2 lun 0: <QEMU, QEMU CD-ROM, [^>]*> '
                                      r'SCSI\d 5/cdrom removable not configured\n')

    def test_empty_targets_do_not_stall_the_boot(self):
        for device in DEVICES:
            with self.subTest(device):
                boot = self.boot_part(self.runs[device])
                self.assertIn('root on md0a', boot)
                for word in TROUBLE:
                    self.assertNotIn(word, boot)
                self.assertEqual(boot.count('sd0 at scsibus0'), 1)
                self.assertNotRegex(boot, r'scsibus0 target [13-9]')

    def test_pattern_over_the_raw_disk_reads_back_and_lands_on_the_image(self):
        for device in DEVICES:
            with self.subTest(device):
                run = self.runs[device]
                out = run['out']
                self.assertEqual(re.findall(r'^TEST scsidisk\..*FAIL.*$', out, re.M), [], out[-3000:])
                for check in ('open', 'label', 'write_whole', 'read_back', 'last_sector', 'read_at_end',
                              'write_at_end', 'read_across_end', 'write_across_end', 'read_beyond_end',
                              'write_beyond_end'):
                    self.assertIn('TEST scsidisk.%s: ok' % check, out)
                self.assertIn('scsidisk: %d bytes written and read back\n' % DISK_BYTES, out)
                self.assertEqual(run['pattern_sha256'], wd_pattern_sha256(DISK_BYTES))

    def test_bus_reset_request_resets_and_transfers_go_on(self):
        for device in DEVICES:
            with self.subTest(device):
                out = self.runs[device]['out']
                self.assertIn('TEST scsidisk.bus_reset: ok', out)
                asked = out.index('scsidisk: asking for a bus reset\n')
                after = out.index('TEST scsidisk.after_reset: ')
                self.assertIn('siop0: scsi bus reset\n', out[asked:after])
                self.assertEqual(out.count('siop0: scsi bus reset\n'), 1)
                self.assertIn('TEST scsidisk.after_reset: ok', out)
                self.assertIn('TEST scsidisk: all passed', out)
                self.assertNotIn('command timeout', out)

    @unittest.skipUnless(ftp_servers.have_pyftpdlib(), 'no python3-pyftpdlib')
    def test_main_job_image_onto_the_scsi_disk_and_back(self):
        for device in DEVICES:
            with self.subTest(device):
                run = self.runs[device]
                status, screen = run['get']
                self.assertEqual(status, 0, screen)
                self.assertIn('getimage: done', screen)
                self.assertRegex(screen, r'ftp: %d of %d bytes \(100%%\)' % (IMAGE_BYTES, IMAGE_BYTES))
                self.assertEqual(sha256(run['disk'][:IMAGE_BYTES]), sha256(run['image']), 'the disk holds the image')
                status, screen = run['put']
                self.assertEqual(status, 0, screen)
                self.assertIn('putimage: done', screen)
                self.assertIn('ftp: %d bytes sent' % DISK_BYTES, screen)
                self.assertEqual(sha256(run['stored']), sha256(run['disk']), 'the server holds the disk')
                for word in TROUBLE:
                    self.assertNotIn(word, run['main_job_out'])


if __name__ == '__main__':
    unittest.main()
