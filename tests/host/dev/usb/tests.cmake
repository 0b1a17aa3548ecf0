# The USB core's tests run over the memory host controller of usb_memhc.h (device models
# behind it) and the host-memory DMA tag of usb_dma_arena.h; delay is wrapped so that busy
# waits are counted, not spent. Drivers above the core reuse usb_support.
add_library(usb_support STATIC ${CMAKE_CURRENT_LIST_DIR}/usb_memhc.cc ${CMAKE_CURRENT_LIST_DIR}/usb_dma_arena.cc)
mirast_host_compile(usb_support)
target_link_libraries(usb_support PUBLIC host_support)

function(usb_host_test name)
    mirast_host_test(NAME ${name} SOURCES ${ARGN} usb_fixture.cc LIBS usb_support kmem_page_source)
    target_link_options(${name} PRIVATE -Wl,--wrap=_Z5delayj)
endfunction()

usb_host_test(usbdi_test usbdi_test.cc)
usb_host_test(usb_mem_test usb_mem_test.cc)
usb_host_test(usb_subr_test usb_subr_test.cc)
usb_host_test(uhub_test uhub_test.cc)
usb_host_test(usb_dev_test usb_dev_test.cc)

# The mass-storage driver over its device models: a Bulk-Only disk with scsibus and sd, a CBI
# UFI floppy on an atapibus, an ISD-ATA bridge with wd.
mirast_host_test(NAME umass_test SOURCES umass/umass_test.cc umass/umass_cbi_test.cc umass/umass_isdata_test.cc ../../fs/vfs/vfs_fixture.cc
                 LIBS usb_support kmem_page_source)
target_link_options(umass_test PRIVATE -Wl,--wrap=_Z5delayj -Wl,--wrap=_Z11scsipi_doneP11scsipi_xfer)
