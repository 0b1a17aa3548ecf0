// The SCSI bus device: one per SCSI channel of a host adapter. It starts the channel's
// transfer engine, probes every target and unit once interrupts work (and again on a scan
// command), gives each unit its quirks and capabilities from its INQUIRY answer, attaches
// the unit drivers, and offers the control device (character major 61).
//
// Rules:
// - Probing runs in the configuration thread or the calling process and sleeps in its
//   commands; activation walks run at IPL_BIO.
// - A unit no driver takes is freed at once; a unit already known stops the lun scan of its
//   target.
#include "dev/scsipi/scsiconf.h"

#include "arch/i386/intr.h"
#include "core/file.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "dev/scsipi/scsipi_all.h"
#include "sys/scsiio.h"

// Turns the units behind one adapter channel into configured devices. scsibus_attach binds the bus
// to its channel and puts the probe off until interrupts work; scsibus_probe_targets then walks
// targets and luns and calls scsibus_probe_unit on each. A probed unit either goes into the
// channel's hash, where lookup, activation and detach find it, or is freed before the next one is
// tried. The control device reaches the same probe and detach paths through its ioctl, and holds
// an adapter reference from open to close.
constinit const scsipi_periphsw scsi_probe_dev = {
    .error = nullptr, .start = nullptr, .async = nullptr, .done = nullptr,
};

constinit const cfattach scsibus_ca = {
    .ca_devsize = sizeof(scsibus_softc),
    .ca_match = scsibus_match,
    .ca_attach = scsibus_attach,
    .ca_detach = scsibus_detach,
    .ca_activate = scsibus_activate,
};
cfdriver scsibus_cd = {nullptr, "scsibus", DV_DULL, 0};

int scsiprint(void* aux, const char* pnp) {
    auto* chan = static_cast<scsipi_channel*>(aux);
    if (pnp != nullptr) printf("scsibus at %s", pnp);
    if (chan->adapter->nchannels > 1) printf(" channel %d", chan->channel);
    return UNCONF;
}

// A row whose channel locator is LOC_ANY fits each channel of the right bus type; a row naming
// channel 1 fits channel 1 alone. A null channel is refused before it is read.
int scsipi_bus_match(cfdata* cf, void* aux, int type) {
    auto* chan = static_cast<scsipi_channel*>(aux);
    if (chan == nullptr || chan->bustype->bustype_type != type) return 0;
    int loc = cf->cf_loc[SCSICF_CHANNEL];
    return (loc == LOC_ANY || loc == chan->channel) ? 1 : 0;
}

int scsibus_match(device*, cfdata* cf, void* aux) { return scsipi_bus_match(cf, aux, SCSIPI_BUSTYPE_SCSI); }

void scsibus_attach(device*, device* self, void* aux) {
    // The cast holds only while sc_dev stays the first member of scsibus_softc.
    auto* sc = reinterpret_cast<scsibus_softc*>(self);
    auto* chan = static_cast<scsipi_channel*>(aux);
    sc->sc_channel = chan;
    // Set before the channel is initialised, because the deferred thread creation uses chan->name
    // as the name of the completion thread.
    chan->name = sc->sc_dev.dev_name;
    if (scsipi_channel_init(chan) != 0) {
        printf(": failed to init channel\n");
        return;
    }
    printf(": %d targets, %d luns per target\n", chan->ntargets, chan->nluns);
    // The probe sleeps in its commands, so it is handed to autoconfiguration to run later instead
    // of being called from attach.
    config_interrupts(self, scsibus_settle_and_probe);
}

// Process context, once interrupts work.
void scsibus_settle_and_probe(device* self) {
    auto* sc = reinterpret_cast<scsibus_softc*>(self);
    if (!(sc->sc_channel->flags & CF_NO_SETTLE)) {
        // The figure printed and the 2 * hz of the sleep below are separate; change them together.
        // Nothing in these functions wakes the address of sc_flags, so the sleep normally ends by
        // its timeout.
        printf("%s: waiting %d seconds for devices to settle...\n", sc->sc_dev.dev_name, 2);
        (void)timed_sleep(&sc->sc_flags, PRIBIO, "scsidly", 2 * hz, nullptr);
    }
    (void)scsibus_probe_targets(sc, -1, -1);
}

// Here -1 stands for the full range, and a number outside the channel's range gives 22. With 8
// luns, target 3 and lun -1 probe luns 0 to 7 of target 3. The answers of single units are not
// passed on: once the adapter is enabled the result is 0, whether or not units were found.
int scsibus_probe_targets(scsibus_softc* sc, int target, int lun) {
    scsipi_channel* chan = sc->sc_channel;
    int tmin = 0, tmax = chan->ntargets - 1, lmin = 0, lmax = chan->nluns - 1;
    if (target != -1) {
        if (target < 0 || target >= chan->ntargets) return 22;
        tmin = tmax = target;
    }
    if (lun != -1) {
        if (lun < 0 || lun >= chan->nluns) return 22;
        lmin = lmax = lun;
    }
    scsipi_adapter* adapt = chan->adapter;
    if (adapt->ioctl != nullptr) (void)adapt->ioctl(chan, SCBUS_IOC_PROBE_NOTICE, nullptr, 0, curproc);
    // Holds the adapter enabled for the length of the walk; the matching release follows the loop,
    // so a new early return in between would leak the reference.
    if (int error = scsipi_adapter_addref(adapt); error != 0) return error;
    for (int t = tmin; t <= tmax; ++t) {
        // The adapter's own id is no unit. Asking for exactly that target therefore probes nothing
        // and still returns 0.
        if (t == chan->id) continue;
        for (int l = lmin; l <= lmax; ++l)
            if (scsibus_probe_unit(sc, t, l) == 0) break;
        // Runs once per target after its lun loop, also when that loop ended early or found
        // nothing.
        scsipi_set_xfer_mode(chan, t, 1);
    }
    scsipi_adapter_delref(adapt);
    return 0;
}

namespace {
// A short answer: what the unit did not send reads as empty fields.
void pad_inquiry(scsipi_inquiry_data* inq) {
    auto* b = reinterpret_cast<uint8_t*>(inq);
    // The length byte counts what follows byte 4, so 5 + additional_length is the size sent. A
    // length of 31 gives 36: vendor, product and revision stay, bytes 36 to 57 become zero and 58
    // to 73 blanks. A length above 68 leaves the loop nothing to do.
    for (int i = 5 + inq->additional_length; i < SCSIPI_INQUIRY_LENGTH; ++i) {
        if (i < 8) b[i] = 0;
        else if (i < 36) b[i] = ' ';
        else if (i < 58) b[i] = 0;
        else b[i] = ' ';
    }
}

// Flag byte 0x32 from a version 2 unit has CmdQue, Sync and WBus16 set and yields CAP_TAGGED,
// CAP_SYNC and CAP_WIDE16; with QUIRK_NO_WIDE the last one is dropped. Below version 2 the flag
// byte is ignored.
int caps_from_inquiry(const scsipi_inquiry_data& inq, int version, int quirks) {
    int cap = 0;
    if (version >= 2) {
        uint8_t f = inq.flags3;
        if ((f & SID_CmdQue) && !(quirks & QUIRK_NO_TAGS)) cap |= CAP_TAGGED;
        if (f & SID_Linked) cap |= CAP_LINKED;
        if ((f & SID_Sync) && !(quirks & QUIRK_NO_SYNC)) cap |= CAP_SYNC;
        if ((f & SID_WBus16) && !(quirks & QUIRK_NO_WIDE)) cap |= CAP_WIDE16;
        if ((f & SID_WBus32) && !(quirks & QUIRK_NO_WIDE)) cap |= CAP_WIDE32;
        if (f & SID_SftRe) cap |= CAP_SOFT_RESET;
        if (f & SID_RelAdr) cap |= CAP_RELADR;
    }
    if (version >= 3) {
        uint8_t clocking = inq.flags4 & SID_CLOCKING;
        if (clocking == SID_CLOCKING_DT_ONLY) {
            // A unit that clocks on both edges only must lose the capabilities collected above, so
            // this block has to follow the version 2 block.
            cap &= ~(CAP_SYNC | CAP_WIDE16 | CAP_WIDE32);
            cap |= CAP_DT;
        } else if (clocking == SID_CLOCKING_SD_DT) {
            cap |= CAP_DT;
        }
        if (inq.flags4 & SID_IUS) cap |= CAP_IUS;
        if (inq.flags4 & SID_QAS) cap |= CAP_QAS;
    }
    // Forced capabilities come last, so they win over an old version, a missing flag and the
    // removal just above.
    if (quirks & QUIRK_CAP_SYNC) cap |= CAP_SYNC;
    if (quirks & QUIRK_CAP_WIDE16) cap |= CAP_WIDE16;
    return cap;
}
}  // namespace

// 0 stops the lun scan of the target; any other answer goes on.
int scsibus_probe_unit(scsibus_softc* sc, int target, int lun) {
    scsipi_channel* chan = sc->sc_channel;
    if (scsipi_lookup_periph(chan, target, lun) != nullptr) return 0;
    scsipi_periph* periph = scsipi_alloc_periph(M_NOWAIT);
    // Not 0, so a shortage of memory for one lun does not end the scan of the target.
    if (periph == nullptr) return 12;
    periph->channel = chan;
    // scsipi_put_xs and scsipi_complete call the start and done hooks only if they are set, so
    // probe commands run with no driver behind the unit.
    periph->periphsw = &scsi_probe_dev;
    periph->target = target;
    periph->lun = lun;
    periph->quirks = chan->default_quirks;

    (void)scsipi_test_unit_ready(periph, XFER_DISCOVERY | XFER_IGNORE_ILLEGAL_REQUEST |
                                             XFER_IGNORE_NOT_READY | XFER_IGNORE_MEDIA_CHANGE);
    int answer = 0;
    scsipi_inquiry_data inq;
    memset(&inq, 0, sizeof inq);
    // The loop runs once; it exists so that each break lands on the free at the end. Breaks before
    // answer is computed leave it 0 and so end the lun scan of this target.
    do {
        if (scsipi_inquire(periph, &inq, XFER_DISCOVERY | XFER_DATA_ONSTACK) != 0) break;
        pad_inquiry(&inq);
        periph->type = inq.device & SID_TYPE;
        if (inq.dev_qual2 & SID_REMOVABLE) periph->flags |= PF_REMOVABLE;
        periph->version = inq.version & 7;
        uint8_t qual = inq.device & SID_QUAL;
        if (qual == SID_QUAL_reserved || qual == SID_QUAL_LU_NOT_SUPP) break;
        // Vendor-specific qualifiers, 0x80 and up, are exempt from the T_NODEVICE test further
        // down.
        bool test_type = qual == SID_QUAL_LU_PRESENT || qual == SID_QUAL_LU_NOTPRESENT;

        scsipibus_attach_args sa{};
        sa.sa_periph = periph;
        sa.sa_inqbuf.type = inq.device;
        sa.sa_inqbuf.removable = (inq.dev_qual2 & SID_REMOVABLE) ? 1 : 0;
        sa.sa_inqbuf.vendor = inq.vendor;
        sa.sa_inqbuf.product = inq.product;
        sa.sa_inqbuf.revision = inq.revision;
        // Points at this function's stack: a driver that wants INQUIRY data after its attach
        // returns must copy it.
        sa.sa_inqptr = &inq;
        sa.sa_scsi_version = inq.version;
        if (chan->adapter->accesschk != nullptr && chan->adapter->accesschk(periph, &sa.sa_inqbuf) != 0)
            break;
        if (test_type && periph->type == T_NODEVICE) break;

        int priority;
        const auto* row = static_cast<const scsi_quirk_inquiry_pattern*>(
            scsipi_inqmatch(&sa.sa_inqbuf, scsi_quirk_patterns, 119, sizeof scsi_quirk_patterns[0], &priority));
        int quirks = row != nullptr ? row->quirks : 0;
        // Uses the table's quirks together with the channel defaults already in periph->quirks, so
        // a default such as QUIRK_NO_SYNC takes effect here too.
        periph->cap = caps_from_inquiry(inq, periph->version, quirks | periph->quirks);
        periph->quirks |= quirks;
        // Units reporting version 0 are scanned at one lun only, unless a quirk forces the rest.
        if (periph->version == 0 && !(periph->quirks & QUIRK_FORCE_LUNS)) periph->quirks |= QUIRK_NO_LUNS;
        if (periph->quirks & QUIRK_IS_CDROM) {
            periph->quirks &= ~QUIRK_IS_CDROM;
            inq.dev_qual2 |= SID_REMOVABLE;
            // The qualifier bits are kept and only the type is replaced: 0x00 becomes 0x05. This
            // must come before config_search, since drivers match on sa_inqbuf.
            sa.sa_inqbuf.type = static_cast<uint8_t>((inq.device & ~SID_TYPE) | T_CDROM);
            sa.sa_inqbuf.removable = 1;
            periph->type = T_CDROM;
            periph->flags |= PF_REMOVABLE;
        }
        // Settled before a driver is looked for, so a unit without a driver still lets the scan go
        // on to the next lun.
        answer = (periph->quirks & QUIRK_NO_LUNS) ? 0 : 1;
        if (cfdata* cf = config_search(scsibus_submatch, &sc->sc_dev, &sa); cf != nullptr) {
            // The unit joins the hash before its driver attaches, so lookups made during the
            // attach find it. From here the channel owns it, and scsipi_target_detach frees it.
            scsipi_insert_periph(chan, periph);
            device* dev = config_attach(&sc->sc_dev, cf, &sa, scsibusprint);
            // Filled in only if the driver's attach has not set it already; detach and activation
            // skip config calls for a unit whose dev is null.
            if (periph->dev == nullptr) periph->dev = dev;
            return answer;
        }
        (void)scsibusprint(&sa, sc->sc_dev.dev_name);
        printf(" not configured\n");
    } while (false);
    // Reached only by units that never entered the hash, so no removal is needed first.
    scsipi_free_periph(periph);
    return answer;
}

int scsibusprint(void* aux, const char* pnp) {
    auto* sa = static_cast<scsipibus_attach_args*>(aux);
    const scsipi_inquiry_data* inq = sa->sa_inqptr;
    scsipi_periph* periph = sa->sa_periph;
    if (pnp != nullptr) printf("%s", pnp);
    // Four output characters per input byte and a terminator: 8 * 4 + 1 = 33, 16 * 4 + 1 = 65, 4 *
    // 4 + 1 = 17.
    char vendor[33], product[65], revision[17];
    scsipi_strvis(vendor, sizeof vendor, reinterpret_cast<const uint8_t*>(inq->vendor), 8);
    scsipi_strvis(product, sizeof product, reinterpret_cast<const uint8_t*>(inq->product), 16);
    scsipi_strvis(revision, sizeof revision, reinterpret_cast<const uint8_t*>(inq->revision), 4);
    uint8_t qual = inq->device & SID_QUAL;
    int type = inq->device & SID_TYPE;
    const char* dtype = (qual & 0x80) ? "vendor-unique" : scsipi_dtype(type);
    const char* qualstr = "";
    if (!(qual & 0x80)) {
        // The probe drops qualifiers 0x40 and 0x60 before it prints, so only 0x00 and 0x20 are
        // expected here.
        if (qual == SID_QUAL_LU_NOTPRESENT) qualstr = " offline";
        else if (qual != SID_QUAL_LU_PRESENT) panic("scsibusprint: impossible qualifier");
    }
    printf(" target %d lun %d: <%s, %s, %s> SCSI%d %d/%s %s%s", periph->target, periph->lun, vendor, product,
           revision, inq->version & 7, type, dtype, (inq->dev_qual2 & SID_REMOVABLE) ? "removable" : "fixed",
           qualstr);
    return UNCONF;
}

// The locators act as a filter, and the driver's own match then sets the priority. A row with
// target 3 and any lun is offered each lun of target 3 and nothing else.
int scsibus_submatch(device* parent, cfdata* cf, void* aux) {
    auto* sa = static_cast<scsipibus_attach_args*>(aux);
    scsipi_periph* periph = sa->sa_periph;
    if (cf->cf_loc[SCSIBUSCF_TARGET] != LOC_ANY && cf->cf_loc[SCSIBUSCF_TARGET] != periph->target) return 0;
    if (cf->cf_loc[SCSIBUSCF_LUN] != LOC_ANY && cf->cf_loc[SCSIBUSCF_LUN] != periph->lun) return 0;
    return cf->cf_attach->ca_match(parent, cf, aux);
}

// Activation is refused with 45. Deactivation stops at the first unit that fails, and the units
// before it stay deactivated.
int scsibus_activate(device* self, int act) {
    auto* sc = reinterpret_cast<scsibus_softc*>(self);
    scsipi_channel* chan = sc->sc_channel;
    if (act == DVACT_ACTIVATE) return 45;
    if (act != DVACT_DEACTIVATE) return 0;
    spl_guard s(IPL_BIO);
    for (int t = 0; t < chan->ntargets; ++t) {
        if (t == chan->id) continue;
        for (int l = 0; l < chan->nluns; ++l) {
            scsipi_periph* periph = scsipi_lookup_periph(chan, t, l);
            if (periph == nullptr || periph->dev == nullptr) continue;
            if (int error = config_deactivate(periph->dev); error != 0) return error;
        }
    }
    return 0;
}

int scsibus_detach(device* self, int flags) {
    auto* sc = reinterpret_cast<scsibus_softc*>(self);
    // The thread is stopped first: it finishes the failures already queued, and later ones are
    // completed directly by scsipi_done, so the units can drain while they detach.
    scsipi_channel_shutdown(sc->sc_channel);
    return scsipi_target_detach(sc->sc_channel, -1, -1, flags);
}

namespace {
scsibus_softc* scsibus_unit(dev_t dev) {
    // The minor number is the bus unit. The array slot can itself be null, so callers must test
    // the result even for a number in range.
    uint32_t unit = dev_minor(dev);
    if (unit >= static_cast<uint32_t>(scsibus_cd.cd_ndevs)) return nullptr;
    return reinterpret_cast<scsibus_softc*>(scsibus_cd.cd_devs[unit]);
}
}  // namespace

int scsibusopen(dev_t dev, int, int, proc*) {
    scsibus_softc* sc = scsibus_unit(dev);
    if (sc == nullptr) return 6;
    if (sc->sc_flags & SCSIBUSF_OPEN) return 16;
    if (int error = scsipi_adapter_addref(sc->sc_channel->adapter); error != 0) return error;
    // Marked open only after the adapter is enabled, so a failed open leaves nothing to undo. A
    // second open gets 16 until close clears the flag.
    sc->sc_flags |= SCSIBUSF_OPEN;
    return 0;
}

int scsibusclose(dev_t dev, int, int, proc*) {
    scsibus_softc* sc = scsibus_unit(dev);
    if (sc == nullptr) return 6;
    scsipi_adapter_delref(sc->sc_channel->adapter);
    sc->sc_flags &= ~SCSIBUSF_OPEN;
    return 0;
}

int scsibusioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p) {
    scsibus_softc* sc = scsibus_unit(dev);
    if (sc == nullptr) return 6;
    scsipi_channel* chan = sc->sc_channel;
    switch (cmd) {
    case SCBUS_IOC_SCAN:
    case SCBUS_IOC_RESET:
    case SCBUS_IOC_DETACH:
        // Commands that change the bus need a descriptor open for writing. SCBUS_IOC_RESET is
        // checked here but carried out by the adapter, through the default case below.
        if (!(flags & FWRITE)) return 9;
        break;
    default: break;
    }
    switch (cmd) {
    case SCBUS_IOC_SCAN: {
        auto* a = static_cast<scbusioscan_args*>(data);
        return scsibus_probe_targets(sc, a->sa_target, a->sa_lun);
    }
    case SCBUS_IOC_DETACH: {
        auto* a = static_cast<scbusioscan_args*>(data);
        return scsipi_target_detach(chan, a->sa_target, a->sa_lun, 0);
    }
    default:
        if (chan->adapter->ioctl == nullptr) return 25;
        return chan->adapter->ioctl(chan, cmd, data, flags, p);
    }
}
