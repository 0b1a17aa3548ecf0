#include "tests/host/dev/usb/uhci/uhci_fixture.h"
