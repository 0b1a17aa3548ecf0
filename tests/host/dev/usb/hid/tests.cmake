# The HID parser, the HID multiplexer and the USB keyboard. The keyboard layer's input and
# the report requests are wrapped, so that the tests see the events and reports sent.
mirast_host_test(NAME hid_test SOURCES hid_test.cc LIBS kmem_page_source)

add_library(usb_hid_fakes STATIC ${CMAKE_CURRENT_LIST_DIR}/usb_hid_fakes.cc)
mirast_host_compile(usb_hid_fakes)
target_link_libraries(usb_hid_fakes PUBLIC host_support)
set(usb_hid_wraps
    _Z11wskbd_inputP6deviceii _Z12usbd_devinfoP10usb_deviceiPc _Z13usbd_set_idleP13usb_interfaceii
    _Z13usbd_delay_msP10usb_devicej _Z21usbd_read_report_descP13usb_interfacePPvPi11malloc_type
    _Z18usbd_add_drv_eventiP10usb_deviceP6device
    _Z19usbd_open_pipe_intrP13usb_interfacehhPP8usb_pipePvS4_jPFvP8usb_xferS4_11usbd_statusEi
    _Z15usbd_abort_pipeP8usb_pipe _Z15usbd_close_pipeP8usb_pipe _Z31usbd_clear_endpoint_stall_asyncP8usb_pipe
    _Z15usbd_set_reportP13usb_interfaceiiPvi _Z21usbd_set_report_asyncP13usb_interfaceiiPvi
    _Z11usbd_dopollP13usb_interface _Z16usbd_set_pollingP10usb_devicei)
function(usb_hid_test name)
    mirast_host_test(NAME ${name} SOURCES ${ARGN} LIBS usb_hid_fakes kmem_page_source)
    foreach(w ${usb_hid_wraps})
        target_link_options(${name} PRIVATE -Wl,--wrap=${w})
    endforeach()
endfunction()
usb_hid_test(ukbd_test ukbd_test.cc ../../../support/autoconf_fakes.cc)
usb_hid_test(uhidev_test uhidev_test.cc)
mirast_host_test(NAME ukbd_map_test SOURCES ukbd_map_test.cc LIBS kmem_page_source)
# Over the USB core and its memory host controller; kernel malloc and free are wrapped to
# count the blocks live.
mirast_host_test(NAME hid_memhc_test SOURCES hid_memhc_test.cc LIBS usb_support kmem_page_source)
target_link_options(hid_memhc_test PRIVATE -Wl,--wrap=_Z5delayj -Wl,--wrap=_Z11wskbd_inputP6deviceii
                    -Wl,--wrap=_Z11kern_mallocj11malloc_typei -Wl,--wrap=_Z9kern_freePv11malloc_type)
