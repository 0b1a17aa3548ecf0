// The kernel-information file system: a flat, memory-only directory whose files show kernel
// values as text (boot time, clock rate, host name, load averages, the message buffer, ...)
// and the root device's block and character nodes.
//
// Rules:
// - Every routine runs in process context and may sleep (vnode allocation, locks, copies).
// - The table of files is constant; only the host name can be written.
#pragma once

#include <cstdint>

#include "core/types.h"

struct mount;
struct vfsops;
struct vnode;
struct vnodeopv_desc;

using vop_t = int (*)(void* args);

// What a file shows, by the kind of its data.
enum : uint8_t {
    KTT_NULL = 1, KTT_TIME = 5, KTT_INT = 17, KTT_STRING = 31, KTT_HOSTNAME = 47,
    KTT_AVENRUN = 53, KTT_DEVICE = 71, KTT_MSGBUF = 89,
};

struct kern_target {                       // fields in this order
    uint8_t kt_type;                       // directory-entry type
    uint8_t kt_namlen;
    const char* kt_name;
    const void* kt_data;
    uint8_t kt_tag;                        // KTT_*
    uint8_t kt_vtype;                      // vnode type
    mode_t kt_mode;
};
constexpr int KERN_TARGET_COUNT = 14;
extern const kern_target kern_targets[KERN_TARGET_COUNT];

struct kernfs_node {                       // one per file vnode
    const kern_target* kf_kt;
};
struct kernfs_mount_rec {                  // one per mount
    vnode* kf_root;
};

constexpr uint32_t KERNFS_XREAD_SIZE = 256;   // the text buffer of one read piece
constexpr uint32_t KERNFS_DIRENT_SIZE = 32;   // readdir's records

extern vfsops kernfs_vfsops;
extern vop_t* kernfs_vnodeop_p;
extern const vnodeopv_desc kernfs_vnodeop_opv_desc;
extern dev_t rrootdev;                     // the root device's character node, or NODEV

// The text of entry kt from offset off: *bufp points at it (in buf, size bytes, or inside
// the message buffer itself), *lenp its length; 0, 22 (host name too long) or 6 (message
// buffer damaged or disabled).
[[nodiscard]] int kernfs_xread(const kern_target* kt, int off, char** bufp, uint32_t size,
                               uint32_t* lenp);
// Stores a written value: only the host name takes one (a trailing newline dropped); 5 else.
[[nodiscard]] int kernfs_xwrite(const kern_target* kt, char* buf, uint32_t len);
// Finds rrootdev from the root device: the character major whose block equivalent it is.
void kernfs_get_rrootdev();
