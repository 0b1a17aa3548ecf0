// Name-space operations on a mounted image: the rename matrix (files, directories over empty
// and non-empty ones, into their own subtree, across directories with the ".." entry moved,
// two names of one file), the link limit, mkdir and rmdir with their link counts, sticky
// directories, read-only mounts, and damaged directories (a ".." loop, a zero record) that are
// refused without looping. After every case all vnodes must have been let go (the
// unmount succeeds) and the checker finds the image sound: freed inodes and blocks are free,
// link counts match the entries.
#include "tests/host/fs/ufs/ufs_dir_fixture.h"
#include "tests/host/support/sched.h"

#include <functional>

#include "core/sleep.h"
#include "fs/vfs/vfs_syscalls.h"

namespace {

// /a/x/sub, /b/empty, /b/full/f: directories to move around.
struct ufs_names : ufs_dirs {
    void tree() {
        ASSERT_EQ(mkdir("/a"), 0);
        ASSERT_EQ(mkdir("/a/x"), 0);
        ASSERT_EQ(mkdir("/a/x/sub"), 0);
        ASSERT_EQ(mkdir("/b"), 0);
        ASSERT_EQ(mkdir("/b/empty"), 0);
        ASSERT_EQ(mkdir("/b/full"), 0);
        ASSERT_EQ(link("/etc/small", "/b/full/f"), 0);
    }
};

struct rename_case {
    const char* name;
    const char* from;
    const char* to;
    int want;
    // Checks after the rename; inode numbers of the tree before it are given.
    std::function<void(ufs_names& t, ino_t from, ino_t to_before)> check;
};

const rename_case rename_cases[] = {
    {"file over file", "/etc/oneblock", "/etc/tail", 0,
     [](ufs_names& t, ino_t from, ino_t) {
         EXPECT_EQ(t.ino_of("/etc/tail"), from);
         int e = 0;
         EXPECT_EQ(t.ino_of("/etc/oneblock", &e), 0u);
         EXPECT_EQ(e, ENOENT);
         EXPECT_EQ(t.nlink("/etc/tail"), 1);
     }},
    {"directory over an empty directory", "/a/x", "/b/empty", 0,
     [](ufs_names& t, ino_t from, ino_t) {
         EXPECT_EQ(t.ino_of("/b/empty"), from);
         EXPECT_EQ(t.ino_of("/b/empty/.."), t.ino_of("/b"));
         EXPECT_EQ(t.ino_of("/b/empty/sub"), t.ino_of("/b/empty/sub/."));
         EXPECT_EQ(t.nlink("/a"), 2);
         EXPECT_EQ(t.nlink("/b"), 4);
         EXPECT_EQ(t.nlink("/b/empty"), 3);
     }},
    {"directory over a non-empty directory", "/a/x", "/b/full", ENOTEMPTY,
     [](ufs_names& t, ino_t from, ino_t to) {
         EXPECT_EQ(t.ino_of("/a/x"), from);
         EXPECT_EQ(t.ino_of("/b/full"), to);
         EXPECT_EQ(t.nlink("/a/x"), 3);
     }},
    {"directory into its own subtree", "/a/x", "/a/x/sub/y", EINVAL,
     [](ufs_names& t, ino_t from, ino_t) {
         EXPECT_EQ(t.ino_of("/a/x"), from);
         EXPECT_EQ(t.nlink("/a/x"), 3);
         EXPECT_EQ(t.nlink("/a"), 3);
     }},
    {"directory to another directory", "/a/x", "/b/x", 0,
     [](ufs_names& t, ino_t from, ino_t) {
         EXPECT_EQ(t.ino_of("/b/x"), from);
         EXPECT_EQ(t.ino_of("/b/x/.."), t.ino_of("/b"));
         int e = 0;
         EXPECT_EQ(t.ino_of("/a/x", &e), 0u);
         EXPECT_EQ(e, ENOENT);
         EXPECT_EQ(t.nlink("/a"), 2);
         EXPECT_EQ(t.nlink("/b"), 5);
         EXPECT_EQ(t.nlink("/b/x"), 3);
     }},
    {"directory renamed in its directory", "/a/x", "/a/y", 0,
     [](ufs_names& t, ino_t from, ino_t) {
         EXPECT_EQ(t.ino_of("/a/y"), from);
         EXPECT_EQ(t.ino_of("/a/y/.."), t.ino_of("/a"));
         EXPECT_EQ(t.nlink("/a"), 3);
     }},
    {"two names of one file", "/etc/small", "/etc/small2", 0,
     [](ufs_names& t, ino_t from, ino_t) {
         EXPECT_EQ(t.ino_of("/etc/small2"), from);
         int e = 0;
         EXPECT_EQ(t.ino_of("/etc/small", &e), 0u);
         EXPECT_EQ(e, ENOENT);
         EXPECT_EQ(t.nlink("/etc/small2"), 2) << "one name went, /b/full/f stays";
     }},
    {"a name onto itself", "/etc/small", "/etc/small", 0,
     [](ufs_names& t, ino_t from, ino_t) {
         EXPECT_EQ(t.ino_of("/etc/small"), from);
         EXPECT_EQ(t.nlink("/etc/small"), 3);
     }},
    {"file over an empty directory", "/etc/empty", "/b/empty", ENOTDIR, nullptr},
    {"directory over a file", "/a/x", "/etc/empty", EISDIR, nullptr},
    {"a directory's ..", "/a/x/sub/..", "/b/z", EINVAL, nullptr},
};

TEST_F(ufs_names, RenameMatrix) {
    for (const rename_case& c : rename_cases) {
        SCOPED_TRACE(c.name);
        fresh_image();
        mount_rw();
        tree();
        const ino_t from = ino_of(c.from);
        const ino_t to = ino_of(c.to);
        const int16_t file_links = nlink("/etc/small");
        EXPECT_EQ(rename(c.from, c.to), c.want);
        if (c.check) c.check(*this, from, to);
        if (c.want != 0) {
            EXPECT_EQ(ino_of(c.from), from) << "a refused rename leaves the source";
            EXPECT_EQ(ino_of(c.to), to);
            EXPECT_EQ(nlink("/etc/small"), file_links);
        }
        finish();
        if (HasFatalFailure()) return;
    }
}

TEST_F(ufs_names, LinkLimitAndRefusedLinks) {
    mount_rw();
    ASSERT_EQ(mkdir("/a"), 0);
    auto set_links = [&](const char* path, int16_t n) {
        with_inode(path, [&](inode* ip) {
            ip->i_din.di_nlink = n;
            ip->i_effnlink = n;
            ip->i_flag |= IN_CHANGE;
        });
    };
    set_links("/etc/small", 32767);
    EXPECT_EQ(link("/etc/small", "/etc/more"), EMLINK);
    EXPECT_EQ(nlink("/etc/small"), 32767);
    set_links("/etc/small", 32766);
    EXPECT_EQ(link("/etc/small", "/etc/more"), 0) << "one below the limit";
    EXPECT_EQ(nlink("/etc/small"), 32767);
    EXPECT_EQ(remove("/etc/more"), 0);
    set_links("/etc/small", 2);

    // The parent of a new directory at the limit.
    const int16_t a_links = nlink("/a");
    set_links("/a", 32767);
    EXPECT_EQ(mkdir("/a/d"), EMLINK);
    EXPECT_EQ(nlink("/a"), 32767);
    ASSERT_EQ(mkdir("/b"), 0);
    ASSERT_EQ(mkdir("/b/d"), 0);
    EXPECT_EQ(rename("/b/d", "/a/d"), EMLINK) << "moving a directory below a full parent";
    EXPECT_EQ(nlink("/b/d"), 2);
    set_links("/a", a_links);

    // Directories are never linked, nor removed by remove.
    EXPECT_EQ(link("/a", "/etc/a"), EPERM);
    EXPECT_EQ(remove("/a"), EPERM);
    EXPECT_EQ(nlink("/a"), 2);
    finish();
}

TEST_F(ufs_names, MkdirAndRmdir) {
    mount_rw();
    const int16_t root_links = nlink("/");
    ASSERT_EQ(mkdir("/a", 0750), 0);
    EXPECT_EQ(nlink("/"), root_links + 1);
    with_inode("/a", [&](inode* ip) {
        EXPECT_EQ(ip->i_din.di_size, 512u);
        EXPECT_EQ(ip->i_din.di_nlink, 2);
        EXPECT_EQ(ip->i_din.di_mode, IFDIR | 0750);
        EXPECT_EQ(ip->i_din.di_gid, VTOI(root)->i_din.di_gid);
    });
    auto v = entries("/a");
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].name, ".");
    EXPECT_EQ(v[0].reclen, 12u);
    EXPECT_EQ(v[0].ino, ino_of("/a"));
    EXPECT_EQ(v[1].name, "..");
    EXPECT_EQ(v[1].reclen, 500u);
    EXPECT_EQ(v[1].ino, ino_t(ROOTINO));

    ASSERT_EQ(mkdir("/a/b"), 0);
    EXPECT_EQ(nlink("/a"), 3);
    EXPECT_EQ(rmdir("/a"), ENOTEMPTY);
    EXPECT_EQ(rmdir("/a/."), EINVAL);
    ASSERT_EQ(link("/etc/small", "/a/b/f"), 0);
    EXPECT_EQ(rmdir("/a/b"), ENOTEMPTY);
    EXPECT_EQ(remove("/a/b/f"), 0);
    EXPECT_EQ(rmdir("/a/b"), 0);
    EXPECT_EQ(nlink("/a"), 2);
    int e = 0;
    EXPECT_EQ(ino_of("/a/b", &e), 0u);
    EXPECT_EQ(e, ENOENT);
    EXPECT_EQ(rmdir("/a"), 0);
    EXPECT_EQ(nlink("/"), root_links);
    finish();
}

TEST_F(ufs_names, StickyDirectoryKeepsOthersFilesAndReadOnlyRefusesChanges) {
    mount_rw();
    ASSERT_EQ(link("/etc/small", "/tmp/mine"), 0);   // owned by the super-user, in a 01777 directory
    with_inode("/etc/oneblock", [](inode* ip) { ip->i_din.di_uid = 100; });
    ASSERT_EQ(link("/etc/oneblock", "/tmp/users"), 0);
    cred* c = cr();
    const uid_t saved = c->cr_uid;
    c->cr_uid = 100;
    EXPECT_EQ(remove("/tmp/mine"), EPERM);
    EXPECT_EQ(rename("/tmp/mine", "/tmp/elsewhere"), EPERM) << "nor renamed away";
    EXPECT_EQ(rename("/tmp/users", "/tmp/mine"), EPERM) << "nor replaced";
    EXPECT_EQ(rename("/tmp/users", "/tmp/renamed"), 0) << "the user's own file moves";
    EXPECT_EQ(remove("/tmp/renamed"), 0);
    c->cr_uid = saved;
    EXPECT_EQ(ino_of("/tmp/mine"), rd.lookup("/etc/small"));
    EXPECT_EQ(remove("/tmp/mine"), 0);
    finish();

    fresh_image();
    mount_root(true);
    EXPECT_EQ(remove("/etc/small"), EROFS);
    EXPECT_EQ(rename("/etc/small", "/etc/other"), EROFS);
    EXPECT_EQ(ino_of("/etc/small"), rd.lookup("/etc/small"));
    const int writes = disk.writes;
    finish();
    EXPECT_EQ(disk.writes, writes);
}

// A rename of /etc/oneblock to /t1/in/b, through the system call, held up in its target's
// look-up (another process holds /t1/in) while a second process changes the source name and
// runs to its end. The file moves once: a second rename of the name finds no source (2)
// instead of leaving the file with both new names; an unlink meanwhile leaves the rename's
// new name standing, and the rename reports the move it made.
struct rename_race_case {
    const char* name;
    bool racer_renames;                    // else it removes the source name
    int want_first, want_racer;
};
const rename_race_case rename_race_cases[] = {
    {"a second rename of the name", true, 0, ENOENT},
    {"an unlink of the name", false, 0, 0},
};

TEST_F(ufs_names, RenameRacingAnotherChangeOfItsSourceMovesTheFileOnce) {
    for (const rename_race_case& c : rename_race_cases) {
        SCOPED_TRACE(c.name);
        fresh_image();
        mount_rw();
        ASSERT_EQ(mkdir("/t1"), 0);
        ASSERT_EQ(mkdir("/t1/in"), 0);
        ASSERT_EQ(mkdir("/t2"), 0);
        const ino_t file = ino_of("/etc/oneblock");
        ASSERT_EQ(nlink("/etc/oneblock"), 1);

        constexpr uint32_t ubase = 0x10000000;
        hosted::user_memory_reset(ubase, 0x1000);
        uint32_t next = ubase;
        auto ustr = [&](const char* s) {
            const uint32_t at = next;
            memcpy(hosted::user_memory_ptr(at, uint32_t(strlen(s) + 1)), s, strlen(s) + 1);
            next += 64;
            return at;
        };
        const uint32_t src = ustr("/etc/oneblock"), to1 = ustr("/t1/in/b"), to2 = ustr("/t2/c");

        int holder_woken = 0, first = -1, racer = -1;
        auto caller = [&](pid_t pid) {
            proc* p = hosted::proc_make(pid);
            p->p_cwdi = &env.cwdi;
            return p;
        };
        hosted::proc_spawn(caller(20), [&] {
            nameidata nd;
            ASSERT_EQ(namei_at(&nd, "/t1/in", LOOKUP, LOCKLEAF), 0);
            (void)timed_sleep(&holder_woken, PWAIT, "hold", 0, nullptr);
            vput(nd.ni_vp);
        });
        hosted::proc_spawn(caller(21), [&] { first = rename_files(src, to1, curproc, 0); });
        hosted::proc_spawn(caller(22), [&] {
            racer = c.racer_renames ? rename_files(src, to2, curproc, 0) : remove("/etc/oneblock");
        });
        hosted::fibers_run();
        EXPECT_EQ(first, -1) << "the first rename waits for /t1/in";
        wakeup(&holder_woken);
        EXPECT_TRUE(hosted::fibers_run_to_end());

        EXPECT_EQ(first, c.want_first);
        EXPECT_EQ(racer, c.want_racer);
        EXPECT_EQ(ino_of("/t1/in/b"), file);
        EXPECT_EQ(ino_of("/t2/c"), 0u) << "the file has both new names";
        EXPECT_EQ(ino_of("/etc/oneblock"), 0u);
        EXPECT_EQ(nlink("/t1/in/b"), 1);
        finish();
        if (HasFatalFailure()) return;
    }
}

// A directory rename held up in its target's look-up (another process holds a directory
// on the way) while a second process works on the same directories, then let go: every
// process ends, and the file system is whole. A look-up going down through the source
// while the source would move below itself must not meet the rename holding the target
// directory and waiting for the source; an rmdir of the source meanwhile makes the rename
// fail with 2 instead of giving the removed directory a name.
struct dir_race_case {
    const char* name;
    const char* held;                      // locked by a third process until the others wait
    const char* cwd;                       // the rename's current directory
    const char* from;
    const char* to;
    std::function<int(ufs_names&)> racer;
    int want_rename, want_racer;
    std::function<void(ufs_names&)> check;
};
const dir_race_case dir_race_cases[] = {
    {"a look-up down through the source", "/a/y/x", "/a/y/x", "/a/y", "z",
     [](ufs_names& t) {
         int e = 0;
         (void)t.ino_of("/a/y/x/q", &e);
         return e;
     },
     EINVAL, ENOENT,
     [](ufs_names& t) {
         EXPECT_NE(t.ino_of("/a/y/x"), 0u);
         EXPECT_EQ(t.nlink("/a/y"), 3);
     }},
    {"an rmdir of the source", "/t", "/t", "/a/y/x", "z",
     [](ufs_names& t) { return t.rmdir("/a/y/x"); },
     ENOENT, 0,
     [](ufs_names& t) {
         EXPECT_EQ(t.ino_of("/t/z"), 0u);
         EXPECT_EQ(t.nlink("/a/y"), 2);
         EXPECT_EQ(t.nlink("/t"), 2);
     }},
};

TEST_F(ufs_names, DirectoryRenameRacingLookupsAndRmdirEndsAndLeavesTheTreeWhole) {
    for (const dir_race_case& c : dir_race_cases) {
        SCOPED_TRACE(c.name);
        fresh_image();
        mount_rw();
        for (const char* d : {"/a", "/a/y", "/a/y/x", "/t"}) ASSERT_EQ(mkdir(d), 0);

        constexpr uint32_t ubase = 0x10000000;
        hosted::user_memory_reset(ubase, 0x1000);
        memcpy(hosted::user_memory_ptr(ubase, 64), c.from, strlen(c.from) + 1);
        memcpy(hosted::user_memory_ptr(ubase + 64, 64), c.to, strlen(c.to) + 1);

        nameidata cwdnd;
        ASSERT_EQ(namei_at(&cwdnd, c.cwd, LOOKUP, 0), 0);
        cwdinfo rcwd = env.cwdi;
        rcwd.cwdi_cdir = cwdnd.ni_vp;      // the reference the look-up took
        int holder_woken = 0, renamed = -1, raced = -1;
        auto caller = [&](pid_t pid, cwdinfo* cw) {
            proc* p = hosted::proc_make(pid);
            p->p_cwdi = cw;
            return p;
        };
        hosted::proc_spawn(caller(30, &env.cwdi), [&] {
            nameidata nd;
            ASSERT_EQ(namei_at(&nd, c.held, LOOKUP, LOCKLEAF), 0);
            (void)timed_sleep(&holder_woken, PWAIT, "hold", 0, nullptr);
            vput(nd.ni_vp);
        });
        hosted::proc_spawn(caller(31, &rcwd), [&] { renamed = rename_files(ubase, ubase + 64, curproc, 0); });
        hosted::proc_spawn(caller(32, &env.cwdi), [&] { raced = c.racer(*this); });
        hosted::fibers_run();
        EXPECT_EQ(renamed, -1) << "the rename waits for " << c.held;
        wakeup(&holder_woken);
        ASSERT_TRUE(hosted::fibers_run_to_end()) << "a process never ended";

        EXPECT_EQ(renamed, c.want_rename);
        EXPECT_EQ(raced, c.want_racer);
        vrele(rcwd.cwdi_cdir);
        c.check(*this);
        finish();
        if (HasFatalFailure()) return;
    }
}

// The first chunk of a directory of the unmounted image.
direct* first_entries(ufs_names& t, const char* path) {
    const uint32_t ino = t.rd.lookup(path);
    return reinterpret_cast<direct*>(t.rd.frag(t.rd.block_of(t.rd.inode(ino), 0)));
}
direct* second_entry(direct* first) {
    return reinterpret_cast<direct*>(reinterpret_cast<char*>(first) + first->d_reclen);
}

TEST_F(ufs_names, DamagedDirectoriesAreRefusedWithoutLooping) {
    mount_rw();
    tree();
    ASSERT_EQ(mkdir("/c"), 0);
    finish();
    // /a's ".." names /a/x, whose ".." names /a: a loop above /a/x/sub. /b/empty's ".." has
    // a record length of 0.
    second_entry(first_entries(*this, "/a"))->d_ino = rd.lookup("/a/x");
    second_entry(first_entries(*this, "/b/empty"))->d_reclen = 0;
    disk.~fake_disk();                     // the same image on a disk of its own
    new (&disk) fake_disk();
    disk.image = &img;
    console_clear();
    mount_rw();
    EXPECT_EQ(rename("/c", "/a/x/sub/c"), ENOTDIR);
    EXPECT_NE(console_text().find("checkpath: .. not a directory\n"), std::string::npos);
    EXPECT_NE(ino_of("/c"), 0u);
    EXPECT_EQ(rmdir("/b/empty"), ENOTEMPTY);
    unmount_root();
}

}  // namespace
