// The HID report-descriptor parser and its lookups.
//
// Rules:
// - Every read of the descriptor is checked against its end first; a truncated item ends the
//   walk, as does a field ending beyond HID_MAX_REPORT_BITS (a hostile count would otherwise
//   return 2^32 records) and a walk splitting more than HID_MAX_FIELDS records in all (report
//   ids start their positions again, so one descriptor could otherwise ask for millions in
//   each of the hundreds of walks an attach makes).
// - Positions advance only for items of the wanted kind: input, output and feature reports
//   of one report id each number their bits from 0.
// - Diagnostics are printed and the offending item is skipped; the walk never fails as a whole.
#include "dev/usb/hid.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"

namespace {
void hid_clear_local(hid_data* s) {
    hid_item* c = &s->cur;
    c->usage = c->usage_minimum = c->usage_maximum = 0;
    c->designator_index = c->designator_minimum = c->designator_maximum = 0;
    c->string_index = c->string_minimum = c->string_maximum = 0;
    c->set_delimiter = 0;
    // The range flag belongs with the locals: a later variable item must not append a stale
    // (cleared, so 0..0) range.
    s->minset = 0;
}

void hid_empty_usages(hid_data* s) { s->nu = 0; }

// Appends usage minimum .. maximum, at most as many as there is room for, in one step.
void hid_append_range(hid_data* s) {
    const uint32_t lo = static_cast<uint32_t>(s->cur.usage_minimum);
    const uint32_t hi = static_cast<uint32_t>(s->cur.usage_maximum);
    if (hi < lo) return;
    const uint64_t want = uint64_t{hi} - lo + 1;
    const uint32_t room = static_cast<uint32_t>(HID_MAX_USAGES - s->nu);
    const uint32_t n = want < room ? static_cast<uint32_t>(want) : room;
    for (uint32_t i = 0; i < n; i++) s->usages[s->nu++] = static_cast<int32_t>(lo + i);
}

// The usage of field `idx` of the item being split.
int32_t hid_split_usage(const hid_data* s, int idx) {
    if (s->nu == 0) return s->cur.usage_page;
    return s->usages[idx < s->nu ? idx : s->nu - 1];
}

// A page OR-ed into a usage given with 1 or 2 data bytes; 4 bytes are a whole usage.
int32_t hid_full_usage(const hid_data* s, uint32_t data, int bsize) {
    return static_cast<int32_t>(bsize <= 2 ? (data | static_cast<uint32_t>(s->cur.usage_page)) : data);
}

// The descriptor whose parse last reported an item it does not know. A driver parses one
// descriptor many times (once per report id and kind): the report is printed for the first
// such item of a descriptor only, so a hostile descriptor cannot flood the console.
const uint8_t* hid_reported_start;
const uint8_t* hid_reported_end;

bool hid_may_report(const hid_data* s) {
    if (s->start == hid_reported_start && s->end == hid_reported_end) return false;
    hid_reported_start = s->start;
    hid_reported_end = s->end;
    return true;
}

void hid_end_walk(hid_data* s) {
    s->p = s->end;
    s->nmulti = 0;
}
}  // namespace

// May sleep.
hid_data* hid_start_parse(const void* d, int len, hid_kind kind) {
    auto* s = static_cast<hid_data*>(malloc(sizeof(hid_data), M_TEMP, M_ZERO));
    s->start = s->p = static_cast<const uint8_t*>(d);
    s->end = s->start + (len > 0 ? len : 0);
    s->kindset = kind;
    return s;
}

void hid_end_parse(hid_data* s) {
    while (hid_item* h = s->cur.next) {
        s->cur.next = h->next;
        free(h, M_TEMP);
    }
    free(s, M_TEMP);
}

int hid_get_item(hid_data* s, hid_item* h) {
    hid_item* c = &s->cur;
    for (;;) {
        if (s->nmulti != 0) {
            if (s->multi < s->nmulti) {
                *h = *c;
                h->usage = hid_split_usage(s, s->multi);
                h->next = nullptr;
                s->multi++;
                c->loc.pos += c->loc.size;
                return 1;
            }
            c->loc.count = static_cast<uint32_t>(s->nmulti);
            s->nmulti = 0;
            s->multi = 0;
            hid_empty_usages(s);
            hid_clear_local(s);
        }

        if (s->p >= s->end) return 0;
        const uint8_t prefix = *s->p++;
        if (prefix == 0xfe) {
            // A long item: data size, tag, then the data. Skipped whole.
            if (s->end - s->p < 2 || s->end - s->p - 2 < s->p[0]) {
                hid_end_walk(s);
                return 0;
            }
            s->p += 2 + s->p[0];
            if (hid_may_report(s)) printf("default bType=%d\n", 255);
            continue;
        }
        const int bsize = (prefix & 3) == 3 ? 4 : (prefix & 3);
        const int btype = (prefix >> 2) & 3;
        const int btag = prefix >> 4;
        if (s->end - s->p < bsize) {
            hid_end_walk(s);
            return 0;
        }
        uint32_t data = 0;
        for (int i = 0; i < bsize; i++) data |= uint32_t{s->p[i]} << (8 * i);
        s->p += bsize;

        switch (btype) {
        case 0:                                                // main
            switch (btag) {
            case 8: case 9: case 11: {
                const hid_kind k = btag == 8 ? hid_input : btag == 9 ? hid_output : hid_feature;
                if (k != s->kindset) {
                    hid_empty_usages(s);
                    hid_clear_local(s);
                    continue;
                }
                const uint64_t last = uint64_t{c->loc.pos} + uint64_t{c->loc.size} * c->loc.count;
                if (last > HID_MAX_REPORT_BITS) {
                    if (hid_may_report(s)) printf("hid_get_item: report field past %u bytes\n", HID_MAX_REPORT_BITS / 8);
                    hid_end_walk(s);
                    return 0;
                }
                c->kind = k;
                c->flags = data;
                if (!(data & HIO_VARIABLE)) {
                    *h = *c;
                    h->usage = c->usage_page;
                    h->next = nullptr;
                    c->loc.pos += c->loc.size * c->loc.count;
                    hid_empty_usages(s);
                    hid_clear_local(s);
                    return 1;
                }
                if (c->loc.count == 0 || c->loc.size == 0) {
                    // No fields, or fields of no bits (which hold nothing, and whose count the
                    // report's length does not bound): nothing to split.
                    hid_empty_usages(s);
                    hid_clear_local(s);
                    continue;
                }
                if (uint64_t{s->nfields} + c->loc.count > HID_MAX_FIELDS) {
                    if (hid_may_report(s)) printf("hid_get_item: more than %u fields\n", HID_MAX_FIELDS);
                    hid_end_walk(s);
                    return 0;
                }
                s->nfields += c->loc.count;
                s->nmulti = static_cast<int>(c->loc.count);
                s->multi = 0;
                c->loc.count = 1;
                if (s->minset) hid_append_range(s);
                continue;
            }
            case 10:                                           // Collection
                c->kind = hid_collection;
                c->collection = static_cast<int32_t>(data);
                c->collevel++;
                *h = *c;
                h->next = nullptr;
                hid_clear_local(s);
                hid_empty_usages(s);
                return 1;
            case 12:                                           // End Collection
                c->kind = hid_endcollection;
                c->collevel--;
                *h = *c;
                h->next = nullptr;
                hid_empty_usages(s);
                return 1;
            default:
                if (hid_may_report(s)) printf("Main bTag=%d\n", btag);
                continue;
            }
        case 1:                                                // global
            switch (btag) {
            case 0: c->usage_page = static_cast<int32_t>(data << 16); break;
            case 1: c->logical_minimum = static_cast<int32_t>(data); break;
            case 2: c->logical_maximum = static_cast<int32_t>(data); break;
            case 3: c->physical_minimum = static_cast<int32_t>(data); break;
            case 4: c->physical_maximum = static_cast<int32_t>(data); break;
            case 5: c->unit_exponent = static_cast<int32_t>(data); break;
            case 6: c->unit = static_cast<int32_t>(data); break;
            case 7: c->loc.size = data; break;
            case 8:
                c->report_id = static_cast<int32_t>(data);
                c->loc.pos = 0;
                break;
            case 9: c->loc.count = data; break;
            case 10: {                                         // Push
                if (s->pushdepth >= HID_MAX_PUSH) {
                    if (hid_may_report(s)) printf("hid_get_item: Push past %d levels\n", HID_MAX_PUSH);
                    break;
                }
                auto* hi = static_cast<hid_item*>(malloc(sizeof(hid_item), M_TEMP, 0));
                *hi = *c;
                c->next = hi;
                s->pushdepth++;
                break;
            }
            case 11:                                           // Pop
                if (hid_item* hi = c->next) {
                    const uint32_t pos = c->loc.pos;
                    *c = *hi;
                    c->loc.pos = pos;
                    free(hi, M_TEMP);
                    s->pushdepth--;
                }
                break;
            default:
                if (hid_may_report(s)) printf("Global bTag=%d\n", btag);
                break;
            }
            continue;
        case 2:                                                // local
            switch (btag) {
            case 0:
                c->usage = hid_full_usage(s, data, bsize);
                if (s->nu < HID_MAX_USAGES) s->usages[s->nu++] = c->usage;
                break;
            case 1:
                c->usage_minimum = hid_full_usage(s, data, bsize);
                s->minset = 1;
                break;
            case 2: c->usage_maximum = hid_full_usage(s, data, bsize); break;
            case 3: c->designator_index = static_cast<int32_t>(data); break;
            case 4: c->designator_minimum = static_cast<int32_t>(data); break;
            case 5: c->designator_maximum = static_cast<int32_t>(data); break;
            case 7: c->string_index = static_cast<int32_t>(data); break;
            case 8: c->string_minimum = static_cast<int32_t>(data); break;
            case 9: c->string_maximum = static_cast<int32_t>(data); break;
            case 10: c->set_delimiter = static_cast<int32_t>(data); break;
            default:
                if (hid_may_report(s)) printf("Local bTag=%d\n", btag);
                break;
            }
            continue;
        default:
            if (hid_may_report(s)) printf("default bType=%d\n", btype);
            continue;
        }
    }
}

int hid_report_size(const void* buf, int len, hid_kind kind, int id) {
    // The lowest start and the highest end of the id's fields: a descriptor that goes back
    // to an earlier report id starts its positions again, and the report must hold them all.
    uint32_t lo = UINT32_MAX, hi = 0;
    hid_data* d = hid_start_parse(buf, len, kind);
    hid_item h;
    while (hid_get_item(d, &h)) {
        if (h.kind != kind || h.report_id != id) continue;
        if (h.loc.pos < lo) lo = h.loc.pos;
        const uint32_t end = h.loc.pos + h.loc.size * h.loc.count;   // bounded by the walk
        if (end > hi) hi = end;
    }
    hid_end_parse(d);
    if (lo == UINT32_MAX || hi <= lo) return 0;
    return static_cast<int>((hi - lo + 7) / 8);
}

int hid_locate(const void* desc, int size, uint32_t usage, int id, hid_kind kind, hid_location* loc,
               uint32_t* flags) {
    hid_data* d = hid_start_parse(desc, size, kind);
    hid_item h;
    while (hid_get_item(d, &h)) {
        if (h.kind == kind && h.report_id == id && !(h.flags & HIO_CONST) &&
            static_cast<uint32_t>(h.usage) == usage) {
            if (loc) *loc = h.loc;
            if (flags) *flags = h.flags;
            hid_end_parse(d);
            return 1;
        }
    }
    hid_end_parse(d);
    if (loc) loc->size = 0;
    return 0;
}

int32_t hid_get_data(const uint8_t* buf, const hid_location* loc) {
    const uint32_t size = loc->size > 32 ? 32 : loc->size;
    if (size == 0) return 0;
    const uint32_t first = loc->pos / 8, last = (loc->pos + size - 1) / 8;
    uint64_t v = 0;
    for (uint32_t i = last + 1; i-- > first;) v = (v << 8) | buf[i];
    v >>= loc->pos % 8;
    const uint32_t mask = size == 32 ? UINT32_MAX : (1u << size) - 1;
    uint32_t u = static_cast<uint32_t>(v) & mask;
    if (u & (1u << (size - 1))) u |= ~mask;                 // sign-extend from bit size - 1
    return static_cast<int32_t>(u);
}

int hid_is_collection(const void* desc, int size, int id, uint32_t usage) {
    hid_data* d = hid_start_parse(desc, size, hid_none);
    hid_item h;
    uint32_t coll_usage = ~0u;
    int found = 0;
    while (hid_get_item(d, &h)) {
        if (h.kind == hid_collection && h.collection == HCOLL_APPLICATION)
            coll_usage = static_cast<uint32_t>(h.usage);
        if (h.kind == hid_endcollection && h.report_id == id && coll_usage == usage) {
            found = 1;
            break;
        }
    }
    hid_end_parse(d);
    return found;
}
