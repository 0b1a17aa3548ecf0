// The firmware image kue sends a cold adapter. No image can be carried in this kernel: the
// shipped segments are empty, so a cold adapter is refused with a message and stays
// unattached; an adapter whose firmware already runs attaches without one.
#include "dev/usb/if_kuereg.h"

constinit const kue_firmware kue_shipped_firmware = {nullptr, 0, nullptr, 0, nullptr, 0};
constinit const kue_firmware* kue_firmware_image = &kue_shipped_firmware;
