// Autoconfiguration: the device tree found from the compiled-in configuration table, and the
// registry of event counters.
//
// Each bus enumerates what it sees and offers every child to config_found; the table rows
// whose parent list names the row the bus attached from are scored with their match
// functions and the best one is attached (unit numbered, private data allocated, the
// "%s at %s" line printed, the driver's attach function called).
//
// Rules:
// - Everything here runs in process context (start-up, hot-plug threads); no lock is taken:
//   the table, the driver arrays and the lists change only there, on one processor.
// - While `cold` is set the allocations here do not wait and interrupt-deferred steps queue.
// - Inconsistencies and allocation failures panic; a detach error is returned unless forced.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/queue.h"
#include "core/util.h"

struct cfdata;
struct cfattach;
struct cfdriver;

// Device classes.
enum : int { DV_DULL = 0, DV_DISK = 2, DV_IFNET = 3 };
// Device flags.
enum : int { DVF_ACTIVE = 0x1 };
// Row states.
enum : int16_t {
    FSTATE_NOTFOUND = 0,
    FSTATE_FOUND = 1,
    FSTATE_STAR = 2,                       // any number of units from the row's unit up
    FSTATE_DSTAR = 3,                      // disabled star row
    FSTATE_DNOTFOUND = 4,                  // disabled row
};
// config_detach flags.
enum : int { DETACH_FORCE = 0x1, DETACH_QUIET = 0x2 };
// Activation events.
enum : int { DVACT_ACTIVATE = 0, DVACT_DEACTIVATE = 1 };
// What a bus's print function answers.
enum : int { QUIET = 0, UNCONF = 1, UNSUPP = 2 };

constexpr int LOC_ANY = -1;                // a locator that matches anything
constexpr int DEVICE_NAME_SIZE = 16;

// The head of every driver's private data.
struct device {                            // 44 bytes, fields in this order
    int dev_class;                         // copied from the driver
    list_link<device> dev_list;            // on device_list
    cfdata* dev_cfdata;                    // the row it attached from (none for a made-up one)
    int dev_unit;
    char dev_name[DEVICE_NAME_SIZE];       // driver name + unit in decimal, NUL-terminated
    device* dev_parent;                    // none for the root
    int dev_flags;                         // DVF_ACTIVE
};
static_assert(size_is<device, 44>() && offsetof(device, dev_name) == 20 &&
              offsetof(device, dev_parent) == 36);

using cfmatch_fn = int (*)(device* parent, cfdata* cf, void* aux);   // priority, 0 = no
using cfprint_fn = int (*)(void* aux, const char* parent_name);      // QUIET, UNCONF, UNSUPP

struct cfattach {                          // slots in this order
    size_t ca_devsize;                     // private data, at least sizeof(device)
    cfmatch_fn ca_match;
    void (*ca_attach)(device* parent, device* self, void* aux);
    int (*ca_detach)(device* self, int flags);      // may be null
    int (*ca_activate)(device* self, int event);    // may be null
};

struct cfdriver {
    device** cd_devs;                      // indexed by unit; null for free units
    const char* cd_name;
    int cd_class;
    int cd_ndevs;                          // size of cd_devs
};

// One row of config_table. The rows change state as units attach and detach; the locator,
// parent and name arrays they point at are constant.
struct cfdata {                            // fields in this order
    const cfattach* cf_attach;
    cfdriver* cf_driver;                   // null ends the table
    int16_t cf_unit;
    int16_t cf_fstate;
    const int* cf_loc;                     // LOC_ANY: any
    int cf_flags;
    const int16_t* cf_parents;             // row indexes, ended by -1
    const char* const* cf_locnames;        // null-terminated
};

// One step deferred until a device's children exist, or until interrupts work.
struct deferred_config {
    list_link<deferred_config> dc_queue;
    device* dc_dev;
    void (*dc_func)(device*);
};
using deferred_config_list = tailq_head<deferred_config, &deferred_config::dc_queue>;

// A named 64-bit event counter.
struct evcnt {
    uint64_t ev_count;
    list_link<evcnt> ev_list;              // on evcnt_list
    uint8_t ev_type;
    uint8_t ev_grouplen;
    uint8_t ev_namelen;
    evcnt* ev_parent;
    const char* ev_group;
    const char* ev_name;
};

using device_list_head = tailq_head<device, &device::dev_list>;
using evcnt_list_head = tailq_head<evcnt, &evcnt::ev_list>;

extern device_list_head device_list;
extern deferred_config_list deferred_config_queue;
extern deferred_config_list interrupt_config_queue;
extern int config_pending;                 // deferred steps still to run
extern evcnt_list_head evcnt_list;

// The compiled-in table (conf/), ended by a row without a driver, and the root rows
// (indexes into config_table, ended by -1).
extern cfdata config_table[];
extern const int16_t config_root_table[];

// The machine's part (arch/i386/autoconf.cc).
void configure();
void cpu_device_register(device* dev, void* aux);

// Once, from main: the whole tree, then the clocks; ends the cold phase.
void configure_devices();

cfdata* config_search(cfmatch_fn fn, device* parent, void* aux);
cfdata* config_root_search(cfmatch_fn fn, const char* root_name, void* aux);
device* config_found(device* parent, void* aux, cfprint_fn print, cfmatch_fn fn = nullptr);
device* config_root_found(const char* root_name, void* aux);
device* config_attach(device* parent, cfdata* cf, void* aux, cfprint_fn print);
[[nodiscard]] int config_detach(device* dev, int flags);
[[nodiscard]] int config_activate(device* dev);
[[nodiscard]] int config_deactivate(device* dev);
void config_defer(device* dev, void (*fn)(device*));
void config_interrupts(device* dev, void (*fn)(device*));
void config_process_deferred(deferred_config_list& queue, device* parent);
void config_pending_incr();
void config_pending_decr();
void config_makeroom(int unit, cfdriver* cd);

void evcnt_attach(evcnt* ev, int type, evcnt* parent, const char* group, const char* name);
void evcnt_link(evcnt* ev);
void evcnt_detach(evcnt* ev);
