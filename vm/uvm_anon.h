// The anon record: one page of anonymous memory, resident, in a swap slot, or both.
#pragma once

#include <cstdint>

struct vm_page;

struct vm_anon {
    int32_t anon_refs;                     // amap slots referring to it; 0 while free
    int anon_lock;
    union {
        vm_anon* an_nxt;                   // free: the next free anon
        vm_page* an_page;                  // in use: the resident page or none
    };
    int32_t swap_slot;                     // 0 none, -1 bad
};
