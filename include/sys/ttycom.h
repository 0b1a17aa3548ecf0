// Terminal ioctl commands and the window-size record, shared by the kernel and user programs.
#pragma once

#include <cstdint>

#include "core/lib/hosted_names.h"
#include "sys/ioctl.h"
#include "sys/termios.h"

struct winsize {                           // 8 bytes, fields in this order
    uint16_t ws_row;
    uint16_t ws_col;
    uint16_t ws_xpixel;
    uint16_t ws_ypixel;
};
static_assert(sizeof(winsize) == 8);

constexpr int TTY_DISCIPLINE_NAME_SIZE = 32;   // NUL-terminated, at most 31 characters
struct tty_discipline_name {
    char name[TTY_DISCIPLINE_NAME_SIZE];
};
static_assert(sizeof(tty_discipline_name) == 32);

// Terminal commands (group 't').
constexpr uint32_t TTY_SET_EXCLUSIVE = ioc_io('t', 13);
constexpr uint32_t TTY_CLEAR_EXCLUSIVE = ioc_io('t', 14);
constexpr uint32_t TTY_FLUSH_QUEUES = ioc_iow('t', 16, sizeof(int));
constexpr uint32_t TTY_GET_MODES = ioc_ior('t', 19, sizeof(termios));
constexpr uint32_t TTY_SET_MODES = ioc_iow('t', 20, sizeof(termios));
constexpr uint32_t TTY_SET_MODES_DRAIN = ioc_iow('t', 21, sizeof(termios));
constexpr uint32_t TTY_SET_MODES_FLUSH = ioc_iow('t', 22, sizeof(termios));
constexpr uint32_t TTY_GET_DISCIPLINE = ioc_ior('t', 26, sizeof(int));
constexpr uint32_t TTY_SET_DISCIPLINE = ioc_iow('t', 27, sizeof(int));
constexpr uint32_t TTY_GET_DISCIPLINE_NAME = ioc_ior('t', 66, sizeof(tty_discipline_name));
constexpr uint32_t TTY_SET_DISCIPLINE_NAME = ioc_iow('t', 67, sizeof(tty_discipline_name));
constexpr uint32_t TTY_DRAIN = ioc_io('t', 94);
constexpr uint32_t PTY_SEND_SIGNAL = ioc_io('t', 95);
constexpr uint32_t TTY_EXTERNAL_PROCESSING = ioc_iow('t', 96, sizeof(int));
constexpr uint32_t TTY_SET_CONTROLLING = ioc_io('t', 97);
constexpr uint32_t TTY_REDIRECT_CONSOLE = ioc_iow('t', 98, sizeof(int));
constexpr uint32_t TTY_GET_SESSION = ioc_ior('t', 99, sizeof(int));
constexpr uint32_t TTY_PRINT_STATUS = ioc_iow('t', 101, sizeof(int));
constexpr uint32_t PTY_SET_USER_CONTROL = ioc_iow('t', 102, sizeof(int));
constexpr uint32_t TTY_SET_WINDOW_SIZE = ioc_iow('t', 103, sizeof(winsize));
constexpr uint32_t TTY_GET_WINDOW_SIZE = ioc_ior('t', 104, sizeof(winsize));
constexpr uint32_t PTY_SET_REMOTE = ioc_iow('t', 105, sizeof(int));
constexpr uint32_t TTY_START_OUTPUT = ioc_io('t', 110);
constexpr uint32_t TTY_STOP_OUTPUT = ioc_io('t', 111);
constexpr uint32_t PTY_SET_PACKET = ioc_iow('t', 112, sizeof(int));
constexpr uint32_t TTY_DETACH_CONTROLLING = ioc_io('t', 113);
constexpr uint32_t TTY_SIMULATE_INPUT = ioc_iow('t', 114, sizeof(char));
constexpr uint32_t TTY_OUTPUT_COUNT = ioc_ior('t', 115, sizeof(int));
constexpr uint32_t TTY_SET_FOREGROUND = TIOCSPGRP;
constexpr uint32_t TTY_GET_FOREGROUND = TIOCGPGRP;
constexpr uint32_t TTY_CLEAR_BREAK = ioc_io('t', 122);
constexpr uint32_t TTY_SET_BREAK = ioc_io('t', 123);

// The descriptor commands (group 'f') terminals answer, under the names the terminal layer uses.
constexpr uint32_t FILE_SET_ASYNC = FIOASYNC;
constexpr uint32_t FILE_SET_NONBLOCKING = FIONBIO;
constexpr uint32_t FILE_READABLE_COUNT = FIONREAD;

// User-control commands a master passes through: group 'u', numbers 0-255, no argument.
constexpr uint32_t PTY_USER_CONTROL_FIRST = ioc_io('u', 0);
constexpr uint32_t PTY_USER_CONTROL_LAST = ioc_io('u', 255);

// Packet-mode status bits: the first byte of each master read in packet mode.
enum : uint8_t {
    PTY_PKT_DATA = 0x00, PTY_PKT_FLUSHREAD = 0x01, PTY_PKT_FLUSHWRITE = 0x02,
    PTY_PKT_STOP = 0x04, PTY_PKT_START = 0x08, PTY_PKT_NOSTOP = 0x10, PTY_PKT_DOSTOP = 0x20,
    PTY_PKT_IOCTL = 0x40,
};

static_assert(TTY_FLUSH_QUEUES == 0x80047410 && TTY_GET_MODES == 0x402c7413 &&
              TTY_SET_MODES == 0x802c7414 && TTY_SET_MODES_DRAIN == 0x802c7415 &&
              TTY_SET_MODES_FLUSH == 0x802c7416 && TTY_GET_DISCIPLINE == 0x4004741a &&
              TTY_SET_DISCIPLINE == 0x8004741b && TTY_GET_DISCIPLINE_NAME == 0x40207442 &&
              TTY_SET_DISCIPLINE_NAME == 0x80207443 && TTY_DRAIN == 0x2000745e &&
              PTY_SEND_SIGNAL == 0x2000745f && TTY_EXTERNAL_PROCESSING == 0x80047460 &&
              TTY_SET_CONTROLLING == 0x20007461 && TTY_REDIRECT_CONSOLE == 0x80047462 &&
              TTY_GET_SESSION == 0x40047463 && TTY_PRINT_STATUS == 0x80047465 &&
              PTY_SET_USER_CONTROL == 0x80047466 && TTY_SET_WINDOW_SIZE == 0x80087467 &&
              TTY_GET_WINDOW_SIZE == 0x40087468 && PTY_SET_REMOTE == 0x80047469 &&
              TTY_START_OUTPUT == 0x2000746e && TTY_STOP_OUTPUT == 0x2000746f &&
              PTY_SET_PACKET == 0x80047470 && TTY_DETACH_CONTROLLING == 0x20007471 &&
              TTY_SIMULATE_INPUT == 0x80017472 && TTY_OUTPUT_COUNT == 0x40047473 &&
              TTY_SET_FOREGROUND == 0x80047476 && TTY_GET_FOREGROUND == 0x40047477 &&
              TTY_SET_BREAK == 0x2000747b && TTY_CLEAR_BREAK == 0x2000747a &&
              FILE_SET_ASYNC == 0x8004667d && FILE_SET_NONBLOCKING == 0x8004667e &&
              FILE_READABLE_COUNT == 0x4004667f && PTY_USER_CONTROL_FIRST == 0x20007500);
