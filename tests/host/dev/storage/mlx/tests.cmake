# The Mylex driver, its logical disks, control device and monitor, and its PCI front end over
# the board model (reached through the port-I/O model) in each register interface, with the
# host-memory DMA tag of the NIC tests breaking loads at pages; sleeping callers run in
# fibers. The register mapping and delays are wrapped.
mirast_host_test(NAME mlx_test
    SOURCES mlx_model.cc mlx_fixture.cc mlx_test.cc mlx_ioctl_test.cc ../ld_request.cc ../../nic/dma_model.cc
    LIBS kmem_page_source)
foreach(sym _Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_ _Z5delayj)
    target_link_options(mlx_test PRIVATE -Wl,--wrap=${sym})
endforeach()
