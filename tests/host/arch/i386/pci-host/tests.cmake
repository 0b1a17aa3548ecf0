mirast_host_test(NAME pci_machdep_test SOURCES pci_machdep_test.cc ../../../support/autoconf_fakes.cc)
mirast_host_test(NAME pci_bridges_test SOURCES pci_bridges_test.cc ../../../support/autoconf_fakes.cc)
