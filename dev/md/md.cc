// The memory-disk driver: attach, open and close, raw and block transfers, configuration.
//
// Rules:
// - No lock: the unit table changes only at start-up and in MD_SETCONF, which configures an
//   unconfigured unit once; transfers never sleep.
// - Block numbers are 512-byte sectors; every partition addresses the whole region.
#include "dev/md/md.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "vm/uvm_km.h"

int md_unit_count;
md_softc* md_units[MD_MAX_UNITS];

namespace {
constinit dkdriver mddkdriver = {.d_strategy = mdstrategy};

// The unit record of dev, or null when the unit is not attached.
md_softc* md_softc_of(dev_t dev) {
    uint32_t unit = md_unit(dev);
    if (unit >= static_cast<uint32_t>(md_unit_count)) return nullptr;
    return md_units[unit];
}
}  // namespace

// Start-up: the pseudo-device table's attach with its unit count.
void mdattach(int count) {
    if (count <= 1) count = 1;
    if (count > MD_MAX_UNITS) count = MD_MAX_UNITS;
    md_unit_count = count;
    for (int i = 0; i < count; ++i) {
        auto* sc = static_cast<md_softc*>(malloc(sizeof(md_softc), M_DEVBUF, M_NOWAIT | M_ZERO));
        if (sc == nullptr) {
            printf("ramdisk: malloc for attach failed!\n");
            return;
        }
        md_units[i] = sc;
        sc->sc_dev.dv_unit = i;
        snprintf(sc->sc_dev.dv_xname, sizeof sc->sc_dev.dv_xname, "md%d", i);
        md_attach(sc);
    }
}

void md_attach(md_softc* sc) {
    md_attach_hook(sc->sc_dev.dv_unit, &sc->sc_md);
    sc->sc_dkdev.dk_driver = &mddkdriver;
    sc->sc_dkdev.dk_name = sc->sc_dev.dv_xname;
    disk_attach(&sc->sc_dkdev);
}

// Process context; never sleeps.
int mdopen(dev_t dev, int, int, proc*) {
    md_softc* sc = md_softc_of(dev);
    if (sc == nullptr) return ENXIO;
    // The raw partition opens whatever the type, so that an unconfigured unit can be set up.
    if (md_part(dev) == MD_RAW_PART) return 0;
    md_open_hook(sc->sc_dev.dv_unit, &sc->sc_md);
    return sc->sc_md.md_type == MD_UNCONFIGURED ? ENXIO : 0;
}

int mdclose(dev_t dev, int, int, proc*) {
    return md_unit(dev) >= static_cast<uint32_t>(md_unit_count) ? ENXIO : 0;
}

// Process context; sleeps in physio.
int mdread(dev_t dev, uio* uio, int) {
    md_softc* sc = md_softc_of(dev);
    if (sc == nullptr || sc->sc_md.md_type == MD_UNCONFIGURED) return ENXIO;
    return physio(mdstrategy, nullptr, dev, B_READ, physio_clamp_size, uio);
}

int mdwrite(dev_t dev, uio* uio, int) {
    md_softc* sc = md_softc_of(dev);
    if (sc == nullptr || sc->sc_md.md_type == MD_UNCONFIGURED) return ENXIO;
    return physio(mdstrategy, nullptr, dev, 0, physio_clamp_size, uio);
}

// Any level; completes the buffer before returning.
void mdstrategy(buf* bp) {
    md_softc* sc = md_softc_of(bp->b_dev);
    int32_t type = sc == nullptr ? MD_UNCONFIGURED : sc->sc_md.md_type;
    if (type == MD_UNCONFIGURED) {
        bp->b_error = ENXIO;
        bp->b_flags |= B_ERROR;
    } else if (type != MD_KMEM_FIXED && type != MD_KMEM_ALLOCATED) {
        bp->b_resid = bp->b_bcount;
        bp->b_error = EIO;
        bp->b_flags |= B_ERROR;
    } else if (bp->b_bcount < 0) {
        bp->b_resid = bp->b_bcount;
        bp->b_error = EINVAL;
        bp->b_flags |= B_ERROR;
    } else {
        const md_conf& md = sc->sc_md;
        bp->b_resid = bp->b_bcount;
        // 64-bit: a large (or negative) block number must land past the end, not wrap to
        // the start of the region.
        uint64_t off = static_cast<uint64_t>(static_cast<uint32_t>(bp->b_blkno)) << 9;
        if (off >= md.md_size) {
            if (!(bp->b_flags & B_READ)) {            // reads at the end just come back empty
                bp->b_error = EIO;
                bp->b_flags |= B_ERROR;
            }
        } else {
            uint32_t xfer = static_cast<uint32_t>(bp->b_bcount);
            if (xfer > md.md_size - off) xfer = md.md_size - static_cast<uint32_t>(off);
            char* region = reinterpret_cast<char*>(md.md_addr) + off;
            if (bp->b_flags & B_READ) memcpy(bp->b_data, region, xfer);
            else memcpy(region, bp->b_data, xfer);
            bp->b_resid -= static_cast<int32_t>(xfer);
        }
    }
    biodone(bp);
}

// Process context; MD_SETCONF may sleep for memory.
int mdioctl(dev_t dev, uint32_t cmd, void* data, int, proc*) {
    if (md_part(dev) != MD_RAW_PART) return ENOTTY;
    md_softc* sc = md_softc_of(dev);
    if (sc == nullptr) return ENXIO;
    auto* umd = static_cast<md_conf*>(data);
    switch (cmd) {
    case MD_GETCONF:
        *umd = sc->sc_md;
        return 0;
    case MD_SETCONF:
        if (sc->sc_md.md_type != MD_UNCONFIGURED || umd->md_type != MD_KMEM_ALLOCATED) return EINVAL;
        return md_ioctl_kalloc(sc, umd);
    }
    return EINVAL;
}

// May sleep for memory.
int md_ioctl_kalloc(md_softc* sc, const md_conf* umd) {
    if (umd->md_size == 0) return EINVAL;          // an empty region is no disk
    vaddr_t addr = uvm_km_alloc1(kernel_map, umd->md_size, true);
    if (addr == 0) return ENOMEM;
    sc->sc_md.md_addr = addr;
    sc->sc_md.md_size = umd->md_size;
    sc->sc_md.md_type = MD_KMEM_ALLOCATED;
    return 0;
}

// The memory disk cannot take a crash dump.
int mddump(dev_t, daddr_t, void*, uint32_t) { return ENODEV; }

int mdsize(dev_t dev) {
    md_softc* sc = md_softc_of(dev);
    if (sc == nullptr || sc->sc_md.md_type == MD_UNCONFIGURED) return 0;
    return static_cast<int>(sc->sc_md.md_size >> 9);
}
