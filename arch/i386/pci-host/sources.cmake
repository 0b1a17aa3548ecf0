mirast_sources(SHARED pci_machdep.cc pchb.cc pcib.cc cy82c693.cc)
