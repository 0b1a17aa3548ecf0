// The property store: named values attached to objects identified by an opaque 32-bit id.
//
// Rules:
// - Every operation except propdb_new and propdb_free runs at IPL_VM (raised here), so
//   properties may be read or set from interrupt handlers of lower priority with may_wait
//   false.
// - All memory has malloc type "prop".
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/queue.h"
#include "core/util.h"

struct prop_entry {
    prop_entry* pe_next;                   // the object's list, newest first
    const char* pe_name;                   // inside this allocation
    void* pe_val;                          // inside this allocation, or the caller's memory
    uint32_t pe_len;
    int pe_type;                           // negative: by reference, not copied
};

struct prop_object {
    prop_object* po_next;                  // hash chain
    uint32_t po_id;
    prop_entry* po_props;
};

struct prop_db {                           // fields in this order
    list_link<prop_db> dt_list;            // on prop_db_list
    char dt_name[32];                      // cut and NUL-padded
    uint32_t dt_hashsize;                  // a power of two, initially 32
    prop_object** dt_hash;
    uint32_t dt_hashlongest;               // longest chain seen; above 6 the table grows
};

extern list_head<prop_db, &prop_db::dt_list> prop_db_list;

// Process context: may wait for memory.
prop_db* propdb_new(const char* name);
void propdb_free(prop_db* db);

// A negative type keeps the value by reference. 0, or 12 (no memory with may_wait) or 35
// (no memory without waiting).
[[nodiscard]] int prop_store(prop_db* db, uint32_t id, const char* name, void* val, size_t len, int type,
                             int may_wait);
// Copies min(len, buflen) bytes when buf is given and buflen is not 0; the property's full
// length, or -1 when the object or the name is absent.
int prop_fetch(prop_db* db, uint32_t id, const char* name, void* buf, size_t buflen, int* type);
// Bytes needed for every object id (4 each); stores as many as fit.
size_t prop_list_objects(prop_db* db, uint32_t* ids, size_t len);
// Bytes needed for every name with its NUL; stores those that fit, ending with an empty name.
size_t prop_list_names(prop_db* db, uint32_t id, char* buf, size_t len);
// Removes the named property, or every property when name is null; the number removed.
int prop_remove(prop_db* db, uint32_t id, const char* name);
// Copies every property of src to dst. 0, 22 (unknown source), 12 or 35.
[[nodiscard]] int prop_duplicate(prop_db* db, uint32_t src, uint32_t dst, int may_wait);

// The hash-chain index of an object id.
constexpr uint32_t prop_hash(uint32_t id, uint32_t size) {
    int32_t s = static_cast<int32_t>(id);
    return static_cast<uint32_t>((s >> 16) ^ (s >> 8)) & (size - 1);
}
