// Registered-function lists run at shutdown, before the root mount, at exec, at exit and on
// power events.
//
// Rules:
// - Lists change only at attach, detach and start-up, with no lock.
// - New entries go to the head: lists run newest first (power resume events oldest first).
// - Establishing allocates without waiting and returns null when memory is short.
#pragma once

#include <cstdint>

#include "core/lib/queue.h"
#include "core/util.h"

struct proc;
struct device;

struct hook_entry {                        // 16 bytes ("devbuf"), fields in this order
    list_link<hook_entry> hk_list;
    union {
        void (*with_proc)(proc*, void*);   // exec and exit hooks, hook_run
        void (*with_arg)(void*);           // shutdown hooks
        void (*with_device)(device*);      // mount-root hooks
    } hk_fn;
    void* hk_arg;                          // the device record for mount-root hooks
};
static_assert(size_is<hook_entry, 16>());

using hook_list = list_head<hook_entry, &hook_entry::hk_list>;

extern hook_list shutdownhook_list, mountroothook_list, exechook_list, exithook_list;

hook_entry* hook_establish(hook_list* list, void (*fn)(proc*, void*), void* arg);
void hook_disestablish(hook_list* list, hook_entry* e);
void hook_destroy(hook_list* list);
void hook_run(hook_list* list, proc* p);

hook_entry* shutdownhook_establish(void (*fn)(void*), void* arg);
void shutdownhook_disestablish(hook_entry* e);
// Each hook runs once: it is taken off the list before it is called.
void shutdownhooks_run();

hook_entry* mountroothook_establish(void (*fn)(device*), device* dev);
void mountroothook_disestablish(hook_entry* e);
// Calls only the newest hook whose device is root_device.
void mountroothooks_run();
void mountroothook_destroy();

hook_entry* exechook_establish(void (*fn)(proc*, void*), void* arg);
void exechook_disestablish(hook_entry* e);
void exechooks_run(proc* p);

hook_entry* exithook_establish(void (*fn)(proc*, void*), void* arg);
void exithook_disestablish(hook_entry* e);
void exithooks_run(proc* p);

// Power events: 0 and 3 resume (hooks called oldest first), others (1 suspend, 2 standby)
// newest first.
enum : int { PWR_RESUME = 0, PWR_SUSPEND = 1, PWR_STANDBY = 2, PWR_SOFTRESUME = 3 };
struct powerhook {
    dlist_link<powerhook> ph_list;         // next toward the oldest, prev toward the newest
    void (*ph_fn)(int why, void* arg);
    void* ph_arg;
};
using powerhook_list = dlist_head<powerhook>;   // first the newest, last the oldest
extern powerhook_list powerhooks;

powerhook* powerhook_establish(void (*fn)(int, void*), void* arg);
void powerhook_disestablish(powerhook* ph);
void powerhooks_run(int why);

// The root device record chosen for the mount.
extern device* root_device;
