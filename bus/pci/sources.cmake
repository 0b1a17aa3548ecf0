mirast_sources(SHARED pci.cc pci_map.cc pci_subr.cc ppb.cc)
mirast_sources(SHARED pci_usrreq.cc pci_units.cc puc.cc pucdata.cc)
