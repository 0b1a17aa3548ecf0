// The compiled-in autoconfiguration table: which drivers may attach under which parents,
// with which locators.
//
// Rows are listed only for drivers that are in the kernel; a driver adds its rows (and its
// row index below) when it lands. Row indexes name parents, so rows are never reordered.
//
// Rules:
// - The rows' states and the drivers' unit arrays change as devices attach and detach, so
//   those records are writable; everything they point at is constant.
#include "arch/i386/mainbus.h"
#include "core/subr_autoconf.h"

namespace {
enum : int16_t { ROW_MAINBUS0 = 0 };

constexpr int16_t no_parents[] = {-1};
constexpr int no_locators[] = {LOC_ANY};
constexpr const char* const no_locnames[] = {nullptr};
}  // namespace

cfdriver mainbus_cd = {nullptr, "mainbus", DV_DULL, 0};

cfdata config_table[] = {
    /* ROW_MAINBUS0 */ {&mainbus_ca, &mainbus_cd, 0, FSTATE_NOTFOUND, no_locators, 0, no_parents,
                             no_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};

constinit const int16_t config_root_table[] = {ROW_MAINBUS0, -1};
