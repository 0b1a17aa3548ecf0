# The uhci driver's tests run over the controller model of uhci_model.h (reached through the
# port-I/O model) and the USB tests' DMA arena, below the USB core's own transfer code. delay is wrapped (a millisecond is a frame of the model), and so are the
# bus device's soft-interrupt scheduling and task queue, which the fixture drives.
add_library(uhci_support STATIC ${CMAKE_CURRENT_LIST_DIR}/uhci_model.cc ${CMAKE_CURRENT_LIST_DIR}/uhci_fixture.cc)
mirast_host_compile(uhci_support)
target_link_libraries(uhci_support PUBLIC host_support)

function(uhci_host_test name)
    mirast_host_test(NAME ${name} SOURCES ${ARGN} LIBS uhci_support usb_support kmem_page_source)
    target_link_options(${name} PRIVATE -Wl,--wrap=_Z5delayj -Wl,--wrap=_Z17usb_schedsoftintrP7usb_bus
                        -Wl,--wrap=_Z12usb_add_taskP10usb_deviceP8usb_task
                        -Wl,--wrap=_Z12usb_rem_taskP10usb_deviceP8usb_task)
endfunction()

uhci_host_test(uhci_test uhci_test.cc)
uhci_host_test(uhci_xfer_test uhci_xfer_test.cc)
uhci_host_test(uhci_root_test uhci_root_test.cc)
uhci_host_test(uhci_pci_test uhci_pci_test.cc)
target_link_options(uhci_pci_test PRIVATE -Wl,--wrap=_Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_
                    -Wl,--wrap=_Z16i386_memio_unmapjjj)
