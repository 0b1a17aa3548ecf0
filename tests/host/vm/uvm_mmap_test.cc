// The memory-mapping calls over the real map code: mmap's argument and permission rules for
// files, devices and anonymous memory, munmap over holes, advice, msync, mincore, wiring
// limits and break.
#include "tests/host/vm/vm_fixture.h"

#include "tests/host/support/fibers.h"
#include "tests/host/support/proc_record.h"

#include <functional>

#include "core/exec_deps.h"
#include "core/file_deps.h"
#include "core/file.h"
#include "core/filedesc.h"
#include "core/proc.h"
#include "core/resource.h"
#include "core/sleep.h"
#include "vm/uvm_mmap.h"
#include "vm/uvm_pager.h"

using namespace vmtest;

// Vnodes as mmap sees them: a type, a device number, file flags, and a file object.
struct test_vnode : vnode {
    // Holds the memory object that mappings attach to and the reference count that the tests
    // inspect.
    fake_file file;
    specinfo si{};                         // a device's number
    // Reported by fake_getattr; a test sets it to make the file append-only.
    uint32_t va_flags = 0;
    bool getattr_sleeps = false;           // getattr waits on getattr_chan, as for the inode
    int getattr_chan = 0;
};

// The vnode pager is the fake file pager: mincore tells file memory by it.
extern const uvm_pagerops uvm_vnodeops = file_pager;

namespace {
// The sleep comes before the attributes are filled in, so a test can stop mmap in the middle of
// its checks, with the file already looked up. The result is cleared first, leaving every
// attribute not set here at 0.
int fake_getattr(void* v) {
    auto* a = static_cast<vop_getattr_args*>(v);
    auto* tv = static_cast<test_vnode*>(a->a_vp);
    if (tv->getattr_sleeps) (void)timed_sleep(&tv->getattr_chan, PINOD, "getattr", 0, nullptr);
    *a->a_vap = {};
    a->a_vap->va_type = a->a_vp->v_type;
    a->a_vap->va_mode = 0644;
    a->a_vap->va_flags = static_cast<test_vnode*>(a->a_vp)->va_flags;
    return 0;
}
int fake_mmap(void*) { return 0; }
int fake_close(void*) { return 0; }
// Fills the operations that have no fake of their own, so an unexpected vnode call returns an
// error instead of jumping through a null pointer.
int fake_unsupported(void*) { return 45; }
// Builds the table on the first call and shares it between all vnodes. A null first slot means it
// is not built yet. The general fill has to come before the three specific entries, or it would
// overwrite them.
vop_t* test_vnodeops() {
    static vop_t ops[VOP_COUNT];
    if (ops[0] == nullptr) {
        for (vop_t& o : ops) o = fake_unsupported;
        ops[vop_getattr_desc.vdesc_offset] = fake_getattr;
        ops[vop_mmap_desc.vdesc_offset] = fake_mmap;
        ops[vop_close_desc.vdesc_offset] = fake_close;
    }
    return ops;
}
}  // namespace

// Takes the place of the vnode pager's attach. It counts a reference on the object but leaves the
// vnode's use count alone, so the changes the tests see in v_usecount() come from the mapping
// code. The cast requires that each vnode mapped here is a test_vnode.
uvm_object* uvn_attach(vnode* vp, uint32_t) {
    auto* v = static_cast<test_vnode*>(vp);
    ++v->file.refs;
    return &v->file.obj;
}
// Device memory: an object of the fake pager, never a file's.
fake_file device_object;
// All devices share one object and the arguments are ignored, so its reference count tells whether
// device memory was attached, but not for which device.
uvm_object* udv_attach(dev_t, uint32_t, int64_t, uint32_t) {
    ++device_object.refs;
    return &device_object.obj;
}

namespace {
// Error numbers in the kernel's BSD numbering, some of which differ from the host's: on Linux, for
// example, "try again" is 11 and not 35.
constexpr int k_perm = 1, k_badf = 9, k_nomem = 12, k_acces = 13, k_nodev = 19, k_inval = 22,
              k_fbig = 27, k_again = 35, k_nosys = 78, k_overflow = 84;
constexpr uint32_t RW = VM_PROT_READ | VM_PROT_WRITE;

// A process assembled by hand from limits, credentials, an address space and a descriptor table,
// enough for the system calls to run on it directly. A test asks for vnodes and descriptors, then
// calls through the wrappers below and inspects the map.
struct mmap_world : ::testing::Test {
    plimit lim{};
    pcred pc{};
    cred cr{};
    proc pr{};
    proc* p = &pr;
    // Owned by the fixture and deleted in TearDown, so tests keep plain pointers.
    std::vector<test_vnode*> vnodes;

    void SetUp() override {
        boot();
        // The file table is initialised once for the whole program, not once per test, hence the
        // static flag.
        static bool files = false;
        if (!files) {
            file_init();
            files = true;
        }
        // Unlimited to begin with, so a test lowers just the limit it is about and no other can
        // cause its error.
        for (rlimit& r : lim.pl_rlimit) r = {RLIM_INFINITY, RLIM_INFINITY};
        cr.cr_ref = 1;
        pc.pc_ucred = &cr;
        pr.p_limit = &lim;
        pr.p_cred = &pc;
        pr.p_vmspace = uvmspace_alloc(0, USER_SPACE_END);
        // Unfixed mappings are placed from 1 GB above this address, so the value 0x41000000
        // expected below depends on it.
        pr.p_vmspace->data_start = 0x1000000;
        pr.p_fd = fdtable_create();
        curproc = p;
        device_object = {};
        // The assignment above cleared the pager, so it is set again. It has to be file_pager and
        // not uvm_vnodeops: that copy has the same functions but a different address, and the
        // address is what separates files from devices.
        device_object.obj.pgops = &file_pager;
        hosted::user_memory_reset(0x10000, 0x10000);
    }
    // Order matters: closing the descriptors and freeing the address space both release references
    // to vnodes, so the vnodes are deleted last.
    void TearDown() override {
        fdtable_free(p);
        uvmspace_free(pr.p_vmspace);
        for (test_vnode* v : vnodes) delete v;
    }
    vm_map* map() { return &pr.p_vmspace->map; }
    // mincore's result vector: mapped writable, as the wiring of the vector needs.
    uint32_t vector_page() {
        // This goes through the tested mmap and adds an entry to the process's map, so a test that
        // counts entries must allow for it. MAP_FIXED puts it at the start of the emulated user
        // memory.
        EXPECT_EQ(mmap(0x10000, 4096, RW, MAP_ANON | MAP_FIXED, -1, 0), 0);
        return 0x10000;
    }

    // The type decides how mmap treats the vnode: regular file, directory or character device. The
    // object starts with one reference, so a count of 1 later means that no mapping holds it.
    test_vnode* new_vnode(vtype type = VREG) {
        auto* v = new test_vnode{};
        uvm_obj_init(&v->file.obj, &uvm_vnodeops, 1);
        v->file.refs = 1;
        v->v_type = type;
        v->v_op = test_vnodeops();
        // Points at the number inside the same object, so a test can set si_rdev after creation
        // and the pointer stays valid for the vnode's lifetime.
        v->v_specinfo() = &v->si;
        v->v_usecount() = 1;               // the open file's use
        vnodes.push_back(v);
        return v;
    }
    int open_vnode(vnode* v, int32_t mode) {
        file* fp;
        int fd;
        EXPECT_EQ(file_alloc(p, &fp, &fd), 0);
        fp->f_flag = mode;
        fp->f_type = DTYPE_VNODE;
        fp->f_data = v;
        fp->f_ops = &vnode_fileops;
        // A larval file is one still being built, which descriptor lookups do not hand out. The
        // mark is cleared after the fields are set, and file_unuse then drops the use that came
        // with the allocation.
        fp->f_iflags &= ~FIF_LARVAL;
        file_unuse(fp, p);
        return fd;
    }
    // Mirrors the argument record of the system call, with the padding word before the 64-bit
    // offset. The address comes back in rv[0], apart from the error code.
    int mmap(uint32_t addr, uint32_t len, int prot, int flags, int fd, int64_t pos,
             uint32_t* out = nullptr) {
        sys_mmap_args a{addr, len, prot, flags, fd, 0, pos};
        int32_t rv[2] = {};
        int e = sys_mmap(p, &a, rv);
        if (out) *out = uint32_t(rv[0]);
        return e;
    }
    // Gives null for an unmapped address instead of the preceding entry that the lookup leaves
    // behind.
    vm_map_entry* entry_at(vaddr_t va) {
        vm_map_entry* e;
        return uvm_map_lookup_entry(map(), va, &e) ? e : nullptr;
    }
};

TEST_F(mmap_world, file_at_an_offset_keeps_the_page_offset) {
    test_vnode* v = new_vnode();
    int fd = open_vnode(v, FREAD);
    uint32_t addr;
    ASSERT_EQ(mmap(0, 100, VM_PROT_READ, 0, fd, 5000, &addr), 0);
    // 5000 = 4096 + 904: the mapping starts at file offset 4096 and the returned address points
    // 904 bytes into the page. Since 904 + 100 = 1004, a single page is enough.
    EXPECT_EQ(addr & PAGE_MASK, 904u);
    vm_map_entry* e = entry_at(addr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->object.uvm_obj, &v->file.obj);
    EXPECT_EQ(e->offset, 4096);
    EXPECT_EQ(e->end - e->start, PAGE_SIZE);
    // Neither shared nor private on a file: private (copy-on-write, inherited as a copy);
    // not fixed: at or above the data start + 1 GB.
    EXPECT_TRUE(e->etype & UVM_ET_COPYONWRITE);
    EXPECT_EQ(e->inheritance, UVM_INH_COPY);
    // The data start 0x1000000 plus 1 GB, 0x40000000.
    EXPECT_GE(e->start, 0x41000000u);
    EXPECT_EQ(v->v_usecount(), 2) << "the mapping's use of the vnode";
}

// One row describes how the file is opened, the mmap arguments and the error expected. The row's
// vnode exists even when fd_kind chooses a descriptor that is not open, so its references can be
// checked either way.
struct refuse_case {
    const char* name;
    int32_t open_mode;
    vtype type;
    uint32_t va_flags;
    int prot, flags, fd_kind;              // fd_kind 0 the vnode, 1 no open file
    int64_t pos;
    int want;
};
// In the overflow row the last page boundary below 2^63 plus 4096 bytes is 2^63, one more than a
// signed 64-bit offset can hold.
constexpr refuse_case refuse_cases[] = {
    {"shared and private", FREAD, VREG, 0, VM_PROT_READ, MAP_SHARED | MAP_PRIVATE, 0, 0, k_inval},
    {"read of a write-only file", FWRITE, VREG, 0, VM_PROT_READ, MAP_SHARED, 0, 0, k_acces},
    {"shared write of an append-only file", FREAD | FWRITE, VREG, 0x40000, RW, MAP_SHARED, 0, 0,
     k_perm},
    {"shared write of a read-only open", FREAD, VREG, 0, RW, MAP_SHARED, 0, 0, k_acces},
    {"a negative offset", FREAD, VREG, 0, VM_PROT_READ, 0, 0, -4096, k_inval},
    {"an offset whose end overflows", FREAD, VREG, 0, VM_PROT_READ, 0, 0,
     0x7ffffffffffff000ll, k_overflow},
    {"a directory", FREAD, VDIR, 0, VM_PROT_READ, 0, 0, 0, k_nodev},
    {"no descriptor", FREAD, VREG, 0, VM_PROT_READ, 0, 1, 0, k_badf},
    {"anonymous with a descriptor", FREAD, VREG, 0, VM_PROT_READ, MAP_ANON, 0, 0, k_inval},
};

TEST_F(mmap_world, refusals_change_nothing) {
    for (const auto& c : refuse_cases) {
        test_vnode* v = new_vnode(c.type);
        v->va_flags = c.va_flags;
        // Descriptor 17 is far above the few that the earlier rows opened, so it refers to no
        // file.
        int fd = c.fd_kind == 1 ? 17 : open_vnode(v, c.open_mode);
        EXPECT_EQ(mmap(0, 4096, c.prot, c.flags, fd, c.pos), c.want) << c.name;
        // The same map serves all rows, so a mapping left by one refusal would be reported here
        // under that row's name.
        EXPECT_EQ(map()->nentries, 0) << c.name;
        // The object must hold no extra reference, whether the refusal came before the attach or
        // after it.
        EXPECT_EQ(v->file.refs, 1) << c.name;
    }
}

// mmap sleeps in the file system (getattr here) with the file in hand; another process
// sharing the descriptor table closes the descriptor meanwhile. The close must wait for the
// mapping to be made, which keeps the vnode when the last descriptor goes.
TEST_F(mmap_world, a_close_by_a_sharer_of_the_descriptors_waits_for_the_mapping) {
    test_vnode* v = new_vnode();
    int fd = open_vnode(v, FREAD | FWRITE);
    v->getattr_sleeps = true;
    hosted::fibers_reset();
    hosted::proc_record mapper, closer;
    hosted::proc_record_init(mapper, 30);
    hosted::proc_record_init(closer, 31);
    for (proc* q : {&mapper.p, &closer.p}) {
        // Sharing both the table and the address space lets the closer reach the same descriptor,
        // and lets the test find the new mapping through the fixture's map.
        q->p_fd = p->p_fd;
        q->p_vmspace = p->p_vmspace;
    }
    // -1 stands for "not returned yet"; the check that the close is still waiting relies on it.
    int mapped = -1, closed = -1;
    uint32_t addr = 0;
    hosted::fiber_id mf = hosted::fiber_spawn_as(&mapper.p, [&] {
        sys_mmap_args a{0, 4096, RW, MAP_SHARED, fd, 0, 0};
        int32_t rv[2] = {};
        mapped = sys_mmap(&mapper.p, &a, rv);
        addr = uint32_t(rv[0]);
    });
    hosted::fibers_run();
    // Confirms that the mapper is inside getattr before the closer starts; otherwise the close
    // could run with no mmap in progress and prove nothing.
    ASSERT_EQ(hosted::fibers_sleeping_on(&v->getattr_chan), 1);
    hosted::fiber_id cf = hosted::fiber_spawn_as(&closer.p, [&] { closed = fd_release(&closer.p, fd); });
    hosted::fibers_run();
    EXPECT_EQ(closed, -1) << "the file was closed while mmap was using it";
    // The wait message shows that the closer sleeps for the file's other users, and not for some
    // unrelated reason.
    EXPECT_EQ(hosted::fiber_wmesg(cf), "closef");
    // Lets getattr finish. The mapper then makes the mapping and drops its use of the file, which
    // in turn lets the closer continue.
    wakeup(&v->getattr_chan);
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_panic(mf), "");
    EXPECT_EQ(mapped, 0);
    EXPECT_EQ(closed, 0);
    vm_map_entry* e = entry_at(addr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->object.uvm_obj, &v->file.obj);
    EXPECT_EQ(v->v_usecount(), 1) << "the descriptor's use gone, the mapping's kept";
    hosted::fibers_reset();
    // The fibers ran as other processes, so the current process is set back to the fixture's own
    // before TearDown.
    curproc = p;
}

TEST_F(mmap_world, fixed_mappings) {
    uint32_t addr;
    // The address must have the same position within its page as the file offset; here that is 1
    // against 0.
    EXPECT_EQ(mmap(0x20000001, 4096, RW, MAP_ANON | MAP_FIXED, -1, 0), k_inval);
    // The start is still inside user space, but the end lies 4096 bytes beyond it.
    EXPECT_EQ(mmap(USER_SPACE_END - 4096, 8192, RW, MAP_ANON | MAP_FIXED, -1, 0), k_fbig);
    ASSERT_EQ(mmap(0x20000000, 8192, RW, MAP_ANON | MAP_FIXED, -1, 0, &addr), 0);
    EXPECT_EQ(addr, 0x20000000u);
    // A fixed mapping replaces what was there.
    ASSERT_EQ(mmap(0x20001000, 4096, VM_PROT_READ, MAP_ANON | MAP_FIXED, -1, 0, &addr), 0);
    EXPECT_EQ(entry_at(0x20001000)->protection, uint32_t(VM_PROT_READ));
    // Replacing the second page must split the old two-page entry, leaving the first page with its
    // own protection.
    EXPECT_EQ(entry_at(0x20000000)->protection, RW);
}

TEST_F(mmap_world, zero_device_gives_anonymous_memory) {
    test_vnode* v = new_vnode(VCHR);
    // Major 2, minor 12 is the zero device; the second half of the test uses another minor of the
    // same major, so the minor number alone makes the difference.
    v->si.si_rdev = dev_make(2, 12);
    uint32_t addr;
    ASSERT_EQ(mmap(0, 8192, RW, MAP_PRIVATE, open_vnode(v, FREAD | FWRITE), 0, &addr), 0);
    vm_map_entry* e = entry_at(addr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->object.uvm_obj, nullptr);
    // The count is still the one the object starts with, so udv_attach was not called.
    EXPECT_EQ(device_object.refs, 1) << "no device object attached";

    // Another character device: device memory, always shared, reported resident.
    test_vnode* d = new_vnode(VCHR);
    d->si.si_rdev = dev_make(2, 0);
    ASSERT_EQ(mmap(0, 3 * 4096, VM_PROT_READ, MAP_PRIVATE, open_vnode(d, FREAD), 0, &addr), 0);
    e = entry_at(addr);
    EXPECT_EQ(e->object.uvm_obj, &device_object.obj);
    // The request said MAP_PRIVATE, but a child process must see the same device memory and not a
    // copy of it.
    EXPECT_EQ(e->inheritance, UVM_INH_SHARE);
    sys_mincore_args m{addr, 3 * 4096, vector_page()};
    int32_t rv[2];
    ASSERT_EQ(sys_mincore(p, &m, rv), 0);
    EXPECT_EQ(std::vector<uint8_t>(hosted::user_memory_ptr(0x10000, 3),
                                   hosted::user_memory_ptr(0x10000, 3) + 3),
              (std::vector<uint8_t>{1, 1, 1}));
}

TEST_F(mmap_world, mincore_of_a_file_reports_resident_pages) {
    test_vnode* v = new_vnode();
    // The page is brought in at offset 4096, the second of the three mapped, and the busy mark is
    // taken off so that it counts as an ordinary resident page.
    file_page_in(&v->file, 4096)->flags &= ~PG_BUSY;
    uint32_t addr;
    ASSERT_EQ(mmap(0, 3 * 4096, VM_PROT_READ, MAP_SHARED, open_vnode(v, FREAD), 0, &addr), 0);
    sys_mincore_args m{addr, 3 * 4096, vector_page()};
    int32_t rv[2];
    ASSERT_EQ(sys_mincore(p, &m, rv), 0);
    uint8_t* vec = hosted::user_memory_ptr(0x10000, 3);
    // One byte per page in address order: only the middle page is in memory.
    EXPECT_EQ(std::vector<uint8_t>(vec, vec + 3), (std::vector<uint8_t>{0, 1, 0}));
    m.addr = addr + 1;
    EXPECT_EQ(sys_mincore(p, &m, rv), k_inval);
    // The length is still three pages, so the range covers the mapping's last page and two
    // unmapped ones.
    m.addr = addr + 2 * 4096;              // runs past the mapping into nothing
    EXPECT_EQ(sys_mincore(p, &m, rv), k_nomem);
    // The mapping goes first, so the page is no longer in use by the map when it is freed on the
    // next line.
    uvm_unmap(map(), addr, addr + 3 * 4096);
    uvm_pagefree(uvm_pagelookup(&v->file.obj, 4096));
}

TEST_F(mmap_world, munmap_over_a_hole_removes_nothing) {
    ASSERT_EQ(mmap(0x20000000, 4096, RW, MAP_ANON | MAP_FIXED, -1, 0), 0);
    ASSERT_EQ(mmap(0x20002000, 4096, RW, MAP_ANON | MAP_FIXED, -1, 0), 0);
    int32_t rv[2];
    // The range covers a mapped page, a hole and another mapped page. The hole must be found
    // before anything is removed, so both entries remain.
    sys_munmap_args a{0x20000000, 3 * 4096};
    EXPECT_EQ(sys_munmap(p, &a, rv), k_inval);
    EXPECT_EQ(map()->nentries, 2);
    a = {0x20000000, 4096};
    EXPECT_EQ(sys_munmap(p, &a, rv), 0);
    EXPECT_EQ(map()->nentries, 1);
    a = {0x20002000, 0};
    EXPECT_EQ(sys_munmap(p, &a, rv), 0) << "an empty range";
    // The check on the range's end comes into play here; with the length cut to one page the call
    // would pass that limit.
    a = {USER_SPACE_END - 4096, 8192};
    EXPECT_EQ(sys_munmap(p, &a, rv), k_inval) << "beyond user space";
}

TEST_F(mmap_world, advice_sync_and_wiring_arguments) {
    test_vnode* v = new_vnode();
    uint32_t addr;
    ASSERT_EQ(mmap(0, 3 * 4096, VM_PROT_READ, MAP_SHARED, open_vnode(v, FREAD), 0, &addr), 0);
    int32_t rv[2];
    sys_madvise_args ma{addr, 4096, MADV_WILLNEED};
    // A write lock on the map advances the timestamp, so an unchanged value shows that the advice
    // was handled without one.
    uint32_t ts = map()->timestamp;
    EXPECT_EQ(sys_madvise(p, &ma, rv), 0);
    EXPECT_EQ(map()->timestamp, ts) << "will-need does not touch the map";
    ma.behav = 5;
    EXPECT_EQ(sys_madvise(p, &ma, rv), k_inval);
    ma = {addr, 0, MADV_NORMAL};
    EXPECT_EQ(sys_madvise(p, &ma, rv), k_inval);
    ma = {addr, 4096, MADV_RANDOM};
    EXPECT_EQ(sys_madvise(p, &ma, rv), 0);
    EXPECT_EQ(entry_at(addr)->advice, UVM_ADV_RANDOM);

    // msync of length 0 inside a mapping writes back the whole mapping.
    file_page_in(&v->file, 0)->flags &= ~PG_BUSY;
    // The resident page is at offset 0 while the address given is one page further on. Its
    // write-back shows that the call started from the mapping's beginning and not from the
    // address.
    sys_msync_args ms{addr + 4096, 0, MS_SYNC};
    ASSERT_EQ(sys_msync(p, &ms, rv), 0);
    ASSERT_FALSE(v->file.puts.empty());
    EXPECT_EQ(v->file.puts.back().second & (PGO_CLEANIT | PGO_SYNCIO), PGO_CLEANIT | PGO_SYNCIO);
    // No flags, an unknown bit, two flags that exclude each other, and a zero length at an address
    // where no mapping gives it a size.
    const sys_msync_args bad[] = {{addr, 4096, 0}, {addr, 4096, 8}, {addr, 4096, MS_ASYNC | MS_SYNC},
                                  {0x30000000, 0, MS_SYNC}};
    for (const auto& b : bad) EXPECT_EQ(sys_msync(p, &b, rv), k_inval) << b.flags;

    sys_mlockall_args ml{0};
    EXPECT_EQ(sys_mlockall(p, &ml, rv), k_inval);
    ml.flags = 4;
    EXPECT_EQ(sys_mlockall(p, &ml, rv), k_inval);
    EXPECT_EQ(sys_munlockall(p, nullptr, rv), 0);
    // The limit is one page and the request two, so the refusal comes from the limit and nothing
    // gets wired.
    lim.pl_rlimit[RLIMIT_MEMLOCK].rlim_cur = 4096;
    sys_mlock_args lk{addr, 2 * 4096};
    EXPECT_EQ(sys_mlock(p, &lk, rv), k_again) << "above the locked-memory limit";
    uvm_unmap(map(), addr, addr + 3 * 4096);
    uvm_pagefree(uvm_pagelookup(&v->file.obj, 0));
    EXPECT_EQ(sys_sbrk(p, nullptr, rv), k_nosys);
    EXPECT_EQ(sys_einval_72(p, nullptr, rv), k_inval);
}

TEST_F(mmap_world, anonymous_memory_counts_against_the_data_limit) {
    lim.pl_rlimit[RLIMIT_DATA].rlim_cur = 0x10000;
    // 8 pages are 0x8000 bytes. Adding 0x9000 gives 0x11000, above the limit of 0x10000; adding
    // 0x8000 reaches it exactly, which is allowed.
    pr.p_vmspace->data_pages = 8;
    EXPECT_EQ(mmap(0, 0x9000, RW, MAP_ANON, -1, 0), k_nomem);
    EXPECT_EQ(mmap(0, 0x8000, RW, MAP_ANON, -1, 0), 0);
}

TEST_F(mmap_world, brk_grows_and_shrinks_the_data_segment) {
    vmspace* vm = pr.p_vmspace;
    // The first data page is counted but not mapped, so growth starts one page above the data
    // start.
    vm->data_pages = 1;
    int32_t rv[2];
    sys_brk_args b{uint32_t(vm->data_start + 3 * 4096 + 5)};
    ASSERT_EQ(sys_brk(p, &b, rv), 0);
    // 3 × 4096 + 5 rounds up to 4 pages. One was there already, so three are mapped and the entry
    // ends at the data start plus four pages.
    EXPECT_EQ(vm->data_pages, 4);
    vm_map_entry* e = entry_at(vm->data_start + 2 * 4096);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->end, vm->data_start + 4 * 4096);
    b.nsize = vm->data_start + 4096;
    ASSERT_EQ(sys_brk(p, &b, rv), 0);
    EXPECT_EQ(vm->data_pages, 1);
    EXPECT_EQ(entry_at(vm->data_start + 2 * 4096), nullptr);
    // Two pages are allowed and the request asks for three, so the call fails although the address
    // itself is valid.
    lim.pl_rlimit[RLIMIT_DATA].rlim_cur = 0x2000;
    b.nsize = vm->data_start + 0x3000;
    EXPECT_EQ(sys_brk(p, &b, rv), k_nomem);
}

// A zero length at a page boundary inside anonymous memory with an amap: every call that
// takes a range is done at once, splits nothing, and is not refused by the wiring limits
// (nothing is wired). madvise and mincore refuse a zero length; msync of zero covers the
// whole mapping.
TEST_F(mmap_world, zero_lengths_inside_a_mapping) {
    uint32_t addr;
    ASSERT_EQ(mmap(0, 3 * 4096, RW, MAP_ANON | MAP_SHARED, -1, 0, &addr), 0);
    // Page-aligned and strictly inside the entry, so a call that clipped before noticing the zero
    // length would split the mapping here.
    const uint32_t at = addr + 4096;
    // Another page wired already: any wiring at all would pass the locked-memory limit of 0.
    uint32_t other;
    ASSERT_EQ(mmap(0, 4096, RW, MAP_ANON, -1, 0, &other), 0);
    int32_t rv[2];
    sys_mlock_args lk{other, 4096};
    const int32_t saved_max = uvmexp.wired_max;
    // The system-wide maximum is raised just long enough to wire the other page. It goes back to
    // its old value afterwards, and the process limit falls to 0, so both wiring limits are in
    // force for the cases.
    uvmexp.wired_max = 100;
    ASSERT_EQ(sys_mlock(p, &lk, rv), 0);
    uvmexp.wired_max = saved_max;          // and the system's wired maximum reached
    lim.pl_rlimit[RLIMIT_MEMLOCK].rlim_cur = 0;
    // Each row builds its own arguments when called. The protections and inheritance asked for
    // differ from the mapping's own, so a call that acted on even one page would show in the
    // checks below.
    struct { const char* name; std::function<int()> call; int want; } cases[] = {
        {"mlock", [&] { sys_mlock_args a{at, 0}; return sys_mlock(p, &a, rv); }, 0},
        {"munlock", [&] { sys_mlock_args a{at, 0}; return sys_munlock(p, &a, rv); }, 0},
        {"mprotect", [&] { sys_mprotect_args a{at, 0, VM_PROT_NONE}; return sys_mprotect(p, &a, rv); }, 0},
        {"minherit", [&] { sys_minherit_args a{at, 0, UVM_INH_NONE}; return sys_minherit(p, &a, rv); }, 0},
        {"munmap", [&] { sys_munmap_args a{at, 0}; return sys_munmap(p, &a, rv); }, 0},
        {"madvise", [&] { sys_madvise_args a{at, 0, MADV_FREE}; return sys_madvise(p, &a, rv); }, k_inval},
        {"mincore", [&] { sys_mincore_args a{at, 0, vector_page()}; return sys_mincore(p, &a, rv); }, k_inval},
        {"msync", [&] { sys_msync_args a{at, 0, MS_SYNC}; return sys_msync(p, &a, rv); }, 0},
    };
    for (auto& c : cases) {
        // A value no call returns, so a call cut short by a panic is not mistaken for success.
        int result = -1;
        EXPECT_EQ(hosted::expect_panic([&] { result = c.call(); }), "<no panic>") << c.name;
        EXPECT_EQ(result, c.want) << c.name;
        // The entry is looked up afresh after each call, as one that split or replaced it would
        // leave the old pointer stale. The failure then carries the name of the call that caused
        // it.
        vm_map_entry* e = entry_at(addr);
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->end - e->start, 3u * 4096) << c.name << ": nothing clipped";
        EXPECT_EQ(e->wired_count, 0) << c.name;
        EXPECT_EQ(e->protection, RW) << c.name;
        EXPECT_EQ(e->inheritance, UVM_INH_SHARE) << c.name;
    }
}

// brk below the data segment's start would unmap what lies below it (the program's text) and
// make the data size negative: refused, nothing changed. Exactly the start empties the data.
TEST_F(mmap_world, brk_below_the_data_segment_is_refused) {
    vmspace* vm = pr.p_vmspace;
    // Three pages that end exactly at the data start, so any unmapping that reaches below it hits
    // them.
    ASSERT_EQ(mmap(vm->data_start - 0x3000, 0x3000, RW, MAP_ANON | MAP_FIXED, -1, 0), 0);   // text
    vm->data_pages = 0;
    int32_t rv[2];
    sys_brk_args b{uint32_t(vm->data_start + 2 * 4096)};
    ASSERT_EQ(sys_brk(p, &b, rv), 0);
    ASSERT_EQ(vm->data_pages, 2);
    // (0xfffff001 rounds up to 0.)
    for (uint32_t below : {0u, uint32_t(vm->data_start - 4096), 0xfffff001u}) {
        // 0 and the page below the start are plainly too low. 0xfffff001 looks high, but rounding
        // up adds 0xfff and wraps past 2^32 to 0, so the comparison has to hold for the rounded
        // value.
        b.nsize = below;
        EXPECT_EQ(sys_brk(p, &b, rv), k_inval) << std::hex << below;
        EXPECT_EQ(vm->data_pages, 2) << std::hex << below;
        EXPECT_NE(entry_at(vm->data_start - 0x3000), nullptr) << "the text stays";
        EXPECT_NE(entry_at(vm->data_start + 4096), nullptr) << "the data stays";
    }
    // The limit applies after rounding: this address is below the start, yet rounds up to it and
    // is accepted. The data becomes empty, and the text below must survive.
    b.nsize = uint32_t(vm->data_start - 1);    // rounds up to the start
    EXPECT_EQ(sys_brk(p, &b, rv), 0);
    EXPECT_EQ(vm->data_pages, 0);
    EXPECT_EQ(entry_at(vm->data_start), nullptr);
    EXPECT_NE(entry_at(vm->data_start - 0x3000), nullptr);
}
}  // namespace
