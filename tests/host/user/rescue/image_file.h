// A disk image in a temporary file for the disk tools' tests: made filled with one byte,
// read back whole, patched at an offset, removed at the end.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

struct image_file {
    std::string path;
    explicit image_file(size_t bytes, uint8_t fill = 0) {
        char t[] = "/tmp/disk_image.XXXXXX";
        int fd = mkstemp(t);
        path = t;
        std::vector<uint8_t> data(bytes, fill);
        EXPECT_EQ(write(fd, data.data(), bytes), static_cast<ssize_t>(bytes));
        close(fd);
    }
    ~image_file() { unlink(path.c_str()); }
    image_file(const image_file&) = delete;
    image_file& operator=(const image_file&) = delete;
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b;
        int fd = open(path.c_str(), O_RDONLY);
        uint8_t buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) b.insert(b.end(), buf, buf + n);
        close(fd);
        return b;
    }
    void put(size_t off, const void* data, size_t n) const {
        int fd = open(path.c_str(), O_WRONLY);
        EXPECT_EQ(pwrite(fd, data, n, static_cast<off_t>(off)), static_cast<ssize_t>(n));
        close(fd);
    }
};
