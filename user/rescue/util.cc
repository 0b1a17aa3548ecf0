// Helpers every tool of the rescue program uses.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "rescue.h"

// Returns a pointer into path, not a copy: "/bin/[" gives "[", and a trailing slash gives "".
const char* rescue_basename(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Reads errno, so call it before anything else can change that.
int rescue_fail(const char* name, const char* what) {
    fprintf(stderr, "%s: %s: %s\n", name, what, strerror(errno));
    return 1;
}

// *mask and *have_mask are written only when text has a "/bits" part, so the caller must
// initialise *have_mask.
bool rescue_parse_inet_prefix(const char* text, uint32_t* addr, uint32_t* mask, bool* have_mask) {
    char buf[32];
    if (strlcpy(buf, text, sizeof(buf)) >= sizeof(buf)) return false;
    char* slash = strchr(buf, '/');
    uint32_t m = 0;
    if (slash != nullptr) {
        *slash++ = '\0';
        char* end = nullptr;
        const long bits = strtol(slash, &end, 10);
        if (*slash == '\0' || *end != '\0' || bits < 0 || bits > 32) return false;
        // Shifting 32 bits by 32 is undefined, hence the separate zero case. /24 gives 0xffffff00,
        // stored in network order.
        m = bits == 0 ? 0 : htonl(~0u << (32 - bits));
    }
    uint32_t a = 0;
    if (inet_pton(AF_INET, buf, &a) != 1) return false;
    *addr = a;
    if (slash != nullptr) {
        *mask = m;
        *have_mask = true;
    }
    return true;
}
