// The bus device: attaches on a controller's usb_bus, enumerates the root hub, runs one
// exploration thread per bus and the one "usbtask" thread, schedules the controllers' soft
// interrupts, and serves the character device: events for the control unit's one reader,
// device requests, device information and statistics for the bus units.
//
// Rules:
// - The event queue, the task queue and soft-interrupt scheduling change at IPL_USB.
// - Hubs of a bus are explored only by its exploration thread (and once by attach while
//   cold), so enumeration on one bus is serialised.
// - Task functions run in the task thread's process context and may sleep.
#include "dev/usb/usbvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/softintr.h"
#include "arch/i386/user_access.h"
#include "core/file.h"
#include "core/kern_clock.h"
#include "core/kern_kthread.h"
#include "core/kern_sig.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/select.h"
#include "core/sleep.h"
#include "core/time.h"
#include "core/uio.h"
#include "dev/usb/usbdi.h"
#include "fs/vfs/vnode.h"
#include "sys/errno.h"
#include "sys/poll.h"
#include "sys/signal_numbers.h"

namespace {

using usb_task_queue = tailq_head<usb_task, &usb_task::next>;
usb_task_queue usb_all_tasks;
bool usb_taskq_made;
proc* usb_task_thread_proc;

struct usb_event_q {
    usb_event ue;
    list_link<usb_event_q> next;
};
using usb_event_queue = tailq_head<usb_event_q, &usb_event_q::next>;
usb_event_queue usb_events;
bool usb_events_ready;
int usb_nevents;
select_info usb_selevent;
proc* usb_async_proc;
int usb_dev_open;

const char* const usbrev_str[] = {"unknown", "pre 1.0", "1.0", "1.1", "2.0"};

void usb_attach(device* parent, device* self, void* aux);
int usb_detach(device* self, int flags);
int usb_activate(device* self, int act);
void usb_create_event_thread(void* arg);
void usb_event_thread(void* arg);
void usb_task_thread(void*);

void events_init() {
    if (!usb_events_ready) {
        usb_events.init();
        usb_events_ready = true;
    }
}

void usb_add_event(int type, usb_event* uep) {
    timeval tv;
    clock_microtime(&tv);
    auto* ueq = static_cast<usb_event_q*>(malloc(sizeof(usb_event_q), M_USB_DEVICE, 0));
    ueq->ue = *uep;
    ueq->ue.ue_type = type;
    ueq->ue.ue_sec = static_cast<int32_t>(tv.tv_sec);
    ueq->ue.ue_nsec = static_cast<int32_t>(tv.tv_usec * 1000);
    spl_guard s(IPL_USB);
    events_init();
    if (++usb_nevents > USB_EVENT_QUEUE_LIMIT) {
        usb_event_q* old = usb_events.first;
        usb_events.remove(old);
        free(old, M_USB_DEVICE);
        usb_nevents--;
    }
    usb_events.insert_tail(ueq);
    wakeup(&usb_events);
    select_wakeup(&usb_selevent);
    if (usb_async_proc != nullptr) proc_signal(usb_async_proc, SIGIO, 1);
}

usb_softc* bus_unit(int unit) {
    if (unit < 0 || unit >= usb_cd.cd_ndevs) return nullptr;
    return reinterpret_cast<usb_softc*>(usb_cd.cd_devs[unit]);
}

int do_request(usb_softc* sc, usb_ctl_request* ur, int flag) {
    if (!(flag & FWRITE)) return EBADF;
    uint32_t len = usb_getw(ur->ucr_request.wLength);
    // Unsigned: a negative address must not index before the table.
    auto addr = static_cast<uint32_t>(ur->ucr_addr);
    if (len > 32768 || addr >= USB_MAX_DEVICES) return EINVAL;
    usb_device* dev = sc->sc_bus->devices[addr];
    if (dev == nullptr) return EINVAL;
    void* ptr = nullptr;
    bool in = ut_is_read(ur->ucr_request.bmRequestType);
    int error = 0;
    if (len != 0) {
        // Zeroed: whatever the device does not write must not carry old kernel memory.
        ptr = malloc(len, M_TEMP, M_ZERO);
        if (!in) {
            error = copy_from_user(reinterpret_cast<void*>(static_cast<uintptr_t>(ur->ucr_data)), ptr, len);
            if (error != 0) {
                free(ptr, M_TEMP);
                return error;
            }
        }
    }
    // Only the short-transfer allowance is the caller's to choose: the others describe the
    // kernel's own buffer (no copy) or how the kernel waits for the transfer.
    auto flags = static_cast<uint16_t>(ur->ucr_flags & USBD_SHORT_XFER_OK);
    // The request sleeps: the device is held so that a detach meanwhile waits for it.
    usbd_device_hold(dev);
    uint32_t actlen = 0;
    usbd_status err = usbd_do_request_flags(dev, &ur->ucr_request, ptr, flags, &actlen, USBD_DEFAULT_TIMEOUT);
    usbd_device_release(dev);
    if (actlen > len) actlen = len;
    ur->ucr_actlen = static_cast<int32_t>(actlen);
    if (err != USBD_NORMAL_COMPLETION) {
        error = EIO;
    } else if (len != 0 && in && actlen != 0) {
        // Only what the device sent: the rest of the buffer was never written.
        error = copy_to_user(ptr, reinterpret_cast<void*>(static_cast<uintptr_t>(ur->ucr_data)), actlen);
    }
    if (ptr != nullptr) free(ptr, M_TEMP);
    return error;
}

void usb_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<usb_softc*>(self);
    auto* bus = static_cast<usb_bus*>(aux);
    usbd_init();
    sc->sc_bus = bus;
    bus->usbctl = self;
    sc->sc_port.power = USB_MAX_POWER;
    sc->sc_port.portno = 0;

    int rev = bus->usbrev;
    printf(": USB revision %s", rev >= 0 && rev <= USBREV_2_0 ? usbrev_str[rev] : "unknown");
    int speed;
    switch (rev) {
    case USBREV_1_0:
    case USBREV_1_1: speed = USB_SPEED_FULL; break;
    case USBREV_2_0: speed = USB_SPEED_HIGH; break;
    default:
        printf(", not supported\n");
        sc->sc_dying = 1;
        return;
    }
    printf("\n");
    if (cold) bus->use_polling++;

    usb_event ue = {};
    ue.u.ue_ctrlr.ue_bus = self->dev_unit;
    usb_add_event(USB_EVENT_CTRLR_ATTACH, &ue);

    bus->soft = softintr_establish(IPL_SOFTNET, bus->methods->soft_intr, bus);
    if (bus->soft == nullptr) {
        printf("%s: can't register softintr\n", self->dev_name);
        sc->sc_dying = 1;
        if (cold) bus->use_polling--;
        return;
    }

    usbd_status err = usbd_new_device(self, bus, 0, speed, 0, &sc->sc_port);
    if (err == USBD_NORMAL_COMPLETION) {
        usb_device* dev = sc->sc_port.device;
        if (dev->hub == nullptr) {
            sc->sc_dying = 1;
            printf("%s: root device is not a hub\n", self->dev_name);
            if (cold) bus->use_polling--;
            return;
        }
        bus->root_hub = dev;
        if (cold && self->dev_cfdata != nullptr && (self->dev_cfdata->cf_flags & USB_CF_EXPLORE_COLD))
            dev->hub->explore(dev);
    } else {
        printf("%s: root hub problem, error=%d\n", self->dev_name, err);
        sc->sc_dying = 1;
    }
    if (cold) bus->use_polling--;

    config_pending_incr();
    kthread_create_deferred(usb_create_event_thread, sc);
}

void usb_create_event_thread(void* arg) {
    auto* sc = static_cast<usb_softc*>(arg);
    if (kthread_create_named(usb_event_thread, sc, &sc->sc_event_thread, "%s", sc->sc_dev.dev_name) != 0) {
        printf("%s: unable to create event thread for\n", sc->sc_dev.dev_name);
        panic("usb_create_event_thread");
    }
    if (!usb_taskq_made) {
        usb_taskq_made = true;
        usb_all_tasks.init();
        if (kthread_create_named(usb_task_thread, nullptr, &usb_task_thread_proc, "usbtask") != 0) {
            printf("unable to create task thread\n");
            panic("usb_create_event_thread task");
        }
    }
}

void usb_event_thread(void* arg) {
    auto* sc = static_cast<usb_softc*>(arg);
    // Let the controller's ports settle before the first look.
    usb_delay_ms(sc->sc_bus, 500);
    sc->sc_bus->needs_explore = 1;
    usb_discover(sc);
    config_pending_decr();
    while (!sc->sc_dying) {
        usb_discover(sc);
        (void)timed_sleep(&sc->sc_bus->needs_explore, PWAIT, "usbevt", hz * 60, nullptr);
    }
    sc->sc_event_thread = nullptr;
    wakeup(sc);
    kthread_exit(0);
}

void usb_task_thread(void*) {
    for (;;) {
        uint32_t s = spl_raise(IPL_USB);
        usb_task* task;
        while ((task = usb_all_tasks.first) == nullptr)
            (void)timed_sleep(&usb_all_tasks, PWAIT, "usbtsk", 0, nullptr);
        usb_all_tasks.remove(task);
        task->onqueue = 0;
        spl_restore(s);
        task->fun(task->arg);
    }
}

int usb_detach(device* self, int) {
    auto* sc = reinterpret_cast<usb_softc*>(self);
    sc->sc_dying = 1;
    if (sc->sc_port.device != nullptr) usb_disconnect_port(&sc->sc_port, self);
    if (sc->sc_event_thread != nullptr) {
        wakeup(&sc->sc_bus->needs_explore);
        if (timed_sleep(sc, PWAIT, "usbdet", hz * 60, nullptr) != 0)
            printf("%s: event thread didn't die\n", self->dev_name);
    }
    usbd_finish();
    if (sc->sc_bus->soft != nullptr) {
        softintr_disestablish(sc->sc_bus->soft);
        sc->sc_bus->soft = nullptr;
    }
    usb_event ue = {};
    ue.u.ue_ctrlr.ue_bus = self->dev_unit;
    usb_add_event(USB_EVENT_CTRLR_DETACH, &ue);
    return 0;
}

int usb_activate(device* self, int act) {
    if (act == DVACT_ACTIVATE) return EOPNOTSUPP;
    auto* sc = reinterpret_cast<usb_softc*>(self);
    sc->sc_dying = 1;
    int rv = 0;
    usb_device* dev = sc->sc_port.device;
    if (dev != nullptr && dev->cdesc != nullptr && dev->subdevs != nullptr)
        for (int i = 0; dev->subdevs[i] != nullptr; ++i) rv |= config_deactivate(dev->subdevs[i]);
    return rv;
}

int usb_match(device*, cfdata*, void*) { return UMATCH_GENERIC; }

}  // namespace

cfdriver usb_cd = {nullptr, "usb", DV_DULL, 0};
constinit const cfattach usb_ca = {
    .ca_devsize = sizeof(usb_softc), .ca_match = usb_match, .ca_attach = usb_attach,
    .ca_detach = usb_detach, .ca_activate = usb_activate,
};

int usb_controller_print(void*, const char* pnp) {
    if (pnp != nullptr) printf("usb at %s", pnp);
    return UNCONF;
}

void usb_discover(usb_softc* sc) {
    usb_bus* bus = sc->sc_bus;
    while (bus->needs_explore && !sc->sc_dying) {
        bus->needs_explore = 0;
        bus->root_hub->hub->explore(bus->root_hub);
    }
}

void usb_needs_explore(usb_device* dev) {
    dev->bus->needs_explore = 1;
    wakeup(&dev->bus->needs_explore);
}

void usb_add_task(usb_device*, usb_task* task) {
    spl_guard s(IPL_USB);
    if (!usb_taskq_made) {
        usb_taskq_made = true;
        usb_all_tasks.init();
    }
    if (!task->onqueue) {
        usb_all_tasks.insert_tail(task);
        task->onqueue = 1;
    }
    wakeup(&usb_all_tasks);
}

void usb_rem_task(usb_device*, usb_task* task) {
    spl_guard s(IPL_USB);
    if (task->onqueue) {
        usb_all_tasks.remove(task);
        task->onqueue = 0;
    }
}

// Any level: the controllers' hardware interrupts.
void usb_schedsoftintr(usb_bus* bus) {
    if (bus->use_polling) bus->methods->soft_intr(bus);
    else softintr_schedule(bus->soft);
}

void usbd_add_dev_event(int type, usb_device* udev) {
    usb_event ue = {};
    usbd_fill_deviceinfo(udev, &ue.u.ue_device, type == USB_EVENT_CTRLR_ATTACH || type == USB_EVENT_DEVICE_ATTACH ||
                                                    type == USB_EVENT_DRIVER_ATTACH);
    usb_add_event(type, &ue);
}

void usbd_add_drv_event(int type, usb_device* udev, device* dev) {
    usb_event ue = {};
    ue.u.ue_driver.ue_cookie = static_cast<uint32_t>(udev->cookie);
    strncpy(ue.u.ue_driver.ue_devname, dev->dev_name, sizeof ue.u.ue_driver.ue_devname);
    usb_add_event(type, &ue);
}

int usb_get_next_event(usb_event* ue) {
    spl_assert(IPL_USB);
    events_init();
    usb_event_q* ueq = usb_events.first;
    if (ueq == nullptr) return 0;
    *ue = ueq->ue;
    usb_events.remove(ueq);
    free(ueq, M_USB_DEVICE);
    usb_nevents--;
    return 1;
}

int usb_event_queue_length() { return usb_nevents; }

int usbopen(dev_t dev, int, int, proc*) {
    int unit = static_cast<int>(dev_minor(dev));
    if (unit == USB_CONTROL_UNIT) {
        if (usb_dev_open) return EBUSY;
        usb_dev_open = 1;
        usb_async_proc = nullptr;
        return 0;
    }
    usb_softc* sc = bus_unit(unit);
    if (sc == nullptr) return ENXIO;
    if (sc->sc_dying) return EIO;
    return 0;
}

int usbread(dev_t dev, uio* uio, int flag) {
    if (static_cast<int>(dev_minor(dev)) != USB_CONTROL_UNIT) return ENXIO;
    if (uio->uio_resid != USB_EVENT_RECORD_SIZE) return EINVAL;
    usb_event ue;
    int error = 0;
    {
        spl_guard s(IPL_USB);
        while (!usb_get_next_event(&ue)) {
            if (flag & IO_NDELAY) return EWOULDBLOCK;
            error = timed_sleep(&usb_events, PZERO | PCATCH, "usbrea", 0, nullptr);
            if (error != 0) return error;
        }
    }
    return uio_move(&ue, USB_EVENT_RECORD_SIZE, uio);
}

int usbclose(dev_t dev, int, int, proc*) {
    if (static_cast<int>(dev_minor(dev)) == USB_CONTROL_UNIT) {
        usb_async_proc = nullptr;
        usb_dev_open = 0;
    }
    return 0;
}

int usbioctl(dev_t devt, uint32_t cmd, void* data, int flag, proc* p) {
    int unit = static_cast<int>(dev_minor(devt));
    if (unit == USB_CONTROL_UNIT) {
        switch (cmd) {
        case FIOASYNC:
            usb_async_proc = *static_cast<int*>(data) ? p : nullptr;
            return 0;
        case FIONBIO: return 0;
        default: return EINVAL;
        }
    }
    usb_softc* sc = bus_unit(unit);
    if (sc == nullptr) return ENXIO;
    if (sc->sc_dying) return EIO;
    switch (cmd) {
    case USB_REQUEST: return do_request(sc, static_cast<usb_ctl_request*>(data), flag);
    case USB_DEVICEINFO: {
        auto* di = static_cast<usb_device_info*>(data);
        int addr = di->udi_addr;
        if (addr < 1 || addr >= USB_MAX_DEVICES) return EINVAL;
        usb_device* dev = sc->sc_bus->devices[addr];
        if (dev == nullptr) return ENXIO;
        usbd_device_hold(dev);             // reading its strings sleeps
        usbd_fill_deviceinfo(dev, di, 1);
        usbd_device_release(dev);
        return 0;
    }
    case USB_DEVICESTATS: {
        auto* st = static_cast<usb_device_stats*>(data);
        for (int i = 0; i < UE_NTYPES; ++i) st->uds_requests[i] = sc->sc_bus->stats[i];
        return 0;
    }
    default: return EINVAL;
    }
}

int usbpoll(dev_t dev, int events, proc* p) {
    if (static_cast<int>(dev_minor(dev)) != USB_CONTROL_UNIT) {
        // Requests on a bus unit never block: whatever is asked is ready.
        return events;
    }
    int revents = 0;
    int mask = POLLIN | POLLRDNORM;
    spl_guard s(IPL_USB);
    if ((events & mask) && usb_nevents > 0) revents |= events & mask;
    if (revents == 0 && (events & mask)) select_record(p, &usb_selevent);
    return revents;
}
