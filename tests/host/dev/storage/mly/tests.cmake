# The mly driver over the Mylex controller model (its registers through the port-I/O model,
# the mailboxes, packets and health buffer in host memory), with the scattering host-memory
# DMA tag and the memory adapter's units on its channels. The register mapping, delay() and
# the mid-layer's mode reports are wrapped.
mirast_host_test(NAME mly_test
    SOURCES mly_model.cc mly_fixture.cc mly_test.cc mly_event_test.cc ../sd_raw.cc ../../scsipi/mem_adapter.cc
        ../../../fs/vfs/vfs_fixture.cc
    LIBS storage_support kmem_page_source)
foreach(sym _Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_ _Z5delayj
        _Z18scsipi_async_eventP14scsipi_channel20scsipi_async_event_tPv)
    target_link_options(mly_test PRIVATE -Wl,--wrap=${sym})
endforeach()
