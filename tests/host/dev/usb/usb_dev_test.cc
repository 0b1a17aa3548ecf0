// The control device: the event unit's one reader, its queue of 99, and the bus units'
// device requests, device information, statistics and poll, with their errors.
#include "tests/host/support/hosted.h"

#include "core/autoconf.h"
#include "core/file.h"
#include "core/proc.h"
#include "core/types.h"
#include "core/uio.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/usb/uhub.h"
#include "dev/usb/usb_mem.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbvar.h"
#include "sys/ioctl.h"
#include "fs/vfs/vnode.h"
#include "sys/errno.h"
#include "sys/poll.h"
#include "tests/host/dev/usb/usb_fixture.h"
#include "tests/host/support/fibers.h"
#include "tests/host/support/sched.h"

using namespace usbtest;

namespace {

constexpr dev_t control_unit = dev_make(55, USB_CONTROL_UNIT);
constexpr dev_t bus0 = dev_make(55, 0);
constexpr uint32_t user_base = 0x10000000;

class usb_dev_test : public usb_fixture {
protected:
    void SetUp() override {
        usb_fixture::SetUp();
        hosted::sched_reset();                   // process tables for pollers; the test is process 1
        cold = 1;
        cfg.root.plug(1, dev_model = model::device(test_vendor, test_product, 0x0100));
        attach(cfg);
        hosted::user_memory_reset(user_base, 4096);
    }
    void TearDown() override {
        (void)usbclose(control_unit, 0, 0, curproc);
        usb_fixture::TearDown();
    }
    // A read of the control unit into ue, of `size` bytes.
    int read_event(usb_event* ue, uint32_t size = sizeof(usb_event), int flag = IO_NDELAY) {
        iovec iov{ue, size};
        uio u{&iov, 1, 0, size, UIO_SYSSPACE, UIO_READ, curproc};
        return usbread(control_unit, &u, flag);
    }
    memhc_config cfg;
    std::shared_ptr<model> dev_model;
};

// One reader at a time; reads take exactly one 384-byte record, in posting order, and a
// non-blocking read of an empty queue is refused with 35.
TEST_F(usb_dev_test, control_unit_reads_events) {
    ASSERT_EQ(usbopen(control_unit, FREAD, 0, curproc), 0);
    EXPECT_EQ(usbopen(control_unit, FREAD, 0, curproc), EBUSY);
    usb_event ue;
    EXPECT_EQ(read_event(&ue, 383), EINVAL) << "events are queued, the size is wrong";
    std::vector<int> types;
    while (read_event(&ue) == 0) {
        types.push_back(ue.ue_type);
        if (ue.ue_type == USB_EVENT_DEVICE_ATTACH && ue.u.ue_device.udi_addr == 2) {
            EXPECT_EQ(ue.u.ue_device.udi_vendorNo, test_vendor);
            EXPECT_EQ(ue.u.ue_device.udi_bus, 0);
        }
        if (ue.ue_type == USB_EVENT_DRIVER_ATTACH) {
            EXPECT_STREQ(ue.u.ue_driver.ue_devname, "uhub0");
            EXPECT_EQ(ue.u.ue_driver.ue_cookie, static_cast<uint32_t>(root_hub()->cookie));
        }
        if (types.size() > 10) break;
    }
    EXPECT_EQ(types, (std::vector<int>{USB_EVENT_CTRLR_ATTACH, USB_EVENT_DEVICE_ATTACH, USB_EVENT_DRIVER_ATTACH,
                                       USB_EVENT_DEVICE_ATTACH}));
    EXPECT_EQ(read_event(&ue), EWOULDBLOCK);
    EXPECT_EQ(usbclose(control_unit, 0, 0, curproc), 0);
    EXPECT_EQ(usbopen(control_unit, FREAD, 0, curproc), 0);

    // A device unplugged posts its detach event.
    cfg.root.unplug(1);
    explore();
    ASSERT_EQ(read_event(&ue), 0);
    EXPECT_EQ(ue.ue_type, USB_EVENT_DEVICE_DETACH);
    EXPECT_EQ(ue.u.ue_device.udi_addr, 2);
}

// At most 99 events stay queued: the oldest go first.
TEST_F(usb_dev_test, event_queue_keeps_99) {
    (void)events();
    device* hub = &static_cast<uhub_softc*>(root_hub()->hub->hubsoftc)->sc_dev;
    int cookie = root_hub()->cookie;
    for (int i = 1; i <= 120; ++i) {
        root_hub()->cookie = i;
        usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, root_hub(), hub);
        EXPECT_LE(usb_event_queue_length(), USB_EVENT_QUEUE_LIMIT);
    }
    root_hub()->cookie = cookie;
    EXPECT_EQ(usb_event_queue_length(), USB_EVENT_QUEUE_LIMIT);
    std::vector<usb_event> v = events();
    ASSERT_EQ(v.size(), 99u);
    EXPECT_EQ(v.front().u.ue_driver.ue_cookie, 22u);
    EXPECT_EQ(v.back().u.ue_driver.ue_cookie, 120u);
}

struct request_case {
    const char* name;
    int32_t addr;
    uint8_t type, request;
    uint16_t value, length;
    int32_t flags;
    int open_flags;
    int want;
    int32_t want_actlen;
};

// Control requests through a bus unit, and the errors before and after one runs.
TEST_F(usb_dev_test, control_requests) {
    const request_case cases[] = {
        {"not open for writing", 2, UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0100, 18, 0, FREAD, EBADF, 0},
        {"address 128", 128, UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0100, 18, 0, FREAD | FWRITE, EINVAL, 0},
        {"negative address", -1, UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0100, 18, 0, FREAD | FWRITE, EINVAL, 0},
        {"no device there", 9, UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0100, 18, 0, FREAD | FWRITE, EINVAL, 0},
        {"over 32768 bytes", 2, UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0100, 32769, 0, FREAD | FWRITE, EINVAL, 0},
        {"stalled", 2, UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0700, 8, 0, FREAD | FWRITE, EIO, 0},
        {"short read allowed", 2, UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0100, 64, USBD_SHORT_XFER_OK, FREAD | FWRITE,
         0, 18},
        {"short read refused", 2, UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0100, 64, 0, FREAD | FWRITE, EIO, 18},
        {"no data", 2, UT_WRITE_INTERFACE, UR_SET_INTERFACE, 0, 0, 0, FREAD | FWRITE, 0, 0},
        {"data out", 2, UT_WRITE_CLASS_INTERFACE, UR_SET_REPORT, 0x0200, 3, 0, FREAD | FWRITE, 0, 3},
    };
    for (const auto& c : cases) {
        hosted::user_memory_reset(user_base, 4096);
        memset(hosted::user_memory().bytes.data(), 0xcc, 4096);
        uint8_t* user = hosted::user_memory().bytes.data();
        user[0] = 'a';
        user[1] = 'b';
        user[2] = 'c';
        usb_ctl_request ur{};
        ur.ucr_addr = c.addr;
        usb_fill_request(&ur.ucr_request, c.type, c.request, c.value, 0, c.length);
        ur.ucr_data = user_base;
        ur.ucr_flags = c.flags;
        dev_model->request_data.clear();
        EXPECT_EQ(usbioctl(bus0, USB_REQUEST, &ur, c.open_flags, curproc), c.want) << c.name;
        EXPECT_EQ(ur.ucr_actlen, c.want_actlen) << c.name;
        if (c.want == 0 && c.length == 64) {
            EXPECT_EQ(user[0], 18) << c.name;
            EXPECT_EQ(user[1], UDESC_DEVICE) << c.name;
            for (int i = 18; i < 64; ++i) ASSERT_EQ(user[i], 0xcc) << c.name << ": byte " << i << " was not sent";
        }
        if (c.request == UR_SET_REPORT) {
            ASSERT_FALSE(dev_model->request_data.empty());
            EXPECT_EQ(dev_model->request_data.back(), (std::vector<uint8_t>{'a', 'b', 'c'})) << c.name;
        }
    }
}

// The transfer flags a caller may give are the short-transfer allowance only: a caller's
// no-copy flag would hand back the kernel's buffer as the heap left it. Freed memory of
// the request's size, marked, is what the request's own allocation gets next; so is a
// freed transfer buffer, marked too. A controller that claims more bytes than the device
// wrote (46 more) hands the caller zeros for them: neither old heap nor old transfer data.
TEST_F(usb_dev_test, a_callers_no_copy_flag_returns_no_kernel_memory) {
    struct copy_case {
        int32_t flags;
        uint32_t overreport;
    };
    const copy_case cases[] = {
        {USBD_NO_COPY | USBD_SHORT_XFER_OK, 0},
        {USBD_NO_COPY | USBD_SYNCHRONOUS | USBD_SHORT_XFER_OK, 0},
        {0xffff, 0},
        {USBD_SHORT_XFER_OK, 46},
        {USBD_NO_COPY | USBD_SHORT_XFER_OK, 46},
    };
    for (const auto& c : cases) {
        const int32_t flags = c.flags;
        void* stale = malloc(64, M_TEMP, 0);
        memset(stale, 0x5a, 64);
        free(stale, M_TEMP);
        usb_dma dma{};
        ASSERT_EQ(usb_allocmem(bus(), 64, 0, &dma), USBD_NORMAL_COMPLETION);
        memset(usb_kernaddr(&dma), 0xa5, 64);
        usb_freemem(bus(), &dma);
        hosted::user_memory_reset(user_base, 4096);
        memset(hosted::user_memory().bytes.data(), 0xcc, 4096);
        usb_ctl_request ur{};
        ur.ucr_addr = 2;
        usb_fill_request(&ur.ucr_request, UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0100, 0, 64);
        ur.ucr_data = user_base;
        ur.ucr_flags = flags;
        hc->overreport = c.overreport;
        ASSERT_EQ(usbioctl(bus0, USB_REQUEST, &ur, FREAD | FWRITE, curproc), 0) << flags;
        hc->overreport = 0;
        const int sent = c.overreport != 0 ? 64 : 18;
        ASSERT_EQ(ur.ucr_actlen, sent) << flags;
        const uint8_t* user = hosted::user_memory().bytes.data();
        EXPECT_EQ(user[0], 18) << flags;
        EXPECT_EQ(user[1], UDESC_DEVICE) << flags;
        for (int i = 0; i < 64; ++i) {
            ASSERT_NE(user[i], 0x5a) << flags << ": byte " << i << " is old heap";
            ASSERT_NE(user[i], 0xa5) << flags << ": byte " << i << " is an old transfer's";
        }
        for (int i = 18; i < sent; ++i) ASSERT_EQ(user[i], 0) << flags << ": byte " << i << " claimed, not written";
        for (int i = sent; i < 64; ++i) ASSERT_EQ(user[i], 0xcc) << flags << ": byte " << i << " was not sent";
    }
}

// A request or a device-information read sleeps on a device that is unplugged meanwhile:
// the disconnect cancels the sleeping transfer and frees the device's record only once the
// ioctl has let go of it. The information read sleeps in a string read (the manufacturer's
// name) and answers from the descriptor without the string.
TEST_F(usb_dev_test, a_device_unplugged_under_a_sleeping_request_is_freed_after_it) {
    struct sleeper_case {
        const char* name;
        unsigned long cmd;
        int want;
    };
    const sleeper_case cases[] = {
        {"USB_REQUEST", USB_REQUEST, EIO},
        {"USB_DEVICEINFO", USB_DEVICEINFO, 0},
    };
    for (const auto& c : cases) {
        if (c.cmd != USB_REQUEST) {
            cold = 1;                      // a new device to unplug (the one before is gone)
            cfg.root.plug(1, dev_model = model::device(test_vendor, test_product, 0x0100));
            explore();
            ASSERT_NE(dev_at(2), nullptr) << c.name;
            dev_at(2)->ddesc.iManufacturer = 1;
            dev_at(2)->langid = -1;
            dev_model->strings[0] = {4, UDESC_STRING, 0x09, 0x04};
            dev_model->strings[1] = string_descriptor(u"Maker");
        }
        cold = 0;
        hc->mode = completion::pumped;     // the request waits for the controller
        hosted::user_memory_reset(user_base, 4096);
        usb_ctl_request ur{};
        ur.ucr_addr = 2;
        usb_fill_request(&ur.ucr_request, UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0100, 0, 18);
        ur.ucr_data = user_base;
        usb_device_info di{};
        di.udi_addr = 2;
        void* arg = c.cmd == USB_REQUEST ? static_cast<void*>(&ur) : static_cast<void*>(&di);
        int err = -1;
        hosted::fiber_id request =
            hosted::fiber_spawn(50, [&] { err = usbioctl(bus0, c.cmd, arg, FREAD | FWRITE, curproc); });
        hosted::fibers_run();
        ASSERT_EQ(hosted::fiber_state_of(request), hosted::fiber_state::sleeping) << c.name;
        usb_device* dev = dev_at(2);
        EXPECT_EQ(dev->holds, 1) << c.name;

        hc->control_inline = true;         // the disconnect's own hub requests end at once
        cfg.root.unplug(1);
        bool explored = false;
        hosted::fiber_id explore = hosted::fiber_spawn(50, [&] {
            bus()->needs_explore = 1;
            usb_discover(reinterpret_cast<usb_softc*>(bus()->usbctl));
            explored = true;
        });
        for (int i = 0; i < 20 && !explored; ++i) {
            hosted::fibers_run();
            hc->feed();
        }
        EXPECT_TRUE(explored) << c.name;
        EXPECT_EQ(hosted::fiber_state_of(request), hosted::fiber_state::done) << c.name << hosted::fiber_panic(request);
        EXPECT_EQ(hosted::fiber_state_of(explore), hosted::fiber_state::done) << c.name << hosted::fiber_panic(explore);
        EXPECT_EQ(err, c.want) << c.name;
        EXPECT_EQ(dev_at(2), nullptr) << c.name;
        if (c.cmd == USB_DEVICEINFO) {
            EXPECT_EQ(di.udi_addr, 2) << c.name;
            EXPECT_EQ(di.udi_vendorNo, test_vendor) << c.name;
            EXPECT_EQ(di.udi_productNo, test_product) << c.name;
            EXPECT_EQ(di.udi_releaseNo, 0x0100) << c.name;
            int string_reads = 0;
            for (const auto& r : dev_model->requests)
                string_reads += r.bRequest == UR_GET_DESCRIPTOR && (usb_getw(r.wValue) >> 8) == UDESC_STRING;
            EXPECT_GE(string_reads, 1) << c.name << ": it slept in a string read";
            EXPECT_STREQ(di.udi_devnames[0], "utest0") << c.name << ": the disconnect waited to detach it";
        }
        hc->mode = completion::inline_done;
        hc->control_inline = false;
    }
}

// Device information by address, statistics, and a dying bus device.
TEST_F(usb_dev_test, information_statistics_and_dying) {
    usb_device_info di{};
    for (int addr : {0, 128}) {
        di.udi_addr = static_cast<uint8_t>(addr);
        EXPECT_EQ(usbioctl(bus0, USB_DEVICEINFO, &di, FREAD, curproc), EINVAL) << addr;
    }
    di.udi_addr = 9;
    EXPECT_EQ(usbioctl(bus0, USB_DEVICEINFO, &di, FREAD, curproc), ENXIO);
    di.udi_addr = 2;
    EXPECT_EQ(usbioctl(bus0, USB_DEVICEINFO, &di, FREAD, curproc), 0);
    EXPECT_EQ(di.udi_productNo, test_product);
    EXPECT_STREQ(di.udi_devnames[0], "utest0");

    usb_device_stats st{};
    EXPECT_EQ(usbioctl(bus0, USB_DEVICESTATS, &st, FREAD, curproc), 0);
    EXPECT_EQ(st.uds_requests[UE_CONTROL], bus()->stats[UE_CONTROL]);
    EXPECT_GT(st.uds_requests[UE_CONTROL], 10u);
    EXPECT_EQ(usbioctl(bus0, 0x12345678, &st, FREAD, curproc), EINVAL);

    EXPECT_EQ(usbopen(bus0, FREAD, 0, curproc), 0);
    EXPECT_EQ(usbopen(dev_make(55, 3), FREAD, 0, curproc), ENXIO);
    usb()->sc_dying = 1;
    EXPECT_EQ(usbopen(bus0, FREAD, 0, curproc), EIO);
    EXPECT_EQ(usbioctl(bus0, USB_DEVICESTATS, &st, FREAD, curproc), EIO);
    usb()->sc_dying = 0;
}

// The control unit is readable while events are queued; a bus unit reports what is asked.
TEST_F(usb_dev_test, poll) {
    proc* poller = hosted::proc_make(50);
    ASSERT_EQ(usbopen(control_unit, FREAD, 0, poller), 0);
    EXPECT_EQ(usbpoll(control_unit, POLLIN, curproc), POLLIN);
    EXPECT_EQ(usbpoll(control_unit, POLLRDNORM | POLLOUT, curproc), POLLRDNORM);
    (void)events();
    EXPECT_EQ(usbpoll(control_unit, POLLIN, poller), 0);
    EXPECT_EQ(usbpoll(bus0, POLLIN | POLLOUT, poller), POLLIN | POLLOUT);
    int on = 1;
    EXPECT_EQ(usbioctl(control_unit, FIOASYNC, &on, FREAD, curproc), 0);
    EXPECT_EQ(usbioctl(control_unit, FIONBIO, &on, FREAD, curproc), 0);
    EXPECT_EQ(usbioctl(control_unit, USB_REQUEST, &on, FREAD, curproc), EINVAL);
    on = 0;
    EXPECT_EQ(usbioctl(control_unit, FIOASYNC, &on, FREAD, curproc), 0);
}

}  // namespace
