// ISA Plug-and-Play resource data: the tagged items a woken card sends, parsed into one
// attach record per logical device, or per dependent function with the device's independent
// resources appended.
//
// Rules:
// - The data comes from the hardware: descriptions beyond the record's arrays are dropped,
//   never stored past them; text items are bounded by their fields.
#include "bus/isa/isapnpvar.h"

#include "arch/i386/clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"

namespace {
// Reads the resource data of the card that is awake and turns it into a list of attach records.
// isapnp_get_resource collects one item at a time and passes it to isapnp_process_tag, which
// builds a tree of card, devices and alternatives. The card, dev and conf pointers are the
// parser's state and decide which record an item lands in. At the end tag isapnp_flatten reduces
// the tree to one sibling list, which the caller then owns.
constexpr int MAX_TAG_ERRORS = 10;

// Small item names.
enum : uint8_t {
    ISAPNP_TAG_VERSION_NUM = 0x1, ISAPNP_TAG_LOGICAL_DEV_ID = 0x2, ISAPNP_TAG_COMPAT_DEV_ID = 0x3,
    ISAPNP_TAG_IRQ_FORMAT = 0x4, ISAPNP_TAG_DMA_FORMAT = 0x5, ISAPNP_TAG_DEP_START = 0x6,
    ISAPNP_TAG_DEP_END = 0x7, ISAPNP_TAG_IO_PORT_DESC = 0x8, ISAPNP_TAG_FIXED_IO_PORT_DESC = 0x9,
    ISAPNP_TAG_END = 0xf,
};
// Large item names.
enum : uint8_t {
    // Large names keep bit 7, so they cannot collide with the small ones in the same switch.
    ISAPNP_TAG_MEM_RANGE_DESC = 0x81, ISAPNP_TAG_ANSI_IDENT_STRING = 0x82,
    ISAPNP_TAG_MEM32_RANGE_DESC = 0x85, ISAPNP_TAG_FIXED_MEM32_RANGE_DESC = 0x86,
};

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

isapnp_attach_args* new_record() {
    return static_cast<isapnp_attach_args*>(malloc(sizeof(isapnp_attach_args), M_DEVBUF, M_ZERO));
}

// Adds at the tail, so the records keep the order in which the card described them.
void append_child(isapnp_attach_args* parent, isapnp_attach_args* r) {
    isapnp_attach_args** p = &parent->ipa_child;
    while (*p != nullptr) p = &(*p)->ipa_sibling;
    *p = r;
}

// The next region or pin of a kind, or none when the record's array is full.
isapnp_region* next_region(isapnp_region* arr, uint8_t* n, int max) {
    return *n < max ? &arr[(*n)++] : nullptr;
}
isapnp_pin* next_pin(isapnp_pin* arr, uint8_t* n, int max) {
    return *n < max ? &arr[(*n)++] : nullptr;
}

// Follows sibling links alone, so a tree must go through isapnp_flatten first.
void free_list(isapnp_attach_args* l) {
    while (l != nullptr) {
        isapnp_attach_args* n = l->ipa_sibling;
        free(l, M_DEVBUF);
        l = n;
    }
}

// A timeout also returns 0, which is a valid data byte, so callers must test the flag. The flag is
// never cleared here.
uint8_t read_resource_byte(isapnp_softc* sc, bool* timeout) {
    if (isapnp_wait_status(sc) != 0) {
        *timeout = true;
        return 0;
    }
    return isapnp_read_reg(sc, ISAPNP_RESOURCE_DATA);
}
}  // namespace

// Unpacks three 5-bit letters, with 1 standing for A, and four hex digits. Bytes 0x41 0xd0 0x05
// 0x01 give 16, 14, 16 and so "PNP0501". v needs room for 8 characters.
void isapnp_id_to_vendor(char* v, const uint8_t* id) {
    static const char hex[] = "0123456789ABCDEF";
    v[0] = static_cast<char>(((id[0] >> 2) & 0x1f) | 0x40);
    v[1] = static_cast<char>((((id[0] & 0x3) << 3) | ((id[1] >> 5) & 0x7)) | 0x40);
    v[2] = static_cast<char>((id[1] & 0x1f) | 0x40);
    v[3] = hex[id[2] >> 4];
    v[4] = hex[id[2] & 0xf];
    v[5] = hex[id[3] >> 4];
    v[6] = hex[id[3] & 0xf];
    v[7] = '\0';
}

isapnp_attach_args* isapnp_newdev(isapnp_attach_args* card) {
    isapnp_attach_args* r = new_record();
    r->ipa_pref = 1;
    memcpy(r->ipa_devident, card->ipa_devident, sizeof r->ipa_devident);
    append_child(card, r);
    return r;
}

// Copies the device's names as they stand now; its resources are added later by isapnp_merge. The
// caller sets the preference.
isapnp_attach_args* isapnp_newconf(isapnp_attach_args* dev) {
    isapnp_attach_args* r = new_record();
    memcpy(r->ipa_devident, dev->ipa_devident, sizeof r->ipa_devident);
    memcpy(r->ipa_devlogic, dev->ipa_devlogic, sizeof r->ipa_devlogic);
    memcpy(r->ipa_devcompat, dev->ipa_devcompat, sizeof r->ipa_devcompat);
    memcpy(r->ipa_devclass, dev->ipa_devclass, sizeof r->ipa_devclass);
    append_child(dev, r);
    return r;
}

// Appends the device's independent resources after the alternative's own: one I/O region plus two
// of the device makes three. Whatever exceeds an array is dropped, and d stays unchanged for the
// next alternative.
void isapnp_merge(isapnp_attach_args* c, const isapnp_attach_args* d) {
    for (int i = 0; i < d->ipa_nio && c->ipa_nio < ISAPNP_NUM_IO; ++i) c->ipa_io[c->ipa_nio++] = d->ipa_io[i];
    for (int i = 0; i < d->ipa_nmem && c->ipa_nmem < ISAPNP_NUM_MEM; ++i)
        c->ipa_mem[c->ipa_nmem++] = d->ipa_mem[i];
    for (int i = 0; i < d->ipa_nmem32 && c->ipa_nmem32 < ISAPNP_NUM_MEM32; ++i)
        c->ipa_mem32[c->ipa_nmem32++] = d->ipa_mem32[i];
    for (int i = 0; i < d->ipa_nirq && c->ipa_nirq < ISAPNP_NUM_IRQ; ++i)
        c->ipa_irq[c->ipa_nirq++] = d->ipa_irq[i];
    for (int i = 0; i < d->ipa_ndrq && c->ipa_ndrq < ISAPNP_NUM_DRQ; ++i)
        c->ipa_drq[c->ipa_ndrq++] = d->ipa_drq[i];
}

// Frees the card record and returns its devices as one list. A device with alternatives is
// replaced by them, after its resources have been merged into each; one without alternatives is
// used as it is. A card without devices gives null.
isapnp_attach_args* isapnp_flatten(isapnp_attach_args* card) {
    isapnp_attach_args* devs = card->ipa_child;
    free(card, M_DEVBUF);
    isapnp_attach_args* head = nullptr;
    isapnp_attach_args** tail = &head;
    while (devs != nullptr) {
        isapnp_attach_args* dev = devs;
        devs = dev->ipa_sibling;
        dev->ipa_sibling = nullptr;
        if (dev->ipa_child != nullptr) {
            for (isapnp_attach_args* conf = dev->ipa_child; conf != nullptr; conf = conf->ipa_sibling)
                isapnp_merge(conf, dev);
            *tail = dev->ipa_child;
            while (*tail != nullptr) tail = &(*tail)->ipa_sibling;
            free(dev, M_DEVBUF);
        } else {
            *tail = dev;
            tail = &dev->ipa_sibling;
        }
    }
    return head;
}

// Polls the ready bit ten times, 100 microseconds apart, so a silent card costs about 1 ms per
// byte. Returns 1 on timeout.
int isapnp_wait_status(isapnp_softc* sc) {
    for (int i = 0; i < 10; ++i) {
        if (isapnp_read_reg(sc, ISAPNP_STATUS) & 1) return 0;
        delay(100);
    }
    return 1;
}

// Applies one item to the tree. Returns -1 when an item needs a current device and there is none;
// the caller reports that and goes on. Items that are too short are ignored. buf must have room
// for a terminator at buf[len].
int isapnp_process_tag(uint8_t tag, uint8_t len, uint8_t* buf, isapnp_attach_args** card,
                       isapnp_attach_args** dev, isapnp_attach_args** conf) {
    switch (tag) {
    case ISAPNP_TAG_VERSION_NUM:
        return 0;
    case ISAPNP_TAG_LOGICAL_DEV_ID:
        *dev = isapnp_newdev(*card);
        if (len >= 4) isapnp_id_to_vendor((*dev)->ipa_devlogic, buf);
        return 0;
    case ISAPNP_TAG_COMPAT_DEV_ID:
        if (*dev == nullptr) return -1;
        // The first compatible identifier is kept and later ones are ignored.
        if ((*dev)->ipa_devcompat[0] == '\0' && len >= 4) isapnp_id_to_vendor((*dev)->ipa_devcompat, buf);
        return 0;
    case ISAPNP_TAG_DEP_START:
        if (*dev == nullptr) return -1;
        *conf = isapnp_newconf(*dev);
        (*conf)->ipa_pref = len > 0 ? buf[0] : 1;
        return 0;
    case ISAPNP_TAG_DEP_END:
        *conf = nullptr;
        return 0;
    case ISAPNP_TAG_END:
        *dev = nullptr;
        *conf = nullptr;
        return 0;
    case ISAPNP_TAG_ANSI_IDENT_STRING: {
        buf[len] = '\0';
        // A string before the first logical device names the card, and isapnp_newdev copies it
        // into devices created afterwards.
        if (*dev == nullptr)
            strlcpy((*card)->ipa_devident, reinterpret_cast<char*>(buf), sizeof (*card)->ipa_devident);
        else
            strlcpy((*dev)->ipa_devclass, reinterpret_cast<char*>(buf), sizeof (*dev)->ipa_devclass);
        return 0;
    }
    default:
        break;
    }

    // The rest describe resources of the open alternative, else of the current device.
    isapnp_attach_args* r = *conf != nullptr ? *conf : *dev;
    switch (tag) {
    case ISAPNP_TAG_IRQ_FORMAT: {
        if (len < 2) return 0;
        if (r == nullptr) return -1;
        if (isapnp_pin* p = next_pin(r->ipa_irq, &r->ipa_nirq, ISAPNP_NUM_IRQ)) {
            p->bits = le16(buf);
            // Without the third byte the interrupt is taken as active high, edge triggered.
            p->flags = len == 3 ? buf[2] : 1;
        }
        return 0;
    }
    case ISAPNP_TAG_DMA_FORMAT:
        if (len < 2 || buf[0] == 0) return 0;
        if (r == nullptr) return -1;
        if (isapnp_pin* p = next_pin(r->ipa_drq, &r->ipa_ndrq, ISAPNP_NUM_DRQ)) {
            p->bits = buf[0];
            p->flags = buf[1];
        }
        return 0;
    case ISAPNP_TAG_IO_PORT_DESC:
        if (len < 7 || buf[6] == 0) return 0;
        if (r == nullptr) return -1;
        // Bytes 01 20 02 80 02 20 10 describe bases 0x220 to 0x280 in steps of 0x20, with length
        // 0x10. The item gives the step before the length, the record the other way round.
        if (isapnp_region* g = next_region(r->ipa_io, &r->ipa_nio, ISAPNP_NUM_IO))
            *g = {0, 0, le16(buf + 1), le16(buf + 3), buf[6], buf[5], buf[0]};
        return 0;
    case ISAPNP_TAG_FIXED_IO_PORT_DESC:
        if (len < 3 || buf[2] == 0) return 0;
        if (r == nullptr) return -1;
        // Equal limits and a step of 1 make isapnp_alloc_region try exactly this base.
        if (isapnp_region* g = next_region(r->ipa_io, &r->ipa_nio, ISAPNP_NUM_IO))
            *g = {0, 0, le16(buf), le16(buf), buf[2], 1, 0};
        return 0;
    case ISAPNP_TAG_MEM_RANGE_DESC:
        if (len < 9 || le16(buf + 7) == 0) return 0;
        if (r == nullptr) return -1;
        // Limits and length come in units of 256 bytes, so 0x0d00 means 0xd0000; the step is taken
        // unscaled.
        if (isapnp_region* g = next_region(r->ipa_mem, &r->ipa_nmem, ISAPNP_NUM_MEM))
            *g = {0, 0, uint32_t(le16(buf + 1)) << 8, uint32_t(le16(buf + 3)) << 8,
                  uint32_t(le16(buf + 7)) << 8, le16(buf + 5), buf[0]};
        return 0;
    case ISAPNP_TAG_MEM32_RANGE_DESC:
        if (len < 17 || le32(buf + 13) == 0) return 0;
        if (r == nullptr) return -1;
        if (isapnp_region* g = next_region(r->ipa_mem32, &r->ipa_nmem32, ISAPNP_NUM_MEM32))
            *g = {0, 0, le32(buf + 1), le32(buf + 5), le32(buf + 13), le32(buf + 9), buf[0]};
        return 0;
    case ISAPNP_TAG_FIXED_MEM32_RANGE_DESC:
        if (len < 9 || le32(buf + 5) == 0) return 0;
        if (r == nullptr) return -1;
        if (isapnp_region* g = next_region(r->ipa_mem32, &r->ipa_nmem32, ISAPNP_NUM_MEM32))
            *g = {0, 0, le32(buf + 1), le32(buf + 1), le32(buf + 5), 1, buf[0]};
        return 0;
    default:
        return 0;                          // other items are not used here
    }
}

isapnp_attach_args* isapnp_get_resource(isapnp_softc* sc, int c) {
    isapnp_attach_args* card = new_record();
    isapnp_attach_args* dev = nullptr;
    isapnp_attach_args* conf = nullptr;
    uint8_t buf[256 + 1];
    int warned = 0, errors = 0;
    bool timeout = false;
    bool have_tag = false;
    uint8_t tag = 0;

    // The card first repeats its serial identifier.
    for (int i = 0; i < ISAPNP_SERIAL_SIZE; ++i) {
        uint8_t d = read_resource_byte(sc, &timeout);
        if (timeout) goto bad;
        // The checksum byte is not compared. A later mismatch gives one warning and reading goes
        // on, but a wrong first byte is taken as the tag of the first item.
        if (i < 8 && d != sc->sc_id[c][i]) {
            if (warned == 0) {
                printf("%s: card %d violates PnP spec; byte %d\n", sc->sc_dev.dev_name, c + 1, i);
                warned = 1;
            }
            if (i == 0) {                  // no identifier: this byte is the first item
                tag = d;
                have_tag = true;
                break;
            }
        }
    }

    for (;;) {
        if (!have_tag) {
            tag = read_resource_byte(sc, &timeout);
            if (timeout) goto bad;
        }
        have_tag = false;
        uint32_t len;
        uint8_t name;
        // A large item has a 16-bit length after the tag; a small one packs both into a byte, so
        // 0x47 is name 8 with 7 data bytes.
        if (tag & 0x80) {
            name = tag;
            uint8_t lo = read_resource_byte(sc, &timeout);
            uint8_t hi = timeout ? 0 : read_resource_byte(sc, &timeout);
            if (timeout) goto bad;
            len = uint32_t(lo) | uint32_t(hi) << 8;
        } else {
            name = static_cast<uint8_t>((tag >> 3) & 0xf);
            len = tag & 0x7;
        }
        memset(buf, 0, sizeof buf);
        for (uint32_t i = 0; i < len; ++i) {
            uint8_t d = read_resource_byte(sc, &timeout);
            if (timeout) goto bad;
            // Excess bytes are still read, though not stored, so that the next read starts at a
            // tag.
            if (i < 256) buf[i] = d;
        }
        if (len > 255) {
            printf("%s: Maximum tag size exceeded, card %d\n", sc->sc_dev.dev_name, c + 1);
            if (++errors == MAX_TAG_ERRORS) goto bad;
            // An oversized item is handled as an empty one; otherwise the cast below would turn a
            // length of 300 into 44.
            len = 0;
        }
        if (isapnp_process_tag(name, static_cast<uint8_t>(len), buf, &card, &dev, &conf) == -1)
            printf("%s: No current device for tag, card %d\n", sc->sc_dev.dev_name, c + 1);
        if (name == ISAPNP_TAG_END) return isapnp_flatten(card);
    }

bad:
    // Flattening frees the card record and brings the remaining ones into a single list that can
    // be released.
    free_list(isapnp_flatten(card));
    printf("%s: %s, card %d\n", sc->sc_dev.dev_name,
           errors == MAX_TAG_ERRORS ? "Too many tag errors" : "Resource timeout", c + 1);
    return nullptr;
}
