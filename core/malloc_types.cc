// The memory-type name table.
#include "core/malloc_types.h"

// Maps a memory-type number to a printable name, one array slot per number. The number is the
// position and nothing else ties the two together, so a name added or dropped in the middle would
// shift every later one onto the wrong type. Slots 79 to 81 and the closing slot hold null instead
// of a string, so code that prints a name has to test the pointer first. The table plays no part
// in allocation: malloc and free in core/malloc.cc leave their type argument unnamed and choose a
// bucket by size or address alone.
const char* const malloc_type_names[M_LAST + 1] = {
    "free",             // 0
    "mbuf",             // 1
    "devbuf",           // 2
    "socket",           // 3
    "pcb",              // 4
    "routetbl",         // 5
    "hosttbl",          // 6
    "fragtbl",          // 7
    "zombie",           // 8
    "ifaddr",           // 9
    "soopts",           // 10
    "soname",           // 11
    "namei",            // 12
    "gprof",            // 13
    "ioctlops",         // 14
    "mapmem",           // 15
    "cred",             // 16
    "pgrp",             // 17
    "session",          // 18
    "iov",              // 19
    "mount",            // 20
    "fhandle",          // 21
    "NFS req",          // 22
    "NFS mount",        // 23
    "NFS node",         // 24
    "vnodes",           // 25
    "namecache",        // 26
    "UFS quota",        // 27
    "UFS mount",        // 28
    "shm",              // 29
    "VM map",           // 30
    "VM mapent",        // 31
    "VM object",        // 32
    "VM objhash",       // 33
    "VM pmap",          // 34
    "VM pvmap",         // 35
    "VM pager",         // 36
    "VM pgdata",        // 37
    "file",             // 38
    "file desc",        // 39
    "lockf",            // 40
    "proc",             // 41
    "subproc",          // 42
    "LFS segment",      // 43
    "LFS node",         // 44
    "FFS node",         // 45
    "MFS node",         // 46
    "NQNFS Lease",      // 47
    "NQNFS Host",       // 48
    "Export Host",      // 49
    "NFS srvsock",      // 50
    "NFS uid",          // 51
    "NFS daemon",       // 52
    "ip_moptions",      // 53
    "in_multi",         // 54
    "ether_multi",      // 55
    "mrt",              // 56
    "ISOFS mount",      // 57
    "ISOFS node",       // 58
    "MSDOSFS mount",    // 59
    "MSDOSFS fat",      // 60
    "MSDOSFS node",     // 61
    "ttys",             // 62
    "exec",             // 63
    "miscfs mount",     // 64
    "miscfs node",      // 65
    "adosfs mount",     // 66
    "adosfs node",      // 67
    "adosfs anode",     // 68
    "IP queue ent",     // 69
    "afs",              // 70
    "adosfs bitmap",    // 71
    "NFS srvdesc",      // 72
    "NFS diroff",       // 73
    "NFS bigfh",        // 74
    "EXT2FS node",      // 75
    "VM swap",          // 76
    "VM page",          // 77
    "VM page bucket",   // 78
    nullptr,            // 79
    nullptr,            // 80
    nullptr,            // 81
    "UVM amap",         // 82
    "UVM aobj",         // 83
    "temp",             // 84
    "DMA map",          // 85
    "IP flow",          // 86
    "USB",              // 87
    "USB device",       // 88
    "Pool",             // 89
    "coda",             // 90
    "filecore mount",   // 91
    "filecore node",    // 92
    "RAIDframe",        // 93
    "USB HC",           // 94
    "key mgmt",         // 95
    "ip6_options",      // 96
    "NDP",              // 97
    "NTFS",             // 98
    "pagedep",          // 99
    "inodedep",         // 100
    "newblk",           // 101
    "bmsafemap",        // 102
    "allocdirect",      // 103
    "indirdep",         // 104
    "allocindir",       // 105
    "freefrag",         // 106
    "freeblks",         // 107
    "freefile",         // 108
    "diradd",           // 109
    "mkdir",            // 110
    "dirrem",           // 111
    "ip6rr",            // 112
    "rp_addr",          // 113
    "softintr",         // 114
    "emuldata",         // 115
    "1394ctl",          // 116
    "1394data",         // 117
    "pipe",             // 118
    "AGP",              // 119
    "prop",             // 120
    "newdirblk",        // 121
    "smbiod",           // 122
    "smbconn",          // 123
    "smbrq",            // 124
    "smbdata",          // 125
    "smbstr",           // 126
    "smbtemp",          // 127
    "iconv",            // 128
    "smbnode",          // 129
    "smbnodename",      // 130
    "smbfsdata",        // 131
    "smbfshash",        // 132
    "sa",               // 133
    nullptr,
};
