// The ATAPI bus device: one per ATA channel that has packet drives. It starts the channel's
// transfer engine, asks the adapter's probe hook to identify each drive position, gives each
// drive its quirks from the ATAPI table and attaches the unit drivers.
//
// Rules:
// - Probing runs from the attach, in the configuration thread, with polled commands.
// - A drive no driver takes is freed at once.
#include "dev/scsipi/scsiconf.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "dev/scsipi/scsipi_all.h"

// Connects a packet-drive channel to the autoconfiguration code. Attach stores the channel in the
// softc, sets it up and has each drive position probed through the adapter's hook;
// atapi_probe_device then takes an identified periph and either enters it in the channel and
// attaches a driver, or frees it. Activate and detach later find the drives again by looking up
// the channel's periphs, so a drive exists for them only once it has been inserted.
constinit const cfattach atapibus_ca = {
    .ca_devsize = sizeof(atapibus_softc),
    .ca_match = atapibus_match,
    .ca_attach = atapibus_attach,
    .ca_detach = atapibus_detach,
    .ca_activate = atapibus_activate,
};
cfdriver atapibus_cd = {nullptr, "atapibus", DV_DULL, 0};

int atapiprint(void* aux, const char* pnp) {
    auto* chan = static_cast<scsipi_channel*>(aux);
    if (pnp != nullptr) printf("atapibus at %s", pnp);
    printf(" channel %d", chan->channel);
    return UNCONF;
}

int atapibus_match(device*, cfdata* cf, void* aux) { return scsipi_bus_match(cf, aux, SCSIPI_BUSTYPE_ATAPI); }

void atapibus_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<atapibus_softc*>(self);
    auto* chan = static_cast<scsipi_channel*>(aux);
    sc->sc_channel = chan;
    chan->name = sc->sc_dev.dev_name;
    chan->nluns = 1;
    printf(": %d targets\n", chan->ntargets);
    // The channel's name and unit limit are set before this call. If it fails, the bus stays
    // attached but no drive is probed.
    if (scsipi_channel_init(chan) != 0) return;
    (void)atapibus_probe_drives(sc, -1);
}

int atapibus_probe_drives(atapibus_softc* sc, int drive) {
    scsipi_channel* chan = sc->sc_channel;
    // Without a particular drive (-1) both positions, 0 and 1, are probed; a given number narrows
    // the loop to that one.
    int first = 0, last = 1;
    if (drive != -1) {
        if (drive < 0 || drive >= chan->ntargets) return 6;
        first = last = drive;
    }
    auto* adapt = reinterpret_cast<atapi_adapter*>(chan->adapter);
    // The reference is held across the probes, which send commands through the adapter. On failure
    // there is nothing to release.
    if (int error = scsipi_adapter_addref(&adapt->_generic); error != 0) return error;
    for (int d = first; d <= last; ++d) adapt->probe_device(&sc->sc_dev, d);
    scsipi_adapter_delref(&adapt->_generic);
    return 0;
}

device* atapi_probe_device(atapibus_softc* sc, [[maybe_unused]] int drive, scsipi_periph* periph, scsipibus_attach_args* sa) {
    int priority;
    const auto* row = static_cast<const scsi_quirk_inquiry_pattern*>(
        scsipi_inqmatch(&sa->sa_inqbuf, atapi_quirk_patterns, 21, sizeof atapi_quirk_patterns[0], &priority));
    // Added to the quirks already set, so those survive a table match.
    if (row != nullptr) periph->quirks |= row->quirks;
    if (cfdata* cf = config_search(atapibus_submatch, &sc->sc_dev, sa); cf != nullptr) {
        // Inserted before the driver attaches, so that a lookup made during its attach already
        // finds the drive.
        scsipi_insert_periph(sc->sc_channel, periph);
        device* dev = config_attach(&sc->sc_dev, cf, sa, atapibus_print);
        // A driver may have set this itself, as cdattach does; it is filled in only when still
        // null.
        if (periph->dev == nullptr) periph->dev = dev;
        return dev;
    }
    (void)atapibus_print(sa, sc->sc_dev.dev_name);
    printf(" not configured\n");
    // The periph was not inserted on this path, so the channel keeps no pointer to it. The
    // caller's pointer is dead from here.
    scsipi_free_periph(periph);
    return nullptr;
}

int atapibus_print(void* aux, const char* pnp) {
    auto* sa = static_cast<scsipibus_attach_args*>(aux);
    if (pnp != nullptr) printf("%s", pnp);
    const scsipi_inquiry_pattern& inq = sa->sa_inqbuf;
    printf(" drive %d: <%s, %s, %s> type %d %s %s", sa->sa_periph->target, inq.vendor, inq.product, inq.revision,
           inq.type, scsipi_dtype(inq.type & SID_TYPE), inq.removable ? "removable" : "fixed");
    return UNCONF;
}

int atapibus_submatch(device* parent, cfdata* cf, void* aux) {
    auto* sa = static_cast<scsipibus_attach_args*>(aux);
    // A configuration entry fixed to drive 1 is turned down for drive 0; one with LOC_ANY leaves
    // the decision to the driver's own match.
    if (cf->cf_loc[ATAPIBUSCF_DRIVE] != LOC_ANY && cf->cf_loc[ATAPIBUSCF_DRIVE] != sa->sa_periph->target) return 0;
    return cf->cf_attach->ca_match(parent, cf, aux);
}

int atapibus_activate(device* self, int act) {
    auto* sc = reinterpret_cast<atapibus_softc*>(self);
    scsipi_channel* chan = sc->sc_channel;
    if (act == DVACT_ACTIVATE) return 45;
    if (act != DVACT_DEACTIVATE) return 0;
    spl_guard s(IPL_BIO);
    for (int t = 0; t < chan->ntargets; ++t) {
        scsipi_periph* periph = scsipi_lookup_periph(chan, t, 0);
        if (periph == nullptr || periph->dev == nullptr) continue;
        // The first failure ends the walk, and drives handled before it stay deactivated.
        if (int error = config_deactivate(periph->dev); error != 0) return error;
    }
    return 0;
}

int atapibus_detach(device* self, int flags) {
    auto* sc = reinterpret_cast<atapibus_softc*>(self);
    scsipi_channel* chan = sc->sc_channel;
    scsipi_channel_shutdown(chan);
    for (int t = 0; t < chan->ntargets; ++t) {
        scsipi_periph* periph = scsipi_lookup_periph(chan, t, 0);
        if (periph == nullptr) continue;
        if (periph->dev != nullptr) {
            // The driver goes first because its detach still uses the periph, as cd_detach does to
            // kill pending commands. An error leaves this drive and the later ones in the channel,
            // while earlier ones are already gone and the channel is shut down.
            if (int error = config_detach(periph->dev, flags); error != 0) return error;
        }
        scsipi_remove_periph(chan, periph);
        scsipi_free_periph(periph);
    }
    return 0;
}
