// Root and dump device selection; see setroot.h.
//
// Rules:
// - Process context during start-up, one caller at a time; the dialogue sleeps only in the
//   polled console read.
#include "core/setroot.h"

#include "arch/i386/machdep.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/subr_autoconf.h"
#include "dev/console/cons.h"

// Settles which device holds the root and which takes crash dumps, leaving the answers in globals.
// setroot first fills in the memory disk's record, which parsedisk compares names against, so it
// has to run before a name is parsed. Without the ask flag the memory disk is taken; with it, each
// typed line goes through ask_disk to parsedisk, which finds the device record and builds the
// device number from the major table. A device of an unusable class sends setroot round again with
// the dialogue forced on.
dev_t dump_device_number = NODEV;
device md_root_device;
int (*root_mount_routine)();

namespace {

struct block_name {
    const char* name;
    int major;
};
// Names are matched as prefixes, first hit wins. No entry is a prefix of another ("mcd0" starts
// with neither "md" nor "cd"), so the order is free; a new entry must keep that true.
constexpr block_name dev_name2blk[] = {
    {"ld", 19}, {"raid", 18}, {"md", 17}, {"cd", 6}, {"sd", 4},
    {"wd", 0},  {"mcd", 7},   {"fd", 2},  {"ed", 20},
};

constexpr int LINE_SIZE = 128;
// Letters a to p give partitions 0 to 15, the range the four partition bits of disk_dev can hold.
constexpr int PART_MAX = 'p';

void md_root_build() {
    memset(&md_root_device, 0, sizeof md_root_device);
    md_root_device.dev_class = DV_DISK;
    md_root_device.dev_unit = 0;
    snprintf(md_root_device.dev_name, sizeof md_root_device.dev_name, "md%d", 0);
}

// The length must match too, so "hal" or "halted" is not taken for "halt".
bool line_is(const char* line, int len, const char* word) {
    return len == static_cast<int>(strlen(word)) && strncmp(line, word, len) == 0;
}

// The device number of a disk record's partition.
dev_t disk_number(device* dv, int part) {
    int major = find_block_major(dv->dev_name);
    // A disk whose driver has no row in dev_name2blk cannot be given a number; -1 must not reach
    // disk_dev, which would cast it to a huge major.
    if (major < 0) panic("parsedisk");
    return disk_dev(major, dv->dev_unit, part);
}

// The file-system dialogue. No file system registers a root-mount routine yet, so the
// choices are the generic mount and the halt and reboot answers.
void ask_file_system() {
    char line[LINE_SIZE];
    for (;;) {
        printf("file system (default %s): ", "generic");
        int len = cngetsn(line, sizeof line);
        // An empty line keeps root_mount_routine as it was.
        if (len == 0) return;
        if (line_is(line, len, "halt")) cpu_reboot(RB_HALT, nullptr);
        if (line_is(line, len, "reboot")) cpu_reboot(RB_AUTOBOOT, nullptr);
        if (line_is(line, len, "generic")) {
            root_mount_routine = nullptr;
            return;
        }
        printf("use one of: generic");
        printf(" halt reboot\n");
    }
}

}  // namespace

// Takes a full unit name: "sd0" matches "sd" and gives 4. Returns -1 when no prefix fits.
int find_block_major(const char* name) {
    for (const block_name& b : dev_name2blk)
        if (strncmp(name, b.name, strlen(b.name)) == 0) return b.major;
    return -1;
}

const char* find_block_name(int major) {
    for (const block_name& b : dev_name2blk)
        if (b.major == major) return b.name;
    return nullptr;
}

device* find_device(const char* name) {
    for (device* dv = device_list.first; dv != nullptr; dv = device_list_head::next(dv))
        if (strcmp(dv->dev_name, name) == 0) return dv;
    return nullptr;
}

// Example: "sd0b" gives partition 1, is looked up as "sd0", and yields major 4, minor 1 for unit
// 0. The string must be writable, as the letter is cut off for the lookup and put back before
// returning. When no device is found, *devp is left untouched.
device* parsedisk(char* str, int len, int defpart, dev_t* devp) {
    if (len <= 0) return nullptr;
    if (line_is(str, len, "halt")) cpu_reboot(RB_HALT, nullptr);
    if (line_is(str, len, "reboot")) cpu_reboot(RB_AUTOBOOT, nullptr);

    int part = defpart;
    char* cp = str + len - 1;
    char saved = *cp;
    if (saved >= 'a' && saved <= PART_MAX) {
        part = saved - 'a';
        *cp = '\0';
    }
    // The memory disk's record is static and not linked into device_list here, so it is compared
    // separately.
    device* dv = strcmp(str, md_root_device.dev_name) == 0 ? &md_root_device : find_device(str);
    if (dv != nullptr) {
        if (dv->dev_class == DV_DISK) *devp = disk_number(dv, part);
        else if (dv->dev_class == DV_IFNET) *devp = NODEV;
    }
    *cp = saved;
    return dv;
}

namespace {
void print_choices(bool isdump) {
    printf("use one of:");
    if (!isdump) printf(" %s[a-%c]", md_root_device.dev_name, PART_MAX);
    for (device* d = device_list.first; d != nullptr; d = device_list_head::next(d)) {
        if (d->dev_class == DV_DISK) printf(" %s[a-%c]", d->dev_name, PART_MAX);
        if (!isdump && d->dev_class == DV_IFNET) printf(" %s", d->dev_name);
    }
    if (isdump) printf(" none");
    printf(" halt reboot\n");
}
}  // namespace

// A null result tells the caller to prompt again.
device* ask_disk(char* str, int len, int defpart, dev_t* devp, bool isdump) {
    device* dv = parsedisk(str, len, defpart, devp);
    if (dv == nullptr) print_choices(isdump);
    return dv;
}

void setroot(device*, int) {
    md_root_build();
    char line[LINE_SIZE];
    for (;;) {
        device* rootdv = nullptr;
        device* dumpdv = nullptr;
        dev_t rootdev = NODEV, dumpdev = NODEV;
        bool dialogue = (boot_flags & RB_ASKNAME) != 0;
        if (!dialogue) {
            rootdv = &md_root_device;
            rootdev = disk_number(rootdv, 0);
        } else {
            // The keyboard is polled from before the first prompt to the last answer: a key
            // that arrives while a prompt is being printed would otherwise go to the
            // interrupt handler, which has no reader yet, and be lost.
            cnpollc(1);
            while (rootdv == nullptr) {
                printf("root device");
                printf(" (default %s", md_root_device.dev_name);
                printf("%c", 'a');
                printf(")");
                printf(": ");
                int len = cngetsn(line, sizeof line);
                if (len == 0) {
                    rootdv = &md_root_device;
                    rootdev = disk_number(rootdv, 0);
                    break;
                }
                if (line[len - 1] == '*') {
                    // A trailing '*' changes the default partition from a to b; an explicit letter
                    // still wins, so "sd0a*" is partition 0. A lone '*' leaves length 0, which
                    // parsedisk rejects before it reads the last character.
                    line[--len] = '\0';
                    rootdv = ask_disk(line, len, 1, &rootdev, false);
                }
                if (rootdv == nullptr) rootdv = ask_disk(line, len, 0, &rootdev, false);
            }

            device* defdump = rootdv->dev_class == DV_IFNET ? nullptr : rootdv;
            for (;;) {
                printf("dump device");
                if (defdump != nullptr) printf(" (default %sb)", defdump->dev_name);
                printf(": ");
                int len = cngetsn(line, sizeof line);
                if (len == 0) {
                    if (defdump != nullptr) {
                        dumpdv = defdump;
                        // Partition b of the root's own unit: root sd1a has minor 8, so the dump
                        // gets minor 9.
                        dumpdev = disk_dev(static_cast<int>(dev_major(rootdev)), rootdv->dev_unit, 1);
                    }
                    break;
                }
                if (line_is(line, len, "none")) break;
                if ((dumpdv = ask_disk(line, len, 1, &dumpdev, true)) == nullptr) continue;
                // Only a disk takes a dump: an interface has no partition to write to.
                if (dumpdv->dev_class == DV_DISK) break;
                // Cleared so that a later "none" or empty answer does not leave the loop with the
                // interface still chosen.
                dumpdv = nullptr;
                print_choices(true);
            }
            root_device_number = rootdev;
            dump_device_number = dumpdv != nullptr ? dumpdev : NODEV;
            ask_file_system();
            cnpollc(0);
        }

        root_device = rootdv;
        if (rootdv->dev_class == DV_DISK) {
            printf("root on %s%c", rootdv->dev_name, 'a' + disk_partition(rootdev));
        } else if (rootdv->dev_class == DV_IFNET) {
            printf("root on %s", rootdv->dev_name);
        } else {
            printf("can't determine root device\n");
            // Forces the next pass into the dialogue, since repeating without it could not ask for
            // another device.
            boot_flags |= RB_ASKNAME;
            continue;
        }
        root_device_number = rootdev;

        // The dialogue has already settled the dump device, possibly as none, so the default
        // applies only when nobody was asked.
        if (!dialogue && rootdv->dev_class != DV_IFNET) {
            dumpdv = rootdv;
            dumpdev = disk_dev(static_cast<int>(dev_major(rootdev)), rootdv->dev_unit, 1);
        }
        if (dumpdv != nullptr) {
            dump_device_number = dumpdev;
            printf(" dumps on %s%c\n", dumpdv->dev_name, 'a' + disk_partition(dumpdev));
        } else {
            dump_device_number = NODEV;
            printf("\n");
        }
        return;
    }
}
