// The HID report-descriptor parser: a walk over the short and long items of a report
// descriptor that returns one item record per field (a variable main item is split into one
// record per field, an array main item is one record) and per Collection / End Collection,
// and the lookups drivers use to find where a usage lives in a report.
//
// Rules:
// - The parser trusts nothing in the descriptor: an item whose data run past the descriptor,
//   or whose field would end beyond 64 KiB of report, ends the walk; a split field past the
//   collected usages takes the last one (the page alone when none was collected); a usage
//   range is bounded by the room left in the usage list.
// - hid_start_parse and Push may sleep for memory (process context); the lookups parse and
//   free in one call.
#pragma once

#include <cstdint>

enum hid_kind : int {
    hid_input = 0,
    hid_output = 1,
    hid_feature = 2,
    hid_collection = 3,
    hid_endcollection = 4,
    hid_none = 5,                          // as the wanted kind: only collection items
};

struct hid_location {
    uint32_t size;                         // bits per field
    uint32_t count;                        // fields
    uint32_t pos;                          // bit of the first field, after any report-id byte
};

struct hid_item {
    // Global state.
    int32_t usage_page;                    // kept shifted left by 16
    int32_t logical_minimum;
    int32_t logical_maximum;
    int32_t physical_minimum;
    int32_t physical_maximum;
    int32_t unit_exponent;
    int32_t unit;
    int32_t report_id;
    // Local state: the ten fields from usage to set_delimiter.
    int32_t usage;                         // page in bits 16-31
    int32_t usage_minimum;
    int32_t usage_maximum;
    int32_t designator_index;
    int32_t designator_minimum;
    int32_t designator_maximum;
    int32_t string_index;
    int32_t string_minimum;
    int32_t string_maximum;
    int32_t set_delimiter;
    // Main item.
    int32_t collection;                    // data of the last Collection: 0 physical, 1 application
    int32_t collevel;
    hid_kind kind;
    uint32_t flags;                        // HIO_*
    hid_location loc;
    hid_item* next;                        // Push stack
};

// Flags of a main item's data.
enum : uint32_t {
    HIO_CONST = 0x001, HIO_VARIABLE = 0x002, HIO_RELATIVE = 0x004, HIO_WRAP = 0x008,
    HIO_NONLINEAR = 0x010, HIO_NOPREF = 0x020, HIO_NULLSTATE = 0x040, HIO_VOLATILE = 0x080,
    HIO_BUFBYTES = 0x100,
};

constexpr int HID_MAX_USAGES = 256;
constexpr uint32_t HID_MAX_REPORT_BITS = 65536u * 8;   // no field may end past 64 KiB of report
// Records one walk splits variable items into, in all: a device's descriptor is walked once
// per report id and kind, so this bounds the work a hostile descriptor can cause.
constexpr uint32_t HID_MAX_FIELDS = 8192;

// Usage pages and usages the drivers name.
constexpr uint32_t hid_usage2(uint32_t page, uint32_t usage) { return (page << 16) | usage; }
constexpr uint32_t hid_get_usage_page(uint32_t u) { return u >> 16; }
enum : uint32_t {
    HUP_GENERIC_DESKTOP = 0x0001, HUP_KEYBOARD = 0x0007, HUP_LEDS = 0x0008,
    HUG_KEYBOARD = 0x0006,
    HUD_LED_NUM_LOCK = 0x0001, HUD_LED_CAPS_LOCK = 0x0002, HUD_LED_SCROLL_LOCK = 0x0003,
};
// Collection types.
enum : int32_t { HCOLL_PHYSICAL = 0, HCOLL_APPLICATION = 1 };

struct hid_data {
    const uint8_t* start;
    const uint8_t* end;
    const uint8_t* p;
    hid_item cur;
    int32_t usages[HID_MAX_USAGES];
    int nu;                                // usages collected
    int minset;                            // a Usage Minimum was seen
    int multi;                             // next field of a variable item being split
    int nmulti;                            // its field count; 0 when none is being split
    hid_kind kindset;                      // the wanted kind
    int pushdepth;                         // records on cur's Push stack
    uint32_t nfields;                      // records split off variable items so far
};

constexpr int HID_MAX_PUSH = 32;           // deeper Pushes are skipped

hid_data* hid_start_parse(const void* d, int len, hid_kind kind);
void hid_end_parse(hid_data* s);
// 1 and the next item in *h, or 0 at the end of the descriptor.
int hid_get_item(hid_data* s, hid_item* h);
// Bytes of the report of that kind and id, without the id byte.
int hid_report_size(const void* buf, int len, hid_kind kind, int id);
int hid_locate(const void* desc, int size, uint32_t usage, int id, hid_kind kind, hid_location* loc,
               uint32_t* flags);
// The field at loc, sign-extended; 0 for a field of size 0.
int32_t hid_get_data(const uint8_t* buf, const hid_location* loc);
int hid_is_collection(const void* desc, int size, int id, uint32_t usage);
