// The bus device "usb" that every host controller attaches on its usb_bus, and its character
// device (major 55): the control unit's event queue and the bus units' requests.
#pragma once

#include <cstdint>

#include "core/types.h"
#include "dev/usb/usbdivar.h"

struct proc;
struct uio;

struct usb_softc {
    device sc_dev;
    usb_bus* sc_bus;
    usb_port sc_port;                      // the root hub's port: 500 mA, number 0
    proc* sc_event_thread;                 // the exploration thread, none once it ended
    uint8_t sc_dying;                      // refuses opens and ioctls; ends exploration
};

extern cfdriver usb_cd;
extern const cfattach usb_ca;

// The controller's print routine for its usb child.
int usb_controller_print(void* aux, const char* pnp);

// Bit 0 of the bus device's row flags: enumerate the devices present at boot during
// autoconfiguration, before the threads run.
constexpr int USB_CF_EXPLORE_COLD = 0x1;

constexpr uint32_t USB_EVENT_RECORD_SIZE = 384;

int usbopen(dev_t dev, int flag, int mode, proc* p);
int usbclose(dev_t dev, int flag, int mode, proc* p);
int usbread(dev_t dev, uio* uio, int flag);
int usbioctl(dev_t dev, uint32_t cmd, void* data, int flag, proc* p);
int usbpoll(dev_t dev, int events, proc* p);

// The bus's exploration loop, run by its thread (and by tests).
void usb_discover(usb_softc* sc);
// Takes the oldest queued event: 1 when there was one.
int usb_get_next_event(usb_event* ue);
// Events queued for the control unit.
int usb_event_queue_length();
