// getopt: clustered options, attached and separate arguments, "--", unknown options and
// missing arguments (with and without a leading ':').
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ulib_test.h"

namespace {

// Describes one command line and the trace that parsing it should leave. The arguments exclude the
// program name, which run puts at index 0, so an expected index of 2 means that one argument was
// used up. The table test compares both the trace and the final index.
struct getopt_case {
    const char* name;
    std::vector<const char*> args;
    const char* optstring;
    const char* want;                      // the returned letters, "c=arg" for arguments
    int want_optind;
};

std::string run(const getopt_case& c) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("prog"));
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    // The parser keeps its position in globals between calls, so each case must rewind it and drop
    // any half-read cluster left by the case before. Clearing ulib_opterr keeps error messages off
    // the output.
    ulib_optind = 1;
    ulib_optreset = 1;
    ulib_opterr = 0;
    std::string out;
    int ch;
    while ((ch = ulib_getopt(static_cast<int>(argv.size() - 1), argv.data(), c.optstring)) != -1) {
        if (!out.empty()) out += ' ';
        out += static_cast<char>(ch);
        // For an error the returned character is only the marker, and the offending letter is in
        // ulib_optopt: -z gives ?z.
        if (ch == '?' || ch == ':') out += static_cast<char>(ulib_optopt);
        // A flag must leave ulib_optarg null, or a stale argument would show up in the trace.
        if (ulib_optarg != nullptr) out += std::string("=") + ulib_optarg;
    }
    return out;
}

TEST(ulib_getopt, table) {
    const getopt_case cases[] = {
        {"clustered flags", {"-ab", "file"}, "ab", "a b", 2},
        {"attached argument", {"-ofile", "x"}, "o:", "o=file", 2},
        {"separate argument", {"-o", "file", "x"}, "o:", "o=file", 3},
        {"flag then argument in a cluster", {"-vofile"}, "vo:", "v o=file", 2},
        {"double dash ends options", {"-a", "--", "-b"}, "ab", "a", 3},
        {"lone dash is an operand", {"-", "-a"}, "a", "", 1},
        {"first operand ends options", {"x", "-a"}, "a", "", 1},
        {"unknown option", {"-z", "-a"}, "a", "?z a", 3},
        {"missing argument", {"-o"}, "o:", "?o", 2},
        {"missing argument, quiet", {"-o"}, ":o:", ":o", 2},
        {"argument that looks like an option", {"-o", "-a"}, "ao:", "o=-a", 3},
        {"colon is never an option", {"-:"}, "a:", "?:", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c), c.want) << c.name;
        EXPECT_EQ(ulib_optind, c.want_optind) << c.name;
    }
}

}  // namespace
