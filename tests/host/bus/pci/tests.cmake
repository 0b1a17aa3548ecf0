mirast_host_test(NAME pci_test SOURCES pci_test.cc ../../support/autoconf_fakes.cc)
mirast_host_test(NAME pci_map_test SOURCES pci_map_test.cc ../../support/autoconf_fakes.cc)
mirast_host_test(NAME pci_subr_test SOURCES pci_subr_test.cc ../../support/autoconf_fakes.cc)
mirast_host_test(NAME pci_usrreq_test SOURCES pci_usrreq_test.cc ../../support/autoconf_fakes.cc)
