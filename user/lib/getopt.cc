// getopt: single-letter options, clustered ("-ab"), with arguments attached ("-ofile") or
// following ("-o file"); "--" ends the options; ':' first in the option string makes a
// missing argument return ':' quietly.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

char* optarg;
int optind = 1, opterr = 1, optopt, optreset;

namespace {
// Starts at 1 to skip the '-'; being back at 1 means a new word begins.
int optpos = 1;                            // next letter within argv[optind]
}

int getopt(int argc, char* const argv[], const char* optstring) {
    if (optreset) {
        optreset = 0;
        optpos = 1;
    }
    optarg = nullptr;
    if (optind >= argc || argv[optind] == nullptr) return -1;
    const char* arg = argv[optind];
    if (optpos == 1) {
        // An operand or a lone "-" ends the options with optind still on it, while "--" is stepped
        // over.
        if (arg[0] != '-' || arg[1] == '\0') return -1;
        if (arg[1] == '-' && arg[2] == '\0') {
            ++optind;
            return -1;
        }
    }
    bool quiet = optstring[0] == ':';
    int c = static_cast<unsigned char>(arg[optpos++]);
    // ':' is a marker in optstring, so it is refused as an option letter.
    const char* found = c == ':' ? nullptr : strchr(optstring, c);
    bool last = arg[optpos] == '\0';
    if (found == nullptr) {
        optopt = c;
        if (last) {
            ++optind;
            optpos = 1;
        }
        if (opterr && !quiet) fprintf(stderr, "%s: unknown option -- %c\n", argv[0], c);
        return '?';
    }
    // "-ofile" sets optarg to "file" and moves optind by 1; "-o file" takes the next word and
    // moves it by 2.
    if (found[1] == ':') {
        if (!last) {
            optarg = const_cast<char*>(arg + optpos);
            ++optind;
        } else if (optind + 1 < argc) {
            optarg = argv[optind + 1];
            optind += 2;
        } else {
            optopt = c;
            ++optind;
            optpos = 1;
            if (quiet) return ':';
            if (opterr) fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
            return '?';
        }
        optpos = 1;
        return c;
    }
    // Within a cluster optind waits for the last letter: "-ab" returns 'a' with optpos 2, then
    // 'b', and then moves to the next word.
    if (last) {
        ++optind;
        optpos = 1;
    }
    return c;
}
