// Mounting the root file system once the root device is chosen.
//
// Rules:
// - Process context, once, from start-up (and again after the root dialogue when it fails).
#include "core/autoconf.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/setroot.h"
#include "core/subr_autoconf.h"
#include "fs/vfs/mount.h"

// Process context, once the root device is chosen.
int vfs_mountroot() {
    if (root_device == nullptr) panic("vfs_mountroot: root device unknown");
    switch (root_device->dev_class) {
    case DV_DISK:
        if (root_device_number == NODEV) panic("vfs_mountroot: rootdev not set for DV_DISK");
        break;
    case DV_IFNET:
        if (root_device_number != NODEV)
            panic("vfs_mountroot: rootdev set for DV_IFNET (0x%08x -> %d,%d)", root_device_number,
                  dev_major(root_device_number), dev_minor(root_device_number));
        break;
    default:
        printf("%s: inappropriate for root file system\n", root_device->dev_name);
        return ENODEV;
    }
    if (root_mount_routine != nullptr) return root_mount_routine();
    for (vfsops* v = vfs_list.first; v != nullptr; v = vfs_type_list::next(v)) {
        if (v->vfs_mountroot == nullptr) continue;
        if (v->vfs_mountroot() == 0) {
            printf("root file system type: %s\n", v->vfs_name);
            return 0;
        }
    }
    printf("no file system for %s", root_device->dev_name);
    if (root_device->dev_class == DV_DISK) printf(" (dev 0x%x)", root_device_number);
    printf("\n");
    return EFTYPE;
}
