// The process-table and process-argument exports: sizes asked without a buffer, the two
// record formats and their selection, element sizes shorter than the record, and argument
// strings read from the target's address space and cut at the caller's buffer.
#include "tests/host/core/proc_fixture.h"

#include <map>

#include "core/exec.h"
#include "core/sysctl.h"
#include "core/uio.h"
#include "vm/uvm_map.h"

namespace {
constexpr uint32_t UBASE = 0x10000, OLD = 0x10000;
void* uold() { return reinterpret_cast<void*>(static_cast<uintptr_t>(OLD)); }

// The target's user memory, by address, as uvm_io reads it.
std::map<uint32_t, uint8_t> target_mem;
int space_frees;
// Whole pages are mapped: the bytes written, zeros around them.
void target_write(uint32_t va, const void* src, size_t n) {
    for (uint32_t pg = va & ~0xfffu; pg < va + n; pg += 0x1000)
        for (uint32_t i = 0; i < 0x1000; ++i) target_mem.emplace(pg + i, 0);
    for (size_t i = 0; i < n; ++i) target_mem[va + i] = static_cast<const uint8_t*>(src)[i];
}

class proc_exports : public proc_world {
protected:
    void SetUp() override {
        proc_world::SetUp();
        hosted::user_memory_reset(UBASE, 0x10000);
        target_mem.clear();
        space_frees = 0;
    }
public:
    int table(std::vector<int> name, size_t* len, bool buffer = true) {
        return sysctl_proc_table(name.data(), static_cast<uint32_t>(name.size()),
                                 buffer ? uold() : nullptr, len);
    }
    uint32_t word(uint32_t off) {
        uint32_t v;
        memcpy(&v, hosted::user_memory_ptr(OLD + off, 4), 4);
        return v;
    }
};
}  // namespace

extern "C" {
int __wrap__Z6uvm_ioP6vm_mapP8kern_uio(vm_map*, uio* u) {
    auto* dst = static_cast<uint8_t*>(u->uio_iov->iov_base);
    for (uint32_t i = 0; u->uio_resid > 0; ++i) {
        auto it = target_mem.find(static_cast<uint32_t>(u->uio_offset));
        if (it == target_mem.end()) return EFAULT;
        dst[i] = it->second;
        ++u->uio_offset;
        --u->uio_resid;
    }
    return 0;
}
void __wrap__Z13uvmspace_freeP7vmspace(vmspace* vm) {
    --vm->space_refs;
    ++space_frees;
}
}

TEST_F(proc_exports, sizes_formats_and_selection) {
    proc* a = hosted::proc_make(20, 100);
    proc* b = hosted::proc_make(21, 200);
    proc* c = hosted::proc_make(22, 100);
    c->p_stat = SIDL;                      // being created: never listed
    size_t n = 0;
    const size_t listed = [] { size_t k = 0; for (proc* p = allproc.first; p; p = proc_list::next(p)) k += p->p_stat != SIDL; return k; }();
    ASSERT_EQ(table({14, 0}, &n, false), 0);
    EXPECT_EQ(n, 840 * listed + 4200);

    // The old format, selected by real uid: 840 bytes each, the pid at 60 and the process
    // record's address at 460.
    n = 0x4000;
    ASSERT_EQ(table({14, 6, 100}, &n), 0);
    ASSERT_EQ(n, 840u);
    EXPECT_EQ(word(60), 20u);
    EXPECT_EQ(word(460), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a)));
    EXPECT_EQ(word(460 + 12), 100u) << "the credential holder's real uid";
    EXPECT_EQ(word(460 + 312), NODEV) << "no controlling terminal";
    // A buffer too small for all: what fits, and 12.
    n = 840 + 100;
    EXPECT_EQ(table({14, 0}, &n), ENOMEM);
    EXPECT_EQ(n, 840u);

    // The new format with an element size of 100: the first 100 bytes of each record, one
    // after the other; the element count bounds the records.
    n = 0x4000;
    ASSERT_EQ(table({47, 1, 21, 100, 5}, &n), 0);
    ASSERT_EQ(n, 100u);
    EXPECT_EQ(word(16), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b)));
    EXPECT_EQ(word(20), 0u) << "addresses are 64-bit with a zero high word";
    n = 0x4000;
    ASSERT_EQ(table({47, 0, 0, 100, 1}, &n), ENOMEM) << "one element of two";
    EXPECT_EQ(n, 100u);
    n = 0x4000;
    ASSERT_EQ(table({47, 0, 0, 608, 99}, &n), 0);
    EXPECT_EQ(n, 608 * listed);
    EXPECT_EQ(word(600), 0xffffffffu) << "the processor id";

    EXPECT_EQ(table({14, 9, 0}, &n), kerr::inval) << "unknown operation";
    EXPECT_EQ(table({47, 0, 0, 608}, &n), kerr::inval) << "four components";
    EXPECT_EQ(table({14, 1}, &n), kerr::inval) << "a pid selection without the pid";
}

TEST_F(proc_exports, argument_strings_cut_at_the_buffer) {
    proc* caller = hosted::proc_make(30, 0);
    proc* t = hosted::proc_make(31, 100);
    vmspace vm{};
    vm.space_refs = 1;
    t->p_vmspace = &vm;
    // Three strings back to back just before a page boundary, so the reader crosses it.
    const char strings[] = "ls\0-l\0/tmp";
    const uint32_t at = 0x40000ffa, vec = 0x50000000, psstr = 0x60000000;
    target_write(at, strings, sizeof strings);
    target_write(vec, &at, 4);
    process_strings ps{vec, 3, 0, 0};
    target_write(psstr, &ps, sizeof ps);
    t->p_psstr = psstr;

    int name[2] = {31, 1};
    size_t n = 0x1000;
    ASSERT_EQ(sysctl_proc_args(name, 2, uold(), &n, caller), 0);
    EXPECT_EQ(n, sizeof strings);
    EXPECT_EQ(memcmp(hosted::user_memory_ptr(OLD, sizeof strings), strings, sizeof strings), 0);
    EXPECT_EQ(vm.space_refs, 1) << "the reference taken for the read is dropped";
    n = 4;
    ASSERT_EQ(sysctl_proc_args(name, 2, uold(), &n, caller), 0);
    EXPECT_EQ(n, 4u) << "cut at the caller's buffer";

    name[1] = 2;
    n = 4;
    ASSERT_EQ(sysctl_proc_args(name, 2, uold(), &n, caller), 0);
    int32_t count;
    memcpy(&count, hosted::user_memory_ptr(OLD, 4), 4);
    EXPECT_EQ(count, 3);

    // Sizes without a buffer; the environment is private to the owner.
    n = 0;
    name[1] = 1;
    ASSERT_EQ(sysctl_proc_args(name, 2, nullptr, &n, caller), 0);
    EXPECT_EQ(n, 262144u);
    name[1] = 3;
    EXPECT_EQ(sysctl_proc_args(name, 2, uold(), &n, hosted::proc_make(32, 200)), kerr::perm);
    t->p_flag |= P_WEXIT;
    name[1] = 1;
    n = 0x1000;
    EXPECT_EQ(sysctl_proc_args(name, 2, uold(), &n, caller), kerr::fault) << "an exiting process";
    t->p_vmspace = nullptr;
}
