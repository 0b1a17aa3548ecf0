// The quirk table; see usb_quirks.h.
#include "dev/usb/usb_quirks.h"

// With no flag set, tests on uq_flags need no null check while the descriptor is still unknown.
constinit const usbd_quirks usbd_no_quirk = {0};

// A row for a real device needs a nonzero vendor, since 0 stops the search. A release of 0x0000 is
// an exact value, not a wildcard.
constinit const usb_quirk_entry usb_quirks[] = {
    {0x0458, 0x0001, 0x0100, {UQ_NO_SET_PROTO}},
    {0x1608, 0x0001, 0x0094, {UQ_SWAP_UNICODE}},
    {0x046e, 0x6782, 0x0100, {UQ_NO_STRINGS}},
    {0x06e1, 0x0008, 0x0002, {UQ_NO_STRINGS}},
    {0x0565, 0x0001, 0x0101, {UQ_NO_STRINGS}},
    {0x056a, 0x0000, 0x0101, {UQ_NO_STRINGS}},
    {0x04fa, 0x4201, 0x00a2, {UQ_BAD_ADC}},
    {0x04d2, 0x0070, 0x0103, {UQ_BAD_ADC}},
    {0x04d2, 0xff05, 0x0000, {UQ_BAD_AUDIO}},
    {0x05c7, 0x2011, 0x0110, {UQ_SPUR_BUT_UP}},
    {0x0566, 0x2802, 0x0001, {UQ_SPUR_BUT_UP}},
    {0x0711, 0x0100, 0x0102, {UQ_BUS_POWERED}},
    {0x0711, 0x0210, 0x0102, {UQ_BUS_POWERED}},
    {0x0870, 0x0001, 0x0100, {UQ_ASSUME_CM_OVER_DATA | UQ_NO_STRINGS}},
    {0x0451, 0x1446, 0x0110, {UQ_POWER_CLAIM}},
    {0x04a5, 0x2022, 0x0000, {UQ_NO_STRINGS}},
    {0x0562, 0x0001, 0x0009, {UQ_AU_NO_FRAC}},
    {0x1527, 0x0201, 0x0100, {UQ_AU_INP_ASYNC}},
    {0x03f0, 0x0004, USB_QUIRK_ANY_RELEASE, {UQ_BROKEN_BIDIR}},
    {0x03f0, 0x0104, USB_QUIRK_ANY_RELEASE, {UQ_BROKEN_BIDIR}},
    {0x03f0, 0x0204, USB_QUIRK_ANY_RELEASE, {UQ_BROKEN_BIDIR}},
    {0x03f0, 0x0304, USB_QUIRK_ANY_RELEASE, {UQ_BROKEN_BIDIR}},
    {0x03f0, 0x0404, USB_QUIRK_ANY_RELEASE, {UQ_BROKEN_BIDIR}},
    {0, 0, 0, {0}},
};
// 23 device rows plus the end row; adding a row means raising this count.
static_assert(sizeof usb_quirks / sizeof usb_quirks[0] == 24);

// Never returns null, and the result points into the static table, so it is not freed. Product
// 0x0104 of vendor 0x03f0 matches at any release, while 0x04a5/0x2022 at release 0x0100 misses its
// 0x0000 row and gets the empty record.
const usbd_quirks* usbd_find_quirk(const usb_device_descriptor* d) {
    uint16_t vendor = usb_getw(d->idVendor), product = usb_getw(d->idProduct), rev = usb_getw(d->bcdDevice);
    const usb_quirk_entry* t = usb_quirks;
    for (; t->vendor != 0; ++t)
        if (t->vendor == vendor && t->product == product &&
            (t->release == USB_QUIRK_ANY_RELEASE || t->release == rev))
            break;
    return &t->quirks;
}
