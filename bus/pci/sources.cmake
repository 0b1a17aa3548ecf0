mirast_sources(SHARED pci.cc pci_map.cc pci_subr.cc ppb.cc)
