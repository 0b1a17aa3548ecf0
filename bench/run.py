#!/usr/bin/env python3
"""Runs in-kernel benchmarks (test-kernel self-tests named bench_*) and prints their figures.

    python3 bench/run.py bench_memcpy [bench_pool ...]   (after the build)
    python3 bench/run.py --disk 128 bench_wd             (with a scratch IDE disk of 128 MiB)
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'boot'))
from harness import Machine, raw_disk  # noqa: E402

args = sys.argv[1:]
disk_mb = 0
if args[:1] == ['--disk']:
    disk_mb = int(args[1])
    args = args[2:]
names = args or ['all']
with tempfile.TemporaryDirectory() as d:
    qemu_args = []
    if disk_mb:
        _, qemu_args = raw_disk(d, (disk_mb << 20) // 512)
    with Machine(ktests=','.join(names), limit=600, memory=256, args=qemu_args) as m:
        status = m.wait_exit()
        for line in m.output().splitlines():
            if not line.startswith('ktest '):
                print(line)
sys.exit(status)
