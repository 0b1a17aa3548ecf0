// The USB driver interface: pipes and transfers, device requests on the default pipe,
// descriptor accessors, configurations, enumeration and the bus device's services, as class
// drivers and host controllers call them.
//
// Rules:
// - Functions that may sleep (synchronous transfers, requests, configuration, enumeration,
//   aborts of controller pipes) run in process context; while the bus is polled or the system
//   is cold they busy-wait instead.
// - usb_transfer_complete, usb_insert_transfer and usbd_start_next run at IPL_USB.
// - Every operation returns a usbd_status, never an error number.
#pragma once

#include <cstdint>

#include "dev/usb/usbdivar.h"

struct timeval;

// Pipe open flag.
constexpr uint8_t USBD_EXCLUSIVE_USE = 0x01;
constexpr int USBD_DEFAULT_INTERVAL = -1;

// ---- bus bookkeeping
void usbd_init();
void usbd_finish();

// ---- pipes
[[nodiscard]] usbd_status usbd_open_pipe(usb_interface* iface, uint8_t address, uint8_t flags,
                                         usb_pipe** pipe);
[[nodiscard]] usbd_status usbd_open_pipe_ival(usb_interface* iface, uint8_t address, uint8_t flags,
                                              usb_pipe** pipe, int ival);
[[nodiscard]] usbd_status usbd_open_pipe_intr(usb_interface* iface, uint8_t address, uint8_t flags,
                                              usb_pipe** pipe, void* priv, void* buffer, uint32_t len,
                                              usbd_callback cb, int ival);
usbd_status usbd_close_pipe(usb_pipe* pipe);
usbd_status usbd_abort_pipe(usb_pipe* pipe);
usbd_status usbd_clear_endpoint_stall(usb_pipe* pipe);
usbd_status usbd_clear_endpoint_stall_async(usb_pipe* pipe);
void usbd_clear_endpoint_toggle(usb_pipe* pipe);
usb_device* usbd_pipe2device_handle(usb_pipe* pipe);

// ---- transfer records and buffers
usb_xfer* usbd_alloc_xfer(usb_device* dev);
usbd_status usbd_free_xfer(usb_xfer* xfer);
// Panic, naming `who`, unless the record is in `state` with no timeout task queued / is on
// a pipe's queue (queued, active or being aborted). At IPL_USB.
void usbd_xfer_expect(const usb_xfer* xfer, uint8_t state, const char* who);
void usbd_xfer_expect_queued(const usb_xfer* xfer, const char* who);
void* usbd_alloc_buffer(usb_xfer* xfer, uint32_t size);
void usbd_free_buffer(usb_xfer* xfer);
void* usbd_get_buffer(usb_xfer* xfer);
void usbd_setup_xfer(usb_xfer* xfer, usb_pipe* pipe, void* priv, void* buffer, uint32_t length,
                     uint16_t flags, uint32_t timeout, usbd_callback cb);
void usbd_setup_default_xfer(usb_xfer* xfer, usb_device* dev, void* priv, uint32_t timeout,
                             const usb_device_request* req, void* buffer, uint32_t length,
                             uint16_t flags, usbd_callback cb);
void usbd_setup_isoc_xfer(usb_xfer* xfer, usb_pipe* pipe, void* priv, uint16_t* frlengths,
                          int nframes, uint16_t flags, usbd_callback cb);
void usbd_get_xfer_status(usb_xfer* xfer, void** priv, void** buffer, uint32_t* count,
                          usbd_status* status);

// ---- submission and completion
usbd_status usbd_transfer(usb_xfer* xfer);
usbd_status usbd_sync_transfer(usb_xfer* xfer);
// At IPL_USB: queue on the pipe; NORMAL_COMPLETION when the pipe was idle (the caller starts
// the head), IN_PROGRESS when it was running.
usbd_status usb_insert_transfer(usb_xfer* xfer);
// At IPL_USB.
void usbd_start_next(usb_pipe* pipe);
// At IPL_USB: the one end of every transfer; see usbdi.cc for the order of its steps.
void usb_transfer_complete(usb_xfer* xfer);

// ---- device requests
usbd_status usbd_do_request(usb_device* dev, const usb_device_request* req, void* data);
usbd_status usbd_do_request_flags(usb_device* dev, const usb_device_request* req, void* data,
                                  uint16_t flags, uint32_t* actlen, uint32_t timeout);
usbd_status usbd_do_request_flags_pipe(usb_device* dev, usb_pipe* pipe, const usb_device_request* req,
                                       void* data, uint16_t flags, uint32_t* actlen, uint32_t timeout);
usbd_status usbd_do_request_async(usb_device* dev, const usb_device_request* req, void* data);

// ---- descriptors and accessors
usb_device_descriptor* usbd_get_device_descriptor(usb_device* dev);
usb_config_descriptor* usbd_get_config_descriptor(usb_device* dev);
usb_interface_descriptor* usbd_get_interface_descriptor(usb_interface* iface);
usb_endpoint_descriptor* usbd_interface2endpoint_descriptor(usb_interface* iface, uint8_t index);
usb_endpoint_descriptor* usbd_get_endpoint_descriptor(usb_interface* iface, uint8_t address);
usbd_status usbd_endpoint_count(usb_interface* iface, uint8_t* count);
usbd_status usbd_interface_count(usb_device* dev, uint8_t* count);
void usbd_interface2device_handle(usb_interface* iface, usb_device** dev);
usbd_status usbd_device2interface_handle(usb_device* dev, uint8_t ifaceno, usb_interface** iface);
usbd_status usbd_set_interface(usb_interface* iface, int altidx);
int usbd_get_interface_altindex(usb_interface* iface);
usbd_status usbd_get_interface(usb_interface* iface, uint8_t* aiface);
int usbd_get_no_alts(usb_config_descriptor* cdesc, int ifaceno);
const usbd_quirks* usbd_get_quirks(usb_device* dev);

// ---- polling and helpers
void usbd_dopoll(usb_interface* iface);
void usbd_set_polling(usb_device* dev, int on);
bool usbd_ratecheck(timeval* last);
struct usb_devno {
    uint16_t ud_vendor;
    uint16_t ud_product;
};
constexpr uint16_t USB_PRODUCT_ANY = 0xffff;
const usb_devno* usb_match_device(const usb_devno* tbl, unsigned nentries, unsigned size,
                                  uint16_t vendor, uint16_t product);

// ---- enumeration (usb_subr.cc)
const char* usbd_errstr(usbd_status err);
usbd_status usbd_get_string_desc(usb_device* dev, int sindex, int langid, usb_string_descriptor* sdesc);
char* usbd_get_string(usb_device* dev, int si, char* buf);
void usbd_trim_spaces(char* p);
void usbd_devinfo_vp(usb_device* dev, char* v, char* p, int usedev);
int usbd_print_bcd(char* cp, int bcd);
void usbd_devinfo(usb_device* dev, int showclass, char* cp);
void usb_delay_ms(usb_bus* bus, unsigned ms);
void usbd_delay_ms(usb_device* dev, unsigned ms);
usbd_status usbd_reset_port(usb_device* dev, int port, usb_port_status* ps);
int usbd_get_new_address(usb_bus* bus);
usbd_status usbd_new_device(device* parent, usb_bus* bus, int depth, int speed, int port, usb_port* up);
usbd_status usbd_reload_device_desc(usb_device* dev);
void usbd_remove_device(usb_device* dev, usb_port* up);
usbd_status usbd_probe_and_attach(device* parent, usb_device* dev, int port, int addr);
int usbd_print(void* aux, const char* pnp);
int usbd_submatch(device* parent, cfdata* cf, void* aux);
void usbd_fill_deviceinfo(usb_device* dev, usb_device_info* di, int usedev);
void usb_free_device(usb_device* dev);
void usb_disconnect_port(usb_port* up, device* parent);

// ---- configurations and pipes (usb_config.cc)
usb_interface_descriptor* usbd_find_idesc(usb_config_descriptor* cd, int ifaceidx, int altidx);
usb_endpoint_descriptor* usbd_find_edesc(usb_config_descriptor* cd, int ifaceidx, int altidx, int endptidx);
usbd_status usbd_fill_iface_data(usb_device* dev, int ifaceidx, int altidx);
void usbd_free_iface_data(usb_device* dev, int ifcno);
usbd_status usbd_set_config(usb_device* dev, int conf);
usbd_status usbd_set_config_no(usb_device* dev, int no, int msg);
usbd_status usbd_set_config_index(usb_device* dev, int index, int msg);
usbd_status usbd_setup_pipe(usb_device* dev, usb_interface* iface, usb_endpoint* ep, int ival,
                            usb_pipe** pipe);
void usbd_kill_pipe(usb_pipe* pipe);

// ---- the bus device (usb.cc)
void usb_add_task(usb_device* dev, usb_task* task);
// A sleeping user of a device record outside its drivers holds it: the disconnect that
// frees the record waits for the release.
void usbd_device_hold(usb_device* dev);
void usbd_device_release(usb_device* dev);
void usb_rem_task(usb_device* dev, usb_task* task);
inline void usb_init_task(usb_task* t, void (*f)(void*), void* arg) {
    t->fun = f;
    t->arg = arg;
    t->onqueue = 0;
}
void usb_needs_explore(usb_device* dev);
// Called by a controller's hardware interrupt.
void usb_schedsoftintr(usb_bus* bus);
void usbd_add_dev_event(int type, usb_device* udev);
void usbd_add_drv_event(int type, usb_device* udev, device* dev);

// The devinfo buffer size drivers pass to usbd_devinfo.
constexpr int USB_DEVINFO_SIZE = 1024;
