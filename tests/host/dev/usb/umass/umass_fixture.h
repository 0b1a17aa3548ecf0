// The mass-storage tests' fixture and device models over the memory host controller: a
// Bulk-Only disk that answers the wrappers on its bulk pipes (and answers badly when told
// to), a command handler slot for other command sets on that wire, and a fixture whose
// configuration table has umass at hubs with scsibus, sd, atapibus and wd below it.
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"
#include "tests/host/support/kmem.h"
#include "tests/host/support/sched.h"
#include "tests/host/fs/vfs/vfs_fixture.h"

#include <functional>
#include <optional>

#include "core/autoconf.h"
#include "core/disk.h"
#include "core/malloc.h"
#include "core/subr_autoconf.h"
#include "dev/ata/wdvar.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/scsipi_all.h"
#include "dev/scsipi/scsipiconf.h"
#include "dev/scsipi/sdvar.h"
#include "dev/usb/uhub.h"
#include "dev/usb/umassvar.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbvar.h"
#include "fs/vfs/buf.h"
#include "tests/host/dev/usb/usb_memhc.h"
#include "tests/host/dev/usb/usb_table.h"

extern cfdata config_table[10];

namespace umasstest {
using namespace usbtest;

using bytes = std::vector<uint8_t>;

// xs->error of every scsipi_done (the test program wraps it).
extern std::vector<int> done_errors;

inline constexpr int16_t at_umass[] = {4, -1};
inline constexpr int16_t at_scsibus[] = {5, -1};
inline constexpr const char* const channel_names[] = {"channel", nullptr};
inline constexpr int unit_locs[] = {LOC_ANY, LOC_ANY};
inline constexpr const char* const unit_names[] = {"target", "lun", nullptr};
inline constexpr const char* const ata_names[] = {"channel", "drive", nullptr};

inline constexpr uint8_t EP_IN = 0x81, EP_OUT = 0x02, EP_INTR = 0x83;
inline constexpr uint32_t BLOCKS = 256;

inline uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Stall clears of an endpoint a model was sent.
inline int stall_clears(const model& m, uint8_t ep) {
    int n = 0;
    for (const usb_device_request& r : m.requests)
        if (r.bmRequestType == UT_WRITE_ENDPOINT && r.bRequest == UR_CLEAR_FEATURE && r.wIndex[0] == ep) ++n;
    return n;
}

// What the device does wrong with the next command.
struct fault {
    bool stall_data = false;               // the data phase stalls (nothing moves)
    std::optional<uint32_t> stall_after{}; // the data phase moves this many bytes, then stalls
    int stall_status = 0;                  // the first n status reads stall
    uint32_t short_by = 0;                 // the data phase sends this much less
    bool never_data = false;               // the data phase is never answered
    std::optional<uint32_t> sig{}, residue{};
    int tag_delta = 0;
    std::optional<uint8_t> status{};
};

// A Bulk-Only disk of 512-byte blocks over an image. It answers INQUIRY, TEST UNIT READY,
// READ CAPACITY, READ/WRITE (10), REQUEST SENSE (18 bytes, or `sense_len`), START STOP
// UNIT and PREVENT ALLOW; anything else fails with ILLEGAL REQUEST. A device with another
// command set over the same wire sets `handler`: it fills `pending` for an IN phase, sets
// `lba` where an OUT phase writes, and calls fail() for a failed status.
struct bbb_disk {
    std::shared_ptr<model> m;
    bytes image;
    std::optional<uint8_t> maxlun;         // none: Get Max LUN stalls
    std::deque<fault> faults;
    std::vector<bytes> cbws;               // every command wrapper received
    int resets = 0;
    uint32_t sense_len = 18;
    std::function<void(const uint8_t* cdb)> handler;

    enum { IDLE, DATA_IN, DATA_OUT, STATUS } phase = IDLE;
    fault cur;
    uint32_t tag = 0, length = 0, sent = 0, lba = 0;
    uint8_t status = 0, key = 0;
    bytes pending;

    explicit bbb_disk(uint16_t vendor = 0x0781, uint16_t product = 0x5151, uint8_t protocol = 0x50) {
        m = model::device(vendor, product, 0x0100, {{8, 6, protocol, {{EP_IN, UE_BULK}, {EP_OUT, UE_BULK}}}});
        image.resize(BLOCKS * 512);
        for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + i / 512);
        m->hook = [this](model&, const usb_device_request& req, uint8_t* data, uint32_t& actlen, usbd_status& st) {
            if (req.bmRequestType == UT_READ_CLASS_INTERFACE && req.bRequest == 0xfe) {
                if (!maxlun) {
                    st = USBD_STALLED;
                } else {
                    data[0] = *maxlun;
                    actlen = 1;
                    st = USBD_NORMAL_COMPLETION;
                }
                return true;
            }
            if (req.bmRequestType == UT_WRITE_CLASS_INTERFACE && req.bRequest == 0xff) {
                ++resets;
                phase = IDLE;
                st = USBD_NORMAL_COMPLETION;
                return true;
            }
            return false;
        };
        m->data_hook = [this](model& md, uint8_t ep, uint8_t* data, uint32_t len, uint32_t& actlen, usbd_status& st) {
            if (md.halted & (1u << ue_get_addr(ep))) {
                st = USBD_STALLED;
                return true;
            }
            return ue_is_in(ep) ? in(data, len, actlen, st) : out(data, len, actlen, st);
        };
    }

    void fail(uint8_t k) {
        status = 1;
        key = k;
    }
    // Runs the command of a wrapper: what an IN phase sends, where an OUT phase writes.
    void command(const uint8_t* cdb) {
        status = 0;
        pending.clear();
        switch (cdb[0]) {
        case SCSI_INQUIRY: {
            pending.assign(36, 0);
            pending[1] = 0x80;             // removable, as sticks are
            pending[2] = 2;
            pending[4] = 31;
            memcpy(&pending[8], "MIRAST  USB STICK       0.01", 28);
            pending.resize(std::min<size_t>(pending.size(), cdb[4]));
            break;
        }
        case 0x25:                          // READ CAPACITY
            pending.assign(8, 0);
            put32(&pending[0], 0);
            pending[0] = 0;
            pending[2] = uint8_t((BLOCKS - 1) >> 8);
            pending[3] = uint8_t(BLOCKS - 1);
            pending[6] = 2;
            break;
        case SCSI_REQUEST_SENSE:
            pending.assign(sense_len, 0);
            pending[0] = 0x70;
            if (sense_len > 2) pending[2] = key;
            if (sense_len > 7) pending[7] = uint8_t(sense_len - 8);
            if (sense_len > 12) pending[12] = key == 5 ? 0x20 : 0;
            key = 0;
            break;
        case 0x28:                          // READ (10)
        case 0x2a: {                        // WRITE (10)
            lba = be32(cdb + 2);
            uint32_t n = uint32_t(cdb[7]) << 8 | cdb[8];
            if (lba + n > BLOCKS) {
                fail(5);
                break;
            }
            if (cdb[0] == 0x28) pending.assign(image.begin() + lba * 512, image.begin() + (lba + n) * 512);
            break;
        }
        case 0x00: case 0x1b: case 0x1e: case 0x35:
            break;
        default:
            fail(5);
        }
    }
    bool out(uint8_t* data, uint32_t len, uint32_t& actlen, usbd_status& st) {
        st = USBD_NORMAL_COMPLETION;
        actlen = len;
        if (phase == IDLE) {
            if (len != 31 || le32(data) != 0x43425355) {
                actlen = 0;
                st = USBD_STALLED;
                return true;
            }
            cbws.emplace_back(data, data + 31);
            cur = faults.empty() ? fault{} : faults.front();
            if (!faults.empty()) faults.pop_front();
            tag = le32(data + 4);
            length = le32(data + 8);
            sent = 0;
            status = 0;
            pending.clear();
            if (handler) handler(data + 15);
            else command(data + 15);
            phase = length == 0 ? STATUS : (data[12] & 0x80) ? DATA_IN : DATA_OUT;
            return true;
        }
        if (phase == DATA_OUT) {
            phase = STATUS;
            if (cur.stall_data) {
                actlen = 0;
                st = USBD_STALLED;
                return true;
            }
            uint32_t n = cur.stall_after ? std::min(len, *cur.stall_after) : len;
            if (lba * 512 + n <= image.size()) memcpy(&image[lba * 512], data, n);
            sent = actlen = n;
            if (cur.stall_after) st = USBD_STALLED;
            return true;
        }
        st = USBD_STALLED;
        return true;
    }
    bool in(uint8_t* data, uint32_t len, uint32_t& actlen, usbd_status& st) {
        st = USBD_NORMAL_COMPLETION;
        actlen = 0;
        if (phase == DATA_IN) {
            if (cur.never_data) return false;
            phase = STATUS;
            if (cur.stall_data) {
                st = USBD_STALLED;
                return true;
            }
            uint32_t n = std::min<uint32_t>(uint32_t(pending.size()), std::min(len, length));
            n = n > cur.short_by ? n - cur.short_by : 0;
            if (cur.stall_after) n = std::min(n, *cur.stall_after);
            memcpy(data, pending.data(), n);
            sent = actlen = n;
            if (cur.stall_after) st = USBD_STALLED;
            return true;
        }
        if (phase == STATUS) {
            if (cur.stall_status > 0) {
                --cur.stall_status;
                st = USBD_STALLED;
                return true;
            }
            bytes csw(13, 0);
            put32(&csw[0], cur.sig.value_or(0x53425355));
            put32(&csw[4], tag + uint32_t(cur.tag_delta));
            put32(&csw[8], cur.residue.value_or(length - sent));
            csw[12] = cur.status.value_or(status);
            memcpy(data, csw.data(), std::min<uint32_t>(len, 13));
            actlen = std::min<uint32_t>(len, 13);
            phase = IDLE;
            return true;
        }
        st = USBD_STALLED;
        return true;
    }
    int clears(uint8_t ep) const { return stall_clears(*m, ep); }
};

// What a wire command's completion got.
struct outcome {
    int calls = 0, residue = -1, status = -1;
};
inline void record(umass_softc*, void* priv, int residue, int status) {
    auto* o = static_cast<outcome*>(priv);
    ++o->calls;
    o->residue = residue;
    o->status = status;
}

class umass_test : public ::testing::Test {
public:
    // Set by a fuzz target: the buffer cache is made by the first set-up only.
    static inline bool buffers_once = false;

protected:
    static inline bool buffers_made = false;
    void SetUp() override {
        static hosted::vfs_env* env = new hosted::vfs_env;
        if (kmem_map == nullptr) kmem_map_init();
        core_rows(config_table, {&umass_cd, &scsibus_cd, &sd_cd, &atapibus_cd, &wd_cd});
        config_table[4] = {&umass_ca, &umass_cd, 0, FSTATE_STAR, any_usb_locs, 0, at_hubs, usb_locnames};
        config_table[5] = {&scsibus_ca, &scsibus_cd, 0, FSTATE_STAR, no_locs, 0, at_umass, channel_names};
        config_table[6] = {&sd_scsibus_ca, &sd_cd, 0, FSTATE_STAR, unit_locs, 0, at_scsibus, unit_names};
        config_table[7] = {&atapibus_ca, &atapibus_cd, 0, FSTATE_STAR, no_locs, 0, at_umass, channel_names};
        config_table[8] = {&wd_ca, &wd_cd, 0, FSTATE_STAR, unit_locs, 0, at_umass, ata_names};
        config_table[9] = {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr};
        device_list.init();
        hosted::intr_reset();
        hosted::clock_start();
        hosted::sched_reset();
        disk_init();
        // Each call makes a new buffer hash table: a fuzz run, which sets up once per input,
        // makes the cache once or kernel memory runs out over a long run.
        if (!buffers_made || !buffers_once) env->buffers(8, 2);
        buffers_made = true;
        done_errors.clear();
        hosted::console_clear();
    }
    void TearDown() override {
        if (hcdev == nullptr) return;
        usb_bus* bus = &hc->sc->sc_bus;
        EXPECT_EQ(config_detach(bus->usbctl, DETACH_FORCE), 0);
        bus->usbctl = nullptr;
        EXPECT_EQ(hc->xfers_live, 0) << "transfer records left";
        EXPECT_EQ(hc->pipes_live, 0) << "pipes left";
        EXPECT_EQ(config_detach(hcdev, DETACH_FORCE), 0);
        cold = 0;
    }
    // Plugs a device model into root port 1 and attaches the controller and everything below
    // it while cold (a bus below umass probes at once).
    void plug(const std::shared_ptr<model>& m) {
        cold = 1;
        cfg.root.plug(1, m);
        memhc_next = &cfg;
        hcdev = config_root_found("memhc", nullptr);
        ASSERT_NE(hcdev, nullptr);
        hc = reinterpret_cast<memhc_softc*>(hcdev)->hc;
        cold = 0;
    }
    // Plugs the disk in; its scsibus settles at once.
    void attach(bbb_disk& d) {
        plug(d.m);
        if (umass() != nullptr && umass()->bus != nullptr) {
            auto* chan = static_cast<scsipi_channel*>(static_cast<void*>(channel()));
            chan->flags |= CF_NO_SETTLE;
        }
        config_process_deferred(interrupt_config_queue, nullptr);
    }
    umass_softc* umass() const {
        return umass_cd.cd_ndevs > 0 ? reinterpret_cast<umass_softc*>(umass_cd.cd_devs[0]) : nullptr;
    }
    scsipi_channel* channel() const {
        device* child = umass()->bus->sc_child;
        return child == nullptr ? nullptr : reinterpret_cast<scsibus_softc*>(child)->sc_channel;
    }
    sd_softc* sd() const { return sd_cd.cd_ndevs > 0 ? reinterpret_cast<sd_softc*>(sd_cd.cd_devs[0]) : nullptr; }
    // A READ (10) of `blocks` straight through the wire.
    outcome wire_read(uint32_t lba, uint16_t blocks, bytes& out, uint32_t len = 0) {
        uint8_t cdb[10] = {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba),
                           0, uint8_t(blocks >> 8), uint8_t(blocks), 0};
        if (len == 0) len = blocks * 512u;
        out.assign(len, 0xee);
        outcome o;
        umass()->sc_methods->transfer(umass(), 0, cdb, 10, out.data(), int(len), DIR_IN, 1000, record, &o);
        return o;
    }
    int command(const bytes& cdb, void* data, int len, uint32_t flags) {
        return scsipi_command(sd()->periph, cdb.data(), int(cdb.size()), static_cast<uint8_t*>(data), len, 0, 1000,
                              nullptr, flags);
    }

    memhc_config cfg;
    memhc* hc = nullptr;
    device* hcdev = nullptr;
};

}  // namespace umasstest
