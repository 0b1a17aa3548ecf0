// A model of the kue adapters on the memory host controller. Cold, the device answers only
// the firmware request 0xFF, recording each segment; after the third (the trigger) it
// reports release 0x0202 and its firmware runs: it answers the 18-byte Ethernet descriptor
// (station address and a chosen count of multicast filter entries), the multicast list,
// packet filter, station address and transfer-size commands, and moves frames on bulk 0x81
// (in, behind a 2-byte length) and 0x02 (out, behind a 2-byte length and padded to a
// multiple of 64 with 1 to 64 bytes) once a packet filter is set.
//
// Misbehaviour on request: a firmware segment or the descriptor that stalls, a list longer
// than the entry count, raw receive transfers of any bytes, the controller's own faults.
#pragma once

#include "tests/host/dev/usb/ether/chip_model.h"

namespace usbetest {

struct kue_model : chip_model {
    static constexpr mac station = {0x00, 0x40, 0x05, 0xaa, 0xbb, 0xcc};

    uint16_t release;
    uint16_t mcast_entries = 4;
    std::vector<bytes> segments;           // firmware segments received, in order
    int segment_stalls = -1;               // the segment of this index (0..2) stalls
    bool desc_stalls = false;
    std::vector<std::vector<mac>> lists;   // every multicast list sent
    int overlong_lists = 0;                // lists with more addresses than the entries
    std::vector<uint16_t> filters;         // every packet filter word sent
    mac set_station{};
    uint16_t urb_size = 0;
    std::vector<uint32_t> sent_lengths;    // their transfer lengths
    int bad_tx = 0;                        // wrong length word, wrong padding size or padding not zero

    explicit kue_model(uint16_t release = 0x0202, uint16_t vendor = 0x0506, uint16_t product = 0x03e8);
    bool warm() const { return release == 0x0202; }

private:
    void set_release(uint16_t r);
    bool control(const usb_device_request& req, uint8_t* data, uint32_t& actlen, usbd_status& st);
    bool data(uint8_t ep, uint8_t* buf, uint32_t len, uint32_t& actlen, usbd_status& st);
};

}  // namespace usbetest
