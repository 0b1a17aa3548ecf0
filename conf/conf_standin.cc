// Weak stand-in for the character device switch until the compiled-in table lands: no major
// has an entry.
#include "conf/conf.h"

[[gnu::weak]] const char_device_switch* cdevsw_lookup(dev_t) { return nullptr; }
