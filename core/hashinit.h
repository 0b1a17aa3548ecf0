// Power-of-two hash tables of list heads, for the file systems and the network code.
#pragma once

#include <cstdint>

#include "core/malloc.h"

enum : int { HASH_LIST = 0, HASH_TAILQ = 1 };

// The two head shapes a table holds: a first pointer, or a first pointer and the address of
// the last element's link (the head's own first field when empty).
struct hash_list_head {
    void* first;
};
struct hash_tailq_head {
    void* first;
    void** last;
};
static_assert(sizeof(hash_list_head) == 4 && sizeof(hash_tailq_head) == 8);

// A table of the smallest power of two of heads not below `elements`, all empty; *mask gets
// the size minus one. Null when an allocation that may not wait fails. elements <= 0 panics.
void* hashinit(int elements, int kind, malloc_type type, int flags, uint32_t* mask);
void hashfree(void* table, malloc_type type);
