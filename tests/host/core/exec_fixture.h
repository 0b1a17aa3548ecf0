// Program execution over a fake file layer and a recording VM: files are an in-memory table
// by path, each a vnode with the fake layer's operations; name lookups, opens, locks and
// references are counted so that every path can be checked for leaks; uvm_map and friends
// record what they were asked and map nothing, while user memory is the hosted fake range
// around the new stack.
#pragma once

#include "tests/host/core/file_fixture.h"

#include "arch/i386/process_machdep.h"
#include "arch/i386/trap.h"
#include "core/exec.h"
#include "core/kern_exit.h"
#include "core/malloc.h"
#include "core/param.h"
#include "vm/uvm_map.h"
#include "vm/uvm_object.h"
#include "vm/uvm_param.h"

#include "tests/host/support/no_host_macros.h"

// A file of the table: its vnode (type, flags, writers and mount are the vnode's own
// fields) and what the fake operations answer for it.
struct test_file : vnode {
    mount mnt{};                           // the file's mount: its flags
    std::string path;
    std::vector<uint8_t> data;
    uint32_t mode = 0755;
    uid_t uid = 0;
    gid_t gid = 0;
    bool may_exec = true;
    int refs = 0, opens = 0;
    bool locked = false;
    int writes = 0;
    int64_t fail_writes_at = -1;           // writes at or beyond this offset fail with 5
};

namespace exectest {
// Kernel error numbers the host's headers spell differently.
enum : int {
    noent = 2, big = 7, noexec = 8, nomem = 12, acces = 13, fault = 14, inval = 22,
    txtbsy = 26,
};

struct map_call {
    vaddr_t addr;
    vsize_t size;
    bool has_object;
    int64_t offset;
    uint32_t flags;
};
struct protect_call { vaddr_t start, end; uint32_t prot; };
struct user_read { uint32_t addr, len, offset; };
struct fake_vm {
    std::vector<map_call> maps;
    std::vector<protect_call> protects;
    std::vector<user_read> user_reads;     // file reads into user space
    int execs = 0;                         // uvmspace_exec calls
    vaddr_t space_start = 1, space_end = 0;   // the range the last uvmspace_exec was given
    int deallocations = 0;
    int fail_map_at = -1;                  // this uvm_map call (0 the first) fails with 12
};
inline fake_vm vm;

// The exit path never returns to its caller: the recorder ends the call by throwing.
struct fake_exit { int calls = 0; int status = 0; };
inline fake_exit exited;
struct process_exited {};
inline int pnbufs_out = 0;
inline std::map<std::string, test_file> files;
inline test_file* file_of(vnode* vp) { return static_cast<test_file*>(vp); }

// The fake layer's operation vector: access, attributes, open and close, the lock.
vop_t* test_vnodeops();

inline test_file& add_file(const std::string& path, std::vector<uint8_t> data) {
    test_file& v = files[path];
    v = test_file{};
    v.v_type = VREG;
    v.v_op = test_vnodeops();
    v.v_mount = &v.mnt;
    v.path = path;
    v.data = std::move(data);
    return v;
}

// Little-endian builders of file images.
inline void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    if (b.size() < off + 4) b.resize(off + 4);
    for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}
inline void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
    if (b.size() < off + 2) b.resize(off + 2);
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}
inline void put_bytes(std::vector<uint8_t>& b, size_t off, const void* s, size_t n) {
    if (b.size() < off + n) b.resize(off + n);
    memcpy(b.data() + off, s, n);
}

struct elf_seg { uint32_t type, offset, vaddr, filesz, memsz, flags, align; };

// An ELF image: header, program headers at 52, then whatever the segments name.
inline std::vector<uint8_t> elf_image(uint16_t type, uint32_t entry,
                                      const std::vector<elf_seg>& segs, size_t size = 0x3000) {
    std::vector<uint8_t> b(size, 0);
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    put_bytes(b, 0, ident, sizeof(ident));
    put16(b, 16, type);
    put16(b, 18, 3);
    put32(b, 24, entry);
    put32(b, 28, 52);
    put16(b, 42, 32);
    put16(b, 44, uint16_t(segs.size()));
    for (size_t i = 0; i < segs.size(); ++i) {
        size_t o = 52 + 32 * i;
        const elf_seg& s = segs[i];
        put32(b, o, s.type);
        put32(b, o + 4, s.offset);
        put32(b, o + 8, s.vaddr);
        put32(b, o + 16, s.filesz);
        put32(b, o + 20, s.memsz);
        put32(b, o + 24, s.flags);
        put32(b, o + 28, s.align);
    }
    return b;
}

// The OS-identification note at `off`: 20 bytes.
constexpr uint32_t note_size = 24;
inline void put_os_note(std::vector<uint8_t>& b, size_t off, const char* name = "Mirast") {
    put32(b, off, 7);
    put32(b, off + 4, 4);
    put32(b, off + 8, 1);
    put_bytes(b, off + 12, name, 7);
}

// A static native executable: text at 0x1000 (file 0, 0x1000 bytes), data at 0x2000 with
// 0x234 bytes in the file and 0x1800 in memory, the note at 0x800.
inline std::vector<uint8_t> native_elf(uint32_t entry = 0x1100) {
    auto b = elf_image(ET_EXEC, entry,
                       {{PT_LOAD, 0, 0x1000, 0x1000, 0x1000, PF_R | PF_X, 0x1000},
                        {PT_LOAD, 0x1000, 0x2000, 0x234, 0x1800, PF_R | PF_W, 0x1000},
                        {PT_NOTE, 0x800, 0, note_size, note_size, PF_R, 4}});
    put_os_note(b, 0x800);
    return b;
}

inline std::vector<uint8_t> aout_image(uint32_t magic, uint32_t text, uint32_t data,
                                       uint32_t bss, uint32_t entry, size_t size = 0x3000) {
    std::vector<uint8_t> b(size, 0);
    uint32_t midmag = 0x86u << 16 | magic;
    b[0] = uint8_t(midmag >> 24);
    b[1] = uint8_t(midmag >> 16);
    b[2] = uint8_t(midmag >> 8);
    b[3] = uint8_t(midmag);
    put32(b, 4, text);
    put32(b, 8, data);
    put32(b, 12, bss);
    put32(b, 20, entry);
    return b;
}

inline std::vector<uint8_t> text_file(const std::string& s) { return {s.begin(), s.end()}; }

// Where the hosted user memory lies: the top of the new stack, and a low area for the
// caller's vectors and strings.
constexpr uint32_t stack_window = 0x40000;
constexpr uint32_t user_top = USER_SPACE_END;
constexpr uint32_t caller_area = user_top - stack_window;   // the caller's strings live here

struct exec_world : file_world {
    vmspace space{};
    std::vector<char*> kept;

    void SetUp() override {
        file_world::SetUp();
        static bool once = false;
        if (!once) {
            exec_init();
            once = true;
        }
        files.clear();
        vm = {};
        exited = {};
        pnbufs_out = 0;
        hosted::user_memory_reset(caller_area, stack_window);
        next_user = caller_area;
    }
    void TearDown() override {
        EXPECT_EQ(pnbufs_out, 0) << "path buffers leaked";
        for (auto& [path, v] : files) {
            EXPECT_EQ(v.opens, 0) << path << " left open";
            EXPECT_FALSE(v.locked) << path << " left locked";
        }
        file_world::TearDown();
    }

    // The user registers the new image starts with; a failed exec leaves the marker.
    static constexpr uint32_t unset_eip = 0xdeadbeef;
    trap_frame tf{};

    proc* make_exec_proc(pid_t pid = 50) {
        proc* p = make(pid);
        tf = trap_frame{};
        tf.tf_eip = unset_eip;
        p->p_md.md_regs = &tf;
        p->p_vmspace = &space;
        p->p_limit->pl_rlimit[RLIMIT_STACK].rlim_cur = 0x200000;
        return p;
    }

    // Caller memory: strings and vectors placed low in the user window.
    uint32_t next_user = 0;
    uint32_t user_bytes(const void* s, size_t n) {
        uint32_t at = next_user;
        memcpy(hosted::user_memory_ptr(at, uint32_t(n)), s, n);
        next_user += uint32_t((n + 3) & ~size_t(3));
        return at;
    }
    uint32_t user_string(const std::string& s) { return user_bytes(s.c_str(), s.size() + 1); }
    uint32_t user_vector(const std::vector<std::string>& v) {
        std::vector<uint32_t> ptrs;
        for (auto& s : v) ptrs.push_back(user_string(s));
        ptrs.push_back(0);
        return user_bytes(ptrs.data(), ptrs.size() * 4);
    }

    static uint32_t word(uint32_t ua) {
        uint32_t v;
        memcpy(&v, hosted::user_memory_ptr(ua, 4), 4);
        return v;
    }
    static std::string str(uint32_t ua) {
        std::string s;
        for (uint8_t* c; (c = hosted::user_memory_ptr(ua, 1)) && *c; ++ua) s += char(*c);
        return s;
    }
    // argv or envp as the new program sees it from its stack.
    static std::vector<std::string> strings_at(uint32_t vec) {
        std::vector<std::string> out;
        for (uint32_t a; (a = word(vec)) != 0; vec += 4) out.push_back(str(a));
        return out;
    }

    // A package as sys_execve prepares it, looked up and checked by exec_check.
    struct package {
        nameidata nid{};
        vattr attr{};
        exec_package pack{};
        proc* p = nullptr;
        ~package() {
            if (pack.ep_hdr) free(pack.ep_hdr, M_EXEC);
        }
    };
    int check(package& k, proc* p, const std::string& path) {
        k.p = p;
        k.pack.ep_name = user_string(path);
        k.pack.ep_hdr = malloc(exec_maxhdrsz, M_EXEC, 0);
        k.pack.ep_hdrlen = exec_maxhdrsz;
        k.nid.ni_dirp = reinterpret_cast<const char*>(uintptr_t(k.pack.ep_name));
        k.nid.ni_segflg = UIO_USERSPACE;
        k.pack.ep_ndp = &k.nid;
        k.pack.ep_vap = &k.attr;
        return exec_check(p, &k.pack);
    }
    // Undoes a successful exec_check as sys_execve's early failure does.
    void release(package& k) {
        exec_cmdset_release(&k.pack.ep_vmcmds);
        if (k.pack.ep_emul_arg) free(k.pack.ep_emul_arg, M_TEMP);
        if (k.pack.ep_flags & EXEC_HAS_ARGLIST) {
            for (char** s = k.pack.ep_fa; *s; ++s) free(*s, M_EXEC);
            free(k.pack.ep_fa, M_EXEC);
        }
        (void)vn_lock(k.pack.ep_vp, LK_EXCLUSIVE | LK_RETRY);
        (void)VOP_CLOSE(k.pack.ep_vp, FREAD, nullptr, k.p);
        vput(k.pack.ep_vp);
        namei_pnbuf_put(k.nid.ni_cnd.cn_pnbuf);
    }

    int execve(proc* p, const std::string& path, const std::vector<std::string>& argv,
               const std::vector<std::string>* envp = nullptr) {
        sys_execve_args a{user_string(path), user_vector(argv), envp ? user_vector(*envp) : 0};
        int32_t rv[2] = {};
        return sys_execve(p, &a, rv);
    }
};

// A command of a set, for comparisons.
struct cmd {
    int (*proc)(struct proc*, exec_vmcmd*);
    uint32_t len, addr;
    bool has_vp;
    uint32_t offset, prot, flags;
    bool operator==(const cmd&) const = default;
};
inline std::vector<cmd> commands(const exec_vmcmd_set& s) {
    std::vector<cmd> out;
    for (uint32_t i = 0; i < s.evs_used; ++i) {
        const exec_vmcmd& c = s.evs_cmds[i];
        out.push_back({c.ev_proc, c.ev_len, c.ev_addr, c.ev_vp != nullptr, c.ev_offset,
                       c.ev_prot, c.ev_flags});
    }
    return out;
}
inline std::ostream& operator<<(std::ostream& os, const cmd& c) {
    const char* n = c.proc == exec_cmd_map_vnode       ? "map_vnode"
                    : c.proc == exec_cmd_map_then_read ? "map_then_read"
                    : c.proc == exec_cmd_map_anon      ? "map_anon"
                                                       : "?";
    return os << n << " len 0x" << std::hex << c.len << " at 0x" << c.addr << " vp " << c.has_vp
              << " off 0x" << c.offset << " prot " << c.prot << " flags " << c.flags << std::dec;
}
}  // namespace exectest
