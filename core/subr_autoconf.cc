// Autoconfiguration and event counters; see subr_autoconf.h.
//
// Rules:
// - Process context only; allocations do not wait while `cold` is set.
// - A row's state moves 0 -> 1 when its unit attaches and back when that unit detaches; star
//   rows stay 2.
#include "core/subr_autoconf.h"

#include "core/autoconf.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/sleep.h"

device_list_head device_list = {nullptr, &device_list.first};
deferred_config_list deferred_config_queue = {nullptr, &deferred_config_queue.first};
deferred_config_list interrupt_config_queue = {nullptr, &interrupt_config_queue.first};
int config_pending;
evcnt_list_head evcnt_list = {nullptr, &evcnt_list.first};

namespace {

constexpr const char* print_texts[] = {"", " not configured\n", " unsupported\n"};

int alloc_flags() { return cold ? M_NOWAIT : 0; }

// Scoring state of one search: the best row so far and its priority.
struct search_state {
    cfmatch_fn fn;
    device* parent;
    void* aux;
    cfdata* match;
    int priority;
};

// Scores one row; a strictly higher priority replaces the best, so the earlier row keeps a tie.
void mapply(search_state& m, cfdata* cf) {
    int pri;
    if (m.fn != nullptr) {
        pri = m.fn(m.parent, cf, m.aux);
    } else {
        if (cf->cf_attach->ca_match == nullptr)
            panic("mapply: no match function for '%s' device\n", cf->cf_driver->cd_name);
        pri = cf->cf_attach->ca_match(m.parent, cf, m.aux);
    }
    if (pri > m.priority) {
        m.match = cf;
        m.priority = pri;
    }
}

bool row_searchable(const cfdata* cf) {
    return cf->cf_fstate == FSTATE_NOTFOUND || cf->cf_fstate == FSTATE_STAR;
}

// The unit in decimal after the driver name; false when name, digits and NUL exceed 15.
bool unit_to_text(char* out, const char* name, int unit) {
    char digits[12];
    int n = 0;
    unsigned u = static_cast<unsigned>(unit);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    size_t len = strlen(name);
    if (len + n + 1 > DEVICE_NAME_SIZE - 1) return false;
    memcpy(out, name, len);
    for (int i = 0; i < n; ++i) out[len + i] = digits[n - 1 - i];
    out[len + n] = '\0';
    return true;
}

deferred_config* deferred_alloc(device* dev, void (*fn)(device*), int flags, const char* msg) {
    auto* dc = static_cast<deferred_config*>(malloc(sizeof(deferred_config), M_DEVBUF, flags));
    if (dc == nullptr) panic("%s", msg);
    dc->dc_dev = dev;
    dc->dc_func = fn;
    return dc;
}

}  // namespace

// Process context, once from main.
void configure_devices() {
    deferred_config_queue.init();
    interrupt_config_queue.init();
    device_list.init();
    configure();
    initclocks();
    cold = 0;
    config_process_deferred(interrupt_config_queue, nullptr);
}

cfdata* config_search(cfmatch_fn fn, device* parent, void* aux) {
    search_state m{fn, parent, aux, nullptr, 0};
    const cfdata* from = parent != nullptr ? parent->dev_cfdata : nullptr;
    for (cfdata* cf = config_table; cf->cf_driver != nullptr; ++cf) {
        if (!row_searchable(cf) || cf->cf_parents == nullptr) continue;
        for (const int16_t* p = cf->cf_parents; *p >= 0; ++p)
            if (from != nullptr && &config_table[*p] == from) mapply(m, cf);
    }
    return m.match;
}

cfdata* config_root_search(cfmatch_fn fn, const char* root_name, void* aux) {
    search_state m{fn, nullptr, aux, nullptr, 0};
    for (const int16_t* r = config_root_table; *r >= 0; ++r) {
        cfdata* cf = &config_table[*r];
        if (strcmp(cf->cf_driver->cd_name, root_name) == 0) mapply(m, cf);
    }
    return m.match;
}

device* config_found(device* parent, void* aux, cfprint_fn print, cfmatch_fn fn) {
    if (cfdata* cf = config_search(fn, parent, aux); cf != nullptr)
        return config_attach(parent, cf, aux, print);
    if (print != nullptr) {
        int r = print(aux, parent->dev_name);
        printf("%s", r >= QUIET && r <= UNSUPP ? print_texts[r] : "");
    }
    return nullptr;
}

device* config_root_found(const char* root_name, void* aux) {
    if (cfdata* cf = config_root_search(nullptr, root_name, aux); cf != nullptr)
        return config_attach(nullptr, cf, aux, nullptr);
    printf("root device %s not configured\n", root_name);
    return nullptr;
}

// Process context; may sleep allocating unless cold.
device* config_attach(device* parent, cfdata* cf, void* aux, cfprint_fn print) {
    assert_may_sleep();
    cfdriver* cd = cf->cf_driver;
    const cfattach* ca = cf->cf_attach;
    if (ca->ca_devsize < sizeof(device)) panic("config_attach");

    int unit;
    if (cf->cf_fstate == FSTATE_STAR) {
        for (unit = cf->cf_unit; unit < cd->cd_ndevs; ++unit)
            if (cd->cd_devs[unit] == nullptr) break;
    } else {
        unit = cf->cf_unit;
        cf->cf_fstate = FSTATE_FOUND;
    }

    char name[DEVICE_NAME_SIZE];
    if (!unit_to_text(name, cd->cd_name, unit)) panic("config_attach: device name too long");

    auto* dev = static_cast<device*>(malloc(ca->ca_devsize, M_DEVBUF, alloc_flags() | M_ZERO));
    if (dev == nullptr) panic("config_attach: memory allocation for device softc failed");
    device_list.insert_tail(dev);
    dev->dev_class = cd->cd_class;
    dev->dev_cfdata = cf;
    dev->dev_unit = unit;
    memcpy(dev->dev_name, name, sizeof name);
    dev->dev_parent = parent;
    dev->dev_flags = DVF_ACTIVE;

    if (parent != nullptr) {
        printf("%s at %s", dev->dev_name, parent->dev_name);
        if (print != nullptr) (void)print(aux, nullptr);
    } else {
        printf("%s (root)", dev->dev_name);
    }

    config_makeroom(unit, cd);
    if (cd->cd_devs[unit] != nullptr) panic("config_attach: duplicate %s", dev->dev_name);
    cd->cd_devs[unit] = dev;

    // Other rows naming this unit of the driver are used up too.
    for (cfdata* c = config_table; c->cf_driver != nullptr; ++c)
        if (c != cf && c->cf_driver == cd && c->cf_unit == unit && c->cf_fstate == FSTATE_NOTFOUND)
            c->cf_fstate = FSTATE_FOUND;

    cpu_device_register(dev, aux);
    ca->ca_attach(parent, dev, aux);
    config_process_deferred(deferred_config_queue, dev);
    return dev;
}

void config_makeroom(int unit, cfdriver* cd) {
    if (unit < cd->cd_ndevs) return;
    int old = cd->cd_ndevs;
    int n = old != 0 ? old * 2 : 4;
    while (n <= unit) n *= 2;
    auto* devs = static_cast<device**>(malloc(n * sizeof(device*), M_DEVBUF, alloc_flags()));
    if (devs == nullptr) panic("config_attach: %sing dev array", old != 0 ? "expand" : "creat");
    memset(devs + old, 0, (n - old) * sizeof(device*));
    if (old != 0) {
        memcpy(devs, cd->cd_devs, old * sizeof(device*));
        free(cd->cd_devs, M_DEVBUF);
    }
    cd->cd_devs = devs;
    cd->cd_ndevs = n;
}

// Process context; the driver's detach function may sleep.
int config_detach(device* dev, int flags) {
    assert_may_sleep();
    cfdata* cf = dev->dev_cfdata;
    cfdriver* cd = cf->cf_driver;
    const cfattach* ca = cf->cf_attach;
    int error;
    if (ca->ca_activate != nullptr) (void)config_deactivate(dev);
    error = ca->ca_detach != nullptr ? ca->ca_detach(dev, flags) : EOPNOTSUPP;
    if (error != 0) {
        if (flags & DETACH_FORCE)
            panic("config_detach: forced detach of %s failed (%d)", dev->dev_name, error);
        return error;
    }

    for (cfdata* c = config_table; c->cf_driver != nullptr; ++c)
        if (c->cf_driver == cd && c->cf_fstate == FSTATE_FOUND && c->cf_unit == dev->dev_unit)
            c->cf_fstate = FSTATE_NOTFOUND;

    // Steps the device deferred and that have not run yet go with it: run later, they would
    // work on freed memory (a device that goes away during start-up, as a USB stick pulled
    // before interrupts are on, or an attach that fails after its bus was made).
    for (deferred_config_list* q : {&deferred_config_queue, &interrupt_config_queue})
        for (deferred_config* dc = q->first; dc != nullptr;) {
            deferred_config* next = deferred_config_list::next(dc);
            if (dc->dc_dev == dev) {
                q->remove(dc);
                free(dc, M_DEVBUF);
                config_pending_decr();
            }
            dc = next;
        }

    device_list.remove(dev);
    int unit = dev->dev_unit;
    if (unit < cd->cd_ndevs && cd->cd_devs[unit] == dev) cd->cd_devs[unit] = nullptr;
    if (!(flags & DETACH_QUIET)) printf("%s detached\n", dev->dev_name);
    free(dev, M_DEVBUF);

    bool any = false;
    for (int i = 0; i < cd->cd_ndevs; ++i)
        if (cd->cd_devs[i] != nullptr) any = true;
    if (!any && cd->cd_devs != nullptr) {
        free(cd->cd_devs, M_DEVBUF);
        cd->cd_devs = nullptr;
        cd->cd_ndevs = 0;
    }
    return 0;
}

int config_activate(device* dev) {
    const cfattach* ca = dev->dev_cfdata->cf_attach;
    if (ca->ca_activate == nullptr) return EOPNOTSUPP;
    if (dev->dev_flags & DVF_ACTIVE) return 0;
    int old = dev->dev_flags;
    dev->dev_flags |= DVF_ACTIVE;
    int error = ca->ca_activate(dev, DVACT_ACTIVATE);
    if (error != 0) dev->dev_flags = old;
    return error;
}

int config_deactivate(device* dev) {
    const cfattach* ca = dev->dev_cfdata->cf_attach;
    if (ca->ca_activate == nullptr) return EOPNOTSUPP;
    if (!(dev->dev_flags & DVF_ACTIVE)) return 0;
    int old = dev->dev_flags;
    dev->dev_flags &= ~DVF_ACTIVE;
    int error = ca->ca_activate(dev, DVACT_DEACTIVATE);
    if (error != 0) dev->dev_flags = old;
    return error;
}

// Process context; may sleep allocating unless cold.
void config_defer(device* dev, void (*fn)(device*)) {
    assert_may_sleep();
    if (dev->dev_parent == nullptr) panic("config_defer: can't defer config of a root device");
    deferred_config_queue.insert_tail(
        deferred_alloc(dev, fn, alloc_flags(), "config_defer: unable to allocate callback"));
    config_pending_incr();
}

void config_interrupts(device* dev, void (*fn)(device*)) {
    if (!cold) {
        fn(dev);
        return;
    }
    interrupt_config_queue.insert_tail(
        deferred_alloc(dev, fn, M_NOWAIT, "config_interrupts: unable to allocate callback"));
    config_pending_incr();
}

// Every entry of `queue` whose device has `parent` as its parent (every entry without one),
// in queue order. A step may defer further steps; the walk restarts from the head each time
// it runs one, so entries it adds are seen and none is run twice.
void config_process_deferred(deferred_config_list& queue, device* parent) {
    for (deferred_config* dc = queue.first; dc != nullptr;) {
        if (parent != nullptr && dc->dc_dev->dev_parent != parent) {
            dc = deferred_config_list::next(dc);
            continue;
        }
        queue.remove(dc);
        dc->dc_func(dc->dc_dev);
        free(dc, M_DEVBUF);
        config_pending_decr();
        dc = queue.first;
    }
}

void config_pending_incr() { ++config_pending; }

void config_pending_decr() {
    if (--config_pending == 0) wakeup(&config_pending);
}

void evcnt_attach(evcnt* ev, int type, evcnt* parent, const char* group, const char* name) {
    memset(ev, 0, sizeof *ev);
    ev->ev_type = static_cast<uint8_t>(type);
    ev->ev_parent = parent;
    ev->ev_group = group;
    ev->ev_name = name;
    evcnt_link(ev);
}

void evcnt_link(evcnt* ev) {
    ev->ev_grouplen = static_cast<uint8_t>(strlen(ev->ev_group));
    ev->ev_namelen = static_cast<uint8_t>(strlen(ev->ev_name));
    evcnt_list.insert_tail(ev);
}

void evcnt_detach(evcnt* ev) { evcnt_list.remove(ev); }
