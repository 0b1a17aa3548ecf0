// Floppy-disk requests: the driver's options, the format parameters of the open drive and
// laying down one track.
#pragma once

#include <cstdint>

#include "core/util.h"

// Options.
enum : int {
    FDOPT_NORETRY = 0x1,                   // no retries on errors
    FDOPT_SILENT = 0x2,                    // no messages on errors
};

constexpr int FDFORMAT_VERSION = 19961120;

struct fdformat_parms {                    // ten ints, in this order
    int fdformat_version;                  // FDFORMAT_VERSION
    int nbps;                              // bytes per sector
    int ncyl;
    int nspt;                              // sectors per track
    int ntrk;                              // tracks (heads): 1 or 2
    int stepspercyl;
    int gaplen;
    int fillbyte;
    int xfer_rate;                         // 512000, 307200 or 256000 bit/s
    int interleave;
};
static_assert(size_is<fdformat_parms, 40>());

struct fdformat_cmd {
    int formatcmd_version;                 // FDFORMAT_VERSION
    int head;
    int cylinder;
};
static_assert(size_is<fdformat_cmd, 12>());

enum : uint32_t {
    FDIOCGETOPTS = 0x40046472,             // int
    FDIOCSETOPTS = 0x80046473,             // int
    FDIOCSETFORMAT = 0x80286474,           // fdformat_parms
    FDIOCGETFORMAT = 0x40286475,           // fdformat_parms
    FDIOCFORMAT_TRACK = 0x800c6476,        // fdformat_cmd
};
