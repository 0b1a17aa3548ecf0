// Root and dump device choice: the default without the ask flag, and the console dialogue
// driven by scripted keyboard input over a device list with one disk and one interface.
#include "tests/host/support/hosted.h"

#include "arch/i386/machdep.h"
#include "core/lib/libkern.h"
#include "core/setroot.h"
#include "core/subr_autoconf.h"
#include "dev/console/cons.h"

namespace {

// Builds a small device list by hand, types a script of answers into the hosted console and runs
// setroot, then compares the console text, root_device and the two device numbers with what is
// wanted. The questions come in a fixed order, root device, dump device, file system, and an empty
// line accepts the default. An answer that is refused repeats its question, so a script needs a
// line for each attempt. Halt and reboot answers leave setroot through an exception that the test
// catches.
device wd0 = {DV_DISK, {}, nullptr, 0, "wd0", nullptr, DVF_ACTIVE};
device ne0 = {DV_IFNET, {}, nullptr, 0, "ne0", nullptr, DVF_ACTIVE};
device mainbus0 = {DV_DULL, {}, nullptr, 0, "mainbus0", nullptr, DVF_ACTIVE};

// One dialogue: typed holds the answers, each ended by a newline, and the rest is the state
// expected when setroot returns.
struct setroot_case {
    const char* name;
    const char* typed;
    const char* last_line;                 // the console's last line
    const char* root;                      // root_device's name
    dev_t rootdev, dumpdev;
};

// The memory disk is the default although it is not on the list built in SetUp.
constexpr const char* MD_PROMPT = "root device (default md0a): ";

class setroot_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The devices are static and get linked anew for each run, so the list is emptied first,
        // dropping the links of the run before.
        device_list.init();
        for (device* d : {&mainbus0, &wd0, &ne0}) device_list.insert_tail(d);
        hosted::console_clear();
        boot_flags = RB_ASKNAME;
        // Starting from NODEV keeps a number chosen by an earlier run from passing as the result
        // of this one.
        root_device_number = dump_device_number = NODEV;
    }
    void TearDown() override { boot_flags = 0; }
    static std::string last_line() {
        std::string t = hosted::console_text();
        if (!t.empty() && t.back() == '\n') t.pop_back();
        // With a single line rfind gives npos, and npos + 1 wraps to 0, so the whole text is
        // taken. "a\nb\n" gives "b\n".
        return t.substr(t.rfind('\n') + 1) + "\n";
    }
};

TEST_F(setroot_fixture, without_the_ask_flag_the_memory_disk_is_root_and_dump) {
    boot_flags = 0;
    setroot(nullptr, 0);
    EXPECT_EQ(hosted::console_text(), "root on md0a dumps on md0b\n");
    EXPECT_EQ(root_device, &md_root_device);
    EXPECT_EQ(md_root_device.dev_class, DV_DISK);
    EXPECT_EQ(md_root_device.dev_parent, nullptr);
    // Partition a is minor 0 and the dump goes to partition b of the same unit, minor 1.
    EXPECT_EQ(root_device_number, dev_make(17, 0));
    EXPECT_EQ(dump_device_number, dev_make(17, 1));
}

// The last argument of disk_dev is the partition, counted from a = 0, so c is 2 and p is 15. A
// bare disk name means partition a for root, a star means b, and the default dump is partition b
// of the root disk. A network root has no device number, so both stay NODEV.
TEST_F(setroot_fixture, dialogue_answers) {
    const setroot_case cases[] = {
        {"defaults", "\n\n\n", "root on md0a dumps on md0b\n", "md0", disk_dev(17, 0, 0),
         disk_dev(17, 0, 1)},
        {"partition c", "md0c\n\n\n", "root on md0c dumps on md0b\n", "md0", disk_dev(17, 0, 2),
         disk_dev(17, 0, 1)},
        {"the last partition stays on its unit", "md0p\n\n\n", "root on md0p dumps on md0b\n",
         "md0", disk_dev(17, 0, 15), disk_dev(17, 0, 1)},
        {"a star picks b", "wd0*\n\n\n", "root on wd0b dumps on wd0b\n", "wd0", disk_dev(0, 0, 1),
         disk_dev(0, 0, 1)},
        {"named dump partition", "wd0\nwd0e\n\n", "root on wd0a dumps on wd0e\n", "wd0",
         disk_dev(0, 0, 0), disk_dev(0, 0, 4)},
        {"no dump device", "\nnone\n\n", "root on md0a\n", "md0", disk_dev(17, 0, 0), NODEV},
        {"network root has no default dump", "ne0\n\n\n", "root on ne0\n", "ne0", NODEV, NODEV},
        {"unknown file system, then generic", "\n\nffs\ngeneric\n", "root on md0a dumps on md0b\n",
         "md0", disk_dev(17, 0, 0), disk_dev(17, 0, 1)},
    };
    for (const auto& c : cases) {
        // The framework calls SetUp once for the whole test; each case needs a clean console and
        // NODEV numbers again.
        SetUp();
        hosted::console_type(c.typed);
        setroot(nullptr, 0);
        EXPECT_EQ(last_line(), c.last_line) << c.name;
        ASSERT_NE(root_device, nullptr) << c.name;
        EXPECT_STREQ(root_device->dev_name, c.root) << c.name;
        EXPECT_EQ(root_device_number, c.rootdev) << c.name;
        EXPECT_EQ(dump_device_number, c.dumpdev) << c.name;
    }
}

// A key that arrives while a prompt is being printed must find the keyboard polled: every
// prompt, and the choices printed after a wrong answer, go out in polled mode, and the
// dialogue leaves polled mode once answered.
TEST_F(setroot_fixture, keys_typed_while_a_prompt_is_printed_are_read) {
    // sd9 and ffs are unknown names and bring out the lists of choices. The dump answer wd0 has no
    // partition letter and becomes wd0b, unlike a root answer, which becomes a.
    hosted::console_type("sd9\nmd0c\nwd0\nffs\n\n");
    setroot(nullptr, 0);
    const std::string& polled = hosted::console_polled_text();
    for (const char* prompt : {MD_PROMPT, "use one of: md0[a-p] wd0[a-p] ne0 halt reboot\n",
                               "dump device (default md0b): ", "file system (default generic): "})
        EXPECT_NE(polled.find(prompt), std::string::npos) << prompt << "\npolled:\n" << polled;
    // Each entry into polled mode must be matched by a leave, also on the paths through a wrong
    // answer.
    EXPECT_EQ(cn_pollc_count, 0);
    EXPECT_EQ(last_line(), "root on md0c dumps on wd0b\n");
}

TEST_F(setroot_fixture, prompts_and_the_lists_of_choices) {
    // An unknown name lists the choices; a device that is neither a disk nor an interface is
    // taken, found wanting after the other questions, and the dialogue starts again; an
    // interface is no dump device.
    hosted::console_type("sd0\nmainbus0\nnone\n\nwd0\nne0\nnone\nffs\n\n");
    setroot(nullptr, 0);
    // The console echoes the answers, so they appear in the text after their prompts. The default
    // dump is the chosen root name plus b, even for mainbus0, and the dump choices offer none but
    // not ne0.
    const std::string want = std::string(MD_PROMPT) + "sd0\n" +
                             "use one of: md0[a-p] wd0[a-p] ne0 halt reboot\n" + MD_PROMPT +
                             "mainbus0\n" + "dump device (default mainbus0b): none\n" +
                             "file system (default generic): \n" +
                             "can't determine root device\n" + MD_PROMPT + "wd0\n" +
                             "dump device (default wd0b): ne0\n" +
                             "use one of: wd0[a-p] none halt reboot\n" +
                             "dump device (default wd0b): none\n" +
                             "file system (default generic): ffs\n" +
                             "use one of: generic halt reboot\n" +
                             "file system (default generic): \n" + "root on wd0a\n";
    EXPECT_EQ(hosted::console_text(), want);
    EXPECT_EQ(dump_device_number, NODEV);
}

// The word is accepted at each of the three questions: empty lines before it step past the root
// and dump questions.
TEST_F(setroot_fixture, halt_and_reboot_answers_end_the_system) {
    struct { const char* typed; int howto; } cases[] = {
        {"halt\n", RB_HALT}, {"reboot\n", RB_AUTOBOOT}, {"\nhalt\n", RB_HALT},
        {"\n\nreboot\n", RB_AUTOBOOT},
    };
    for (auto& c : cases) {
        SetUp();
        hosted::console_type(c.typed);
        // Stays -1 if setroot returns normally, which no case expects. A hosted halt or reboot
        // throws instead, carrying the flags it was asked for.
        int howto = -1;
        try {
            setroot(nullptr, 0);
        } catch (const hosted::panic_exit& e) {
            howto = e.howto;
        }
        EXPECT_EQ(howto, c.howto) << c.typed;
    }
}

// The name must begin with a known driver prefix: w alone is too short and an interface such as
// ne0 has no block major, so both give -1. The reverse lookup gives null for a number without an
// entry, such as 3.
TEST(setroot_names, block_majors_by_prefix) {
    struct { const char* name; int major; } cases[] = {
        {"wd0", 0}, {"raid1", 18}, {"md0", 17}, {"mcd0", 7}, {"fd1", 2}, {"ld3", 19},
        {"ne0", -1}, {"w", -1},
    };
    for (auto& c : cases) EXPECT_EQ(find_block_major(c.name), c.major) << c.name;
    EXPECT_STREQ(find_block_name(4), "sd");
    EXPECT_EQ(find_block_name(3), nullptr);
}

}  // namespace
