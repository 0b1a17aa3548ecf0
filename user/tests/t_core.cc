// Core files: a program killed by SIGQUIT leaves "<command>.core" in its current directory,
// and its wait status says so. The file is checked here byte by byte: the ELF header, one
// loadable header per segment and the note header last, the three notes ("Mirast-CORE"
// with the process information, then the registers and the floating-point state), segment
// contents from the first page boundary after the notes, and a word of the dead process's
// memory found where its segment header says. A core file of another owner is not reused.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "report.h"

namespace {

constexpr const char* core_path = "/tmp/t_core.core";
volatile uint32_t marker;                  // set by the child before it dies

uint32_t word(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t half(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Forks a child that sets the marker, moves to /tmp and sends itself SIGQUIT; its pid and
// wait status.
pid_t die_by_sigquit(int* status) {
    pid_t pid = fork();
    if (pid == 0) {
        marker = 0x5eed0000u ^ static_cast<uint32_t>(getpid());
        if (chdir("/tmp") != 0) _exit(2);
        signal(SIGQUIT, SIG_DFL);
        kill(getpid(), SIGQUIT);
        _exit(3);
    }
    *status = -1;
    if (pid > 0) waitpid(pid, status, 0);
    return pid;
}

// Reads the whole core file; its size, or -1.
ssize_t read_core(uint8_t** out) {
    int fd = open(core_path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > 16 * 1024 * 1024) {
        if (fd >= 0) close(fd);
        return -1;
    }
    auto* b = static_cast<uint8_t*>(malloc(static_cast<size_t>(st.st_size)));
    ssize_t n = b != nullptr ? pread(fd, b, static_cast<size_t>(st.st_size), 0) : -1;
    close(fd);
    *out = b;
    return n == st.st_size ? n : -1;
}

// The layout; nullptr when it holds, else what is wrong.
const char* check_layout(const uint8_t* b, uint32_t size, pid_t pid) {
    static const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    if (size < 52 || memcmp(b, ident, 16) != 0) return "ELF identification";
    if (half(b + 16) != 4 || half(b + 18) != 3 || word(b + 20) != 1 || word(b + 24) != 0)
        return "type, machine, version or entry";
    if (word(b + 28) != 52 || word(b + 32) != 0 || half(b + 40) != 52 || half(b + 42) != 32)
        return "header offsets and sizes";
    uint32_t phnum = half(b + 44);
    if (phnum < 2 || 52 + 32 * phnum > size) return "program-header count";
    const uint8_t* note = b + 52 + 32 * (phnum - 1);
    uint32_t notes_at = 52 + 32 * phnum;
    if (word(note) != 4 || word(note + 4) != notes_at || word(note + 16) != 408 || word(note + 20) != 0)
        return "note header";
    if (notes_at + 408 > size) return "notes past the end";

    // The notes: {name size, description size, type}, name padded to 4, description.
    struct want_note { uint32_t namesz, descsz, type; const char* name; };
    static const want_note notes[] = {
        {12, 156, 1, "Mirast-CORE"}, {14, 64, 33, "Mirast-CORE@1"}, {14, 108, 35, "Mirast-CORE@1"}};
    const uint8_t* n = b + notes_at;
    const uint8_t* procinfo = nullptr;
    for (const want_note& w : notes) {
        if (word(n) != w.namesz || word(n + 4) != w.descsz || word(n + 8) != w.type ||
            memcmp(n + 12, w.name, w.namesz) != 0)
            return "a note's header or name";
        if (w.type == 1) procinfo = n + 12 + ((w.namesz + 3) & ~3u);
        n += 12 + ((w.namesz + 3) & ~3u) + w.descsz;
    }
    if (word(procinfo) != 1 || word(procinfo + 4) != 156 || word(procinfo + 8) != SIGQUIT ||
        word(procinfo + 80) != static_cast<uint32_t>(pid) || word(procinfo + 84) != static_cast<uint32_t>(getpid()) ||
        word(procinfo + 120) != 1 || strcmp(reinterpret_cast<const char*>(procinfo + 124), "t_core") != 0)
        return "process information";

    // Segments: contents in map order from the page boundary after the notes; the marker's
    // segment holds its value at the right place.
    uint32_t expect_off = (notes_at + 408 + 4095) & ~4095u;
    uint32_t want = 0x5eed0000u ^ static_cast<uint32_t>(pid);
    auto at = reinterpret_cast<uint32_t>(&marker);
    bool found = false;
    for (uint32_t i = 0; i + 1 < phnum; ++i) {
        const uint8_t* ph = b + 52 + 32 * i;
        uint32_t off = word(ph + 4), va = word(ph + 8), filesz = word(ph + 16), memsz = word(ph + 20);
        if (word(ph) != 1 || word(ph + 28) != 4096 || filesz > memsz) return "a loadable header";
        if (off != expect_off) return "segment contents out of place";
        if (off + filesz > size) return "segment past the end";
        if (at >= va && at + 4 <= va + filesz) found = word(b + off + (at - va)) == want;
        expect_off += filesz;
    }
    if (expect_off != size) return "file size is not the sum of the segments";
    return found ? nullptr : "the marker is not in the dump";
}

}  // namespace

int main(int, char**, char**) {
    test_report r{"core", 0};
    unlink(core_path);
    int status;
    pid_t pid = die_by_sigquit(&status);
    test_check(r, "sigquit_status_says_core_dumped",
               pid > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT && WCOREDUMP(status),
               "status %#x", status);
    uint8_t* b = nullptr;
    ssize_t size = read_core(&b);
    test_check(r, "core_file_named_after_the_command", size > 0, "read_core returned %d", static_cast<int>(size));
    if (size > 0) {
        const char* wrong = check_layout(b, static_cast<uint32_t>(size), pid);
        test_check(r, "core_file_layout", wrong == nullptr, "%s", wrong ? wrong : "");
    }
    free(b);

    // Somebody else's file of that name is left alone, and the status has no core flag.
    int fd = open(core_path, O_WRONLY | O_TRUNC);
    bool planted = fd >= 0 && write(fd, "not yours", 9) == 9 && chown(core_path, 100, 100) == 0;
    if (fd >= 0) close(fd);
    pid = die_by_sigquit(&status);
    char back[16] = {};
    fd = open(core_path, O_RDONLY);
    ssize_t n = fd >= 0 ? read(fd, back, sizeof(back)) : -1;
    if (fd >= 0) close(fd);
    test_check(r, "other_owners_core_file_is_not_reused",
               planted && WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT && !WCOREDUMP(status) && n == 9 &&
                   memcmp(back, "not yours", 9) == 0,
               "status %#x, %d bytes left", status, static_cast<int>(n));
    unlink(core_path);
    return test_done(r);
}
