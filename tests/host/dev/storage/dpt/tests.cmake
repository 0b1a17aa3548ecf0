# The DPT EATA driver and its PCI front end over the board model, whose channels' targets
# are the memory adapter's units, with the host-memory DMA tag breaking loads at pages. The
# register mapping and its subregion, delays and the mid-layer's mode reports are wrapped.
mirast_host_test(NAME dpt_test
    SOURCES dpt_model.cc dpt_fixture.cc dpt_test.cc ../pci_adapter.cc ../sd_raw.cc ../../../fs/vfs/vfs_fixture.cc ../../scsipi/mem_adapter.cc
    LIBS storage_support kmem_page_source)
foreach(sym _Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_ _Z16i386_memio_unmapjjj
        _Z18scsipi_async_eventP14scsipi_channel20scsipi_async_event_tPv _Z5delayj
        _Z20i386_memio_subregionjjjjPj)
    target_link_options(dpt_test PRIVATE -Wl,--wrap=${sym})
endforeach()
