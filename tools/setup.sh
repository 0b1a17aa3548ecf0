#!/bin/sh
# Installs the tool-chain (Debian), builds everything and boots the kernel in the emulator,
# showing its console in this terminal. To quit, press Esc then 2 (the emulator's monitor)
# and type "quit".
set -e
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi
# The file-system reader boot test fetches Debian's i386 Linux kernel and busybox.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
    $SUDO apt-get update
fi
if ! command -v qemu-system-i386 >/dev/null || ! dpkg -s g++-multilib googletest ninja-build cmake qemu-system-gui python3-pyftpdlib vsftpd python3-scapy tcpdump tshark nftables iproute2 xorriso >/dev/null 2>&1; then
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends \
        g++ g++-multilib cmake ninja-build googletest python3 qemu-system-x86 qemu-system-gui \
        python3-pyftpdlib vsftpd python3-scapy tcpdump tshark nftables iproute2 xorriso
fi
cmake -S . -B build -G Ninja
cmake --build build
if [ -t 1 ] && [ -z "$CI" ]; then
    exec qemu-system-i386 -M pc -m 128 -no-reboot -display curses \
        -kernel build/boot/loader -initrd build/kernel/mirast "$@"
else
    # No terminal to draw on: boot headless and print the screen once the kernel is up.
    python3 tests/boot/show_screen.py
fi
