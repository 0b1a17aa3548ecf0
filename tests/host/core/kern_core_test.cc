// Core files as bytes: the ELF core's headers, notes and contents area, and the native core's
// header, CPU segment and segment headers, over a scripted list of map segments.
#include "tests/host/core/exec_fixture.h"

#include "vm/uvm.h"

using namespace exectest;

namespace {
// Runs the two core writers, coredump_elf32 and coredump_native, into an in-memory file and checks
// the bytes found at fixed offsets. A test fills the shared segment list and then starts a dump;
// the replacement uvm_coredump_walkmap passes those segments, in list order, to the writer's
// callback. SetUp fills two adjacent user pages with different bytes, so a byte in the file shows
// which page it came from. Offsets are mostly sums of the sizes before them, so a change to one
// record's size moves the checks that follow it.
struct seg { vaddr_t start, end; uint32_t prot; int flags; };
std::vector<seg> segments;
}  // namespace

// The walk over the test's segments (the VM's own walk has tests of its own).
int uvm_coredump_walkmap(proc* p, vnode* vp, cred* cr,
                         int (*func)(proc*, vnode*, cred*, uvm_coredump_state*), void* cookie) {
    // A nonzero result from the callback stops the walk and becomes the walk's own result; later
    // segments are not offered.
    for (const seg& s : segments) {
        uvm_coredump_state st{cookie, s.start, s.end, s.prot, s.flags};
        if (int e = func(p, vp, cr, &st); e != 0) return e;
    }
    return 0;
}

namespace {
// Goes through at(), so a file that is too short throws instead of being read past its end. Low
// byte first: 38 00 0c 00 gives 0x000c0038.
uint32_t le32(const std::vector<uint8_t>& b, size_t off) {
    return uint32_t(b.at(off)) | uint32_t(b.at(off + 1)) << 8 | uint32_t(b.at(off + 2)) << 16 |
           uint32_t(b.at(off + 3)) << 24;
}
// Unlike le32 this has no bounds check, so off + n must lie within the buffer.
std::vector<uint8_t> bytes(const std::vector<uint8_t>& b, size_t off, size_t n) {
    return {b.begin() + long(off), b.begin() + long(off + n)};
}

struct core_world : exec_world {
    proc* p = nullptr;
    test_file* core = nullptr;
    void SetUp() override {
        exec_world::SetUp();
        p = make_exec_proc(77);
        strcpy(p->p_comm, "dumper");
        p->p_lasttrap_sig = 3;
        core = &add_file("/tmp/dumper.core", {});
        // The list is a global and outlives a test, so the previous test's segments have to go.
        segments.clear();
        // Two user pages to dump: 0xaa and 0xbb.
        memset(hosted::user_memory_ptr(caller_area, 4096), 0xaa, 4096);
        memset(hosted::user_memory_ptr(caller_area + 4096, 4096), 0xbb, 4096);
    }
};

TEST_F(core_world, elf_core_without_segments) {
    ASSERT_EQ(coredump_elf32(p, core, nullptr), 0);
    const auto& f = core->data;
    EXPECT_EQ(bytes(f, 0, 8), (std::vector<uint8_t>{0x7f, 'E', 'L', 'F', 1, 1, 1, 0}));
    // The ELF type is 16 bits wide; the mask drops the machine field that shares the word.
    EXPECT_EQ(le32(f, 16) & 0xffff, uint32_t(ET_CORE));
    EXPECT_EQ(le32(f, 44) & 0xffff, 1u) << "the note header alone";
    // The note header: type 4 at 52, its notes right after it, 408 bytes of them.
    EXPECT_EQ(le32(f, 52), uint32_t(PT_NOTE));
    // 84 is the 52-byte ELF header plus one 32-byte program header.
    EXPECT_EQ(le32(f, 56), 84u);
    // Three notes, each a 12-byte header, a padded name and its data: 12+12+156, 12+16+64 and
    // 12+16+108, or 180+92+136.
    EXPECT_EQ(le32(f, 68), 408u);
    EXPECT_EQ(le32(f, 84), 12u);           // name size of "Mirast-CORE"
    EXPECT_EQ(le32(f, 88), 156u);
    EXPECT_EQ(le32(f, 92), CORE_NOTE_PROCINFO);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[96])), "Mirast-CORE");
    uint32_t cpi = 96 + 12;
    EXPECT_EQ(le32(f, cpi), 1u);
    EXPECT_EQ(le32(f, cpi + 4), 156u);
    EXPECT_EQ(le32(f, cpi + 8), 3u);
    EXPECT_EQ(le32(f, cpi + 80), 77u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[cpi + 124])), "dumper");
    uint32_t regs = cpi + 156;
    // The name takes 13 characters and a null, 14 bytes, and is padded to 16; the registers
    // therefore begin at 12 + 16 = 28.
    EXPECT_EQ(le32(f, regs), 14u);
    EXPECT_EQ(le32(f, regs + 4), 64u);
    EXPECT_EQ(le32(f, regs + 8), CORE_NOTE_REGS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[regs + 12])), "Mirast-CORE@1");
    EXPECT_EQ(f[regs + 28], 0x11);
    uint32_t fpregs = regs + 92;
    EXPECT_EQ(le32(f, fpregs + 4), 108u);
    EXPECT_EQ(le32(f, fpregs + 8), CORE_NOTE_FPREGS);
    EXPECT_EQ(f[fpregs + 28 + 107], 0x22);
    // The end of the last note must meet the end announced in the note header, 492.
    EXPECT_EQ(fpregs + 136, 84u + 408u);
}

TEST_F(core_world, elf_core_segments) {
    segments = {{caller_area, caller_area + 4096, VM_PROT_READ | VM_PROT_EXECUTE, 0},
                {0x50000000, 0x50003000, VM_PROT_READ, UVM_COREDUMP_NODUMP},
                {caller_area + 4096, caller_area + 8192, VM_PROT_READ | VM_PROT_WRITE,
                 UVM_COREDUMP_STACK}};
    ASSERT_EQ(coredump_elf32(p, core, nullptr), 0);
    const auto& f = core->data;
    EXPECT_EQ(le32(f, 44) & 0xffff, 4u);
    // Headers and notes take 52+128+408 = 588 bytes, so the first contents start at the next page
    // boundary, 4096.
    struct { uint32_t offset, vaddr, filesz, memsz, flags; } want[] = {
        {4096, caller_area, 4096, 4096, PF_R | PF_X},
        {8192, 0x50000000, 0, 0x3000, PF_R},            // not dumped: no room taken
        {8192, caller_area + 4096, 4096, 4096, PF_R | PF_W},
    };
    for (int i = 0; i < 3; ++i) {
        size_t h = 52 + 32 * size_t(i);
        EXPECT_EQ(le32(f, h), uint32_t(PT_LOAD)) << i;
        EXPECT_EQ(le32(f, h + 4), want[i].offset) << i;
        EXPECT_EQ(le32(f, h + 8), want[i].vaddr) << i;
        EXPECT_EQ(le32(f, h + 16), want[i].filesz) << i;
        EXPECT_EQ(le32(f, h + 20), want[i].memsz) << i;
        EXPECT_EQ(le32(f, h + 24), want[i].flags) << i;
        EXPECT_EQ(le32(f, h + 28), 4096u) << i;
    }
    EXPECT_EQ(le32(f, 52 + 96 + 4), 52u + 128u) << "notes after the four headers";
    ASSERT_EQ(f.size(), 3u * 4096);
    EXPECT_EQ(f[4096], 0xaa);
    EXPECT_EQ(f[8191], 0xaa);
    EXPECT_EQ(f[8192], 0xbb);
}

TEST_F(core_world, the_first_failed_write_ends_the_dump) {
    segments = {{caller_area, caller_area + 8192, VM_PROT_READ | VM_PROT_WRITE, 0}};
    core->fail_writes_at = 4096;
    EXPECT_EQ(coredump_elf32(p, core, nullptr), 5);
    // 524 bytes: the ELF header, two program headers and the notes, without padding up to the
    // contents page.
    EXPECT_EQ(core->data.size(), 52u + 64u + 408u) << "headers and notes stay written";
    segments = {{caller_area - 8192, caller_area, VM_PROT_READ | VM_PROT_WRITE, 0}};
    core->fail_writes_at = -1;
    EXPECT_EQ(coredump_elf32(p, core, nullptr), fault) << "unreadable user memory";
}

TEST_F(core_world, native_core) {
    strcpy(p->p_comm, "sixteen_chars_ab");
    // Three different sizes, so that fields written in the wrong order would show at offsets 44,
    // 48 and 52.
    space.text_pages = 1;
    space.data_pages = 2;
    space.stack_pages = 3;
    segments = {{caller_area, caller_area + 4096, VM_PROT_READ | VM_PROT_WRITE, 0},
                {0x50000000, 0x50001000, VM_PROT_READ, UVM_COREDUMP_NODUMP},
                {caller_area + 4096, caller_area + 8192, VM_PROT_ALL, UVM_COREDUMP_STACK}};
    ASSERT_EQ(coredump_native(p, core, nullptr), 0);
    const auto& f = core->data;
    EXPECT_EQ(bytes(f, 0, 4), (std::vector<uint8_t>{0x00, 0x86, 0x01, 0x47}));
    // Two 16-bit sizes share this word: 56 for the file header, 12 for a segment header.
    EXPECT_EQ(le32(f, 4), 56u | 12u << 16);
    EXPECT_EQ(le32(f, 8), 3u) << "the CPU segment and two dumped ones";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[12]), 16), "sixteen_chars_ab");
    EXPECT_EQ(f[12 + 16], 0) << "byte 17 of the name";
    EXPECT_EQ(le32(f, 32), 3u);
    // 64 bytes of registers and 108 of floating-point state.
    EXPECT_EQ(le32(f, 40), 172u);
    EXPECT_EQ(le32(f, 44), 4096u);
    EXPECT_EQ(le32(f, 48), 8192u);
    EXPECT_EQ(le32(f, 52), 3u * 4096);
    EXPECT_EQ(bytes(f, 56, 4), (std::vector<uint8_t>{0x04, 0x86, 0x01, 0x48}));
    EXPECT_EQ(le32(f, 64), 172u);
    EXPECT_EQ(f[68], 0x11);
    EXPECT_EQ(f[68 + 64], 0x22);
    // 56 + 12 + 172 = 240: segments follow one another directly, with no page alignment as in the
    // ELF core.
    EXPECT_EQ(bytes(f, 240, 4), (std::vector<uint8_t>{0x08, 0x86, 0x01, 0x48}));
    EXPECT_EQ(le32(f, 244), caller_area);
    EXPECT_EQ(le32(f, 248), 4096u);
    EXPECT_EQ(f[252], 0xaa);
    size_t stack = 252 + 4096;
    EXPECT_EQ(bytes(f, stack, 4), (std::vector<uint8_t>{0x10, 0x86, 0x01, 0x48}));
    EXPECT_EQ(f[stack + 12], 0xbb);
    // The undumped segment leaves no trace here, not even a header, whereas the ELF core still
    // describes it.
    EXPECT_EQ(f.size(), stack + 12 + 4096);
}
}  // namespace
