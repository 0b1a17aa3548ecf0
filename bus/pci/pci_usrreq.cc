// The PCI bus device (character major 83, one minor per attached "pci" bus): configuration
// registers read and written by user programs; and the same access through a driver's own
// node for its function.
//
// Rules:
// - Each register access is atomic by itself (configuration access runs at IPL_CLOCK).
// - The register offset comes from the user: only a dword offset inside the 256-byte space
//   reaches the configuration mechanism, so that no high bits select another function or,
//   under mechanism 2, an arbitrary port.
// - Writing a register is the superuser's alone, whatever node it comes through: a write
//   moves a device's address decoders (its BARs) or turns its decoding off. Reads are open
//   to whoever has the node open.
#include "bus/pci/pci_usrreq.h"

#include "bus/pci/pcivar.h"
#include "conf/conf.h"
#include "core/cred.h"
#include "core/file.h"
#include "core/param.h"
#include "dev/pci/pciio.h"

namespace {
pci_softc* pci_unit(dev_t dev) {
    uint32_t unit = dev_minor(dev);
    if (unit >= static_cast<uint32_t>(pci_cd.cd_ndevs)) return nullptr;
    return reinterpret_cast<pci_softc*>(pci_cd.cd_devs[unit]);
}

bool reg_ok(uint32_t reg) { return (reg & 3) == 0 && reg < 256; }
}  // namespace

int pciopen(dev_t dev, int, int, proc*) { return pci_unit(dev) == nullptr ? ENXIO : 0; }

int pciclose(dev_t, int, int, proc*) { return 0; }

int pciioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p) {
    pci_softc* sc = pci_unit(dev);
    if (sc == nullptr) return ENXIO;
    switch (cmd) {
    case PCI_IOC_BUSINFO: {
        auto* bi = static_cast<pciio_businfo*>(data);
        bi->busno = sc->sc_bus;
        bi->maxdevs = sc->sc_maxndevs;
        return 0;
    }
    case PCI_IOC_BDF_CFGREAD:
    case PCI_IOC_BDF_CFGWRITE: {
        auto* r = static_cast<pciio_bdf_cfgreg*>(data);
        if (r->bus > 255 || r->device >= static_cast<uint32_t>(sc->sc_maxndevs) || r->function >= 8 ||
            !reg_ok(r->reg))
            return EINVAL;
        pci_tag tag = pci_make_tag(sc->sc_pc, static_cast<int>(r->bus), static_cast<int>(r->device),
                                   static_cast<int>(r->function));
        if (cmd == PCI_IOC_BDF_CFGREAD) {
            r->value = pci_conf_read(sc->sc_pc, tag, static_cast<int>(r->reg));
        } else {
            if (!(flags & FWRITE)) return EBADF;
            if (int error = proc_superuser_check(p)) return error;
            pci_conf_write(sc->sc_pc, tag, static_cast<int>(r->reg), r->value);
        }
        return 0;
    }
    default:
        return ENOTTY;
    }
}

paddr_t pcimmap(dev_t, off_t, int) { return MMAP_NONE; }

int pci_device_ioctl(pci_chipset_tag pc, pci_tag tag, uint32_t cmd, void* data, int flags, proc* p) {
    auto* r = static_cast<pciio_cfgreg*>(data);
    switch (cmd) {
    case PCI_IOC_CFGREAD:
        if (!reg_ok(r->reg)) return EINVAL;
        r->value = pci_conf_read(pc, tag, static_cast<int>(r->reg));
        return 0;
    case PCI_IOC_CFGWRITE:
        if (!(flags & FWRITE)) return EBADF;
        if (int error = proc_superuser_check(p)) return error;
        if (!reg_ok(r->reg)) return EINVAL;
        pci_conf_write(pc, tag, static_cast<int>(r->reg), r->value);
        return 0;
    default:
        return EPASSTHROUGH;
    }
}
