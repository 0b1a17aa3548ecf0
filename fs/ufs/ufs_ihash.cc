// The inode hash: chains of in-core inodes by (device, inode number).
//
// Rules:
// - Process context. A record is on at most one chain; new records go to the head.
// - ufs_ihashget may sleep in vget; a vnode cleaned meanwhile makes it search again.
#include "fs/ufs/inode.h"

#include "core/malloc.h"
#include "core/param.h"
#include "core/sleep.h"
#include "fs/vfs/vnode.h"

lock ufs_hashlock;

namespace {

ihash_chain* ihashtbl;
uint32_t ihash_mask;                       // table size - 1

ihash_chain* table_for(int count, uint32_t* mask) {
    uint32_t size = 1;
    while (size < static_cast<uint32_t>(count)) size <<= 1;
    auto* t = static_cast<ihash_chain*>(malloc(size * sizeof(ihash_chain), M_UFS_MOUNT, M_ZERO));
    for (uint32_t i = 0; i < size; ++i) t[i].init();
    *mask = size - 1;
    return t;
}

ihash_chain& chain_of(dev_t dev, ino_t ino) {
    return ihashtbl[(static_cast<uint32_t>(dev) + static_cast<uint32_t>(ino)) & ihash_mask];
}

}  // namespace

void ufs_ihashinit() {
    lock_init(&ufs_hashlock, 8, "ufs_hashlock", 0, 0);     // priority 8, below PINOD
    ihashtbl = table_for(maxvnodes, &ihash_mask);
}

void ufs_ihashreinit() {
    uint32_t mask;
    ihash_chain* t = table_for(maxvnodes, &mask);
    for (uint32_t i = 0; i <= ihash_mask; ++i) {
        while (inode* ip = ihashtbl[i].first) {
            ihash_chain::remove(ip);
            t[(static_cast<uint32_t>(ip->i_dev) + static_cast<uint32_t>(ip->i_number)) & mask]
                .insert_head(ip);
        }
    }
    free(ihashtbl, M_UFS_MOUNT);
    ihashtbl = t;
    ihash_mask = mask;
}

void ufs_ihashdone() {
    free(ihashtbl, M_UFS_MOUNT);
    ihashtbl = nullptr;
}

vnode* ufs_ihashlookup(dev_t dev, ino_t ino) {
    for (inode* ip = chain_of(dev, ino).first; ip != nullptr; ip = ihash_chain::next(ip))
        if (ip->i_number == ino && ip->i_dev == dev) return ip->i_vnode;
    return nullptr;
}

vnode* ufs_ihashget(dev_t dev, ino_t ino, uint32_t flags) {
loop:
    for (inode* ip = chain_of(dev, ino).first; ip != nullptr; ip = ihash_chain::next(ip)) {
        if (ip->i_number != ino || ip->i_dev != dev) continue;
        vnode* vp = ip->i_vnode;
        if (vget(vp, static_cast<int>(flags | LK_INTERLOCK)) != 0) goto loop;
        return vp;
    }
    return nullptr;
}

void ufs_ihashins(inode* ip) {
    (void)lockmgr(ip->i_vnode->v_vnlock, LK_EXCLUSIVE, nullptr);
    chain_of(ip->i_dev, ip->i_number).insert_head(ip);
}

void ufs_ihashrem(inode* ip) { ihash_chain::remove(ip); }
