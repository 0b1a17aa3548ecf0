// The property store.
//
// Objects hash by id into chains; each object keeps its properties newest first. An entry is
// one allocation: the header, the value area (length rounded up to 4; none for a value kept
// by reference), then the name and its NUL (rounded up to 4).
#include "core/prop.h"

#include "arch/i386/intr.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"

list_head<prop_db, &prop_db::dt_list> prop_db_list;

namespace {
constexpr uint32_t PROP_INITIAL_HASH = 32;
constexpr uint32_t PROP_LONGEST_ALLOWED = 6;

// Waiting allocations may still fail for want of space; that is reported, not a panic.
int malloc_flags(int may_wait) { return may_wait ? M_CANFAIL : M_NOWAIT; }
int no_memory(int may_wait) { return may_wait ? ENOMEM : EAGAIN; }

// Grows the table four times; on allocation failure nothing changes. At IPL_VM.
void prop_db_rehash(prop_db* db) {
    uint32_t size = db->dt_hashsize * 4;
    auto** table = static_cast<prop_object**>(malloc(size * sizeof(prop_object*), M_PROP, M_NOWAIT | M_ZERO));
    if (table == nullptr) return;
    for (uint32_t i = 0; i < db->dt_hashsize; ++i) {
        while (prop_object* o = db->dt_hash[i]) {
            db->dt_hash[i] = o->po_next;
            uint32_t h = prop_hash(o->po_id, size);
            o->po_next = table[h];
            table[h] = o;
        }
    }
    // The longest-chain record now describes the new table.
    uint32_t longest = 0;
    for (uint32_t i = 0; i < size; ++i) {
        uint32_t n = 0;
        for (prop_object* o = table[i]; o; o = o->po_next) ++n;
        if (n > longest) longest = n;
    }
    free(db->dt_hash, M_PROP);
    db->dt_hash = table;
    db->dt_hashsize = size;
    db->dt_hashlongest = longest;
}

// At IPL_VM.
prop_object* prop_object_find(prop_db* db, uint32_t id, bool create, int may_wait) {
    uint32_t n;
    auto lookup = [&]() -> prop_object* {
        n = 0;
        for (prop_object* o = db->dt_hash[prop_hash(id, db->dt_hashsize)]; o; o = o->po_next, ++n)
            if (o->po_id == id) return o;
        return nullptr;
    };
    if (prop_object* found = lookup()) return found;
    if (!create) return nullptr;
    auto* o = static_cast<prop_object*>(malloc(sizeof(prop_object), M_PROP, malloc_flags(may_wait)));
    if (o == nullptr) return nullptr;
    // A waiting allocation may have slept while another caller made the object (or grew the
    // table): look again rather than add a second object of the same id.
    if (prop_object* found = may_wait ? lookup() : nullptr) {
        free(o, M_PROP);
        return found;
    }
    o->po_id = id;
    o->po_props = nullptr;
    if (n + 1 > db->dt_hashlongest) db->dt_hashlongest = n + 1;
    if (db->dt_hashlongest > PROP_LONGEST_ALLOWED) prop_db_rehash(db);
    uint32_t h = prop_hash(id, db->dt_hashsize);
    o->po_next = db->dt_hash[h];
    db->dt_hash[h] = o;
    return o;
}

prop_entry* prop_alloc(const char* name, uint32_t len, int type, int may_wait) {
    uint32_t vsize = type < 0 ? 0 : round_up(len, 4);
    uint32_t nlen = static_cast<uint32_t>(strlen(name)) + 1;
    auto* pe = static_cast<prop_entry*>(
        malloc(sizeof(prop_entry) + vsize + round_up(nlen, 4), M_PROP, malloc_flags(may_wait)));
    if (pe == nullptr) return nullptr;
    char* area = reinterpret_cast<char*>(pe + 1);
    pe->pe_val = area;
    pe->pe_name = area + vsize;
    memcpy(area + vsize, name, nlen);
    return pe;
}

prop_entry* prop_entry_find(prop_object* o, const char* name, prop_entry*** linkp) {
    for (prop_entry** l = &o->po_props; *l; l = &(*l)->pe_next)
        if (strcmp((*l)->pe_name, name) == 0) {
            if (linkp) *linkp = l;
            return *l;
        }
    return nullptr;
}

// Stores (name, value) on o, reusing a same-named entry whose value area suffices. `spare`,
// when given, is an entry already allocated for (name, len, type): it is used for a new
// entry or freed. At IPL_VM.
int prop_insert(prop_object* o, const char* name, void* val, uint32_t len, int type, int may_wait,
                prop_entry* spare = nullptr) {
    prop_entry* old = prop_entry_find(o, name, nullptr);
    prop_entry* pe;
    if (old && (type < 0 || (old->pe_type >= 0 && round_up(len, 4) < round_up(old->pe_len, 4)))) {
        pe = old;
        if (spare) free(spare, M_PROP);
    } else {
        pe = spare ? spare : prop_alloc(name, len, type, may_wait);
        if (pe == nullptr) return no_memory(may_wait);
        pe->pe_next = o->po_props;
        o->po_props = pe;
        if (old) {
            for (prop_entry** l = &pe->pe_next; *l; l = &(*l)->pe_next)
                if (*l == old) {
                    *l = old->pe_next;
                    break;
                }
        }
    }
    if (type < 0) pe->pe_val = val;
    else if (len) memmove(pe->pe_val, val, len);
    pe->pe_len = len;
    pe->pe_type = type;
    if (old && old != pe) free(old, M_PROP);
    return 0;
}

void prop_object_free(prop_db* db, prop_object* o) {
    for (prop_object** l = &db->dt_hash[prop_hash(o->po_id, db->dt_hashsize)]; *l; l = &(*l)->po_next)
        if (*l == o) {
            *l = o->po_next;
            break;
        }
    free(o, M_PROP);
}
}  // namespace

prop_db* propdb_new(const char* name) {
    auto* db = static_cast<prop_db*>(malloc(sizeof(prop_db), M_PROP, M_ZERO));
    db->dt_hash = static_cast<prop_object**>(malloc(PROP_INITIAL_HASH * sizeof(prop_object*), M_PROP, M_ZERO));
    db->dt_hashsize = PROP_INITIAL_HASH;
    strncpy(db->dt_name, name, sizeof db->dt_name);
    db->dt_name[sizeof db->dt_name - 1] = 0;
    db->dt_hashlongest = 0;
    prop_db_list.insert_head(db);
    return db;
}

void propdb_free(prop_db* db) {
    prop_db_list.remove(db);
    for (uint32_t i = 0; i < db->dt_hashsize; ++i)
        while (prop_object* o = db->dt_hash[i]) {
            db->dt_hash[i] = o->po_next;
            while (prop_entry* pe = o->po_props) {
                o->po_props = pe->pe_next;
                free(pe, M_PROP);
            }
            free(o, M_PROP);
        }
    free(db->dt_hash, M_PROP);
    free(db, M_PROP);
}

int prop_store(prop_db* db, uint32_t id, const char* name, void* val, size_t len, int type, int may_wait) {
    spl_guard s(IPL_VM);
    // A waiting store takes its entry before it looks at the database: that allocation may
    // sleep, and meanwhile the object or a same-named entry may be removed or replaced.
    // After it, only the object's own allocation may sleep, and that lookup starts afresh.
    prop_entry* spare = nullptr;
    if (may_wait) {
        spare = prop_alloc(name, static_cast<uint32_t>(len), type, may_wait);
        if (spare == nullptr) return no_memory(may_wait);
    }
    prop_object* o = prop_object_find(db, id, true, may_wait);
    if (o == nullptr) {
        if (spare) free(spare, M_PROP);
        return no_memory(may_wait);
    }
    int error = prop_insert(o, name, val, static_cast<uint32_t>(len), type, may_wait, spare);
    // An object exists only while it has a property: drop one created for nothing.
    if (error && o->po_props == nullptr) prop_object_free(db, o);
    return error;
}

int prop_fetch(prop_db* db, uint32_t id, const char* name, void* buf, size_t buflen, int* type) {
    spl_guard s(IPL_VM);
    prop_object* o = prop_object_find(db, id, false, 0);
    if (o == nullptr) return -1;
    prop_entry* pe = prop_entry_find(o, name, nullptr);
    if (pe == nullptr) return -1;
    if (buf && buflen) memcpy(buf, pe->pe_val, pe->pe_len < buflen ? pe->pe_len : buflen);
    if (type) *type = pe->pe_type;
    return static_cast<int>(pe->pe_len);
}

size_t prop_list_objects(prop_db* db, uint32_t* ids, size_t len) {
    spl_guard s(IPL_VM);
    size_t n = 0;
    for (uint32_t i = 0; i < db->dt_hashsize; ++i)
        for (prop_object* o = db->dt_hash[i]; o; o = o->po_next, ++n)
            if (ids && n < len / 4) ids[n] = o->po_id;
    return 4 * n;
}

size_t prop_list_names(prop_db* db, uint32_t id, char* buf, size_t len) {
    spl_guard s(IPL_VM);
    prop_object* o = prop_object_find(db, id, false, 0);
    if (o == nullptr) return 0;
    size_t total = 0;
    for (prop_entry* pe = o->po_props; pe; pe = pe->pe_next) {
        size_t nl = strlen(pe->pe_name) + 1;
        size_t at = total;
        total += nl;
        // Each stored name is followed by a further NUL, so the list ends with an empty name.
        if (buf && total < len) {
            memcpy(buf + at, pe->pe_name, nl);
            buf[total] = 0;
        }
    }
    return total;
}

int prop_remove(prop_db* db, uint32_t id, const char* name) {
    spl_guard s(IPL_VM);
    prop_object* o = prop_object_find(db, id, false, 0);
    if (o == nullptr) return 0;
    int removed = 0;
    if (name) {
        prop_entry** link = nullptr;
        if (prop_entry* pe = prop_entry_find(o, name, &link)) {
            *link = pe->pe_next;
            free(pe, M_PROP);
            removed = 1;
        }
    } else {
        while (prop_entry* pe = o->po_props) {
            o->po_props = pe->pe_next;
            free(pe, M_PROP);
            ++removed;
        }
    }
    if (o->po_props == nullptr) prop_object_free(db, o);
    return removed;
}

int prop_duplicate(prop_db* db, uint32_t src, uint32_t dst, int may_wait) {
    spl_guard s(IPL_VM);
    prop_object* from = prop_object_find(db, src, false, 0);
    if (from == nullptr) return EINVAL;
    // Onto itself there is nothing to copy, and inserting would replace the entries walked.
    if (src == dst) return 0;
    prop_object* to = prop_object_find(db, dst, true, may_wait);
    if (to == nullptr) return no_memory(may_wait);
    for (prop_entry* pe = from->po_props; pe; pe = pe->pe_next)
        if (int error = prop_insert(to, pe->pe_name, pe->pe_val, pe->pe_len, pe->pe_type, may_wait)) {
            // As in prop_store: a destination created for nothing does not stay.
            if (to->po_props == nullptr) prop_object_free(db, to);
            return error;
        }
    return 0;
}
