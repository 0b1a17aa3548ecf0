// Disk-label requests every disk driver answers.
#pragma once

#include <cstdint>

enum : uint32_t {
    DIOCGDINFO = 0x41946465,               // copy the in-core label out (404 bytes)
    ODIOCGDINFO = 0x41146465,              // the same, eight-partition form (276 bytes)
    DIOCGDEFLABEL = 0x41946472,            // the driver's default label
    ODIOCGDEFLABEL = 0x41146472,
    DIOCWLABEL = 0x8004646d,               // label sector writable (int)
    DIOCKLABEL = 0x80046477,               // keep the label after the last close (int)
    DIOCSDINFO = 0x81946466,               // install a new in-core label
    ODIOCSDINFO = 0x81146466,
    DIOCWDINFO = 0x81946467,               // install and write the label
    ODIOCWDINFO = 0x81146467,
    DIOCSBAD = 0x8200646e,                 // the 512-byte bad-sector table
    DIOCEJECT = 0x80046470,                // eject the medium (int: non-zero forces it)
    ODIOCEJECT = 0x20006470,               // eject, no argument
    DIOCLOCK = 0x80046471,                 // lock (non-zero) or unlock the door (int)
    DIOCGCACHE = 0x40046474,               // the write/read cache bits (int out)
    DIOCSCACHE = 0x80046475,               // set the cache bits (int)
    DIOCCACHESYNC = 0x80046476,            // write the cache back (int: non-zero always)
};
// The eight-partition label form: the label up to its ninth partition entry.
constexpr uint32_t OLD_DISKLABEL_SIZE = 276;
