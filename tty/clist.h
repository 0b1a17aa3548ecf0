// Character lists: the byte queues of the terminal layer, fixed rings with an optional bitmap
// of one quote bit per byte.
//
// Rules:
// - Every operation that reads or moves a queue's positions raises to the terminal level
//   itself; clist_first_char, clist_next_char and clfree do not (their callers hold it or
//   own the queue).
// - A walk (clist_first_char, then clist_next_char) keeps its remaining count in one global:
//   walks do not nest.
// - clalloc and the implicit allocation of putc and b_to_q may sleep for memory.
#pragma once

#include <cstdint>

#include "core/lib/hosted_names.h"

constexpr int CHAR_QUOTED = 0x100;         // a character's quote bit, above its byte

struct clist {                             // fields in this order
    int32_t char_count;                    // characters held
    int32_t capacity;
    uint8_t* head;                         // oldest character; null when empty
    uint8_t* tail;                         // where the next goes; null when empty
    uint8_t* ring_start;                   // null before allocation
    uint8_t* ring_end;                     // one past the last byte
    uint8_t* quote_bitmap;                 // bit i % 8 of byte i / 8, or null
};
static_assert(sizeof(clist) == 28);

void clist_init();
// 0, or -1 when memory could not be had. May sleep.
[[nodiscard]] int clalloc(clist* q, int size, bool quoted);
void clfree(clist* q);
// The first character with its quote bit, or -1 when empty.
int getc(clist* q);
// Bytes moved into buf (quote bits dropped).
int q_to_b(clist* q, uint8_t* buf, int count);
// Mask 0: how many characters can be taken from the head in one piece. Else: how many
// leading characters share no bit with mask, up to the buffer's end.
int clist_run_length(clist* q, int mask);
void clist_drop(clist* q, int count);
// 0, or -1 when full or unallocatable.
int putc(int c, clist* q);
// Bytes that did not fit.
int b_to_q(const uint8_t* buf, int count, clist* q);
// The last character with its quote bit, or -1 when empty.
int unputc(clist* q);
// Moves every character of from to the end of to, in order, with quote bits.
void clist_append_all(clist* from, clist* to);
// A walk over the queue without consuming it: the position of the first character (and the
// character in *c), or null when empty; then the next position, or null at the end.
uint8_t* clist_first_char(clist* q, int* c);
uint8_t* clist_next_char(clist* q, uint8_t* pos, int* c);
