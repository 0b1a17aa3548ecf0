// The line-discipline table: index limits, the free-slot search, name lengths, and the used
// size shrinking past empty slots so that a removed number is refused by the terminal ioctl.
#include "tests/host/support/hosted.h"
#include "tests/host/support/kmem.h"

#include "core/malloc.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "tty/tty.h"

// The disciplines reach the terminal layer, which would reach the device switch: none here.
const char_device_switch* tty_device_switch(dev_t) { return nullptr; }

namespace {

struct ldisc_fixture : ::testing::Test {
    void SetUp() override {
        if (kmem_map == nullptr) kmem_map_init();
        ttyldisc_init();
    }
    void TearDown() override {
        // Back to the two built-in disciplines.
        for (int i = 2; i < linesw_slots; ++i) linesw_table[i] = nullptr;
        linesw_count = 2;
    }
    static linesw make(const char* name) {
        linesw d = termios_disc;
        d.disc_name = name;
        return d;
    }
};

TEST_F(ldisc_fixture, built_in_disciplines) {
    EXPECT_EQ(linesw_count, 2);
    EXPECT_EQ(ttyldisc_lookup("termios"), &termios_disc);
    EXPECT_EQ(ttyldisc_lookup("defunct"), &defunct_disc);
    EXPECT_EQ(defunct_disc.disc_number, 1);
    EXPECT_EQ(defunct_disc.disc_open(0, nullptr), ENODEV);
    EXPECT_EQ(defunct_disc.disc_ioctl(nullptr, 0, nullptr, 0, nullptr), EPASSTHROUGH);
    ttyldisc_init();                         // a second call keeps the table
    EXPECT_EQ(ttyldisc_lookup("termios"), &termios_disc);
}

TEST_F(ldisc_fixture, add_limits) {
    static char name31[32], name32[33];
    memset(name31, 'n', 31);
    memset(name32, 'm', 32);
    linesw at11 = make("eleven"), at10 = make("ten"), any = make("any"), l31 = make(name31),
           l32 = make(name32), dup = make("dup");
    EXPECT_EQ(ttyldisc_add(&at11, 11), -1);
    EXPECT_EQ(ttyldisc_add(&at10, 10), 10);
    EXPECT_EQ(linesw_count, 11);
    EXPECT_EQ(at10.disc_number, 10);
    EXPECT_EQ(ttyldisc_add(&dup, 10), -1) << "slot taken";
    EXPECT_EQ(ttyldisc_add(&any, -1), 19) << "the highest free slot";
    EXPECT_EQ(linesw_count, 20);
    EXPECT_EQ(ttyldisc_add(&l31, 5), 5);
    EXPECT_EQ(ttyldisc_add(&l32, 6), -1);
}

TEST_F(ldisc_fixture, removing_the_highest_shrinks_past_empty_slots) {
    linesw a = make("a"), b = make("b");
    ASSERT_EQ(ttyldisc_add(&a, 4), 4);
    ASSERT_EQ(ttyldisc_add(&b, 9), 9);
    EXPECT_EQ(linesw_count, 10);
    EXPECT_EQ(ttyldisc_remove("b"), &b);
    EXPECT_EQ(linesw_count, 5);
    EXPECT_EQ(ttyldisc_remove("nosuch"), nullptr);
    EXPECT_EQ(ttyldisc_remove("a"), &a);
    EXPECT_EQ(linesw_count, 2);
    EXPECT_EQ(ttyldisc_lookup("a"), nullptr);
}

}  // namespace
