"""Boot test of the random system-call run: /test/syscall_fuzz's workers, running as uid 1000,
make every call of the table with boundary and random arguments for MIRAST_FUZZ_SECONDS of
guest time (180 by default) or MIRAST_FUZZ_CALLS calls (400000 by default; 0 for no bound),
whichever comes first, from seed MIRAST_FUZZ_SEED (1 by default); the file read-back checks
also shrink files to lengths inside a block unless MIRAST_FUZZ_SHRINKS=0. The run passes when the
program prints "FUZZ done"; a panic, the kernel's report of damaged file-system state, a stuck
worker, a process of the test user that SIGKILL did not end after the run, a file that read
back other than written, a FAIL line, the guest no longer making progress or the time limit
fails it, and the failure shows every worker's last calls, read from the program's shared
pages in guest memory (the emulator has no exit device, so that a panic leaves the guest and
its memory in place). The guest has no network interface but loopback: the emulator's own
user-mode network ends the emulator when the guest sends it the last fragment of a datagram
alone (as it does when a large datagram goes out before its neighbour is resolved), and the
run must test the kernel, not that."""
import os
import re
import shutil
import struct
import sys
import tempfile
import time
import unittest

from harness import Machine, host_seconds, kernel_with_image

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, '..', '..')
MEMORY = 128
MARK = 0x7a7a5c31                # the program's slot mark, xor the seed
RING = 32
STALL = host_seconds(90)         # seconds without a progress line: the guest stopped

RC = '''mount -u / || echo "rc: cannot make / writable"
mount -t mfs -o nosuid,nodev mfs /tmp || echo "rc: cannot mount /tmp"
mkdir /kern && mount -t kernfs kernfs /kern
ifconfig lo0 127.0.0.1 netmask 255.0.0.0 up || echo "rc: cannot configure lo0"
/test/syscall_fuzz -s %d -t %d -n %d %s
echo "rc: fuzz ended"
'''


def call_table():
    """Number -> (name, argument kinds) from the program's table."""
    numbers = {}
    with open(os.path.join(SOURCE, 'include', 'sys', 'syscall_numbers.h')) as f:
        for name, number in re.findall(r'^\s+SYS_(\w+) = (\d+),', f.read(), re.M):
            numbers[name] = int(number)
    calls = {0: ('syscall', 'iiiiiiii'), 198: ('__syscall', 'iiiiiiii')}
    with open(os.path.join(SOURCE, 'user', 'tests', 'syscall_fuzz_calls.h')) as f:
        for sym, name, kinds in re.findall(r'\{SYS_(\w+), "(\w+)", "([^"]*)"', f.read()):
            calls[numbers[sym]] = (name, kinds)
    return calls


def worker_pages(machine, mark):
    """Every guest page that starts with `mark`, memory read a few megabytes at a time."""
    chunk = 4 * 1024 * 1024
    for base in range(0, MEMORY * 1024 * 1024, chunk):
        try:
            mem = machine.pmem(base, chunk)
        except Exception:                           # the emulator is gone
            return
        for off in range(0, len(mem), 4096):
            if mem[off:off + 8] == mark:
                yield mem[off:off + 4096]


def last_calls(machine, seed, count=8):
    """Every worker's last calls, oldest first, from the shared pages in guest memory."""
    calls = call_table()
    mark = struct.pack('<II', MARK ^ seed, ~seed & 0xffffffff)
    lines = []
    for page in worker_pages(machine, mark):
        pid, worker, generation, made, recorded, phase = struct.unpack_from('<iIIIII', page, 8)
        if pid <= 0:
            continue
        lines.append('worker %d (pid %d, generation %d, %d calls%s):' % (
            worker, pid, generation, made, ', setting up' if phase == 0 else ''))
        for i in range(max(0, recorded - count), recorded):
            rec = 32 + (i % RING) * 48
            seq, number = struct.unpack_from('<Ii', page, rec)
            args = struct.unpack_from('<8I', page, rec + 8)
            result, state = struct.unpack_from('<iI', page, rec + 40)
            name, kinds = calls.get(number & 511, ('nosys', 'iiiiiiii'))
            words = len(kinds) + kinds.count('q') if number in calls else 8
            lines.append('  #%d %s(%s) = %s%s' % (
                seq, name if number in calls else 'call %d' % number,
                ', '.join('%#x' % a for a in args[:words]),
                result, '   <- inside the kernel' if state == 1 else ''))
    return '\n'.join(lines) if lines else 'no worker pages found in guest memory'


def kernel_symbols(path):
    """Sorted (address, name) of the function symbols of an ELF32 file."""
    with open(path, 'rb') as f:
        elf = f.read()
    shoff, = struct.unpack_from('<I', elf, 32)
    shentsize, shnum = struct.unpack_from('<HH', elf, 46)
    sections = [struct.unpack_from('<IIIIIIIIII', elf, shoff + i * shentsize) for i in range(shnum)]
    symbols = []
    for _, kind, _, _, off, size, link, _, _, entsize in sections:
        if kind != 2:                               # SHT_SYMTAB
            continue
        strtab = sections[link][4]
        for at in range(off, off + size, entsize):
            name, value, _, info = struct.unpack_from('<IIIB', elf, at)
            if info & 0xf == 2 and value:           # STT_FUNC
                end = elf.index(b'\0', strtab + name)
                symbols.append((value, elf[strtab + name:end].decode()))
    return sorted(symbols)


def kernel_backtrace(machine, kernel):
    """The stopped kernel's call chain, by its frame pointers, read through the guest's own
    page tables."""
    def word(addr):
        return int(machine.hmp('x /1xw %#x' % addr).split(':')[1].split()[0], 16)
    try:
        regs = machine.hmp('info registers')
        ebp = int(re.search(r'EBP=([0-9a-f]+)', regs).group(1), 16)
        eip = int(re.search(r'EIP=([0-9a-f]+)', regs).group(1), 16)
        symbols = kernel_symbols(kernel)
    except Exception as e:                          # the emulator is gone
        return 'no backtrace: %s' % e
    def name(addr):
        best = None
        for value, sym in symbols:
            if value > addr:
                break
            best = (value, sym)
        return '%s+%#x' % (best[1], addr - best[0]) if best else '?'
    lines = ['  %#x %s' % (eip, name(eip))]
    for _ in range(40):
        if ebp < 0xc0000000:
            break
        try:
            ret, ebp = word(ebp + 4), word(ebp)
        except Exception:
            break
        lines.append('  %#x %s' % (ret, name(ret)))
    return '\n'.join(lines)


def watch(machine):
    """Follows the run to its end: None when it passed, else what went wrong."""
    # The file systems' reports of damaged state are failures too, though the kernel goes on.
    bad = re.compile(r'panic: |^FUZZ (STUCK|FAILED)|^TEST .*FAIL|freeing free|bad block|dup alloc|'
                     r'bad cylinder group|free inode \S+ had|ffs_\w+: ', re.M)
    last_progress, progress_at = None, time.monotonic()
    while True:
        out = machine.output()
        if re.search(r'^FUZZ done', out, re.M):
            return None
        m = bad.search(out)
        if m:
            time.sleep(2)                           # the rest of the panic or the report
            out = machine.output()
            before = out[:m.start()].splitlines()[-20:]
            return 'the run failed (%s):\n%s\n%s' % (m.group(0).strip(), '\n'.join(before),
                                                     out[m.start():][:8000])
        if machine.proc.poll() is not None:
            return 'the emulator ended (status %s):\n%s' % (machine.proc.returncode, out[-3000:])
        progress = re.findall(r'^fuzz: (\d+) s,', out, re.M)
        if progress and progress[-1] != last_progress:
            last_progress, progress_at = progress[-1], time.monotonic()
        elif time.monotonic() - progress_at > STALL:
            return 'no progress for %d seconds (last at %s s of guest time):\n%s' % (
                STALL, last_progress, out[-3000:])
        if time.monotonic() > machine.deadline:
            return 'time limit (%d s) reached:\n%s' % (machine.limit, out[-3000:])
        time.sleep(0.5)


def report(machine, kernel, seed, failure, count=8):
    """What a failed run shows: the failure, the kernel's call chain when the kernel itself
    stopped, and every worker's last calls."""
    stack = ''
    if 'panic: ' in failure or failure.startswith('no progress'):
        stack = '\n\nkernel stack:\n' + kernel_backtrace(machine, kernel)
    return 'seed %d: %s%s\n\nlast calls:\n%s' % (seed, failure, stack, last_calls(machine, seed, count))


class SyscallFuzzTest(unittest.TestCase):
    def test_random_calls_of_an_ordinary_user_stop_nothing(self):
        seed = int(os.environ.get('MIRAST_FUZZ_SEED', '1'), 0) & 0xffffffff
        seconds = int(os.environ.get('MIRAST_FUZZ_SECONDS', '180'))
        calls = int(os.environ.get('MIRAST_FUZZ_CALLS', '400000'))
        shrinks = os.environ.get('MIRAST_FUZZ_SHRINKS', '1') == '1'
        print('random system-call run: seed %d, %d seconds, %d calls at most (MIRAST_FUZZ_SEED, '
              'MIRAST_FUZZ_SECONDS, MIRAST_FUZZ_CALLS)' % (seed, seconds, calls), file=sys.stderr)
        tmp = tempfile.mkdtemp(prefix='mirast-fuzz-')
        try:
            rc = os.path.join(tmp, 'rc')
            with open(rc, 'w') as f:
                f.write(RC % (seed, seconds, calls, '-T' if shrinks else ''))
            kernel = kernel_with_image(tmp, rc=rc)
            with Machine(kernel=kernel, memory=MEMORY, limit=seconds + 300, args=['-nic', 'none'],
                         exit_device=False) as m:
                failure = watch(m)
                if failure:
                    self.fail(report(m, kernel, seed, failure))
                summary = re.findall(r'^fuzz: \d+ workers ended.*$|^FUZZ done.*$', m.output(), re.M)
                print('\n'.join(line.strip() for line in summary), file=sys.stderr)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    unittest.main()
