#!/bin/bash
# Runs one driver fuzz target (tests/fuzz) for SECONDS (default 60) from its seed corpus:
#   tools/fuzz.sh TARGET [SECONDS]        e.g. tools/fuzz.sh nic_fuzz 1800
#   tools/fuzz.sh --list                  the targets
# Configures and builds build-fuzz (clang 14, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) when needed, builds only the fuzz targets, and prints the
# executions, the coverage reached and any fault. The inputs found grow a working corpus in
# build-fuzz/corpus/TARGET (the seeds in tests/fuzz/corpus/TARGET stay as they are); a fault's
# input is saved under build-fuzz/artifacts/TARGET/ and the status is 1.
# MIRAST_FUZZ_JOBS caps the build's parallel jobs (default 6).
set -euo pipefail
cd "$(dirname "$0")/.."
targets="nic_fuzz nic_isa_fuzz nic_lance_isa_fuzz nic_media_fuzz nic_usb_fuzz storage_fuzz adapter_fuzz usb_fuzz hid_fuzz ata_fuzz"
if [ "${1:-}" = --list ]; then
    echo $targets
    exit 0
fi
target=${1:?usage: tools/fuzz.sh TARGET [SECONDS]}
seconds=${2:-60}
case " $targets " in *" $target "*) ;; *) echo "fuzz.sh: no target $target (have: $targets)" >&2; exit 2 ;; esac
build=build-fuzz
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 0)
fi
export SOURCE_DATE_EPOCH
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# Several runs may start at once (CI): one configuration and build at a time.
mkdir -p "$build"
exec 9>"$build/.fuzz-build.lock"
flock 9
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DMIRAST_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14 \
        -DCMAKE_C_COMPILER=clang-14 "${launcher[@]}" >/dev/null
fi
cmake --build "$build" -j "${MIRAST_FUZZ_JOBS:-6}" --target fuzz_targets >/dev/null || {
    cmake --build "$build" -j 1 --target "$target"; exit 1; }
flock -u 9

corpus=$build/corpus/$target
artifacts=$build/artifacts/$target
log=$build/logs/$target.log
mkdir -p "$corpus" "$artifacts" "$build/logs"
# Faults: crashes, time-outs, out-of-memory and leaks; a slow input (slow-unit-*) is kept
# for a look but is none.
faults() { ls "$artifacts" | grep -vc '^slow-unit-' || true; }
before=$(faults)
# -timeout: one input running this long is a loop or wait past its bound. The per-input
# limit on memory catches a driver that allocates without end. Host-memory leak detection is
# off: the kernel's memory is its own map, and the fixtures check mbufs and DMA memory.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer-14 >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-14)
fi
set +e
# MIRAST_FUZZ_SEED: the mutation's seed (0, the default: a new one each run); a fixed seed
# makes a short run repeat the same inputs on the same corpus.
"$build/fuzz/$target" -max_total_time="$seconds" -seed="${MIRAST_FUZZ_SEED:-0}" -timeout=25 \
    -rss_limit_mb=3072 -detect_leaks=0 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 -print_pcs=0 \
    "$corpus" "tests/fuzz/corpus/$target" >"$log" 2>&1
status=$?
set -e
execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
corp=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$last")
echo "fuzz.sh: $target: ${seconds}s, ${execs:-?} executions, coverage ${cov:-?} edges (${ft:-?} features), corpus ${corp:-?} inputs"
after=$(faults)
if [ "$status" -ne 0 ] || [ "$after" -gt "$before" ]; then
    echo "fuzz.sh: $target: FAULT (status $status); the report:" >&2
    grep -E -A40 '^==[0-9]+==ERROR|^==fuzz== FAULT|runtime error|ALARM|out-of-memory|deadly signal' "$log" | head -80 >&2 || tail -60 "$log" >&2
    echo "fuzz.sh: $target: input saved: $(ls -t "$artifacts" | grep -v '^slow-unit-' | head -1 | sed "s|^|$artifacts/|")" >&2
    echo "fuzz.sh: rerun it: $build/fuzz/$target <that file>" >&2
    exit 1
fi
