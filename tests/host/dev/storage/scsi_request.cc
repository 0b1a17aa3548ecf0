// The transfers, units and adapter world of scsi_request.h.
#include "tests/host/dev/storage/scsi_request.h"

#include <new>

#include "tests/host/dev/storage/scsi_target.h"
#include "tests/host/support/intr_model.h"
#include "tests/host/support/pit_model.h"

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/callout.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/subr_autoconf.h"

namespace {
// Stands in for the SCSI mid-layer towards an adapter driver under test. adapter_world_fresh sets
// up the kernel state an attach needs, make_periph puts units on the channel, and prepare fills a
// transfer whose buffer sits between guard bytes. submit then hands it to the adapter's request
// entry, and the mode changes reported on the way collect in modes. drop_requests takes transfers
// and units down in the order their pointers require.
std::vector<scsipi_xfer_mode> modes;
}  // namespace

// Mode reports are recorded instead of being printed per unit.
extern "C" void __wrap__Z18scsipi_async_eventP14scsipi_channel20scsipi_async_event_tPv(scsipi_channel*,
                                                                                      scsipi_async_event_t ev,
                                                                                      void* arg) {
    // With the linker's wrap option, calls to scsipi_async_event land here. The report is copied,
    // so it outlives the caller's argument; other events are dropped.
    if (ev == ASYNC_XFER_MODE) modes.push_back(*static_cast<scsipi_xfer_mode*>(arg));
}

namespace storagetest {

std::vector<scsipi_xfer_mode>& adapter_mode_reports() { return modes; }

void adapter_world_fresh() {
    // The kernel map is made once and kept for later tests, while the state below is set afresh
    // each time.
    if (kmem_map == nullptr) kmem_map_init();
    hosted::pit_fast_attach();
    hosted::console_clear();
    hosted::clock_start();
    device_list.init();
    interrupt_config_queue.init();
    config_pending = 0;
    cold = 0;
    modes.clear();
}

void adapter_world_drop() {
    interrupt_config_queue.init();
    config_pending = 0;
    hosted::intr_reset(0xffffffffu);
    cold = 1;
}

// Memory from the aligned new must go back through the delete with the same alignment. The timer
// lies inside the request, so it must be stopped first, as drop_requests does.
request::~request() { ::operator delete(block, std::align_val_t(4096)); }

void request::prepare(scsipi_periph* p, const std::vector<uint8_t>& cdb, size_t n, uint32_t flags, size_t offset) {
    // Leaves at least a page of guard on both sides: offset 0x100 and 2048 bytes give a block of
    // 12288, with the data from 4352 to 6400.
    block_len = (offset + n + 2 * 4096 + 4095) & ~size_t(4095);
    block = static_cast<uint8_t*>(::operator new(block_len, std::align_val_t(4096)));
    // The data area is filled as well, so bytes a short read never stored still show GUARD.
    memset(block, GUARD, block_len);
    data = block + 4096 + offset;
    len = n;
    // drop_requests stops this timer for every request, even one that was never submitted, so it
    // is set up here.
    callout_init(&xs.timer);
    xs.periph = p;
    xs.control = flags;
    xs.timeout = 1000;
    xs.cmd = xs.cmd_store;
    xs.cmd_len = static_cast<int>(cdb.size());
    memcpy(xs.cmd_store, cdb.data(), std::min(cdb.size(), sizeof xs.cmd_store));
    xs.data = n != 0 ? data : nullptr;
    xs.data_len = static_cast<int>(n);
}

bool request::guards_intact() const {
    for (uint8_t* p = block; p < data; ++p)
        if (*p != GUARD) return false;
    for (uint8_t* p = data + len; p < block + block_len; ++p)
        if (*p != GUARD) return false;
    return true;
}

// Address and block count go in high byte first: block 0x12345 and 128 blocks give 28 00 00 01 23
// 45 00 00 80 00.
std::vector<uint8_t> read10_cdb(uint32_t lba, uint16_t blocks) {
    return {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
            uint8_t(blocks >> 8), uint8_t(blocks), 0};
}

std::vector<uint8_t> write10_cdb(uint32_t lba, uint16_t blocks) {
    std::vector<uint8_t> c = read10_cdb(lba, blocks);
    c[0] = 0x2a;
    return c;
}

scsipi_periph* make_periph(scsipi_channel* chan, int target, int lun) {
    scsipi_periph* p = scsipi_alloc_periph(M_NOWAIT);
    p->channel = chan;
    p->target = target;
    p->lun = lun;
    p->openings = 256;
    p->version = 2;
    // Target and lun must be set before this, because the channel files the unit under them.
    scsipi_insert_periph(chan, p);
    return p;
}

void drop_periph(scsipi_periph* p) {
    // The unit leaves the channel before it is freed, so the channel keeps no pointer to a dead
    // record.
    scsipi_remove_periph(p->channel, p);
    scsipi_free_periph(p);
}

scsipi_periph* adapter_requests::periph(int target, int lun) {
    scsipi_periph* p = make_periph(chan, target, lun);
    periphs.push_back(p);
    return p;
}

request& adapter_requests::make(scsipi_periph* p, const std::vector<uint8_t>& cdb, size_t len, uint32_t flags,
                                size_t offset) {
    request& r = requests.emplace_back();
    r.prepare(p, cdb, len, flags, offset);
    return r;
}

void adapter_requests::submit(request& r) {
    // Both counts are taken before the call, since the transfer may complete before request
    // returns.
    ++r.xs.periph->sent;
    --chan->adapter->openings;
    chan->adapter->request(chan, REQ_RUN_XFER, &r.xs);
}

request& adapter_requests::read10(scsipi_periph* p, uint32_t lba, uint16_t blocks, uint32_t flags) {
    return run(p, read10_cdb(lba, blocks), size_t(blocks) * 512, flags | XFER_DATA_IN);
}

request& adapter_requests::write10(scsipi_periph* p, uint32_t lba, uint16_t blocks, const std::vector<uint8_t>& data,
                                   uint32_t flags) {
    request& r = make(p, write10_cdb(lba, blocks), size_t(blocks) * 512, flags | XFER_DATA_OUT);
    // The data has to be in place before submit, so make and submit are called separately here.
    // Data shorter than the transfer leaves GUARD in the rest, and longer data is cut.
    memcpy(r.data, data.data(), std::min(data.size(), r.len));
    submit(r);
    return r;
}

std::vector<uint8_t> extended_message(uint8_t len, size_t bytes) {
    // The length byte need not match the real size, which allows malformed messages: a length of 3
    // with 5 bytes in all gives 01 03 55 55 55.
    std::vector<uint8_t> m = {0x01, len};
    m.resize(bytes, 0x55);
    return m;
}

// Reads blocks 8 to 135 and writes blocks 200 to 327, so the target's disk needs at least 328
// blocks.
void adapter_requests::expect_64k_read_and_write(scsipi_periph* p, scsi_target& t) {
    request& r = read10(p, 8, 128);
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.xs.resid, 0);
    EXPECT_EQ(r.bytes(), slice(t.image, 8 * 512, 65536));
    EXPECT_TRUE(r.guards_intact());
    std::vector<uint8_t> data(65536);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
    request& w = write10(p, 200, 128, data);
    EXPECT_TRUE(w.xs.status & XFER_DONE);
    EXPECT_EQ(w.xs.error, XERR_NONE);
    EXPECT_EQ(w.xs.resid, 0);
    EXPECT_EQ(slice(t.image, 200 * 512, 65536), data);
    EXPECT_TRUE(w.guards_intact());
}

void adapter_requests::drop_requests() {
    {
        spl_guard s(IPL_BIO);
        // A timer still pending would point into a freed request, so all are stopped before the
        // list is cleared. The units go after the requests, which point to them.
        for (request& r : requests) callout_stop(&r.xs.timer);
    }
    requests.clear();
    for (scsipi_periph* p : periphs) drop_periph(p);
    periphs.clear();
    chan = nullptr;
}

}  // namespace storagetest
