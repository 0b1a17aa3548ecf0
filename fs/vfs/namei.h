// Path-name lookup (namei, lookup, relookup), the name cache, and the reconstruction of a
// directory's path (getcwd).
//
// Rules:
// - namei, lookup, relookup and the getcwd routines may sleep (vnode locks, mount busying,
//   path buffers, the file systems): process context only.
// - The name cache holds no references: entries are checked against the vnodes' capability
//   numbers (v_id), compared again after every sleep.
#pragma once

#include <cstdint>

#include "core/lib/queue.h"
#include "core/pool.h"
#include "core/types.h"

#ifdef MIRAST_HOSTED
#undef MAXPATHLEN
#undef MAXSYMLINKS
#undef NAME_MAX
#endif

struct cred;
struct proc;
struct vnode;
struct mount;

constexpr uint32_t MAXPATHLEN = 1024;
constexpr uint32_t NAME_MAX = 255;
constexpr int MAXSYMLINKS = 32;
constexpr int NCHNAMLEN = 31;

// Operations.
enum : uint32_t { LOOKUP = 0, CREATE = 1, DELETE = 2, RENAME = 3, OPMASK = 3 };

// cn_flags: set by callers, then by the look-up.
enum : uint32_t {
    LOCKLEAF = 0x4, LOCKPARENT = 0x8, WANTPARENT = 0x10, NOCACHE = 0x20, FOLLOW = 0x40,
    NOFOLLOW = 0x0, NOCROSSMOUNT = 0x100, RDONLY = 0x200, HASBUF = 0x400, SAVENAME = 0x800,
    SAVESTART = 0x1000, ISDOTDOT = 0x2000, MAKEENTRY = 0x4000, ISLASTCN = 0x8000,
    ISSYMLINK = 0x10000, ISWHITEOUT = 0x20000, DOWHITEOUT = 0x40000, REQUIREDIR = 0x80000,
    PDIRUNLOCK = 0x100000,
};

struct componentname {                     // fields in this order
    uint32_t cn_nameiop;
    uint32_t cn_flags;
    proc* cn_proc;
    cred* cn_cred;
    char* cn_pnbuf;
    const char* cn_nameptr;
    int32_t cn_namelen;
    uint32_t cn_hash;
    int32_t cn_consume;
};

struct nameidata {                         // fields in this order
    const char* ni_dirp;
    int ni_segflg;                         // UIO_USERSPACE or UIO_SYSSPACE
    vnode* ni_startdir;
    vnode* ni_rootdir;
    vnode* ni_vp;
    vnode* ni_dvp;
    uint32_t ni_pathlen;                   // bytes left, the NUL included
    char* ni_next;
    int32_t ni_loopcnt;
    componentname ni_cnd;
};

inline void NDINIT(nameidata* ndp, uint32_t op, uint32_t flags, int segflg, const char* path,
                   proc* p) {
    *ndp = {};
    ndp->ni_cnd.cn_nameiop = op;
    ndp->ni_cnd.cn_flags = flags;
    ndp->ni_segflg = segflg;
    ndp->ni_dirp = path;
    ndp->ni_cnd.cn_proc = p;
}

extern pool pnbuf_pool;                    // "pnbufpl", MAXPATHLEN-byte path buffers
extern pool_cache pnbuf_cache;
// A path buffer from pnbuf_cache (may sleep), and its return; a look-up with SAVENAME leaves
// its buffer in cn_pnbuf for the caller to return.
char* pnbuf_get();
void pnbuf_put(char* pnbuf);

[[nodiscard]] int namei(nameidata* ndp);
[[nodiscard]] int lookup(nameidata* ndp);
[[nodiscard]] int relookup(vnode* dvp, vnode** vpp, componentname* cnp);
// Hash of the component from `name` to `end` (or to the first "/" or NUL when end is null,
// which is then stored through `ep`).
uint32_t namei_hash(const char* name, const char** ep);

// ---- Name cache.
struct namecache {                         // fields in this order
    list_link<namecache> nc_hash;          // forward chain; prevp null when in none
    list_link<namecache> nc_lru;
    list_link<namecache> nc_vhash;         // reverse chain; prevp null when in none
    vnode* nc_dvp;
    uint32_t nc_dvpid;
    vnode* nc_vp;                          // none: negative entry
    uint32_t nc_vpid;                      // negative: the ISWHITEOUT bit
    uint8_t nc_nlen;
    char nc_name[NCHNAMLEN];
};

struct nchstats_t {
    uint32_t ncs_goodhits, ncs_neghits, ncs_badhits, ncs_falsehits, ncs_miss, ncs_long;
    uint32_t ncs_pass2, ncs_2passes;       // counted by the file systems
    uint32_t ncs_revhits, ncs_revmiss;
};
extern nchstats_t nchstats;
extern int doingcache;
extern uint32_t numcache;
extern uint32_t nextvnodeid;

void nchinit();
void nchreinit();
[[nodiscard]] int cache_lookup(vnode* dvp, vnode** vpp, componentname* cnp);
void cache_enter(vnode* dvp, vnode* vp, componentname* cnp);
// The entry naming vp in its parent: 0 (parent in *dvpp, name copied before *bpp when a
// buffer is given), 34 no room before bufp, -1 none.
[[nodiscard]] int cache_revlookup(vnode* vp, vnode** dvpp, char** bpp, char* bufp);
void cache_purge(vnode* vp);
void cache_purgevfs(mount* mp);

constexpr int GETCWD_CHECK_ACCESS = 0x1;
[[nodiscard]] int getcwd_common(vnode* lvp, vnode* rvp, char** bpp, char* bufp, int limit,
                                int flags, proc* p);
int vn_isunder(vnode* dvp, vnode* rvp, proc* p);
int proc_isunder(proc* p1, proc* p2);
struct sys_getcwd_args {                   // two words: user buffer address, length
    uint32_t bufp;
    uint32_t length;
};
// System call 296: the current directory's path into the user's buffer; the result is its
// length with the NUL.
[[nodiscard]] int sys_getcwd(proc* p, const void* args, int32_t* retval);
