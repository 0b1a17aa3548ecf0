# The USB Ethernet drivers over chip models on the memory host controller, with the hosted
# network stack above them (Ethernet, ARP, IP and ICMP with their leak checks) and the PHY
# models of the MII tests. The "usbtask" queue is wrapped so that tests run its tasks; delay
# is counted by the MII support. The stack's wrapped allocation entries are known once its
# list has been read, so they are added at the end.
set(usbe_test_dir ${CMAKE_CURRENT_LIST_DIR})
function(usbe_wrap name)
    foreach(sym ${net_wrapped_entries} ${mii_wrapped_entries})
        target_link_options(${name} PRIVATE -Wl,--wrap=${sym})
    endforeach()
endfunction()
function(usbe_host_test name)
    mirast_host_test(NAME ${name} SOURCES ${ARGN} usbe_fixture.cc chip_model.cc ../../../inet/ether_fixture.cc
                     ../../../inet/inet_fixture.cc ../../../net/if_fixture.cc
                     LIBS usb_support mii_support net_support kmem_page_source)
    foreach(sym _Z12usb_add_taskP10usb_deviceP8usb_task _Z12usb_rem_taskP10usb_deviceP8usb_task)
        target_link_options(${name} PRIVATE -Wl,--wrap=${sym})
    endforeach()
    cmake_language(EVAL CODE "cmake_language(DEFER CALL usbe_wrap ${name})")
endfunction()

usbe_host_test(if_aue_test if_aue_test.cc aue_model.cc)
usbe_host_test(if_url_test if_url_test.cc url_model.cc)
usbe_host_test(if_cue_test if_cue_test.cc cue_model.cc)
usbe_host_test(if_kue_test if_kue_test.cc kue_model.cc)
