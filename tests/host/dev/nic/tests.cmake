# The NIC drivers' tests run over register models of their chips (reached through the
# port-I/O model), the host-memory DMA tag of dma_model.h, the PHY models of the MII tests
# and the network stack's hosted world with its mbuf leak check. delay is wrapped (counted,
# not waited), and so are the register mapping entries that would need real memory space and
# the Ethernet layer's attach and ioctl, which the shared fixture records.
add_library(nic_support STATIC ${CMAKE_CURRENT_LIST_DIR}/dma_model.cc ${CMAKE_CURRENT_LIST_DIR}/wm_model.cc
    ${CMAKE_CURRENT_LIST_DIR}/fxp_model.cc ${CMAKE_CURRENT_LIST_DIR}/rtk_model.cc
    ${CMAKE_CURRENT_LIST_DIR}/pcn_model.cc)
mirast_host_compile(nic_support)
target_link_libraries(nic_support PUBLIC host_support)
set(nic_test_dir ${CMAKE_CURRENT_LIST_DIR})

function(nic_host_test name)
    set(srcs "")
    foreach(s ${ARGN} nic_fixture.cc)
        file(RELATIVE_PATH rel ${CMAKE_CURRENT_LIST_DIR} ${nic_test_dir}/${s})
        list(APPEND srcs ${rel})
    endforeach()
    mirast_host_test(NAME ${name} SOURCES ${srcs} LIBS nic_support mii_support net_support kmem_page_source)
    foreach(sym ${net_wrapped_entries} ${mii_wrapped_entries}
            _Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_ _Z12pci_bar_typePvji
            _Z16i386_memio_unmapjjj _Z12pci_bar_infoPvjiiPjS0_Pi _Z14i386_memio_mapjjjiPj
            _Z14ether_ifattachP5ifnetPKh _Z11ether_ioctlP5ifnetjPv)
        target_link_options(${name} PRIVATE -Wl,--wrap=${sym})
    endforeach()
endfunction()

# The network stack's list (net/tests.cmake, with its wrapped entries) is read after this
# one: the tests are made once every list is in.
function(nic_host_tests)
    nic_host_test(if_wm_test if_wm_test.cc wm_fixture.cc)
    nic_host_test(if_wm_data_test if_wm_data_test.cc wm_fixture.cc)
    nic_host_test(if_wm_media_test if_wm_media_test.cc wm_fixture.cc)
    nic_host_test(i82557_test i82557_test.cc fxp_fixture.cc)
    nic_host_test(i82557_data_test i82557_data_test.cc fxp_fixture.cc)
    nic_host_test(if_fxp_pci_test if_fxp_pci_test.cc fxp_fixture.cc)
    nic_host_test(rtl81x9_test rtl81x9_test.cc rtk_fixture.cc)
    nic_host_test(rtl81x9_data_test rtl81x9_data_test.cc rtk_fixture.cc)
    nic_host_test(if_rtk_pci_test if_rtk_pci_test.cc rtk_fixture.cc)
    nic_host_test(if_pcn_test if_pcn_test.cc pcn_fixture.cc)
    nic_host_test(if_pcn_data_test if_pcn_data_test.cc pcn_fixture.cc)
endfunction()
cmake_language(DEFER CALL nic_host_tests)
