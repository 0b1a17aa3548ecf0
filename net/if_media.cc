// Interface media lists, selection, the media ioctls and the line-speed table.
//
// Rules:
// - See if_media.h. SIOCGIFMEDIA trusts nothing in the request but the user list's words it
//   writes: a negative count is refused, and the kernel buffer never exceeds the list.
#include "net/if_media.h"

#include "arch/i386/user_access.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"

namespace {
struct ifmedia_speed {
    uint8_t key;                       // the low 8 bits of a media word: type and subtype
    uint32_t bps;
};

constexpr ifmedia_speed ifmedia_baudrate_table[] = {
    {0x23, 10000000},   {0x24, 10000000},   {0x25, 10000000},   {0x26, 100000000},
    {0x27, 100000000},  {0x28, 100000000},  {0x29, 100000000},  {0x2a, 100000000},
    {0x2b, 1000000000}, {0x2c, 10000000},   {0x2d, 10000000},   {0x2e, 1000000000},
    {0x2f, 1000000000}, {0x30, 1000000000}, {0x31, 1000000},    {0x43, 4000000},
    {0x44, 16000000},   {0x45, 4000000},    {0x46, 16000000},   {0x63, 100000000},
    {0x64, 100000000},  {0x65, 100000000},  {0x83, 1000000},    {0x84, 2000000},
    {0x85, 2000000},    {0x86, 5000000},    {0x87, 11000000},   {0x88, 1000000},
    {0, 0},
};
static_assert(sizeof ifmedia_baudrate_table / sizeof ifmedia_baudrate_table[0] == 29);

// Zeroes n words of the user list from uaddr on, a block at a time.
int ifmedia_clear_user(int32_t* uaddr, uint32_t n) {
    static constexpr int32_t zeros[64] = {};
    while (n > 0) {
        uint32_t k = n < 64 ? n : 64;
        int error = copy_to_user(zeros, uaddr, k * sizeof(int32_t));
        if (error != 0) return error;
        uaddr += k;
        n -= k;
    }
    return 0;
}

int ifmedia_get(ifnet* ifp, ifmediareq* imr, ifmedia* ifm) {
    if (imr->ifm_count < 0) return EINVAL;
    int32_t word = static_cast<int32_t>(ifm->ifm_cur != nullptr ? ifm->ifm_cur->ifm_media : IFM_NONE);
    imr->ifm_current = imr->ifm_active = word;
    imr->ifm_mask = static_cast<int32_t>(ifm->ifm_mask);
    imr->ifm_status = 0;
    if (ifm->ifm_status != nullptr) ifm->ifm_status(ifp, imr);

    uint32_t room = static_cast<uint32_t>(imr->ifm_count);
    uint32_t total = static_cast<uint32_t>(ifm->ifm_list.count());
    int error = 0;
    if (room != 0) {
        // The words beyond the list are zero; they are written to the user without a
        // kernel buffer, so a large count costs no kernel memory.
        uint32_t have = total < room ? total : room;
        int32_t* kbuf = nullptr;
        if (have != 0) {
            kbuf = static_cast<int32_t*>(malloc(have * sizeof(int32_t), M_TEMP, 0));
            uint32_t i = 0;
            for (ifmedia_entry* e = ifm->ifm_list.first; e != nullptr && i < have; e = ifmedia_list::next(e))
                kbuf[i++] = static_cast<int32_t>(e->ifm_media);
        }
        if (total > room) error = E2BIG;
        int copy_error = have != 0 ? copy_to_user(kbuf, imr->ifm_ulist, have * sizeof(int32_t)) : 0;
        if (copy_error == 0) copy_error = ifmedia_clear_user(imr->ifm_ulist + have, room - have);
        if (copy_error != 0) error = copy_error;
        if (kbuf != nullptr) free(kbuf, M_TEMP);
    }
    imr->ifm_count = static_cast<int32_t>(total);
    return error;
}
}  // namespace

void ifmedia_init(ifmedia* ifm, uint32_t dontcare_mask, int (*change)(ifnet*),
                  void (*status)(ifnet*, ifmediareq*)) {
    ifm->ifm_list.init();
    ifm->ifm_cur = nullptr;
    ifm->ifm_media = 0;
    ifm->ifm_mask = dontcare_mask;
    ifm->ifm_change = change;
    ifm->ifm_status = status;
}

void ifmedia_add(ifmedia* ifm, uint32_t media, uint32_t data, void* aux) {
    auto* e = static_cast<ifmedia_entry*>(malloc(sizeof(ifmedia_entry), M_IFADDR, M_NOWAIT));
    if (e == nullptr) panic("ifmedia_add: can't malloc entry");
    e->ifm_media = media;
    e->ifm_data = data;
    e->ifm_aux = aux;
    ifm->ifm_list.insert_tail(e);
}

void ifmedia_list_add(ifmedia* ifm, const ifmedia_entry* list, int count) {
    for (int i = 0; i < count; ++i) ifmedia_add(ifm, list[i].ifm_media, list[i].ifm_data, list[i].ifm_aux);
}

void ifmedia_set(ifmedia* ifm, uint32_t media) {
    ifmedia_entry* match = ifmedia_match(ifm, media, ifm->ifm_mask);
    if (match == nullptr) {
        printf("ifmedia_set: no match for 0x%x/0x%x\n", media, ~ifm->ifm_mask);
        panic("ifmedia_set");
    }
    ifm->ifm_cur = match;
}

ifmedia_entry* ifmedia_match(ifmedia* ifm, uint32_t target, uint32_t mask) {
    ifmedia_entry* match = nullptr;
    for (ifmedia_entry* e = ifm->ifm_list.first; e != nullptr; e = ifmedia_list::next(e))
        if (((e->ifm_media ^ target) & ~mask) == 0) match = e;
    return match;
}

int ifmedia_ioctl(ifnet* ifp, ifreq* ifr, ifmedia* ifm, uint32_t cmd) {
    if (ifp == nullptr || ifr == nullptr || ifm == nullptr) return EINVAL;
    if (cmd == SIOCGIFMEDIA) return ifmedia_get(ifp, reinterpret_cast<ifmediareq*>(ifr), ifm);
    if (cmd != SIOCSIFMEDIA) return EINVAL;

    uint32_t media;
    memcpy(&media, reinterpret_cast<const uint8_t*>(ifr) + 16, sizeof media);
    ifmedia_entry* match = ifmedia_match(ifm, media, ifm->ifm_mask);
    if (match == nullptr) return EINVAL;
    // The same fixed medium again: nothing to do. Automatic selection always restarts.
    if (ifm_subtype(media) != IFM_AUTO && media == ifm->ifm_media && match == ifm->ifm_cur) return 0;
    ifmedia_entry* old_cur = ifm->ifm_cur;
    uint32_t old_media = ifm->ifm_media;
    ifm->ifm_cur = match;
    ifm->ifm_media = media;
    int error = ifm->ifm_change(ifp);
    if (error != 0) {
        ifm->ifm_cur = old_cur;
        ifm->ifm_media = old_media;
    }
    return error;
}

void ifmedia_delete_instance(ifmedia* ifm, int instance) {
    for (ifmedia_entry* e = ifm->ifm_list.first; e != nullptr;) {
        ifmedia_entry* next = ifmedia_list::next(e);
        if (instance == IFM_INST_ANY || ifm_instance(e->ifm_media) == instance) {
            if (ifm->ifm_cur == e) ifm->ifm_cur = nullptr;
            ifm->ifm_list.remove(e);
            free(e, M_IFADDR);
        }
        e = next;
    }
}

uint64_t ifmedia_baudrate(uint32_t media) {
    for (const ifmedia_speed* s = ifmedia_baudrate_table; s->key != 0; ++s)
        if (s->key == (media & 0xff)) return s->bps;
    return 0;
}
