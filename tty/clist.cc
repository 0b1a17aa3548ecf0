// Character lists: rings of bytes with an optional quote bitmap.
//
// Rules:
// - Position changes run at the terminal level, raised here; the walk and clfree expect the
//   caller to own the queue or hold the level.
// - A queue that was never allocated gets 1024 characters with quote bits on first use.
#include "tty/clist.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"

namespace {

// Keeps bytes in a ring between ring_start and ring_end, adding at tail and taking at head, with
// quote bits in a parallel bitmap. When head and tail meet the ring may be full or empty, so
// char_count decides. Emptying a queue sets both positions to null; the next insertion puts them
// back at ring_start, allocating a ring first if there is none. Block copies work in contiguous
// stretches and go round again after a wrap.
constexpr int CLIST_DEFAULT_SIZE = 1024;

int walk_count;                            // remaining characters of the current walk

bool quote_bit(const clist* q, const uint8_t* p) {
    if (q->quote_bitmap == nullptr) return false;
    uint32_t i = static_cast<uint32_t>(p - q->ring_start);
    return q->quote_bitmap[i / 8] & (1u << (i % 8));
}

void set_quote_bit(clist* q, const uint8_t* p, bool on) {
    if (q->quote_bitmap == nullptr) return;
    uint32_t i = static_cast<uint32_t>(p - q->ring_start);
    if (on) q->quote_bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    else q->quote_bitmap[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
}

// Clears the quote bits of n bytes starting at p.
void clear_quote_bits(clist* q, const uint8_t* p, int n) {
    // Single bits up to a byte boundary, then whole bytes, then the rest. Offset 5 with n 20
    // clears bits 5 to 7, bytes 1 and 2, then bit 24. The range must not wrap; b_to_q() passes one
    // stretch at a time.
    if (q->quote_bitmap == nullptr || n <= 0) return;
    uint32_t i = static_cast<uint32_t>(p - q->ring_start), end = i + static_cast<uint32_t>(n);
    while (i < end && (i % 8) != 0) { q->quote_bitmap[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8))); ++i; }
    if (end - i >= 8) {
        memset(q->quote_bitmap + i / 8, 0, (end - i) / 8);
        i += (end - i) / 8 * 8;
    }
    while (i < end) { q->quote_bitmap[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8))); ++i; }
}

void reset_if_empty(clist* q) {
    if (q->char_count == 0) q->head = q->tail = nullptr;
}

// An empty queue gets its positions (and, when never allocated, its buffer): false when the
// buffer could not be had.
bool prepare_empty(clist* q, const char* who) {
    if (q->ring_start == nullptr) {
        printf("%s: required clalloc\n", who);
        if (clalloc(q, CLIST_DEFAULT_SIZE, true) != 0) return false;
    }
    q->head = q->tail = q->ring_start;
    return true;
}

}  // namespace

void clist_init() {}

// The fields are set after both allocations succeed, so a failure leaves the queue as it was. An
// existing ring is not freed here, so the caller must release it first.
int clalloc(clist* q, int size, bool quoted) {
    auto* buf = static_cast<uint8_t*>(malloc(static_cast<uint32_t>(size), M_TTYS, M_CANFAIL | M_ZERO));
    if (buf == nullptr) return -1;
    uint8_t* bitmap = nullptr;
    if (quoted) {
        bitmap = static_cast<uint8_t*>(malloc(static_cast<uint32_t>((size - 1) / 8 + 1), M_TTYS,
                                              M_CANFAIL | M_ZERO));
        if (bitmap == nullptr) {
            free(buf, M_TTYS);
            return -1;
        }
    }
    q->ring_start = buf;
    q->quote_bitmap = bitmap;
    q->head = q->tail = nullptr;
    q->ring_end = buf + size;
    q->capacity = size;
    q->char_count = 0;
    return 0;
}

void clfree(clist* q) {
    if (q->ring_start != nullptr) free(q->ring_start, M_TTYS);
    if (q->quote_bitmap != nullptr) free(q->quote_bitmap, M_TTYS);
    q->ring_start = q->quote_bitmap = nullptr;
}

int getc(clist* q) {
    spl_guard s(IPL_TTY);
    if (q->char_count == 0) return -1;
    int c = *q->head;
    if (quote_bit(q, q->head)) c |= CHAR_QUOTED;
    if (++q->head >= q->ring_end) q->head = q->ring_start;
    --q->char_count;
    reset_if_empty(q);
    return c;
}

int q_to_b(clist* q, uint8_t* buf, int count) {
    spl_guard s(IPL_TTY);
    int moved = 0;
    while (q->char_count > 0 && moved < count) {
        // A full ring has tail equal to head and must be read up to ring_end, like a wrapped one.
        // Testing with >= would give a stretch of 0 and loop for ever.
        int stretch = static_cast<int>((q->tail > q->head ? q->tail : q->ring_end) - q->head);
        if (stretch > q->char_count) stretch = q->char_count;
        if (stretch > count - moved) stretch = count - moved;
        memcpy(buf + moved, q->head, static_cast<size_t>(stretch));
        moved += stretch;
        q->char_count -= stretch;
        q->head += stretch;
        if (q->head >= q->ring_end) q->head = q->ring_start;
    }
    reset_if_empty(q);
    return moved;
}

int clist_run_length(clist* q, int mask) {
    spl_guard s(IPL_TTY);
    if (q->char_count == 0) return 0;
    if (mask == 0) {
        // In a ring of 1024 with head at 1000 and tail at 10, n is -990, so the answer is the 24
        // characters before the end. A full ring gives 0 and takes the same path.
        int n = static_cast<int>(q->tail - q->head);
        if (n <= 0) n = static_cast<int>(q->ring_end - q->head);
        return n;
    }
    int n = 0;
    const uint8_t* p = q->head;
    while (n < q->char_count && p < q->ring_end && !(*p & mask)) { ++p; ++n; }
    return n;
}

void clist_drop(clist* q, int count) {
    spl_guard s(IPL_TTY);
    if (count >= q->char_count) {
        q->char_count = 0;
        reset_if_empty(q);
        return;
    }
    while (count > 0 && q->char_count > 0) {
        int stretch = static_cast<int>((q->tail > q->head ? q->tail : q->ring_end) - q->head);
        if (stretch > count) stretch = count;
        q->char_count -= stretch;
        count -= stretch;
        q->head += stretch;
        if (q->head >= q->ring_end) q->head = q->ring_start;
    }
    reset_if_empty(q);
}

int putc(int c, clist* q) {
    spl_guard s(IPL_TTY);
    if (q->ring_start != nullptr && q->char_count >= q->capacity) return -1;
    if (q->char_count == 0 && !prepare_empty(q, "putc")) return -1;
    *q->tail = static_cast<uint8_t>(c);
    // Written for unquoted characters too: getc() and q_to_b() leave old bits behind, so a reused
    // slot may still carry one.
    set_quote_bit(q, q->tail, c & CHAR_QUOTED);
    ++q->char_count;
    if (++q->tail >= q->ring_end) q->tail = q->ring_start;
    return 0;
}

int b_to_q(const uint8_t* buf, int count, clist* q) {
    if (count <= 0) return 0;
    spl_guard s(IPL_TTY);
    if (q->ring_start != nullptr && q->char_count >= q->capacity) return count;
    if (q->char_count == 0 && !prepare_empty(q, "b_to_q")) return count;
    while (count > 0 && q->char_count < q->capacity) {
        // In a ring of 8 with head 3 and tail 6, five bytes go in as 2 at the end and 3 at the
        // start. Tail then meets head with char_count 8, which is full.
        int stretch = static_cast<int>((q->head > q->tail ? q->head : q->ring_end) - q->tail);
        if (stretch > q->capacity - q->char_count) stretch = q->capacity - q->char_count;
        if (stretch > count) stretch = count;
        memcpy(q->tail, buf, static_cast<size_t>(stretch));
        clear_quote_bits(q, q->tail, stretch);
        buf += stretch;
        count -= stretch;
        q->char_count += stretch;
        q->tail += stretch;
        if (q->tail >= q->ring_end) q->tail = q->ring_start;
    }
    return count;
}

int unputc(clist* q) {
    spl_guard s(IPL_TTY);
    if (q->char_count == 0) return -1;
    // Tail is one past the newest character, so it steps back before the read.
    if (q->tail == q->ring_start) q->tail = q->ring_end - 1;
    else --q->tail;
    --q->char_count;
    int c = *q->tail;
    if (quote_bit(q, q->tail)) c |= CHAR_QUOTED;
    reset_if_empty(q);
    return c;
}

void clist_append_all(clist* from, clist* to) {
    // A zero byte does not end the loop, since getc() returns 0 to 0x1ff for characters. The two
    // queues must differ, or a non-empty one would feed itself without end.
    int c;
    while ((c = getc(from)) != -1) (void)putc(c, to);
}

uint8_t* clist_first_char(clist* q, int* c) {
    walk_count = q->char_count;
    if (walk_count == 0) return nullptr;
    *c = *q->head | (quote_bit(q, q->head) ? CHAR_QUOTED : 0);
    return q->head;
}

uint8_t* clist_next_char(clist* q, uint8_t* pos, int* c) {
    if (pos == q->head) walk_count = q->char_count;
    if (walk_count == 0 || pos == nullptr) return nullptr;
    // With three characters the count goes 3, 2, 1 while the second and third are returned, and
    // the next call reaches 0 and ends the walk.
    if (--walk_count == 0) return nullptr;
    if (++pos >= q->ring_end) pos = q->ring_start;
    *c = *pos | (quote_bit(q, pos) ? CHAR_QUOTED : 0);
    return pos;
}
