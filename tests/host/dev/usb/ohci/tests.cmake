# The ohci driver's tests run over the controller model of ohci_model.h (reached through the
# port-I/O model) and the USB tests' host-memory DMA arena (usb_support). The bus device's services
# the driver calls (soft interrupts, tasks for "usbtask", usb_delay_ms) are wrapped into the
# fixture's recorders, and so is delay: every wait moves the model's time instead of the
# host's.
add_library(ohci_support STATIC ${CMAKE_CURRENT_LIST_DIR}/ohci_model.cc ${CMAKE_CURRENT_LIST_DIR}/ohci_fixture.cc)
mirast_host_compile(ohci_support)
target_link_libraries(ohci_support PUBLIC host_support)

function(ohci_host_test name)
    mirast_host_test(NAME ${name} SOURCES ${ARGN} LIBS ohci_support usb_support kmem_page_source)
    foreach(sym _Z5delayj _Z12usb_delay_msP7usb_busj _Z17usb_schedsoftintrP7usb_bus
            _Z12usb_add_taskP10usb_deviceP8usb_task _Z12usb_rem_taskP10usb_deviceP8usb_task)
        target_link_options(${name} PRIVATE -Wl,--wrap=${sym})
    endforeach()
endfunction()

ohci_host_test(ohci_test ohci_test.cc)
ohci_host_test(ohci_xfer_test ohci_xfer_test.cc)
ohci_host_test(ohci_roothub_test ohci_roothub_test.cc)
ohci_host_test(ohci_intr_test ohci_intr_test.cc)
ohci_host_test(ohci_pci_test ohci_pci_test.cc)
foreach(sym _Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_ _Z16i386_memio_unmapjjj)
    target_link_options(ohci_pci_test PRIVATE -Wl,--wrap=${sym})
endforeach()
