// The memory host controller: bus and pipe methods over device models, for hosted tests of
// the USB core and of class drivers.
//
//     usbtest::memhc_config cfg;            // what the next "memhc" attaches with
//     cfg.root.ports[0].plug(usbtest::model::keyboard());
//     usbtest::memhc_next = &cfg;
//     config_root_found("memhc", nullptr);  // memhc0, usb0 on it, the root hub, what hangs on it
//
// Models answer the standard requests (descriptors, addresses, configurations, endpoint
// halts), hubs the hub-class requests over their ports (power, reset, enable and the change
// bits), HID devices their report descriptor. A model's hook may answer any control request
// first. Endpoints other than 0 answer from queued data (IN) or take what is sent (OUT),
// or stall, answer short, or never answer.
//
// Completion: inline (inside the start method), pumped (kept until pump(), which runs the
// soft interrupt), or polled (kept until the bus's do_poll). Interrupt (unless the model
// stalls it in its start) and never-answering transfers wait in either mode until data comes (feed and pump) or they are aborted or
// time out (the transfer's own callout, run by hosted::clock_tick).
#pragma once

#include "tests/host/support/hosted.h"

#include <deque>
#include <memory>

#include "dev/usb/usbdivar.h"

namespace usbtest {

enum class completion { inline_done, pumped, polled };
enum class ep_mode { answer, stall, short_answer, never };

struct model;

struct hub_port {
    std::shared_ptr<model> dev;
    uint16_t status = 0, change = 0;
    bool reset_fails = false;              // a reset never completes (no reset-change bit)
};

struct model {
    std::string name;
    std::vector<uint8_t> ddesc;                    // 18 bytes
    std::vector<std::vector<uint8_t>> configs;     // whole configuration descriptors by index
    std::map<int, std::vector<uint8_t>> strings;   // string descriptors by index (0: languages)
    std::vector<uint8_t> report_desc;              // HID devices
    std::vector<uint8_t> hubdesc;                  // hubs; empty for other devices
    std::vector<hub_port> ports;                   // hubs: one per downstream port
    uint16_t device_status = 0;                    // GET_STATUS of the device (bit 0 self-powered)

    // State set by the requests.
    int address = 0;
    int config = 0;
    int alt_setting = 0;
    uint16_t halted = 0;                           // endpoint numbers whose halt bit is set
    std::map<int, ep_mode> modes;                  // by endpoint address; absent: answer
    uint32_t short_by = 1;                         // bytes an ep_mode::short_answer leaves out
    std::map<int, std::deque<std::vector<uint8_t>>> in_data;   // what IN endpoints answer
    std::map<int, std::vector<std::vector<uint8_t>>> out_data; // what OUT endpoints took
    std::vector<usb_device_request> requests;      // every control request, in order
    std::vector<std::vector<uint8_t>> request_data;   // the data of each OUT control request
    int desc_failures = 0;                         // the first n device-descriptor reads fail
    bool silent = false;                           // answers nothing: every transfer waits to be
                                                   // aborted or to time out (a pulled device
                                                   // a controller does not notice)
    int intr_start_stalls = 0;                     // the next n interrupt IN starts stall inside
                                                   // the start (a halt the controller reports
                                                   // at once)
    // Answers a control request first when it returns true (data up to wLength, actlen and
    // the status set).
    std::function<bool(model& m, const usb_device_request& req, uint8_t* data, uint32_t& actlen,
                       usbd_status& st)> hook;
    // Answers a transfer on an endpoint other than 0 first when it returns true (actlen and
    // the status set; `data` holds what an OUT transfer sends and takes what an IN one reads;
    // a stall reports in actlen the bytes moved before it).
    // Device models with a protocol of their own on their bulk pipes use it.
    std::function<bool(model& m, uint8_t ep, uint8_t* data, uint32_t len, uint32_t& actlen, usbd_status& st)>
        data_hook;

    // Requests seen of (bmRequestType, bRequest).
    int count(uint8_t type, uint8_t request) const;
    // Ports: a device plugged in, taken away, a port error (the port disabled with its
    // enable-change bit) and the status-change report on the hub's interrupt endpoint.
    void plug(int port, std::shared_ptr<model> dev);
    void unplug(int port);
    void port_error(int port);
    void report_change(int port);

    // Models. A plain device with one configuration of the given interfaces; each interface
    // is {class, subclass, protocol, endpoint addresses with their types}.
    struct iface_spec {
        uint8_t cls, subclass, protocol;
        std::vector<std::pair<uint8_t, uint8_t>> endpoints;   // address, transfer type
        iface_spec(uint8_t c = 0xff, uint8_t s = 0, uint8_t p = 0, std::vector<std::pair<uint8_t, uint8_t>> e = {})
            : cls(c), subclass(s), protocol(p), endpoints(std::move(e)) {}
    };
    static std::shared_ptr<model> device(uint16_t vendor, uint16_t product, uint16_t release,
                                         std::vector<iface_spec> ifaces = {{}}, uint8_t max_power = 50);
    // A hub of n ports, self- or bus-powered.
    static std::shared_ptr<model> hub(int nports, bool self_powered = true);
    // A HID boot keyboard (interface 3/1/1, interrupt endpoint 0x81 of 8 bytes).
    static std::shared_ptr<model> keyboard();
};

// Wire-format helpers for models and tests.
std::vector<uint8_t> device_descriptor(uint16_t vendor, uint16_t product, uint16_t release, uint8_t cls = 0,
                                       uint8_t maxpacket = 8, uint8_t nconfigs = 1);
std::vector<uint8_t> string_descriptor(const std::u16string& s);
// Sets wTotalLength of a configuration from its size.
void fix_total_length(std::vector<uint8_t>& cd);

struct memhc;

// What the next attached memhc is made of.
struct memhc_config {
    model root;                            // the root hub (made a 2-port hub by the constructor)
    completion mode = completion::inline_done;
    int usbrev = USBREV_1_0;
    memhc_config();
};
extern memhc_config* memhc_next;

// The controller's private data: the bus first, as every controller's.
struct memhc_softc {
    usb_bus sc_bus;
    memhc* hc;
};

struct memhc {
    memhc_softc* sc;
    model* root;
    completion mode;
    std::deque<usb_xfer*> done;            // finished, waiting for the soft interrupt
    std::vector<usb_xfer*> waiting;        // interrupt and never-answering transfers
    int xfers_live = 0, pipes_live = 0;
    int starts = 0, aborts = 0, cleartoggles = 0, soft_intrs = 0, dones = 0;
    int fail_start = 0;                    // the n-th start from now fails with IOERROR
    // Starts to the device at this address are refused with IOERROR, as a controller refuses
    // them once the device has left its port (0: none).
    int refuse_address = 0;
    int refusals = 0;                      // starts refused so
    int fail_allocx = 0;                   // the n-th allocx from now answers none
    int fail_open_pipe = 0;                // the n-th open_pipe from now fails with NOMEM
    uint32_t overreport = 0;               // bytes an IN answer claims beyond the request
    bool control_inline = false;           // control transfers end inside their start in every mode
    // Aborts refuse to run in a completion (the soft interrupt), as a real controller's do.
    bool abort_needs_process = false;

    // Runs the soft interrupt at IPL_USB (pumped and polled modes).
    void pump();
    // Delivers what waiting transfers have data for, then pumps.
    void feed();
    // The model at an address, reachable through enabled ports; null when none answers.
    model* find(int addr);
};

// The memhc of a bus.
inline memhc* memhc_of(usb_bus* bus) { return reinterpret_cast<memhc_softc*>(bus)->hc; }

extern cfdriver memhc_cd;
extern const cfattach memhc_ca;

}  // namespace usbtest
