// Interface media: matching, selection through the set-media ioctl with the driver's change
// hook, the get-media ioctl's list copy, instance removal and the line-speed table.
#include "tests/host/support/hosted.h"

#include "tests/host/support/kmem.h"

#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "net/if_media.h"

namespace {
constexpr uint32_t UBASE = 0x20000;
constexpr uint32_t FDX = 0x00100000;   // a driver's full-duplex option bit
// E_AUTO asks for automatic selection; the other two words name fixed media. The tests add FDX to
// tell entries apart by option alone.
constexpr uint32_t E_AUTO = IFM_ETHER | IFM_AUTO, E_10T = IFM_ETHER | 3, E_100TX = IFM_ETHER | 6;

int change_calls;
int change_result;
// Counts its calls, so a test can tell a selection that reached the driver from one settled in the
// media layer.
int change(ifnet*) {
    ++change_calls;
    return change_result;
}
// Reports fixed values, so the active medium cannot be confused with the current selection in a
// get-media result.
void status(ifnet*, ifmediareq* req) {
    req->ifm_status = 0x3;
    req->ifm_active = static_cast<int32_t>(E_100TX | FDX);
}

class if_media_fixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The kernel map is global to the test program and may already exist, so it is made just
        // once.
        if (kmem_map == nullptr) kmem_map_init();
    }
    void SetUp() override {
        change_calls = 0;
        change_result = 0;
        // The mask of 0 means no bit is ignored when a requested word is matched.
        ifmedia_init(&ifm, 0, change, status);
        // The data value is the low byte of the word. FDX lies above that byte, so the plain and
        // full-duplex forms of a medium carry the same data.
        for (uint32_t w : {E_AUTO, E_10T, E_10T | FDX, E_100TX, E_100TX | FDX}) ifmedia_add(&ifm, w, w & 0xff, nullptr);
    }
    void TearDown() override { ifmedia_delete_instance(&ifm, IFM_INST_ANY); }

    // Lays out the request by hand: 16 bytes of name, left zero, then the media word. The ioctl is
    // given the interface pointer directly, so no name is needed.
    int set_media(uint32_t word) {
        uint8_t req[32] = {};
        memcpy(req + 16, &word, 4);
        return ifmedia_ioctl(ifp, reinterpret_cast<ifreq*>(req), &ifm, SIOCSIFMEDIA);
    }
    int get_media(ifmediareq* req) { return ifmedia_ioctl(ifp, reinterpret_cast<ifreq*>(req), &ifm, SIOCGIFMEDIA); }

    ifmedia ifm{};
    int ifp_storage = 0;
    // Just a non-null address, since a null interface is refused. No real ifnet lies behind it, so
    // the hooks must not read through it.
    ifnet* ifp = reinterpret_cast<ifnet*>(&ifp_storage);
};

TEST_F(if_media_fixture, match_takes_the_last_agreeing_entry_outside_the_mask) {
    // Repeats a word already in the list; the data value 99 shows which of the two entries was
    // found.
    ifmedia_add(&ifm, E_10T, 99, nullptr);
    EXPECT_EQ(ifmedia_match(&ifm, E_10T, 0)->ifm_data, 99u) << "the later of two equal words";
    EXPECT_EQ(ifmedia_match(&ifm, E_10T | FDX, 0)->ifm_media, E_10T | FDX);
    // With FDX masked, both E_100TX entries agree, and the one added later is returned.
    EXPECT_EQ(ifmedia_match(&ifm, E_100TX, FDX)->ifm_media, E_100TX | FDX) << "option ignored by the mask";
    EXPECT_EQ(ifmedia_match(&ifm, IFM_TOKEN | 3, 0), nullptr);

    ifmedia_set(&ifm, E_10T);
    EXPECT_EQ(ifm.ifm_cur->ifm_data, 99u);
    EXPECT_EQ(ifm.ifm_media, 0u) << "set does not record a user selection";
    hosted::console_clear();
    // A word without an entry is fatal here, while the set-media ioctl answers EINVAL for the same
    // mistake.
    EXPECT_EQ(hosted::expect_panic([&] { ifmedia_set(&ifm, IFM_FDDI | 4); }), "ifmedia_set");
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("ifmedia_set: no match for 0x64/0xffffffff\n"));
}

TEST_F(if_media_fixture, set_media_calls_the_driver_as_the_selection_requires) {
    // The steps run in order on one list. calls is the running total of hook calls and cur is the
    // selection after the step, so adding or moving a step changes the numbers of those that
    // follow.
    struct step { const char* name; uint32_t word; int driver_says; int want; int calls; uint32_t cur; };
    const step steps[] = {
        {"first fixed medium", E_10T, 0, 0, 1, E_10T},
        {"the same fixed medium again", E_10T, 0, 0, 1, E_10T},
        {"automatic", E_AUTO, 0, 0, 2, E_AUTO},
        {"automatic again restarts it", E_AUTO, 0, 0, 3, E_AUTO},
        {"the driver refuses", E_100TX, EIO, EIO, 4, E_AUTO},
        {"no such medium", IFM_TOKEN | 4, 0, EINVAL, 4, E_AUTO},
        {"full duplex", E_100TX | FDX, 0, 0, 5, E_100TX | FDX},
    };
    for (const step& s : steps) {
        change_result = s.driver_says;
        // Selecting the current fixed medium again does not call the hook, but automatic always
        // does, since it restarts the selection. A refusal has reached the driver and raises the
        // total, yet the old medium stays; an unknown medium is rejected before the call.
        EXPECT_EQ(set_media(s.word), s.want) << s.name;
        EXPECT_EQ(change_calls, s.calls) << s.name;
        EXPECT_EQ(ifm.ifm_cur->ifm_media, s.cur) << s.name;
        EXPECT_EQ(ifm.ifm_media, s.cur) << s.name << ": the user's word follows the selection";
    }
    // The list's address stands in for the request here, as any non-null pointer will do. The
    // three calls cover a missing interface, a missing list and an unknown command.
    EXPECT_EQ(ifmedia_ioctl(nullptr, reinterpret_cast<ifreq*>(&ifm), &ifm, SIOCSIFMEDIA), EINVAL);
    EXPECT_EQ(ifmedia_ioctl(ifp, reinterpret_cast<ifreq*>(&ifm), nullptr, SIOCGIFMEDIA), EINVAL);
    EXPECT_EQ(ifmedia_ioctl(ifp, reinterpret_cast<ifreq*>(&ifm), &ifm, 0xc0206911), EINVAL);
}

TEST_F(if_media_fixture, get_media_copies_what_fits_and_counts_the_rest) {
    // room is the number of words the caller offers, and words is what its buffer must then hold.
    // A room of 0 is a size query and succeeds, while a room of 2 is too short and gives E2BIG.
    // With room for 8, the three slots past the fifth entry must read zero.
    struct { const char* name; int32_t room; int want; int32_t words[8]; } cases[] = {
        {"size query", 0, 0, {}},
        {"room for 2 of 5", 2, E2BIG, {int32_t(E_AUTO), int32_t(E_10T)}},
        {"room for all and more", 8, 0,
         {int32_t(E_AUTO), int32_t(E_10T), int32_t(E_10T | FDX), int32_t(E_100TX), int32_t(E_100TX | FDX), 0, 0, 0}},
    };
    for (auto& c : cases) {
        // Reset and refilled for each case, so words from the case before cannot pass for a fresh
        // copy.
        hosted::user_memory_reset(UBASE, 0x1000);
        memset(hosted::user_memory_ptr(UBASE, 64), 0x77, 64);
        ifmediareq req{};
        req.ifm_count = c.room;
        req.ifm_ulist = reinterpret_cast<int32_t*>(UBASE);
        EXPECT_EQ(get_media(&req), c.want) << c.name;
        EXPECT_EQ(req.ifm_count, 5) << c.name;
        EXPECT_EQ(memcmp(hosted::user_memory_ptr(UBASE, 4 * c.room), c.words, 4 * c.room), 0) << c.name;
        EXPECT_EQ(*hosted::user_memory_ptr(UBASE + 4 * c.room, 1), 0x77) << c.name << ": nothing past the room";
        EXPECT_EQ(req.ifm_current, int32_t(IFM_NONE)) << "nothing selected yet";
        EXPECT_EQ(req.ifm_active, int32_t(E_100TX | FDX)) << "from the status hook";
        EXPECT_EQ(req.ifm_status, 3);
    }
    ifmedia_set(&ifm, E_10T);
    ifmediareq req{};
    EXPECT_EQ(get_media(&req), 0);
    EXPECT_EQ(req.ifm_current, int32_t(E_10T));
}

TEST_F(if_media_fixture, get_media_refuses_bad_user_lists) {
    hosted::user_memory_reset(UBASE, 0x1000);
    ifmediareq req{};
    req.ifm_count = -1;
    req.ifm_ulist = reinterpret_cast<int32_t*>(UBASE);
    EXPECT_EQ(get_media(&req), EINVAL) << "a negative count";
    // A count far past the list costs no kernel buffer: the copy stops at the first fault.
    req.ifm_count = 0x40000000;
    // This count times 4 bytes is 2^32, which would wrap to 0 in a 32-bit size. The true count of
    // 5 is reported even though the copy fails.
    EXPECT_EQ(get_media(&req), EFAULT);
    EXPECT_EQ(req.ifm_count, 5);
    // Makes the first word of the buffer fault. Room for 2 of 5 would otherwise give E2BIG, so the
    // result shows which error wins.
    hosted::user_memory_fault(UBASE, UBASE + 4);
    req.ifm_count = 2;
    EXPECT_EQ(get_media(&req), EFAULT) << "a copy failure replaces the too-long result";
}

TEST_F(if_media_fixture, delete_instance_frees_one_phy_or_all) {
    // The instance number sits in the bits from IFM_INST_SHIFT up. The fixture's five entries have
    // none there and so belong to instance 0.
    ifmedia_add(&ifm, (1u << IFM_INST_SHIFT) | E_10T, 0, nullptr);
    ifmedia_add(&ifm, (1u << IFM_INST_SHIFT) | E_100TX, 0, nullptr);
    // Selects an entry of the instance about to be removed, so the deletion must also clear
    // ifm_cur.
    ifmedia_set(&ifm, (1u << IFM_INST_SHIFT) | E_100TX);
    ifmedia_delete_instance(&ifm, 1);
    EXPECT_EQ(ifm.ifm_list.count(), 5u);
    EXPECT_EQ(ifm.ifm_cur, nullptr) << "no selection left pointing at a freed entry";
    ifmedia_delete_instance(&ifm, 0);
    EXPECT_TRUE(ifm.ifm_list.empty());
    // Each entry gives its list link, word, data and aux pointer. The aux pointer is any address
    // the test can recognise after the match.
    const ifmedia_entry list[] = {{{}, E_10T, 1, nullptr}, {{}, E_100TX, 2, &ifm}};
    ifmedia_list_add(&ifm, list, 2);
    EXPECT_EQ(ifmedia_match(&ifm, E_100TX, 0)->ifm_aux, &ifm);
    ifmedia_delete_instance(&ifm, IFM_INST_ANY);
    EXPECT_TRUE(ifm.ifm_list.empty());
}

TEST(if_media, baudrate_by_the_low_byte) {
    // The option bit in the first word must not affect the speed. Automatic media and words
    // without a table entry give 0.
    struct { uint32_t word; uint64_t bps; } cases[] = {
        {IFM_TOKEN | 4 | FDX, 16000000}, {E_10T, 10000000}, {IFM_ETHER | 0x10, 1000000000},
        {IFM_ETHER | 0x11, 1000000}, {IFM_IEEE80211 | 7, 11000000}, {IFM_FDDI | 5, 100000000},
        {E_AUTO, 0}, {IFM_TOKEN | 7, 0}, {0x89, 0},
    };
    for (auto& c : cases) EXPECT_EQ(ifmedia_baudrate(c.word), c.bps) << std::hex << c.word;
}
}  // namespace
