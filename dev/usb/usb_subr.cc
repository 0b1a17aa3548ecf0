// Enumeration and driver matching: addresses, the first descriptor reads, quirks, offering a
// device to drivers as a whole and interface by interface, strings and the one-line device
// description, the device-information record, and tearing a device down.
//
// Rules:
// - Process context (a bus's exploration thread or autoconfiguration); requests sleep, and
//   delays busy-wait while the bus is polled or the system is cold.
// - A device is in its bus's table only between a successful SET_ADDRESS and its removal;
//   every failure of usbd_new_device frees the record and its address.
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/sleep.h"
#include "arch/i386/clock.h"
#include "dev/usb/usb_quirks.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"

namespace {
// Raised before use, so the first device gets 1. Addresses are reused after a disconnect, and the
// cookie tells the new device from the old one.
int usb_cookie_no;

// Indexed directly by usbd_status, so the order must follow that enum. The assertion below checks
// the count, not the order.
const char* const usbd_error_strs[] = {
    "NORMAL_COMPLETION", "IN_PROGRESS", "PENDING_REQUESTS", "NOT_STARTED", "INVAL", "NOMEM",
    "CANCELLED", "BAD_ADDRESS", "IN_USE", "NO_ADDR", "SET_ADDR_FAILED", "NO_POWER", "TOO_DEEP",
    "IOERROR", "NOT_CONFIGURED", "TIMEOUT", "SHORT_XFER", "STALLED", "INTERRUPTED",
};
static_assert(sizeof usbd_error_strs / sizeof usbd_error_strs[0] == USBD_ERROR_MAX);

// Locator indexes of a USB child's row, in the order the attach argument holds them.
int uaa_locator(const usb_attach_arg* uaa, int i) {
    switch (i) {
    case USBCF_PORT: return uaa->port;
    case USBCF_CONFIGURATION: return uaa->configno;
    case USBCF_INTERFACE: return uaa->ifaceno;
    case USBCF_VENDOR: return uaa->vendor;
    case USBCF_PRODUCT: return uaa->product;
    default: return uaa->release;
    }
}

void fill_uaa(usb_attach_arg* uaa, usb_device* dev, int port) {
    *uaa = {};
    uaa->device = dev;
    uaa->port = port;
    // -1 means not chosen yet: usbd_submatch skips such a locator and usbd_print leaves it out.
    uaa->configno = -1;
    uaa->ifaceno = -1;
    uaa->vendor = usb_getw(dev->ddesc.idVendor);
    uaa->product = usb_getw(dev->ddesc.idProduct);
    uaa->release = usb_getw(dev->ddesc.bcdDevice);
}

// A child array of one driver.
usbd_status set_only_child(usb_device* dev, device* dv) {
    // The second slot holds the null that ends the list; usb_disconnect_port and
    // usbd_fill_deviceinfo walk it until they meet that null.
    dev->subdevs = static_cast<device**>(malloc(2 * sizeof(device*), M_USB, M_NOWAIT | M_CANFAIL));
    if (dev->subdevs == nullptr) return USBD_NOMEM;
    dev->subdevs[0] = dv;
    dev->subdevs[1] = nullptr;
    return USBD_NORMAL_COMPLETION;
}
}  // namespace

// A status outside the table, negative ones included through the unsigned cast, is printed as a
// number into one static buffer, which the next such call overwrites.
const char* usbd_errstr(usbd_status err) {
    static char buffer[5];
    if (static_cast<unsigned>(err) < USBD_ERROR_MAX) return usbd_error_strs[err];
    snprintf(buffer, sizeof buffer, "%d", err);
    return buffer;
}

// Reads a string descriptor in two requests: one byte to learn the length, then that many bytes.
// On success bLength is at least 2 and covers only bytes that arrived, so callers can compute the
// character count from it.
usbd_status usbd_get_string_desc(usb_device* dev, int sindex, int langid, usb_string_descriptor* sdesc) {
    usb_device_request req;
    uint32_t actlen;
    usb_fill_request(&req, UT_READ_DEVICE, UR_GET_DESCRIPTOR, static_cast<uint16_t>(UDESC_STRING << 8 | sindex),
                     static_cast<uint16_t>(langid), 1);
    usbd_status err = usbd_do_request_flags(dev, &req, sdesc, USBD_SHORT_XFER_OK, &actlen, USBD_DEFAULT_TIMEOUT);
    if (err != USBD_NORMAL_COMPLETION) return err;
    if (actlen < 1) return USBD_SHORT_XFER;
    uint8_t len = sdesc->bLength;
    if (len < 2) {
        // Too short for its own header: an empty string.
        sdesc->bLength = 2;
        return USBD_NORMAL_COMPLETION;
    }
    usb_setw(req.wLength, len);
    err = usbd_do_request_flags(dev, &req, sdesc, USBD_SHORT_XFER_OK, &actlen, USBD_DEFAULT_TIMEOUT);
    if (err != USBD_NORMAL_COMPLETION) return err;
    // What arrived bounds the characters, whatever the second answer's length byte claims.
    uint32_t have = actlen < len ? actlen : len;
    // Rounded down to whole two-byte characters: if 20 bytes are claimed and 11 arrive, bLength
    // becomes 10, which is 4 characters.
    if (sdesc->bLength > have) sdesc->bLength = static_cast<uint8_t>(have & ~1u);
    if (sdesc->bLength < 2) sdesc->bLength = 2;
    return USBD_NORMAL_COMPLETION;
}

// Converts string si to plain characters in buf, which must hold USB_MAX_STRING_LEN bytes. Returns
// buf, or null when the device has no such string or the read fails; buf is then left untouched.
char* usbd_get_string(usb_device* dev, int si, char* buf) {
    uint32_t swap = dev->quirks->uq_flags & UQ_SWAP_UNICODE;
    // Index 0 in a descriptor means no string; on the wire it selects the language list read
    // below.
    if (si == 0) return nullptr;
    if (dev->quirks->uq_flags & UQ_NO_STRINGS) return nullptr;
    usb_string_descriptor us;
    // -1 means the language was not asked for yet. The first listed language is kept for later
    // strings, and a failure stores 0 so the list is not requested each time.
    if (dev->langid == -1) {
        usbd_status err = usbd_get_string_desc(dev, 0, 0, &us);
        if (err != USBD_NORMAL_COMPLETION || us.bLength < 4) dev->langid = 0;
        else dev->langid = static_cast<int16_t>(usb_getw(us.bString[0]));
    }
    if (usbd_get_string_desc(dev, si, static_cast<uint16_t>(dev->langid), &us) != USBD_NORMAL_COMPLETION)
        return nullptr;
    char* s = buf;
    // Two bytes are header and each character takes two, so a bLength of 10 gives 4. The cap below
    // leaves room for the terminator.
    int n = us.bLength / 2 - 1;
    if (n > USB_MAX_STRING_LEN - 1) n = USB_MAX_STRING_LEN - 1;
    for (int i = 0; i < n; ++i) {
        // Only characters with a zero high byte are kept. With the swap quirk, an 'A' sent as 00
        // 41 has lo 0 and is taken from hi; other characters become '?'.
        uint8_t lo = us.bString[i][0], hi = us.bString[i][1];
        if (hi == 0) *s++ = static_cast<char>(lo);
        else if (swap && lo == 0) *s++ = static_cast<char>(hi);
        else *s++ = '?';
    }
    *s = '\0';
    return buf;
}

// Trims both ends in place, keeping inner spaces. e stays just past the last non-space copied, so
// cutting there drops the trailing ones: "  ab c  " becomes "ab c", and a string of spaces becomes
// empty.
void usbd_trim_spaces(char* p) {
    if (p == nullptr) return;
    char* q = p;
    while (*q == ' ') ++q;
    char* e = p;
    while (*q != '\0') {
        if (*q != ' ') {
            *p++ = *q++;
            e = p;
        } else {
            *p++ = *q++;
        }
    }
    *e = '\0';
}

// Fills v and p, each USB_MAX_STRING_LEN bytes. With usedev zero it sends no requests and uses the
// numeric ids; the same text, such as "vendor 0x046e", replaces a string that is missing or blank.
void usbd_devinfo_vp(usb_device* dev, char* v, char* p, int usedev) {
    if (dev == nullptr) {
        v[0] = p[0] = '\0';
        return;
    }
    char* vendor = nullptr;
    char* product = nullptr;
    if (usedev) {
        vendor = usbd_get_string(dev, dev->ddesc.iManufacturer, v);
        usbd_trim_spaces(vendor);
        if (vendor != nullptr && *vendor == '\0') vendor = nullptr;
        product = usbd_get_string(dev, dev->ddesc.iProduct, p);
        usbd_trim_spaces(product);
        if (product != nullptr && *product == '\0') product = nullptr;
    }
    if (vendor == nullptr) snprintf(v, USB_MAX_STRING_LEN, "vendor 0x%04x", usb_getw(dev->ddesc.idVendor));
    if (product == nullptr) snprintf(p, USB_MAX_STRING_LEN, "product 0x%04x", usb_getw(dev->ddesc.idProduct));
}

// Formats 0x0110 as "1.10" and returns the characters written, so usbd_devinfo can advance its
// pointer.
int usbd_print_bcd(char* cp, int bcd) { return sprintf(cp, "%x.%02x", bcd >> 8, bcd & 0xff); }

// Builds the line piece by piece without a length limit, so cp needs room for two full strings and
// the numbers; usbd_print allocates USB_DEVINFO_SIZE. Reading the strings sends requests to the
// device.
void usbd_devinfo(usb_device* dev, int showclass, char* cp) {
    char vendor[USB_MAX_STRING_LEN], product[USB_MAX_STRING_LEN];
    usbd_devinfo_vp(dev, vendor, product, 1);
    cp += sprintf(cp, "%s %s", vendor, product);
    if (showclass) cp += sprintf(cp, ", class %d/%d", dev->ddesc.bDeviceClass, dev->ddesc.bDeviceSubClass);
    cp += sprintf(cp, ", rev ");
    cp += usbd_print_bcd(cp, usb_getw(dev->ddesc.bcdUSB));
    *cp++ = '/';
    cp += usbd_print_bcd(cp, usb_getw(dev->ddesc.bcdDevice));
    sprintf(cp, ", addr %d", dev->address);
}

// Process context, or busy-waiting while polled or cold.
void usb_delay_ms(usb_bus* bus, unsigned ms) {
    // The scheduler can't be relied on in these states, so the wait is spun in microseconds, with
    // one extra millisecond.
    if (bus->use_polling || cold) {
        delay((ms + 1) * 1000);
        return;
    }
    // Ticks are rounded up, plus one because the current tick is already partly over: 50 ms at hz
    // 100 gives 5 + 1 = 6 ticks.
    int chan = 0;               // a private address: nothing wakes it
    (void)timed_sleep(&chan, PRIBIO, "usbdly", static_cast<int>((ms * hz + 999) / 1000 + 1), nullptr);
}

void usbd_delay_ms(usb_device* dev, unsigned ms) { usb_delay_ms(dev->bus, ms); }

// Starts a port reset and polls every 50 ms, up to ten times, for the reset-change bit. Success is
// also returned when the device has vanished meanwhile, so the caller must check the connect bit
// in ps.
usbd_status usbd_reset_port(usb_device* dev, int port, usb_port_status* ps) {
    usbd_status err = usbd_set_port_feature(dev, port, UHF_PORT_RESET);
    if (err != USBD_NORMAL_COMPLETION) return err;
    int n = 10;
    do {
        usbd_delay_ms(dev, 50);
        err = usbd_get_port_status(dev, port, ps);
        if (err != USBD_NORMAL_COMPLETION) return err;
        if (!(usb_getw(ps->wPortStatus) & UPS_CURRENT_CONNECT_STATUS)) return USBD_NORMAL_COMPLETION;
    } while ((usb_getw(ps->wPortChange) & UPS_C_PORT_RESET) == 0 && --n > 0);
    // n reaches 0 only when the tenth poll also lacked the bit; if that poll sees it, the loop
    // ends with n still 1.
    if (n == 0) return USBD_TIMEOUT;
    // The change bit stays set until cleared, and a stale one would make the next reset look
    // finished at once. The delay then gives the device time to recover.
    err = usbd_clear_port_feature(dev, port, UHF_C_PORT_RESET);
    usbd_delay_ms(dev, 50);
    return err;
}

// Address 0 is skipped because unaddressed devices answer there. The slot is not reserved: it
// stays empty until usbd_new_device fills it, so two enumerations on one bus must not overlap.
int usbd_get_new_address(usb_bus* bus) {
    for (int addr = 1; addr < USB_MAX_DEVICES; ++addr)
        if (bus->devices[addr] == nullptr) return addr;
    return -1;
}

usbd_status usbd_reload_device_desc(usb_device* dev) {
    usbd_status err = usbd_get_device_desc(dev, &dev->ddesc);
    if (err != USBD_NORMAL_COMPLETION) return err;
    // The quirks depend on the ids just read, so they are looked up again with each reload. After
    // a failed read the old pointer stays.
    dev->quirks = usbd_find_quirk(&dev->ddesc);
    return USBD_NORMAL_COMPLETION;
}

// Undoes a failed usbd_new_device at any stage. Before an address is recorded dev->address is 0,
// so only the unused slot 0 is cleared. dev is gone on return.
void usbd_remove_device(usb_device* dev, usb_port* up) {
    up->device = nullptr;
    dev->bus->devices[dev->address] = nullptr;
    // A configuration selected while probing goes with the record.
    usb_free_device(dev);
}

int usbd_print(void* aux, const char* pnp) {
    auto* uaa = static_cast<usb_attach_arg*>(aux);
    // Autoconfiguration passes a name in pnp when no driver took the device. The early passes stay
    // quiet, since a later one may still find a driver; only the generic pass reports it.
    if (pnp != nullptr) {
        if (!uaa->usegeneric) return QUIET;
        char* devinfo = static_cast<char*>(malloc(USB_DEVINFO_SIZE, M_TEMP, M_NOWAIT | M_CANFAIL));
        if (devinfo != nullptr) {
            usbd_devinfo(uaa->device, 1, devinfo);
            printf("%s, %s", devinfo, pnp);
            free(devinfo, M_TEMP);
        } else {
            printf("%s", pnp);
        }
    }
    if (uaa->port != 0) printf(" port %d", uaa->port);
    if (uaa->configno != -1) printf(" configuration %d", uaa->configno);
    if (uaa->ifaceno != -1) printf(" interface %d", uaa->ifaceno);
    return UNCONF;
}

// Rejects a row whose fixed locators contradict the device, then records how specific the row is
// in matchlvl and lets the driver decide.
int usbd_submatch(device* parent, cfdata* cf, void* aux) {
    auto* uaa = static_cast<usb_attach_arg*>(aux);
    // A row without the six USB locators (a root hub's row under the bus device) matches
    // on its driver alone.
    int nlocs = 0;
    while (cf->cf_locnames != nullptr && cf->cf_locnames[nlocs] != nullptr) ++nlocs;
    if (nlocs < USBCF_NLOCS) {
        uaa->matchlvl = 0;
        return cf->cf_attach->ca_match(parent, cf, aux);
    }
    const int* loc = cf->cf_loc;
    // Port 0 skips the locator check. Otherwise a row fixed to port 2 rejects a device on port 3,
    // but a row fixed to an interface is not rejected on that ground while ifaceno is -1.
    if (uaa->port != 0) {
        for (int i = 0; i < USBCF_NLOCS; ++i) {
            int want = loc[i], have = uaa_locator(uaa, i);
            if (want != LOC_ANY && have != -1 && want != have) return 0;
        }
    }
    if (uaa->vendor == loc[USBCF_VENDOR] && loc[USBCF_VENDOR] != LOC_ANY && uaa->product == loc[USBCF_PRODUCT] &&
        loc[USBCF_PRODUCT] != LOC_ANY) {
        uaa->matchlvl = (loc[USBCF_RELEASE] != LOC_ANY && uaa->release == loc[USBCF_RELEASE])
                            ? UMATCH_VENDOR_PRODUCT_REV
                            : UMATCH_VENDOR_PRODUCT;
    } else {
        uaa->matchlvl = 0;
    }
    return cf->cf_attach->ca_match(parent, cf, aux);
}

// Offers the device in three passes: as a whole, then interface by interface in each
// configuration, then to generic drivers. The first pass that finds a driver ends the search.
// Finding none is still success, and the device keeps its address with no children.
usbd_status usbd_probe_and_attach(device* parent, usb_device* dev, int port, int addr) {
    usb_attach_arg uaa;
    fill_uaa(&uaa, dev, port);
    if (device* dv = config_found(parent, &uaa, usbd_print, usbd_submatch); dv != nullptr)
        return set_only_child(dev, dv);

    int nconfs = dev->ddesc.bNumConfigurations;
    for (int confi = 0; confi < nconfs; ++confi) {
        usbd_status err = usbd_set_config_index(dev, confi, 1);
        if (err != USBD_NORMAL_COMPLETION) {
            printf("%s: port %d, set config at addr %d failed\n", parent->dev_name, port, addr);
            return err;
        }
        int nifaces = dev->cdesc->bNumInterface;
        // bNumInterface is one byte, so 256 entries are enough for any descriptor.
        usb_interface* ifaces[256];
        for (int i = 0; i < nifaces; ++i) ifaces[i] = &dev->ifaces[i];
        // Drivers get the array itself, so one that needs several interfaces can clear the entries
        // it takes, and the loop below passes over them.
        uaa.ifaces = ifaces;
        uaa.nifaces = nifaces;
        uaa.configno = dev->cdesc->bConfigurationValue;
        dev->subdevs = static_cast<device**>(malloc((nifaces + 1) * sizeof(device*), M_USB, M_NOWAIT | M_CANFAIL));
        if (dev->subdevs == nullptr) return USBD_NOMEM;
        int found = 0;
        for (int i = 0; i < nifaces; ++i) {
            if (ifaces[i] == nullptr) continue;   // claimed by a driver of another interface
            uaa.iface = ifaces[i];
            uaa.ifaceno = ifaces[i]->idesc->bInterfaceNumber;
            if (device* dv = config_found(parent, &uaa, usbd_print, usbd_submatch); dv != nullptr) {
                dev->subdevs[found++] = dv;
                // The list is kept terminated after each addition; the extra slot in the
                // allocation is for this null.
                dev->subdevs[found] = nullptr;
                ifaces[i] = nullptr;
            }
        }
        // One attached driver settles the configuration, because switching to another would take
        // its interfaces away. Interfaces without a driver stay unclaimed.
        if (found != 0) return USBD_NORMAL_COMPLETION;
        free(dev->subdevs, M_USB);
        dev->subdevs = nullptr;
    }

    // No driver for any configuration: back to the first, and a generic driver may have it.
    if (dev->ddesc.bNumConfigurations > 1) (void)usbd_set_config_index(dev, 0, 0);
    // Starting afresh also drops uaa.ifaces, which pointed at an array local to the loop, and sets
    // the configuration and interface back to -1.
    fill_uaa(&uaa, dev, port);
    uaa.usegeneric = 1;
    if (device* dv = config_found(parent, &uaa, usbd_print, usbd_submatch); dv != nullptr)
        return set_only_child(dev, dv);
    return USBD_NORMAL_COMPLETION;
}

// Brings up a device just reset on port up: default pipe at address 0, short descriptor read, full
// read, SET_ADDRESS, then drivers. The steps depend on each other in this order. On failure
// nothing stays in the port or the bus table.
usbd_status usbd_new_device(device* parent, usb_bus* bus, int depth, int speed, int port, usb_port* up) {
    int addr = usbd_get_new_address(bus);
    if (addr < 0) {
        printf("%s: No free USB addresses, new device ignored.\n", bus->bdev.dev_name);
        return USBD_NO_ADDR;
    }
    auto* dev = static_cast<usb_device*>(malloc(sizeof(usb_device), M_USB, M_NOWAIT | M_ZERO | M_CANFAIL));
    if (dev == nullptr) return USBD_NOMEM;
    dev->bus = bus;
    dev->def_ep.edesc = &dev->def_ep_desc;
    // The real packet size is unknown until the first descriptor read, so the default endpoint
    // starts with 8 bytes.
    dev->def_ep_desc = {USB_ENDPOINT_DESCRIPTOR_SIZE, UDESC_ENDPOINT, 0, UE_CONTROL, {USB_MAX_IPACKET, 0}, 0};
    dev->quirks = &usbd_no_quirk;
    dev->address = 0;
    dev->depth = static_cast<uint8_t>(depth);
    dev->powersrc = up;
    dev->myhub = up->parent;
    // Finds the nearest high-speed hub upstream; myhighhub stays null when there is none.
    for (usb_device* hub = up->parent; hub != nullptr; hub = hub->myhub) {
        if (hub->speed == USB_SPEED_HIGH) {
            dev->myhighhub = hub;
            break;
        }
    }
    dev->speed = static_cast<uint8_t>(speed);
    dev->langid = -1;
    dev->cookie = ++usb_cookie_no;

    usbd_status err = usbd_setup_pipe(dev, nullptr, &dev->def_ep, USBD_DEFAULT_INTERVAL, &dev->default_pipe);
    if (err != USBD_NORMAL_COMPLETION) {
        usbd_remove_device(dev, up);
        return err;
    }
    up->device = dev;

    usb_device_descriptor* dd = &dev->ddesc;
    // A device may be slow to answer after its reset, so the read is tried three times, 200 ms
    // apart. Eight bytes fit in one packet and reach as far as bMaxPacketSize.
    for (int i = 0; i < 3; ++i) {
        err = usbd_get_desc(dev, UDESC_DEVICE, 0, USB_MAX_IPACKET, dd);
        if (err == USBD_NORMAL_COMPLETION) break;
        usbd_delay_ms(dev, 200);
    }
    if (err != USBD_NORMAL_COMPLETION) {
        usbd_remove_device(dev, up);
        return err;
    }
    if (speed == USB_SPEED_HIGH) dd->bMaxPacketSize = 64;
    // A packet size of 0 could never move a byte (and controllers divide by it).
    if (dd->bDescriptorType != UDESC_DEVICE || dd->bLength < USB_DEVICE_DESCRIPTOR_SIZE || dd->bMaxPacketSize == 0) {
        usbd_remove_device(dev, up);
        return USBD_INVAL;
    }
    // Must come before the full read: the 18 bytes span several packets at small sizes, and the
    // end of a transfer is judged by the packet size.
    usb_setw(dev->def_ep_desc.wMaxPacketSize, dd->bMaxPacketSize);
    err = usbd_reload_device_desc(dev);
    if (err != USBD_NORMAL_COMPLETION) {
        usbd_remove_device(dev, up);
        return err;
    }
    if (usbd_set_address(dev, addr) != USBD_NORMAL_COMPLETION) {
        usbd_remove_device(dev, up);
        return USBD_SET_ADDR_FAILED;
    }
    // The device needs a moment to take up its new address. dev->address changes only afterwards,
    // so later requests go to the new address.
    usbd_delay_ms(dev, 10);
    dev->address = static_cast<uint8_t>(addr);
    // From here the device can be found through the bus table, and usbd_remove_device clears this
    // slot because dev->address now names it.
    bus->devices[addr] = dev;

    dev->power = USB_MIN_POWER;
    dev->self_powered = 0;
    usbd_add_dev_event(USB_EVENT_DEVICE_ATTACH, dev);

    err = usbd_probe_and_attach(parent, dev, port, addr);
    if (err != USBD_NORMAL_COMPLETION) {
        usbd_remove_device(dev, up);
        return err;
    }
    return USBD_NORMAL_COMPLETION;
}

// Fills the record handed to user programs. With usedev nonzero it requests strings from the
// device and so may sleep.
void usbd_fill_deviceinfo(usb_device* dev, usb_device_info* di, int usedev) {
    *di = {};
    di->udi_bus = static_cast<uint8_t>(dev->bus->usbctl != nullptr ? dev->bus->usbctl->dev_unit : 0);
    di->udi_addr = dev->address;
    di->udi_cookie = static_cast<uint32_t>(dev->cookie);
    usbd_devinfo_vp(dev, di->udi_vendor, di->udi_product, usedev);
    usbd_print_bcd(di->udi_release, usb_getw(dev->ddesc.bcdDevice));
    di->udi_vendorNo = usb_getw(dev->ddesc.idVendor);
    di->udi_productNo = usb_getw(dev->ddesc.idProduct);
    di->udi_releaseNo = usb_getw(dev->ddesc.bcdDevice);
    di->udi_class = dev->ddesc.bDeviceClass;
    di->udi_subclass = dev->ddesc.bDeviceSubClass;
    di->udi_protocol = dev->ddesc.bDeviceProtocol;
    di->udi_config = dev->config;
    // A self-powered device draws nothing from the bus budget, so 0 is reported.
    di->udi_power = dev->self_powered ? 0 : dev->power;
    di->udi_speed = dev->speed;
    if (dev->subdevs != nullptr) {
        for (int i = 0; dev->subdevs[i] != nullptr && i < USB_MAX_DEVNAMES; ++i)
            strlcpy(di->udi_devnames[i], dev->subdevs[i]->dev_name, USB_MAX_DEVNAMELEN);
    }
    if (dev->hub != nullptr) {
        int nports = dev->hub->hubdesc.bNbrPorts;
        for (int i = 0; i < nports && i < 16; ++i) {
            usb_port* p = &dev->hub->ports[i];
            uint16_t s = usb_getw(p->status.wPortStatus);
            uint8_t b;
            // One byte per port: the address of the attached device, or else a state code. Enabled
            // is tested before suspended and powered, because a port can have several of these
            // bits set at once.
            if (p->device != nullptr) b = p->device->address;
            else if (s & UPS_PORT_ENABLED) b = USB_PORT_ENABLED;
            else if (s & UPS_SUSPEND) b = USB_PORT_SUSPENDED;
            else if (s & UPS_PORT_POWER) b = USB_PORT_POWERED;
            else b = USB_PORT_DISABLED;
            di->udi_ports[i] = b;
        }
        di->udi_nports = nports;
    }
}

// Frees the record and all it owns. The pipe is ended first, while the endpoint inside the record
// still exists, and cdesc outlives the loop because it holds the interface count. The caller must
// already have cleared the port and the bus table.
void usb_free_device(usb_device* dev) {
    if (dev->default_pipe != nullptr) usbd_kill_pipe(dev->default_pipe);
    if (dev->ifaces != nullptr) {
        int nifc = dev->cdesc->bNumInterface;
        for (int i = 0; i < nifc; ++i) usbd_free_iface_data(dev, i);
        free(dev->ifaces, M_USB);
    }
    if (dev->cdesc != nullptr) free(dev->cdesc, M_USB);
    if (dev->subdevs != nullptr) free(dev->subdevs, M_USB);
    free(dev, M_USB);
}

// Takes down whatever is attached to the port; an empty port is left alone. Drivers detach first,
// while the record is still complete and listed, then it is unlinked, and it is freed once the
// last hold is gone.
void usb_disconnect_port(usb_port* up, device* parent) {
    usb_device* dev = up->device;
    if (dev == nullptr) return;
    if (dev->subdevs != nullptr) {
        for (int i = 0; dev->subdevs[i] != nullptr; ++i) {
            printf("%s: at %s", dev->subdevs[i]->dev_name, parent->dev_name);
            if (up->portno != 0) printf(" port %d", up->portno);
            printf(" (addr %d) disconnected\n", dev->address);
            (void)config_detach(dev->subdevs[i], DETACH_FORCE);
        }
    }
    // Sent before the unlinking and freeing below, while the record still describes the device.
    usbd_add_dev_event(USB_EVENT_DEVICE_DETACH, dev);
    dev->bus->devices[dev->address] = nullptr;
    up->device = nullptr;
    // No one finds the record any more; who still holds it is ended quickly (its requests
    // are cancelled) and is waited for.
    while (dev->holds > 0) {
        // Repeated on each pass, since a holder may have queued another request. The sleep lasts
        // at most a second, so holds is tested again even if the wakeup came before the sleep
        // began.
        if (dev->default_pipe != nullptr) (void)usbd_abort_pipe(dev->default_pipe);
        (void)timed_sleep(&dev->holds, PWAIT, "usbhold", hz, nullptr);
    }
    usb_free_device(dev);
}

// Keeps the record from being freed while the caller sleeps or has a request running. Each hold
// needs one usbd_device_release, or the disconnect waits forever.
void usbd_device_hold(usb_device* dev) {
    spl_guard s(IPL_USB);
    dev->holds++;
}

// The last release wakes usb_disconnect_port, which may then free the record, so the caller must
// not touch dev afterwards.
void usbd_device_release(usb_device* dev) {
    spl_guard s(IPL_USB);
    if (--dev->holds == 0) wakeup(&dev->holds);
}
