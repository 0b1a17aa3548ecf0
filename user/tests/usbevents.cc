// The USB control unit as its one reader sees it: a second open is refused, a read of any
// size but one event record is refused, what is queued drains without blocking; then, told
// "ready", it waits for a keyboard (vendor 0x0627) to be attached and detached and reports
// both events, the detach at the address the attach gave.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "dev/usb/usb.h"
#include "report.h"

namespace {
constexpr uint16_t keyboard_vendor = 0x0627;
constexpr int max_events = 100;            // events read before giving up on the keyboard's
}  // namespace

int main(int, char**, char**) {
    test_report r{"usbevents", 0};
    int fd = open("/dev/usb", O_RDONLY | O_NONBLOCK);
    test_check(r, "open", fd >= 0);
    if (fd < 0) return test_done(r);
    int again = open("/dev/usb", O_RDONLY);
    test_check(r, "second_open_busy", again < 0 && errno == EBUSY, "open gave %d", again);
    usb_event ue;
    test_check(r, "short_read_refused", read(fd, &ue, 100) < 0 && errno == EINVAL);
    int queued = 0;
    ssize_t n;
    while ((n = read(fd, &ue, sizeof ue)) == static_cast<ssize_t>(sizeof ue) && queued < max_events) ++queued;
    test_check(r, "queue_drained", n < 0 && errno == EAGAIN, "%d events, then %d", queued, static_cast<int>(n));
    test_check(r, "blocking", fcntl(fd, F_SETFL, 0) == 0);
    dprintf(1, "usbevents: ready\n");

    int addr = -1;
    bool detached = false;
    for (int i = 0; i < max_events && !detached; ++i) {
        n = read(fd, &ue, sizeof ue);
        if (n != static_cast<ssize_t>(sizeof ue)) break;
        const usb_device_info& di = ue.u.ue_device;
        if (ue.ue_type == USB_EVENT_DEVICE_ATTACH && di.udi_vendorNo == keyboard_vendor && addr < 0) {
            addr = di.udi_addr;
            dprintf(1, "usbevents: attach of %s at bus %d address %d\n", di.udi_product, di.udi_bus, addr);
        } else if (ue.ue_type == USB_EVENT_DEVICE_DETACH && addr > 0 && di.udi_addr == addr) {
            detached = true;
            dprintf(1, "usbevents: detach at address %d\n", addr);
        }
    }
    test_check(r, "device_attach_event", addr > 0);
    test_check(r, "device_detach_event", detached);
    close(fd);
    return test_done(r);
}
