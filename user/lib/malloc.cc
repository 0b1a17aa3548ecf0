// malloc over the program break. Chunks are 8-byte aligned with a one-word header (size in
// bytes, header included, plus the in-use bit); free chunks sit on one list in address order
// and merge with free neighbours, so a program that frees what it allocated gets its space
// back in one piece. Allocation is first fit; the heap grows with sbrk by at least 16 KB.
// Freeing a pointer the heap never handed out, or freeing twice, ends the program.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr size_t align = 8;
constexpr uint32_t in_use = 1;
constexpr size_t grow_min = 16384;

struct chunk {
    uint32_t pad;                          // keeps the payload 8-aligned after the header
    uint32_t size_flags;                   // chunk bytes (a multiple of 8) | in_use
    chunk* next;                           // next free chunk (free chunks only)
};
constexpr size_t header = 8;               // pad + size_flags; the payload starts at next
constexpr size_t min_chunk = 16;

chunk* free_list;
char* heap_lo;
char* heap_hi;

size_t chunk_size(const chunk* c) { return c->size_flags & ~7u; }

[[noreturn]] void heap_fault(const char* what) {
    static const char prefix[] = "malloc: ";
    write(2, prefix, sizeof(prefix) - 1);
    write(2, what, strlen(what));
    write(2, "\n", 1);
    abort();
}

// Inserts c into the free list, merging it with the chunks just before and after it.
void insert_free(chunk* c) {
    c->size_flags = static_cast<uint32_t>(chunk_size(c));
    chunk* prev = nullptr;
    chunk* cur = free_list;
    while (cur != nullptr && cur < c) {
        prev = cur;
        cur = cur->next;
    }
    c->next = cur;
    if (cur != nullptr && reinterpret_cast<char*>(c) + chunk_size(c) == reinterpret_cast<char*>(cur)) {
        c->size_flags = static_cast<uint32_t>(chunk_size(c) + chunk_size(cur));
        c->next = cur->next;
    }
    if (prev != nullptr && reinterpret_cast<char*>(prev) + chunk_size(prev) == reinterpret_cast<char*>(c)) {
        prev->size_flags = static_cast<uint32_t>(chunk_size(prev) + chunk_size(c));
        prev->next = c->next;
    } else if (prev != nullptr) {
        prev->next = c;
    } else {
        free_list = c;
    }
}

bool grow(size_t need) {
    size_t n = need < grow_min ? grow_min : need;
    if (heap_lo == nullptr) {
        // Align the start of the heap.
        char* cur = static_cast<char*>(sbrk(0));
        if (cur == reinterpret_cast<char*>(-1)) return false;
        size_t mis = reinterpret_cast<uintptr_t>(cur) & (align - 1);
        if (mis != 0 && sbrk(static_cast<intptr_t>(align - mis)) == reinterpret_cast<void*>(-1))
            return false;
        heap_lo = heap_hi = static_cast<char*>(sbrk(0));
    }
    if (n > 0x7fffffff) return false;
    void* p = sbrk(static_cast<intptr_t>(n));
    if (p == reinterpret_cast<void*>(-1)) return false;
    if (static_cast<char*>(p) != heap_hi) {
        // Someone else moved the break: start a new region at p (aligned by sbrk's caller).
        if ((reinterpret_cast<uintptr_t>(p) & (align - 1)) != 0) return false;
    }
    auto* c = static_cast<chunk*>(p);
    c->size_flags = static_cast<uint32_t>(n);
    heap_hi = static_cast<char*>(p) + n;
    insert_free(c);
    return true;
}

chunk* payload_chunk(void* p) { return reinterpret_cast<chunk*>(static_cast<char*>(p) - header); }

}  // namespace

void* malloc(size_t n) {
    if (n > 0x7fff0000) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t need = (n + header + align - 1) & ~(align - 1);
    if (need < min_chunk) need = min_chunk;
    for (int attempt = 0; attempt < 2; ++attempt) {
        chunk* prev = nullptr;
        for (chunk* c = free_list; c != nullptr; prev = c, c = c->next) {
            size_t have = chunk_size(c);
            if (have < need) continue;
            chunk* next = c->next;
            if (have - need >= min_chunk) {            // split: the tail stays free
                auto* rest = reinterpret_cast<chunk*>(reinterpret_cast<char*>(c) + need);
                rest->size_flags = static_cast<uint32_t>(have - need);
                rest->next = next;
                next = rest;
                have = need;
            }
            if (prev != nullptr) prev->next = next;
            else free_list = next;
            c->size_flags = static_cast<uint32_t>(have) | in_use;
            return &c->next;
        }
        if (attempt == 0 && !grow(need)) break;
    }
    errno = ENOMEM;
    return nullptr;
}

void free(void* p) {
    if (p == nullptr) return;
    char* cp = static_cast<char*>(p);
    if (cp < heap_lo + header || cp >= heap_hi || (reinterpret_cast<uintptr_t>(cp) & (align - 1)) != 0)
        heap_fault("free of a pointer not from malloc");
    chunk* c = payload_chunk(p);
    if (!(c->size_flags & in_use)) heap_fault("free of a free chunk");
    if (chunk_size(c) < min_chunk || reinterpret_cast<char*>(c) + chunk_size(c) > heap_hi)
        heap_fault("corrupted chunk header");
    insert_free(c);
}

void* calloc(size_t count, size_t size) {
    if (size != 0 && count > 0x7fff0000 / size) {
        errno = ENOMEM;
        return nullptr;
    }
    void* p = malloc(count * size);
    if (p != nullptr) memset(p, 0, count * size);
    return p;
}

void* realloc(void* p, size_t n) {
    if (p == nullptr) return malloc(n);
    if (n == 0) {
        free(p);
        return nullptr;
    }
    chunk* c = payload_chunk(p);
    size_t have = chunk_size(c) - header;
    if (n <= have) return p;
    void* q = malloc(n);
    if (q == nullptr) return nullptr;
    memcpy(q, p, have);
    free(p);
    return q;
}
