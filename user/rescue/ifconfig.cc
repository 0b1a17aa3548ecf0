// ifconfig: shows the network interfaces (flags, MTU, link address, media, Internet addresses)
// and sets an interface's Internet address, netmask and broadcast address, brings it up or
// down and selects its medium.
//
//   ifconfig [-a]                       every interface
//   ifconfig -l [-b]                    the interfaces' names (-b: broadcast ones only)
//   ifconfig IF                         one interface
//   ifconfig IF [inet] [ADDR[/LEN]] [netmask MASK] [broadcast BRD] [alias | -alias | delete]
//               [media NAME] [up | down] [mtu N]
//
// A new address replaces the interface's first Internet address unless "alias" is given;
// "-alias" and "delete" remove the address named. The address, netmask and broadcast address
// given together are set by one request, so the interface never runs with the new address
// under the old mask.
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "rescue.h"

namespace {

// The request code packs direction, argument size, group and number into one word. The assert
// checks 0xc040691b byte by byte: 0x40 is the size of in_aliasreq (64 bytes), 0x69 is 'i' and 0x1b
// is 27. A change to the struct's layout that alters its size therefore stops the build here.
constexpr uint32_t SIOCGIFALIAS = ioc_iowr('i', 27, sizeof(struct in_aliasreq));
static_assert(SIOCGIFALIAS == 0xc040691b);

struct flag_name {
    uint16_t bit;
    const char* name;
};
// The table's order is the order the names are printed in between the angle brackets. A bit
// without an entry still shows in the hexadecimal value before them.
constexpr flag_name flag_names[] = {
    {IFF_UP, "UP"}, {IFF_BROADCAST, "BROADCAST"}, {IFF_DEBUG, "DEBUG"}, {IFF_LOOPBACK, "LOOPBACK"},
    {IFF_POINTOPOINT, "POINTOPOINT"}, {IFF_NOTRAILERS, "NOTRAILERS"}, {IFF_RUNNING, "RUNNING"},
    {IFF_NOARP, "NOARP"}, {IFF_PROMISC, "PROMISC"}, {IFF_ALLMULTI, "ALLMULTI"},
    {IFF_OACTIVE, "OACTIVE"}, {IFF_SIMPLEX, "SIMPLEX"}, {IFF_LINK0, "LINK0"}, {IFF_LINK1, "LINK1"},
    {IFF_LINK2, "LINK2"}, {IFF_MULTICAST, "MULTICAST"},
};

struct media_name {
    uint32_t subtype;
    const char* name;
};
// Used in both directions, by format_media to print and by parse_media to read, so a name added
// here is at once accepted after "media". Names are matched exactly, case included.
constexpr media_name media_names[] = {
    {IFM_AUTO, "auto"}, {IFM_MANUAL, "manual"}, {IFM_NONE, "none"}, {IFM_10_T, "10baseT"},
    {IFM_10_2, "10base2"}, {IFM_10_5, "10base5"}, {IFM_100_TX, "100baseTX"},
    {IFM_100_FX, "100baseFX"}, {IFM_100_T4, "100baseT4"}, {IFM_1000_SX, "1000baseSX"},
    {IFM_1000_T, "1000baseT"}, {IFM_HPNA_1, "HomePNA1"},
};

// "100baseTX-FDX" and the like: the subtype's name, "-FDX" for full duplex.
void format_media(uint32_t word, char* buf, size_t size) {
    const char* name = nullptr;
    for (const media_name& m : media_names)
        if (m.subtype == (word & IFM_TMASK)) name = m.name;
    // An unknown subtype prints the whole word, not only the subtype bits, so its type and options
    // stay visible too.
    if (name == nullptr) snprintf(buf, size, "0x%x", static_cast<unsigned>(word));
    else snprintf(buf, size, "%s%s", name, (word & IFM_FDX) ? "-FDX" : "");
}

// The Ethernet media word for a name of the same form, or 0 with *ok false.
uint32_t parse_media(const char* text, bool* ok) {
    // A text longer than 23 characters is cut, but what is left is still longer than any table
    // name with or without "-FDX", so cutting cannot turn a wrong name into a right one.
    char base[24];
    strlcpy(base, text, sizeof(base));
    uint32_t options = 0;
    // Only a final "-FDX" is split off: "100baseTX-FDX" becomes "100baseTX" plus IFM_FDX. Any
    // other suffix stays in base, where it makes the lookup fail.
    char* dash = strrchr(base, '-');
    if (dash != nullptr && strcmp(dash, "-FDX") == 0) {
        *dash = '\0';
        options = IFM_FDX;
    }
    for (const media_name& m : media_names)
        if (strcmp(m.name, base) == 0) {
            *ok = true;
            return IFM_ETHER | m.subtype | options;
        }
    *ok = false;
    return 0;
}

// addr is in network byte order, as inet_pton leaves it. The length and family must be set, since
// the kernel takes a BSD socket address by them; a request field never passed through here keeps
// both at zero.
void fill_sin(struct sockaddr_in* sin, uint32_t addr) {
    memset(sin, 0, sizeof(*sin));
    sin->sin_len = sizeof(*sin);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = addr;
}

// The result points into buf, which must hold INET_ADDRSTRLEN bytes. Two addresses alive at once
// need two buffers, as in show_inet.
const char* text_of(const struct sockaddr_in* sin, char* buf) {
    return inet_ntop(AF_INET, &sin->sin_addr, buf, INET_ADDRSTRLEN);
}

// Asks twice: the zeroed request, with no list, brings the current and active words, the status
// and the number of supported media; the second call passes an array for the list itself.
void show_media(int s, const char* ifname) {
    struct ifmediareq req {};
    strlcpy(req.ifm_name, ifname, sizeof(req.ifm_name));
    if (ioctl(s, SIOCGIFMEDIA, &req) < 0) return;   // no media on this interface
    char cur[24], act[24];
    format_media(static_cast<uint32_t>(req.ifm_current), cur, sizeof(cur));
    format_media(static_cast<uint32_t>(req.ifm_active), act, sizeof(act));
    // The selected medium and the one in use differ when, for example, "auto" has settled on a
    // speed; the second is then added in parentheses.
    if (req.ifm_active != req.ifm_current) printf("\tmedia: Ethernet %s (%s)\n", cur, act);
    else printf("\tmedia: Ethernet %s\n", cur);
    // Without IFM_AVALID the active bit means nothing, so no status line is printed at all rather
    // than a wrong "no carrier".
    if (req.ifm_status & IFM_AVALID)
        printf("\tstatus: %s\n", (req.ifm_status & IFM_ACTIVE) ? "active" : "no carrier");
    // The count goes back in as the room in words, so it must not exceed the array's 64 entries.
    // With none, or more than that, the list is left out and the lines above stand.
    if (req.ifm_count <= 0 || req.ifm_count > 64) return;
    int32_t words[64];
    req.ifm_ulist = words;
    if (ioctl(s, SIOCGIFMEDIA, &req) < 0) return;
    printf("\tsupported media:");
    // The count is read again from the second answer, so the bound of 64 is tested here once more.
    for (int i = 0; i < req.ifm_count && i < 64; ++i) {
        format_media(static_cast<uint32_t>(words[i]), cur, sizeof(cur));
        printf(" %s", cur);
    }
    printf("\n");
}

// The interface may hold several addresses, so the request carries both its name and this address
// to get the mask that belongs to it. If that fails the line ends after the address.
void show_inet(int s, const char* ifname, const struct sockaddr_in* addr, uint16_t flags) {
    struct in_aliasreq req {};
    strlcpy(req.ifra_name, ifname, sizeof(req.ifra_name));
    req.ifra_addr = *addr;
    char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
    printf("\tinet %s", text_of(addr, a));
    if (ioctl(s, SIOCGIFALIAS, &req) == 0) {
        printf(" netmask 0x%08x", static_cast<unsigned>(ntohl(req.ifra_mask.sin_addr.s_addr)));
        // One field serves as the peer on a point-to-point interface and as the broadcast address
        // elsewhere; flags decide the label. A family other than AF_INET means there is nothing to
        // print.
        if (req.ifra_dstaddr.sin_family == AF_INET)
            printf(" %s %s", (flags & IFF_POINTOPOINT) ? "-->" : "broadcast", text_of(&req.ifra_dstaddr, b));
    }
    printf("\n");
}

// The bytes a listing record's address takes: at least a whole sockaddr.
int record_addr_len(const struct ifreq* rec) {
    // The lower bound also keeps every walk over the listing moving: a length of 0 still counts as
    // a whole sockaddr, while a longer address counts in full.
    return rec->ifr_addr.sa_len > sizeof(struct sockaddr) ? rec->ifr_addr.sa_len : int(sizeof(struct sockaddr));
}

// One interface's lines. recs/len: the SIOCGIFCONF listing, whose records of the interface
// give its link-level and Internet addresses.
void show_interface(int s, const char* ifname, const char* recs, int len) {
    struct ifreq ifr {};
    strlcpy(ifr.ifr_name, ifname, sizeof(ifr.ifr_name));
    if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
        rescue_fail("ifconfig", ifname);
        return;
    }
    // Copied out now because the MTU request below reuses ifr. The unsigned type matters for
    // printing: 0x8843 held in a signed 16-bit field would otherwise come out as 0xffff8843.
    const uint16_t flags = static_cast<uint16_t>(ifr.ifr_flags);
    printf("%s: flags=0x%x<", ifname, flags);
    bool first = true;
    for (const flag_name& f : flag_names)
        if (flags & f.bit) {
            printf("%s%s", first ? "" : ",", f.name);
            first = false;
        }
    printf(">");
    // The MTU comes back in the integer member ifr_metric, the same one apply_settings uses to set
    // it. If the request fails, the MTU is simply left off the line.
    if (ioctl(s, SIOCGIFMTU, &ifr) == 0) printf(" mtu %d", static_cast<int>(ifr.ifr_metric));
    printf("\n");

    // Link-level records first, then the Internet addresses, as the listing holds them.
    for (int pass = 0; pass < 2; ++pass)
        for (int off = 0; off + int(sizeof(struct ifreq)) <= len;) {
            const auto* rec = reinterpret_cast<const struct ifreq*>(recs + off);
            const struct sockaddr* sa = &rec->ifr_addr;
            // Advanced before any continue below, or a skipped record would be looked at forever.
            // Records vary in length, so the listing cannot be indexed as an array of ifreq.
            off += IFNAMSIZ + record_addr_len(rec);
            // Bounded by IFNAMSIZ because a name that fills its field need not end in a NUL.
            if (strncmp(rec->ifr_name, ifname, IFNAMSIZ) != 0) continue;
            if (pass == 0 && sa->sa_family == AF_LINK) {
                // sockaddr_dl: name length at byte 5, address length at 6, name and address at 8.
                const auto* dl = reinterpret_cast<const uint8_t*>(sa);
                const int nlen = dl[5], alen = dl[6];
                // The address follows the name inside the record. With a 3-byte name and a 6-byte
                // address it takes bytes 11 to 16, so sa_len must be at least 17; a record that
                // claims more than it holds is skipped, as is one with no address.
                if (alen == 0 || 8 + nlen + alen > sa->sa_len) continue;
                printf("\taddress: ");
                for (int i = 0; i < alen; ++i) printf("%s%02x", i ? ":" : "", dl[8 + nlen + i]);
                printf("\n");
            } else if (pass == 1 && sa->sa_family == AF_INET) {
                show_inet(s, ifname, reinterpret_cast<const struct sockaddr_in*>(sa), flags);
            }
        }
    show_media(s, ifname);
}

// The interface listing, malloc'd; grows the buffer until the kernel's answer fits.
char* list_interfaces(int s, int* len) {
    // Eight tries double the size from 1024 up to 131072 bytes. *len is set on success only, and
    // the caller then owns the buffer and frees it.
    int size = 1024;
    for (int tries = 0; tries < 8; ++tries, size *= 2) {
        char* buf = static_cast<char*>(malloc(static_cast<size_t>(size)));
        if (buf == nullptr) return nullptr;
        struct ifconf ifc {size, buf};
        if (ioctl(s, SIOCGIFCONF, &ifc) < 0) {
            free(buf);
            return nullptr;
        }
        // A length above size means that the answer did not fit; the buffer is dropped and a
        // larger one tried.
        if (ifc.ifc_len <= size) {
            *len = ifc.ifc_len;
            return buf;
        }
        free(buf);
    }
    // No call has failed at this point, so errno is given a reason for the callers, which report a
    // null result as an error.
    errno = ENOBUFS;
    return nullptr;
}

// The names, once each, in the listing's order.
int list_names(int s, bool broadcast_only) {
    int len = 0;
    char* recs = list_interfaces(s, &len);
    if (recs == nullptr) return rescue_fail("ifconfig", "SIOCGIFCONF");
    // Holds only the name before, which is enough while the records of one interface stand next to
    // each other in the listing.
    char last[IFNAMSIZ + 1] = "";
    bool first = true;
    for (int off = 0; off + int(sizeof(struct ifreq)) <= len;) {
        const auto* rec = reinterpret_cast<const struct ifreq*>(recs + off);
        off += IFNAMSIZ + record_addr_len(rec);
        struct ifreq ifr {};
        memcpy(ifr.ifr_name, rec->ifr_name, IFNAMSIZ);
        // This copy goes into strcmp and into the flags request, so it must end in a NUL even if
        // the record's name does not.
        ifr.ifr_name[IFNAMSIZ - 1] = '\0';
        if (strcmp(ifr.ifr_name, last) == 0) continue;
        // Remembered before the broadcast test, so an interface that fails it is not asked for its
        // flags again at each further record.
        strlcpy(last, ifr.ifr_name, sizeof(last));
        // With broadcast_only, an interface whose flags cannot be read is left out as well.
        if (broadcast_only && (ioctl(s, SIOCGIFFLAGS, &ifr) < 0 || !(ifr.ifr_flags & IFF_BROADCAST))) continue;
        printf("%s%s", first ? "" : " ", last);
        first = false;
    }
    printf("\n");
    free(recs);
    return 0;
}

// With only null every interface is shown, otherwise just the one of that name. An interface is
// found through its records, and the first of them triggers the whole display; the later ones are
// skipped as repeats.
int show_all(int s, const char* only) {
    int len = 0;
    char* recs = list_interfaces(s, &len);
    if (recs == nullptr) return rescue_fail("ifconfig", "SIOCGIFCONF");
    char last[IFNAMSIZ + 1] = "";
    bool found = false;
    for (int off = 0; off + int(sizeof(struct ifreq)) <= len;) {
        const auto* rec = reinterpret_cast<const struct ifreq*>(recs + off);
        off += IFNAMSIZ + record_addr_len(rec);
        char name[IFNAMSIZ + 1];
        memcpy(name, rec->ifr_name, IFNAMSIZ);
        name[IFNAMSIZ] = '\0';
        if (strcmp(name, last) == 0) continue;
        strlcpy(last, name, sizeof(last));
        if (only != nullptr && strcmp(only, name) != 0) continue;
        found = true;
        // Gets the whole listing, not this record, since it gathers the interface's other records
        // itself.
        show_interface(s, name, recs, len);
    }
    free(recs);
    if (only != nullptr && !found) {
        fprintf(stderr, "ifconfig: %s: no such interface\n", only);
        return 1;
    }
    return 0;
}

// A netmask as an address or as 0x-prefixed hexadecimal.
bool parse_mask(const char* text, uint32_t* mask) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        char* end = nullptr;
        const unsigned long v = strtoul(text + 2, &end, 16);
        // The first test refuses a bare "0x", the second trailing characters as in "0xff00zz", the
        // third a value wider than 32 bits.
        if (text[2] == '\0' || *end != '\0' || v > 0xffffffffu) return false;
        *mask = htonl(static_cast<uint32_t>(v));
        return true;
    }
    return inet_pton(AF_INET, text, mask) == 1;
}

struct settings {
    bool have_addr = false, have_mask = false, have_brd = false;
    bool alias = false, remove = false;
    uint32_t addr = 0, mask = 0, brd = 0;
    int updown = 0;                        // 1 up, -1 down
    bool have_media = false;
    uint32_t media = 0;
    bool have_mtu = false;
    int mtu = 0;
};

int usage() {
    fprintf(stderr, "usage: ifconfig [-a | -l [-b] | interface [inet] [address[/len]] [netmask mask] "
                    "[broadcast address] [alias | -alias | delete] [media name] [mtu n] [up | down]]\n");
    return 1;
}

// Words may come in any order. A keyword with a value looks at next and steps over it with the
// extra ++i; of "up" and "down" the last one wins. It prints the reason itself before returning
// false.
bool parse_settings(int argc, char** argv, settings* st) {
    for (int i = 0; i < argc; ++i) {
        const char* w = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(w, "inet") == 0) continue;
        if (strcmp(w, "up") == 0) st->updown = 1;
        else if (strcmp(w, "down") == 0) st->updown = -1;
        else if (strcmp(w, "alias") == 0) st->alias = true;
        else if (strcmp(w, "-alias") == 0 || strcmp(w, "delete") == 0) st->remove = true;
        else if (strcmp(w, "netmask") == 0) {
            if (next == nullptr || !parse_mask(next, &st->mask)) {
                fprintf(stderr, "ifconfig: %s: bad netmask\n", next != nullptr ? next : "(none)");
                return false;
            }
            st->have_mask = true;
            ++i;
        } else if (strcmp(w, "broadcast") == 0) {
            if (next == nullptr || inet_pton(AF_INET, next, &st->brd) != 1) {
                fprintf(stderr, "ifconfig: %s: bad address\n", next != nullptr ? next : "(none)");
                return false;
            }
            st->have_brd = true;
            ++i;
        } else if (strcmp(w, "media") == 0) {
            bool ok = false;
            // With no word after "media", ok stays false and the error below covers both cases.
            if (next != nullptr) st->media = parse_media(next, &ok);
            if (!ok) {
                fprintf(stderr, "ifconfig: %s: unknown medium\n", next != nullptr ? next : "(none)");
                return false;
            }
            st->have_media = true;
            ++i;
        } else if (strcmp(w, "mtu") == 0) {
            char* end = nullptr;
            const long v = next != nullptr ? strtol(next, &end, 10) : 0;
            // A missing word must be tested first, since end is then still null. The rest refuses
            // an empty word, trailing characters as in "1500x", and values outside 1 to 65535.
            if (next == nullptr || *next == '\0' || *end != '\0' || v <= 0 || v > 65535) {
                fprintf(stderr, "ifconfig: %s: bad MTU\n", next != nullptr ? next : "(none)");
                return false;
            }
            st->have_mtu = true;
            st->mtu = static_cast<int>(v);
            ++i;
        } else if (!st->have_addr && rescue_parse_inet_prefix(w, &st->addr, &st->mask, &st->have_mask)) {
            // Tried after all keywords and only until one address is found, so a second address
            // ends in the error below. The parser is given the same mask fields that "netmask"
            // fills.
            st->have_addr = true;
        } else {
            fprintf(stderr, "ifconfig: %s: bad address or keyword\n", w);
            return false;
        }
    }
    // Checked after the loop because the address may stand on either side of "delete".
    if (st->remove && !st->have_addr) {
        fprintf(stderr, "ifconfig: -alias needs the address to remove\n");
        return false;
    }
    return true;
}

// Must be called straight after the failing request, while errno is still its own. Returns 1 so
// that callers can pass it on as the exit status.
int fail(const char* ifname, const char* what) {
    fprintf(stderr, "ifconfig: %s: %s: %s\n", ifname, what, strerror(errno));
    return 1;
}

int apply_settings(int s, const char* ifname, const settings& st, uint16_t flags, struct ifreq& ifr);

// Reading the flags first also stops on an interface that does not exist before anything is
// changed.
int apply(int s, const char* ifname, const settings& st) {
    struct ifreq ifr {};
    strlcpy(ifr.ifr_name, ifname, sizeof(ifr.ifr_name));
    if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) return fail(ifname, "SIOCGIFFLAGS");
    const uint16_t flags = static_cast<uint16_t>(ifr.ifr_flags);

    // A new netmask alone is set with the present address again, so that the prefix route
    // and the broadcast address follow the mask (a bare SIOCSIFNETMASK drops the route).
    settings eff = st;
    if (!eff.have_addr && !eff.remove && eff.have_mask) {
        struct ifreq cur {};
        strlcpy(cur.ifr_name, ifname, sizeof(cur.ifr_name));
        // If the interface has no address, have_addr stays false and the mask is set by itself in
        // the last branch of apply_settings.
        if (ioctl(s, SIOCGIFADDR, &cur) == 0) {
            eff.addr = reinterpret_cast<const struct sockaddr_in*>(&cur.ifr_addr)->sin_addr.s_addr;
            eff.have_addr = true;
        }
    }
    return apply_settings(s, ifname, eff, flags, ifr);
}

// Works in a fixed order whatever the order of the words: address, medium, MTU, then up or down.
// The first failure ends it, and the steps already done stay done. ifr must hold the interface's
// name, for the flags at the end.
int apply_settings(int s, const char* ifname, const settings& st, uint16_t flags, struct ifreq& ifr) {
    if (st.remove) {
        struct ifreq del {};
        strlcpy(del.ifr_name, ifname, sizeof(del.ifr_name));
        fill_sin(reinterpret_cast<struct sockaddr_in*>(&del.ifr_addr), st.addr);
        if (ioctl(s, SIOCDIFADDR, &del) < 0) return fail(ifname, "SIOCDIFADDR");
    } else if (st.have_addr) {
        // Replacing: the first address goes first, unless it is the one being set; the new
        // one keeps its netmask unless another is given.
        bool have_mask = st.have_mask;
        // Local copies, because the mask may be taken over from the address being replaced while
        // st stays as given.
        uint32_t mask = st.mask;
        if (!st.alias) {
            struct ifreq cur {};
            strlcpy(cur.ifr_name, ifname, sizeof(cur.ifr_name));
            // A failure here means that there is no present address, so there is nothing to delete
            // and no mask to keep.
            if (ioctl(s, SIOCGIFADDR, &cur) == 0) {
                const uint32_t old = reinterpret_cast<const struct sockaddr_in*>(&cur.ifr_addr)->sin_addr.s_addr;
                // The mask request overwrites the address in its argument, so it works on a copy;
                // cur is still needed to name the address to delete. The mask has to be read
                // before that deletion.
                struct ifreq m = cur;
                if (!have_mask && ioctl(s, SIOCGIFNETMASK, &m) == 0) {
                    mask = reinterpret_cast<const struct sockaddr_in*>(&m.ifr_addr)->sin_addr.s_addr;
                    have_mask = true;
                }
                // When the old address equals the new one it stays, and the request below only
                // updates its mask and broadcast address.
                if (old != st.addr && ioctl(s, SIOCDIFADDR, &cur) < 0) return fail(ifname, "SIOCDIFADDR");
            }
        }
        struct in_aliasreq req {};
        strlcpy(req.ifra_name, ifname, sizeof(req.ifra_name));
        fill_sin(&req.ifra_addr, st.addr);
        if (have_mask) fill_sin(&req.ifra_mask, mask);
        if (st.have_brd) fill_sin(&req.ifra_dstaddr, st.brd);
        else if (have_mask && (flags & IFF_BROADCAST)) fill_sin(&req.ifra_dstaddr, st.addr | ~mask);
        if (ioctl(s, SIOCAIFADDR, &req) < 0) return fail(ifname, "SIOCAIFADDR");
    } else {
        // Reached with no address to set: a mask or broadcast address is then set by a request of
        // its own, and with neither given nothing is sent.
        struct ifreq req {};
        strlcpy(req.ifr_name, ifname, sizeof(req.ifr_name));
        if (st.have_mask) {
            fill_sin(reinterpret_cast<struct sockaddr_in*>(&req.ifr_addr), st.mask);
            if (ioctl(s, SIOCSIFNETMASK, &req) < 0) return fail(ifname, "SIOCSIFNETMASK");
        }
        if (st.have_brd) {
            fill_sin(reinterpret_cast<struct sockaddr_in*>(&req.ifr_addr), st.brd);
            if (ioctl(s, SIOCSIFBRDADDR, &req) < 0) return fail(ifname, "SIOCSIFBRDADDR");
        }
    }

    if (st.have_media) {
        struct ifmediareq cur {};
        strlcpy(cur.ifm_name, ifname, sizeof(cur.ifm_name));
        if (ioctl(s, SIOCGIFMEDIA, &cur) < 0) return fail(ifname, "SIOCGIFMEDIA");
        // The PHY instance stays the one selected now.
        struct ifreq req {};
        strlcpy(req.ifr_name, ifname, sizeof(req.ifr_name));
        // Only the top four bits come from the current word: a current 0x10000023 and a wanted
        // 0x26 give 0x10000026. The word travels in the request's integer member.
        req.ifr_metric = static_cast<int32_t>(st.media | (static_cast<uint32_t>(cur.ifm_current) & 0xf0000000u));
        if (ioctl(s, SIOCSIFMEDIA, &req) < 0) return fail(ifname, "SIOCSIFMEDIA");
    }
    if (st.have_mtu) {
        struct ifreq req {};
        strlcpy(req.ifr_name, ifname, sizeof(req.ifr_name));
        req.ifr_metric = st.mtu;
        if (ioctl(s, SIOCSIFMTU, &req) < 0) return fail(ifname, "SIOCSIFMTU");
    }
    // Done last, so that "down" given together with an address still leaves the interface down.
    if (st.updown != 0) {
        // Setting an address brings the interface up: read the flags again.
        if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) return fail(ifname, "SIOCGIFFLAGS");
        uint16_t want = static_cast<uint16_t>(ifr.ifr_flags);
        // Changes the one bit and keeps the others as just read, since the request writes the
        // whole flags word.
        want = st.updown > 0 ? uint16_t(want | IFF_UP) : uint16_t(want & ~IFF_UP);
        ifr.ifr_flags = static_cast<int16_t>(want);
        if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) return fail(ifname, "SIOCSIFFLAGS");
    }
    return 0;
}

}  // namespace

int ifconfig_main(int argc, char** argv) {
    // No data is sent through this socket; it only gives the interface requests a descriptor to
    // act on.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return rescue_fail("ifconfig", "socket");
    int status;
    if (argc >= 2 && strcmp(argv[1], "-l") == 0) {
        // "-b" counts only as the sole word after "-l"; anything else there gets the usage text.
        const bool b = argc == 3 && strcmp(argv[2], "-b") == 0;
        status = argc == 2 || b ? list_names(s, b) : usage();
    } else if (argc < 2 || strcmp(argv[1], "-a") == 0) {
        status = argc > 2 ? usage() : show_all(s, nullptr);
    } else if (argv[1][0] == '-' || strlen(argv[1]) >= size_t(IFNAMSIZ)) {
        // A name must leave room for its NUL within IFNAMSIZ. Without this test the copies into
        // requests would cut a long name, which could then match a different interface.
        status = usage();
    } else if (argc == 2) {
        status = show_all(s, argv[1]);
    } else {
        settings st;
        // All words are parsed before the first change, so a mistake in the last one leaves the
        // interface untouched.
        status = parse_settings(argc - 2, argv + 2, &st) ? apply(s, argv[1], st) : 1;
    }
    close(s);
    return status;
}
