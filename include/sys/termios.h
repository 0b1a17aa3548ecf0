// The terminal modes record and its bits, shared by the kernel and user programs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/hosted_names.h"

// Control characters: indexes into c_cc.
enum : int {
    VEOF = 0, VEOL = 1, VEOL2 = 2, VERASE = 3, VWERASE = 4, VKILL = 5, VREPRINT = 6,
    VINTR = 8, VQUIT = 9, VSUSP = 10, VDSUSP = 11, VSTART = 12, VSTOP = 13, VLNEXT = 14,
    VDISCARD = 15, VMIN = 16, VTIME = 17, VSTATUS = 18,
};
constexpr int NCCS = 20;
constexpr uint8_t VDISABLE = 255;          // an entry of this value matches nothing

// c_iflag
enum : uint32_t {
    IGNBRK = 0x1, BRKINT = 0x2, IGNPAR = 0x4, PARMRK = 0x8, INPCK = 0x10, ISTRIP = 0x20,
    INLCR = 0x40, IGNCR = 0x80, ICRNL = 0x100, IXON = 0x200, IXOFF = 0x400, IXANY = 0x800,
    IMAXBEL = 0x2000,
};
// c_oflag
enum : uint32_t {
    OPOST = 0x1, ONLCR = 0x2, OXTABS = 0x4, ODROPEOT = 0x8, OCRNL = 0x10, ONOCR = 0x20,
    ONLRET = 0x40,
};
// c_cflag
enum : uint32_t {
    CIGNORE = 0x1, CSIZE = 0x300, CS8 = 0x300, CREAD = 0x800, HUPCL = 0x4000, CLOCAL = 0x8000,
    CRTSCTS = 0x10000, CDTRCTS = 0x20000, MDMBUF = 0x100000,
    CHWFLOW = MDMBUF | CRTSCTS | CDTRCTS,
};
// c_lflag
enum : uint32_t {
    ECHOKE = 0x1, ECHOE = 0x2, ECHOK = 0x4, ECHO = 0x8, ECHONL = 0x10, ECHOPRT = 0x20,
    ECHOCTL = 0x40, ISIG = 0x80, ICANON = 0x100, ALTWERASE = 0x200, IEXTEN = 0x400,
    EXTPROC = 0x800, TOSTOP = 0x400000, FLUSHO = 0x800000, NOKERNINFO = 0x2000000,
    PENDIN = 0x20000000, NOFLSH = 0x80000000,
};
static_assert(CHWFLOW == 0x130000);

struct termios {                           // 44 bytes, little-endian, fields in this order
    uint32_t c_iflag;
    uint32_t c_oflag;
    uint32_t c_cflag;
    uint32_t c_lflag;
    uint8_t c_cc[NCCS];
    int32_t c_ispeed;
    int32_t c_ospeed;
};
static_assert(sizeof(termios) == 44 && offsetof(termios, c_cc) == 16 &&
              offsetof(termios, c_ispeed) == 36 && offsetof(termios, c_ospeed) == 40);
