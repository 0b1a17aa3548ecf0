// The mass-storage driver over the memory host controller: a Bulk-Only disk model answers
// the wrappers on its bulk pipes (and answers badly when told to), umass attaches it with a
// scsibus and sd below, and the transport's recovery, the residue rules and the adapter's
// work-arounds are driven through it.
#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"
#include "tests/host/support/kmem.h"
#include "tests/host/support/sched.h"
#include "tests/host/fs/vfs/vfs_fixture.h"

#include <optional>

#include "core/autoconf.h"
#include "core/disk.h"
#include "core/malloc.h"
#include "core/subr_autoconf.h"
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

using namespace usbtest;
using ::testing::HasSubstr;
using bytes = std::vector<uint8_t>;

namespace {
std::vector<int> done_errors;              // xs->error of every scsipi_done
}

extern "C" {
uint32_t boot_flags;
void __wrap__Z5delayj(uint32_t) {}
void __real__Z11scsipi_doneP11scsipi_xfer(scsipi_xfer* xs);
void __wrap__Z11scsipi_doneP11scsipi_xfer(scsipi_xfer* xs) {
    done_errors.push_back(xs->error);
    __real__Z11scsipi_doneP11scsipi_xfer(xs);
}
}

cfdata config_table[8];
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}

namespace {
constexpr int16_t at_umass[] = {4, -1};
constexpr int16_t at_scsibus[] = {5, -1};
constexpr const char* const channel_names[] = {"channel", nullptr};
constexpr int unit_locs[] = {LOC_ANY, LOC_ANY};
constexpr const char* const unit_names[] = {"target", "lun", nullptr};

constexpr uint8_t EP_IN = 0x81, EP_OUT = 0x02;
constexpr uint32_t BLOCKS = 256;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// What the device does wrong with the next command.
struct fault {
    bool stall_data = false;               // the data phase stalls (nothing moves)
    int stall_status = 0;                  // the first n status reads stall
    uint32_t short_by = 0;                 // the data phase sends this much less
    bool never_data = false;               // the data phase is never answered
    std::optional<uint32_t> sig{}, residue{};
    int tag_delta = 0;
    std::optional<uint8_t> status{};
};

// A Bulk-Only disk of 512-byte blocks over an image. It answers INQUIRY, TEST UNIT READY,
// READ CAPACITY, READ/WRITE (10), REQUEST SENSE (18 bytes, or `sense_len`), START STOP
// UNIT and PREVENT ALLOW; anything else fails with ILLEGAL REQUEST.
struct bbb_disk {
    std::shared_ptr<model> m;
    bytes image;
    std::optional<uint8_t> maxlun;         // none: Get Max LUN stalls
    std::deque<fault> faults;
    std::vector<bytes> cbws;               // every command wrapper received
    int resets = 0;
    uint32_t sense_len = 18;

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
                st = USBD_STALLED;
                return true;
            }
            cbws.emplace_back(data, data + 31);
            cur = faults.empty() ? fault{} : faults.front();
            if (!faults.empty()) faults.pop_front();
            tag = le32(data + 4);
            length = le32(data + 8);
            sent = 0;
            command(data + 15);
            phase = length == 0 ? STATUS : (data[12] & 0x80) ? DATA_IN : DATA_OUT;
            return true;
        }
        if (phase == DATA_OUT) {
            phase = STATUS;
            if (cur.stall_data) {
                st = USBD_STALLED;
                return true;
            }
            if (lba * 512 + len <= image.size()) memcpy(&image[lba * 512], data, len);
            sent = len;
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
            memcpy(data, pending.data(), n);
            sent = actlen = n;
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
    // Stall clears of an endpoint the driver sent.
    int clears(uint8_t ep) const {
        int n = 0;
        for (const usb_device_request& r : m->requests)
            if (r.bmRequestType == UT_WRITE_ENDPOINT && r.bRequest == UR_CLEAR_FEATURE && r.wIndex[0] == ep) ++n;
        return n;
    }
};

// What a wire command's completion got.
struct outcome {
    int calls = 0, residue = -1, status = -1;
};
void record(umass_softc*, void* priv, int residue, int status) {
    auto* o = static_cast<outcome*>(priv);
    ++o->calls;
    o->residue = residue;
    o->status = status;
}

class umass_test : public ::testing::Test {
protected:
    void SetUp() override {
        static hosted::vfs_env* env = new hosted::vfs_env;
        if (kmem_map == nullptr) kmem_map_init();
        core_rows(config_table, {&umass_cd, &scsibus_cd, &sd_cd});
        config_table[4] = {&umass_ca, &umass_cd, 0, FSTATE_STAR, any_usb_locs, 0, at_hubs, usb_locnames};
        config_table[5] = {&scsibus_ca, &scsibus_cd, 0, FSTATE_STAR, no_locs, 0, at_umass, channel_names};
        config_table[6] = {&sd_scsibus_ca, &sd_cd, 0, FSTATE_STAR, unit_locs, 0, at_scsibus, unit_names};
        config_table[7] = {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr};
        device_list.init();
        hosted::intr_reset();
        hosted::clock_start();
        hosted::sched_reset();
        disk_init();
        env->buffers(8, 2);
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
    // Plugs the disk into root port 1 and attaches everything; the scsibus probes at once.
    void attach(bbb_disk& d) {
        cold = 1;
        cfg.root.plug(1, d.m);
        memhc_next = &cfg;
        hcdev = config_root_found("memhc", nullptr);
        ASSERT_NE(hcdev, nullptr);
        hc = reinterpret_cast<memhc_softc*>(hcdev)->hc;
        if (umass() != nullptr && umass()->bus != nullptr) {
            auto* chan = static_cast<scsipi_channel*>(static_cast<void*>(channel()));
            chan->flags |= CF_NO_SETTLE;
        }
        cold = 0;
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

TEST_F(umass_test, bulk_only_disk_attaches_with_scsibus_and_sd) {
    bbb_disk d;
    attach(d);
    const std::string& text = hosted::console_text();
    EXPECT_THAT(text, HasSubstr("umass0 at uhub0 port 1 configuration 1 interface 0\n"));
    EXPECT_THAT(text, HasSubstr("umass0: using SCSI over Bulk-Only\n"));
    EXPECT_THAT(text, HasSubstr("scsibus0 at umass0: 2 targets, 1 luns per target\n"));
    EXPECT_THAT(text, HasSubstr("sd0 at scsibus0 target 1 lun 0: <MIRAST, USB STICK, 0.01>"));
    ASSERT_NE(sd(), nullptr);
    ASSERT_FALSE(d.cbws.empty());
    // Tags count up by one per wrapper; every wrapper is for LUN 0.
    for (size_t i = 1; i < d.cbws.size(); ++i) EXPECT_EQ(le32(&d.cbws[i][4]), le32(&d.cbws[i - 1][4]) + 1);
    EXPECT_EQ(le32(&d.cbws.back()[4]) + 1, umass_next_tag());
    EXPECT_EQ(d.resets, 0);
    EXPECT_EQ(umass()->sc_busquirks & UMASS_PQUIRK_ALWAYS, UMASS_PQUIRK_ALWAYS);
    EXPECT_EQ(channel()->default_quirks & int(UMASS_PQUIRK_ALWAYS), int(UMASS_PQUIRK_ALWAYS));
}

TEST_F(umass_test, reads_and_writes_move_the_image) {
    bbb_disk d;
    attach(d);
    ASSERT_NE(sd(), nullptr);
    bytes data(8 * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x5a ^ i);
    EXPECT_EQ(command({0x2a, 0, 0, 0, 0, 10, 0, 0, 8, 0}, data.data(), int(data.size()), XFER_DATA_OUT), 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), d.image.begin() + 10 * 512));
    bytes back(8 * 512, 0);
    EXPECT_EQ(command({0x28, 0, 0, 0, 0, 10, 0, 0, 8, 0}, back.data(), int(back.size()), XFER_DATA_IN), 0);
    EXPECT_EQ(back, data);
    // Polled: the whole command (here an INQUIRY) is over before the request entry returns.
    uint8_t inq[36] = {};
    EXPECT_EQ(command({SCSI_INQUIRY, 0, 0, 0, 36, 0}, inq, 36, XFER_DATA_IN | XFER_POLL), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inq + 8), 8), "MIRAST  ");
    EXPECT_EQ(hc->sc->sc_bus.use_polling, 0) << "polling ends with the polled command";
}

TEST_F(umass_test, a_polled_command_is_ended_by_polling_the_bus) {
    // Completions wait for the bus's poll: the command and its sense fetch run only because
    // the adapter polls before its request entry returns.
    bbb_disk d;
    attach(d);
    ASSERT_NE(sd(), nullptr);
    hc->mode = completion::polled;
    uint8_t inq[36] = {};
    EXPECT_EQ(command({SCSI_INQUIRY, 0, 0, 0, 36, 0}, inq, 36, XFER_DATA_IN | XFER_POLL), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inq + 16), 9), "USB STICK");
    done_errors.clear();
    (void)command({0x5a, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, XFER_POLL | XFER_SILENT);
    EXPECT_EQ(done_errors, std::vector<int>{XERR_SENSE});
    EXPECT_EQ(hc->sc->sc_bus.use_polling, 0);
    EXPECT_EQ(umass()->transfer_state, TSTATE_IDLE);
    hc->mode = completion::inline_done;
}

// The transport's recovery and checks, one command each: what the completion gets, the
// console line, the stall clears and the resets.
TEST_F(umass_test, bulk_only_recovery_and_status_wrapper_checks) {
    bbb_disk d;
    attach(d);
    ASSERT_NE(umass(), nullptr);
    struct row {
        const char* name;
        fault f;
        int status, residue;
        const char* message;
        int in_clears, resets;
        bool data_ok;
    } rows[] = {
        {"good", {}, STATUS_CMD_OK, 0, nullptr, 0, 0, true},
        {"status read stalls once", {.stall_status = 1}, STATUS_CMD_OK, 0, nullptr, 1, 0, true},
        {"status read stalls twice", {.stall_status = 2}, STATUS_WIRE_FAILED, 1024, nullptr, 2, 1, true},
        {"data stalls", {.stall_data = true}, STATUS_CMD_OK, 1024, nullptr, 1, 0, false},
        {"USBU signature without the quirk", {.sig = 0x55425355}, STATUS_WIRE_FAILED, 1024,
         "umass0: Invalid CSW: sig 0x55425355 should be 0x53425355\n", 1, 1, true},
        {"wrong tag", {.tag_delta = 1}, STATUS_WIRE_FAILED, 1024, "umass0: Invalid CSW: tag", 1, 1, true},
        {"status above 2", {.status = 3}, STATUS_WIRE_FAILED, 1024, "umass0: Invalid CSW: status 3 > 2\n", 1, 1, true},
        {"phase error", {.residue = 7, .status = 2}, STATUS_WIRE_FAILED, 1024, "umass0: Phase Error, residue = 7\n", 1,
         1, true},
        {"command failed", {.status = 1}, STATUS_CMD_FAILED, 0, nullptr, 0, 0, true},
        // Residues: the larger of the wrapper's and the bytes missing, never above the length.
        {"short data reported as none missing", {.short_by = 100, .residue = 0}, STATUS_CMD_OK, 100, nullptr, 0, 0,
         false},
        {"residue beyond the length", {.residue = 100000}, STATUS_CMD_OK, 1024, nullptr, 0, 0, true},
        {"residue larger than the shortfall", {.short_by = 10, .residue = 50}, STATUS_CMD_OK, 50, nullptr, 0, 0,
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        hosted::console_clear();
        d.faults = {r.f};
        d.m->requests.clear();
        int resets = d.resets;
        bytes out;
        outcome o = wire_read(4, 2, out);
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.residue, r.residue);
        if (r.message != nullptr) {
            EXPECT_THAT(hosted::console_text(), HasSubstr(r.message));
        }
        EXPECT_EQ(d.clears(EP_IN), r.in_clears);
        EXPECT_EQ(d.resets - resets, r.resets);
        if (r.resets != 0) {
            EXPECT_EQ(d.clears(EP_OUT), 1) << "the reset clears both pipes";
        }
        if (r.data_ok) {
            EXPECT_TRUE(std::equal(out.begin(), out.end(), d.image.begin() + 4 * 512));
        }
        EXPECT_EQ(umass()->transfer_state, TSTATE_IDLE);
        EXPECT_EQ(d.phase, bbb_disk::IDLE);
    }
}

TEST_F(umass_test, a_data_phase_above_the_buffer_is_refused_unsent) {
    bbb_disk d;
    attach(d);
    size_t sent = d.cbws.size();
    bytes out;
    outcome o = wire_read(0, 128, out, 65537);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.status, STATUS_WIRE_FAILED);
    EXPECT_EQ(o.residue, 65537);
    EXPECT_EQ(d.cbws.size(), sent);
    o = wire_read(0, 128, out, 65536);
    EXPECT_EQ(o.status, STATUS_CMD_OK);
    EXPECT_EQ(o.residue, 0);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), d.image.begin()));
}

TEST_F(umass_test, a_reset_step_that_cannot_start_still_ends_the_command) {
    bbb_disk d;
    attach(d);
    // Wrapper, data, status (stalls), clear, second status (stalls), then the reset request,
    // whose start fails.
    d.faults = {{.stall_status = 2}};
    d.m->requests.clear();
    hc->fail_start = 6;
    bytes out;
    outcome o = wire_read(0, 1, out);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.status, STATUS_WIRE_FAILED);
    EXPECT_EQ(o.residue, 512);
    EXPECT_THAT(hosted::console_text(), HasSubstr("umass0: BBB reset failed, "));
    EXPECT_EQ(d.resets, 0);
    EXPECT_EQ(d.clears(EP_OUT), 1) << "the sequence went on to its end";
    EXPECT_EQ(umass()->transfer_state, TSTATE_IDLE);
}

TEST_F(umass_test, usbu_signature_passes_with_its_quirk) {
    bbb_disk d(0x07b4, 0x0102);
    attach(d);
    ASSERT_NE(umass(), nullptr);
    EXPECT_EQ(umass()->sc_quirks, UMASS_QUIRK_WRONG_CSWSIG);
    d.faults = {{.sig = 0x55425355}};
    bytes out;
    outcome o = wire_read(1, 1, out);
    EXPECT_EQ(o.status, STATUS_CMD_OK);
    EXPECT_EQ(d.resets, 0);
}

TEST_F(umass_test, get_max_lun_answers) {
    struct row {
        std::optional<uint8_t> answer;
        const char* line;
    } rows[] = {
        {std::nullopt, "scsibus0 at umass0: 2 targets, 1 luns per target\n"},
        {1, "scsibus0 at umass0: 2 targets, 2 luns per target\n"},
        {0x20, "scsibus0 at umass0: 2 targets, 1 luns per target\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        TearDown();
        SetUp();
        cfg = memhc_config{};
        bbb_disk d;
        d.maxlun = r.answer;
        attach(d);
        EXPECT_THAT(hosted::console_text(), HasSubstr(r.line));
        EXPECT_EQ(d.m->count(UT_READ_CLASS_INTERFACE, 0xfe), 1);
        hosted::console_clear();
    }
}

TEST_F(umass_test, match_levels_and_wire_from_the_descriptor) {
    struct row {
        uint16_t vendor, product;
        uint8_t cls, subclass, protocol;
        int level;
    } rows[] = {
        {0x0781, 0x5151, 8, 6, 0x50, 5}, {0x0781, 0x5151, 8, 6, 0x62, 4}, {0x0781, 0x5151, 8, 7, 0x50, 3},
        {0x0781, 0x5151, 3, 6, 0x50, 0}, {0x054c, 0x1234, 3, 1, 1, 11},  {0x0528, 0xa001, 0xff, 0, 0, 13},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.level);
        usb_interface_descriptor id{};
        id.bLength = 9;
        id.bInterfaceClass = r.cls;
        id.bInterfaceSubClass = r.subclass;
        id.bInterfaceProtocol = r.protocol;
        usb_interface iface{};
        iface.idesc = &id;
        usb_attach_arg uaa{};
        uaa.iface = &iface;
        uaa.vendor = r.vendor;
        uaa.product = r.product;
        EXPECT_EQ(umass_match(nullptr, nullptr, &uaa), r.level);
    }
    usb_attach_arg whole{};
    EXPECT_EQ(umass_match(nullptr, nullptr, &whole), 0);
}

TEST_F(umass_test, adapter_sense_start_stop_and_minphys) {
    bbb_disk d(0x0686, 0x4007);            // no START STOP, no Get Max LUN
    attach(d);
    ASSERT_NE(sd(), nullptr);
    EXPECT_EQ(d.m->count(UT_READ_CLASS_INTERFACE, 0xfe), 0);

    size_t sent = d.cbws.size();
    EXPECT_EQ(command({SCSI_START_STOP, 0, 0, 0, 1, 0}, nullptr, 0, 0), 0);
    EXPECT_EQ(d.cbws.size(), sent) << "nothing reached the device";

    // A failed command: the adapter's own 6-byte REQUEST SENSE for 32 bytes; 18 sense bytes
    // are full sense data, 10 are short.
    struct row {
        uint32_t sense_len;
        int error;
    } rows[] = {{18, XERR_SENSE}, {10, XERR_SHORTSENSE}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.sense_len);
        d.sense_len = r.sense_len;
        done_errors.clear();
        sent = d.cbws.size();
        (void)command({0x5a, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, XFER_SILENT);
        ASSERT_GE(d.cbws.size(), sent + 2);
        const bytes& rs = d.cbws[sent + 1];
        EXPECT_EQ(rs[15], SCSI_REQUEST_SENSE);
        EXPECT_EQ(rs[14], 6);
        EXPECT_EQ(rs[19], 32);
        EXPECT_EQ(le32(&rs[8]), 32u);
        ASSERT_FALSE(done_errors.empty());
        EXPECT_EQ(done_errors.front(), r.error);
    }

    buf b{};
    b.b_bcount = 128 * 1024;
    channel()->adapter->minphys(&b);
    EXPECT_EQ(b.b_bcount, 65536);
}

TEST_F(umass_test, unplug_mid_command_ends_it_and_detach_completes) {
    bbb_disk d;
    attach(d);
    ASSERT_NE(sd(), nullptr);
    d.faults = {{.never_data = true}};
    bytes out;
    outcome o = wire_read(0, 1, out);
    EXPECT_EQ(o.calls, 0) << "still waiting for data";
    cfg.root.unplug(1);
    usb_bus* bus = &hc->sc->sc_bus;
    bus->needs_explore = 1;
    usb_discover(reinterpret_cast<usb_softc*>(bus->usbctl));
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.status, STATUS_WIRE_FAILED);
    EXPECT_EQ(o.residue, 512);
    EXPECT_THAT(hosted::console_text(), HasSubstr("umass0: at uhub0 port 1 (addr 2) disconnected\n"));
    EXPECT_EQ(umass(), nullptr);
    EXPECT_EQ(sd(), nullptr);
}

}  // namespace
