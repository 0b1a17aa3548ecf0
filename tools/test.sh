#!/bin/sh
# Runs every test: the hosted unit tests and the emulator boot tests, in parallel.
set -e
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja
cmake --build build
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 900 "$@"
