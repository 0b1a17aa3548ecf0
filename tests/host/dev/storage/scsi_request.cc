// The transfers and units of scsi_request.h.
#include "tests/host/dev/storage/scsi_request.h"

#include <new>

#include "core/callout.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"

namespace storagetest {

request::~request() { ::operator delete(block, std::align_val_t(4096)); }

void request::prepare(scsipi_periph* p, const std::vector<uint8_t>& cdb, size_t n, uint32_t flags, size_t offset) {
    block_len = (offset + n + 2 * 4096 + 4095) & ~size_t(4095);
    block = static_cast<uint8_t*>(::operator new(block_len, std::align_val_t(4096)));
    memset(block, GUARD, block_len);
    data = block + 4096 + offset;
    len = n;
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
    scsipi_insert_periph(chan, p);
    return p;
}

void drop_periph(scsipi_periph* p) {
    scsipi_remove_periph(p->channel, p);
    scsipi_free_periph(p);
}

}  // namespace storagetest
