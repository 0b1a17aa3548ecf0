# The ohci driver's tests run over the controller model of ohci_model.h (reached through the
# port-I/O model) and the host-memory DMA tag of the NIC tests. The bus device's services
# (soft interrupts, tasks, usb_delay_ms) are the fixture's recorders, and delay is wrapped
# so that busy waits move the model's time instead of the host's.
#
# The driver, the transfer interface and the DMA allocator are compiled here until the
# core is built with the kernel.
add_library(ohci_under_test STATIC
    ${CMAKE_SOURCE_DIR}/dev/usb/ohci.cc ${CMAKE_SOURCE_DIR}/dev/usb/ohci_xfer.cc
    ${CMAKE_SOURCE_DIR}/dev/usb/ohci_roothub.cc ${CMAKE_SOURCE_DIR}/dev/usb/ohci_intr.cc
    ${CMAKE_SOURCE_DIR}/dev/usb/ohci_pci.cc ${CMAKE_SOURCE_DIR}/dev/usb/usbdi.cc
    ${CMAKE_SOURCE_DIR}/dev/usb/usb_mem.cc)
target_include_directories(ohci_under_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/core_standin ${MIRAST_INCLUDE_DIRS})
target_compile_definitions(ohci_under_test PUBLIC MIRAST_HOSTED)
target_compile_options(ohci_under_test PRIVATE ${MIRAST_HOSTED_FLAGS})

add_library(ohci_support STATIC ${CMAKE_CURRENT_LIST_DIR}/ohci_model.cc ${CMAKE_CURRENT_LIST_DIR}/ohci_fixture.cc
    ${CMAKE_CURRENT_LIST_DIR}/core_standin.cc)
mirast_host_compile(ohci_support)
target_link_libraries(ohci_support PUBLIC host_support)

function(ohci_host_test name)
    mirast_host_test(NAME ${name} SOURCES ${ARGN} LIBS ohci_support ohci_under_test ohci_support nic_support
        kmem_page_source)
    target_link_options(${name} PRIVATE -Wl,--wrap=_Z5delayj)
endfunction()

ohci_host_test(ohci_test ohci_test.cc)
#ohci_host_test(ohci_xfer_test ohci_xfer_test.cc)
#ohci_host_test(ohci_roothub_test ohci_roothub_test.cc)
#ohci_host_test(ohci_intr_test ohci_intr_test.cc)
