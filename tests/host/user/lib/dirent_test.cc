// Directory records from getdents: well-formed entries are handed out, empty slots and
// whiteouts skipped, and a malformed record (as a damaged or hostile file system could
// return) stops the walk instead of being read past.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ulib_test.h"

namespace {

// Appends one directory record laid out as a 4-byte inode number, 2-byte record length, type byte,
// name-length byte and the name from offset 8. The record length must be at least 8, since the
// header is written whatever its value. A namlen of 0 or more replaces the true length.
void put_entry(std::vector<char>& buf, uint32_t ino, uint16_t reclen, uint8_t type, const char* name,
               int namlen = -1) {
    size_t at = buf.size();
    buf.resize(at + reclen, 0);
    std::memcpy(&buf[at], &ino, 4);
    std::memcpy(&buf[at + 4], &reclen, 2);
    buf[at + 6] = static_cast<char>(type);
    size_t n = std::strlen(name);
    buf[at + 7] = static_cast<char>(namlen >= 0 ? namlen : static_cast<int>(n));
    // A name that does not fit is left out, so nothing is written beyond the record; the zero fill
    // from the resize supplies the terminator.
    if (8 + n <= reclen) std::memcpy(&buf[at + 8], name, n);
}

// Collects the names until the library reports no more, then hands back the final position, which
// tells a clean end (the buffer size) from a stop at a bad record.
std::vector<std::string> walk(const std::vector<char>& buf, int* end_pos) {
    std::vector<std::string> names;
    int pos = 0;
    ulib_dirent e{};
    while (ulib_dirent_next(buf.data(), static_cast<int>(buf.size()), &pos, &e)) {
        EXPECT_EQ(std::strlen(e.d_name), e.d_namlen);
        names.push_back(e.d_name);
    }
    *end_pos = pos;
    return names;
}

TEST(ulib_dirent, entries_empty_slots_and_whiteouts) {
    std::vector<char> buf;
    put_entry(buf, 2, 12, 4, ".");
    put_entry(buf, 2, 12, 4, "..");
    put_entry(buf, 0, 16, 8, "gone");                      // an empty slot
    put_entry(buf, 9, 20, 14, "whiteout");                 // a whiteout
    put_entry(buf, 7, 24, 8, "a-longer-name");
    int end;
    EXPECT_EQ(walk(buf, &end), (std::vector<std::string>{".", "..", "a-longer-name"}));
    EXPECT_EQ(end, static_cast<int>(buf.size()));
}

struct bad_record_case {
    const char* name;
    uint16_t reclen;
    int namlen;
};

// Each buffer holds a good 12-byte record and then 16 raw bytes, 28 in all. A length of 64 would
// end at 76, past the buffer, while 14 stays inside and fails only the multiple-of-4 rule. A
// length of 0 would never move the walk forward.
TEST(ulib_dirent, malformed_records_stop_the_walk) {
    const bad_record_case cases[] = {
        {"record length below 12", 8, 1},
        {"record length not a multiple of 4", 14, 1},
        {"record past the buffer", 64, 1},
        {"name longer than its record", 12, 200},
        {"record length zero", 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<char> buf;
        put_entry(buf, 5, 12, 8, "ok");
        size_t bad_at = buf.size();
        // Built by hand, because put_entry sizes its record from the length under test and a
        // length of 0 would leave no room for the header.
        std::vector<char> rec(16, 0);
        uint32_t ino = 6;
        std::memcpy(&rec[0], &ino, 4);
        std::memcpy(&rec[4], &c.reclen, 2);
        rec[6] = 8;
        rec[7] = static_cast<char>(c.namlen);
        rec[8] = 'x';
        buf.insert(buf.end(), rec.begin(), rec.end());
        int end;
        EXPECT_EQ(walk(buf, &end), (std::vector<std::string>{"ok"})) << c.name;
        EXPECT_EQ(end, static_cast<int>(bad_at)) << c.name;   // stopped at the bad record
    }
}

}  // namespace
