// A hosted console: output collects in a string, input comes from what the test typed. Like
// a keyboard whose interrupt handler takes the keys unless the console is polled, it keeps
// apart what was printed while polled, so tests can see that a prompt was printed polled.
#include "tests/host/support/hosted.h"

#include "dev/console/cons.h"

namespace {
std::string text;
std::string polled_text;
bool polled;
std::string keys;
size_t key_pos;

int host_getc(dev_t) { return key_pos < keys.size() ? static_cast<unsigned char>(keys[key_pos++]) : 0; }
void host_putc(dev_t, int c) {
    if (c == '\r') return;
    text.push_back(static_cast<char>(c));
    if (polled) polled_text.push_back(static_cast<char>(c));
}
void host_pollc(dev_t, int on) { polled = on != 0; }
}  // namespace

consdev hosted_consdev = {
    .cn_probe = nullptr,
    .cn_init = nullptr,
    .cn_getc = host_getc,
    .cn_putc = host_putc,
    .cn_pollc = host_pollc,
    .cn_bell = nullptr,
    .cn_dev = 0,
    .cn_pri = 1,
};

namespace hosted {
const std::string& console_text() { return text; }
const std::string& console_polled_text() { return polled_text; }
void console_clear() {
    text.clear();
    polled_text.clear();
}
void console_type(const std::string& k) {
    keys = k;
    key_pos = 0;
}
}  // namespace hosted
