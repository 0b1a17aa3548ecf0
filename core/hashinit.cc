// Hash-table allocation.
#include "core/hashinit.h"

#include "core/kprintf.h"

void* hashinit(int elements, int kind, malloc_type type, int flags, uint32_t* mask) {
    if (elements <= 0) panic("hashinit: bad cnt");
    uint32_t size = 1;
    while (size < static_cast<uint32_t>(elements)) size <<= 1;
    if (kind == HASH_TAILQ) {
        auto* t = static_cast<hash_tailq_head*>(malloc(size * sizeof(hash_tailq_head), type, flags));
        if (t == nullptr) return nullptr;
        for (uint32_t i = 0; i < size; ++i) {
            t[i].first = nullptr;
            t[i].last = &t[i].first;
        }
        *mask = size - 1;
        return t;
    }
    auto* t = static_cast<hash_list_head*>(malloc(size * sizeof(hash_list_head), type, flags));
    if (t == nullptr) return nullptr;
    for (uint32_t i = 0; i < size; ++i) t[i].first = nullptr;
    *mask = size - 1;
    return t;
}

void hashfree(void* table, malloc_type type) { free(table, type); }
