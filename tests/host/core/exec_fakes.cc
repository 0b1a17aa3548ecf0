// The fake vnode layer, the recording VM, the recording exit and the register reads of the
// exec tests. Linked as an object of each exec test program, so these definitions come before
// the kernel library's stand-ins and routines.
#include "tests/host/core/exec_fixture.h"

using namespace exectest;

namespace {
// Detaching a vnode's object drops the vnode reference its mapping held.
void fake_pager_detach(uvm_object* o) { vrele(reinterpret_cast<vnode*>(o)); }
const uvm_pagerops fake_vnode_pager = {
    .pgo_init = nullptr, .pgo_reference = nullptr, .pgo_detach = fake_pager_detach,
    .pgo_fault = nullptr, .pgo_get = nullptr, .pgo_put = nullptr,
};
}  // namespace

int namei(exec_namei* ndp) {
    char path[1024];
    if (ndp->ni_kernel_path) {
        const char* kp = reinterpret_cast<const char*>(ndp->ni_path);
        if (strlen(kp) >= sizeof(path)) return 63;
        strcpy(path, kp);
    } else {
        size_t done;
        if (int e = copy_string_from_user(reinterpret_cast<const void*>(uintptr_t(ndp->ni_path)),
                                          path, sizeof(path), &done))
            return e;
    }
    auto it = files.find(path);
    if (it == files.end()) return noent;
    vnode* vp = &it->second;
    ++vp->refs;
    if (ndp->ni_flags & NI_LOCKLEAF) vp->locked = true;
    ndp->ni_vp = vp;
    if (ndp->ni_flags & NI_SAVENAME) {
        ndp->ni_pnbuf = new char[1024];
        strcpy(ndp->ni_pnbuf, path);
        const char* slash = strrchr(ndp->ni_pnbuf, '/');
        ndp->ni_last = slash ? slash + 1 : ndp->ni_pnbuf;
        ndp->ni_last_len = uint32_t(strlen(ndp->ni_last));
        ++pnbufs_out;
    }
    return 0;
}

void namei_pnbuf_put(char* pnbuf) {
    if (pnbuf == nullptr) return;
    delete[] pnbuf;
    --pnbufs_out;
}

uint32_t vnode_type(const vnode* vp) { return vp->type; }
uint32_t vnode_mount_flags(const vnode* vp) { return vp->mount_flags; }
int32_t vnode_write_count(const vnode* vp) { return vp->writers; }
void vnode_set_flag(vnode* vp, uint32_t flag) { vp->flags |= flag; }
dev_t vnode_rdev(const vnode*) { return NODEV; }

int VOP_ACCESS(vnode* vp, int, cred*, proc*) { return vp->may_exec ? 0 : acces; }
int VOP_GETATTR(vnode* vp, exec_vattr* va, cred*, proc*) {
    *va = {vp->type, vp->mode, vp->uid, vp->gid, vp->data.size(), 0};
    return 0;
}
int VOP_OPEN(vnode* vp, int, cred*, proc*) {
    ++vp->opens;
    return 0;
}
int VOP_CLOSE(vnode* vp, int, cred*, proc*) {
    --vp->opens;
    return 0;
}
int VOP_UNLOCK(vnode* vp, int) {
    vp->locked = false;
    return 0;
}
int vn_lock(vnode* vp, uint32_t) {
    vp->locked = true;
    return 0;
}
void vref(vnode* vp) { ++vp->refs; }
void vrele(vnode* vp) { --vp->refs; }
void vput(vnode* vp) {
    vp->locked = false;
    --vp->refs;
}

int vn_rdwr(int rw, vnode* vp, void* base, uint32_t len, int64_t offset, int segflg, int,
            cred*, uint32_t* resid, proc*) {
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
    vp->obj.pgops = &fake_vnode_pager;
    return &vp->obj;
}

void uvmspace_exec(proc*, vaddr_t, vaddr_t) { ++vm.execs; }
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
