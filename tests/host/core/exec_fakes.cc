// The fake file layer, the recording VM, the recording exit and the register reads of the
// exec tests. Linked as an object of each exec test program, so these definitions come before
// the kernel library's stand-ins and routines.
#include "tests/host/core/exec_fixture.h"

#include "core/sysent.h"

// The exec tests load programs and dispatch no system call: an empty table keeps the
// handlers, and through them the vnode layer these fakes replace, out of the link.
constinit const sysent_table sysent_native{};

using namespace exectest;

namespace {
// Detaching a vnode's object drops the vnode reference its mapping held.
void fake_pager_detach(uvm_object* o) { vrele(reinterpret_cast<vnode*>(o)); }
const uvm_pagerops fake_vnode_pager = {
    .pgo_init = nullptr, .pgo_reference = nullptr, .pgo_detach = fake_pager_detach,
    .pgo_fault = nullptr, .pgo_get = nullptr, .pgo_put = nullptr,
};

template <class A> test_file* target(void* v) { return file_of(static_cast<A*>(v)->a_vp); }
int fake_access(void* v) { return target<vop_access_args>(v)->may_exec ? 0 : acces; }
int fake_getattr(void* v) {
    test_file* f = target<vop_getattr_args>(v);
    vattr* va = static_cast<vop_getattr_args*>(v)->a_vap;
    *va = {};
    va->va_type = f->v_type;
    va->va_mode = f->mode;
    va->va_uid = f->uid;
    va->va_gid = f->gid;
    va->va_size = f->data.size();
    return 0;
}
int fake_open(void* v) {
    ++target<vop_open_args>(v)->opens;
    return 0;
}
int fake_close(void* v) {
    --target<vop_close_args>(v)->opens;
    return 0;
}
int fake_lock(void* v) {
    target<vop_lock_args>(v)->locked = true;
    return 0;
}
int fake_unlock(void* v) {
    target<vop_unlock_args>(v)->locked = false;
    return 0;
}
int fake_unsupported(void*) { return 45; }
}  // namespace

vop_t* exectest::test_vnodeops() {
    static vop_t ops[VOP_COUNT];
    if (ops[0] == nullptr) {
        for (vop_t& o : ops) o = fake_unsupported;
        ops[vop_access_desc.vdesc_offset] = fake_access;
        ops[vop_getattr_desc.vdesc_offset] = fake_getattr;
        ops[vop_open_desc.vdesc_offset] = fake_open;
        ops[vop_close_desc.vdesc_offset] = fake_close;
        ops[vop_lock_desc.vdesc_offset] = fake_lock;
        ops[vop_unlock_desc.vdesc_offset] = fake_unlock;
    }
    return ops;
}

int namei(nameidata* ndp) {
    char path[1024];
    if (ndp->ni_segflg == UIO_SYSSPACE) {
        if (strlen(ndp->ni_dirp) >= sizeof(path)) return 63;
        strcpy(path, ndp->ni_dirp);
    } else {
        size_t done;
        if (int e = copy_string_from_user(ndp->ni_dirp, path, sizeof(path), &done)) return e;
    }
    auto it = files.find(path);
    if (it == files.end()) return noent;
    test_file* f = &it->second;
    ++f->refs;
    componentname* cnp = &ndp->ni_cnd;
    if (cnp->cn_flags & LOCKLEAF) f->locked = true;
    ndp->ni_vp = f;
    if (cnp->cn_flags & SAVENAME) {
        cnp->cn_pnbuf = new char[1024];
        strcpy(cnp->cn_pnbuf, path);
        const char* slash = strrchr(cnp->cn_pnbuf, '/');
        cnp->cn_nameptr = slash ? slash + 1 : cnp->cn_pnbuf;
        cnp->cn_namelen = int32_t(strlen(cnp->cn_nameptr));
        cnp->cn_flags |= HASBUF;
        ++pnbufs_out;
    }
    return 0;
}

void pnbuf_put(char* pnbuf) {
    delete[] pnbuf;
    --pnbufs_out;
}

void vref(vnode* vp) { ++file_of(vp)->refs; }
void vrele(vnode* vp) { --file_of(vp)->refs; }
void vput(vnode* vp) {
    file_of(vp)->locked = false;
    --file_of(vp)->refs;
}

// The descriptor layer's "/dev/null" for set-id programs: there is no file system here.
int vn_open_path(const char*, int, proc*, vnode**) { return ENXIO; }

int vn_rdwr(int rw, vnode* v, void* base, uint32_t len, int64_t offset, int segflg, int,
            cred*, uint32_t* resid, proc*) {
    test_file* vp = file_of(v);
    if (rw == UIO_WRITE) {
        // Writes (core files) grow the file; a user-space source comes from user memory.
        const uint8_t* src = static_cast<const uint8_t*>(base);
        if (segflg == UIO_USERSPACE) {
            src = hosted::user_memory_ptr(uint32_t(uintptr_t(base)), len);
            if (src == nullptr) return fault;
        }
        if (vp->fail_writes_at >= 0 && offset >= vp->fail_writes_at) return 5;
        if (vp->data.size() < uint64_t(offset) + len) vp->data.resize(size_t(offset) + len);
        memcpy(vp->data.data() + offset, src, len);
        ++vp->writes;
        if (resid != nullptr) *resid = 0;
        return 0;
    }
    uint32_t n = 0;
    if (offset >= 0 && uint64_t(offset) < vp->data.size())
        n = uint32_t(std::min<uint64_t>(len, vp->data.size() - uint64_t(offset)));
    if (segflg == UIO_SYSSPACE) {
        memcpy(base, vp->data.data() + offset, n);
    } else if (n != 0) {
        // Reads into the new image's segments land nowhere (the recording VM maps nothing);
        // they are recorded instead.
        uint32_t ua = uint32_t(uintptr_t(base));
        vm.user_reads.push_back({ua, n, uint32_t(offset)});
        if (uint8_t* d = hosted::user_memory_ptr(ua, n)) memcpy(d, vp->data.data() + offset, n);
    }
    if (resid != nullptr) *resid = len - n;
    else if (n != len) return 5;
    return 0;
}

uvm_object* uvn_attach(vnode* vp, uint32_t) {
    vp->v_uobj.pgops = &fake_vnode_pager;
    return &vp->v_uobj;
}

void uvmspace_exec(proc*, vaddr_t start, vaddr_t end) {
    ++vm.execs;
    vm.space_start = start;
    vm.space_end = end;
}
int uvm_map(vm_map*, vaddr_t* startp, vsize_t size, uvm_object* uobj, int64_t uoffset, vsize_t,
            uint32_t flags) {
    int index = int(vm.maps.size());
    vm.maps.push_back({*startp, size, uobj != nullptr, uoffset, flags});
    if (index == vm.fail_map_at) return nomem;
    // Nothing stays mapped: the mapping's reference goes at once.
    if (uobj != nullptr) uobj->pgops->pgo_detach(uobj);
    return 0;
}
int uvm_map_protect(vm_map*, vaddr_t start, vaddr_t end, uint32_t prot, bool) {
    vm.protects.push_back({start, end, prot});
    return 0;
}
void uvm_deallocate(vm_map*, vaddr_t, vsize_t) { ++vm.deallocations; }

[[noreturn]] void process_exit(proc*, int rv) {
    ++exited.calls;
    exited.status = rv;
    throw process_exited{};
}

int process_get_regs(proc*, reg* r) {
    memset(r, 0x11, sizeof(*r));
    return 0;
}
int process_get_fpregs(proc*, fpreg* f) {
    memset(f, 0x22, sizeof(*f));
    return 0;
}
