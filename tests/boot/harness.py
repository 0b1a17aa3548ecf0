"""Emulator harness for boot tests (Python 3 standard library only).

Machine boots the stand-in loader and a kernel under qemu-system-i386 -M pc with a chosen
memory size, boot flags and devices, always with a time limit, -no-reboot and guest time
that does not follow the host's speed (-icount shift=auto, -rtc clock=vm), and reads:
  - the 0xe9 debug-port stream (test kernels mirror every console byte there),
  - the text screen from text memory at the CRTC display start, over QMP,
  - the kernel message buffer, found in guest memory by its magic,
and types keys with QMP send-key. Waits are for events, never for fixed durations; the time
limit only turns a hang into a failure. (Typed text goes in bursts that the emulator's small
key queue holds, each once the guest's clock says the one before was handed over: that
limits the rate keys go in and decides no result.)
"""
import array
import calendar
import hashlib
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

BUILD = os.environ.get('MIRAST_BUILD', os.path.join(os.path.dirname(__file__), '..', '..', 'build'))
QEMU = os.environ.get('MIRAST_QEMU', 'qemu-system-i386')
MSGBUF_MAGIC = 0x63061
MSGBUF_SIZE = 8192

# The keys that type characters other than letters and digits.
KEY_NAMES = {' ': 'spc', '\n': 'ret', '-': 'minus', '.': 'dot', '/': 'slash', '=': 'equal',
             ',': 'comma', ';': 'semicolon', '|': 'shift-backslash', '>': 'shift-dot',
             '<': 'shift-comma', '&': 'shift-7', '$': 'shift-4', '*': 'shift-8',
             '_': 'shift-minus', "'": 'apostrophe', '"': 'shift-apostrophe', '?': 'shift-slash',
             '!': 'shift-1', ':': 'shift-semicolon', '@': 'shift-2', '#': 'shift-3',
             '(': 'shift-9', ')': 'shift-0', '{': 'shift-bracket_left',
             '}': 'shift-bracket_right', '+': 'shift-equal', '%': 'shift-5'}
KEY_BURST = 8               # keys per burst: the keyboard's own buffer holds them should the
                            # guest be slow to read
KEY_HOLD_MS = 10            # the emulator's time after each press and release: its own
                            # default, and about the least its timer keeps to
KEY_MARGIN = 1.25           # guest time let pass after a burst, over what handing it takes
# Every wait for the host (a run's time limit, a peer's patience) is a bound on progress, never
# a measure: it is set for a quiet machine and stretched by this factor, so that a machine
# busy with other work (a shared CI host, a full parallel run beside busy loops) turns no
# slow run into a failure; only a hang still ends as one. MIRAST_TIME_SCALE sets it.
HOST_TIME_SCALE = float(os.environ.get('MIRAST_TIME_SCALE', '4'))
PM_TIMER_PORT = 0x608       # the chipset's power-management timer, where the firmware put it
PM_TIMER_HZ = 3579545


class BootError(AssertionError):
    pass


def host_seconds(seconds):
    """A wait for the host of `seconds` on a quiet machine, as bounded on any machine."""
    return seconds * HOST_TIME_SCALE


class Machine:
    """One emulator run. Use as a context manager so the emulator always ends."""

    def __init__(self, kernel='mirast-test', memory=128, flags='', ktests=None, args=(), machine='pc',
                 limit=120, cpu=None, rtc=None, loader=None, reboot=False, exit_device=True, icount=True):
        # rtc: the real-time clock's start ('base=...'); it always runs on guest time.
        # exit_device=False: the test kernel's halt (after a panic too) stops the guest in
        # place instead of ending the emulator, so that its memory can still be read.
        # icount=False lets guest time follow the host's clock (for benchmarks that want wall
        # time seen from inside the guest); tests keep the default.
        self.kernel = kernel if os.path.isabs(kernel) else os.path.join(BUILD, 'kernel', kernel)
        self.loader = loader or os.path.join(BUILD, 'boot', 'loader')
        self.memory = memory
        self.machine = machine
        self.flags = flags
        self.ktests = ktests
        self.args = list(args)
        self.limit = limit
        self.cpu = cpu
        self.rtc = rtc
        self.reboot = reboot                # True: a guest or monitor reset restarts the guest
        self.exit_device = exit_device
        self.icount = icount
        self.dir = tempfile.mkdtemp(prefix='mirast-boot-')
        self.debug_path = os.path.join(self.dir, 'debugcon.txt')
        self.qmp_path = os.path.join(self.dir, 'qmp.sock')
        self.proc = None
        self.qmp_sock = None
        self.qmp_buf = b''
        self.deadline = None

    # ---- life cycle
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def command_line(self):
        cmd = [QEMU, '-M', self.machine, '-m', str(self.memory)] + ([] if self.reboot else ['-no-reboot']) + [
               '-display', 'none',
               '-kernel', self.loader, '-initrd', self.kernel,
               '-debugcon', 'file:' + self.debug_path]
        if self.exit_device:
            cmd += ['-device', 'isa-debug-exit,iobase=0xf4,iosize=0x04']
        cmd += ['-qmp', 'unix:%s,server=on,wait=off' % self.qmp_path,
                '-serial', 'none', '-monitor', 'none', '-parallel', 'none']
        if self.flags:
            cmd += ['-append', self.flags]
        if self.ktests:
            # QEMU option values escape a comma by doubling it.
            cmd += ['-fw_cfg', 'name=opt/mirast/ktest,string=%s' % self.ktests.replace(',', ',,')]
        if self.cpu:
            cmd += ['-cpu', self.cpu]
        # Guest time follows the guest's own instruction count: the timers and the real-time
        # clock agree with each other however loaded the host is. (shift=auto paces the
        # count by the host's clock, so a slow host still makes a boot take more guest
        # seconds: tests bound guest durations by guest readings, never by fixed figures.)
        if self.icount:
            cmd += ['-icount', 'shift=auto']
        cmd += ['-rtc', (self.rtc + ',' if self.rtc else '') + 'clock=vm']
        return cmd + self.args

    def start(self):
        self.deadline = time.monotonic() + host_seconds(self.limit)
        self.proc = subprocess.Popen(self.command_line(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        while not os.path.exists(self.qmp_path):
            if self.proc.poll() is not None:
                raise BootError('emulator ended at start: %s' % self.proc.stdout.read().decode())
            self._check_deadline('the monitor socket')
            time.sleep(0.01)
        self.qmp_sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        for _ in range(500):
            try:
                self.qmp_sock.connect(self.qmp_path)
                break
            except (ConnectionRefusedError, FileNotFoundError):
                time.sleep(0.01)
        self._qmp_read()                                    # greeting
        self.qmp('qmp_capabilities')

    def close(self):
        if self.qmp_sock:
            try:
                self.qmp_sock.close()
            except OSError:
                pass
            self.qmp_sock = None
        if self.proc:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def _check_deadline(self, what):
        if time.monotonic() > self.deadline:
            raise BootError('time limit (%ds, %gx %ds) reached waiting for %s; console so far:\n%s'
                            % (host_seconds(self.limit), HOST_TIME_SCALE, self.limit, what,
                               self.output()[-3000:]))

    # ---- QMP
    def _qmp_read(self):
        while b'\n' not in self.qmp_buf:
            self.qmp_sock.settimeout(max(0.1, self.deadline - time.monotonic()))
            try:
                chunk = self.qmp_sock.recv(65536)
            except socket.timeout:
                raise BootError('monitor did not answer in time')
            if not chunk:
                raise BootError('monitor closed; emulator ended')
            self.qmp_buf += chunk
        line, self.qmp_buf = self.qmp_buf.split(b'\n', 1)
        return json.loads(line)

    def qmp(self, command, **arguments):
        msg = {'execute': command}
        if arguments:
            msg['arguments'] = arguments
        self.qmp_sock.sendall(json.dumps(msg).encode() + b'\n')
        while True:
            reply = self._qmp_read()
            if 'return' in reply:
                return reply['return']
            if 'error' in reply:
                raise BootError('%s: %s' % (command, reply['error']))

    def hmp(self, line):
        return self.qmp('human-monitor-command', **{'command-line': line})

    def rtc_seconds(self):
        """The emulated real-time clock's time now, in seconds since 1970 (UTC)."""
        tm = self.qmp('qom-get', path='/machine', property='rtc-time')
        return calendar.timegm((tm['tm_year'] + 1900, tm['tm_mon'] + 1, tm['tm_mday'],
                                tm['tm_hour'], tm['tm_min'], tm['tm_sec']))

    # ---- reading the guest
    def output(self):
        """Everything written to the debug port so far."""
        try:
            with open(self.debug_path, 'rb') as f:
                return f.read().decode('latin-1')
        except FileNotFoundError:
            return ''

    def wait_for(self, pattern, fail_on=r'panic: ', what=None):
        """Waits until the debug stream matches `pattern`; returns the match. A match of
        `fail_on` first, the emulator ending, or the time limit is a failure."""
        rx = re.compile(pattern, re.M)
        bad = re.compile(fail_on, re.M) if fail_on else None
        while True:
            out = self.output()
            m = rx.search(out)
            if m:
                return m
            if bad and bad.search(out):
                raise BootError('kernel failed while waiting for %r:\n%s' % (pattern, out[-3000:]))
            if self.proc.poll() is not None:
                raise BootError('emulator ended (status %s) while waiting for %r:\n%s'
                                % (self.proc.returncode, pattern, out[-3000:]))
            self._check_deadline(what or repr(pattern))
            time.sleep(0.02)

    def wait_exit(self):
        """Waits for the guest to end the run through the exit device; returns the status
        the guest wrote (the emulator exits with status * 2 + 1)."""
        while self.proc.poll() is None:
            self._check_deadline('the guest to exit')
            time.sleep(0.02)
        code = self.proc.returncode
        if code % 2 != 1:
            raise BootError('emulator ended with %d, not through the exit device:\n%s'
                            % (code, self.output()[-3000:]))
        return code // 2

    def pmem(self, addr, size):
        path = os.path.join(self.dir, 'pmem.bin')
        self.qmp('pmemsave', val=addr, size=size, filename=path)
        with open(path, 'rb') as f:
            return f.read()

    def inb(self, port):
        return int(self.hmp('i /b 0x%x' % port).split('=')[-1].strip(), 16)

    def outb(self, port, value):
        self.hmp('o /b 0x%x 0x%x' % (port, value))

    def screen(self):
        """The 25 lines of the colour text screen as the CRTC shows them."""
        self.qmp('stop')
        try:
            index = self.inb(0x3d4)
            self.outb(0x3d4, 0x0c)
            hi = self.inb(0x3d5)
            self.outb(0x3d4, 0x0d)
            lo = self.inb(0x3d5)
            self.outb(0x3d4, index)
            start = (hi << 8) | lo
            cells = self.pmem(0xb8000 + start * 2, 80 * 25 * 2)
        finally:
            self.qmp('cont')
        chars = cells[0::2].decode('latin-1')
        return [chars[i:i + 80].rstrip() for i in range(0, 80 * 25, 80)]

    def screen_text(self):
        return '\n'.join(self.screen())

    def wait_screen(self, pattern):
        """Waits until the text screen matches `pattern`; returns the screen text."""
        rx = re.compile(pattern, re.M)
        while True:
            text = self.screen_text()
            if rx.search(text):
                return text
            if self.proc.poll() is not None:
                raise BootError('emulator ended while waiting for %r on screen:\n%s' % (pattern, text))
            self._check_deadline('%r on screen' % pattern)
            time.sleep(0.05)

    def msgbuf(self):
        """Text of the kernel message buffer (oldest first), found by its magic in the last
        pages of guest memory."""
        top = self.memory * 1024 * 1024
        span = min(top, 2 * 1024 * 1024)
        mem = self.pmem(top - span, span)
        for off in range(len(mem) - MSGBUF_SIZE, -1, -4096):
            magic, bufx, bufr, bufs = struct.unpack_from('<Iiii', mem, off)
            if magic == MSGBUF_MAGIC and bufs == MSGBUF_SIZE - 16 and 0 <= bufx < bufs and 0 <= bufr < bufs:
                text = mem[off + 16:off + 16 + bufs]
                ring = text[bufr:bufx] if bufx >= bufr else text[bufr:] + text[:bufx]
                return ring.decode('latin-1')
        raise BootError('no message buffer found in guest memory')

    def send_keys(self, keys, hold_ms=None):
        """Types `keys`, a list of QEMU key names ('a', 'shift-a', 'ret', ...), each held for
        `hold_ms` (the emulator's default when not given), all at once: the emulator's queue
        holds some 170 plain keys (see type_keys)."""
        hold = {} if hold_ms is None else {'hold-time': hold_ms}
        for k in keys:
            parts = k.split('-')
            self.qmp('send-key', keys=[{'type': 'qcode', 'data': p} for p in parts], **hold)

    def guest_ms(self):
        """The guest's clock in milliseconds, from the chipset's 24-bit power-management timer
        (it wraps every 4.7 s), or None on a machine without one."""
        value = int(self.hmp('i /w 0x%x' % PM_TIMER_PORT).split('=')[-1], 16)
        return value * 1000 / PM_TIMER_HZ if value < 1 << 24 else None

    def let_guest_time_pass(self, ms):
        """Waits until `ms` (below 4.7 s) have passed on the guest's clock; without one, twice
        that on the host's."""
        start = self.guest_ms()
        if start is None:
            time.sleep(2 * ms / 1000)
            return
        wrap = (1 << 24) * 1000 / PM_TIMER_HZ
        while (self.guest_ms() - start) % wrap < ms:
            self._check_deadline('%d ms of guest time' % ms)
            time.sleep(0.002)

    def type_keys(self, keys, after_burst=None, hold_ms=KEY_HOLD_MS):
        """Types `keys` (names as for send_keys) in bursts of KEY_BURST keys. The emulator
        keeps typed keys in a queue of about a thousand events and throws away what does not
        fit, while its timer hands them to the keyboard one hold time (at least about 10 ms)
        apart after every press and every release: keys sent all at once garble a line of
        more than some 170 plain or 96 shifted keys, and a press whose release was lost leaves
        that key down, repeating. After each burst `after_burst` (given the count of keys
        typed so far) may wait for what the guest shows; without it the next burst follows
        once the guest's clock says this one has been handed over."""
        for i in range(0, len(keys), KEY_BURST):
            burst = keys[i:i + KEY_BURST]
            self.send_keys(burst, hold_ms=hold_ms)
            if after_burst:
                after_burst(i + len(burst))
            elif i + KEY_BURST < len(keys):
                presses = sum(len(k.split('-')) for k in burst)
                self.let_guest_time_pass(KEY_MARGIN * 2 * presses * hold_ms)

    def type_text(self, text):
        """Types `text` (letters, digits, blanks, newlines and the punctuation in KEY_NAMES)."""
        self.type_keys(keys_for_text(text))


def keys_for_text(text, names=KEY_NAMES):
    """The key names that type `text`; `names` maps the characters other than letters and
    digits."""
    keys = []
    for ch in text:
        if ch in names:
            keys.append(names[ch])
        elif ch.isupper():
            keys.append('shift-' + ch.lower())
        else:
            keys.append(ch)
    return keys


def test_image_kernel(directory):
    """Writes a copy of the test kernel into `directory` whose built-in root image is the test
    image (both images have the same size; the test image runs etc/rc.test and carries the
    boot-test programs); returns its path."""
    with open(os.path.join(BUILD, 'tools', 'rootimage', 'test.img'), 'rb') as f:
        return kernel_with_root(directory, f.read())


def kernel_with_root(directory, image, kernel='mirast-test'):
    """Writes a copy of the test kernel (or the kernel named) into `directory` with `image`
    (bytes of the built-in image's size) in place of its built-in root image; returns its
    path."""
    with open(os.path.join(BUILD, 'tools', 'rootimage', 'root.img'), 'rb') as f:
        root = f.read()
    if len(root) != len(image):
        raise BootError('the new root image differs in size from the built-in one')
    with open(os.path.join(BUILD, 'kernel', kernel), 'rb') as f:
        code = f.read()
    at = code.find(root)
    if at < 0:
        raise BootError('the root image is not in the kernel')
    path = os.path.join(directory, kernel + '-image')
    with open(path, 'wb') as f:
        f.write(code[:at] + image + code[at + len(image):])
    return path


ROW_SIZE = 28                              # one configuration-table row in the kernel image
ROW_STATE = 10                             # offset of its 16-bit state
DISABLED = {0: 4, 2: 3}                    # not found and star rows, disabled


def elf_symbols(code, names):
    """The addresses of the symbols `names` in the ELF32 image `code`, and a function that
    turns an address into a file offset (through the program headers)."""
    shoff, = struct.unpack_from('<I', code, 0x20)
    phoff, = struct.unpack_from('<I', code, 0x1c)
    phnum, shnum = struct.unpack_from('<H', code, 0x2c)[0], struct.unpack_from('<H', code, 0x30)[0]
    sections = [struct.unpack_from('<IIIIIIIIII', code, shoff + 40 * i) for i in range(shnum)]
    found = {}
    for sh in sections:
        if sh[1] != 2:                     # the symbol table
            continue
        strtab = sections[sh[6]]
        for at in range(sh[4], sh[4] + sh[5], 16):
            name_off, value = struct.unpack_from('<II', code, at)
            start = strtab[4] + name_off
            name = code[start:code.index(b'\0', start)].decode()
            if name in names:
                found[name] = value
    missing = set(names) - set(found)
    if missing:
        raise BootError('symbols not in the kernel: %s' % ', '.join(sorted(missing)))
    loads = [struct.unpack_from('<IIIII', code, phoff + 32 * i) for i in range(phnum)]

    def offset(addr):
        for p_type, p_offset, p_vaddr, _, p_filesz in loads:
            if p_type == 1 and p_vaddr <= addr < p_vaddr + p_filesz:
                return p_offset + addr - p_vaddr
        raise BootError('address 0x%x is not in the image' % addr)
    return found, offset


def kernel_without(directory, drivers, kernel='mirast-test'):
    """Writes a copy of the test kernel (or the kernel named, or a path) into `directory`
    whose configuration table has every row of the drivers named in `drivers` disabled, as
    if they were not configured; returns its path. The kernel's own image is not touched."""
    source = kernel if os.path.isabs(kernel) else os.path.join(BUILD, 'kernel', kernel)
    with open(source, 'rb') as f:
        code = bytearray(f.read())
    cds = ['%s_cd' % d for d in drivers]
    symbols, offset = elf_symbols(code, cds + ['config_table'])
    wanted = {symbols[cd] for cd in cds}
    row, disabled = offset(symbols['config_table']), 0
    while True:
        driver, = struct.unpack_from('<I', code, row + 4)
        if driver == 0:
            break
        state, = struct.unpack_from('<h', code, row + ROW_STATE)
        if driver in wanted and state in DISABLED:
            struct.pack_into('<h', code, row + ROW_STATE, DISABLED[state])
            disabled += 1
        row += ROW_SIZE
    if disabled == 0:
        raise BootError('no row of %s in the configuration table' % ', '.join(drivers))
    path = os.path.join(directory, os.path.basename(source) + '-without-' + '-'.join(drivers))
    with open(path, 'wb') as f:
        f.write(code)
    return path


def raw_disk(directory, sectors):
    """Creates a zero-filled raw disk image of `sectors` 512-byte sectors in `directory`;
    returns its path and the emulator arguments that make it the first IDE disk."""
    image = os.path.join(directory, 'disk.img')
    with open(image, 'wb') as f:
        f.truncate(sectors * 512)
    return image, ['-drive', 'file=%s,format=raw,if=ide,index=0' % image]


def wd_pattern_sha256(nbytes):
    """The sha256 of the first `nbytes` of the pattern the wd_raw_rw self-test writes over a
    disk: word i is i * 2654435761 + 0x9e3779b9, little-endian."""
    words = array.array('I', ((i * 2654435761 + 0x9e3779b9) & 0xffffffff for i in range(nbytes // 4)))
    assert words.itemsize == 4
    if sys.byteorder != 'little':
        words.byteswap()
    return hashlib.sha256(words.tobytes()).hexdigest()


def run_ktest(test, name, **kw):
    """Boots the test kernel with self-test `name` selected (Machine arguments in `kw`) and
    asserts through `test`, a unittest.TestCase, that it passed; returns the console output.
    The runner has compared the pool and free-page counters before and after the test: a
    leak is one of the failures, naming the counter."""
    with Machine(ktests=name, **kw) as m:
        status = m.wait_exit()
        out = m.output()
    return check_ktest(test, name, status, out)


def check_ktest(test, name, status, out):
    """Asserts through `test` that self-test `name` passed, given the exit status and the
    console output of its run; returns the output."""
    failures = '\n'.join(re.findall(r'^ktest failure: .*$', out, re.M))
    test.assertEqual(status, 0, '%s\n%s' % (failures, out))
    test.assertIn('ktest %s: ok' % name, out)
    test.assertRegex(out, r'ktest %s: free pages \d+ before, \d+ after' % re.escape(name),
                     'the leak check did not run')
    return out


def kernel_with_image(directory, drop=(), rc=None, extra='', kernel='mirast-test'):
    """Builds a root image like the test image (root.manifest and tests.manifest) without the
    entries whose paths are in `drop`, with the start-up script `rc` (a host path; the test
    image's by default) and the manifest lines `extra`, and swaps it into a copy of the test
    kernel (or the kernel named) in `directory` (every image has the built-in image's size);
    returns the copy's path."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'rootimage')
    lines = []
    for name in ('root.manifest', 'tests.manifest'):
        with open(os.path.join(source, name)) as f:
            for line in f:
                fields = line.split()
                if len(fields) > 1 and fields[1] in drop:
                    continue
                if len(fields) > 5 and fields[0] == 'file' and fields[5][0] not in '/$':
                    fields[5] = os.path.join(os.path.abspath(source), fields[5])   # was relative
                    line = ' '.join(fields) + '\n'
                lines.append(line)
    manifest = os.path.join(directory, 'image.manifest')
    with open(manifest, 'w') as f:
        f.write(''.join(lines) + extra)
    image = os.path.join(directory, 'root.img')
    subprocess.run([os.path.join(BUILD, 'tools', 'ffsimage'), '-D', 'BUILD=' + BUILD,
                    '-D', 'RC=' + (rc or os.path.join(os.path.abspath(source), 'etc', 'rc.test')),
                    manifest, image], check=True, capture_output=True, timeout=60)
    with open(image, 'rb') as f:
        return kernel_with_root(directory, f.read(), kernel)


def run_rc(rc, until, limit=300, prefix='mirast-rc-'):
    """Boots a copy of the test kernel whose image is the test image with `rc` (the text of a
    start-up script) in place of its own; waits for a console line matching `until` and
    returns the console output so far."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    try:
        path = os.path.join(tmp, 'rc')
        with open(path, 'w') as f:
            f.write(rc)
        with Machine(kernel=kernel_with_image(tmp, rc=path), limit=limit) as m:
            m.wait_for(until)
            return m.output()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
