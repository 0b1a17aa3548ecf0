// The rescue program's entry: picks the tool by the name it was run as ("rescue NAME ARGS"
// runs NAME too).
#include "rescue.h"

#include <errno.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

namespace {
// "test" and "[" share one function. The table also supplies the list of programs printed for an
// unknown name.
constexpr rescue_tool tools[] = {
    {"init", init_main}, {"sh", sh_main}, {"ls", ls_main}, {"cat", cat_main}, {"cp", cp_main},
    {"mv", mv_main}, {"rm", rm_main}, {"mkdir", mkdir_main}, {"ln", ln_main},
    {"echo", echo_main}, {"dd", dd_main}, {"disklabel", disklabel_main}, {"newfs", newfs_main}, {"fsck", fsck_main}, {"ftp", ftp_main},
    {"ifconfig", ifconfig_main}, {"route", route_main}, {"ping", ping_main}, {"capture", capture_main},
    {"mount", mount_main}, {"umount", umount_main},
    {"sync", sync_main}, {"reboot", reboot_main}, {"halt", halt_main},
    {"sysctl", sysctl_main}, {"ps", ps_main}, {"dmesg", dmesg_main}, {"test", test_main}, {"[", test_main},
    {"true", true_main}, {"false", false_main},
};
}

// The match is exact and case matters; the result points into the static table, or is null for an
// unknown name.
const rescue_tool* rescue_find(const char* name) {
    for (const rescue_tool& t : tools)
        if (strcmp(t.name, name) == 0) return &t;
    return nullptr;
}

int main(int argc, char** argv, char**) {
    if (argc < 1) return 1;
    const char* name = rescue_basename(argv[0]);
    // A login shell is started as "-sh".
    if (name[0] == '-') ++name;
    // Shifting the arguments lets a tool see itself as argv[0]: "rescue ls -l" arrives in ls_main
    // as "ls -l" with argc 2. Plain "rescue" is not shifted, finds no entry and gets the list of
    // programs.
    if (strcmp(name, "rescue") == 0 && argc > 1) {
        --argc;
        ++argv;
        name = rescue_basename(argv[0]);
    }
    const rescue_tool* t = rescue_find(name);
    if (t == nullptr) {
        fprintf(stderr, "rescue: %s: unknown program; programs:", name);
        for (const rescue_tool& u : tools) fprintf(stderr, " %s", u.name);
        fprintf(stderr, "\n");
        return 1;
    }
    // Only name was moved past the dash, so sh_main still receives "-sh" in argv[0].
    return t->main(argc, argv);
}
