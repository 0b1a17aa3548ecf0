// Byte scans of the file system's bitmap code and the terminal output path.
//
// Both return the number of bytes from the first byte that stops the scan to the end of the
// range, 0 when no byte stops it.
#include "core/lib/libkern.h"

int bytes_skip_equal(int value, int size, const uint8_t* addr) {
    uint8_t v = static_cast<uint8_t>(value);
    int i = 0;
    while (i < size && addr[i] == v) ++i;
    return size > i ? size - i : 0;
}

int bytes_scan_table(int size, const uint8_t* addr, const uint8_t* table, int mask) {
    uint8_t m = static_cast<uint8_t>(mask);
    int i = 0;
    while (i < size && (table[addr[i]] & m) == 0) ++i;
    return size > i ? size - i : 0;
}
