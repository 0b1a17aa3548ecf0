mirast_host_test(NAME pci_machdep_test SOURCES pci_machdep_test.cc ../../../support/autoconf_fakes.cc)
