#!/bin/sh
# Installs the tool-chain (Debian), builds everything and boots the kernel in the emulator,
# showing its console in this terminal. To quit, press Esc then 2 (the emulator's monitor)
# and type "quit".
# With the output not on a terminal (a pipe, a log, CI) the kernel boots headless instead:
# once the shell's prompt is up the screen is printed and the status is 0; a boot that
# panics or stalls prints the screen and one line saying so, and the status is 1.
# MIRAST_BUILD names the build directory (build by default), as for the boot tests.
set -e
cd "$(dirname "$0")/.."
build=${MIRAST_BUILD:-build}
if [ "$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi
# The file-system reader boot test fetches Debian's i386 Linux kernel and busybox.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
    $SUDO apt-get update
fi
if [ -t 1 ] && [ -z "$CI" ]; then terminal=yes; else terminal=; fi
# The emulator's text display comes with its GUI package; headless it is not needed.
# clang-14 and its runtime (libFuzzer, the i386 sanitizers) build the driver fuzz targets.
packages="g++-multilib googletest ninja-build cmake python3-pyftpdlib vsftpd python3-scapy tcpdump tshark nftables iproute2 xorriso clang-14 libclang-rt-14-dev"
if [ -n "$terminal" ]; then packages="$packages qemu-system-gui"; fi
if ! command -v qemu-system-i386 >/dev/null || ! dpkg -s $packages >/dev/null 2>&1; then
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends \
        g++ python3 qemu-system-x86 $packages
fi
# Configured once; the build itself re-runs the configuration when a CMake file changes.
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja
cmake --build "$build"
if [ -n "$terminal" ]; then
    exec qemu-system-i386 -M pc -m 128 -no-reboot -display curses \
        -kernel "$build/boot/loader" -initrd "$build/kernel/mirast" "$@"
else
    MIRAST_BUILD=$build exec python3 tests/boot/show_screen.py
fi
