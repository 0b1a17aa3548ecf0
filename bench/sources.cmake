# Benchmarks that run in the booted test kernel: self-tests named bench_*, started with
# `python3 bench/run.py bench_NAME`.
