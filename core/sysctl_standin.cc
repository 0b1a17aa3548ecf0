// Weak stand-ins for the sysctl tree's typed value routines until the tree itself is built:
// they copy exactly as the real ones will, so that the node handlers written before it can
// be used and tested. The real definitions replace them.
#include "core/sysctl.h"

#include "arch/i386/user_access.h"
#include "core/param.h"

namespace {
// The old half shared by the fixed-size forms: 12 for a short buffer, else the length
// becomes len and the value is copied out.
int sysctl_copy_old(void* oldp, size_t* oldlenp, const void* sp, size_t len) {
    if (oldlenp == nullptr) return 0;
    if (oldp != nullptr && *oldlenp < len) return ENOMEM;
    *oldlenp = len;
    return oldp != nullptr ? copy_to_user(sp, oldp, len) : 0;
}
}  // namespace

[[gnu::weak]] int sysctl_int(void* oldp, size_t* oldlenp, void* newp, size_t newlen, int32_t* valp) {
    if (newp != nullptr && newlen != sizeof(int32_t)) return EINVAL;
    int error = sysctl_copy_old(oldp, oldlenp, valp, sizeof(int32_t));
    if (error == 0 && newp != nullptr) error = copy_from_user(newp, valp, sizeof(int32_t));
    return error;
}

[[gnu::weak]] int sysctl_int_readonly(void* oldp, size_t* oldlenp, void* newp, int32_t val) {
    if (newp != nullptr) return EPERM;
    return sysctl_copy_old(oldp, oldlenp, &val, sizeof val);
}

[[gnu::weak]] int sysctl_struct_readonly(void* oldp, size_t* oldlenp, void* newp, const void* sp,
                                         size_t len) {
    if (newp != nullptr) return EPERM;
    return sysctl_copy_old(oldp, oldlenp, sp, len);
}

[[gnu::weak]] int sysctl_struct_readonly_trunc(void* oldp, size_t* oldlenp, void* newp,
                                               const void* sp, size_t len) {
    if (newp != nullptr) return EPERM;
    if (oldlenp == nullptr) return 0;
    if (*oldlenp < len) len = *oldlenp;
    *oldlenp = len;
    return oldp != nullptr ? copy_to_user(sp, oldp, len) : 0;
}
