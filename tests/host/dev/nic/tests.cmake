# The NIC drivers' tests run over register models of their chips (reached through the
# port-I/O model), the host-memory DMA tag of dma_model.h, the PHY models of the MII tests
# and the network stack's hosted world with its mbuf leak check. delay is wrapped (counted,
# not waited), and so are the register mapping entries that would need real memory space and
# the Ethernet layer's attach and ioctl, which the shared fixture records.
add_library(nic_support STATIC ${CMAKE_CURRENT_LIST_DIR}/dma_model.cc ${CMAKE_CURRENT_LIST_DIR}/wm_model.cc
    ${CMAKE_CURRENT_LIST_DIR}/fxp_model.cc ${CMAKE_CURRENT_LIST_DIR}/rtk_model.cc
    ${CMAKE_CURRENT_LIST_DIR}/pcn_model.cc ${CMAKE_CURRENT_LIST_DIR}/tlp_model.cc
    ${CMAKE_CURRENT_LIST_DIR}/vr_model.cc ${CMAKE_CURRENT_LIST_DIR}/ex_model.cc
    ${CMAKE_CURRENT_LIST_DIR}/epic_model.cc ${CMAKE_CURRENT_LIST_DIR}/sf_model.cc
    ${CMAKE_CURRENT_LIST_DIR}/i2c_eeprom_model.cc ${CMAKE_CURRENT_LIST_DIR}/tl_model.cc
    ${CMAKE_CURRENT_LIST_DIR}/lance_model.cc ${CMAKE_CURRENT_LIST_DIR}/dp8390_model.cc
    ${CMAKE_CURRENT_LIST_DIR}/dp8390_boards.cc ${CMAKE_CURRENT_LIST_DIR}/sip_model.cc
    ${CMAKE_CURRENT_LIST_DIR}/ste_model.cc ${CMAKE_CURRENT_LIST_DIR}/stge_model.cc
    ${CMAKE_CURRENT_LIST_DIR}/ti_model.cc ${CMAKE_CURRENT_LIST_DIR}/pdq_model.cc)
mirast_host_compile(nic_support)
target_link_libraries(nic_support PUBLIC host_support)
set(nic_test_dir ${CMAKE_CURRENT_LIST_DIR})

# One test: its sources with the shared fixture, linked with the stack's and the PHYs'
# wrapped entries, the PCI and Ethernet entries the fixture stands in for, and `extra`.
function(nic_test_binary name extra)
    set(srcs "")
    foreach(s ${ARGN} nic_fixture.cc)
        file(RELATIVE_PATH rel ${CMAKE_CURRENT_LIST_DIR} ${nic_test_dir}/${s})
        list(APPEND srcs ${rel})
    endforeach()
    mirast_host_test(NAME ${name} SOURCES ${srcs} LIBS nic_support mii_support net_support kmem_page_source)
    foreach(sym ${net_wrapped_entries} ${mii_wrapped_entries}
            _Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_ _Z12pci_bar_typePvji
            _Z12pci_bar_infoPvjiiPjS0_Pi _Z14ether_ifattachP5ifnetPKh _Z11ether_ioctlP5ifnetjPv ${extra})
        target_link_options(${name} PRIVATE -Wl,--wrap=${sym})
    endforeach()
endfunction()

# A PCI board's driver: the register mappings wrapped too.
function(nic_host_test name)
    nic_test_binary(${name} "_Z16i386_memio_unmapjjj;_Z14i386_memio_mapjjjiPj" ${ARGN})
endfunction()

# An ISA board's driver: the real port and memory mappings (extents and the ISA hole as host
# memory), from the ISA side of isa_fixture.h or a fixture's own.
function(nic_isa_host_test name)
    nic_test_binary(${name} "" ${ARGN})
endfunction()

# The network stack's list (net/tests.cmake, with its wrapped entries) is read after this
# one: the tests are made once every list is in.
function(nic_host_tests)
    file(RELATIVE_PATH i2c_src ${CMAKE_CURRENT_LIST_DIR} ${nic_test_dir}/i2c_test.cc)
    mirast_host_test(NAME i2c_test SOURCES ${i2c_src} LIBS nic_support)
    nic_host_test(if_wm_test if_wm_test.cc wm_fixture.cc)
    nic_host_test(if_fpa_test if_fpa_test.cc)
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
    nic_host_test(if_vr_test if_vr_test.cc if_vr_data_test.cc vr_fixture.cc)
    nic_host_test(if_ex_test if_ex_test.cc if_ex_data_test.cc ex_fixture.cc)
    nic_host_test(if_epic_test if_epic_test.cc if_epic_data_test.cc epic_fixture.cc)
    # sf takes its functional window as a sub-region of the memory window: wrapped as well.
    nic_host_test(if_tl_test if_tl_test.cc if_tl_data_test.cc tl_fixture.cc)
    nic_test_binary(if_sf_test "_Z16i386_memio_unmapjjj;_Z14i386_memio_mapjjjiPj;_Z20i386_memio_subregionjjjjPj"
                    if_sf_test.cc if_sf_data_test.cc sf_fixture.cc)
    nic_host_test(tulip_test tulip_test.cc tlp_fixture.cc)
    nic_host_test(tulip_data_test tulip_data_test.cc tlp_fixture.cc)
    nic_host_test(tulip_filter_test tulip_filter_test.cc tlp_fixture.cc)
    nic_host_test(tulip_srom_test tulip_srom_test.cc tlp_fixture.cc)
    nic_host_test(tulip_media_test tulip_media_test.cc tlp_fixture.cc)
    nic_host_test(tulip_nway_test tulip_nway_test.cc tlp_fixture.cc)
    nic_host_test(if_tlp_pci_test if_tlp_pci_test.cc tlp_fixture.cc)
    nic_host_test(if_sip_test if_sip_test.cc sip_fixture.cc)
    nic_host_test(if_sip_data_test if_sip_data_test.cc sip_fixture.cc)
    nic_host_test(if_gsip_test if_gsip_test.cc sip_fixture.cc)
    nic_host_test(if_ste_test if_ste_test.cc ste_fixture.cc)
    nic_host_test(if_stge_test if_stge_test.cc stge_fixture.cc)
    nic_host_test(if_ti_test if_ti_test.cc ti_fixture.cc)
    nic_host_test(lance_pci_test lance_test.cc if_le_pci_test.cc lance_pci_fixture.cc)
    # The token-ring adapter's window and shared RAM are port models, mapped by the test.
    nic_host_test(tr_test tr_test.cc tr_model.cc ep_model.cc isa_fixture.cc)
    nic_isa_host_test(lance_isa_test if_le_isa_test.cc lance_isa_fixture.cc)
    nic_isa_host_test(dp8390_test dp8390_test.cc dp8390_fixture.cc isa_fixture.cc)
    nic_isa_host_test(dp8390_data_test dp8390_data_test.cc dp8390_fixture.cc isa_fixture.cc)
    nic_isa_host_test(ne2000_test ne2000_test.cc dp8390_fixture.cc isa_fixture.cc)
    nic_isa_host_test(if_we_test if_we_test.cc dp8390_fixture.cc isa_fixture.cc)
    nic_isa_host_test(if_ec_test if_ec_test.cc dp8390_fixture.cc isa_fixture.cc)
    nic_isa_host_test(isa_fixture_test isa_fixture_test.cc isa_fixture.cc)
    nic_isa_host_test(i82586_test i82586_test.cc i82586_model.cc isa_fixture.cc)
    nic_isa_host_test(lemac_test lemac_test.cc isa_fixture.cc)
    nic_isa_host_test(mb86960_test mb86960_test.cc mb86960_model.cc isa_fixture.cc)
    nic_isa_host_test(iy_test iy_test.cc isa_fixture.cc)
    nic_isa_host_test(eg_test eg_test.cc isa_fixture.cc)
    nic_isa_host_test(el_test el_test.cc isa_fixture.cc)
    nic_isa_host_test(smc91cxx_test smc91cxx_test.cc sm_model.cc isa_fixture.cc)
    nic_isa_host_test(cs89x0_test cs89x0_test.cc cs_fixture.cc cs_model.cc isa_fixture.cc)
    nic_host_test(an_test an_test.cc an_ioctl_test.cc an_fixture.cc an_model.cc isa_fixture.cc)
    nic_isa_host_test(an_isapnp_test an_isapnp_test.cc an_fixture.cc an_model.cc isa_fixture.cc)
    nic_host_test(wi_test wi_test.cc wi_if_test.cc wi_ioctl_test.cc wi_fixture.cc wi_model.cc)
    nic_isa_host_test(elink3_test elink3_test.cc elink3_data_test.cc ep_fixture.cc ep_model.cc isa_fixture.cc)
endfunction()
cmake_language(DEFER CALL nic_host_tests)
