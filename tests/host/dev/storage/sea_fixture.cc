// The attached sea of sea_fixture.h.
#include "tests/host/dev/storage/sea_fixture.h"

#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/support/pit_model.h"

#include "arch/i386/intr.h"
#include "arch/i386/machdep.h"
#include "core/autoconf.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/scsipi/scsiconf.h"

// Builds the small configuration world the driver attaches in: a table with two ISA rows and a
// SCSI bus row, a few kernel symbols, and the fixture bodies that reset it, probe a row and take
// it down. SetUp empties the unit tables and places the two boards. attach() and match() claim
// both board windows first, because the probe reads them, and then run the chosen row. TearDown
// releases what the units grew, so that the next case starts from nothing.
cfdriver sea_cd = {nullptr, "sea", DV_DULL, 0};

namespace {
constexpr int16_t none[] = {-1};
// Indexes into config_table: the bus row may sit below either sea row, and -1 ends the list.
constexpr int16_t at_boards[] = {0, 1, -1};
//                                port     size iomem    iosiz irq drq      drq2
constexpr int row0_loc[] = {LOC_ANY, 0, 0xc8000, 0, 5, LOC_ANY, LOC_ANY};
constexpr int row1_loc[] = {LOC_ANY, 0, 0xca000, 0, 10, LOC_ANY, LOC_ANY};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const isa_locnames[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};
constexpr const char* const channel_locnames[] = {"channel", nullptr};
}  // namespace

cfdata config_table[] = {
    {&sea_ca, &sea_cd, 0, FSTATE_NOTFOUND, row0_loc, 0, none, isa_locnames},
    {&sea_ca, &sea_cd, 1, FSTATE_NOTFOUND, row1_loc, 0, none, isa_locnames},
    {&scsibus_ca, &scsibus_cd, 0, FSTATE_STAR, any_loc, 0, at_boards, channel_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
const int16_t config_root_table[] = {-1};
void configure() {}
void cpu_device_register(device*, void*) {}
extern "C" {
uint32_t boot_flags;
}

namespace storagetest {

void sea_fixture::SetUp() {
    nictest::isa_world_reset();
    adapter_world_fresh();
    // Row 0's window (0xc8000) at port 0x4000, row 1's (0xca000) at 0x6000.
    isa_hole_va = 0x4000u - (SEA_ROW0_ADDR - ISA_HOLE_START);
    // The table is global and outlives a test, so the states left by an earlier attach are undone
    // here.
    config_table[0].cf_fstate = config_table[1].cf_fstate = FSTATE_NOTFOUND;
    config_table[2].cf_unit = 0;           // the star row counts its units
    for (cfdriver* cd : {&sea_cd, &scsibus_cd}) {
        cd->cd_devs = nullptr;
        cd->cd_ndevs = 0;
    }
    sc = nullptr;
    board.port = 0x4000;
    board.irq = SEA_ROW0_IRQ;
    board2.port = 0x6000;
    board2.irq = SEA_ROW1_IRQ;
}

void sea_fixture::TearDown() {
    drop_requests();
    // The SCBs grown on request (the built-in ones live in the record).
    for (int unit = 0; unit < sea_cd.cd_ndevs; ++unit) {
        auto* s = reinterpret_cast<sea_softc*>(sea_cd.cd_devs[unit]);
        if (s == nullptr) continue;
        // Blocks inside the softc's own scb array were not allocated one by one, so the address
        // test decides what goes to free().
        while (sea_scb* scb = s->free_list.remove_head())
            if (scb < &s->scb[0] || scb >= &s->scb[SCB_TABLE_SIZE]) free(scb, M_DEVBUF);
    }
    adapter_world_drop();
}

std::string sea_fixture::attach(int row) {
    board.attach();
    board2.attach();
    // Taken after the boards are claimed, so the returned text holds just what the probe and
    // attach printed.
    size_t start = mark();
    nictest::isa_args a(&config_table[row]);
    a.ia.ia_memt = I386_BUS_SPACE_IO;
    cold = 1;                              // the bus's probe waits for interrupts to work
    device* d = nictest::isa_probe_attach(&config_table[row], a);
    cold = 0;
    // Attaching row 1 leaves sc and chan alone: the request helpers keep using row 0's channel.
    if (d != nullptr && row == 0) {
        sc = reinterpret_cast<sea_softc*>(d);
        chan = &sc->sc_channel;
    }
    return console_since(start);
}

int sea_fixture::match(int row, void (*edit)(isa_attach_args&)) {
    board.attach();
    board2.attach();
    nictest::isa_args a(&config_table[row]);
    a.ia.ia_memt = I386_BUS_SPACE_IO;
    // The edit comes after the row has filled the arguments, so it overrides single fields of an
    // otherwise valid set.
    if (edit != nullptr) edit(a.ia);
    return config_table[row].cf_attach->ca_match(nictest::isa_bus(), &config_table[row], &a.ia);
}

}  // namespace storagetest
