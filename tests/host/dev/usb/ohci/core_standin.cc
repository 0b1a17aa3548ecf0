// What the transfer interface compiled into these tests calls in parts of the core that
// are not built with the kernel yet; the tests build their pipes themselves.
#include "tests/host/support/hosted.h"

#include "dev/usb/usbdi.h"

usbd_status usbd_setup_pipe(usb_device*, usb_interface*, usb_endpoint*, int, usb_pipe**) {
    ADD_FAILURE() << "usbd_setup_pipe is not part of these tests";
    return USBD_INVAL;
}

usbd_status usbd_fill_iface_data(usb_device*, int, int) {
    ADD_FAILURE() << "usbd_fill_iface_data is not part of these tests";
    return USBD_INVAL;
}

int usb_controller_print(void*, const char*) { return 0; }
