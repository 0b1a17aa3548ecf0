// The hub driver, for root hubs under the bus device and for hubs under hubs.
#pragma once

#include <cstdint>

#include "dev/usb/usbdivar.h"

struct uhub_softc {
    device sc_dev;
    usb_device* sc_hub;                    // the hub's device
    usb_pipe* sc_ipipe;                    // the status-change interrupt pipe
    uint8_t sc_status[1];                  // its buffer, not decoded
    uint8_t sc_running;                    // set once attach has powered the ports
};

constexpr int UHUB_INTR_INTERVAL = 255;    // ms
constexpr int UHUB_MAX_RESTARTS = 5;

extern cfdriver uhub_cd;
extern const cfattach uhub_ca;             // under the bus device
extern const cfattach uhub_uhub_ca;        // under another hub

int uhub_match(device* parent, cfdata* cf, void* aux);
usbd_status uhub_explore(usb_device* dev);
void uhub_intr(usb_xfer* xfer, void* addr, usbd_status status);
