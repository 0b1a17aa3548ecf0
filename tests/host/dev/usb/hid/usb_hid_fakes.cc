// The recorded USB core and keyboard layer of usb_hid_fakes.h.
#include "tests/host/dev/usb/hid/usb_hid_fakes.h"

#include "core/malloc.h"
#include "dev/wscons/wsconsio.h"

namespace hidfake {
namespace {
// Replaces calls into the USB core and the keyboard layer and keeps answers and recordings in one
// shared record. A test sets the answers first, runs the driver, then reads what was recorded.
// Opening the interrupt pipe stores the driver's callback, argument and buffer, which deliver
// later uses to play the part of an arriving transfer. The record is shared by the whole program,
// so tests call reset before they start.
state the_state;
}
state& fake() { return the_state; }
// Assigns in place, so references from fake() and the address of the pipe inside the record stay
// valid.
void reset() { the_state = state{}; }

void deliver(const std::vector<uint8_t>& report, usbd_status status) {
    state& f = the_state;
    // Closing the pipe clears the callback, so delivering before an open or after a close fails
    // here.
    ASSERT_NE(f.open_cb, nullptr) << "no interrupt pipe";
    // The driver chose the buffer and its length at open; a longer report would be written past
    // its end.
    ASSERT_LE(report.size(), f.open_len);
    std::copy(report.begin(), report.end(), static_cast<uint8_t*>(f.open_buf));
    // The transfer lives on this stack frame, so it is valid only during the callback. The data
    // goes through the buffer given at open.
    usb_xfer xfer{};
    xfer.pipe = &f.pipe;
    xfer.actlen = static_cast<uint32_t>(report.size());
    xfer.status = status;
    f.open_cb(&xfer, f.open_priv, status);
}
}  // namespace hidfake

using hidfake::state;
using hidfake::the_state;

extern "C" {
// The part after __wrap_ is the wrapped function's full symbol, parameter types included, so
// changing that function's signature means renaming this one. C linkage keeps the name exactly as
// written.
void __wrap__Z11wskbd_inputP6deviceii(device*, int type, int value) {
    the_state.keys.push_back({type, value});
}
void __wrap__Z12usbd_devinfoP10usb_deviceiPc(usb_device*, int, char* cp) {
    strcpy(cp, "Test Keyboard, rev 1.10/1.00, addr 2");
}
usbd_status __wrap__Z13usbd_set_idleP13usb_interfaceii(usb_interface*, int, int) {
    the_state.idles++;
    return USBD_NORMAL_COMPLETION;
}
void __wrap__Z13usbd_delay_msP10usb_devicej(usb_device*, unsigned ms) { the_state.delays.push_back(ms); }
usbd_status __wrap__Z21usbd_read_report_descP13usb_interfacePPvPi11malloc_type(usb_interface*, void** descp,
                                                                               int* sizep, malloc_type mem) {
    *descp = nullptr;
    // The caller's pointer is already null here, so a failed read leaves no stale descriptor
    // behind.
    if (the_state.read_desc_status != USBD_NORMAL_COMPLETION) return the_state.read_desc_status;
    // Allocated under the caller's malloc type, so that the caller can free the copy with the same
    // type.
    auto* d = static_cast<uint8_t*>(malloc(static_cast<uint32_t>(the_state.report_desc.size()), mem, M_NOWAIT));
    std::copy(the_state.report_desc.begin(), the_state.report_desc.end(), d);
    *descp = d;
    *sizep = static_cast<int>(the_state.report_desc.size());
    return USBD_NORMAL_COMPLETION;
}
void __wrap__Z18usbd_add_drv_eventiP10usb_deviceP6device(int type, usb_device*, device*) {
    the_state.drv_events.push_back(type);
}
usbd_status __wrap__Z19usbd_open_pipe_intrP13usb_interfacehhPP8usb_pipePvS4_jPFvP8usb_xferS4_11usbd_statusEi(
    usb_interface*, uint8_t addr, uint8_t flags, usb_pipe** pipe, void* priv, void* buf, uint32_t len,
    usbd_callback cb, int) {
    state& f = the_state;
    // Counted before the status check, so refused attempts count too, while the pipe details are
    // stored only on success.
    f.opens++;
    if (f.open_status != USBD_NORMAL_COMPLETION) return f.open_status;
    f.open_addr = addr;
    f.open_flags = flags;
    f.open_priv = priv;
    f.open_buf = buf;
    f.open_len = len;
    f.open_cb = cb;
    *pipe = &f.pipe;
    return USBD_NORMAL_COMPLETION;
}
usbd_status __wrap__Z15usbd_abort_pipeP8usb_pipe(usb_pipe*) {
    // Only counted: the stored callback is not run for the aborted transfer.
    the_state.aborts++;
    return USBD_NORMAL_COMPLETION;
}
usbd_status __wrap__Z15usbd_close_pipeP8usb_pipe(usb_pipe*) {
    the_state.closes++;
    the_state.open_cb = nullptr;
    return USBD_NORMAL_COMPLETION;
}
usbd_status __wrap__Z31usbd_clear_endpoint_stall_asyncP8usb_pipe(usb_pipe*) {
    the_state.stall_clears++;
    return USBD_NORMAL_COMPLETION;
}
usbd_status __wrap__Z15usbd_set_reportP13usb_interfaceiiPvi(usb_interface*, int type, int id, void* data, int len) {
    auto* p = static_cast<uint8_t*>(data);
    // The bytes are copied, since the caller may reuse its buffer after the call; the last field
    // tells this call from the async one.
    the_state.reports.push_back({type, id, std::vector<uint8_t>(p, p + len), false});
    return USBD_NORMAL_COMPLETION;
}
usbd_status __wrap__Z21usbd_set_report_asyncP13usb_interfaceiiPvi(usb_interface*, int type, int id, void* data,
                                                                   int len) {
    auto* p = static_cast<uint8_t*>(data);
    the_state.reports.push_back({type, id, std::vector<uint8_t>(p, p + len), true});
    return USBD_NORMAL_COMPLETION;
}
void __wrap__Z11usbd_dopollP13usb_interface(usb_interface*) {
    the_state.polls++;
    // The hook runs inside the poll, which lets a test feed a report while the driver is waiting
    // for one.
    if (the_state.on_poll) the_state.on_poll();
}
void __wrap__Z16usbd_set_pollingP10usb_devicei(usb_device*, int on) { the_state.polling.push_back(on); }
}
