# Benchmarks that run in the booted test kernel: self-tests named bench_*, started with
# `python3 bench/run.py bench_NAME`.
mirast_sources(TEST bench_spl.cc)
mirast_sources(TEST bench_memcpy.cc)
mirast_sources(TEST bench_pool.cc)
mirast_sources(TEST bench_switch.cc)
mirast_sources(TEST bench_vm.cc)
mirast_sources(TEST bench_copy.cc)
mirast_sources(TEST bench_cksum.cc)
mirast_sources(TEST bench_mbuf.cc)
mirast_sources(TEST bench_bio.cc)
mirast_sources(TEST bench_wd.cc)
mirast_sources(TEST bench_sock.cc)
