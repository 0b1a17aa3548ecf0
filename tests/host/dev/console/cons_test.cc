#include "tests/host/support/hosted.h"

#include "dev/console/cons.h"

namespace {

std::vector<int> pollc_calls;
void recording_pollc(dev_t, int on) { pollc_calls.push_back(on); }

// Swaps in the hosted console with a recording polled-mode hook for one test.
struct cons_fixture {
    consdev* saved = cn_tab;
    consdev dev = *cn_tab;
    cons_fixture() {
        dev.cn_pollc = recording_pollc;
        cn_tab = &dev;
        pollc_calls.clear();
        hosted::console_clear();
    }
    ~cons_fixture() { cn_tab = saved; }
};

TEST(cons, nested_pollc_reaches_the_driver_once_each_way) {
    cons_fixture f;
    cnpollc(1);
    cnpollc(1);
    cnpollc(0);
    cnpollc(0);
    EXPECT_EQ(pollc_calls, (std::vector<int>{1, 0}));
    EXPECT_EQ(cn_pollc_count, 0);
}

TEST(cons, cngetsn_line_editing) {
    struct line_case {
        const char* name;
        const char* keys;
        int size;
        const char* want_line;
        const char* want_echo;
    };
    const line_case cases[] = {
        {"size 4 keeps three and rings for the fourth", "abcd\r", 4, "abc", "abc\a\n"},
        {"erase on an empty line prints nothing", "\bx\r", 10, "x", "x\n"},
        {"erase with #, DEL and backspace", "ab#c\x7f" "d\r", 10, "ad", "ab\b \bc\b \bd\n"},
        {"kill with @ and ^U", "ab@cd\x15" "e\n", 10, "e", "ab\ncd\ne\n"},
        {"control characters ring the bell", "a\x01" "b\r", 10, "ab", "a\ab\n"},
    };
    for (const auto& c : cases) {
        cons_fixture f;
        hosted::console_type(c.keys);
        char buf[16];
        int n = cngetsn(buf, c.size);
        EXPECT_STREQ(buf, c.want_line) << c.name;
        EXPECT_EQ(n, static_cast<int>(std::string(c.want_line).size())) << c.name;
        EXPECT_EQ(hosted::console_text(), c.want_echo) << c.name;
        EXPECT_EQ(pollc_calls, (std::vector<int>{1, 0})) << c.name;
    }
}

TEST(cons, cnputc_adds_carriage_return_and_skips_nul) {
    cons_fixture f;
    std::vector<int> out;
    static std::vector<int>* sink;
    sink = &out;
    f.dev.cn_putc = [](dev_t, int c) { sink->push_back(c); };
    cnputc('a');
    cnputc(0);
    cnputc('\n');
    EXPECT_EQ(out, (std::vector<int>{'a', '\n', '\r'}));
    consdev* saved = cn_tab;
    cn_tab = nullptr;
    cnputc('x');                   // no console: nothing happens
    EXPECT_EQ(cngetc(), 0);
    cn_tab = saved;
}

}  // namespace
