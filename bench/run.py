#!/usr/bin/env python3
"""Runs in-kernel benchmarks (test-kernel self-tests named bench_*) and prints their figures.

    python3 bench/run.py bench_memcpy [bench_pool ...]   (after the build)
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'boot'))
from harness import Machine  # noqa: E402

names = sys.argv[1:] or ['all']
with Machine(ktests=','.join(names), limit=600, memory=256) as m:
    status = m.wait_exit()
    for line in m.output().splitlines():
        if not line.startswith('ktest '):
            print(line)
sys.exit(status)
