// The mid-layer fixture (scsipi_fixture.h) and the configuration table of its tests.
#include "tests/host/dev/scsipi/scsipi_fixture.h"

#include "tests/host/support/pit_model.h"
#include "tests/host/support/sched.h"

#include "dev/scsipi/cdvar.h"
#include "dev/scsipi/scsipi_all.h"
#include "dev/scsipi/sdvar.h"

extern "C" {
// Builds the small machine on which the mid-layer tests run: hosted clock, interrupts and
// scheduler, a memory adapter with its channel, and a configuration table of test and real
// drivers. SetUp resets the global state before it starts the channel, and make_periph then adds
// units by hand, without probing. When a bus is configured instead, the match functions consult
// the enable flags and the attach function records what it was given. The ATAPI fixture runs the
// same SetUp and then replaces the channel's adapter and bus type. The driver log and enable flags
// are global and are cleared for each test.
uint32_t boot_flags;
}

namespace scsipi_test {
bool tdisk_enabled, tcd_enabled, sd_enabled;
driver_log drv_log;

namespace {
int tdisk_match(device*, cfdata*, void* aux) {
    auto* sa = static_cast<scsipibus_attach_args*>(aux);
    // The mask drops the qualifier bits that share the type byte. The score of 1 is the weakest
    // match, so a real driver can win.
    return tdisk_enabled && (sa->sa_inqbuf.type & SID_TYPE) == T_DIRECT ? 1 : 0;
}
int tcd_match(device*, cfdata*, void* aux) {
    auto* sa = static_cast<scsipibus_attach_args*>(aux);
    return tcd_enabled && (sa->sa_inqbuf.type & SID_TYPE) == T_CDROM ? 1 : 0;
}
void unit_attach(device*, device* self, void* aux) {
    auto* sa = static_cast<scsipibus_attach_args*>(aux);
    // From here on, messages about the unit carry the device's name instead of "probe".
    sa->sa_periph->dev = self;
    // The ATAPI probe below leaves this pointer null, so such an attach adds no entry to the log.
    if (sa->sa_inqptr != nullptr) {
        auto* b = reinterpret_cast<const uint8_t*>(sa->sa_inqptr);
        drv_log.inquiries.emplace_back(b, b + SCSIPI_INQUIRY_LENGTH);
    }
    printf("\n");
}
int unit_detach(device*, int) { return 0; }
int unit_activate(device*, int) { return 0; }
const cfattach tdisk_ca = {sizeof(device), tdisk_match, unit_attach, unit_detach, unit_activate};
const cfattach tcd_ca = {sizeof(device), tcd_match, unit_attach, unit_detach, nullptr};
// While disabled, sd reports no match; otherwise its own score passes through unchanged.
int sd_gated_match(device* parent, cfdata* cf, void* aux) { return sd_enabled ? sd_scsi_match(parent, cf, aux) : 0; }
const cfattach sd_gated_ca = {sizeof(sd_softc), sd_gated_match, sd_scsi_attach, sd_detach, sd_activate};
cfdriver fake_adapter_cd = {nullptr, "memscsi", DV_DULL, 0};
// Has no functions because the adapter is not attached through the table; SetUp links its device
// to this row directly.
const cfattach fake_adapter_ca = {sizeof(device), nullptr, nullptr, nullptr, nullptr};

int log_error(scsipi_xfer*) {
    ++drv_log.errors;
    return drv_log.error_answer;
}
void log_start(scsipi_periph*) { ++drv_log.starts; }
void log_done(scsipi_xfer* xs) {
    drv_log.done.push_back(xs);
    // The error is copied as well, because the record can be reused after it is done.
    drv_log.done_errors.push_back(xs->error);
}
}  // namespace

cfdriver tdisk_cd = {nullptr, "tdisk", DV_DISK, 0};
cfdriver tcd_cd = {nullptr, "tcd", DV_DISK, 0};
const scsipi_periphsw logging_sw = {log_error, log_start, nullptr, log_done};

}  // namespace scsipi_test

using namespace scsipi_test;

namespace {
constexpr int16_t no_parents[] = {-1};
// Parents are given as row indexes and end with -1, so reordering config_table also means changing
// the ROW_ constants.
constexpr int16_t at_adapter[] = {ROW_ADAPTER, -1};
constexpr int16_t at_scsibus[] = {ROW_SCSIBUS, -1};
constexpr int16_t at_atapibus[] = {ROW_ATAPIBUS, -1};
constexpr int any1[] = {LOC_ANY};
constexpr int any2[] = {LOC_ANY, LOC_ANY};
constexpr const char* const channel_locnames[] = {"channel", nullptr};
constexpr const char* const unit_locnames[] = {"target", "lun", nullptr};
constexpr const char* const drive_locnames[] = {"drive", nullptr};
}  // namespace

// Row order must match the ROW_ constants, and the null row ends the table. The cd row starts as
// FSTATE_DSTAR, which keeps the driver off until a test changes it.
cfdata config_table[] = {
    {&fake_adapter_ca, &fake_adapter_cd, 0, FSTATE_FOUND, any1, 0, no_parents, channel_locnames},
    {&scsibus_ca, &scsibus_cd, 0, FSTATE_STAR, any1, 0, at_adapter, channel_locnames},
    {&atapibus_ca, &atapibus_cd, 0, FSTATE_STAR, any1, 0, at_adapter, channel_locnames},
    {&tdisk_ca, &tdisk_cd, 0, FSTATE_STAR, any2, 0, at_scsibus, unit_locnames},
    {&tcd_ca, &tcd_cd, 0, FSTATE_STAR, any1, 0, at_atapibus, drive_locnames},
    {&sd_gated_ca, &sd_cd, 0, FSTATE_STAR, any2, 0, at_scsibus, unit_locnames},
    {&cd_ca, &cd_cd, 0, FSTATE_DSTAR, any1, 0, at_atapibus, drive_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
// No roots: nothing attaches by itself, and each test starts the configuration it needs.
const int16_t config_root_table[] = {-1};
void configure() {}
void cpu_device_register(device*, void*) {}

namespace scsipi_test {

void scsipi_fixture::SetUp() {
    // The kernel memory map is built once per process and shared by later tests.
    if (kmem_map == nullptr) kmem_map_init();
    hosted::ports_reset();
    hosted::pit_fast_attach();            // delays end at once
    hosted::console_clear();
    hosted::intr_reset(0);
    hosted::clock_start();
    hosted::sched_reset();
    // Makes the kernel code behave as it does after boot.
    cold = 0;
    drv_log = driver_log{};
    tdisk_enabled = tcd_enabled = sd_enabled = false;
    // The driver structures are global, so units attached by an earlier test are forgotten here.
    for (cfdriver* cd : {&scsibus_cd, &atapibus_cd, &tdisk_cd, &tcd_cd, &sd_cd, &cd_cd}) {
        cd->cd_devs = nullptr;
        cd->cd_ndevs = 0;
    }
    a.init();
    a.dev.dev_cfdata = &config_table[ROW_ADAPTER];
    ASSERT_EQ(scsipi_channel_init(&a.chan), 0);
}

void scsipi_fixture::TearDown() {
    // Held commands must complete before the scheduler is reset.
    a.release_all();
    // The timers sit inside the units; one left running could fire during the next test.
    for (scsipi_periph* p : periphs) callout_stop(&p->timer);
    hosted::sched_reset();
    // Undoes the change of a test that enabled the cd driver.
    config_table[ROW_CD].cf_fstate = FSTATE_DSTAR;
    cold = 1;
    hosted::intr_reset(0xffffffffu);
}

scsipi_periph* scsipi_fixture::make_periph(int target, int lun, int openings) {
    scsipi_periph* p = scsipi_alloc_periph(M_NOWAIT);
    p->channel = &a.chan;
    p->periphsw = &logging_sw;
    p->target = target;
    p->lun = lun;
    p->openings = openings;
    // Version 3 keeps lun bits out of byte 1 of the commands.
    p->version = 3;
    // Target and lun must be set first, since the channel files the unit by them.
    scsipi_insert_periph(&a.chan, p);
    periphs.push_back(p);
    a.unit(target, lun).make_disk(64);
    return p;
}

// The probe hook is a static function without a fixture argument, so it finds the running fixture
// here.
atapi_fixture* atapi_fixture::self;

void atapi_fixture::probe_device(device* busdev, int drive) {
    auto* sc = reinterpret_cast<atapibus_softc*>(busdev);
    // A second probe finds the existing unit and returns, so drive 0 is not added twice.
    if (drive != 0 || scsipi_lookup_periph(sc->sc_channel, drive, 0) != nullptr) return;
    scsipi_periph* p = scsipi_alloc_periph(M_NOWAIT);
    p->channel = sc->sc_channel;
    p->periphsw = &scsi_probe_dev;
    p->target = drive;
    p->type = T_CDROM;
    p->flags = PF_REMOVABLE;
    scsipibus_attach_args sa{};
    sa.sa_periph = p;
    sa.sa_inqbuf = self->drive_inq;
    (void)atapi_probe_device(sc, drive, p, &sa);
}

void atapi_fixture::SetUp() {
    // Must come first: it initialises the adapter that is copied below and sets the channel fields
    // that are then replaced.
    scsipi_fixture::SetUp();
    self = this;
    bt = scsi_bustype;
    bt.bustype_type = SCSIPI_BUSTYPE_ATAPI;
    bt.bustype_cmd = atapi_scsipi_cmd;
    bt.bustype_interpret_sense = atapi_interpret_sense;
    bt.bustype_printaddr = atapi_print_addr;
    aa._generic = a.adapt;
    aa.probe_device = probe_device;
    // The channel has to point at the copy inside aa, because the probe hook is a member of that
    // enclosing structure.
    a.chan.adapter = &aa._generic;
    a.chan.bustype = &bt;
    a.chan.ntargets = 2;
}

}  // namespace scsipi_test
