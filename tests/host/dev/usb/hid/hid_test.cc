// The report-descriptor parser: splitting of variable items, arrays, ranges, the global and
// local state, field extraction, the lookups, and descriptors built to break it.
#include "tests/host/support/hosted.h"

#include "dev/usb/hid.h"
#include "dev/usb/uhidev.h"
#include "tests/host/dev/usb/hid/hid_fixture.h"

using namespace hidtest;

namespace {
using hid = hid_env;
constexpr uint32_t A = 0x30, B = 0x31;     // X and Y on the generic desktop page

// Report size and page are global state that carries over to the second Input, while the usages
// belong to the Input they precede. A and B are therefore used up by the first Input, and the
// second starts its own list with A.
TEST_F(hid, variable_item_splits_into_one_record_per_field_with_the_last_usage_repeated) {
    const bytes d = cat({item(USAGE_PAGE, 1), item(REPORT_SIZE, 4), item(REPORT_COUNT, 3),
                         item(USAGE, A), item(USAGE, B), item(INPUT, HIO_VARIABLE),
                         item(REPORT_COUNT, 2), item(USAGE, A), item(INPUT, HIO_VARIABLE)});
    const auto v = items(d, hid_input);
    ASSERT_EQ(v.size(), 5u);
    // Three fields with two usages give A, B, B; two fields with one usage give A, A.
    const uint32_t want_usage[] = {A, B, B, A, A};
    for (size_t i = 0; i < v.size(); i++) {
        EXPECT_EQ(static_cast<uint32_t>(v[i].usage), hid_usage2(1, want_usage[i])) << i;
        // The second Input goes on from where the first stopped, so the five 4-bit fields start at
        // bits 0, 4, 8, 12 and 16.
        EXPECT_EQ(v[i].loc.pos, 4 * i) << i;
        EXPECT_EQ(v[i].loc.size, 4u) << i;
        // Each record stands for a single field, so its count is 1 although the report count was 3
        // and then 2.
        EXPECT_EQ(v[i].loc.count, 1u) << i;
        EXPECT_EQ(v[i].kind, hid_input);
    }
}

TEST_F(hid, variable_item_without_usages_takes_the_page_alone) {
    const bytes d = cat({item(USAGE_PAGE, 9), item(REPORT_SIZE, 1), item(REPORT_COUNT, 3),
                         item(INPUT, HIO_VARIABLE)});
    const auto v = items(d, hid_input);
    ASSERT_EQ(v.size(), 3u);
    // With no Usage item the low half stays 0 and just the page fills the high half, so a caller
    // still gets one record per field.
    for (const hid_item& h : v) EXPECT_EQ(static_cast<uint32_t>(h.usage), hid_usage2(9, 0));
}

TEST_F(hid, array_item_is_one_record_and_positions_are_counted_per_kind) {
    auto all = items(boot_keyboard, hid_input);
    // The walk also returns the collection's start and end: 1 + 8 modifiers + 1 constant + 1 array
    // + 1 end = 12. Both ends are cut off below so that the indices count fields.
    ASSERT_EQ(all.size(), 12u);
    EXPECT_EQ(all.front().kind, hid_collection);
    EXPECT_EQ(all.front().collection, HCOLL_APPLICATION);
    EXPECT_EQ(all.back().kind, hid_endcollection);
    // 8 modifiers, the constant byte, the key-code array.
    const std::vector<hid_item> in(all.begin() + 1, all.end() - 1);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(static_cast<uint32_t>(in[i].usage), hid_usage2(7, 0xe0 + i)) << "usage range";
        EXPECT_EQ(in[i].loc.pos, static_cast<uint32_t>(i));
    }
    EXPECT_EQ(in[8].flags & HIO_CONST, HIO_CONST);
    EXPECT_EQ(in[8].loc.pos, 8u);
    // Without the variable flag, the six 8-bit key codes stay together as one record with size 8
    // and count 6. Bit 16 is the sum of the 8 modifier bits and the 8 constant bits before it.
    const hid_item& keys = in[9];
    EXPECT_EQ(keys.flags & HIO_VARIABLE, 0u);
    EXPECT_EQ(static_cast<uint32_t>(keys.usage), hid_usage2(7, 0)) << "an array carries the page alone";
    EXPECT_EQ(keys.loc.pos, 16u) << "the LED output bits do not move input positions";
    EXPECT_EQ(keys.loc.size, 8u);
    EXPECT_EQ(keys.loc.count, 6u);
    EXPECT_EQ(keys.logical_maximum, 0x65);

    const auto out_all = items(boot_keyboard, hid_output);
    // A walk for output returns the same two collection records around its own fields: 1 + 5 LED
    // bits + 1 padding field + 1 = 8.
    ASSERT_EQ(out_all.size(), 8u);
    const std::vector<hid_item> out(out_all.begin() + 1, out_all.end() - 1);
    EXPECT_EQ(static_cast<uint32_t>(out[0].usage), hid_usage2(8, 1));
    EXPECT_EQ(out[0].loc.pos, 0u);
    EXPECT_EQ(out[5].loc.pos, 5u);
    // The padding fills the LED byte: 5 single bits and one 3-bit field end at bit 8, which is why
    // the output report measures 1 byte below.
    EXPECT_EQ(out[5].loc.size, 3u);

    // Input is 8 + 8 + 6 * 8 = 64 bits, so 8 bytes. A kind or a report id without fields measures
    // 0 and is not an error; a descriptor without Report ID items counts as id 0.
    EXPECT_EQ(hid_report_size(boot_keyboard.data(), static_cast<int>(boot_keyboard.size()), hid_input, 0), 8);
    EXPECT_EQ(hid_report_size(boot_keyboard.data(), static_cast<int>(boot_keyboard.size()), hid_output, 0), 1);
    EXPECT_EQ(hid_report_size(boot_keyboard.data(), static_cast<int>(boot_keyboard.size()), hid_feature, 0), 0);
    EXPECT_EQ(hid_report_size(boot_keyboard.data(), static_cast<int>(boot_keyboard.size()), hid_input, 1), 0);
}

TEST_F(hid, local_and_global_fields_land_in_their_own_places) {
    const bytes d = cat({item(USAGE_PAGE, 7), item(USAGE_MIN, 0x04), item(USAGE_MAX, 0x1d),
                         item(PHYSICAL_MIN, 3), item(PHYSICAL_MAX, 300), item(LOGICAL_MIN, 1),
                         item(LOGICAL_MAX, 2), item(REPORT_ID, 5), item(REPORT_SIZE, 8),
                         item(REPORT_COUNT, 1), item(INPUT, 0)});
    const auto v = items(d, hid_input);
    // Flags of 0 make the Input an array, so the usage range is kept as the bounds of one record
    // and not dealt out to fields.
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(static_cast<uint32_t>(v[0].usage_minimum), 0x00070004u) << "page 7 with a 1-byte usage";
    EXPECT_EQ(static_cast<uint32_t>(v[0].usage_maximum), 0x0007001du);
    EXPECT_EQ(v[0].physical_minimum, 3);
    // 300 does not fit in one byte, so this also covers item data wider than the other limits
    // need.
    EXPECT_EQ(v[0].physical_maximum, 300);
    EXPECT_EQ(v[0].logical_minimum, 1);
    EXPECT_EQ(v[0].logical_maximum, 2);
    EXPECT_EQ(v[0].report_id, 5);
    // A 4-byte usage is a whole usage: the page is not OR-ed in.
    const auto w = items(cat({item(USAGE_PAGE, 7), item(USAGE, 0x000c00e9), item(REPORT_SIZE, 1),
                              item(REPORT_COUNT, 1), item(INPUT, HIO_VARIABLE)}),
                         hid_input);
    ASSERT_EQ(w.size(), 1u);
    // The upper half already names page 0x0c, which wins over the global page 7.
    EXPECT_EQ(static_cast<uint32_t>(w[0].usage), 0x000c00e9u);
}

TEST_F(hid, locals_end_with_their_main_item) {
    // A range used by one variable item must not come back as a stale 0..0 range for the next.
    const bytes d = cat({item(USAGE_PAGE, 1), item(REPORT_SIZE, 1), item(REPORT_COUNT, 2),
                         item(USAGE_MIN, A), item(USAGE_MAX, B), item(INPUT, HIO_VARIABLE),
                         item(USAGE, B), item(INPUT, HIO_VARIABLE)});
    const auto v = items(d, hid_input);
    // The range A..B gives records 0 and 1. Records 2 and 3 belong to the second Input, whose
    // single usage B has to fill both of its fields.
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(static_cast<uint32_t>(v[2].usage), hid_usage2(1, B));
    EXPECT_EQ(static_cast<uint32_t>(v[3].usage), hid_usage2(1, B));
}

// Push saves size 8 and maximum 100. The first Input is read with 4 and 7, and Pop brings 8 and
// 100 back for the second.
TEST_F(hid, pop_restores_the_pushed_globals_but_keeps_the_position) {
    const bytes d = cat({item(USAGE_PAGE, 1), item(REPORT_SIZE, 8), item(REPORT_COUNT, 1),
                         item(LOGICAL_MAX, 100), item(PUSH, 0), item(REPORT_SIZE, 4),
                         item(LOGICAL_MAX, 7), item(USAGE, A), item(INPUT, HIO_VARIABLE), item(POP, 0),
                         item(USAGE, B), item(INPUT, HIO_VARIABLE), item(POP, 0)});   // empty stack: ignored
    const auto v = items(d, hid_input);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].loc.size, 4u);
    EXPECT_EQ(v[0].logical_maximum, 7);
    EXPECT_EQ(v[1].loc.size, 8u);
    EXPECT_EQ(v[1].logical_maximum, 100);
    // The first field took bits 0 to 3. If Pop also restored the position of the Push, the second
    // field would start at 0 and overlap it.
    EXPECT_EQ(v[1].loc.pos, 4u);
}

struct get_data_case {
    const char* name;
    bytes report;
    // The cases give it as size, count, position: {8, 1, 4} is one 8-bit field that starts at bit
    // 4.
    hid_location loc;
    int32_t want;
};

// Bytes are joined with the lowest first, shifted down by the bit offset, cut to the size, and the
// field's top bit is then copied upwards. For 0xa0, 0x0b at bit 4: 0x0ba0 >> 4 = 0xba, whose bit 7
// is set, so the result is -70. The 12-bit 0x123 has bit 11 clear and stays positive. 32 bits at
// bit 4 end at bit 36, so a fifth byte is needed to supply the top four.
TEST_F(hid, get_data_gathers_shifts_masks_and_sign_extends) {
    const get_data_case cases[] = {
        {"8 bits at bit 4 span two bytes", {0xa0, 0x0b}, {8, 1, 4}, static_cast<int8_t>(0xba)},
        {"1 bit with value 1 is -1", {0x04}, {1, 1, 2}, -1},
        {"1 bit with value 0", {0xfb}, {1, 1, 2}, 0},
        {"12 bits positive", {0x00, 0x23, 0x01}, {12, 1, 8}, 0x123},
        {"16 bits negative", {0xfe, 0xff}, {16, 1, 0}, -2},
        {"32 bits at bit 4 span five bytes", {0x10, 0x32, 0x54, 0x76, 0x08}, {32, 1, 4}, static_cast<int32_t>(0x87654321)},
        {"size 0 is 0", {0xff}, {0, 1, 0}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(hid_get_data(c.report.data(), &c.loc), c.want) << c.name;
}

TEST_F(hid, locate_finds_the_first_non_constant_field_of_usage_kind_and_id) {
    const int n = static_cast<int>(boot_keyboard.size());
    hid_location loc{};
    uint32_t flags = 0;
    // LED usage 2 is the second output bit, hence position 1. The location and the flags are both
    // filled in on a hit.
    ASSERT_EQ(hid_locate(boot_keyboard.data(), n, hid_usage2(8, 2), 0, hid_output, &loc, &flags), 1);
    EXPECT_EQ(loc.pos, 1u);
    EXPECT_EQ(loc.size, 1u);
    EXPECT_EQ(flags, HIO_VARIABLE);
    // Position 1 again, this time in the input report, as each kind counts from 0. A caller that
    // does not want the flags may pass a null pointer.
    ASSERT_EQ(hid_locate(boot_keyboard.data(), n, hid_usage2(7, 0xe1), 0, hid_input, &loc, nullptr), 1);
    EXPECT_EQ(loc.pos, 1u);
    // A value no field here has, so that the 0 seen after the failed lookup shows that a miss
    // clears the size and does not leave the old one.
    loc.size = 9;
    EXPECT_EQ(hid_locate(boot_keyboard.data(), n, hid_usage2(8, 2), 1, hid_output, &loc, nullptr), 0) << "other id";
    EXPECT_EQ(loc.size, 0u);
    EXPECT_EQ(hid_locate(boot_keyboard.data(), n, hid_usage2(8, 2), 0, hid_input, &loc, nullptr), 0) << "other kind";
}

TEST_F(hid, collections_and_report_ids) {
    const int n = static_cast<int>(boot_keyboard.size());
    const uint32_t keyboard = hid_usage2(HUP_GENERIC_DESKTOP, HUG_KEYBOARD);
    EXPECT_EQ(hid_is_collection(boot_keyboard.data(), n, 0, keyboard), 1);
    EXPECT_EQ(hid_is_collection(boot_keyboard.data(), n, 1, keyboard), 0);
    EXPECT_EQ(hid_is_collection(boot_keyboard.data(), n, 0, hid_usage2(1, 2)), 0) << "a mouse";
    // 0 means that there are collections but no report ids, which differs from the -1 expected
    // below for a descriptor with no collection at all.
    EXPECT_EQ(uhidev_maxrepid(boot_keyboard.data(), n), 0);
    EXPECT_EQ(uhidev_maxrepid(uhidev_builtin_desc, UHIDEV_BUILTIN_DESC_SIZE), 3);
    // The fields and a Report ID of 4 are present, but without a collection around them the answer
    // is -1, not 4.
    const bytes flat = cat({item(USAGE_PAGE, 1), item(REPORT_ID, 4), item(REPORT_SIZE, 8),
                            item(REPORT_COUNT, 1), item(INPUT, 2)});
    EXPECT_EQ(uhidev_maxrepid(flat.data(), static_cast<int>(flat.size())), -1) << "no collection";
    // The built-in digitizer: report 2 holds 8 switch bits and three 16-bit values.
    EXPECT_EQ(hid_report_size(uhidev_builtin_desc, UHIDEV_BUILTIN_DESC_SIZE, hid_input, 2), 7);
    // Its feature reports keep the 16-bit report size last given.
    EXPECT_EQ(hid_report_size(uhidev_builtin_desc, UHIDEV_BUILTIN_DESC_SIZE, hid_feature, 3), 2);
}

// ---- Descriptors written to break the parser.

TEST_F(hid, split_past_the_collected_usages_takes_the_last_one) {
    // Count 300 fields but two usages: never reads beyond the list.
    const bytes d = cat({item(USAGE_PAGE, 1), item(REPORT_SIZE, 1), item(REPORT_COUNT, 300),
                         item(USAGE, A), item(USAGE, B), item(INPUT, HIO_VARIABLE)});
    const auto v = items(d, hid_input);
    ASSERT_EQ(v.size(), 300u);
    EXPECT_EQ(static_cast<uint32_t>(v[0].usage), hid_usage2(1, A));
    // Fields 1 to 299 all take B. ASSERT stops at the first mismatch, where EXPECT could print 299
    // of them.
    for (size_t i = 1; i < v.size(); i++) ASSERT_EQ(static_cast<uint32_t>(v[i].usage), hid_usage2(1, B)) << i;
}

TEST_F(hid, usage_range_fills_only_the_room_left) {
    // Minimum 0, maximum 0xffffffff: 2^32 values; 300 fields get the first 256 and then the last.
    const bytes d = cat({item(USAGE_PAGE, 1), item(REPORT_SIZE, 1), item(REPORT_COUNT, 300),
                         item(USAGE, 0x77), item(USAGE_MIN, 0), item(USAGE_MAX, 0xffffffff),
                         item(INPUT, HIO_VARIABLE)});
    const auto v = items(d, hid_input);
    ASSERT_EQ(v.size(), 300u);
    EXPECT_EQ(static_cast<uint32_t>(v[0].usage), hid_usage2(1, 0x77)) << "the Usage came first";
    EXPECT_EQ(static_cast<uint32_t>(v[1].usage), hid_usage2(1, 0));
    // The list holds 256 usages. 0x77 takes slot 0, so the range gets the 255 slots left and fills
    // them with 0 to 254; the rest of its values are dropped, and fields 256 to 299 repeat the
    // last slot.
    EXPECT_EQ(static_cast<uint32_t>(v[255].usage), hid_usage2(1, 254));
    EXPECT_EQ(static_cast<uint32_t>(v[299].usage), hid_usage2(1, 254)) << "the list is full";
    // A maximum below the minimum is an empty range.
    const auto w = items(cat({item(USAGE_PAGE, 1), item(REPORT_SIZE, 1), item(REPORT_COUNT, 1),
                              item(USAGE_MIN, 9), item(USAGE_MAX, 3), item(INPUT, HIO_VARIABLE)}),
                         hid_input);
    ASSERT_EQ(w.size(), 1u);
    // The range 9..3 adds no usage, so the field falls back to the page alone, as if no usage had
    // been given.
    EXPECT_EQ(static_cast<uint32_t>(w[0].usage), hid_usage2(1, 0));
}

// Each case puts one good byte before the breaking item and one after it. The wrapping case
// matters because 0x10000 * 0x10001 is 2^32 + 65536: cut to 32 bits it would look like 65536 bits,
// or 8 KiB, and pass. In the last case the first byte plus 65536 more make 65537, one too many.
TEST_F(hid, field_ending_past_64_kib_of_report_ends_the_parse) {
    struct {
        const char* name;
        uint32_t size, count, flags;
        size_t want_items;                 // before the breaking item
    } cases[] = {
        {"variable item of 2^32 - 1 fields", 1, 0xffffffff, HIO_VARIABLE, 1},
        {"array whose bits wrap 32 bits", 0x10000, 0x10001, 0, 1},
        {"one field past the limit", 8, 65536, HIO_VARIABLE, 1},
    };
    for (const auto& c : cases) {
        const bytes d = cat({item(USAGE_PAGE, 1), item(REPORT_SIZE, 8), item(REPORT_COUNT, 1),
                             item(INPUT, 0), item(REPORT_SIZE, c.size), item(REPORT_COUNT, c.count),
                             item(INPUT, c.flags), item(REPORT_SIZE, 8), item(REPORT_COUNT, 1),
                             item(INPUT, 0)});
        // One record means that the breaking item is refused whole, with none of its fields
        // returned even where some would fit, and that the good Input after it is not reached
        // either.
        EXPECT_EQ(items(d, hid_input).size(), c.want_items) << c.name;
    }
    // Ending exactly at 64 KiB is still a report.
    const bytes edge = cat({item(USAGE_PAGE, 1), item(REPORT_SIZE, 8), item(REPORT_COUNT, 65536),
                            item(INPUT, 0)});
    const auto v = items(edge, hid_input);
    ASSERT_EQ(v.size(), 1u);
    // 65536 fields of 8 bits end exactly on the limit, which is therefore inclusive.
    EXPECT_EQ(hid_report_size(edge.data(), static_cast<int>(edge.size()), hid_input, 0), 65536);
}

// Fields of no bits hold nothing, and the report's length does not bound their count: a
// variable item of a million (or 2^31) of them is not split into a record each (a hostile
// keyboard's descriptor would keep every walk of the attach busy for minutes).
TEST_F(hid, variable_fields_of_no_bits_are_not_split) {
    const bytes d = cat({item(USAGE_PAGE, 1), item(REPORT_SIZE, 8), item(REPORT_COUNT, 1), item(INPUT, 0),
                         item(REPORT_SIZE, 0), item(REPORT_COUNT, 0x100000), item(INPUT, HIO_VARIABLE),
                         item(REPORT_SIZE, 8), item(REPORT_COUNT, 1), item(INPUT, 0)});
    const auto v = items(d, hid_input);
    // The item is passed over and the walk goes on, unlike for an item past the length limit. The
    // 0x100000 empty fields move the position by 0 bits, so the second array starts at bit 8 and
    // the report measures 16 bits, or 2 bytes.
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1].loc.pos, 8u);
    EXPECT_EQ(hid_report_size(d.data(), static_cast<int>(d.size()), hid_input, 0), 2);
}

// Report ids number their positions from 0 each, so the report length bounds each id's
// fields but not a descriptor's: one walk splits at most HID_MAX_FIELDS records in all, and the
// item that would go past them ends it.
TEST_F(hid, a_walk_splits_at_most_its_budget_of_fields) {
    // Either half fits the budget by itself, but the two together pass it by one or two: a budget
    // of 100 would give 51 + 51 = 102.
    const uint32_t half = HID_MAX_FIELDS / 2 + 1;
    const bytes d = cat({item(USAGE_PAGE, 1), item(REPORT_SIZE, 1), item(REPORT_ID, 1), item(REPORT_COUNT, half),
                         item(INPUT, HIO_VARIABLE), item(REPORT_ID, 2), item(REPORT_COUNT, half),
                         item(INPUT, HIO_VARIABLE)});
    // The second Input is refused whole, not split up to the remaining budget, so just the records
    // of id 1 come out.
    EXPECT_EQ(items(d, hid_input).size(), half);
    // Each field is one bit, so the size is half rounded up to whole bytes. Id 2 measures 0,
    // because its only Input is the one that ends the walk.
    EXPECT_EQ(hid_report_size(d.data(), static_cast<int>(d.size()), hid_input, 1), static_cast<int>((half + 7) / 8));
    EXPECT_EQ(hid_report_size(d.data(), static_cast<int>(d.size()), hid_input, 2), 0);
}

TEST_F(hid, truncated_items_end_the_parse_without_reading_past_the_descriptor) {
    const bytes good = cat({item(USAGE_PAGE, 1), item(REPORT_SIZE, 8), item(REPORT_COUNT, 1), item(INPUT, 0)});
    // Each tail promises more than it holds. The last one, for example, is a long item that
    // announces 8 data bytes and brings 2.
    const struct {
        const char* name;
        bytes tail;
    } cases[] = {
        {"4-byte item with 2 bytes", {0x97, 0x01, 0x02}},
        {"1-byte item with none", {0x95}},
        {"long item without its header", {0xfe, 0x05}},
        {"long item with short data", {0xfe, 0x08, 0x10, 0x01, 0x02}},
    };
    for (const auto& c : cases) {
        // Exactly sized: the sanitizer build catches a read past the end.
        bytes d = good;
        d.insert(d.end(), c.tail.begin(), c.tail.end());
        auto* exact = new uint8_t[d.size()];
        std::copy(d.begin(), d.end(), exact);
        hid_data* s = hid_start_parse(exact, static_cast<int>(d.size()), hid_input);
        hid_item h;
        // The complete Input before the tail still comes out; the cut-off item is what ends the
        // walk.
        EXPECT_EQ(hid_get_item(s, &h), 1) << c.name;
        EXPECT_EQ(hid_get_item(s, &h), 0) << c.name;
        EXPECT_EQ(hid_get_item(s, &h), 0) << c.name << ": stays ended";
        hid_end_parse(s);
        // Freed after hid_end_parse, so that no call on the walk can meet a buffer that is gone.
        delete[] exact;
    }
    // A whole long item is skipped and the walk goes on.
    const bytes skip = cat({bytes{0xfe, 0x02, 0x10, 0xaa, 0xbb}, good});
    EXPECT_EQ(items(skip, hid_input).size(), 1u);
}

TEST_F(hid, push_depth_is_bounded) {
    bytes d = cat({item(USAGE_PAGE, 1), item(REPORT_SIZE, 8), item(REPORT_COUNT, 1)});
    for (int i = 0; i < 1000; i++) d.push_back(PUSH);      // 0-byte data
    d = cat({d, item(INPUT, 0)});
    hosted::console_clear();
    // The Pushes beyond the limit are dropped without ending the walk. The globals are untouched
    // by them, so the Input still has size 8 and count 1.
    EXPECT_EQ(items(d, hid_input).size(), 1u);
    EXPECT_THAT(hosted::console_text(), testing::HasSubstr("Push past 32 levels"));
}
}  // namespace
