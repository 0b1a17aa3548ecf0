// The UFS vnode operations on a builder image through the FFS vectors: making files, links
// and device nodes (the directory entry is recorded by the test), symbolic-link storage and
// reading, attributes and who may change them, readdir chunks, path limits, open and access
// refusals.
#include "tests/host/fs/ffs/ffs_vnops_fixture.h"

#include "core/malloc.h"
#include "fs/ffs/ffs_extern.h"
#include "fs/vfs/namei.h"
#include "ufs/dir.h"

namespace {
// Returned by the wrapper below for each call until a test changes it; SetUp puts it back to 0, so
// an error set by one test does not reach the next.
int direnter_error = 0;                    // the answer of the next directory entries
int direnter_calls = 0;
}  // namespace

// The directory code is not part of these tests: entering a name only counts (linked with
// --wrap over the real routine).
extern "C" int __wrap__Z12ufs_direnterP5vnodeS0_P6directP13componentnameP3buf(vnode*, vnode*, direct*,
                                                                         componentname*, buf*);
// The name after __wrap_ is the mangled name of ufs_direnter, parameter types included. If the
// real routine's parameters change, its symbol changes too, and this name and the linker option
// must change with it.
extern "C" int __wrap__Z12ufs_direnterP5vnodeS0_P6directP13componentnameP3buf(vnode*, vnode*, direct*,
                                                                         componentname*, buf*) {
    // Counted before the answer is given, so a refused entry counts as well.
    ++direnter_calls;
    return direnter_error;
}

namespace {

struct ufs_vnops : ffs_vnops {
    // One object serves all calls of name(), so the pointer it returns describes a name only until
    // the next call.
    componentname cn{};
    void SetUp() override {
        ffs_vnops::SetUp();
        direnter_error = 0;
        direnter_calls = 0;
    }
    // Builds by hand what a look-up for CREATE would hand to the vnode operation: the whole string
    // is one component, placed at the start of a path buffer, with the length not counting the
    // terminating zero.
    componentname* name(const char* s, cred* cr) {
        cn = componentname{};
        cn.cn_nameiop = CREATE;
        cn.cn_proc = curproc;
        cn.cn_cred = cr;
        cn.cn_pnbuf = pnbuf_get();
        strcpy(cn.cn_pnbuf, s);
        cn.cn_nameptr = cn.cn_pnbuf;
        cn.cn_namelen = int32_t(strlen(s));
        return &cn;
    }
    // Starting from va_null leaves the other attributes marked as not given. The default rdev
    // carries the same mark, which is right for nodes that are not devices.
    static vattr attrs(vtype t, mode_t mode, dev_t rdev = dev_t(VNOVAL)) {
        vattr va = va_null;
        va.va_type = t;
        va.va_mode = mode;
        va.va_rdev = rdev;
        return va;
    }
    // A made inode has no name on this image: it goes away when released.
    void drop(vnode* vp) {
        // Both link counts go to 0, the one in use and the one stored on disk, before vput gives
        // up the lock and the reference. With a count left, the release would keep an inode that
        // no directory names, and the free counts compared by the tests would not come back.
        VTOI(vp)->i_effnlink = 0;
        VTOI(vp)->i_din.di_nlink = 0;
        VTOI(vp)->i_flag |= IN_CHANGE;
        vput(vp);
    }
    int32_t free_inodes() { return fs()->fs_cstotal.cs_nifree; }
    // Returns just the bytes that were delivered. With len 1000 and a target of 59 characters,
    // uio_resid ends at 941 and the string is cut to 59; a target longer than len comes back as
    // its first len bytes.
    std::string readlink(vnode* vp, uint32_t len) {
        std::string out(len, '\0');
        iovec iov = {out.data(), len};
        uio u = {&iov, 1, 0, len, UIO_SYSSPACE, UIO_READ, curproc};
        EXPECT_EQ(VOP_READLINK(vp, &u, &root), 0);
        out.resize(len - u.uio_resid);
        return out;
    }
};

TEST_F(ufs_vnops, short_link_targets_live_in_the_inode_and_longer_ones_in_a_block) {
    mount_rw();
    const int32_t inodes = free_inodes();
    struct link_case { size_t len; bool inline_target; };
    // 59 and 60 stand on the two sides of the boundary: a target of 59 characters still fits in
    // the inode, one of 60 takes a block.
    for (const link_case c : {link_case{1, true}, {59, true}, {60, false}, {300, false}}) {
        std::string target = ffs_fixture::pattern(c.len, 3);
        // VOP_SYMLINK gets the target without a length, so a zero byte in the pattern would end it
        // early. The mapping leaves only letters: byte 0 becomes a, byte 27 becomes b.
        for (char& ch : target) ch = char('a' + (uint8_t(ch) % 26));
        vattr va = attrs(VLNK, 0755);
        vnode* vp = nullptr;
        // The directory is fetched anew in each pass and not released here, because the operations
        // that make a node give up the directory vnode they are passed.
        ASSERT_EQ(VOP_SYMLINK(get("/etc"), &vp, name("l", &root), &va, target.data()), 0) << c.len;
        ASSERT_NE(vp, nullptr);
        EXPECT_EQ(vp->v_type, VLNK);
        EXPECT_EQ(VTOI(vp)->i_din.di_size, c.len);
        // No blocks counted means that the target lies in the inode itself.
        EXPECT_EQ(VTOI(vp)->i_din.di_blocks == 0, c.inline_target) << c.len;
        EXPECT_EQ(readlink(vp, 1000), target) << c.len;
        // For the target of one character, substr also yields that one character, so the
        // comparison holds for a buffer larger than the target too.
        EXPECT_EQ(readlink(vp, 5), target.substr(0, 5)) << c.len << ": a small buffer";
        drop(vp);
    }
    EXPECT_EQ(direnter_calls, 4);
    // These two links come from the image, so reading is also checked on targets that VOP_SYMLINK
    // did not store.
    vnode* vp = get("/etc/short");
    EXPECT_EQ(readlink(vp, 3), "sma");
    vput(vp);
    vp = get("/etc/long");
    EXPECT_EQ(readlink(vp, 100), std::string(80, 'x'));
    vput(vp);
    finish_clean();
    // Read from the image after the file system is finished with, so this compares the stored
    // count, not the one in memory, with the count before the four links were made and dropped.
    EXPECT_EQ(reinterpret_cast<fs_superblock*>(&img[SBOFF])->fs_cstotal.cs_nifree, inodes);
}

TEST_F(ufs_vnops, a_hostile_short_link_size_never_reads_past_the_inode) {
    const ino_t ino = rd.lookup("/etc/short");
    // Set before the mount, so that the inode is read in with this size.
    rd.inode(uint32_t(ino))->di_size = 59;   // below the limit, more than was stored
    mount_rw();
    vnode* vp = get("/etc/short");
    EXPECT_EQ(readlink(vp, 1000).size(), 59u);
    // The size is put right both in the image and in the inode in memory. If the inode kept 59,
    // writing it back could put that size into the image again before finish_clean.
    rd.inode(uint32_t(ino))->di_size = 5;
    VTOI(vp)->i_din.di_size = 5;
    vput(vp);
    finish_clean();
}

TEST_F(ufs_vnops, a_failed_create_enters_no_name_and_frees_the_inode) {
    mount_rw();
    const int32_t inodes = free_inodes();
    direnter_error = ENOSPC;
    vattr va = attrs(VREG, 0644);
    // A pointer that is not null, so that the check below proves the failing operation itself
    // stored null.
    vnode* vp = reinterpret_cast<vnode*>(1);
    EXPECT_EQ(VOP_CREATE(get("/etc"), &vp, name("f", &root), &va), ENOSPC);
    EXPECT_EQ(vp, nullptr);
    // The inode is allocated before its name is entered, so the refused entry has to undo the
    // allocation.
    EXPECT_EQ(free_inodes(), inodes) << "the inode is free again";
    finish_clean();
}

TEST_F(ufs_vnops, a_new_file_keeps_set_group_id_only_for_members_of_its_group) {
    mount_rw();
    struct sgid_case { cred* who; uint16_t want; };
    // Both ask for 02755 in a directory of group 5. The ordinary user is not in that group and
    // gets 0755; the super-user keeps the set-group-id bit.
    for (const sgid_case c : {sgid_case{&user, 0755}, {&root, 02755}}) {
        vattr va = attrs(VREG, 02755);
        vnode* vp = nullptr;
        ASSERT_EQ(VOP_CREATE(get("/etc"), &vp, name("f", c.who), &va), 0);
        EXPECT_EQ(VTOI(vp)->i_din.di_mode, uint16_t(IFREG | c.want));
        EXPECT_EQ(VTOI(vp)->i_din.di_uid, c.who->cr_uid);
        EXPECT_EQ(VTOI(vp)->i_din.di_gid, 5u) << "the directory's group";
        EXPECT_EQ(VTOI(vp)->i_din.di_nlink, 1);
        drop(vp);
    }
    finish_clean();
}

TEST_F(ufs_vnops, device_and_fifo_nodes_reach_their_layers_and_share_aliases) {
    mount_rw();
    vnode* console = get("/dev/console");
    EXPECT_EQ(console->v_op, ffs_specop_p);
    EXPECT_EQ(console->v_type, VCHR);
    const dev_t console_dev = console->v_rdev();
    vnode* rmd = get("/dev/rmd0d");
    // The expected number is taken from the inode in the image, not from a second vnode operation.
    EXPECT_EQ(rmd->v_rdev(), dev_t(di_rdev(*rd.inode(rd.lookup("/dev/rmd0d")))));
    vput(rmd);
    vnode* fifo = get("/tmp/fifo");
    EXPECT_EQ(fifo->v_op, ffs_fifoop_p);
    EXPECT_EQ(fifo->v_type, VFIFO);
    vput(fifo);

    // A second name for the console's device: both vnodes are on one alias chain. (The
    // console's vnode stays in use, unlocked, as another process would hold it.)
    (void)VOP_UNLOCK(console, 0);
    vattr va = attrs(VCHR, 0600, console_dev);
    vnode* vp = nullptr;
    ASSERT_EQ(VOP_MKNOD(get("/dev"), &vp, name("tty0", &root), &va), 0);
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(vp->v_op, ffs_specop_p);
    EXPECT_EQ(vp->v_type, VCHR);
    EXPECT_EQ(vp->v_rdev(), console_dev);
    EXPECT_TRUE(vp->v_flag & VALIASED);
    EXPECT_TRUE(console->v_flag & VALIASED);
    // vcount adds up the uses of the vnodes that share the device: one reference on the console's
    // vnode and one on the new node make 2.
    EXPECT_EQ(vcount(console), 2);
    drop(vp);
    // The console's vnode was unlocked above, so its reference goes with vrele; vput would try to
    // unlock it once more.
    vrele(console);

    // No device number is given, so va_rdev keeps its mark for not given.
    va = attrs(VFIFO, 0644);
    ASSERT_EQ(VOP_MKNOD(get("/tmp"), &vp, name("p", &root), &va), 0);
    EXPECT_EQ(vp->v_op, ffs_fifoop_p);
    EXPECT_EQ(VTOI(vp)->i_din.di_mode, uint16_t(IFIFO | 0644));
    drop(vp);
    finish_clean();
}

TEST_F(ufs_vnops, a_block_node_takes_over_the_anonymous_vnode_of_its_device) {
    mount_rw();
    const dinode& d = *rd.inode(rd.lookup("/dev/md0a"));
    vnode* anon = nullptr;
    // This has to come before the look-up of the node: the device must already have a vnode
    // without a file system for the inode to take over.
    ASSERT_EQ(bdevvp(dev_t(di_rdev(d)), &anon), 0);
    ASSERT_EQ(anon->v_tag, VT_NON);
    vnode* vp = get("/dev/md0a");
    EXPECT_EQ(vp, anon) << "the inode moved over to the device's vnode";
    EXPECT_EQ(vp->v_tag, VT_UFS);
    EXPECT_EQ(vp->v_op, ffs_specop_p);
    // The inode must point back to the vnode it moved to; otherwise code that goes from inode to
    // vnode would reach a different one.
    EXPECT_EQ(VTOI(vp)->i_vnode, vp);
    EXPECT_EQ(vp->v_mount, &mnt);
    EXPECT_EQ(VOP_ISLOCKED(vp), 2) << "returned locked";
    // Two references are held on the same vnode. The one from get() comes with the lock and goes
    // with vput; the one from bdevvp goes with vrele afterwards.
    vput(vp);
    vrele(anon);
    finish_clean();
}

TEST_F(ufs_vnops, reads_and_writes_of_special_nodes_stamp_the_inode_and_reach_their_layers) {
    mount_rw();
    constexpr int fread = 0x1, fwrite = 0x2;
    // The zero device of the memory driver, through the device-node layer.
    vattr va = attrs(VCHR, 0666, dev_make(2, 12));
    vnode* vp = nullptr;
    ASSERT_EQ(VOP_MKNOD(get("/dev"), &vp, name("zero", &root), &va), 0);
    ASSERT_EQ(VOP_OPEN(vp, fread | fwrite, &root, curproc), 0);
    // Making and opening the node may have left marks of their own. Clearing the flags makes the
    // check below see the read alone; the same is done before the write.
    VTOI(vp)->i_flag = 0;
    std::string got;
    EXPECT_EQ(read(vp, 0, 10, &got), 0);
    EXPECT_EQ(got, std::string(10, '\0')) << "the driver's bytes";
    // A read marks the access time and must not mark the modification time, although the bytes
    // came from a driver and not from file blocks.
    EXPECT_EQ(VTOI(vp)->i_flag & (IN_ACCESS | IN_UPDATE), IN_ACCESS);
    VTOI(vp)->i_flag = 0;
    EXPECT_EQ(write(vp, 0, "abc"), 0);
    // A write marks change and modification, and not access.
    EXPECT_EQ(VTOI(vp)->i_flag & (IN_ACCESS | IN_CHANGE | IN_UPDATE), IN_CHANGE | IN_UPDATE);
    EXPECT_EQ(VOP_CLOSE(vp, fread | fwrite, &root, curproc), 0);
    drop(vp);

    // A FIFO node's open is the FIFO layer's: it makes the pair of local sockets, for which
    // this test world has no domain (the UFS open would have answered 0).
    va = attrs(VFIFO, 0644);
    ASSERT_EQ(VOP_MKNOD(get("/tmp"), &vp, name("p", &root), &va), 0);
    EXPECT_EQ(VOP_OPEN(vp, fread | fwrite, &root, curproc), EPROTONOSUPPORT);
    drop(vp);
    finish_clean();
}

// The expected values come from the raw inode in the image, so the attributes are compared with
// what is stored. The preferred block size depends on the type: 4096 for the file and the
// directory, 2048 for the block device, 65536 for the character device.
TEST_F(ufs_vnops, getattr_reports_the_inode) {
    mount_rw();
    struct attr_case { const char* path; vtype type; int32_t blocksize; };
    const attr_case cases[] = {
        {"/etc/large", VREG, 4096}, {"/dev/md0a", VBLK, 2048}, {"/dev/console", VCHR, 65536},
        {"/etc", VDIR, 4096},
    };
    for (const auto& c : cases) {
        const dinode& d = *rd.inode(rd.lookup(c.path));
        vnode* vp = get(c.path);
        vattr va = va_null;
        ASSERT_EQ(VOP_GETATTR(vp, &va, &root, curproc), 0);
        EXPECT_EQ(va.va_type, c.type) << c.path;
        EXPECT_EQ(va.va_mode, d.di_mode & 07777u) << c.path;
        EXPECT_EQ(va.va_size, d.di_size) << c.path;
        EXPECT_EQ(va.va_nlink, nlink_t(d.di_nlink)) << c.path;
        EXPECT_EQ(va.va_gid, 5u) << c.path;
        EXPECT_EQ(va.va_fileid, rd.lookup(c.path)) << c.path;
        // di_blocks counts units of 512 bytes, whatever the block size: 8 units are reported as
        // 4096 bytes.
        EXPECT_EQ(va.va_bytes, uint64_t(d.di_blocks) * 512) << c.path;
        EXPECT_EQ(va.va_blocksize, c.blocksize) << c.path;
        // The revision is compared with the inode in memory, not with the image.
        EXPECT_EQ(va.va_filerev, VTOI(vp)->i_modrev) << c.path;
        vput(vp);
    }
    finish_clean();
}

TEST_F(ufs_vnops, setattr_lets_owners_and_the_super_user_change_what_they_may) {
    cred other{1, 200, 200, 1, {200}};
    // Has the owner's user id, 100, like the plain user, but is also in group 5, the file's group.
    // The rows with set-group-id differ in just this membership.
    cred member{1, 100, 100, 2, {100, 5}};
    // Names the one attribute a row sets. The two flag kinds fill the same field and differ in
    // which flag is asked for and who may set it.
    enum what { chmod, chown_uid, chown_gid, size, type, flags_user, flags_system };
    struct set_case { const char* name; what w; cred* who; uint32_t value; int want; };
    // A row that wants 0 is checked for its new value in the inode, a row that wants an error for
    // an unchanged mode, owner and flags.
    const set_case cases[] = {
        {"chmod by the owner", chmod, &user, 0600, 0},
        {"chmod by another", chmod, &other, 0600, EPERM},
        {"chmod by root", chmod, &root, 0600, 0},
        {"sticky on a file by the owner", chmod, &user, 01644, EFTYPE},
        {"set-group-id for a group not his", chmod, &user, 02644, EPERM},
        {"set-group-id as a member", chmod, &member, 02644, 0},
        {"give the file away", chown_uid, &user, 200, EPERM},
        {"root gives it away", chown_uid, &root, 200, 0},
        {"owner to a group he is in", chown_gid, &member, 100, 0},
        {"owner to a group he is not in", chown_gid, &user, 300, EPERM},
        {"truncate through setattr", size, &user, 10, 0},
        {"the type cannot be set", type, &root, 0, EINVAL},
        {"user flag by the owner", flags_user, &user, 0x1, 0},
        {"system flag by the owner", flags_system, &user, SF_APPEND, EPERM},
    };
    for (const auto& c : cases) {
        fresh_image();                     // the reader follows img
        const ino_t ino = rd.lookup("/etc/small");
        // Written into the image before the mount, so that the inode is read in with the new
        // owner.
        rd.inode(uint32_t(ino))->di_uid = 100;   // the user's own file, group 5
        mount_rw();
        vnode* vp = get("/etc/small");
        // With the other fields marked as not given, setattr sees a single request, and an error
        // can come only from the attribute under test.
        vattr va = va_null;
        switch (c.w) {
        case chmod: va.va_mode = c.value; break;
        case chown_uid: va.va_uid = c.value; break;
        case chown_gid: va.va_gid = c.value; break;
        case size: va.va_size = c.value; break;
        // This is the type the file already has: giving a type at all is refused, even to the
        // super-user.
        case type: va.va_type = VREG; break;
        case flags_user:
        case flags_system: va.va_flags = c.value; break;
        }
        EXPECT_EQ(VOP_SETATTR(vp, &va, c.who, curproc), c.want) << c.name;
        // A reference into the inode in memory: it shows the state after the call and may be used
        // only until the vput below.
        const dinode& d = VTOI(vp)->i_din;
        if (c.want == 0) {
            switch (c.w) {
            case chmod: EXPECT_EQ(d.di_mode & 07777u, c.value) << c.name; break;
            case chown_uid: EXPECT_EQ(d.di_uid, c.value) << c.name; break;
            case chown_gid: EXPECT_EQ(d.di_gid, c.value) << c.name; break;
            case size:
                EXPECT_EQ(d.di_size, c.value) << c.name;
                EXPECT_EQ(vp->v_size, int64_t(c.value)) << c.name;
                break;
            case flags_user: EXPECT_EQ(d.di_flags, c.value) << c.name; break;
            default: break;
            }
            // Either flag will do, since an update of the inode's times turns IN_CHANGE into
            // IN_MODIFIED, and a change such as the truncation may already have run one.
            EXPECT_TRUE(VTOI(vp)->i_flag & (IN_CHANGE | IN_MODIFIED)) << c.name;
        } else {
            EXPECT_EQ(d.di_mode & 07777u, 0644u) << c.name << ": unchanged";
            EXPECT_EQ(d.di_uid, 100u) << c.name;
            EXPECT_EQ(d.di_flags, 0u) << c.name;
        }
        vput(vp);
        finish_clean();
    }
}

TEST_F(ufs_vnops, setattr_refuses_directory_sizes_read_only_mounts_and_frozen_files) {
    mount_rw();
    vnode* dir = get("/etc");
    vattr va = va_null;
    // A size of 0 is a real request; a field not given holds VNOVAL.
    va.va_size = 0;
    EXPECT_EQ(VOP_SETATTR(dir, &va, &root, curproc), EISDIR);
    vput(dir);

    // An append-only file takes no other change, and its owner cannot lift a system flag.
    vnode* vp = get("/etc/small");
    va = va_null;
    va.va_flags = UF_APPEND;
    EXPECT_EQ(VOP_SETATTR(vp, &va, &root, curproc), 0);
    va = va_null;
    va.va_mode = 0600;
    // The super-user is refused too: while the append flag stands, it has to be lifted before the
    // mode can change.
    EXPECT_EQ(VOP_SETATTR(vp, &va, &root, curproc), EPERM);
    EXPECT_EQ(VOP_OPEN(vp, 0x2, &root, curproc), EPERM) << "open for writing without append";
    // Writing together with append is the one way of opening for writing that the flag allows.
    EXPECT_EQ(VOP_OPEN(vp, 0x2 | 0x8, &root, curproc), 0);
    va = va_null;
    // Zero flags is a value to set, not a missing one, so this clears UF_APPEND.
    va.va_flags = 0;
    EXPECT_EQ(VOP_SETATTR(vp, &va, &root, curproc), 0);
    vput(vp);
    finish_clean();

    fresh_image();
    mount_as(true);
    vp = get("/etc/small");
    va = va_null;
    va.va_mode = 0600;
    EXPECT_EQ(VOP_SETATTR(vp, &va, &root, curproc), EROFS);
    // The refusal comes from the mount and not from the mode bits, so it holds for the super-user
    // as well; reading stays allowed.
    EXPECT_EQ(VOP_ACCESS(vp, VWRITE, &root, curproc), EROFS);
    EXPECT_EQ(VOP_ACCESS(vp, VREAD, &root, curproc), 0);
    vput(vp);
    finish_clean();
}

// A size given to a socket, FIFO or device node is not theirs to take: setattr leaves the
// node without size, blocks or pages. (A socket node grown by truncate(2) kept dirty pages
// that no write-back could place, and the page daemon, short of memory, tried to clean them
// again and again without end.)
TEST_F(ufs_vnops, setattr_gives_sockets_fifos_and_devices_no_size) {
    mount_rw();
    // Free space counted in fragments: loose ones plus whole blocks times the fragments in a
    // block. With 8 fragments to a block, 3 loose ones and 10 blocks make 83. The sum stays the
    // same when fragments join into a block, which either counter alone does not.
    const int32_t free_frags = fs()->fs_cstotal.cs_nffree + fs()->fs_cstotal.cs_nbfree * fs()->fs_frag;
    struct node_case { const char* what; vtype type; bool mknod; };
    // The socket node is made through VOP_CREATE, the FIFO and the device through VOP_MKNOD.
    const node_case nodes[] = {{"socket", VSOCK, false}, {"fifo", VFIFO, true}, {"device", VCHR, true}};
    for (const node_case& n : nodes) {
        vattr va = attrs(n.type, 0666, n.type == VCHR ? dev_t(0x0202) : dev_t(VNOVAL));
        vnode* vp = nullptr;
        if (n.mknod)
            ASSERT_EQ(VOP_MKNOD(get("/tmp"), &vp, name("n", &root), &va), 0) << n.what;
        else
            ASSERT_EQ(VOP_CREATE(get("/tmp"), &vp, name("n", &root), &va), 0) << n.what;
        ASSERT_NE(vp, nullptr);
        // The sizes cover whole blocks, an odd length, a value whose low 32 bits are 0, and 0
        // itself. The request succeeds each time and leaves nothing behind.
        for (const uint64_t size : {uint64_t(65536), uint64_t(4721), uint64_t(1) << 32, uint64_t(0)}) {
            va = va_null;
            va.va_size = size;
            EXPECT_EQ(VOP_SETATTR(vp, &va, &root, curproc), 0) << n.what << " " << size;
            EXPECT_EQ(VTOI(vp)->i_din.di_size, 0u) << n.what << " " << size;
            EXPECT_EQ(VTOI(vp)->i_din.di_blocks, 0u) << n.what << " " << size;
            if (n.type != VCHR) {          // a device node keeps its number there
                for (uint32_t i = 0; i < NDADDR; ++i) EXPECT_EQ(VTOI(vp)->i_din.di_db[i], 0) << n.what;
            }
            EXPECT_EQ(vp->v_uobj.uo_npages, 0u) << n.what << ": no pages";
        }
        drop(vp);
    }
    // Entering a name is replaced in these tests, so /tmp does not grow, and a difference here
    // would be space taken by the nodes.
    EXPECT_EQ(fs()->fs_cstotal.cs_nffree + fs()->fs_cstotal.cs_nbfree * fs()->fs_frag, free_frags);
    finish_clean();
}

TEST_F(ufs_vnops, readdir_hands_out_whole_chunks_only) {
    mount_rw();
    vnode* vp = get("/etc");
    struct dir_case { int64_t off; uint32_t len; int want; uint32_t want_resid; };
    // The end of the request is rounded down to a multiple of 512. From 0, 600 bytes become 512
    // and leave 88; 100 bytes become none and are refused. From 500, 10 bytes end at 510, which
    // rounds down to 0, before the start.
    const dir_case cases[] = {
        {0, 100, EINVAL, 100}, {0, 600, 0, 88}, {0, 512, 0, 0},
        {500, 10, EINVAL, 10},             // the chunk's end lies beyond the buffer's
    };
    for (const dir_case c : cases) {
        std::string buf(c.len, '\0');
        iovec iov = {buf.data(), c.len};
        uio u = {&iov, 1, c.off, c.len, UIO_SYSSPACE, UIO_READ, curproc};
        // Neither 0 nor 1, so the check below also proves that the flag was set.
        int eof = -1;
        EXPECT_EQ(VOP_READDIR(vp, &u, &root, &eof, nullptr, nullptr), c.want) << c.len;
        EXPECT_EQ(u.uio_resid, c.want_resid) << c.len;
        if (c.want != 0) continue;
        // The offset advances by the chunk handed out, not by the buffer's length, so the next
        // read starts at a chunk boundary.
        EXPECT_EQ(u.uio_offset, 512);
        const auto* d = reinterpret_cast<const direct*>(buf.data());
        EXPECT_EQ(std::string(d->d_name, d->d_namlen), ".");
        // One chunk was read from offset 0, so the end is reached exactly when the directory is no
        // larger than 512 bytes.
        EXPECT_EQ(eof, VTOI(vp)->i_din.di_size <= 512 ? 1 : 0);
    }
    // A kernel caller asking for cookies: one per entry, each the offset after its entry.
    std::string buf(512, '\0');
    iovec iov = {buf.data(), 512};
    uio u = {&iov, 1, 0, 512, UIO_SYSSPACE, UIO_READ, curproc};
    off_t* cookies = nullptr;
    int ncookies = 0;
    EXPECT_EQ(VOP_READDIR(vp, &u, &root, nullptr, &cookies, &ncookies), 0);
    ASSERT_GT(ncookies, 2);
    off_t at = 0;
    for (int i = 0; i < ncookies; ++i) {
        // Walks the entries by their record lengths: after a first entry of 12 bytes, the first
        // cookie must be 12, the offset at which a reader would go on.
        at += reinterpret_cast<const direct*>(buf.data() + at)->d_reclen;
        EXPECT_EQ(cookies[i], at) << i;
    }
    // The record lengths fill the chunk completely, so the last cookie is the start of the next
    // chunk.
    EXPECT_EQ(cookies[ncookies - 1], 512);
    // The operation allocated the array, and the caller has to free it with the same malloc type.
    free(cookies, M_TEMP);
    vput(vp);
    finish_clean();
}

TEST_F(ufs_vnops, pathconf_reports_the_limits) {
    mount_rw();
    vnode* vp = get("/etc/small");
    struct limit_case { int name; int32_t want; int err; };
    // The limits are written as numbers, so a changed constant in the code shows up here. The
    // first, 32767, is the link count at which another link is refused with EMLINK.
    for (const limit_case c : {limit_case{1, 32767, 0}, {4, 255, 0}, {5, 1024, 0}, {6, 512, 0},
                               {7, 1, 0}, {8, 1, 0}, {10, 1, 0}, {11, 42, 0}, {99, -1, EINVAL}}) {
        // Set anew for each row: the unknown name 99 must fail and leave the -1 untouched.
        int32_t v = -1;
        EXPECT_EQ(VOP_PATHCONF(vp, c.name, &v), c.err) << c.name;
        EXPECT_EQ(v, c.want) << c.name;
    }
    vput(vp);
    finish_clean();
}

}  // namespace
