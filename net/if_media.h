// Interface media: the media a network driver's hardware supports, the one selected, and the
// two media ioctls done on the driver's behalf.
//
// A driver (or PHY) builds its list at attach time with ifmedia_init, ifmedia_add and
// ifmedia_set, and passes SIOCSIFMEDIA and SIOCGIFMEDIA from its interface ioctl to
// ifmedia_ioctl, which calls back the driver's change and status hooks.
//
// Rules:
// - The list changes at attach and detach time only; the ioctls run in process context and
//   SIOCGIFMEDIA may sleep (its buffer and the copy to the user).
// - An entry is freed only by ifmedia_delete_instance, which also clears a selection that
//   pointed at it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/queue.h"
#include "core/util.h"
#include "net/if.h"

struct ifnet;
struct ifmediareq;

// The media word: subtype, network type, option flags and PHY instance.
constexpr uint32_t IFM_TMASK = 0x0000001f;      // bits 0-4: subtype within the network type
constexpr uint32_t IFM_AUTO = 0;                // subtype: automatic selection
constexpr uint32_t IFM_NONE = 2;                // subtype: no medium
constexpr uint32_t IFM_NMASK = 0x000000e0;      // bits 5-7: network type
constexpr uint32_t IFM_ETHER = 0x20;
constexpr uint32_t IFM_TOKEN = 0x40;
constexpr uint32_t IFM_FDDI = 0x60;
constexpr uint32_t IFM_IEEE80211 = 0x80;
constexpr uint32_t IFM_OMASK = 0x0fffff00;      // bits 8-27: option and mode flags
constexpr int IFM_INST_SHIFT = 28;              // bits 28-31: PHY instance
constexpr int IFM_INST_ANY = -1;                // the whole word all ones: any instance
constexpr uint32_t ifm_subtype(uint32_t media) { return media & IFM_TMASK; }
constexpr int ifm_instance(uint32_t media) { return static_cast<int>(media >> IFM_INST_SHIFT); }
static_assert(ifm_instance(0xa0000023) == 10 && ifm_subtype(0x00100023) == 3);

// The media ioctls SIOCSIFMEDIA and SIOCGIFMEDIA are in net/if.h.

struct ifmedia_entry {                 // 20 bytes, fields in this order
    list_link<ifmedia_entry> ifm_link; // on ifmedia.ifm_list
    uint32_t ifm_media;                // the media word
    uint32_t ifm_data;                 // the driver's value, such as a register setting
    void* ifm_aux;                     // the driver's pointer
};
static_assert(size_is<ifmedia_entry, 20>() && offsetof(ifmedia_entry, ifm_media) == 8);

using ifmedia_list = tailq_head<ifmedia_entry, &ifmedia_entry::ifm_link>;

struct ifmedia {                       // kept inside the driver's record
    uint32_t ifm_mask;                 // bits ignored when matching
    uint32_t ifm_media;                // the word the user last selected; 0 until then
    ifmedia_entry* ifm_cur;            // the selected entry, or null
    ifmedia_list ifm_list;             // in order of addition
    int (*ifm_change)(ifnet* ifp);     // program the hardware for ifm_cur; an error number
    void (*ifm_status)(ifnet* ifp, ifmediareq* req);   // fill in status and active media
};

struct ifmediareq {                    // 40 bytes, user-visible, fields in this order
    char ifm_name[16];                 // interface name
    int32_t ifm_current;               // the selected word
    int32_t ifm_mask;                  // the don't-care mask
    int32_t ifm_status;                // the driver's status bits
    int32_t ifm_active;                // the medium in use (differs from current under auto)
    int32_t ifm_count;                 // in: room in ifm_ulist, in words; out: entries
    int32_t* ifm_ulist;                // user list of media words
};
static_assert(size_is<ifmediareq, 40>() && offsetof(ifmediareq, ifm_current) == 16 &&
              offsetof(ifmediareq, ifm_count) == 32 && offsetof(ifmediareq, ifm_ulist) == 36);

// Empties the list (the entries are not freed), clears the selection, stores mask and hooks.
void ifmedia_init(ifmedia* ifm, uint32_t dontcare_mask, int (*change)(ifnet*),
                  void (*status)(ifnet*, ifmediareq*));
// Appends an entry; panics "ifmedia_add: can't malloc entry" when memory is short.
void ifmedia_add(ifmedia* ifm, uint32_t media, uint32_t data, void* aux);
// ifmedia_add of the word, data and aux of each of count records, in order.
void ifmedia_list_add(ifmedia* ifm, const ifmedia_entry* list, int count);
// Selects the entry matching the word under ifm_mask; panics "ifmedia_set" when none does.
void ifmedia_set(ifmedia* ifm, uint32_t media);
// The last entry agreeing with target on every bit outside mask, or null.
ifmedia_entry* ifmedia_match(ifmedia* ifm, uint32_t target, uint32_t mask);
// Process context; SIOCGIFMEDIA may sleep. 0 or an error number.
[[nodiscard]] int ifmedia_ioctl(ifnet* ifp, ifreq* ifr, ifmedia* ifm, uint32_t cmd);
// Removes and frees the entries of one PHY instance, or all of them for IFM_INST_ANY.
void ifmedia_delete_instance(ifmedia* ifm, int instance);
// The line speed of a media word in bit/s; 0 for a medium the table does not know.
uint64_t ifmedia_baudrate(uint32_t media);
