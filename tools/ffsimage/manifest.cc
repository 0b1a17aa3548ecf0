// Manifest parsing for the image builder.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tools/ffsimage/ffs_image.h"

namespace ffsimage {
namespace {

// Turns a text manifest into image entries, loading regular files' contents from the host on the
// way. A line is cut at '#', has its ${name} references replaced, is split on white space and is
// then checked by the kind its first word names. The helpers return false on bad input; the parser
// adds the line number and stops at the first error. Entries parsed before that stay in the output
// vector, which is appended to and not cleared.
bool read_host_file(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// One pass without rescanning: a ${ inside a variable's value is copied as plain text, and so is a
// '$' not followed by '{'.
bool expand(const std::string& line, const std::map<std::string, std::string>& vars,
            std::string* out, std::string* err) {
    out->clear();
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '$' && i + 1 < line.size() && line[i + 1] == '{') {
            size_t end = line.find('}', i);
            if (end == std::string::npos) { *err = "unterminated ${"; return false; }
            std::string name = line.substr(i + 2, end - i - 2);
            auto it = vars.find(name);
            if (it == vars.end()) { *err = "undefined variable " + name; return false; }
            *out += it->second;
            // Moves onto the '}' and lets the loop step past it. In "a${x}b", i is 1 and end is 4,
            // so copying resumes at 5 with 'b'.
            i = end;
        } else {
            *out += line[i];
        }
    }
    return true;
}

bool number(const std::string& s, int base, uint32_t* v) {
    // strtoul gives 0 for an empty string with end at the terminator, which the test below would
    // accept as a valid zero.
    if (s.empty()) return false;
    char* end = nullptr;
    unsigned long n = std::strtoul(s.c_str(), &end, base);
    if (*end != '\0' || n > 0xffffffffUL) return false;
    *v = static_cast<uint32_t>(n);
    return true;
}

}  // namespace

bool parse_manifest(const std::string& text, const std::string& base_dir,
                    const std::map<std::string, std::string>& vars, std::vector<entry>* out,
                    std::string* err) {
    std::istringstream lines(text);
    std::string raw;
    int lineno = 0;
    auto fail = [&](const std::string& why) {
        *err = "line " + std::to_string(lineno) + ": " + why;
        return false;
    };
    while (std::getline(lines, raw)) {
        ++lineno;
        size_t hash = raw.find('#');
        // The cut comes before expansion, so a '#' inside a variable's value survives.
        if (hash != std::string::npos) raw.resize(hash);
        std::string line;
        std::string why;
        if (!expand(raw, vars, &line, &why)) return fail(why);
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        if (f.empty()) continue;

        entry e;
        e.line = lineno;
        const std::string& kind = f[0];
        // Counts the kind word too, so a link line has 3 words but the message says 2 fields.
        size_t want;
        if (kind == "dir") { e.kind = entry_kind::dir; want = 5; }
        else if (kind == "file") { e.kind = entry_kind::file; want = 6; }
        else if (kind == "link") { e.kind = entry_kind::hardlink; want = 3; }
        else if (kind == "symlink") { e.kind = entry_kind::symlink; want = 6; }
        else if (kind == "chr") { e.kind = entry_kind::chr; want = 7; }
        else if (kind == "blk") { e.kind = entry_kind::blk; want = 7; }
        else if (kind == "fifo") { e.kind = entry_kind::fifo; want = 5; }
        else return fail("unknown entry type " + kind);
        if (f.size() != want) return fail(kind + " takes " + std::to_string(want - 1) + " fields");
        e.path = f[1];
        if (e.path.empty() || e.path[0] != '/') return fail("path must be absolute: " + e.path);
        if (e.kind == entry_kind::hardlink) {
            e.data = f[2];
        } else {
            if (!number(f[2], 8, &e.perm) || e.perm > 07777) return fail("bad mode " + f[2]);
            if (!number(f[3], 10, &e.uid)) return fail("bad owner " + f[3]);
            if (!number(f[4], 10, &e.gid)) return fail("bad group " + f[4]);
        }
        if (e.kind == entry_kind::file) {
            std::string host = f[5][0] == '/' ? f[5] : base_dir + "/" + f[5];
            if (!read_host_file(host, &e.data)) return fail("cannot read " + host);
        } else if (e.kind == entry_kind::symlink) {
            e.data = f[5];
        } else if (e.kind == entry_kind::chr || e.kind == entry_kind::blk) {
            // Base 0 takes decimal, hex and octal: 0x10 is 16, 010 is 8.
            if (!number(f[5], 0, &e.major) || e.major > 0xfff) return fail("bad major " + f[5]);
            if (!number(f[6], 0, &e.minor) || e.minor > 0xfffff) return fail("bad minor " + f[6]);
        }
        out->push_back(std::move(e));
    }
    return true;
}

}  // namespace ffsimage
