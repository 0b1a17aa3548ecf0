// Floppy controllers and drives at configuration time: the controller core's attach with the
// NVRAM drive types, and the drive probe and attach.
//
// Rules:
// - Everything here runs during configuration, in process context, with the controller's
//   interrupt established but the drives' motors off.
#include "arch/i386/bus_dma.h"
#include "arch/i386/clock.h"
#include "arch/i386/isa/isa_machdep.h"
#include "bus/isa/isadmavar.h"
#include "core/kprintf.h"
#include "dev/floppy/fdvar.h"

constinit const cfattach fd_ca = {
    .ca_devsize = sizeof(fd_softc), .ca_match = fd_match, .ca_attach = fd_attach,
    .ca_detach = nullptr, .ca_activate = nullptr,
};

namespace {
constinit dkdriver fddkdriver = {.d_strategy = fdstrategy};
constexpr uint8_t NVRAM_DISKETTE = 0x10;   // drive types: high nibble drive 0, low drive 1
}  // namespace

const fd_type* fd_nvtotype(const char* fdc_name, int nvraminfo, int drive) {
    int type = drive == 0 ? (nvraminfo & 0xf0) : (nvraminfo & 0x0f) << 4;
    switch (type) {
    case 0x00: return nullptr;
    case 0x10: return &fd_types[3];        // 360KB/PC
    case 0x20: return &fd_types[1];        // 1.2MB
    case 0x30: return &fd_types[4];        // 720KB
    case 0x40: case 0x50: case 0x60: return &fd_types[0];   // 1.44MB
    default:
        printf("%s: drive %d: unknown device type 0x%x\n", fdc_name, drive, type);
        return nullptr;
    }
}

// Configuration time: the controller is mapped and its interrupt established.
void fdcattach(fdc_softc* fdc) {
    bus_space_tag iot = fdc->sc_iot;
    bus_space_handle ioh = fdc->sc_ioh;
    callout_init(&fdc->sc_timo_ch);
    callout_init(&fdc->sc_intr_ch);
    fdc->sc_state = FDC_IDLE;
    fdc->sc_drives.init();
    fdc->sc_maxiosize = _isa_dmamaxsize(&fdc->sc_ic->ic_dmastate, fdc->sc_drq);
    if (_isa_dmamap_create(&fdc->sc_ic->ic_dmastate, fdc->sc_drq, fdc->sc_maxiosize, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW) != 0) {
        printf("%s: can't set up ISA DMA map\n", fdc->sc_dev.dev_name);
        return;
    }
    bus_space_write_1(iot, ioh, FDOUT, 0);
    delay(100);
    bus_space_write_1(iot, ioh, FDOUT, FDO_FRST);
    if (out_fdc(iot, ioh, NE7CMD_SPECIFY) < 0 || out_fdc(iot, ioh, FDC_SPECIFY_SRT) < 0 ||
        out_fdc(iot, ioh, FDC_SPECIFY_HLT) < 0) {
        printf("%s: can't reset controller\n", fdc->sc_dev.dev_name);
        return;
    }
    int nvram = fdc->sc_dev.dev_unit == 0 ? mc146818_read(nullptr, NVRAM_DISKETTE) : -1;
    for (int drive = 0; drive < FDC_MAXDRIVES; ++drive) {
        fdc_attach_args fa;
        fa.fa_drive = drive;
        fa.fa_deftype = nvram >= 0 && drive < 2 ? fd_nvtotype(fdc->sc_dev.dev_name, nvram, drive) : nullptr;
        (void)config_found(&fdc->sc_dev, &fa, fdprint);
    }
}

int fdprint(void* aux, const char* parent_name) {
    if (parent_name == nullptr) printf(" drive %d", static_cast<fdc_attach_args*>(aux)->fa_drive);
    return QUIET;
}

// Configuration time: spins the drive up and recalibrates it, with interrupts off at the
// controller; a drive that reports the seek's end is there.
int fd_match(device* parent, cfdata* cf, void* aux) {
    auto* fdc = reinterpret_cast<fdc_softc*>(parent);
    auto* fa = static_cast<fdc_attach_args*>(aux);
    int drive = fa->fa_drive;
    int loc = cf->cf_loc != nullptr ? cf->cf_loc[FDCCF_DRIVE] : LOC_ANY;
    if (loc != LOC_ANY && loc != drive) return 0;
    // A wildcard row takes only the drives a PC cables: 0 and 1.
    if (loc == LOC_ANY && drive >= 2) return 0;
    bus_space_tag iot = fdc->sc_iot;
    bus_space_handle ioh = fdc->sc_ioh;
    // Statuses a reset (or an earlier probe) left behind would be taken for this drive's:
    // collect them first.
    for (int i = 0; i < 4; ++i) {
        (void)out_fdc(iot, ioh, NE7CMD_SENSEI);
        (void)fdcresult(fdc);
    }
    bus_space_write_1(iot, ioh, FDOUT, static_cast<uint8_t>(drive | FDO_FRST | FDO_MOEN(drive)));
    delay(250000);
    (void)out_fdc(iot, ioh, NE7CMD_RECAL);
    (void)out_fdc(iot, ioh, static_cast<uint8_t>(drive));
    // The recalibration ends within 2 s: its status is polled for every 10 ms instead of
    // waiting out the bound (until then SENSE INTERRUPT answers one "invalid" byte), so a
    // probe costs the time the drive takes, not 2 s of every start-up.
    int n = -1;
    for (int waited = 0; waited < 2000000; waited += 10000) {
        (void)out_fdc(iot, ioh, NE7CMD_SENSEI);
        if ((n = fdcresult(fdc)) == 2) break;
        delay(10000);
    }
    bus_space_write_1(iot, ioh, FDOUT, FDO_FRST);
    return n == 2 && (fdc->sc_status[0] & 0xf8) == 0x20 ? 1 : 0;
}

void fd_attach(device* parent, device* self, void* aux) {
    auto* fdc = reinterpret_cast<fdc_softc*>(parent);
    auto* fd = reinterpret_cast<fd_softc*>(self);
    auto* fa = static_cast<fdc_attach_args*>(aux);
    const fd_type* type = fa->fa_deftype;
    callout_init(&fd->sc_motoron_ch);
    callout_init(&fd->sc_motoroff_ch);
    if (type != nullptr)
        printf(": %s, %d cyl, %d head, %d sec\n", type->name, type->cyls, type->heads, type->sectrac);
    else
        printf(": density unknown\n");
    fd->sc_q.init();
    fd->sc_cylin = -1;
    fd->sc_drive = fa->fa_drive;
    fd->sc_deftype = type;
    fd->sc_type = &fd->sc_type_copy;
    // Until an open picks a format, requests see the default one (or no sectors at all).
    if (type != nullptr) fd->sc_type_copy = *type;
    fdc->sc_fd[fd->sc_drive] = fd;
    fd->sc_dk.dk_name = fd->sc_dev.dev_name;
    fd->sc_dk.dk_driver = &fddkdriver;
    disk_attach(&fd->sc_dk);
    (void)mountroothook_establish(fd_mountroot_hook, &fd->sc_dev);
    fd->sc_sdhook = shutdownhook_establish(fd_motor_off, fd);
}

