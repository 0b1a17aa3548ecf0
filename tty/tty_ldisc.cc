// The line-discipline table: registered disciplines by number and name, and the two this
// system defines, "termios" (0) and "defunct" (1).
//
// Rules:
// - The table is built once at start-up (ttyldisc_init) and changed only from process
//   context.
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/util.h"
#include "tty/tty.h"

// Keeps pointers to line disciplines in a zero-filled array, where a null slot is free and
// linesw_count is one past the highest slot in use. ttyldisc_init must run first, since adding and
// removing panic without a table. Adding fills a slot and writes its index into the discipline,
// while removal and lookup compare names in the slots below linesw_count.
linesw** linesw_table;
int linesw_slots;
int linesw_count;

namespace {

constexpr int LINESW_SLOTS = 20;
constexpr int LINESW_MAX_INDEX = 10;       // the highest index a caller may ask for
constexpr size_t LINESW_NAME_MAX = 31;

}  // namespace

constinit linesw termios_disc = {
    .disc_name = "termios", .disc_number = 0,
    .disc_open = ttyldisc_open, .disc_close = ttyldisc_close,
    .disc_read = ttyldisc_read, .disc_write = ttyldisc_write,
    .disc_ioctl = ttyldisc_ioctl_pass, .disc_receive = ttyinput,
    .disc_start = ttystart, .disc_modem = ttymodem, .disc_poll = ttyldisc_poll,
};

constinit linesw defunct_disc = {
    .disc_name = "defunct", .disc_number = 1,
    .disc_open = enodev, .disc_close = enodev, .disc_read = enodev, .disc_write = enodev,
    .disc_ioctl = ttyldisc_ioctl_pass, .disc_receive = enodev,
    .disc_start = enodev, .disc_modem = ttyldisc_defunct_modem, .disc_poll = enodev,
};

int ttyldisc_ioctl_pass(tty*, uint32_t, void*, int, proc*) { return EPASSTHROUGH; }

void ttyldisc_init() {
    // A second call returns here and keeps the disciplines added since.
    if (linesw_table != nullptr) return;
    linesw_slots = LINESW_SLOTS;
    linesw_table = static_cast<linesw**>(
        malloc(sizeof(linesw*) * LINESW_SLOTS, M_TTYS, M_ZERO));
    linesw_count = 0;
    if (ttyldisc_add(&termios_disc, 0) != 0) panic("ttyldisc_init: termios_disc");
    if (ttyldisc_add(&defunct_disc, 1) != 1) panic("ttyldisc_init: defunct_disc");
}

int ttyldisc_add(linesw* disc, int index) {
    if (strnlen(disc->disc_name, LINESW_NAME_MAX + 1) > LINESW_NAME_MAX || index > LINESW_MAX_INDEX)
        return -1;
    if (linesw_table == nullptr) panic("adding uninitialized linesw");
    if (index == -1) {
        // With -1 the search runs down from slot 19, so an automatic choice may lie above
        // LINESW_MAX_INDEX, which bounds only explicit requests.
        for (index = linesw_slots - 1; index >= 0 && linesw_table[index] != nullptr; --index) {}
        if (index < 0) return -1;
    }
    // Turns away indexes below -1 and taken slots, so a registered discipline is not replaced.
    if (index < 0 || linesw_table[index] != nullptr) return -1;
    linesw_table[index] = disc;
    disc->disc_number = index;
    if (linesw_count < index + 1) linesw_count = index + 1;
    return index;
}

linesw* ttyldisc_remove(const char* name) {
    if (linesw_table == nullptr) panic("removing uninitialized linesw");
    for (int i = 0; i < linesw_count; ++i) {
        linesw* d = linesw_table[i];
        if (d == nullptr || strcmp(d->disc_name, name) != 0) continue;
        linesw_table[i] = nullptr;
        // Only removing the top entry lowers the count, which then skips holes: with 0, 1 and 19
        // in use, removing 19 takes it from 20 to 2.
        if (i == linesw_count - 1)
            while (linesw_count > 0 && linesw_table[linesw_count - 1] == nullptr) --linesw_count;
        return d;
    }
    return nullptr;
}

linesw* ttyldisc_lookup(const char* name) {
    // Before ttyldisc_init the count is 0, so the null table is not touched.
    for (int i = 0; i < linesw_count; ++i)
        if (linesw_table[i] != nullptr && strcmp(linesw_table[i]->disc_name, name) == 0)
            return linesw_table[i];
    return nullptr;
}
