// /dev/console (character major 0): requests go to the console driver's device, or, while
// console output is redirected to a terminal and the console is not remote, to that
// terminal's device.
//
// Rules:
// - Process context; every entry forwards to another device's entry.
#include "conf/conf.h"
#include "core/cred.h"
#include "core/kprintf.h"
#include "core/proc.h"
#include "dev/console/cons.h"
#include "fs/vfs/vnode.h"
#include "sys/poll.h"
#include "tty/tty.h"

vnode* cn_devvp;

namespace {

// Output and control go to the redirect terminal while there is one, unless the console is
// a remote (serial) one.
bool redirected() { return console_tty != nullptr && (cn_tab == nullptr || cn_tab->cn_pri != CN_REMOTE); }

const char_device_switch* console_driver(dev_t* dev) {
    if (redirected()) {
        *dev = console_tty->tty_device_number;
    } else {
        if (cn_tab == nullptr) return nullptr;
        *dev = cn_tab->cn_dev;
    }
    return tty_device_switch(*dev);
}

}  // namespace

int cnopen(dev_t dev, int flags, int mode, proc* p) {
    if (cn_tab == nullptr) return 0;
    dev_t cdev = cn_tab->cn_dev;
    if (cdev == NODEV) panic("cnopen: cn_tab->cn_dev == NODEV\n");
    if (cdev == dev) panic("cnopen: cn_tab->cn_dev == dev\n");
    // A reference on the driver's device, so that closes of its own device node do not
    // close it under the console.
    if (cn_devvp == nullptr) (void)cdevvp(cdev, &cn_devvp);
    const char_device_switch* d = tty_device_switch(cdev);
    if (d == nullptr || d->d_open == nullptr) return ENXIO;
    return d->d_open(cdev, flags, mode, p);
}

int cnclose(dev_t, int flags, int mode, proc* p) {
    if (cn_tab == nullptr) return 0;
    dev_t cdev = cn_tab->cn_dev;
    if (cn_devvp != nullptr) {
        vrele(cn_devvp);
        cn_devvp = nullptr;
    }
    vnode* vp;
    if (vfinddev(cdev, VCHR, &vp) && vcount(vp) != 0) return 0;
    const char_device_switch* d = tty_device_switch(cdev);
    if (d == nullptr || d->d_close == nullptr) return ENXIO;
    return d->d_close(cdev, flags, mode, p);
}

int cnread(dev_t, uio* uio, int flags) {
    // Input belongs to the console driver: while output goes elsewhere, reading gives end of file.
    if (redirected()) return 0;
    if (cn_tab == nullptr) return ENXIO;
    const char_device_switch* d = tty_device_switch(cn_tab->cn_dev);
    if (d == nullptr || d->d_read == nullptr) return ENXIO;
    return d->d_read(cn_tab->cn_dev, uio, flags);
}

int cnwrite(dev_t, uio* uio, int flags) {
    dev_t dev;
    const char_device_switch* d = console_driver(&dev);
    if (d == nullptr || d->d_write == nullptr) return ENXIO;
    return d->d_write(dev, uio, flags);
}

int cnioctl(dev_t, uint32_t cmd, void* data, int flags, proc* p) {
    // Anyone with /dev/console open may take the redirect back, given the privilege.
    if (cmd == TTY_REDIRECT_CONSOLE && console_tty != nullptr) {
        int error = superuser_check(p->p_cred->pc_ucred, &p->p_acflag);
        if (error == 0) console_tty = nullptr;
        return error;
    }
    dev_t dev;
    const char_device_switch* d = console_driver(&dev);
    if (d == nullptr || d->d_ioctl == nullptr) return ENXIO;
    return d->d_ioctl(dev, cmd, data, flags, p);
}

void cnstop(tty*, int) {}

int cnpoll(dev_t, int events, proc* p) {
    dev_t dev;
    const char_device_switch* d = console_driver(&dev);
    // Without a console nothing is ready; the error shows as an error event, not as data.
    if (d == nullptr || d->d_poll == nullptr) return POLLERR;
    return d->d_poll(dev, events, p);
}
