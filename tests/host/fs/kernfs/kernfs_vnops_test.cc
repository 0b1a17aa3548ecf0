// The kernel-information file system mounted through the mount call on memfs: its files'
// texts, the host name's write, attributes, the directory listing, and what it refuses.
#include "tests/host/fs/vfs/vfs_syscalls_fixture.h"

#include "arch/i386/machdep.h"
#include "core/init_main.h"
#include "core/setroot.h"
#include "core/kprintf.h"
#include "core/uio.h"
#include "vm/uvm_meter.h"
#include "vm/uvm_page.h"

namespace {
using hosted::syscall_env;

// Checks the kernel-information file system by mounting it on /kern and going through path lookup,
// VOP calls and system calls. The kern helper mounts in its constructor, and its read and write
// look a path up, do the transfer on the locked vnode and release it, returning the error number.
// Tests set kernel globals such as hz or the message buffer pointer and compare the text the files
// give. Those globals outlive a test, so the ones pointing at a test's own objects are put back.
struct kern : syscall_env {
    kern() { EXPECT_EQ(mount_kernfs(), 0); }
    // Reads a kernfs file from `offset` the way a reader loops: piece by piece to the end.
    int read(const std::string& path, std::string* out, int64_t offset = 0) {
        // LOCKLEAF returns the vnode locked and referenced, and vput gives up both. Errors inside
        // the loop leave by break so that they still reach it.
        vnode* vp;
        if (int e = env.lookup(path, FOLLOW | LOCKLEAF, &vp); e != 0) return e;
        out->clear();
        int e = 0;
        for (;;) {
            char buf[64];
            iovec iov{buf, sizeof buf};
            uio u{&iov, 1, offset, sizeof buf, UIO_SYSSPACE, UIO_READ, nullptr};
            if ((e = VOP_READ(vp, &u, 0, curproc->p_cred->pc_ucred)) != 0) break;
            size_t n = sizeof buf - u.uio_resid;
            // Only an empty transfer ends the loop, not a short one. For "100\n" the first call
            // moves 4 bytes and a second one at offset 4 moves none.
            if (n == 0) break;
            out->append(buf, n);
            offset += int64_t(n);
        }
        vput(vp);
        return e;
    }
    int write(const std::string& path, const std::string& text, int64_t offset = 0) {
        vnode* vp;
        if (int e = env.lookup(path, FOLLOW | LOCKLEAF, &vp); e != 0) return e;
        // The iovec needs a writable pointer, which the const text cannot give.
        std::string copy = text;
        iovec iov{copy.data(), copy.size()};
        uio u{&iov, 1, offset, uint32_t(copy.size()), UIO_SYSSPACE, UIO_WRITE, nullptr};
        int e = VOP_WRITE(vp, &u, 0, curproc->p_cred->pc_ucred);
        vput(vp);
        return e;
    }
};

TEST(kernfs, texts_of_the_files) {
    kern k;
    // The values differ from each other, so a file that showed another file's variable would be
    // noticed.
    hz = 100;
    uvmexp.page_size = 4096;
    physmem = 8192;
    boottime.tv_sec = 12345;
    std::string s;
    ASSERT_EQ(k.read("/kern/hz", &s), 0);
    EXPECT_EQ(s, "100\n");
    ASSERT_EQ(k.read("/kern/pagesize", &s), 0);
    EXPECT_EQ(s, "4096\n");
    ASSERT_EQ(k.read("/kern/physmem", &s), 0);
    EXPECT_EQ(s, "8192\n");
    ASSERT_EQ(k.read("/kern/boottime", &s), 0);
    EXPECT_EQ(s, "12345\n");
    ASSERT_EQ(k.read("/kern/version", &s), 0);
    EXPECT_EQ(s, version);
    ASSERT_EQ(k.read("/kern/copyright", &s), 0);
    EXPECT_EQ(s, copyright);
    // The fourth number printed is 2048 although 0 is stored after the three averages, so it does
    // not come from that field.
    load_average = {{2048, 1024, 512}, 0};
    ASSERT_EQ(k.read("/kern/loadavg", &s), 0);
    EXPECT_EQ(s, "2048 1024 512 2048\n");
    ASSERT_EQ(k.read("/kern/time", &s), 0);
    // The clock is not fixed by the test, so only the form is checked: two numbers and a newline.
    EXPECT_THAT(s, ::testing::MatchesRegex("[0-9]+ [0-9]+\n"));
    // A read from the middle gives the rest; past the end nothing; before the start 22.
    ASSERT_EQ(k.read("/kern/hz", &s, 1), 0);
    EXPECT_EQ(s, "00\n");
    ASSERT_EQ(k.read("/kern/hz", &s, 4), 0);
    EXPECT_EQ(s, "");
    // The low 32 bits of this offset are all zero. If it were cut to 32 bits it would become 0 and
    // the whole text would come back.
    ASSERT_EQ(k.read("/kern/hz", &s, int64_t(1) << 40), 0);
    EXPECT_EQ(s, "");
    EXPECT_EQ(k.read("/kern/hz", &s, -1), 22);
    EXPECT_EQ(k.read("/kern/nothere", &s), 2);
}

TEST(kernfs, the_host_name_is_the_only_writable_file) {
    kern k;
    std::string s;
    // The newline is dropped when the name is stored, hence the length 14 for 15 bytes written,
    // and it is added again on reading.
    ASSERT_EQ(k.write("/kern/hostname", "mirast.example\n"), 0);
    EXPECT_STREQ(hostname, "mirast.example");
    EXPECT_EQ(hostnamelen, 14);
    ASSERT_EQ(k.read("/kern/hostname", &s), 0);
    EXPECT_EQ(s, "mirast.example\n");
    EXPECT_EQ(k.write("/kern/hostname", "x", 1), 22) << "only at offset 0";
    EXPECT_EQ(k.write("/kern/hostname", std::string(300, 'h')), 5) << "longer than a piece";
    // Neither refused write may have changed the name, not even in part.
    EXPECT_STREQ(hostname, "mirast.example");
    EXPECT_EQ(k.write("/kern/hz", "50\n"), 5);
    ASSERT_EQ(k.read("/kern/hz", &s), 0);
    EXPECT_EQ(s, "100\n");
}

TEST(kernfs, a_damaged_message_buffer_reads_as_no_device) {
    kern k;
    // Room for the header and a ring of 64 bytes. The vector owns the memory, so the global
    // pointer must be put back before it goes.
    std::vector<uint8_t> area(16 + 64, 0);
    auto* mb = reinterpret_cast<msgbuf*>(area.data());
    msgbuf* saved = msgbuf_ptr;
    int saved_enabled = msgbuf_enabled;
    mb->msg_magic = MSGBUF_MAGIC;
    mb->msg_bufs = 64;
    // The next write would go to index 60, which therefore holds the oldest byte. Reading runs
    // from 60 to 63, then from 0 to 59, giving ABCD, EF and the dots.
    mb->msg_bufx = 60;
    memset(mb->msg_bufc, '.', 64);
    memcpy(mb->msg_bufc + 60, "ABCD", 4);      // the oldest bytes, then the ring wraps
    memcpy(mb->msg_bufc, "EF", 2);
    msgbuf_ptr = mb;
    msgbuf_enabled = 1;
    std::string s;
    ASSERT_EQ(k.read("/kern/msgbuf", &s), 0);
    ASSERT_EQ(s.size(), 64u);
    EXPECT_EQ(s.substr(0, 6), "ABCDEF") << "from the oldest byte on";
    // Valid indexes are 0 to 63. The read must fail and also turn the buffer off, so that nothing
    // goes on using the bad index.
    mb->msg_bufx = 64;                          // a write index outside the ring
    EXPECT_EQ(k.read("/kern/msgbuf", &s), 6);
    EXPECT_EQ(msgbuf_enabled, 0);
    msgbuf_ptr = saved;
    msgbuf_enabled = saved_enabled;
}

TEST(kernfs, attributes_and_access) {
    kern k;
    hz = 100;
    vnode* vp;
    ASSERT_EQ(k.env.lookup("/kern/hz", FOLLOW | LOCKLEAF, &vp), 0);
    vattr va;
    ASSERT_EQ(VOP_GETATTR(vp, &va, curproc->p_cred->pc_ucred, curproc), 0);
    EXPECT_EQ(va.va_type, VREG);
    EXPECT_EQ(va.va_mode, 0444u);
    EXPECT_EQ(va.va_size, 4u) << "the length of its text";
    // The listing test below expects 8 as the file number of the same entry; the attributes and
    // the listing number the files differently.
    EXPECT_EQ(va.va_fileid, 6u);
    EXPECT_EQ(va.va_nlink, 1u);
    // An ordinary user, so that the mode 0444 decides: reading is allowed and writing refused. The
    // vnode stays locked throughout, and user 0 is set again before the next lookup.
    k.set_uid(1000);
    EXPECT_EQ(VOP_ACCESS(vp, VWRITE, curproc->p_cred->pc_ucred, curproc), 13);
    EXPECT_EQ(VOP_ACCESS(vp, VREAD, curproc->p_cred->pc_ucred, curproc), 0);
    k.set_uid(0);
    int32_t v = 0;
    EXPECT_EQ(VOP_PATHCONF(vp, 1, &v), 0);
    EXPECT_EQ(v, 32767);
    EXPECT_EQ(VOP_PATHCONF(vp, 99, &v), 22);
    vput(vp);
    ASSERT_EQ(k.env.lookup("/kern", FOLLOW | LOCKLEAF, &vp), 0);
    ASSERT_EQ(VOP_GETATTR(vp, &va, curproc->p_cred->pc_ucred, curproc), 0);
    EXPECT_EQ(va.va_type, VDIR);
    EXPECT_EQ(va.va_mode, 0555u);
    EXPECT_EQ(va.va_fileid, 2u);
    EXPECT_EQ(va.va_nlink, 2u);
    vput(vp);
}

// An existing name is noticed before the refusal to create: mkdir gives 17 for hz but 30 for a new
// name. The rename stays inside the mount, so the refusal cannot be put down to crossing file
// systems.
TEST(kernfs, names_cannot_be_made_or_removed) {
    kern k;
    struct row { int number; const char* path; int error; };
    const row rows[] = {
        {SYS_mkdir, "/kern/new", 30},
        {SYS_mkdir, "/kern/hz", 17},
        {SYS_unlink, "/kern/hz", 30},
        {SYS_rmdir, "/kern/hz", 30},
    };
    for (const row& r : rows) {
        int e = r.number == SYS_mkdir ? k.call(r.number, sys_path_mode_args{k.str(r.path), 0777})
                                      : k.call(r.number, sys_path_args{k.str(r.path)});
        EXPECT_EQ(e, r.error) << r.number << " " << r.path;
    }
    EXPECT_EQ(k.call(SYS_link, sys_two_paths_args{k.str("/f"), k.str("/kern/f")}), 30);
    EXPECT_EQ(k.call(SYS_symlink, sys_two_paths_args{k.str("x"), k.str("/kern/l")}), 30);
    EXPECT_EQ(k.call(SYS_rename, sys_two_paths_args{k.str("/kern/hz"), k.str("/kern/hz2")}), 30);
}

TEST(kernfs, directory_listing) {
    kern k;
    vnode* vp;
    ASSERT_EQ(k.env.lookup("/kern", FOLLOW | LOCKLEAF, &vp), 0);
    std::vector<std::string> names;
    std::vector<uint32_t> filenos;
    off_t offset = 0;
    for (;;) {
        // Three records take 96 of the 100 bytes. The 4 left over must stay unused, since a record
        // is never split, so the twelve names need several calls.
        uint8_t buf[100];                  // room for three records per call
        iovec iov{buf, sizeof buf};
        uio u{&iov, 1, offset, sizeof buf, UIO_SYSSPACE, UIO_READ, nullptr};
        int eof = 0;
        ASSERT_EQ(VOP_READDIR(vp, &u, curproc->p_cred->pc_ucred, &eof, nullptr, nullptr), 0);
        size_t n = sizeof buf - u.uio_resid;
        if (n == 0) break;
        ASSERT_EQ(n % 32, 0u);
        for (size_t at = 0; at < n; at += 32) {
            uint16_t reclen;
            uint32_t fileno;
            // A record holds the file number in bytes 0 to 3, its length in bytes 4 and 5, the
            // name's length in byte 7 and the name from byte 8. The copies avoid reading integers
            // through a byte buffer that may not be aligned for them.
            memcpy(&fileno, buf + at, 4);
            memcpy(&reclen, buf + at + 4, 2);
            EXPECT_EQ(reclen, 32);
            names.emplace_back(reinterpret_cast<char*>(buf + at + 8), buf[at + 7]);
            filenos.push_back(fileno);
        }
        // Carries on from the position readdir left in the uio, not from a sum of the bytes
        // received.
        offset = u.uio_offset;
    }
    // The root device entries appear only when their device has a vnode.
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "boottime", "copyright", "hostname", "hz",
                                               "loadavg", "msgbuf", "pagesize", "physmem", "time",
                                               "version"}));
    EXPECT_EQ(filenos[5], 8u) << "table index + 3";
    // A buffer smaller than a record, and a negative offset.
    uint8_t small[31];
    iovec iov{small, sizeof small};
    uio u{&iov, 1, 0, sizeof small, UIO_SYSSPACE, UIO_READ, nullptr};
    EXPECT_EQ(VOP_READDIR(vp, &u, curproc->p_cred->pc_ucred, nullptr, nullptr, nullptr), 22);
    uint8_t buf[64];
    iovec iov2{buf, sizeof buf};
    uio u2{&iov2, 1, -1, sizeof buf, UIO_SYSSPACE, UIO_READ, nullptr};
    EXPECT_EQ(VOP_READDIR(vp, &u2, curproc->p_cred->pc_ucred, nullptr, nullptr, nullptr), 22);
    std::string s;
    // Must come before the read below, which looks up and locks this same vnode again.
    vput(vp);
    EXPECT_EQ(k.read("/kern", &s), 45) << "the directory is not read as a file";
}

// The constructor has already mounted /kern, so the update is aimed at a live mount and is refused
// for its flag.
TEST(kernfs, update_mounts_are_refused) {
    kern k;
    EXPECT_EQ(k.call(SYS_mount, sys_mount_args{k.str("kernfs"), k.str("/kern"), int(MNT_UPDATE), 0}), 45);
}
}  // namespace

namespace {
TEST(kernfs, the_root_device_node_is_the_device_layers_vnode) {
    kern k;
    hosted::fake_disk disk;
    dev_t saved = root_device_number;
    std::string s;
    // The entry exists only while the root device has a vnode; until then the lookup itself fails,
    // and no read is reached.
    root_device_number = NODEV;
    EXPECT_EQ(k.read("/kern/rootdev", &s), 2) << "no root device yet";
    root_device_number = disk.dev;
    vnode* vp;
    // Without LOCKLEAF the vnode comes back referenced but unlocked, so it is released with vrele
    // and not vput.
    ASSERT_EQ(k.env.lookup("/kern/rootdev", FOLLOW, &vp), 0);
    EXPECT_EQ(vp, disk.vp);
    vrele(vp);
    root_device_number = dev_make(251, 9);     // a device without a vnode
    // The failed lookup hands out no reference, so nothing is released after it.
    EXPECT_EQ(k.env.lookup("/kern/rootdev", FOLLOW, &vp), 2);
    root_device_number = saved;
}
}  // namespace
