# The 3ware driver and its logical disks over the board model (reached through the port-I/O
# model) on a fake PCI function, with the host-memory DMA tag of the NIC tests. The register
# mapping, delays and wired kernel allocations are wrapped at link time.
mirast_host_test(NAME twe_test
    SOURCES twe_model.cc twe_fixture.cc twe_test.cc ld_twe_test.cc ../ld_request.cc ../../nic/dma_model.cc
    LIBS kmem_page_source)
foreach(sym _Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_ _Z5delayj _Z16uvm_km_kmemallocP6vm_mapP10uvm_objectji)
    target_link_options(twe_test PRIVATE -Wl,--wrap=${sym})
endforeach()
