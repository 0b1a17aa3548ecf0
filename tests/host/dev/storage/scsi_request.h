// Transfers as the mid-layer hands them to a host adapter, for the adapters' tests: the
// transfer record with its data buffer inside a page-aligned block of guard bytes (so a
// driver that stores past the buffer is caught), the READ(10) and WRITE(10) blocks, and the
// unit records the mid-layer would have made while probing.
#pragma once

#include "tests/host/support/hosted.h"

#include <deque>
#include <vector>

#include "dev/scsipi/scsipiconf.h"

namespace storagetest {

constexpr uint8_t GUARD = 0xee;

struct request {
    scsipi_xfer xs{};
    uint8_t* block = nullptr;              // the whole block (guards included)
    size_t block_len = 0;
    uint8_t* data = nullptr;
    size_t len = 0;
    request() = default;
    request(const request&) = delete;
    request& operator=(const request&) = delete;
    ~request();
    // The transfer for unit `p`: `cdb`, `len` data bytes at `offset` into a page of their own
    // (a guard page in front), control flags, a time-out of 1 s.
    void prepare(scsipi_periph* p, const std::vector<uint8_t>& cdb, size_t len, uint32_t flags, size_t offset);
    std::vector<uint8_t> bytes() const { return {data, data + len}; }
    // The guard bytes around the buffer are untouched.
    bool guards_intact() const;
};

std::vector<uint8_t> read10_cdb(uint32_t lba, uint16_t blocks);
std::vector<uint8_t> write10_cdb(uint32_t lba, uint16_t blocks);

// Bytes [off, off + n) of v.
inline std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t off, size_t n) {
    return {v.begin() + static_cast<long>(off), v.begin() + static_cast<long>(off + n)};
}

// A unit on `chan` at `target`/`lun`, inserted as the bus probe would have; free it with
// drop_periph.
scsipi_periph* make_periph(scsipi_channel* chan, int target, int lun);
void drop_periph(scsipi_periph* p);

class adapter_requests;
struct scsi_target;

// The machine layer an adapter's attach meets, fresh (after the bus's own reset of ports and
// interrupts): memory, the fast timer, console, clock and callouts, the device list, the
// deferred-configuration queue, warm; the mode reports cleared.
void adapter_world_fresh();
// What a test left of it: the configuration queue, the interrupt state; cold again.
void adapter_world_drop();
// The mid-layer's transfer-mode reports (the wrapped scsipi_async_event), recorded.
std::vector<scsipi_xfer_mode>& adapter_mode_reports();

// An extended message of `bytes` bytes whose length byte says `len` (hostile when they differ).
std::vector<uint8_t> extended_message(uint8_t len, size_t bytes);

// Transfers handed to one channel's request entry as the mid-layer would (the unit's and the
// adapter's counts taken), and the units made for them. For adapter fixtures to derive from.
class adapter_requests {
public:
    scsipi_periph* periph(int target, int lun = 0);
    request& make(scsipi_periph* p, const std::vector<uint8_t>& cdb, size_t len, uint32_t flags,
                  size_t offset = 0x100);
    void submit(request& r);
    request& run(scsipi_periph* p, const std::vector<uint8_t>& cdb, size_t len, uint32_t flags,
                 size_t offset = 0x100) {
        request& r = make(p, cdb, len, flags, offset);
        submit(r);
        return r;
    }
    request& read10(scsipi_periph* p, uint32_t lba, uint16_t blocks, uint32_t flags = 0);
    request& write10(scsipi_periph* p, uint32_t lba, uint16_t blocks, const std::vector<uint8_t>& data,
                     uint32_t flags = 0);
    // Time-outs stopped, transfers and units dropped.
    void drop_requests();
    // One READ(10) and one WRITE(10) of 64 KiB with unit `p` on disk `t` (512 blocks at
    // least): both complete with error 0 and residual 0, the bytes right, the guards intact.
    void expect_64k_read_and_write(scsipi_periph* p, scsi_target& t);

    scsipi_channel* chan = nullptr;        // set by the fixture once the adapter attached
    std::deque<request> requests;
    std::vector<scsipi_periph*> periphs;
};

}  // namespace storagetest
