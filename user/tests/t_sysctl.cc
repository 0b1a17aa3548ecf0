// The sysctl call from both sides of the privilege line:
// - as an ordinary user, every node of the tree (every two- and three-component name, and
//   the deeper process, argument and route names) asked with an old buffer and no
//   old-length pointer: each call returns, an error or 0, and writes nothing into the
//   buffer, for which it was given no room; asked with a length, the disk names and
//   statistics come back with their length;
// - as root, the mbuf low-water nodes given a kernel or an unmapped address for the new or
//   the old value: 14, the value unchanged and nothing of the kernel's read back.
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "as_user.h"
#include "report.h"
#include "user/lib/ulib.h"

namespace {

constexpr int kern = 1, hw = 6, kern_mbuf = 39, mbuf_mblowat = 4, mbuf_mcllowat = 5;
constexpr size_t buf_size = 8192;
constexpr uint8_t mark = 0xa5;

bool untouched(const uint8_t* buf) {
    for (size_t i = 0; i < buf_size; ++i)
        if (buf[i] != mark) return false;
    return true;
}

// One name asked with an old buffer and no length: it must leave the buffer as it was. The
// number of names that wrote into it, after the first's components in *bad.
int ask_without_length(const int* name, unsigned len, uint8_t* buf, int* bad) {
    memset(buf, mark, buf_size);
    (void)sysctl(name, len, buf, nullptr, nullptr, 0);
    if (untouched(buf)) return 0;
    if (bad[0] == 0)
        for (unsigned i = 0; i < len && i < 6; ++i) bad[i] = name[i] + 1;
    return 1;
}

int walk_the_tree_without_lengths() {
    static uint8_t buf[buf_size];
    int bad[6] = {};
    int wrote = 0;
    for (int top = 1; top <= 12; ++top)
        for (int second = 0; second <= 64; ++second) {
            int two[2] = {top, second};
            wrote += ask_without_length(two, 2, buf, bad);
            for (int third = 0; third <= 6; ++third) {
                int three[3] = {top, second, third};
                wrote += ask_without_length(three, 3, buf, bad);
            }
        }
    const int pid = getpid();
    for (int op = 0; op <= 6; ++op) {
        int table[4] = {kern, 14, op, 0};
        wrote += ask_without_length(table, 4, buf, bad);
        int table2[6] = {kern, 47, op, 0, 648, 4};
        wrote += ask_without_length(table2, 6, buf, bad);
        int args[4] = {kern, 48, pid, op};
        wrote += ask_without_length(args, 4, buf, bad);
    }
    const int route[6] = {4, 17, 0, 0, 1, 0};
    wrote += ask_without_length(route, 6, buf, bad);
    const int rlimit[5] = {10, 0x7fffffff, 2, 1, 1};
    wrote += ask_without_length(rlimit, 5, buf, bad);
    if (wrote != 0) {
        dprintf(1, "t_sysctl: %d names wrote without a length, first %d.%d.%d.%d.%d.%d (each +1)\n",
                wrote, bad[0], bad[1], bad[2], bad[3], bad[4], bad[5]);
        return 1;
    }
    return 0;
}

// The named nodes of the report, with a length: 0 and the length of what came back.
int disk_nodes_with_lengths() {
    static uint8_t buf[buf_size];
    const int names[2][2] = {{hw, 8}, {hw, 9}};
    for (const auto& name : names) {
        size_t len = sizeof buf;
        if (sysctl(name, 2, buf, &len, nullptr, 0) != 0) return 2;
        if (len > sizeof buf) return 3;
        size_t need = 0;
        if (sysctl(name, 2, nullptr, &need, nullptr, 0) != 0 || need < len) return 4;
    }
    return 0;
}

void as_a_user(test_report& r) {
    int status = wait_bounded(spawn_as(test_user, [] { return walk_the_tree_without_lengths(); }), 120);
    char why[48];
    test_check(r, "every_node_without_an_old_length_returns_and_writes_nothing",
               status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "%s",
               status_words(status, why, sizeof why));
    status = wait_bounded(spawn_as(test_user, [] { return disk_nodes_with_lengths(); }), 30);
    test_check(r, "disk_names_and_statistics_come_back_with_their_length",
               status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "%s",
               status_words(status, why, sizeof why));
}

void low_water_addresses(test_report& r) {
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0);
    if (page == MAP_FAILED || munmap(page, 4096) != 0) {
        test_check(r, "unmapped_page", false, "mmap or munmap");
        return;
    }
    struct address { const char* what; void* at; };
    const address bad[] = {{"a kernel address", reinterpret_cast<void*>(0xc0100000u)},
                           {"the kernel's last page", reinterpret_cast<void*>(0xfffff000u)},
                           {"an unmapped page", page}};
    const int nodes[] = {mbuf_mblowat, mbuf_mcllowat};
    for (int node : nodes) {
        const int name[3] = {kern, kern_mbuf, node};
        int before = -1;
        size_t len = sizeof before;
        const bool read = sysctl(name, 3, &before, &len, nullptr, 0) == 0 && len == sizeof before;
        test_check(r, node == mbuf_mblowat ? "mblowat_reads" : "mcllowat_reads", read, "sysctl");
        if (!read) continue;
        for (const address& a : bad) {
            errno = 0;
            int rc = sysctl(name, 3, nullptr, nullptr, a.at, sizeof(int));
            int now = -1;
            len = sizeof now;
            const bool kept = sysctl(name, 3, &now, &len, nullptr, 0) == 0 && now == before;
            char check[80];
            snprintf(check, sizeof check, "%s_new_value_from_%s", node == mbuf_mblowat ? "mblowat" : "mcllowat",
                     a.what);
            for (char* c = check; *c; ++c)
                if (*c == ' ' || *c == '\'') *c = '_';
            test_check(r, check, rc == -1 && errno == EFAULT && kept, "result %d, value %d (was %d)", rc, now,
                       before);
            errno = 0;
            len = sizeof(int);
            rc = sysctl(name, 3, a.at, &len, nullptr, 0);
            snprintf(check, sizeof check, "%s_old_value_to_%s", node == mbuf_mblowat ? "mblowat" : "mcllowat", a.what);
            for (char* c = check; *c; ++c)
                if (*c == ' ' || *c == '\'') *c = '_';
            test_check(r, check, rc == -1 && errno == EFAULT, "result %d", rc);
        }
        // A value from the caller's own memory still goes in.
        int same = before;
        test_check(r, node == mbuf_mblowat ? "mblowat_takes_a_user_value" : "mcllowat_takes_a_user_value",
                   sysctl(name, 3, nullptr, nullptr, &same, sizeof same) == 0, "sysctl");
    }
}

}  // namespace

int main(int, char**, char**) {
    test_report r{"sysctl", 0};
    as_a_user(r);
    low_water_addresses(r);
    return test_done(r);
}
