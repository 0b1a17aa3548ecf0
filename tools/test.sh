#!/bin/sh
# Runs every test: the hosted unit tests and the emulator boot tests (build/), the hosted
# unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer (build-san/), and
# every driver fuzz target for a short while (build-fuzz/, tools/fuzz.sh; MIRAST_FUZZ_SECONDS
# each, default 60, all at once, from seed MIRAST_FUZZ_SEED, default 1; 0 skips them).
# Arguments go to ctest (e.g. -R name). MIRAST_JOBS caps the parallel jobs (default: one per
# processor).
# Both are reproducible builds of this tree (SOURCE_DATE_EPOCH is the last commit's time
# unless set). In CI (CI=true) the second build makes the kernel images and the loader too,
# and they must be byte-identical to the first build's.
set -e
cd "$(dirname "$0")/.."
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 0)
fi
export SOURCE_DATE_EPOCH
jobs=${MIRAST_JOBS:-$(nproc)}

cmake -S . -B build -G Ninja
cmake -S . -B build-san -G Ninja -DMIRAST_SANITIZE=ON
cmake --build build -j "$jobs"
cmake --build build-san -j "$jobs"
if [ "${CI:-}" = true ]; then
    cmake --build build-san -j "$jobs" --target mirast mirast-test loader
    for image in kernel/mirast kernel/mirast-test boot/loader; do
        if ! cmp "build/$image" "build-san/$image"; then
            echo "test.sh: $image differs between two builds of one tree" >&2
            exit 1
        fi
    done
    echo "test.sh: the two builds' kernel images and loaders are byte-identical"
fi
fuzz_seconds=${MIRAST_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" != 0 ]; then
    fuzz_targets=$(tools/fuzz.sh --list)
    pids=""
    for t in $fuzz_targets; do
        MIRAST_FUZZ_JOBS=$jobs MIRAST_FUZZ_SEED=${MIRAST_FUZZ_SEED:-1} tools/fuzz.sh "$t" "$fuzz_seconds" &
        pids="$pids $!"
    done
    fuzz_failed=0
    for p in $pids; do wait "$p" || fuzz_failed=1; done
    if [ "$fuzz_failed" != 0 ]; then
        echo "test.sh: a fuzz target found a fault (its input is under build-fuzz/artifacts/)" >&2
        exit 1
    fi
fi
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900 "$@")
cd build-san
ctest --output-on-failure -j "$jobs" --timeout 900 -L host "$@"
