// The CBI transport and the ATAPI side of the adapter over a UFI floppy model: commands come
// as Accept Device-Specific Command requests, data on the bulk pipes, failures as stalls; the
// Command Block Reset and the stall clears recover. umass attaches it with an atapibus, which
// has no driver for a floppy.
#include "tests/host/dev/usb/umass/umass_fixture.h"

using namespace usbtest;
using namespace umasstest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr uint32_t FLOPPY_SECTORS = 2880;

// What the floppy does wrong with the next command.
struct cbi_fault {
    bool stall_command = false;            // the ADSC request is refused (command failed)
    bool stall_data = false;               // the data phase stalls
    uint32_t short_by = 0;                 // the data phase sends this much less
    bool never_data = false;               // the data phase is never answered
    bool clear_fails = false;              // stall clears are refused
};

// A UFI floppy of 2880 sectors on the CBI wire over an image. It answers INQUIRY, TEST UNIT
// READY, READ CAPACITY, READ/WRITE (10), REQUEST SENSE (18 bytes) and START STOP; another
// command is refused with ILLEGAL REQUEST. Its interrupt endpoint is there but never has
// anything to say.
struct cbi_floppy {
    std::shared_ptr<model> m;
    bytes image;
    std::deque<cbi_fault> faults;
    cbi_fault cur;
    std::vector<bytes> commands;           // every command block received, as sent
    int resets = 0;                        // Command Block Resets
    bool inquiry_fails = false;
    enum { IDLE, DATA_IN, DATA_OUT } phase = IDLE;
    bytes pending;
    uint32_t lba = 0;
    uint8_t key = 0;

    explicit cbi_floppy(uint8_t protocol = 0) {
        m = model::device(0x1111, 0x2222, 0x0100,
                          {{8, 4, protocol, {{EP_IN, UE_BULK}, {EP_OUT, UE_BULK}, {EP_INTR, UE_INTERRUPT}}}});
        image.resize(FLOPPY_SECTORS * 512);
        for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + i / 512);
        m->hook = [this](model&, const usb_device_request& req, uint8_t* data, uint32_t& actlen, usbd_status& st) {
            if (req.bmRequestType == UT_WRITE_ENDPOINT && req.bRequest == UR_CLEAR_FEATURE && cur.clear_fails) {
                st = USBD_STALLED;
                return true;
            }
            if (req.bmRequestType != UT_WRITE_CLASS_INTERFACE || req.bRequest != 0) return false;
            actlen = usb_getw(req.wLength);
            st = USBD_NORMAL_COMPLETION;
            bytes cb(data, data + actlen);
            if (cb.size() == 12 && cb[0] == 0x1d && cb[1] == 0x04 &&
                std::all_of(cb.begin() + 2, cb.end(), [](uint8_t b) { return b == 0xff; })) {
                ++resets;
                phase = IDLE;
                return true;
            }
            commands.push_back(cb);
            cur = faults.empty() ? cbi_fault{} : faults.front();
            if (!faults.empty()) faults.pop_front();
            if (cur.stall_command || !command(cb.data())) {
                phase = IDLE;
                st = USBD_STALLED;
            }
            return true;
        };
        m->data_hook = [this](model& md, uint8_t ep, uint8_t* data, uint32_t len, uint32_t& actlen,
                              usbd_status& st) {
            st = USBD_NORMAL_COMPLETION;
            actlen = 0;
            if (md.halted & (1u << ue_get_addr(ep))) {
                st = USBD_STALLED;
                return true;
            }
            if (ue_is_in(ep) && phase == DATA_IN) {
                if (cur.never_data) return false;
                phase = IDLE;
                if (cur.stall_data) {
                    st = USBD_STALLED;
                    return true;
                }
                uint32_t n = std::min<uint32_t>(uint32_t(pending.size()), len);
                n = n > cur.short_by ? n - cur.short_by : 0;
                memcpy(data, pending.data(), n);
                actlen = n;
                return true;
            }
            if (!ue_is_in(ep) && phase == DATA_OUT) {
                phase = IDLE;
                if (cur.stall_data) {
                    st = USBD_STALLED;
                    return true;
                }
                if (lba * 512 + len <= image.size()) memcpy(&image[lba * 512], data, len);
                actlen = len;
                return true;
            }
            st = USBD_STALLED;
            return true;
        };
    }
    // Runs a command block; false refuses it (the sense says why).
    bool command(const uint8_t* cb) {
        pending.clear();
        phase = IDLE;
        switch (cb[0]) {
        case SCSI_INQUIRY:
            if (inquiry_fails) {
                key = 5;
                return false;
            }
            pending.assign(36, 0);
            pending[1] = 0x80;
            pending[4] = 31;
            memcpy(&pending[8], "MIRAST  USB FLOPPY      1.00", 28);
            pending.resize(std::min<size_t>(pending.size(), cb[4]));
            phase = DATA_IN;
            return true;
        case SCSI_REQUEST_SENSE:
            pending.assign(18, 0);
            pending[0] = 0x70;
            pending[2] = key;
            pending[7] = 10;
            pending[12] = key == 5 ? 0x20 : 0;
            pending.resize(std::min<size_t>(pending.size(), cb[4]));
            key = 0;
            phase = DATA_IN;
            return true;
        case 0x25:
            pending.assign(8, 0);
            put32(&pending[0], 0);
            pending[2] = uint8_t((FLOPPY_SECTORS - 1) >> 8);
            pending[3] = uint8_t(FLOPPY_SECTORS - 1);
            pending[6] = 2;
            phase = DATA_IN;
            return true;
        case 0x28:
        case 0x2a: {
            lba = be32(cb + 2);
            uint32_t n = uint32_t(cb[7]) << 8 | cb[8];
            if (lba + n > FLOPPY_SECTORS) {
                key = 5;
                return false;
            }
            if (cb[0] == 0x28) pending.assign(image.begin() + lba * 512, image.begin() + (lba + n) * 512);
            phase = cb[0] == 0x28 ? DATA_IN : DATA_OUT;
            return true;
        }
        case 0x00:
        case 0x1b:
            return true;
        default:
            key = 5;
            return false;
        }
    }
    int clears(uint8_t ep) const { return stall_clears(*m, ep); }
    // Starts a table row: the next command's fault, a clean console, request log and
    // endpoints; the resets so far.
    int next(const cbi_fault& fault) {
        hosted::console_clear();
        faults = {fault};
        m->requests.clear();
        m->halted = 0;
        return resets;
    }
    int count_commands(uint8_t op) const {
        return int(std::count_if(commands.begin(), commands.end(), [op](const bytes& c) { return c[0] == op; }));
    }
};

class umass_cbi_test : public umass_test {
protected:
    void attach(cbi_floppy& f) {
        plug(f.m);
        config_process_deferred(interrupt_config_queue, nullptr);
        ASSERT_NE(umass(), nullptr);
        ASSERT_NE(umass()->bus, nullptr);
    }
    scsipi_channel* atapi_channel() const {
        return reinterpret_cast<atapibus_softc*>(umass()->bus->sc_child)->sc_channel;
    }
    outcome wire(const bytes& cdb, void* data, int len, int dir) {
        outcome o;
        umass()->sc_methods->transfer(umass(), 0, cdb.data(), int(cdb.size()), data, len, dir, 1000, record, &o);
        return o;
    }
    // A unit of our own on the ATAPI channel (the bus has no driver for the floppy), for
    // commands through the adapter.
    scsipi_periph* unit() {
        if (periph_ == nullptr) {
            periph_ = scsipi_alloc_periph(0);
            periph_->channel = atapi_channel();
            periph_->periphsw = &scsi_probe_dev;
            periph_->target = 0;
            periph_->lun = 0;
        }
        return periph_;
    }
    void TearDown() override {
        if (periph_ != nullptr) scsipi_free_periph(periph_);
        umass_test::TearDown();
    }
    scsipi_periph* periph_ = nullptr;
};

bytes read10(uint32_t lba, uint16_t n) {
    return {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, uint8_t(n >> 8),
            uint8_t(n), 0, 0, 0};
}

TEST_F(umass_cbi_test, ufi_floppy_with_completion_interrupt_is_driven_as_cbi_on_an_atapibus) {
    cbi_floppy f(0);
    attach(f);
    const std::string& text = hosted::console_text();
    EXPECT_THAT(text, HasSubstr("umass0: using UFI over CBI\n"));
    EXPECT_THAT(text, HasSubstr("atapibus0 at umass0 channel 0: 2 targets\n"));
    // Only cd attaches at an atapibus: the floppy is found and left unconfigured.
    EXPECT_THAT(text, HasSubstr("atapibus0 drive 0: <MIRAST, USB FLOPPY, 1.00> type 0 direct removable not configured\n"));
    EXPECT_EQ(umass()->sc_wire, UMASS_WPROTO_CBI);
    EXPECT_EQ(umass()->sc_pipe[UMASS_INTRIN], nullptr) << "the interrupt endpoint is never opened";
    // Drive 0 only, probed once; every command block went out as an ADSC on our interface.
    EXPECT_EQ(f.count_commands(SCSI_INQUIRY), 1);
    EXPECT_EQ(f.m->count(UT_READ_CLASS_INTERFACE, 0xfe), 0) << "no Get Max LUN on CBI";
    for (const usb_device_request& r : f.m->requests)
        if (r.bmRequestType == UT_WRITE_CLASS_INTERFACE) {
            EXPECT_EQ(usb_getw(r.wIndex), 0);
        }
    // The wire has no status: the adapter fetched sense after the INQUIRY with UFI's
    // 12-byte REQUEST SENSE for 32 bytes.
    auto rs = std::find_if(f.commands.begin(), f.commands.end(), [](const bytes& c) { return c[0] == 0x03; });
    ASSERT_NE(rs, f.commands.end());
    EXPECT_EQ(rs->size(), 12u);
    EXPECT_EQ((*rs)[4], 32);
    EXPECT_EQ(f.resets, 0);
}

TEST_F(umass_cbi_test, cbi_outcomes_recovery_and_refusals) {
    cbi_floppy f(1);
    attach(f);
    EXPECT_THAT(hosted::console_text(), HasSubstr("umass0: using UFI over CBI\n"));
    struct row {
        const char* name;
        cbi_fault fault;
        bool with_data;
        int status, residue;
        const char* message;
        int in_clears, out_clears, resets;
        bool data_ok;
    } rows[] = {
        {"no data phase", {}, false, STATUS_CMD_UNKNOWN, 0, nullptr, 0, 0, 0, true},
        {"data", {}, true, STATUS_CMD_UNKNOWN, 0, nullptr, 0, 0, 0, true},
        {"short data", {.short_by = 100}, true, STATUS_CMD_UNKNOWN, 100, nullptr, 0, 0, 0, false},
        {"command refused", {.stall_command = true}, true, STATUS_CMD_FAILED, 1024, nullptr, 0, 0, 0, false},
        {"data stalls", {.stall_data = true}, true, STATUS_CMD_FAILED, 1024, nullptr, 1, 0, 0, false},
        {"data stalls and its clear fails", {.stall_data = true, .clear_fails = true}, true, STATUS_WIRE_FAILED,
         1024, "umass0: CBI bulk-in/out stall clear failed, STALLED\n", 2, 1, 1, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        int resets = f.next(r.fault);
        bytes out(1024, 0xee);
        outcome o = r.with_data ? wire(read10(6, 2), out.data(), 1024, DIR_IN) : wire({0, 0, 0, 0, 0, 0}, nullptr, 0,
                                                                                       DIR_NONE);
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.residue, r.residue);
        if (r.message != nullptr) {
            EXPECT_THAT(hosted::console_text(), HasSubstr(r.message));
        }
        EXPECT_EQ(f.clears(EP_IN), r.in_clears);
        EXPECT_EQ(f.clears(EP_OUT), r.out_clears);
        EXPECT_EQ(f.resets - resets, r.resets);
        if (r.data_ok && r.with_data) {
            EXPECT_TRUE(std::equal(out.begin(), out.end(), f.image.begin() + 6 * 512));
        }
        EXPECT_EQ(umass()->transfer_state, TSTATE_IDLE);
    }

    // Writes land in the image.
    bytes data(512, 0x3c);
    bytes w = read10(100, 1);
    w[0] = 0x2a;
    outcome o = wire(w, data.data(), 512, DIR_OUT);
    EXPECT_EQ(o.status, STATUS_CMD_UNKNOWN);
    EXPECT_EQ(o.residue, 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), f.image.begin() + 100 * 512));

    // A data phase beyond the buffer is refused before anything is sent.
    size_t sent = f.commands.size();
    bytes big(65537);
    o = wire(read10(0, 129), big.data(), 65537, DIR_IN);
    EXPECT_EQ(o.status, STATUS_WIRE_FAILED);
    EXPECT_EQ(o.residue, 65537);
    EXPECT_EQ(f.commands.size(), sent);
}

TEST_F(umass_cbi_test, a_failed_start_runs_the_whole_command_block_reset) {
    cbi_floppy f(1);
    attach(f);
    struct row {
        const char* name;
        cbi_fault fault;
        int fail_start;                    // which start from the command on fails
        const char* message;
        int resets;
    } rows[] = {
        // ADSC, then the data phase cannot start: the reset runs and reports status 3.
        {"data start fails", {}, 2, nullptr, 1},
        // ADSC, data (stalls), then the clear cannot start: reset.
        {"clear start fails", {.stall_data = true}, 3, "umass0: CBI bulk-in/out stall clear failed, IOERROR\n", 1},
        // ADSC, data (stalls), clear (refused), then the reset's own ADSC cannot start: the
        // clears after it still run and the command still ends.
        {"reset start fails", {.stall_data = true, .clear_fails = true}, 4, "umass0: CBI reset failed, IOERROR\n", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        int resets = f.next(r.fault);
        hc->fail_start = r.fail_start;
        bytes out(512);
        outcome o = wire(read10(1, 1), out.data(), 512, DIR_IN);
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.status, STATUS_WIRE_FAILED);
        EXPECT_EQ(o.residue, 512);
        if (r.message != nullptr) {
            EXPECT_THAT(hosted::console_text(), HasSubstr(r.message));
        }
        EXPECT_EQ(f.resets - resets, r.resets);
        EXPECT_EQ(f.clears(EP_OUT), 1) << "the sequence went on to its end";
        EXPECT_EQ(umass()->transfer_state, TSTATE_IDLE);
    }
}

TEST_F(umass_cbi_test, ufi_geometry_for_the_two_floppy_sizes) {
    cbi_floppy f(1);
    attach(f);
    scsipi_adapter* adapt = atapi_channel()->adapter;
    struct row {
        uint32_t secs;
        int found, cyls, heads, sectors;
    } rows[] = {{2880, 1, 80, 2, 18}, {1440, 1, 80, 2, 9}, {2000, 0, 0, 0, 0}, {5760, 0, 0, 0, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.secs);
        disk_parms dp{};
        EXPECT_EQ(adapt->getgeom(unit(), &dp, r.secs), r.found);
        EXPECT_EQ(dp.cyls, uint32_t(r.cyls));
        EXPECT_EQ(dp.heads, uint32_t(r.heads));
        EXPECT_EQ(dp.sectors, uint32_t(r.sectors));
    }
}

TEST_F(umass_cbi_test, adapter_over_cbi_sense_polling_and_unplug) {
    cbi_floppy f(1);
    attach(f);
    // A refused command: the adapter's 12-byte REQUEST SENSE; 18 bytes of sense are full.
    done_errors.clear();
    size_t sent = f.commands.size();
    uint8_t cmd[12] = {0x5a};
    (void)scsipi_command(unit(), cmd, 12, nullptr, 0, 0, 1000, nullptr, XFER_SILENT);
    ASSERT_EQ(f.commands.size(), sent + 2);
    EXPECT_EQ(f.commands[sent + 1][0], SCSI_REQUEST_SENSE);
    EXPECT_EQ(f.commands[sent + 1].size(), 12u);
    ASSERT_FALSE(done_errors.empty());
    EXPECT_EQ(done_errors.front(), XERR_SENSE);

    // Polled, with completions only when the bus is polled: the INQUIRY and its sense fetch
    // end before the request entry returns.
    hc->mode = completion::polled;
    done_errors.clear();
    uint8_t inq[36] = {};
    EXPECT_EQ(scsipi_command(unit(), (const uint8_t*)"\x12\0\0\0\x24\0\0\0\0\0\0\0", 12, inq, 36, 0, 1000, nullptr,
                             XFER_DATA_IN | XFER_POLL),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inq + 16), 10), "USB FLOPPY");
    EXPECT_EQ(done_errors.size(), 1u);
    EXPECT_EQ(hc->sc->sc_bus.use_polling, 0);
    hc->mode = completion::inline_done;

    // Unplugged while the data phase waits: the command ends once with status 3.
    f.faults = {{.never_data = true}};
    bytes out(512);
    outcome o = wire(read10(0, 1), out.data(), 512, DIR_IN);
    EXPECT_EQ(o.calls, 0);
    if (periph_ != nullptr) {
        scsipi_free_periph(periph_);
        periph_ = nullptr;
    }
    cfg.root.unplug(1);
    usb_bus* bus = &hc->sc->sc_bus;
    bus->needs_explore = 1;
    usb_discover(reinterpret_cast<usb_softc*>(bus->usbctl));
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.status, STATUS_WIRE_FAILED);
    EXPECT_EQ(umass(), nullptr);
}

TEST_F(umass_cbi_test, a_drive_whose_inquiry_fails_is_not_attached) {
    cbi_floppy f(1);
    f.inquiry_fails = true;
    attach(f);
    EXPECT_THAT(hosted::console_text(), Not(HasSubstr("drive 0:")));
    EXPECT_EQ(scsipi_lookup_periph(atapi_channel(), 0, 0), nullptr);
    EXPECT_GE(f.count_commands(SCSI_INQUIRY), 1);
}

}  // namespace
