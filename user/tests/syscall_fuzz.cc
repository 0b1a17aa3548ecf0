// A random system-call run: workers, each running as an ordinary user, make the calls of the
// kernel's table (syscall_fuzz_calls.h) with boundary and random arguments over descriptors
// of every kind they opened themselves, while this program, as root, watches them.
//
//   syscall_fuzz [-s seed] [-t seconds] [-n calls] [-w workers] [-T]
//
// - The run ends after `seconds` of its own time or once its workers made `calls` calls (0:
//   no bound), whichever comes first.
// - -T: the read-back checks also shrink their file to lengths inside a block (else only to
//   whole blocks).
// - The run is seeded: worker w's generation g draws from a stream made of (seed, w, g). The
//   order in which the workers' calls meet in the kernel is not reproducible, their calls are.
// - Each worker keeps its last calls (number, argument words, result, whether it is inside
//   the kernel) in a page shared with the watcher. The page starts with a mark made of the
//   seed, so that the host can find it in guest memory after the kernel stopped.
// - An interval timer interrupts every sleep of a worker every 20 ms (the worker puts its
//   timer, handler and mask back after every call that may have changed them), so a worker
//   that stays inside one call for stuck_seconds while the kernel shows it asleep is stuck in
//   the kernel: it is reported with its last calls, and the run fails. One that is awake runs
//   its own code (a context sigreturn took, or a fault handler faults again) and is ended.
//   One that waits for a runnable child it made nicer than the default, which the busy
//   workers may keep off the processor, gets its children's nice lifted and another look five
//   seconds on, up to max_lifts times (another worker's setpriority of the whole user may make
//   them nice again before they ran, and fresh workers keep the processor busy).
// - Denied, because they would end the run rather than test the kernel: exit (made once, to
//   end a worker), kill of every process, tracing by the watcher, and execve of anything that
//   could run; a stopped worker is continued, a worker that died is started again.
// - Besides the drawn calls: a signaller, another process of the same user, sends the
//   workers signals while their calls sleep; each worker opens device nodes and kernfs files
//   besides its pipes, FIFOs, pseudo-terminals and connected sockets (half of them left
//   blocking); ioctl commands of the system's headers get buffers of exactly their size,
//   sysctl names come from the tree as the watcher walked it, and pointers point into the
//   worker's own stack and data with lengths that run past them; now and then a worker
//   forks a storm of children that exit or exec this program and waits for them, and
//   writes, truncates and reads back a file of its own against what it wrote (a difference
//   fails the run).
// - At the end every process of the test user left over (orphans that init inherited
//   included) is sent SIGKILL; one still there afterwards fails the run.
//
// Console: "fuzz: ..." progress lines, "FUZZ STUCK ..." with the calls, and at the end
// "FUZZ done: ..." or "FUZZ FAILED: ...".
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "as_user.h"
#include "dev/pci/pciio.h"
#include "dev/usb/usb.h"
#include "dev/wscons/wsconsio.h"
#include "dev/wscons/wskbdio.h"
#include "net/bpf_abi.h"
#include "net/if.h"
#include "sys/disklabel.h"
#include "sys/ttycom.h"
#include "syscall_fuzz_calls.h"
#include "user/lib/ulib.h"

namespace {

constexpr uint32_t page = 4096;
constexpr int max_workers = 16;
constexpr int ring_size = 32;
constexpr int stuck_seconds = 20;
constexpr int max_lifts = 8;             // looks again after lifting a stalled worker's children
constexpr int generation_seconds = 30;
constexpr uint32_t fuzz_mark = 0x7a7a5c31;   // the slot mark is this ^ seed, then ~seed

// Fixed places of a worker's memory, so that argument words read the same in every run.
constexpr uint32_t slots_at = 0x48000000;    // the shared slots, one page each
constexpr uint32_t buf_at = 0x40000000;      // 16 pages of data for calls, then a guard
constexpr uint32_t buf_size = 16 * page;
constexpr uint32_t edge_at = 0x40011000;     // one page, a guard after it
constexpr uint32_t ro_at = 0x40013000;       // one read-only page
constexpr uint32_t st_at = 0x40020000;       // 4 pages for a call's records, then a guard
constexpr uint32_t st_size = 4 * page;
constexpr uint32_t clone_at = 0x40030000;    // stacks of clone's children and of sigreturn
constexpr uint32_t arena_at = 0x50000000;    // the mappings the memory calls work on
constexpr uint32_t arena_pages = 32;
constexpr uint32_t unmapped_at = 0x60000000;

enum : int {
    PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1, MAP_PRIVATE = 2, MAP_FIXED = 0x10,
    MAP_ANON = 0x1000, ITIMER_REAL = 0, RLIMIT_CORE = 4, CLONE_VM = 0x100,
};

// What a worker records of one call (48 bytes; the host's reader knows this layout).
struct fuzz_record {
    uint32_t seq;                          // calls of this generation before this one
    int32_t number;
    uint32_t args[8];
    int32_t result;                        // eax, or minus the error number
    uint32_t state;                        // 0 empty, 1 inside the kernel, 2 returned
};
static_assert(sizeof(fuzz_record) == 48);

struct fuzz_slot {                         // at the start of the worker's own page
    uint32_t mark[2];                      // fuzz_mark ^ seed, ~seed
    int32_t pid;
    uint32_t worker;
    uint32_t generation;
    uint32_t calls;                        // calls made by this generation
    uint32_t next;                         // calls recorded; the last is ring[(next - 1) % size]
    uint32_t phase;                        // 0 setting up, 1 calling, 2 ending, 3 a read-back failed
    fuzz_record ring[ring_size];
    char failure[512];                     // phase 3: what the read-back check found
};
static_assert(sizeof(fuzz_slot) <= page && offsetof(fuzz_slot, ring) == 32);

fuzz_slot* slot_of(int w) { return reinterpret_cast<fuzz_slot*>(slots_at + w * page); }

// ---- the raw call

struct trap_result {
    int32_t eax, edx;
    uint32_t failed;
};

// Makes call `number` with eight argument words on the stack, through int $0x80 or (how
// bit 1) the call gate of the local descriptor table, entered with the flags of how's
// trap_flags bits set (direction, nested task, alignment check: a program may set each with
// popf) and cleared again at once after it. A call that forks (how bit 0) and returns 0 is
// the child: it ends at once, on whatever stack it got.
constexpr uint32_t trap_forks = 1, trap_gate = 2, trap_flags = 0x44400;   // the entry below spells it out
extern "C" void fuzz_trap(uint32_t number, const uint32_t* words, uint32_t how, trap_result* out);
asm(R"(
    .text
    .globl fuzz_trap
    .type fuzz_trap, @function
fuzz_trap:
    pushl %ebp
    movl %esp, %ebp
    pushl %esi
    pushl %edi
    pushl %ebx
    subl $40, %esp
    movl 12(%ebp), %esi
    xorl %ecx, %ecx
1:  movl (%esi,%ecx,4), %eax
    movl %eax, 4(%esp,%ecx,4)
    incl %ecx
    cmpl $8, %ecx
    jne 1b
    movl 16(%ebp), %edi
    movl %edi, %ecx
    andl $0x44400, %ecx
    pushfl
    orl %ecx, (%esp)
    popfl
    movl 8(%ebp), %eax
    testl $2, %edi
    jnz 4f
    int $0x80
    jmp 5f
4:  lcall $7, $0
5:  pushfl
    andl $~0x44400, (%esp)
    popfl
    movl $0, %ecx
    jnc 2f
    movl $1, %ecx
    jmp 3f
2:  testl $1, %edi
    jz 3f
    testl %eax, %eax
    jnz 3f
    pushl $0
    pushl $0
    movl $1, %eax
    int $0x80
    hlt
3:  movl 20(%ebp), %esi
    movl %eax, 0(%esi)
    movl %edx, 4(%esi)
    movl %ecx, 8(%esi)
    addl $40, %esp
    popl %ebx
    popl %edi
    popl %esi
    popl %ebp
    ret
    .size fuzz_trap, . - fuzz_trap

    .globl fuzz_landing
    .type fuzz_landing, @function
fuzz_landing:
    pushl $0
    pushl $0
    movl $1, %eax
    int $0x80
    hlt
    .size fuzz_landing, . - fuzz_landing
)");
extern "C" void fuzz_landing();

// ---- the random stream

uint32_t rng;
uint32_t mix(uint32_t x) {
    x ^= x >> 16; x *= 0x7feb352d; x ^= x >> 15; x *= 0x846ca68b; x ^= x >> 16;
    return x;
}
uint32_t rnd() {
    rng ^= rng << 13; rng ^= rng >> 17; rng ^= rng << 5;
    return rng;
}
uint32_t below(uint32_t n) { return n == 0 ? 0 : rnd() % n; }
bool one_in(uint32_t n) { return below(n) == 0; }
template <class T, size_t N> T pick(const T (&v)[N]) { return v[below(N)]; }
void fill_random(uint32_t at, uint32_t n) {
    auto* p = reinterpret_cast<uint8_t*>(at);
    uint32_t kind = below(4);
    for (uint32_t i = 0; i < n; ++i) p[i] = kind == 0 ? 0 : kind == 1 ? 0xff : static_cast<uint8_t>(rnd());
}

// ---- boundary values

constexpr uint32_t any_words[] = {
    0, 1, 2, 3, 4, 5, 7, 8, 16, 31, 32, 63, 64, 127, 128, 255, 256, 511, 512, 1023, 1024,
    4095, 4096, 4097, 0x7fff, 0x8000, 0xffff, 0x10000, 0x7ffffffe, 0x7fffffff, 0x80000000,
    0x80000001, 0xfffffffe, 0xffffffff, 0xbfbfe000, 0xc0000000, 0xc0100000,
};
constexpr uint32_t lengths[] = {
    0, 1, 2, 3, 4, 7, 8, 12, 16, 24, 28, 32, 64, 100, 106, 128, 255, 256, 512, 1023, 1024,
    1025, 4095, 4096, 4097, 8192, 16384, 65535, 65536, 1u << 20, 0x3fffffff, 0x7fffffff,
    0x80000000, 0xfffff000, 0xffffffff,
};
constexpr uint32_t counts[] = {0, 9, 16, 17, 64, 1023, 1024, 1025, 0x7fffffff, 0x80000000, 0xffffffff};
constexpr uint32_t bad_addresses[] = {
    0, 1, 0xfff, 0x1000, 0xbfbfdffc, 0xbfbfe000, 0xbfbff000, 0xbffffffc, 0xc0000000, 0xc0100000,
    0xfffff000, 0xfffffffc, 0xffffffff, buf_at + buf_size, buf_at + buf_size + page - 4, unmapped_at,
};
constexpr uint32_t edge_backs[] = {1, 2, 3, 4, 8, 12, 16, 24, 28, 32, 64, 100, 106, 128, 255, 256, 1024, 4096};
constexpr uint32_t times[] = {0, 1, 2, 999999, 1000000, 999999999, 1000000000, 100000, 500000,
                              0x7fffffff, 0x80000000, 0xffffffff};
constexpr uint64_t offsets[] = {
    0, 1, 511, 512, 4095, 4096, 65536, 0x7fffffff, 0x80000000, 0xffffffff, 1ull << 32,
    0x7fffffffffffffffull, 0x8000000000000000ull, 0xffffffffffffffffull, 0xfffffffffffff000ull,
};
constexpr uint32_t ids[] = {0, 1, 4, 5, 1000, 1001, 2000, 65534, 65535, 0xffffffff, 0x7fffffff};

// ---- what a worker holds

struct worker_state {
    int index;
    pid_t self, watcher, last_child;
    uint32_t initial_break;
    uint32_t st_used;                      // bytes of the record area this call took
    uint32_t last_addr_len;
    bool known_ioctl;                      // the command drawn is one of the headers'
    int tree_name;                         // the sysctl name drawn from the tree, or -1
};
worker_state ws;

constexpr const char* named_paths[] = {
    "/tmp/fz/f0", "/tmp/fz/f1", "/tmp/fz/f2", "/tmp/fz/d0", "/tmp/fz/d0/f", "/tmp/fz/d0/d1",
    "/tmp/fz/d0/d1/f", "/tmp/fz/l0", "/tmp/fz/l1", "/tmp/fz/p0", "/tmp/fz/s0", "/tmp/fz/s1",
    "/tmp/fz", "f0", "d0", "d0/..", "../fz/f1", ".", "..", "", "/", "//", "/tmp",
    "/tmp/fz/f0/", "/tmp/fz/f0/x", "/tmp/fz/d0/./d1/../f", "/tmp/fz/l1/x", "/nonexistent/x",
    "/dev/null", "/dev/zero", "/dev/tty", "/dev/ptyp0", "/dev/ttyp0", "/dev/ptyp1", "/dev/ttyp1",
    "/dev/stdin", "/dev/console", "/dev/mem", "/dev/rwd0c", "/dev/wd0a", "/dev/klog",
    "/kern", "/kern/rootdev", "/kern/rrootdev", "/kern/msgbuf", "/kern/hostname",
    "/etc/passwd", "/etc", "/bin", "/test",
};
// Of those, the ones execve may be given: none of them can run.
constexpr const char* unrunnable_paths[] = {
    "/tmp/fz/f0", "/tmp/fz/d0", "/tmp/fz/l1", "/tmp/fz/p0", "/tmp/fz/s0", "", "/", "/dev/null",
    "/dev/zero", "/kern/rootdev", "/etc/passwd", "/nonexistent/x", "/tmp/fz/f0/",
};
char long_paths[4][1100];                  // component and path-length edges, built once
// Every entry of /dev and /kern, read by the watcher before the workers start.
constexpr int max_nodes = 256;
char node_paths[max_nodes][40];
int node_count;

// Room for a call's records: successive takes, 4-aligned, never past the area.
uint32_t st_take(uint32_t n) {
    n = (n + 3) & ~3u;
    if (ws.st_used + n > st_size) ws.st_used = 0;
    uint32_t at = st_at + ws.st_used;
    ws.st_used += n;
    return at;
}

uint32_t bad_address() {
    switch (below(4)) {
    case 0: return edge_at + page - pick(edge_backs);
    case 1: return ro_at + (below(page) & ~3u);
    default: return pick(bad_addresses);
    }
}

// A pointer into the worker's own stack, below where it runs now (a long length runs up into
// its live frames), or into its own data.
uint32_t own_memory() {
    uint32_t sp;
    asm volatile("movl %%esp, %0" : "=r"(sp));
    if (one_in(2)) return (sp - 64 - below(4096)) & (one_in(4) ? ~0u : ~3u);
    return reinterpret_cast<uint32_t>(long_paths[below(4)]) + below(1100);
}

// Pointers to memory the kernel writes (out) or reads (in).
uint32_t out_pointer() {
    if (one_in(24)) return own_memory();
    switch (below(20)) {
    case 0: return edge_at + page - pick(edge_backs);
    case 1: return ro_at + (below(page) & ~3u);
    case 2: return reinterpret_cast<uint32_t>(&fuzz_trap);
    case 3: case 4: return pick(bad_addresses);
    case 5: case 6: return arena_at + below(arena_pages) * page + (one_in(4) ? below(page) : 0);
    default: return buf_at + (below(buf_size - 8192) & (one_in(8) ? ~0u : ~3u));
    }
}
uint32_t in_pointer() {
    uint32_t at = out_pointer();
    if (at >= buf_at && at <= buf_at + buf_size - 256) fill_random(at, below(256));
    return at;
}

uint32_t length() {
    switch (below(20)) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: return below(512);
    case 7: case 8: return below(65536);
    default: return pick(lengths);
    }
}
uint32_t count() { return one_in(3) ? pick(counts) : 1 + below(8); }
uint32_t any_word() {
    switch (below(20)) {
    case 0: case 1: case 2: return rnd();
    case 3: case 4: case 5: return in_pointer();
    case 6: case 7: case 8: case 9: return below(64);
    default: return pick(any_words);
    }
}
uint32_t descriptor() {
    constexpr uint32_t odd[] = {0xffffffff, 0xfffffffe, 0x7fffffff, 0x80000000, 63, 64, 255, 256, 1023, 1024, 0x10000};
    return one_in(6) ? pick(odd) : below(36);
}
uint32_t path() {
    switch (below(25)) {
    case 0: case 1: return reinterpret_cast<uint32_t>(long_paths[below(4)]);
    case 2: return edge_at + page - pick(edge_backs);        // no NUL before the guard
    case 3: case 4: {                                        // random bytes
        uint32_t n = 1 + below(40), at = st_take(n + 1);
        fill_random(at, n);
        reinterpret_cast<char*>(at)[n] = 0;
        return at;
    }
    case 5: case 6: return bad_address();
    case 7: if (node_count > 0) return reinterpret_cast<uint32_t>(node_paths[below(node_count)]); [[fallthrough]];
    default: return reinterpret_cast<uint32_t>(named_paths[below(sizeof named_paths / sizeof *named_paths)]);
    }
}
uint32_t pid() {
    const uint32_t some[] = {0, static_cast<uint32_t>(ws.self), static_cast<uint32_t>(ws.watcher), 1,
                             static_cast<uint32_t>(ws.last_child), static_cast<uint32_t>(-ws.self),
                             0x7fffffff, 0x80000000, 30000, 99999};
    if (one_in(4)) {                       // another worker
        int32_t other = slot_of(below(max_workers))->pid;
        if (other > 0) return static_cast<uint32_t>(one_in(4) ? -other : other);
    }
    return one_in(5) ? below(300) : pick(some);
}
uint32_t signal_number() {
    constexpr uint32_t odd[] = {0xffffffff, 64, 65, 127, 128, 0x7fffffff, 0x80000000};
    return one_in(6) ? pick(odd) : below(34);
}
uint32_t mode() {
    constexpr uint32_t some[] = {0, 0644, 0755, 0777, 04755, 02755, 01777, 0600, 0170777, 010666,
                                 020666, 060666, 0140777, 0xffffffff};
    return one_in(2) ? (rnd() & 0xffff) : pick(some);
}
uint32_t open_flags() {
    if (one_in(3)) return rnd();
    constexpr uint32_t bits[] = {O_NONBLOCK, O_APPEND, O_ASYNC, O_CREAT, O_TRUNC, O_EXCL, O_NOFOLLOW,
                                 O_SHLOCK, O_EXLOCK, 0x10000, 0x20000};
    uint32_t f = below(4);
    for (int i = below(4); i > 0; --i) f |= pick(bits);
    return f;
}
uint32_t vm_address() {
    if (one_in(4)) {                       // rarely, the program's own text
        const uint32_t other[] = {0, 0xbfbfe000 - page, 0xbfbfe000, 0xc0000000, 0xfffff000, unmapped_at,
                                  unmapped_at + 3, 0x1000};
        return one_in(64) ? reinterpret_cast<uint32_t>(&fuzz_trap) & ~(page - 1) : pick(other);
    }
    return arena_at + below(arena_pages) * page + (one_in(8) ? below(page) : 0);
}

// Around the break: mostly above the start, rarely below it into the program's own data.
uint32_t break_address() {
    if (one_in(4)) return pick(bad_addresses);
    uint32_t at = ws.initial_break + (one_in(16) ? -below(16) * page : below(64) * page);
    return at + (one_in(4) ? below(page) : 0);
}

uint32_t sockaddr_record() {
    if (one_in(10)) return one_in(2) ? 0 : bad_address();
    uint32_t at = st_take(128);
    fill_random(at, 128);
    auto* sa = reinterpret_cast<uint8_t*>(at);
    const uint8_t families[] = {AF_LOCAL, AF_INET, AF_INET, AF_UNSPEC, AF_ROUTE, AF_LINK, 3};
    uint8_t family = one_in(10) ? static_cast<uint8_t>(rnd()) : pick(families);
    uint32_t len = 16;
    if (family == AF_LOCAL) {
        auto* un = reinterpret_cast<sockaddr_un*>(at);
        const char* names[] = {"/tmp/fz/s0", "/tmp/fz/s1", "/tmp/fz/f0", "/tmp/fz/d0", "/tmp/fz/p0", "s0", ""};
        if (!one_in(8)) strcpy(un->sun_path, pick(names));
        len = one_in(4) ? 106 : 2 + strlen(un->sun_path) + 1;
    } else if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(at);
        const uint32_t hosts[] = {0x7f000001, 0, 0xffffffff, 0x7f000002, 0xc0000201, 0xe0000001, 0x7fffffff};
        const uint16_t ports[] = {0, 1, 23, 1023, 1024, 5000, 5001, 5010, 5020, 5030, 65535};
        in->sin_addr.s_addr = htonl(pick(hosts));
        in->sin_port = htons(one_in(3) ? static_cast<uint16_t>(5000 + below(80)) : pick(ports));
    }
    sa[0] = one_in(5) ? static_cast<uint8_t>(rnd()) : static_cast<uint8_t>(len);
    sa[1] = family;
    ws.last_addr_len = len;
    return at;
}
uint32_t address_length() {
    constexpr uint32_t some[] = {0, 1, 2, 3, 8, 15, 16, 17, 105, 106, 107, 108, 255, 256, 4096,
                                 0x7fffffff, 0xffffffff};
    return one_in(2) ? ws.last_addr_len : pick(some);
}
uint32_t length_pointer() {
    if (one_in(8)) return bad_address();
    uint32_t at = st_take(4);
    *reinterpret_cast<uint32_t*>(at) = one_in(2) ? below(300) : pick(lengths);
    return at;
}
uint32_t iovec_array(bool in) {
    if (one_in(10)) return bad_address();
    uint32_t n = 1 + below(8), at = st_take(8 * n);
    auto* iov = reinterpret_cast<uint32_t*>(at);
    for (uint32_t i = 0; i < n; ++i) {
        iov[2 * i] = in ? in_pointer() : out_pointer();
        iov[2 * i + 1] = one_in(3) ? pick(lengths) : below(4096);
    }
    return at;
}
uint32_t message_header() {
    if (one_in(10)) return bad_address();
    uint32_t at = st_take(28);
    auto* m = reinterpret_cast<uint32_t*>(at);
    m[0] = one_in(2) ? sockaddr_record() : 0;
    m[1] = address_length();
    m[2] = iovec_array(one_in(2));
    m[3] = count();
    if (one_in(3)) {                       // control messages: descriptors, times, credentials
        uint32_t n = 1 + below(3), room = 0, c = st_take(n * 32);
        for (uint32_t i = 0; i < n; ++i) {
            auto* h = reinterpret_cast<uint32_t*>(c + room);
            uint32_t words = below(5);
            const uint32_t types[] = {SCM_RIGHTS, SCM_RIGHTS, SCM_TIMESTAMP, SCM_CREDS, 3, 0};
            h[0] = one_in(6) ? pick(lengths) : 12 + 4 * words;
            h[1] = one_in(6) ? rnd() : SOL_SOCKET;
            h[2] = pick(types);
            for (uint32_t k = 0; k < words; ++k) h[3 + k] = descriptor();
            room += 12 + 4 * words;
        }
        m[4] = one_in(8) ? bad_address() : c;
        m[5] = one_in(5) ? pick(lengths) : room;
    } else {
        m[4] = one_in(4) ? out_pointer() : 0;
        m[5] = one_in(2) ? 0 : length();
    }
    m[6] = rnd();
    return at;
}
uint32_t time_record() {
    if (one_in(8)) return one_in(2) ? 0 : bad_address();
    uint32_t at = st_take(16);
    auto* t = reinterpret_cast<uint32_t*>(at);
    for (int i = 0; i < 4; ++i) t[i] = one_in(2) ? below(3) : pick(times);
    return at;
}
uint32_t ioctl_command() {
    constexpr uint32_t known[] = {
        FIOCLEX, FIONCLEX, FIONBIO, FIOASYNC, FIOSETOWN, FIOGETOWN, FIONREAD, SIOCSPGRP,
        SIOCGPGRP, SIOCATMARK, TTY_SET_EXCLUSIVE, TTY_CLEAR_EXCLUSIVE, TTY_FLUSH_QUEUES,
        TTY_GET_MODES, TTY_SET_MODES, TTY_SET_MODES_DRAIN, TTY_SET_MODES_FLUSH,
        TTY_GET_DISCIPLINE, TTY_SET_DISCIPLINE, TTY_GET_DISCIPLINE_NAME, TTY_SET_DISCIPLINE_NAME,
        TTY_DRAIN, PTY_SEND_SIGNAL, TTY_EXTERNAL_PROCESSING, TTY_SET_CONTROLLING,
        TTY_REDIRECT_CONSOLE, TTY_GET_SESSION, TTY_PRINT_STATUS, PTY_SET_USER_CONTROL,
        TTY_SET_WINDOW_SIZE, TTY_GET_WINDOW_SIZE, PTY_SET_REMOTE, TTY_START_OUTPUT,
        TTY_STOP_OUTPUT, PTY_SET_PACKET, TTY_DETACH_CONTROLLING, TTY_SIMULATE_INPUT,
        TTY_OUTPUT_COUNT, TTY_SET_FOREGROUND, TTY_GET_FOREGROUND, TTY_CLEAR_BREAK, TTY_SET_BREAK,
        PTY_USER_CONTROL_FIRST, PTY_USER_CONTROL_LAST, SIOCSIFADDR, SIOCSIFDSTADDR, SIOCSIFFLAGS,
        SIOCGIFFLAGS, SIOCSIFBRDADDR, SIOCSIFNETMASK, SIOCDIFADDR, SIOCAIFADDR, SIOCGIFADDR,
        SIOCGIFDSTADDR, SIOCGIFBRDADDR, SIOCGIFCONF, SIOCGIFMEDIA, SIOCSIFMEDIA, SIOCGIFMTU,
        SIOCSIFMTU, SIOCGIFNETMASK, TIOCGPGRP, TIOCSPGRP, KEYBOARD_GET_TYPE, KEYBOARD_BELL,
        KEYBOARD_BELL_WITH, KEYBOARD_SET_BELL, KEYBOARD_GET_BELL, KEYBOARD_SET_DEFAULT_BELL,
        KEYBOARD_GET_DEFAULT_BELL, KEYBOARD_SET_REPEAT, KEYBOARD_GET_REPEAT,
        KEYBOARD_SET_DEFAULT_REPEAT, KEYBOARD_GET_DEFAULT_REPEAT, KEYBOARD_SET_LEDS,
        KEYBOARD_GET_LEDS, KEYBOARD_GET_MAP, KEYBOARD_SET_MAP, KEYBOARD_GET_LAYOUT,
        KEYBOARD_SET_LAYOUT, MUX_INJECT_EVENT, MUX_ADD_DEVICE, MUX_REMOVE_DEVICE, MUX_LIST_DEVICES,
        DISPLAY_GET_MODE, DISPLAY_SET_MODE, DISPLAY_LOAD_FONT, DISPLAY_ADD_SCREEN,
        DISPLAY_DELETE_SCREEN, DISPLAY_USE_FONT, DISPLAY_GET_PARAMETER, DISPLAY_SET_PARAMETER,
        USB_REQUEST, USB_DEVICEINFO, USB_DEVICESTATS, PCI_IOC_BDF_CFGREAD, PCI_IOC_BDF_CFGWRITE,
        PCI_IOC_BUSINFO, PCI_IOC_CFGREAD, PCI_IOC_CFGWRITE, BIOCGBLEN, DIOCGPART,
    };
    constexpr char groups[] = {'f', 't', 's', 'i', 'r', 'd', 'B', 'u', 'W', 'w', 'P', 'Q', 'U', 'c', 'e'};
    constexpr uint32_t sizes[] = {0, 1, 4, 8, 12, 16, 20, 24, 28, 32, 40, 44, 64, 108, 128, 134, 200, 256, 1024, 4096, 8191};
    constexpr uint32_t dirs[] = {IOC_VOID, IOC_OUT, IOC_IN, IOC_INOUT, 0};
    switch (below(10)) {
    case 0: case 1: case 2: case 3: case 4: ws.known_ioctl = true; return pick(known);
    case 5: return rnd();
    default: return ioc_make(pick(dirs), pick(groups), below(160), pick(sizes));
    }
}
// The names the watcher found in the tree: every two- and three-component name that
// answered with something but "no such node".
constexpr int max_tree_names = 1024;
int tree_names[max_tree_names][3];
uint8_t tree_name_len[max_tree_names];
int tree_name_count;
void walk_tree() {
    for (int top = 1; top <= 12; ++top)
        for (int second = 0; second <= 64; ++second)
            for (int third = -1; third <= 6 && tree_name_count < max_tree_names; ++third) {
                int name[3] = {top, second, third};
                unsigned len = third < 0 ? 2 : 3;
                size_t room = 0;
                if (sysctl(name, len, nullptr, &room, nullptr, 0) != 0 && (errno == EOPNOTSUPP || errno == ENOTDIR))
                    continue;
                memcpy(tree_names[tree_name_count], name, sizeof name);
                tree_name_len[tree_name_count++] = static_cast<uint8_t>(len);
            }
}

uint32_t sysctl_name() {
    if (one_in(10)) return bad_address();
    uint32_t at = st_take(4 * 14);
    auto* n = reinterpret_cast<uint32_t*>(at);
    ws.tree_name = -1;
    if (tree_name_count > 0 && one_in(2)) {
        int k = static_cast<int>(below(tree_name_count));
        for (int i = 0; i < 14; ++i) n[i] = i < 3 ? tree_names[k][i] : below(8);
        ws.tree_name = k;
        return at;
    }
    n[0] = one_in(5) ? pick(any_words) : below(10);
    n[1] = one_in(5) ? pick(any_words) : below(96);
    for (int i = 2; i < 14; ++i) n[i] = one_in(4) ? pick(any_words) : below(40);
    return at;
}
uint32_t descriptor_set() {
    if (one_in(3)) return 0;
    if (one_in(8)) return bad_address();
    uint32_t at = st_take(128);
    fill_random(at, 128);
    return at;
}
uint32_t poll_records() {
    if (one_in(10)) return bad_address();
    uint32_t n = 1 + below(8), at = st_take(8 * n);
    auto* r = reinterpret_cast<uint32_t*>(at);
    for (uint32_t i = 0; i < n; ++i) {
        r[2 * i] = descriptor();
        r[2 * i + 1] = one_in(2) ? rnd() : 0x0005;   // events, revents
    }
    return at;
}
uint32_t pointer_array() {
    if (one_in(6)) return one_in(2) ? 0 : bad_address();
    uint32_t n = below(6), at = st_take(4 * (n + 1));
    auto* a = reinterpret_cast<uint32_t*>(at);
    for (uint32_t i = 0; i < n; ++i) a[i] = path();
    a[n] = one_in(10) ? rnd() : 0;
    return at;
}
uint32_t signal_set(bool keep_alarm) {
    const uint32_t unreadable[] = {0, 0xc0000000, unmapped_at, 0xfffffffc};
    if (one_in(10)) return keep_alarm ? pick(unreadable) : one_in(2) ? 0 : bad_address();
    uint32_t at = st_take(16);
    fill_random(at, 16);
    if (keep_alarm) reinterpret_cast<uint32_t*>(at)[0] &= ~(1u << (SIGALRM - 1));
    return at;
}
void on_signal(int) {}
uint32_t signal_action() {
    if (one_in(10)) return one_in(2) ? 0 : bad_address();
    uint32_t at = st_take(24);
    auto* a = reinterpret_cast<uint32_t*>(at);
    const uint32_t handlers[] = {0, 1, reinterpret_cast<uint32_t>(&on_signal), 0xc0000000, 0x1000, rnd()};
    a[0] = one_in(6) ? pick(handlers) : handlers[below(3)];
    fill_random(at + 4, 16);
    a[5] = one_in(3) ? rnd() : below(64);
    return at;
}
// A context for sigreturn: mostly this program's own selectors and flags with some changed,
// resuming at a landing that ends the worker (a context the kernel takes does not return).
uint32_t signal_context() {
    if (one_in(10)) return bad_address();
    uint32_t at = st_take(96);
    auto* c = reinterpret_cast<uint32_t*>(at);
    if (one_in(4)) {
        fill_random(at, 96);
        return at;
    }
    uint32_t cs, ss, ds, es, fs, gs, flags;
    asm volatile("movl %%cs, %0; movl %%ss, %1; movl %%ds, %2; movl %%es, %3; movl %%fs, %4; movl %%gs, %5"
                 : "=r"(cs), "=r"(ss), "=r"(ds), "=r"(es), "=r"(fs), "=r"(gs));
    asm volatile("pushfl; popl %0" : "=r"(flags));
    const uint32_t selectors[] = {0, 0x08, 0x10, 0x07, 0x0f, 0x2b, 0xffff, ds, ds, ds};
    auto sel = [&](uint32_t own) { return one_in(3) ? pick(selectors) | (one_in(2) ? 3 : 0) : own; };
    c[0] = sel(gs); c[1] = sel(fs); c[2] = sel(es); c[3] = sel(ds);
    for (int i = 4; i < 11; ++i) c[i] = rnd();
    c[11] = one_in(8) ? pick(bad_addresses) : reinterpret_cast<uint32_t>(&fuzz_landing);
    c[12] = one_in(2) ? sel(cs) : cs;
    c[13] = one_in(2) ? flags ^ (1u << below(22)) : flags;
    c[14] = one_in(8) ? pick(bad_addresses) : clone_at + 2 * page - 64;
    c[15] = one_in(6) ? sel(ss) : ss;
    c[16] = below(2); c[17] = 0; c[18] = below(20); c[19] = 0;
    fill_random(at + 80, 16);
    c[20] &= ~(1u << (SIGALRM - 1));
    return at;
}
uint32_t fs_type() {
    const char* names[] = {"ffs", "mfs", "kernfs", "procfs", "nfs", "cd9660", "msdos", "", "x"};
    return one_in(5) ? path() : reinterpret_cast<uint32_t>(pick(names));
}
uint32_t option_name() {
    constexpr uint32_t some[] = {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 19, 20, 21, 0x10, 0x20, 0x40,
                                 0x80, 0x100, 0x200, 0x400, 0x800, 0x1001, 0x1002, 0x1003, 0x1004,
                                 0x1005, 0x1006, 0x1007, 0x1008, 0x1009, 0x100a, 0};
    return one_in(6) ? rnd() : pick(some);
}

// The words of one argument of kind k; 'q' fills two.
int fill_arg(char k, uint32_t* w) {
    switch (k) {
    case 'f': *w = descriptor(); break;
    case 'p': *w = path(); break;
    case 'r': *w = in_pointer(); break;
    case 'w': *w = out_pointer(); break;
    case 'n': *w = length(); break;
    case 'c': *w = count(); break;
    case 'h': *w = one_in(5) ? pick(any_words) : below(12); break;
    case 'm': *w = mode(); break;
    case 'o': *w = open_flags(); break;
    case 'u': *w = one_in(5) ? rnd() : pick(ids); break;
    case 'P': *w = pid(); break;
    case 's': *w = signal_number(); break;
    case 'a': *w = vm_address(); break;
    case 'b': *w = break_address(); break;
    case 'x': *w = one_in(2) ? rnd() : pick(any_words); break;
    case 'S': *w = sockaddr_record(); break;
    case 'L': *w = address_length(); break;
    case 'l': *w = length_pointer(); break;
    case 'd': { const uint32_t v[] = {0, 1, 1, 2, 2, 17, 18, 3, 255, 0xffffffff}; *w = pick(v); break; }
    case 'T': { const uint32_t v[] = {1, 1, 2, 2, 3, 4, 5, 0, 0xffffffff, 0x10000001}; *w = pick(v); break; }
    case 'R': { const uint32_t v[] = {0, 0, 0, 1, 2, 4, 6, 17, 255, 0xffffffff}; *w = one_in(8) ? (rnd() & 0xff) : pick(v); break; }
    case 'O': { const uint32_t v[] = {0xffff, 0xffff, 0, 6, 17, 1, 255, 0xffffffff}; *w = pick(v); break; }
    case 'N': *w = option_name(); break;
    case 'v': *w = iovec_array(false); break;
    case 'V': *w = iovec_array(true); break;
    case 'M': *w = message_header(); break;
    case 't': *w = time_record(); break;
    case 'k': *w = ioctl_command(); break;
    case 'y': *w = sysctl_name(); break;
    case 'e': *w = descriptor_set(); break;
    case 'E': *w = poll_records(); break;
    case 'A': *w = pointer_array(); break;
    case 'C': *w = signal_context(); break;
    case 'g': *w = signal_action(); break;
    case 'G': *w = signal_set(false); break;
    case 'z': *w = fs_type(); break;
    case '_': *w = one_in(16) ? rnd() : 0; break;
    case 'q': {
        uint64_t v = one_in(4) ? (static_cast<uint64_t>(rnd()) << 32 | rnd()) : one_in(3) ? below(70000) : pick(offsets);
        w[0] = static_cast<uint32_t>(v);
        w[1] = static_cast<uint32_t>(v >> 32);
        return 2;
    }
    default: *w = any_word(); break;
    }
    return 1;
}

// ---- the worker

// The worker's own interrupt of every sleep: SIGALRM caught without restart, unblocked, every
// 20 ms (so that a call that waits costs little).
void arm_watchdog() {
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGALRM, &sa, nullptr);
    sigset_t alarm{};
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
    const uint32_t every[4] = {0, 20000, 0, 20000};
    ulib_syscall(SYS_setitimer, ITIMER_REAL, every, nullptr);
}

bool map_fixed(uint32_t at, uint32_t len, int prot, int flags, int fd = -1, uint32_t off = 0) {
    return ulib_syscall(SYS_mmap, at, len, prot, flags | MAP_FIXED, fd, 0, off, 0) == static_cast<int>(at);
}

void make_memory() {
    constexpr int rw = PROT_READ | PROT_WRITE, anon = MAP_ANON | MAP_PRIVATE;
    map_fixed(buf_at, buf_size, rw, anon);
    map_fixed(buf_at + buf_size, page, 0, anon);
    map_fixed(edge_at, page, rw, anon);
    map_fixed(edge_at + page, page, 0, anon);
    map_fixed(ro_at, page, rw, anon);
    fill_random(ro_at, page);
    ulib_syscall(SYS_mprotect, ro_at, page, PROT_READ);
    map_fixed(st_at, st_size, rw, anon);
    map_fixed(st_at + st_size, page, 0, anon);
    map_fixed(clone_at, 2 * page, rw, anon);
    fill_random(buf_at, buf_size);
    fill_random(edge_at, page);
    memset(reinterpret_cast<void*>(edge_at + page - 512), 'a', 512);
    // The arena: private and shared anonymous memory, a file mapped shared and privately.
    int fd = open("/tmp/fz/f2", O_RDWR | O_CREAT, 0644);
    if (fd >= 0) ftruncate(fd, 16 * page);
    map_fixed(arena_at, 8 * page, rw, anon);
    map_fixed(arena_at + 8 * page, 8 * page, rw, MAP_ANON | MAP_SHARED);
    map_fixed(arena_at + 16 * page, 8 * page, rw, MAP_SHARED, fd, 0);
    map_fixed(arena_at + 24 * page, 8 * page, rw, MAP_PRIVATE, fd, 8 * page);
    if (fd >= 0) close(fd);
    for (int i = 0; i < 4; ++i) {
        char* p = long_paths[i];
        const uint32_t want[] = {8 + 255, 8 + 256, 1023, 1025};
        strcpy(p, "/tmp/fz/");
        for (uint32_t n = 8; n < want[i]; ++n) p[n] = i < 2 ? 'a' : (n % 2 ? '/' : 'a');
        p[want[i]] = 0;
    }
}

// Descriptors of every kind, each made by the worker itself; failures are left alone.
void open_descriptors() {
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    if (null > 2) close(null);
    mkdir("/tmp/fz/d0", 0755);
    mkdir("/tmp/fz/d0/d1", 0755);
    symlink("f0", "/tmp/fz/l0");
    symlink("l1", "/tmp/fz/l1");
    mkfifo("/tmp/fz/p0", 0666);
    open("/tmp/fz/f0", O_RDWR | O_CREAT, 0644);
    open("/tmp/fz/f1", O_RDWR | O_CREAT | O_APPEND, 0644);
    open("/etc/passwd", O_RDONLY);
    open("/tmp/fz", O_RDONLY);
    open("/", O_RDONLY);
    open("/dev/zero", O_RDWR);
    open("/kern/msgbuf", O_RDONLY);
    open("/tmp/fz/p0", O_RDWR | O_NONBLOCK);
    open("/tmp/fz/p0", O_RDWR);            // a FIFO that blocks
    // Device nodes and kernfs files, a few of them each generation: most refuse this user.
    for (int i = 0; i < 6 && node_count > 0; ++i) {
        const int modes[] = {O_RDONLY, O_WRONLY, O_RDWR};
        open(node_paths[below(node_count)], pick(modes) | (one_in(2) ? O_NONBLOCK : 0));
    }
    int fds[2];
    pipe(fds);
    socketpair(AF_LOCAL, SOCK_STREAM, 0, fds);
    socketpair(AF_LOCAL, SOCK_DGRAM, 0, fds);
    // A local stream socket listening, a connection to it and its other end.
    sockaddr_un un{};
    un.sun_family = AF_LOCAL;
    snprintf(un.sun_path, sizeof un.sun_path, "/tmp/fz/s%d", ws.index % 2);
    un.sun_len = static_cast<uint8_t>(2 + strlen(un.sun_path) + 1);
    unlink(un.sun_path);
    int ls = socket(AF_LOCAL, SOCK_STREAM, 0);
    bind(ls, reinterpret_cast<sockaddr*>(&un), un.sun_len);
    listen(ls, 4);
    int lc = socket(AF_LOCAL, SOCK_STREAM, 0);
    connect(lc, reinterpret_cast<sockaddr*>(&un), un.sun_len);
    ulib_syscall(SYS_fcntl, ls, F_SETFL, O_NONBLOCK);
    accept(ls, nullptr, nullptr);
    // The same over TCP on the loopback, and a UDP socket that sends to itself.
    sockaddr_in in{};
    in.sin_len = sizeof in;
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(0x7f000001);
    in.sin_port = htons(static_cast<uint16_t>(5000 + 10 * ws.index));
    int ts = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ts, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bind(ts, reinterpret_cast<sockaddr*>(&in), sizeof in);
    listen(ts, 4);
    int tc = socket(AF_INET, SOCK_STREAM, 0);
    connect(tc, reinterpret_cast<sockaddr*>(&in), sizeof in);
    ulib_syscall(SYS_fcntl, ts, F_SETFL, O_NONBLOCK);
    accept(ts, nullptr, nullptr);
    int us = socket(AF_INET, SOCK_DGRAM, 0);
    in.sin_port = htons(static_cast<uint16_t>(5001 + 10 * ws.index));
    bind(us, reinterpret_cast<sockaddr*>(&in), sizeof in);
    connect(us, reinterpret_cast<sockaddr*>(&in), sizeof in);
    socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    socket(AF_ROUTE, SOCK_RAW, 0);
    // A pseudo-terminal pair, when one is free.
    const char* masters[] = {"/dev/ptyp0", "/dev/ptyp1"};
    const char* slaves[] = {"/dev/ttyp0", "/dev/ttyp1"};
    for (int i = 0; i < 2; ++i) {
        int m = open(masters[(i + ws.index) % 2], O_RDWR | O_NONBLOCK);
        if (m >= 0) {
            open(slaves[(i + ws.index) % 2], O_RDWR | O_NONBLOCK);
            break;
        }
    }
    dup(3);
    // Half of them do not wait.
    for (int fd = 3; fd < 40; ++fd)
        if (one_in(2)) ulib_syscall(SYS_fcntl, fd, F_SETFL, O_NONBLOCK);
}


void catch_signals() {
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    // Every signal that would end the worker, but those of its own faults and SIGKILL.
    for (int s = 1; s < NSIG; ++s) {
        if (s == SIGKILL || s == SIGSTOP || s == SIGALRM || s == SIGCHLD || s == SIGCONT || s == SIGSEGV ||
            s == SIGBUS || s == SIGILL || s == SIGFPE || s == SIGTRAP)
            continue;
        sigaction(s, &sa, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
    arm_watchdog();
}

bool forks(uint32_t number) {
    number &= 511;
    return number == SYS_fork || number == SYS_vfork || number == SYS_vfork_copy || number == SYS_clone;
}
bool touches_signals(uint32_t number) {
    return number == SYS_sigaction || number == SYS_sigprocmask || number == SYS_sigreturn ||
           number == SYS_setitimer || number == SYS_sigsuspend;
}

void reap_children() {
    for (int i = 0; i < 16; ++i) {
        int status;
        if (waitpid(-1, &status, WNOHANG) <= 0) break;
    }
}

const fuzz_call* pick_call() {
    static uint32_t total;
    if (total == 0)
        for (const fuzz_call& c : fuzz_calls) total += c.weight;
    uint32_t at = below(total);
    for (const fuzz_call& c : fuzz_calls) {
        if (at < c.weight) return &c;
        at -= c.weight;
    }
    return &fuzz_calls[1];
}

// The program, its data and the fixed areas, and the stack with the signal trampoline.
bool overlaps_own_memory(uint32_t at, uint32_t len) {
    const uint64_t end = uint64_t(at) + len;
    return (at < clone_at + 2 * page && end > 0x08048000) || (at < 0xc0000000 && end > 0xbfa00000) ||
           (at < slots_at + max_workers * page && end > slots_at);
}

// Draws one call: its number and words, with the few changes that keep the run going.
uint32_t draw_call(uint32_t* words, uint32_t* real) {
    ws.st_used = 0;
    ws.known_ioctl = false;
    ws.tree_name = -1;
    for (int i = 0; i < 8; ++i) words[i] = 0;
    if (one_in(80)) {                      // any number at all, with any words
        const uint32_t odd[] = {512, 513, 0xffffffff, 0x80000000, 1000, SYS_MAXSYSCALL - 1};
        uint32_t n = one_in(2) ? below(SYS_MAXSYSCALL) : pick(odd);
        // Not the calls whose words the run chooses with care.
        const uint32_t careful[] = {SYS_exit, SYS_syscall, SYS___syscall, SYS_kill, SYS_ptrace, SYS_execve,
                                    SYS_sigsuspend, SYS_clone};
        for (uint32_t k : careful)
            if ((n & 511) == k) n = 400;
        for (int i = 0; i < 8; ++i) words[i] = any_word();
        *real = n;
        return n;
    }
    const fuzz_call* c = pick_call();
    int at = 0;
    for (const char* k = c->args; *k != '\0'; ++k) at += fill_arg(*k, words + at);
    for (int i = at; i < 8; ++i) words[i] = any_word();
    uint32_t n = static_cast<uint32_t>(c->number);
    switch (n) {
    case SYS_kill:
        if (static_cast<int32_t>(words[0]) == -1) words[0] = static_cast<uint32_t>(ws.self);
        break;
    case SYS_ptrace: {                     // never traced by the watcher, never a sibling
        const uint32_t pids[] = {static_cast<uint32_t>(ws.self), static_cast<uint32_t>(ws.last_child),
                                 0, 0xffffffff, 1, static_cast<uint32_t>(ws.watcher), 99999};
        if (words[0] == 0) words[0] = 2;
        words[1] = pick(pids);
        break;
    }
    case SYS_execve:
        words[0] = one_in(4) ? bad_address() : reinterpret_cast<uint32_t>(pick(unrunnable_paths));
        break;
    case SYS_sigsuspend:
        words[0] = signal_set(true);
        break;
    case SYS_clone:
        if (words[0] & CLONE_VM) words[1] = one_in(8) ? pick(bad_addresses) | 1 : clone_at + 2 * page - 64;
        break;
    case SYS_ioctl:
        // A command of the headers mostly gets a buffer of exactly its size, ending on the
        // guard page: one byte more read or written faults.
        if (ws.known_ioctl && !one_in(4)) {
            uint32_t len = ioc_len(words[1]);
            words[2] = edge_at + page - len;
            fill_random(words[2], len);
        }
        break;
    case SYS_sysctl:
        // A name of the tree, whole; the old buffer and its length come in every
        // combination, a buffer without a length among them.
        if (ws.tree_name >= 0) {
            words[1] = tree_name_len[ws.tree_name] + (one_in(4) ? below(3) : 0);
            switch (below(4)) {
            case 0: words[3] = 0; break;
            case 1: words[2] = 0; break;
            default: break;
            }
            if (!one_in(3)) words[4] = 0;      // mostly no new value
        }
        break;
    }
    // A range call over the program's own memory ends the worker; let one in 64 through.
    if (c->args[0] == 'a' && c->args[1] == 'n' && overlaps_own_memory(words[0], words[1]) && !one_in(64))
        words[0] = arena_at + below(arena_pages) * page;
    *real = n;
    if (one_in(40)) {                      // the same call through an indirect form
        uint32_t via = one_in(2) ? SYS_syscall : SYS___syscall;
        int shift = via == SYS_syscall ? 1 : 2;
        for (int i = 7; i >= shift; --i) words[i] = words[i - shift];
        words[0] = n;
        if (shift == 2) words[1] = 0;
        return via;
    }
    return n;
}

// Fork and exit storms: children that exit at once with a random status, exit by a signal,
// or exec this program (which exits at once given -x), waited for with and without WNOHANG.
// A wait the worker's timer interrupts is made again, a bounded number of times.
void storm() {
    pid_t kids[8];
    int n = 0;
    for (int i = 0; i < 8; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            switch (i % 3) {
            case 0: _exit(static_cast<int>(rnd() & 0xff));
            case 1: kill(getpid(), SIGKILL); _exit(1);
            default: {
                char arg0[] = "syscall_fuzz", arg1[] = "-x";
                char* argv[] = {arg0, arg1, nullptr};
                char* envp[] = {nullptr};
                ulib_syscall(SYS_execve, "/test/syscall_fuzz", argv, envp);
                _exit(2);
            }
            }
        }
        if (pid > 0) kids[n++] = pid;
    }
    for (int i = 0; i < n; ++i) {
        int status;
        if (one_in(2) && waitpid(kids[i], &status, WNOHANG) == kids[i]) continue;
        for (int tries = 0; tries < 500; ++tries)
            if (waitpid(kids[i], &status, 0) == kids[i] || errno != EINTR) break;
    }
}

// Writes, truncates and reads back a file only this worker names, against the bytes it
// wrote; a difference fails the run. A call that fails (the file system full, the size
// limit) ends the check without a verdict.
constexpr uint32_t check_room = 96 * 1024;
bool unaligned_shrinks;
uint8_t model[check_room], readback[check_room];
bool read_back_check(fuzz_slot* slot) {
    // Nothing but the check's own calls may write into the model or the copy read back: no
    // signal frame (an alternate stack the drawn calls set up may lie over them) and no
    // profiling counts (the drawn calls may have pointed profil's buffer at them).
    sigset_t all, old_mask;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old_mask);
    ulib_syscall(SYS_profil, 0, 0, 0, 0);
    char name[32];
    snprintf(name, sizeof name, "/tmp/fz/c%d", ws.index);
    int fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        return true;
    }
    struct stat st;
    const uint32_t block = fstat(fd, &st) == 0 && st.st_blksize >= 512 ? st.st_blksize : 8192;
    uint32_t size = 0;
    bool ok = true;
    char steps[200] = "";                  // what each step did, for the report
    size_t used = 0;
    const uint32_t sizes[] = {0, 1, 511, 512, 1023, 1024, 3863, 4095, 4096, 8191, 8192, 8193, 20000,
                              16384, 65536, 65537};
    for (int step = 0; step < 8 && ok; ++step) {
        if (one_in(3)) {
            uint32_t to = one_in(2) ? pick(sizes) : below(check_room);
            if (to < size && !unaligned_shrinks) to &= ~(block - 1);
            if (ftruncate(fd, to) != 0) break;
            used += snprintf(steps + used, used < sizeof steps ? sizeof steps - used : 0, " truncate %u;", to);
            if (used >= sizeof steps) used = sizeof steps - 1;
            if (to > size) memset(model + size, 0, to - size);
            size = to;
        } else {
            uint32_t at = one_in(2) ? below(size + 1) : below(check_room / 2);
            uint32_t len = 1 + below(one_in(2) ? 2048 : 16384);
            if (at + len > check_room) len = check_room - at;
            uint8_t* data = model + at;
            if (at > size) memset(model + size, 0, at - size);
            uint32_t old_size = size;
            for (uint32_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(rnd());
            if (pwrite(fd, data, len, at) != static_cast<ssize_t>(len)) {
                size = old_size;
                break;
            }
            used += snprintf(steps + used, used < sizeof steps ? sizeof steps - used : 0, " write %u at %u;", len, at);
            if (used >= sizeof steps) used = sizeof steps - 1;
            if (at + len > size) size = at + len;
        }
        ssize_t got = pread(fd, readback, check_room, 0);
        if (fstat(fd, &st) != 0 || got < 0) break;
        if (static_cast<uint32_t>(got) != size || st.st_size != static_cast<off_t>(size) ||
            memcmp(readback, model, size) != 0) {
            uint32_t first = 0;
            while (first < size && first < static_cast<uint32_t>(got) && readback[first] == model[first]) ++first;
            // The worker's own descriptors are not the console's: the watcher prints this.
            snprintf(slot->failure, sizeof slot->failure, "worker %d (generation %u) read back %d bytes of %u, "
                     "size %d, first difference at %u, after step %d (block %u):%s", ws.index, slot->generation,
                     static_cast<int>(got), size, static_cast<int>(st.st_size), first, step, block, steps);
            ok = false;
        }
    }
    close(fd);
    unlink(name);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return ok;
}

[[noreturn]] void worker_main(fuzz_slot* slot, uint32_t seed) {
    ws.index = static_cast<int>(slot->worker);
    ws.self = getpid();
    ws.watcher = getppid();
    ws.last_child = 1;
    rng = mix(seed ^ mix(slot->worker * 0x9e3779b9u ^ mix(slot->generation + 1))) | 1;
    setsid();
    if (!become_user(test_user)) _exit(not_user_status);
    const int64_t no_core[2] = {0, 0};
    ulib_syscall(SYS_setrlimit, RLIMIT_CORE, no_core);
    chdir("/tmp/fz");
    ws.initial_break = reinterpret_cast<uint32_t>(sbrk(0));
    catch_signals();                       // first: a set-up call that waits is interrupted too
    make_memory();
    open_descriptors();
    slot->phase = 1;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const uint32_t calls = 3000 + below(3000);
    uint32_t words[8];
    for (uint32_t i = 0; i < calls; ++i) {
        if ((i & 63) == 63) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - start.tv_sec > generation_seconds) break;
            fill_random(buf_at + below(buf_size - 512), below(512));
            memset(reinterpret_cast<void*>(edge_at + page - 512), 'a', 512);
            reap_children();
            if (one_in(24)) storm();
            if (one_in(12) && !read_back_check(slot)) {
                slot->phase = 3;
                const timespec second{1, 0};
                for (;;) nanosleep(&second, nullptr);   // the watcher fails the run
            }
        }
        uint32_t real = 0;
        uint32_t number = draw_call(words, &real);
        fuzz_record& r = slot->ring[slot->next % ring_size];
        r.state = 0;
        r.seq = slot->calls;
        r.number = static_cast<int32_t>(number);
        for (int k = 0; k < 8; ++k) r.args[k] = words[k];
        r.result = 0;
        r.state = 1;
        ++slot->next;
        trap_result res;
        uint32_t how = (forks(real) ? trap_forks : 0) | (one_in(16) ? trap_gate : 0);
        if (one_in(16)) how |= rnd() & trap_flags;
        fuzz_trap(number, words, how, &res);
        r.result = res.failed ? -res.eax : res.eax;
        r.state = 2;
        ++slot->calls;
        if (forks(real) && !res.failed) {
            ws.last_child = res.eax;
            reap_children();
        }
        if (touches_signals(real & 511) || number != real || real >= SYS_MAXSYSCALL) arm_watchdog();
    }
    // The one exit call of the run's table, with a random status.
    slot->phase = 2;
    words[0] = rnd();
    fuzz_record& r = slot->ring[slot->next % ring_size];
    r.seq = slot->calls;
    r.number = SYS_exit;
    r.args[0] = words[0];
    r.state = 1;
    ++slot->next;
    trap_result res;
    fuzz_trap(SYS_exit, words, 0, &res);
    _exit(0);
}

// ---- the watcher

struct run_options {
    uint32_t seed = 1;
    int seconds = 180;
    uint32_t calls = 0;                    // 0: bounded by time alone
    int workers = 6;
};

const char* call_name(int32_t number) {
    if (number == SYS_syscall) return "syscall";
    if (number == SYS___syscall) return "__syscall";
    for (const fuzz_call& c : fuzz_calls)
        if (c.number == number) return c.name;
    return "nosys";
}

void print_calls(const fuzz_slot* slot, int last) {
    uint32_t next = slot->next;
    for (uint32_t i = next > static_cast<uint32_t>(last) ? next - last : 0; i < next; ++i) {
        const fuzz_record& r = slot->ring[i % ring_size];
        dprintf(1, "FUZZ   #%u %s(%d) %x %x %x %x %x %x %x %x = %d%s\n", r.seq, call_name(r.number), r.number,
                r.args[0], r.args[1], r.args[2], r.args[3], r.args[4], r.args[5], r.args[6], r.args[7],
                r.result, r.state == 1 ? " (inside the kernel)" : "");
    }
}

// The kernel's view of processes: state, flags and what they sleep on.
struct proc_view {
    int pid, ppid, stat;
    uint32_t flags;
    char wmesg[9];
    uint32_t uticks, sticks, pending, blocked;
    uint32_t estcpu, priority, usrpri, nice;
};
constexpr int SRUN = 2, SSLEEP = 3;
constexpr uint32_t NZERO = 20;             // the kernel's nice of 0
constexpr int proc_record = 608;
proc_view view_of(const uint8_t* rec) {
    proc_view v{};
    memcpy(&v.flags, rec + 112, 4);
    memcpy(&v.pid, rec + 116, 4);
    memcpy(&v.ppid, rec + 120, 4);
    v.stat = rec[360];
    memcpy(v.wmesg, rec + 392, 8);
    memcpy(&v.uticks, rec + 256, 4);
    memcpy(&v.sticks, rec + 264, 4);
    memcpy(&v.pending, rec + 296, 4);
    memcpy(&v.blocked, rec + 312, 4);
    memcpy(&v.estcpu, rec + 224, 4);
    v.priority = rec[361];
    v.usrpri = rec[362];
    v.nice = rec[363];
    return v;
}
// Every process (all = true) or the one with this pid; how many records were filled.
int view_processes(bool all, pid_t pid, uint8_t* recs, int room) {
    constexpr int kern_proc2 = 47, every = 0, by_pid = 1;
    const int name[6] = {CTL_KERN, kern_proc2, all ? every : by_pid, pid, proc_record, room};
    size_t len = static_cast<size_t>(room) * proc_record;
    if (sysctl(name, 6, recs, &len, nullptr, 0) != 0) return 0;
    return static_cast<int>(len / proc_record);
}
bool view_process(pid_t pid, proc_view* v) {
    static uint8_t rec[proc_record];
    if (view_processes(false, pid, rec, 1) != 1) return false;
    *v = view_of(rec);
    return true;
}
// Calls fn with the kernel's view of every child of parent, which it may wait for.
template <class F> void for_each_child(pid_t parent, F fn) {
    static uint8_t recs[128 * proc_record];
    int n = view_processes(true, 0, recs, 128);
    for (int i = 0; i < n; ++i) {
        proc_view v = view_of(recs + i * proc_record);
        if (v.ppid == parent) fn(v);
    }
}
void print_children(pid_t parent) {
    for_each_child(parent, [](const proc_view& v) {
        dprintf(1, "FUZZ   child %d: state %d, flags %#x, asleep on \"%s\", ticks %u user %u system, "
                "signals %#x pending %#x blocked, priority %u (user %u, nice %u, estcpu %u)\n", v.pid, v.stat,
                v.flags, v.wmesg, v.uticks, v.sticks, v.pending, v.blocked, v.priority, v.usrpri, v.nice, v.estcpu);
    });
}
// A worker may raise its nice to the limit and then wait for a child (a vfork parent cannot
// be interrupted): the child, as nice as its parent, may find no processor for as long as
// the other workers keep it busy, which is how the scheduler treats such a process, not a
// process the kernel holds. The runnable children above the default nice get it back (the
// watcher is root); how many did.
int lift_nice_children(pid_t parent) {
    int lifted = 0;
    for_each_child(parent, [&](const proc_view& v) {
        constexpr int prio_process = 0;
        if (v.stat == SRUN && v.nice > NZERO && ulib_syscall(SYS_setpriority, prio_process, v.pid, 0) == 0) ++lifted;
    });
    return lifted;
}

// Every entry of /dev and of /kern, for the workers to open and name.
void list_nodes() {
    const char* dirs[] = {"/dev", "/kern"};
    for (const char* dir : dirs) {
        DIR* d = opendir(dir);
        if (d == nullptr) continue;
        while (dirent* e = readdir(d)) {
            if (node_count == max_nodes) break;
            if (e->d_name[0] == '.') continue;
            snprintf(node_paths[node_count++], sizeof node_paths[0], "%s/%s", dir, e->d_name);
        }
        closedir(d);
    }
}

// The signaller: the test user, sending the workers and their groups signals they catch,
// stops and continues, every few milliseconds, while their calls sleep.
[[noreturn]] void signaller_main(uint32_t seed, int workers) {
    rng = mix(seed ^ 0x5157a11e) | 1;
    setsid();
    if (!become_user(test_user)) _exit(not_user_status);
    const int sigs[] = {SIGUSR1, SIGUSR2, SIGHUP, SIGINT, SIGTERM, SIGIO, SIGURG, SIGWINCH, SIGINFO,
                        SIGCHLD, SIGCONT, SIGPIPE, SIGALRM, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGXCPU, SIGPROF};
    for (;;) {
        pid_t target = slot_of(below(workers))->pid;
        if (target > 0) kill(one_in(4) ? -target : target, pick(sigs));
        const timespec gap{0, static_cast<long>(below(5) * 1000 * 1000)};
        nanosleep(&gap, nullptr);
    }
}

// The test user's processes left over, workers' orphans that init inherited among them: each
// is sent SIGKILL, and any still there (not a zombie) a few seconds later is reported with
// the kernel's view of it. How many were left.
int kill_what_is_left() {
    static uint8_t recs[128 * proc_record];
    constexpr int szomb = 5;
    const pid_t self = getpid();
    auto users = [&](auto fn) {
        int n = view_processes(true, 0, recs, 128);
        for (int i = 0; i < n; ++i) {
            const uint8_t* rec = recs + i * proc_record;
            proc_view v = view_of(rec);
            uint32_t uid;
            memcpy(&uid, rec + 136, 4);         // the effective user id
            if (v.pid != self && v.pid > 1 && uid == test_user && v.stat != szomb) fn(v);
        }
    };
    int found = 0;
    users([&](const proc_view& v) {
        ++found;
        kill(v.pid, SIGKILL);
    });
    dprintf(1, "fuzz: %d processes of the test user left after the workers, sent SIGKILL\n", found);
    int left = 0;
    for (int tries = 0; tries < 40; ++tries) {
        left = 0;
        users([&](const proc_view&) { ++left; });
        if (left == 0) return 0;
        while (waitpid(-1, nullptr, WNOHANG) > 0) {}
        const timespec step{0, 250 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
    users([](const proc_view& v) {
        dprintf(1, "FUZZ STUCK: process %d (parent %d) did not end on SIGKILL: state %d, flags %#x, asleep on "
                "\"%s\", signals %#x pending\n", v.pid, v.ppid, v.stat, v.flags, v.wmesg, v.pending);
    });
    return left;
}

pid_t start_worker(int w, uint32_t seed) {
    fuzz_slot* slot = slot_of(w);
    slot->calls = 0;
    slot->next = 0;
    slot->phase = 0;
    memset(slot->ring, 0, sizeof slot->ring);
    slot->failure[0] = 0;
    pid_t pid = fork();
    if (pid == 0) worker_main(slot, seed);
    slot->pid = pid;
    return pid;
}

int run(const run_options& o) {
    dprintf(1, "fuzz: seed %u, %d workers, %d seconds, %u calls at most\n", o.seed, o.workers, o.seconds, o.calls);
    if (ulib_syscall(SYS_mmap, slots_at, max_workers * page, PROT_READ | PROT_WRITE,
                     MAP_ANON | MAP_SHARED | MAP_FIXED, -1, 0, 0, 0) != static_cast<int>(slots_at)) {
        dprintf(1, "FUZZ FAILED: cannot map the shared slots (errno %d)\n", errno);
        return 1;
    }
    mkdir("/tmp/fz", 0755);
    chown("/tmp/fz", test_user, test_user);
    for (int w = 0; w < max_workers; ++w) {
        fuzz_slot* slot = slot_of(w);
        slot->mark[0] = fuzz_mark ^ o.seed;
        slot->mark[1] = ~o.seed;
        slot->worker = static_cast<uint32_t>(w);
        slot->pid = 0;
    }
    uint32_t done_calls = 0, restarts = 0, stuck = 0, spinning = 0, lifted = 0, misread = 0;
    int lifts[max_workers] = {};           // times this generation's nice children were lifted
    uint32_t ended_by[66] = {};            // by signal number; 0 an exit, 65 a failed fork
    uint32_t seen[max_workers] = {}, stalled[max_workers] = {};
    list_nodes();
    walk_tree();
    dprintf(1, "fuzz: %d device and kernfs nodes, %d sysctl names\n", node_count, tree_name_count);
    for (int w = 0; w < o.workers; ++w) start_worker(w, o.seed);
    pid_t signaller = fork();
    if (signaller == 0) signaller_main(o.seed, o.workers);
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    int last_second = 0;
    for (;;) {
        const timespec tick{0, 250 * 1000 * 1000};
        nanosleep(&tick, nullptr);
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG | WUNTRACED)) > 0) {
            if (WIFSTOPPED(status)) {
                kill(pid, SIGCONT);
                continue;
            }
            if (pid == signaller) {
                signaller = fork();
                if (signaller == 0) signaller_main(o.seed + restarts, o.workers);
                continue;
            }
            for (int w = 0; w < o.workers; ++w) {
                fuzz_slot* slot = slot_of(w);
                if (slot->pid != pid) continue;
                done_calls += slot->calls;
                ++restarts;
                ++ended_by[WIFSIGNALED(status) ? WTERMSIG(status) & 63 : 0];
                ++slot->generation;
                stalled[w] = 0;
                lifts[w] = 0;
                start_worker(w, o.seed);
            }
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        int second = now.tv_sec - start.tv_sec;
        if (second == last_second) continue;
        last_second = second;
        uint32_t calls = done_calls;
        for (int w = 0; w < o.workers; ++w) {
            fuzz_slot* slot = slot_of(w);
            calls += slot->calls;
            if (slot->phase == 3 && slot->pid > 0) {
                // A file read back other than written: the run fails, and goes on with the
                // worker started again.
                slot->failure[sizeof slot->failure - 1] = 0;
                dprintf(1, "FUZZ FAILED: %s\n", slot->failure);
                ++misread;
                slot->phase = 2;
                kill(slot->pid, SIGKILL);
                continue;
            }
            const fuzz_record& last = slot->ring[(slot->next + ring_size - 1) % ring_size];
            bool inside = slot->phase == 0 || (slot->next > 0 && last.state == 1);
            stalled[w] = slot->calls == seen[w] && inside ? stalled[w] + 1 : 0;
            seen[w] = slot->calls;
            if (stalled[w] == stuck_seconds) {
                // Awake, it runs its own code: a context sigreturn resumed, or a handler whose
                // fault comes back at once. Asleep, the kernel has held it.
                proc_view v{};
                const bool seen_asleep = view_process(slot->pid, &v) && v.stat == SSLEEP;
                if (slot->phase != 0 && !seen_asleep) {
                    ++spinning;
                } else if (lifts[w] < max_lifts && lift_nice_children(slot->pid) > 0) {
                    ++lifted;
                    ++lifts[w];
                    stalled[w] = stuck_seconds - 5;
                    continue;
                } else {
                    ++stuck;
                    dprintf(1, "FUZZ STUCK: worker %d (pid %d, generation %u) asleep on \"%s\" in one call for %d "
                            "seconds%s:\n", w, slot->pid, slot->generation, v.wmesg, stuck_seconds,
                            slot->phase == 0 ? " while setting up" : "");
                    print_calls(slot, 8);
                    print_children(slot->pid);
                }
                kill(slot->pid, SIGKILL);
            } else if (stalled[w] == 3 * stuck_seconds) {
                dprintf(1, "FUZZ STUCK: worker %d (pid %d) did not end on SIGKILL\n", w, slot->pid);
            }
        }
        if (second % 10 == 0)
            dprintf(1, "fuzz: %d s, %u calls, %u workers started again, %u stuck\n", second, calls, restarts, stuck);
        if (second >= o.seconds || (o.calls != 0 && calls >= o.calls)) {
            kill(signaller, SIGKILL);
            waitpid(signaller, nullptr, 0);
            for (int w = 0; w < o.workers; ++w) {
                kill(-slot_of(w)->pid, SIGKILL);
                kill(slot_of(w)->pid, SIGKILL);
            }
            int left = 0;
            for (int w = 0; w < o.workers; ++w) {
                int s = wait_bounded(slot_of(w)->pid, 10);
                if (s == -1 && waitpid(slot_of(w)->pid, &s, WNOHANG) == 0) {
                    ++left;
                    dprintf(1, "FUZZ STUCK: worker %d (pid %d) did not end at the end of the run:\n", w,
                            slot_of(w)->pid);
                    print_calls(slot_of(w), 8);
                }
            }
            dprintf(1, "fuzz: %u workers ended while running their own code, nice children lifted %u times; "
                    "workers ended by", spinning, lifted);
            for (int s = 0; s < 66; ++s)
                if (ended_by[s] != 0) dprintf(1, " %s %d: %u,", s == 0 ? "exit" : "signal", s, ended_by[s]);
            dprintf(1, "\n");
            const int unkillable = kill_what_is_left();
            left += unkillable;
            if (stuck == 0 && left == 0 && misread == 0) {
                dprintf(1, "FUZZ done: %u calls in %d s, seed %u\n", calls, second, o.seed);
                return 0;
            }
            dprintf(1, "FUZZ FAILED: %u stuck, %d did not end, %u files read back wrong, seed %u\n", stuck, left,
                    misread, o.seed);
            return 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv, char**) {
    run_options o;
    int c;
    while ((c = getopt(argc, argv, "s:t:n:w:xT")) != -1) {
        if (c == 'x') return 0;            // a storm's exec: ends at once
        if (c == 'T') unaligned_shrinks = true;
        else if (c == 's') o.seed = static_cast<uint32_t>(strtoul(optarg, nullptr, 0));
        else if (c == 't') o.seconds = atoi(optarg);
        else if (c == 'n') o.calls = static_cast<uint32_t>(strtoul(optarg, nullptr, 0));
        else if (c == 'w') o.workers = atoi(optarg);
        else return 2;
    }
    if (o.workers < 1 || o.workers > max_workers) o.workers = 6;
    return run(o);
}
