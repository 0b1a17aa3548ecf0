// Hook lists.
#include "core/hooks.h"

#include "core/malloc.h"

hook_list shutdownhook_list, mountroothook_list, exechook_list, exithook_list;
powerhook_list powerhooks;

namespace {
hook_entry* hook_insert(hook_list* list, void* arg) {
    auto* e = static_cast<hook_entry*>(malloc(sizeof(hook_entry), M_DEVBUF, M_NOWAIT));
    if (e == nullptr) return nullptr;
    e->hk_arg = arg;
    list->insert_head(e);
    return e;
}

void hook_unlink(hook_entry* e) { hook_list::remove(e); }
}  // namespace

hook_entry* hook_establish(hook_list* list, void (*fn)(proc*, void*), void* arg) {
    hook_entry* e = hook_insert(list, arg);
    if (e) e->hk_fn.with_proc = fn;
    return e;
}

void hook_disestablish(hook_list*, hook_entry* e) {
    hook_unlink(e);
    free(e, M_DEVBUF);
}

void hook_destroy(hook_list* list) {
    while (hook_entry* e = list->first) {
        list->first = e->hk_list.next;
        free(e, M_DEVBUF);
    }
}

void hook_run(hook_list* list, proc* p) {
    for (hook_entry* e = list->first; e; e = e->hk_list.next) e->hk_fn.with_proc(p, e->hk_arg);
}

hook_entry* shutdownhook_establish(void (*fn)(void*), void* arg) {
    hook_entry* e = hook_insert(&shutdownhook_list, arg);
    if (e) e->hk_fn.with_arg = fn;
    return e;
}

void shutdownhook_disestablish(hook_entry* e) { hook_disestablish(&shutdownhook_list, e); }

void shutdownhooks_run() {
    // A hook that panics or reboots again must not run a second time.
    while (hook_entry* e = shutdownhook_list.first) {
        hook_unlink(e);
        e->hk_fn.with_arg(e->hk_arg);
    }
}

hook_entry* mountroothook_establish(void (*fn)(device*), device* dev) {
    hook_entry* e = hook_insert(&mountroothook_list, dev);
    if (e) e->hk_fn.with_device = fn;
    return e;
}

void mountroothook_disestablish(hook_entry* e) { hook_disestablish(&mountroothook_list, e); }

void mountroothooks_run() {
    for (hook_entry* e = mountroothook_list.first; e; e = e->hk_list.next) {
        auto* dev = static_cast<device*>(e->hk_arg);
        if (dev == root_device) {
            e->hk_fn.with_device(dev);
            return;
        }
    }
}

void mountroothook_destroy() { hook_destroy(&mountroothook_list); }

hook_entry* exechook_establish(void (*fn)(proc*, void*), void* arg) { return hook_establish(&exechook_list, fn, arg); }
void exechook_disestablish(hook_entry* e) { hook_disestablish(&exechook_list, e); }
void exechooks_run(proc* p) { hook_run(&exechook_list, p); }

hook_entry* exithook_establish(void (*fn)(proc*, void*), void* arg) { return hook_establish(&exithook_list, fn, arg); }
void exithook_disestablish(hook_entry* e) { hook_disestablish(&exithook_list, e); }
void exithooks_run(proc* p) { hook_run(&exithook_list, p); }

powerhook* powerhook_establish(void (*fn)(int, void*), void* arg) {
    auto* ph = static_cast<powerhook*>(malloc(sizeof(powerhook), M_DEVBUF, M_NOWAIT));
    if (ph == nullptr) return nullptr;
    ph->ph_fn = fn;
    ph->ph_arg = arg;
    dlist_insert_head<powerhook, &powerhook::ph_list>(powerhooks, ph);
    return ph;
}

void powerhook_disestablish(powerhook* ph) {
    dlist_remove<powerhook, &powerhook::ph_list>(powerhooks, ph);
    free(ph, M_DEVBUF);
}

void powerhooks_run(int why) {
    if (why == PWR_RESUME || why == PWR_SOFTRESUME) {
        for (powerhook* ph = powerhooks.last; ph; ph = ph->ph_list.prev) ph->ph_fn(why, ph->ph_arg);
    } else {
        for (powerhook* ph = powerhooks.first; ph; ph = ph->ph_list.next) ph->ph_fn(why, ph->ph_arg);
    }
}
