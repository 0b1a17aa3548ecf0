// Terminal ioctl commands and the window-size record, shared by the kernel and user programs.
#pragma once

#include <cstdint>

#include "core/lib/hosted_names.h"
#include "sys/ioccom.h"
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
constexpr uint32_t TTY_SET_EXCLUSIVE = io_void('t', 13);
constexpr uint32_t TTY_CLEAR_EXCLUSIVE = io_void('t', 14);
constexpr uint32_t TTY_FLUSH_QUEUES = io_write<int>('t', 16);
constexpr uint32_t TTY_GET_MODES = io_read<termios>('t', 19);
constexpr uint32_t TTY_SET_MODES = io_write<termios>('t', 20);
constexpr uint32_t TTY_SET_MODES_DRAIN = io_write<termios>('t', 21);
constexpr uint32_t TTY_SET_MODES_FLUSH = io_write<termios>('t', 22);
constexpr uint32_t TTY_GET_DISCIPLINE = io_read<int>('t', 26);
constexpr uint32_t TTY_SET_DISCIPLINE = io_write<int>('t', 27);
constexpr uint32_t TTY_GET_DISCIPLINE_NAME = io_read<tty_discipline_name>('t', 66);
constexpr uint32_t TTY_SET_DISCIPLINE_NAME = io_write<tty_discipline_name>('t', 67);
constexpr uint32_t TTY_DRAIN = io_void('t', 94);
constexpr uint32_t PTY_SEND_SIGNAL = io_void('t', 95);
constexpr uint32_t TTY_EXTERNAL_PROCESSING = io_write<int>('t', 96);
constexpr uint32_t TTY_SET_CONTROLLING = io_void('t', 97);
constexpr uint32_t TTY_REDIRECT_CONSOLE = io_write<int>('t', 98);
constexpr uint32_t TTY_GET_SESSION = io_read<int>('t', 99);
constexpr uint32_t TTY_PRINT_STATUS = io_write<int>('t', 101);
constexpr uint32_t PTY_SET_USER_CONTROL = io_write<int>('t', 102);
constexpr uint32_t TTY_SET_WINDOW_SIZE = io_write<winsize>('t', 103);
constexpr uint32_t TTY_GET_WINDOW_SIZE = io_read<winsize>('t', 104);
constexpr uint32_t PTY_SET_REMOTE = io_write<int>('t', 105);
constexpr uint32_t TTY_START_OUTPUT = io_void('t', 110);
constexpr uint32_t TTY_STOP_OUTPUT = io_void('t', 111);
constexpr uint32_t PTY_SET_PACKET = io_write<int>('t', 112);
constexpr uint32_t TTY_DETACH_CONTROLLING = io_void('t', 113);
constexpr uint32_t TTY_SIMULATE_INPUT = io_write<char>('t', 114);
constexpr uint32_t TTY_OUTPUT_COUNT = io_read<int>('t', 115);
constexpr uint32_t TTY_SET_FOREGROUND = io_write<int>('t', 118);
constexpr uint32_t TTY_GET_FOREGROUND = io_read<int>('t', 119);
constexpr uint32_t TTY_CLEAR_BREAK = io_void('t', 122);
constexpr uint32_t TTY_SET_BREAK = io_void('t', 123);

// File commands (group 'f') terminals answer.
constexpr uint32_t FILE_SET_ASYNC = io_write<int>('f', 125);
constexpr uint32_t FILE_SET_NONBLOCKING = io_write<int>('f', 126);
constexpr uint32_t FILE_READABLE_COUNT = io_read<int>('f', 127);

// User-control commands a master passes through: group 'u', numbers 0-255, no argument.
constexpr uint32_t PTY_USER_CONTROL_FIRST = io_void('u', 0);
constexpr uint32_t PTY_USER_CONTROL_LAST = io_void('u', 255);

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
