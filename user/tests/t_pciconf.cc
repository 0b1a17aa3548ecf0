// The display adapter's configuration registers through the controlling terminal: an
// ordinary user may read them, but a write (one that would move the adapter's memory
// window) gets 1 and leaves the register as it was; the superuser's write goes through.
#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "as_user.h"
#include "dev/pci/pciio.h"
#include "report.h"
#include "user/lib/ulib.h"

namespace {

constexpr uint32_t bar0 = 0x10;

bool read_reg(int fd, uint32_t reg, uint32_t* value) {
    pciio_cfgreg r{reg, 0};
    if (ioctl(fd, PCI_IOC_CFGREAD, &r) != 0) return false;
    *value = r.value;
    return true;
}

// As the user: 0 when the reads work, both writes are refused with 1 and the BAR is kept.
int user_writes_refused() {
    int fd = open("/dev/tty", O_RDWR);
    if (fd < 0) return 2;
    uint32_t id = 0, before = 0, after = 0;
    if (!read_reg(fd, 0, &id) || id == 0xffffffffu || id == 0) return 3;
    if (!read_reg(fd, bar0, &before)) return 4;
    const uint32_t values[] = {0u, before};
    for (uint32_t value : values) {
        pciio_cfgreg w{bar0, value};
        errno = 0;
        if (ioctl(fd, PCI_IOC_CFGWRITE, &w) != -1 || errno != EPERM) return 5;
    }
    if (!read_reg(fd, bar0, &after) || after != before) return 6;
    close(fd);
    return 0;
}

}  // namespace

int main(int, char**, char**) {
    test_report r{"pciconf", 0};
    int status = wait_bounded(spawn_as(test_user, [] { return user_writes_refused(); }), 30);
    char why[48];
    test_check(r, "configuration_writes_through_dev_tty_by_a_user_get_eperm",
               status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "%s",
               status_words(status, why, sizeof why));
    // The superuser writes the register's own value back: accepted, nothing moved.
    int fd = open("/dev/tty", O_RDWR);
    uint32_t before = 0, after = 0;
    bool ok = fd >= 0 && read_reg(fd, bar0, &before);
    pciio_cfgreg w{bar0, before};
    ok = ok && ioctl(fd, PCI_IOC_CFGWRITE, &w) == 0 && read_reg(fd, bar0, &after) && after == before;
    test_check(r, "the_superusers_write_goes_through", ok, "BAR0 %#x then %#x", before, after);
    if (fd >= 0) close(fd);
    return test_done(r);
}
