// The name cache: (directory, name) to vnode, negative entries included, validated by the
// vnodes' capability numbers; its reverse index from a directory to the entry naming it;
// and the walk from a directory up to the root that getcwd and the changed-root check use.
//
// Rules:
// - Process context. The cache keeps no references: every hit re-checks v_id, also after
//   the sleep in vget.
// - Going up, the child is unlocked before its parent is locked (the reverse of a downward
//   look-up's order).
#include "arch/i386/user_access.h"
#include "core/cred.h"
#include "core/filedesc.h"
#include "core/hashinit.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/pool.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/uio.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"

nchstats_t nchstats;
int doingcache = 1;
// Entries taken from the pool so far. Nothing below gives one back, so once this reaches numvnodes
// cache_enter recycles entries from the front of the LRU queue.
uint32_t numcache;
// The last capability number handed out. Zero means the counter has wrapped, which cache_purge
// handles.
uint32_t nextvnodeid;

namespace {
using nc_hash_list = list_head<namecache, &namecache::nc_hash>;
using nc_vhash_list = list_head<namecache, &namecache::nc_vhash>;
using nc_lru_queue = tailq_head<namecache, &namecache::nc_lru>;

nc_hash_list* nchashtbl;
uint32_t nchash;
nc_vhash_list* ncvhashtbl;
uint32_t ncvhash;
nc_lru_queue nclruhead;
pool namecache_pool;

// The directory's v_id is mixed into the name's hash, so the same name in two directories usually
// lands in different chains. With hash 0x35, v_id 0x12 and mask 0x1f: 0x35 ^ 0x12 = 0x27, and 0x27
// & 0x1f gives chain 7.
nc_hash_list& nchash_of(uint32_t hash, const vnode* dvp) { return nchashtbl[(hash ^ dvp->v_id) & nchash]; }
nc_vhash_list& ncvhash_of(const vnode* vp) { return ncvhashtbl[vp->v_id & ncvhash]; }

// A null prevp means "not on this chain". Each is tested on its own because many entries are not
// in the reverse index, and clearing it lets discard run on an entry that is already unhashed.
void unhash(namecache* ncp) {
    if (ncp->nc_hash.prevp != nullptr) {
        nc_hash_list::remove(ncp);
        ncp->nc_hash.prevp = nullptr;
    }
    if (ncp->nc_vhash.prevp != nullptr) {
        nc_vhash_list::remove(ncp);
        ncp->nc_vhash.prevp = nullptr;
    }
}

// A stale or unwanted entry: out of its chains, first in line for reuse.
void discard(namecache* ncp) {
    unhash(ncp);
    nclruhead.remove(ncp);
    nclruhead.insert_head(ncp);
}

// Moves an entry to the tail, the end that is reused last. Entries stay on this queue even while
// unhashed, so the remove is valid for them too.
void touch(namecache* ncp) {
    nclruhead.remove(ncp);
    nclruhead.insert_tail(ncp);
}

cred* proc_cred(proc* p) { return p->p_cred != nullptr ? p->p_cred->pc_ucred : nullptr; }

// The reverse table gets an eighth of the forward table's size request, since only directories go
// into it. maxvnodes of 4000 asks for 500; a value below 8 divides to 0 and is raised to 1.
void make_tables(nc_hash_list*& h, uint32_t& hmask, nc_vhash_list*& v, uint32_t& vmask) {
    h = static_cast<nc_hash_list*>(hashinit(maxvnodes, HASH_LIST, M_NAMECACHE, 0, &hmask));
    int rev = maxvnodes / 8 > 0 ? maxvnodes / 8 : 1;
    v = static_cast<nc_vhash_list*>(hashinit(rev, HASH_LIST, M_NAMECACHE, 0, &vmask));
}
}  // namespace

void nchinit() {
    nclruhead.init();
    make_tables(nchashtbl, nchash, ncvhashtbl, ncvhash);
    pool_init(&namecache_pool, sizeof(namecache), 0, 0, 0, "ncachepl", &pool_allocator_kernel);
}

// Empties the cache while resizing it: entries are not rehashed, because their name hash is not
// stored. They stay on the LRU queue, ready for cache_enter to reuse.
void nchreinit() {
    nc_hash_list* oldh = nchashtbl;
    nc_vhash_list* oldv = ncvhashtbl;
    uint32_t oldhmask = nchash, oldvmask = ncvhash;
    make_tables(nchashtbl, nchash, ncvhashtbl, ncvhash);
    for (uint32_t i = 0; i <= oldhmask; ++i)
        while (namecache* ncp = oldh[i].first) unhash(ncp);
    for (uint32_t i = 0; i <= oldvmask; ++i)
        while (namecache* ncp = oldv[i].first) unhash(ncp);
    // Only after both loops: an entry still chained here would keep a prevp into the freed table,
    // and its next unhash would write there.
    hashfree(oldh, M_NAMECACHE);
    hashfree(oldv, M_NAMECACHE);
}

// Process context, the directory locked; may sleep in vget.
int cache_lookup(vnode* dvp, vnode** vpp, componentname* cnp) {
    // Returns -1 when the caller must search the directory itself, 0 with *vpp referenced and
    // locked, ENOENT for a name known to be absent, or another error if the directory could not be
    // locked again. PDIRUNLOCK in cn_flags tells the caller whether the directory was left
    // unlocked.
    assert_may_sleep();
    *vpp = nullptr;
    if (!doingcache) {
        cnp->cn_flags &= ~MAKEENTRY;
        return -1;
    }
    if (cnp->cn_namelen > NCHNAMLEN) {
        ++nchstats.ncs_long;
        cnp->cn_flags &= ~MAKEENTRY;
        return -1;
    }
    namecache* ncp = nchash_of(cnp->cn_hash, dvp).first;
    for (; ncp != nullptr; ncp = nc_hash_list::next(ncp)) {
        // The directory's id is compared as well as its pointer, because a vnode can be given a
        // new identity at the same address. The length test comes first so that memcmp covers
        // exactly one whole name.
        if (ncp->nc_dvp == dvp && ncp->nc_dvpid == dvp->v_id && ncp->nc_nlen == cnp->cn_namelen &&
            memcmp(ncp->nc_name, cnp->cn_nameptr, ncp->nc_nlen) == 0)
            break;
    }
    if (ncp == nullptr) {
        ++nchstats.ncs_miss;
        return -1;
    }
    // The caller does not want this name cached, so an entry that exists is dropped instead of
    // being used.
    if (!(cnp->cn_flags & MAKEENTRY)) {
        ++nchstats.ncs_badhits;
        discard(ncp);
        return -1;
    }
    if (ncp->nc_vp == nullptr) {
        // A negative entry has no vnode id to hold, so nc_vpid carries the ISWHITEOUT bit that
        // cache_enter saved; it is handed back here.
        cnp->cn_flags |= ncp->nc_vpid;
        // Creating the last component cannot stop at "absent": the file system has to do its own
        // look-up first. The entry goes too, as the name may be about to exist.
        if (cnp->cn_nameiop != CREATE || !(cnp->cn_flags & ISLASTCN)) {
            ++nchstats.ncs_neghits;
            touch(ncp);
            return ENOENT;
        }
        ++nchstats.ncs_badhits;
        discard(ncp);
        return -1;
    }
    if (ncp->nc_vpid != ncp->nc_vp->v_id) {
        ++nchstats.ncs_falsehits;
        discard(ncp);
        return -1;
    }

    vnode* vp = ncp->nc_vp;
    // Saved before any sleep. Once vget returns, ncp may already describe another name, so the
    // later check uses this copy and not the entry.
    uint32_t vpid = vp->v_id;
    // The directory stays locked only if the caller asked for it and this is the last component;
    // either flag alone is not enough.
    bool keep_parent = (cnp->cn_flags & (LOCKPARENT | ISLASTCN)) == (LOCKPARENT | ISLASTCN);
    int error;
    // The name "." leads to the directory itself, whose lock the caller already holds. Another
    // reference is enough; vget would try to take the same exclusive lock again.
    if (vp == dvp) {
        vref(dvp);
        error = 0;
    } else if (cnp->cn_flags & ISDOTDOT) {
        (void)VOP_UNLOCK(dvp, 0);
        cnp->cn_flags |= PDIRUNLOCK;
        error = vget(vp, LK_EXCLUSIVE);
        if (error == 0 && keep_parent) {
            // If the child cannot be locked again, the parent just obtained is given up.
            // PDIRUNLOCK stays set, so the caller knows not to unlock the directory.
            if ((error = vn_lock(dvp, LK_EXCLUSIVE)) != 0) {
                vput(vp);
                return error;
            }
            cnp->cn_flags &= ~PDIRUNLOCK;
        }
    } else {
        error = vget(vp, LK_EXCLUSIVE);
        // Going down, the directory stays locked while vget sleeps and is released only
        // afterwards.
        if (error != 0 || !keep_parent) {
            (void)VOP_UNLOCK(dvp, 0);
            cnp->cn_flags |= PDIRUNLOCK;
        }
    }
    // vget may have slept while the vnode was given a new identity; a changed v_id means it is no
    // longer what the name stood for.
    if (error != 0 || vpid != vp->v_id) {
        if (error == 0) {
            vput(vp);
            ++nchstats.ncs_falsehits;
        } else {
            ++nchstats.ncs_badhits;
        }
        // A return of -1 promises a locked directory, because the caller goes on to search it. If
        // locking fails, the error is returned with PDIRUNLOCK still set.
        if (cnp->cn_flags & PDIRUNLOCK) {
            if ((error = vn_lock(dvp, LK_EXCLUSIVE)) != 0) return error;
            cnp->cn_flags &= ~PDIRUNLOCK;
        }
        return -1;
    }
    ++nchstats.ncs_goodhits;
    // The entry may have been recycled during vget. It is still on the LRU queue, so this can at
    // worst favour a different name.
    touch(ncp);
    *vpp = vp;
    return 0;
}

// Process context; may sleep for a new entry.
void cache_enter(vnode* dvp, vnode* vp, componentname* cnp) {
    assert_may_sleep();
    // A name that does not fit is never entered (cache_lookup clears MAKEENTRY for it; this
    // keeps a caller that entered one anyway from writing past the entry).
    if (!doingcache || cnp->cn_namelen > NCHNAMLEN) return;
    namecache* ncp;
    // The cache grows until it has as many entries as there are vnodes, then takes the least
    // recently used one.
    if (numcache < static_cast<uint32_t>(numvnodes)) {
        ncp = static_cast<namecache*>(pool_get(&namecache_pool, PR_WAITOK));
        // Zeroing makes both prevp fields null, the mark unhash relies on for an entry that is on
        // no chain.
        memset(ncp, 0, sizeof *ncp);
        ++numcache;
    } else if ((ncp = nclruhead.first) != nullptr) {
        nclruhead.remove(ncp);
        unhash(ncp);
    } else {
        return;
    }
    ncp->nc_vp = vp;
    ncp->nc_vpid = vp != nullptr ? vp->v_id : (cnp->cn_flags & ISWHITEOUT);
    ncp->nc_dvp = dvp;
    // The ids are read after pool_get, which may sleep, so they are current when the entry becomes
    // visible.
    ncp->nc_dvpid = dvp->v_id;
    ncp->nc_nlen = static_cast<uint8_t>(cnp->cn_namelen);
    memcpy(ncp->nc_name, cnp->cn_nameptr, ncp->nc_nlen);
    nclruhead.insert_tail(ncp);
    nchash_of(cnp->cn_hash, dvp).insert_head(ncp);
    bool dot = cnp->cn_namelen == 1 && cnp->cn_nameptr[0] == '.';
    bool dotdot = cnp->cn_namelen == 2 && cnp->cn_nameptr[0] == '.' && cnp->cn_nameptr[1] == '.';
    // Only a directory's real name goes into the reverse index. If "/a/.." were entered, a walk up
    // from the root would find "a" as its parent, with ".." as its name.
    if (vp != nullptr && vp != dvp && vp->v_type == VDIR && !dot && !dotdot)
        ncvhash_of(vp).insert_head(ncp);
}

// Finds a directory that holds vp and, if bufp is set, copies the name in front of *bpp. The
// directory comes back with neither reference nor lock, so the caller must note its v_id and check
// it after vget. Returns -1 on a miss.
int cache_revlookup(vnode* vp, vnode** dvpp, char** bpp, char* bufp) {
    *dvpp = nullptr;
    if (!doingcache) return -1;
    for (namecache* ncp = ncvhash_of(vp).first; ncp != nullptr; ncp = nc_vhash_list::next(ncp)) {
        vnode* dvp = ncp->nc_dvp;
        if (ncp->nc_vp != vp || ncp->nc_vpid != vp->v_id || dvp == nullptr || dvp == vp ||
            ncp->nc_dvpid != dvp->v_id)
            continue;
        ++nchstats.ncs_revhits;
        if (bufp != nullptr) {
            char* bp = *bpp - ncp->nc_nlen;
            // Equality is refused too: the slash that getcwd_common puts before the name needs one
            // more byte. *bpp is left unchanged.
            if (bp <= bufp) return ERANGE;
            memcpy(bp, ncp->nc_name, ncp->nc_nlen);
            *bpp = bp;
        }
        *dvpp = dvp;
        return 0;
    }
    ++nchstats.ncs_revmiss;
    return -1;
}

void cache_purge(vnode* vp) {
    // A new id makes all entries for vp stale at once, as directory or as target, without a
    // search. They are dropped when a look-up meets them or recycled in LRU order.
    vp->v_id = ++nextvnodeid;
    if (nextvnodeid != 0) return;
    // After a wrap, old ids could be handed out again and match old entries. Clearing the pointers
    // in each hashed entry prevents that, and vp then gets 1 instead of 0.
    for (uint32_t i = 0; i <= nchash; ++i) {
        for (namecache* ncp = nchashtbl[i].first; ncp != nullptr; ncp = nc_hash_list::next(ncp)) {
            ncp->nc_vp = nullptr;
            ncp->nc_dvp = nullptr;
        }
    }
    vp->v_id = ++nextvnodeid;
}

void cache_purgevfs(mount* mp) {
    for (namecache* ncp = nclruhead.first, *next; ncp != nullptr; ncp = next) {
        // Read before discard, which moves the entry to the head; following it from there would
        // walk the queue over again.
        next = nc_lru_queue::next(ncp);
        if (ncp->nc_dvp == nullptr || ncp->nc_dvp->v_mount != mp) continue;
        ncp->nc_vp = nullptr;
        ncp->nc_dvp = nullptr;
        discard(ncp);
    }
}

namespace {
constexpr uint8_t DT_WHT = 14;
constexpr uint32_t DIRENT_HEADER = 8;      // file id, record length, type, name length

// The parent of a locked directory, and its name put before *bpp, from the cache. -1 on a
// miss (the directory still locked, *bpp unchanged); else the directory is released.
int getcwd_getcache(vnode** lvpp, vnode** uvpp, char** bpp, char* bufp) {
    vnode* lvp = *lvpp;
    char* saved = bpp != nullptr ? *bpp : nullptr;
    int error = cache_revlookup(lvp, uvpp, bpp, bufp);
    if (error != 0) {
        // The name did not fit. Reading the parent would not help, so the directory is released
        // and the walk ends.
        if (error != -1) {
            vput(lvp);
            *lvpp = nullptr;
            *uvpp = nullptr;
        }
        return error;
    }
    vnode* uvp = *uvpp;
    uint32_t vpid = uvp->v_id;
    (void)VOP_UNLOCK(lvp, 0);
    error = vget(uvp, LK_EXCLUSIVE | LK_RETRY);
    if (error != 0 || vpid != uvp->v_id) {
        if (error == 0) vput(uvp);
        *uvpp = nullptr;
        // The name already placed is taken back: the scan puts it there again.
        if (bpp != nullptr) *bpp = saved;
        if ((error = vn_lock(lvp, LK_EXCLUSIVE | LK_RETRY)) == 0) return -1;
    }
    // Reached on success, where the child was unlocked above, or when locking it again failed.
    // Either way only its reference is left to drop.
    vrele(lvp);
    *lvpp = nullptr;
    return error;
}

// The parent of a locked directory through "..", and its name by reading the parent. The
// directory is released; the parent stays locked for the caller.
int getcwd_scandir(vnode** lvpp, vnode** uvpp, char** bpp, char* bufp, proc* p) {
    vnode* lvp = *lvpp;
    cred* cr = proc_cred(p);
    uint32_t fileno = 0;
    uint32_t dirbuflen = 512;
    *lvpp = nullptr;
    *uvpp = nullptr;
    if (bufp != nullptr) {
        vattr va;
        if (int error = VOP_GETATTR(lvp, &va, cr, p); error != 0) {
            vput(lvp);
            return error;
        }
        // The directory's own file id is what the scan looks for in the parent. Ids are only
        // comparable within one file system, which is why getcwd_common steps off a mounted root
        // before coming here.
        fileno = va.va_fileid;
        if (va.va_blocksize > 0 && static_cast<uint32_t>(va.va_blocksize) > dirbuflen)
            dirbuflen = static_cast<uint32_t>(va.va_blocksize);
    }
    componentname cn{};
    cn.cn_nameiop = LOOKUP;
    cn.cn_flags = ISLASTCN | ISDOTDOT | RDONLY;
    cn.cn_proc = p;
    cn.cn_cred = cr;
    cn.cn_pnbuf = nullptr;
    cn.cn_nameptr = "..";
    cn.cn_namelen = 2;
    const char* end = nullptr;
    cn.cn_hash = namei_hash("..", &end);
    vnode* uvp = nullptr;
    int error = VOP_LOOKUP(lvp, &uvp, &cn);
    // The look-up may have unlocked the directory already, even when it failed; the flag decides
    // whether a lock has to be released with the reference.
    if (cn.cn_flags & PDIRUNLOCK) vrele(lvp);
    else vput(lvp);
    if (error != 0) return error;
    *uvpp = uvp;
    if (bufp == nullptr) return 0;

    char* dirbuf = static_cast<char*>(malloc(dirbuflen, M_TEMP, 0));
    off_t off = 0;
    int tries = 0;
    error = ENOENT;
    for (;;) {
        iovec iov{dirbuf, dirbuflen};
        uio u{};
        u.uio_iov = &iov;
        u.uio_iovcnt = 1;
        u.uio_offset = off;
        u.uio_resid = dirbuflen;
        u.uio_segflg = UIO_SYSSPACE;
        u.uio_rw = UIO_READ;
        int eof = 0;
        int rerror = VOP_READDIR(uvp, &u, cr, &eof, nullptr, nullptr);
        if (rerror == EINVAL && tries < 3) {
            ++tries;
            off = 0;
            continue;
        }
        if (rerror != 0) {
            error = rerror;
            break;
        }
        tries = 0;
        off = u.uio_offset;
        uint32_t len = dirbuflen - u.uio_resid;
        const char* cpos = dirbuf;
        bool done = false;
        while (len > 0) {
            // Records come from the disk: each must hold its header and its name.
            uint32_t d_fileno;
            uint16_t reclen;
            uint8_t type, namlen;
            if (len < DIRENT_HEADER) { error = EINVAL; done = true; break; }
            // Copied out because a record can start at any offset: reclen is not required to be a
            // multiple of four.
            memcpy(&d_fileno, cpos, 4);
            memcpy(&reclen, cpos + 4, 2);
            type = static_cast<uint8_t>(cpos[6]);
            namlen = static_cast<uint8_t>(cpos[7]);
            // A reclen of 0 would loop forever, and one beyond len would run past the data read.
            // With reclen 12, a name of 4 bytes fits (8 + 4) and one of 5 is refused.
            if (reclen < 12 || reclen > len || DIRENT_HEADER + namlen > reclen) {
                error = EINVAL;
                done = true;
                break;
            }
            // A whiteout marks a deleted name, so it does not count even if its number matches.
            if (type != DT_WHT && d_fileno == fileno) {
                char* bp = *bpp - namlen;
                if (bp <= bufp) {
                    error = ERANGE;
                } else {
                    memcpy(bp, cpos + DIRENT_HEADER, namlen);
                    *bpp = bp;
                    error = 0;
                }
                done = true;
                break;
            }
            cpos += reclen;
            len -= reclen;
        }
        if (done) break;
        // Tested after the records are scanned, so the last block is searched even when the read
        // that fetched it also reported the end.
        if (eof || u.uio_resid == dirbuflen) {
            error = ENOENT;
            break;
        }
    }
    free(dirbuf, M_TEMP);
    return error;
}
}  // namespace

// Climbs from lvp to rvp, writing the path from right to left so that no length is needed in
// advance. Each step tries the cache and reads the parent only on a miss. Without a buffer the
// same climb only tests whether rvp is reached. The caller's references are untouched: both vnodes
// get their own here.
int getcwd_common(vnode* lvp, vnode* rvp, char** bpp, char* bufp, int limit, int flags, proc* p) {
    assert_may_sleep();
    cwdinfo* cwdi = p->p_cwdi;
    cred* cr = proc_cred(p);
    vnode* uvp = nullptr;
    char* bp = bpp != nullptr ? *bpp : nullptr;
    int perms = VEXEC;
    int error;
    if (rvp == nullptr) rvp = cwdi->cwdi_rdir != nullptr ? cwdi->cwdi_rdir : rootvnode;
    vref(rvp);
    vref(lvp);
    if ((error = vn_lock(lvp, LK_EXCLUSIVE | LK_RETRY)) != 0) {
        vrele(lvp);
        lvp = nullptr;
        goto out;
    }
    if (lvp == rvp) {
        // The loop writes a slash only before a name, so the root itself needs its single "/"
        // here.
        if (bp != nullptr) *(--bp) = '/';
        goto out;
    }
    do {
        if (lvp->v_type != VDIR) {
            error = ENOTDIR;
            goto out;
        }
        if (flags & GETCWD_CHECK_ACCESS) {
            if ((error = VOP_ACCESS(lvp, perms, cr, p)) != 0) goto out;
            // The starting directory needs search permission only. Those above it are also checked
            // for read, since a name is found by reading them.
            perms = VEXEC | VREAD;
        }
        // A mounted root has no name of its own; the directory it covers has. This is a loop
        // because that directory may itself be the root of another mount.
        while (lvp->v_flag & VROOT) {
            if (lvp == rvp) goto out;
            vnode* tvp = lvp;
            lvp = lvp->v_mount != nullptr ? lvp->v_mount->mnt_vnodecovered : nullptr;
            vput(tvp);
            // The topmost mount covers nothing, so the walk has passed the top without meeting
            // rvp.
            if (lvp == nullptr) {
                error = ENOENT;
                goto out;
            }
            vref(lvp);
            if ((error = vn_lock(lvp, LK_EXCLUSIVE | LK_RETRY)) != 0) {
                vrele(lvp);
                lvp = nullptr;
                goto out;
            }
        }
        error = getcwd_getcache(&lvp, &uvp, &bp, bufp);
        if (error == -1) error = getcwd_scandir(&lvp, &uvp, &bp, bufp, p);
        if (error != 0) goto out;
        if (bufp != nullptr) {
            if (bp <= bufp) {
                error = ERANGE;
                goto out;
            }
            *(--bp) = '/';
        }
        // The parent's lock and reference pass to lvp. uvp is cleared so that the exit path does
        // not release them twice.
        lvp = uvp;
        uvp = nullptr;
        --limit;
    } while (lvp != rvp && limit > 0);
out:
    if (bpp != nullptr) *bpp = bp;
    if (uvp != nullptr) vput(uvp);
    if (lvp != nullptr) vput(lvp);
    vrele(rvp);
    return error;
}

// True when dvp is rvp or lies below it. Any error counts as "not under", including a failed lock.
// No names are built and no permissions checked.
int vn_isunder(vnode* dvp, vnode* rvp, proc* p) {
    return getcwd_common(dvp, rvp, nullptr, nullptr, static_cast<int>(MAXPATHLEN / 2), 0, p) == 0;
}

int proc_isunder(proc* p1, proc* p2) {
    vnode* r1 = p1->p_cwdi->cwdi_rdir;
    vnode* r2 = p2->p_cwdi->cwdi_rdir;
    // A null cwdi_rdir means the process has the system root. Such a p1 is under p2 only if p2 has
    // it too, and every p1 is under a p2 that has it.
    if (r1 == nullptr) return r2 == nullptr;
    if (r2 == nullptr) return 1;
    return vn_isunder(r1, r2, p2);
}

int sys_getcwd(proc* p, const void* args, int32_t* retval) {
    assert_may_sleep();
    auto* uap = static_cast<const sys_getcwd_args*>(args);
    uint32_t len = uap->length;
    // The shortest result, "/" with its terminator, takes two bytes.
    if (len < 2) return ERANGE;
    if (len > MAXPATHLEN * 4) len = MAXPATHLEN * 4;
    char* path = static_cast<char*>(malloc(len, M_TEMP, 0));
    if (path == nullptr) return ENOMEM;
    char* bp = path + len;
    *(--bp) = '\0';
    int error = getcwd_common(p->p_cwdi->cwdi_cdir, nullptr, &bp, path, static_cast<int>(len / 2),
                              GETCWD_CHECK_ACCESS, p);
    if (error == 0) {
        // The count includes the terminator: "/usr/lib" gives 9. The path sits at the end of the
        // buffer, so the copy starts at bp and the user's buffer begins with the slash.
        int32_t used = static_cast<int32_t>(path + len - bp);
        *retval = used;
        error = copy_to_user(bp, reinterpret_cast<void*>(uap->bufp), static_cast<size_t>(used));
    }
    free(path, M_TEMP);
    return error;
}
