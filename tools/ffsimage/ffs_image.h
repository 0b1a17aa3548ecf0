// The root-image builder: an FFS file system made from a manifest, byte for byte the same on
// every run (fixed time stamps, inode numbers in manifest order).
//
// Manifest lines (fields separated by blanks, '#' starts a comment, modes in octal):
//   dir     PATH MODE UID GID
//   file    PATH MODE UID GID HOST-FILE      (relative to the manifest's directory)
//   link    PATH EXISTING-PATH               (a hard link; not to a directory)
//   symlink PATH MODE UID GID TARGET
//   chr     PATH MODE UID GID MAJOR MINOR
//   blk     PATH MODE UID GID MAJOR MINOR
//   fifo    PATH MODE UID GID
// ${NAME} in a line is replaced by the value given for NAME. Parents come before children;
// "dir /" sets the root directory's mode and owner.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ffsimage {

enum class entry_kind { dir, file, hardlink, symlink, chr, blk, fifo };

struct entry {
    entry_kind kind;
    std::string path;           // absolute, as written
    uint32_t perm = 0;          // permission bits (set-id and sticky bits included)
    uint32_t uid = 0, gid = 0;
    std::string data;           // file contents, symbolic-link target, or hard-link target path
    uint32_t major = 0, minor = 0;
    int line = 0;               // manifest line, for messages
};

struct options {
    uint32_t image_bytes = 1474560;
    int32_t bsize = 4096;
    int32_t fsize = 512;
    uint32_t min_inodes = 64;   // inodes in all, at least
    uint32_t free_inodes = 64;  // at least this many left free after the manifest's, for the
                                // files made at run time
    int32_t cpg = 0;            // cylinders (of a megabyte) a group; 0: as the size needs
    int32_t time = 1767225600;  // every time stamp (2026-01-01 00:00:00 UTC)
};

// Parses a manifest, reading the host files it names; false with a message on error.
bool parse_manifest(const std::string& text, const std::string& base_dir,
                    const std::map<std::string, std::string>& vars, std::vector<entry>* out,
                    std::string* err);

// Builds the image; false with a message when the entries are inconsistent or do not fit.
bool build_image(const std::vector<entry>& entries, const options& opt,
                 std::vector<uint8_t>* image, std::string* err);

}  // namespace ffsimage
