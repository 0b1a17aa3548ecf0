# The Compaq array driver, its logical disks and its PCI front end over the board model
# (reached through the port-I/O model) on a fake PCI function, with the host-memory DMA tag
# of the NIC tests breaking loads at pages. The register mapping and delays are wrapped.
mirast_host_test(NAME cac_test
    SOURCES cac_model.cc cac_fixture.cc cac_test.cc ../ld_request.cc ../../nic/dma_model.cc
    LIBS kmem_page_source)
foreach(sym _Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_ _Z5delayj)
    target_link_options(cac_test PRIVATE -Wl,--wrap=${sym})
endforeach()
