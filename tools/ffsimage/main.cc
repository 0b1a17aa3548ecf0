// ffsimage: builds an FFS image from one or more manifests (the entries of each in turn; host
// files are relative to the directory of the manifest that names them).
//
//   ffsimage [-D NAME=VALUE]... [-b BSIZE] [-f FSIZE] [-i INODES] [-c CYLINDERS] [-t SECONDS]
//            [-s BYTES] MANIFEST... OUTPUT
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/ffsimage/ffs_image.h"

namespace {
// Exits with 2 for a bad command line, while main returns 1 when reading, parsing, building or
// writing fails. Because it does not return, the checks in main need no else branch.
[[noreturn]] void usage() {
    std::fputs("usage: ffsimage [-D NAME=VALUE]... [-b bsize] [-f fsize] [-i inodes] [-c cylinders] [-t time] "
               "[-s bytes] manifest... output\n", stderr);
    std::exit(2);
}
}  // namespace

int main(int argc, char** argv) {
    ffsimage::options opt;
    std::map<std::string, std::string> vars;
    int i = 1;
    // Each option takes two arguments, hence the step of 2. A lone "-" ends the options and counts
    // as a file name.
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i += 2) {
        if (i + 1 >= argc) usage();
        // -s and -t accept C-style prefixes (base 0), so "-s 0x168000" means 1474560; the other
        // numbers are decimal.
        std::string flag = argv[i], val = argv[i + 1];
        if (flag == "-D") {
            // Splits at the first '=', so "A=b=c" sets A to "b=c". An empty value is accepted, and
            // a repeated name keeps its last value.
            size_t eq = val.find('=');
            if (eq == std::string::npos) usage();
            vars[val.substr(0, eq)] = val.substr(eq + 1);
        } else if (flag == "-b") opt.bsize = std::atoi(val.c_str());
        else if (flag == "-f") opt.fsize = std::atoi(val.c_str());
        else if (flag == "-i") opt.min_inodes = static_cast<uint32_t>(std::atoi(val.c_str()));
        else if (flag == "-c") opt.cpg = std::atoi(val.c_str());
        else if (flag == "-t") opt.time = static_cast<int32_t>(std::strtol(val.c_str(), nullptr, 0));
        else if (flag == "-s") opt.image_bytes = static_cast<uint32_t>(std::strtoul(val.c_str(), nullptr, 0));
        else usage();
    }
    if (argc - i < 2) usage();
    std::string output = argv[argc - 1];
    std::vector<ffsimage::entry> entries;
    std::string err, manifest;
    for (; i < argc - 1; ++i) {
        manifest = argv[i];
        std::ifstream in(manifest);
        if (!in) {
            std::fprintf(stderr, "ffsimage: cannot read %s\n", manifest.c_str());
            return 1;
        }
        std::ostringstream text;
        text << in.rdbuf();
        // "conf/root.txt" gives "conf"; a bare "root.txt" gives ".".
        std::string base = manifest.find('/') == std::string::npos ? "." : manifest.substr(0, manifest.rfind('/'));
        std::vector<ffsimage::entry> more;
        if (!ffsimage::parse_manifest(text.str(), base, vars, &more, &err)) {
            std::fprintf(stderr, "ffsimage: %s: %s\n", manifest.c_str(), err.c_str());
            return 1;
        }
        // Command-line order is kept, so a manifest that adds to another's directories must come
        // after it.
        entries.insert(entries.end(), more.begin(), more.end());
    }
    std::vector<uint8_t> image;
    if (!ffsimage::build_image(entries, opt, &image, &err)) {
        std::fprintf(stderr, "ffsimage: %s: %s\n", manifest.c_str(), err.c_str());
        return 1;
    }
    // Opened only once the image is complete, so a failed parse or build leaves an existing output
    // file as it was.
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    // A failed open sets the stream's fail state too, so this test also covers it.
    if (!out) {
        std::fprintf(stderr, "ffsimage: cannot write %s\n", output.c_str());
        return 1;
    }
    return 0;
}
