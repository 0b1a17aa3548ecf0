// Stand-ins for the PCI IDE chip families that have no routine yet: the controller attaches
// with no channels, so its drives stay unused rather than being driven with wrong timings.
#include "core/kprintf.h"
#include "dev/ata/pciidevar.h"

[[gnu::weak]] void cmd_chip_map(pciide_softc*, pci_attach_args*) {}
[[gnu::weak]] void cmd0643_9_chip_map(pciide_softc*, pci_attach_args*) {}
[[gnu::weak]] void cy693_chip_map(pciide_softc*, pci_attach_args*) {}
[[gnu::weak]] void sis_chip_map(pciide_softc*, pci_attach_args*) {}
[[gnu::weak]] void acer_chip_map(pciide_softc*, pci_attach_args*) {}
[[gnu::weak]] void pdc202xx_setup_chip(pciide_softc*, pci_attach_args*) {}
[[gnu::weak]] void opti_chip_map(pciide_softc*, pci_attach_args*) {}
// Its row names no chip: the family routine ends the attach line.
[[gnu::weak]] void hpt_chip_map(pciide_softc*, pci_attach_args*) { printf("\n"); }
[[gnu::weak]] void acard_chip_map(pciide_softc*, pci_attach_args*) {}
[[gnu::weak]] void serverworks_chip_map(pciide_softc*, pci_attach_args*) {}
[[gnu::weak]] void sl82c105_chip_map(pciide_softc*, pci_attach_args*) {}
