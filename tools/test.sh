#!/bin/sh
# Runs every test: the hosted unit tests and the emulator boot tests (build/), and the hosted
# unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer (build-san/).
# Both are reproducible builds of this tree in two directories, so their kernel images and
# loaders must be byte-identical; that is checked too. Arguments go to ctest (e.g. -R name).
# MIRAST_JOBS caps the parallel jobs (default: one per processor).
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
for image in kernel/mirast kernel/mirast-test boot/loader; do
    if ! cmp "build/$image" "build-san/$image"; then
        echo "test.sh: $image differs between two builds of one tree" >&2
        exit 1
    fi
done
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900 "$@")
cd build-san
ctest --output-on-failure -j "$jobs" --timeout 900 -L host "$@"
