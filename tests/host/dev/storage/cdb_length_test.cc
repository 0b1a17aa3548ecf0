// Commands longer than an adapter's command block, handed to each adapter that carries
// fewer than 16 bytes (12 for most, 10 for mly): every one ends the transfer with a driver
// error before it takes a record or touches its chip. Cutting the command instead would send another one: the 16-byte READ
// below, cut to 12 bytes, asks for 0x8800 blocks where one was meant.
#include "tests/host/support/hosted.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/subr_autoconf.h"
#include "dev/scsipi/scsipiconf.h"
#include "dev/storage/advvar.h"
#include "dev/storage/ahavar.h"
#include "dev/storage/aic6360var.h"
#include "dev/storage/bhavar.h"
#include "dev/storage/dptvar.h"
#include "dev/storage/icpvar.h"
#include "dev/storage/ihavar.h"
#include "dev/storage/mly/mlyvar.h"
#include "dev/storage/ncr53c9xvar.h"
#include "dev/storage/trmvar.h"
#include "dev/storage/uhavar.h"
#include "dev/storage/wdsvar.h"
#include "tests/host/dev/storage/scsi_request.h"

// The driver's configuration record, which its PCI glue names (its own tests make it too).
cfdriver dpt_cd = {nullptr, "dpt", DV_DULL, 0};

namespace {

using storagetest::make_periph;
using storagetest::drop_periph;
using storagetest::request;

using request_fn = void (*)(scsipi_channel*, scsipi_adapter_req, void*);

// An adapter record over a zeroed driver record of `size` bytes, marked attached: only
// what the entry reads before its command check is set, so a command that got past the
// check would find no records to take (a resource shortage) rather than a driver error.
struct bare_adapter {
    std::vector<uint8_t> softc;
    scsipi_adapter adapt{};
    scsipi_channel chan{};
    bare_adapter(size_t size, request_fn fn) : softc(size, 0) {
        auto* dev = reinterpret_cast<device*>(softc.data());
        dev->dev_flags = DVF_ACTIVE;
        strlcpy(dev->dev_name, "adapter0", sizeof dev->dev_name);
        adapt.dev = dev;
        adapt.nchannels = 1;
        adapt.openings = 8;
        adapt.max_periph = 8;
        adapt.request = fn;
        chan.adapter = &adapt;
        chan.bustype = &scsi_bustype;
        chan.ntargets = 8;
        chan.nluns = 8;
        chan.id = 7;
        EXPECT_EQ(scsipi_channel_init(&chan), 0);
    }
};

struct adapter_case {
    const char* name;
    request_fn request;
    size_t softc_size;
    size_t most = 12;                      // the longest command it carries
};

const adapter_case short_block_adapters[] = {
    {"adv", adv_scsi_cmd, sizeof(adv_softc)},
    {"aha", aha_scsi_cmd, sizeof(aha_softc)},
    {"aic", aic_request, sizeof(aic_softc)},
    {"bha", bha_scsipi_request, sizeof(bha_softc)},
    {"dpt", dpt_scsipi_request, sizeof(dpt_softc)},
    {"icpsp", icpsp_request, sizeof(icpsp_softc)},
    {"iha", iha_scsipi_request, sizeof(iha_softc)},
    {"mly", mly_scsipi_request, sizeof(mly_softc), 10},
    {"esp", ncr53c9x_scsipi_request, sizeof(ncr53c9x_softc)},
    {"trm", trm_scsipi_request, sizeof(trm_softc)},
    {"uha", uha_scsipi_request, sizeof(uha_softc)},
    {"wds", wds_scsipi_request, sizeof(wds_softc)},
};

// READ(16) of one block at block 3.
const std::vector<uint8_t> read16 = {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0};

TEST(adapter_commands, longer_than_the_command_block_refused_unsent) {
    storagetest::adapter_world_fresh();
    for (const adapter_case& c : short_block_adapters) {
        SCOPED_TRACE(c.name);
        bare_adapter a(c.softc_size, c.request);
        scsipi_periph* p = make_periph(&a.chan, 0, 0);
        for (size_t len : {c.most + 1, size_t(13), size_t(16)}) {
            request r;
            r.prepare(p, std::vector<uint8_t>(read16.begin(), read16.begin() + long(len)), 512,
                      XFER_POLL | XFER_DATA_IN, 0x100);
            ++p->sent;
            --a.adapt.openings;
            c.request(&a.chan, REQ_RUN_XFER, &r.xs);
            EXPECT_TRUE(r.xs.status & XFER_DONE) << len << " bytes";
            EXPECT_EQ(r.xs.error, XERR_DRIVER_ERROR) << len << " bytes";
            EXPECT_EQ(p->sent, 0) << "the opening is given back";
            EXPECT_EQ(a.adapt.openings, 8);
            EXPECT_TRUE(r.guards_intact());
            EXPECT_EQ(r.bytes(), std::vector<uint8_t>(512, storagetest::GUARD)) << "nothing moved";
            scsipi_periph_thaw(p, p->freeze);
        }
        drop_periph(p);
    }
    storagetest::adapter_world_drop();
}

}  // namespace
