// The character device switch entry of a terminal's device, in a file of its own: hosted
// tests of the terminal layer give their own, so that they need not link every driver.
#include "conf/conf.h"
#include "tty/tty.h"

const char_device_switch* tty_device_switch(dev_t dev) {
    return dev_major(dev) < static_cast<uint32_t>(NCHRDEV) ? &cdevsw[dev_major(dev)] : nullptr;
}
