# The driver fuzz targets (MIRAST_FUZZ builds only): each is made by its family's test
# function with MIRAST_FUZZ_TARGET set, so that it links what that family's tests link
# (models, fixtures, wrapped entries) and libFuzzer's entry in place of the tests' one. The
# targets land in build-fuzz/fuzz/; tools/fuzz.sh runs them.
set(fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(fuzz_support STATIC ${fuzz_dir}/fuzz_support.cc)
mirast_host_compile(fuzz_support)
target_link_libraries(fuzz_support PUBLIC host_support)

# A fuzz target over the hosted test libraries, its sources named from the tree's top.
function(mirast_fuzz_target name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    set(MIRAST_FUZZ_TARGET ON)
    set(srcs "")
    foreach(s ${T_SOURCES})
        file(RELATIVE_PATH rel ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/${s})
        list(APPEND srcs ${rel})
    endforeach()
    mirast_host_test(NAME ${name} SOURCES ${srcs} LIBS fuzz_support ${T_LIBS})
endfunction()

function(mirast_fuzz_targets)
    set(MIRAST_FUZZ_TARGET ON)
    # Network drivers, over the NIC tests' models and fixtures.
    file(RELATIVE_PATH nic_fuzz ${nic_test_dir} ${fuzz_dir}/nic_fuzz.cc)
    nic_test_binary(nic_fuzz "_Z16i386_memio_unmapjjj;_Z14i386_memio_mapjjjiPj;_Z20i386_memio_subregionjjjjPj" ${nic_fuzz} epic_fixture.cc ex_fixture.cc lance_pci_fixture.cc pcn_fixture.cc
        rtk_fixture.cc sf_fixture.cc sip_fixture.cc ste_fixture.cc stge_fixture.cc tl_fixture.cc vr_fixture.cc
        fxp_fixture.cc wm_fixture.cc ti_fixture.cc tlp_fixture.cc)
    target_link_libraries(nic_fuzz PRIVATE fuzz_support)
    # The ISA boards: the same target over the real port and memory mappings.
    nic_test_binary(nic_isa_fuzz "" ${nic_fuzz} dp8390_fixture.cc ep_fixture.cc ep_model.cc cs_fixture.cc
        cs_model.cc i82586_model.cc mb86960_model.cc sm_model.cc isa_fixture.cc)
    target_link_libraries(nic_isa_fuzz PRIVATE fuzz_support)
    target_compile_definitions(nic_isa_fuzz PRIVATE NIC_FUZZ_ISA)
    # The LANCE's ISA boards, over their own ISA world (DMA memory below 16 MB, the DEPCA's).
    nic_test_binary(nic_lance_isa_fuzz "" ${nic_fuzz} lance_isa_fixture.cc)
    target_link_libraries(nic_lance_isa_fuzz PRIVATE fuzz_support)
    target_compile_definitions(nic_lance_isa_fuzz PRIVATE NIC_FUZZ_LANCE_ISA)
    # Wireless, token ring and FDDI: wi, an, tr and fpa, their windows wrapped as the PCI
    # boards' are.
    nic_test_binary(nic_media_fuzz "_Z16i386_memio_unmapjjj;_Z14i386_memio_mapjjjiPj" ${nic_fuzz} wi_fixture.cc
        wi_model.cc an_fixture.cc an_model.cc tr_model.cc ep_model.cc isa_fixture.cc)
    target_link_libraries(nic_media_fuzz PRIVATE fuzz_support)
    target_compile_definitions(nic_media_fuzz PRIVATE NIC_FUZZ_MEDIA)
    # Storage: a disk through the mid-layer and sd, over the memory adapter of the mid-layer
    # tests.
    mirast_fuzz_target(storage_fuzz SOURCES tests/fuzz/storage_fuzz.cc tests/host/dev/scsipi/mem_adapter.cc
        tests/host/dev/scsipi/scsipi_fixture.cc tests/host/fs/vfs/vfs_fixture.cc LIBS kmem_page_source)
    # SCSI host adapters over their chip and board models, the first input byte picking
    # one. Each adapter's fixture is built with tests/fuzz/adapter_rows.h ahead of it (its
    # configuration table and neighbours weak, its rows under a name of its own) and its
    # wrapped entries renamed, so that adapter_fuzz.cc hands each call to the fixture in
    # use. pci_adapter.cc, shared by the PCI fixtures, is renamed the same way.
    set(sdir tests/host/dev/storage)
    set(fuzz_adapters iha trm adw pcscp aic aha uha wds bha dpt adv siop)
    set(fixture_iha ${sdir}/iha_fixture.cc)
    set(fixture_trm ${sdir}/trm_fixture.cc)
    set(fixture_adw ${sdir}/adw_fixture.cc)
    set(fixture_pcscp ${sdir}/pcscp_fixture.cc)
    set(fixture_aic ${sdir}/aic6360_fixture.cc)
    set(fixture_aha ${sdir}/aha_fixture.cc)
    set(fixture_uha ${sdir}/uha_fixture.cc)
    set(fixture_wds ${sdir}/wds_fixture.cc)
    set(fixture_bha ${sdir}/bha_fixture.cc)
    set(fixture_dpt ${sdir}/dpt/dpt_fixture.cc)
    set(fixture_adv ${sdir}/adv_fixture.cc)
    set(fixture_siop ${sdir}/siop_fixture.cc)
    set(fixture_pciad ${sdir}/pci_adapter.cc)
    set(adapter_objects "")
    foreach(a ${fuzz_adapters} pciad)
        add_library(fz_${a} OBJECT ${CMAKE_SOURCE_DIR}/${fixture_${a}})
        target_include_directories(fz_${a} PRIVATE ${MIRAST_INCLUDE_DIRS})
        target_compile_options(fz_${a} PRIVATE ${MIRAST_HOSTED_TEST_FLAGS})
        target_link_libraries(fz_${a} PRIVATE GTest::gtest GTest::gmock)
        target_compile_definitions(fz_${a} PRIVATE MIRAST_HOSTED
            __wrap__Z5delayj=fz_${a}_delay
            __wrap__Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_=fz_${a}_pci_bar_map
            __wrap__Z16i386_memio_unmapjjj=fz_${a}_memio_unmap
            __wrap__Z20i386_memio_subregionjjjjPj=fz_${a}_memio_subregion
            __wrap__Z12pci_bar_typePvji=fz_${a}_pci_bar_type)
        if(NOT a STREQUAL pciad)
            target_compile_definitions(fz_${a} PRIVATE FUZZ_ROWS=fz_${a}_rows)
            target_compile_options(fz_${a} PRIVATE -include ${fuzz_dir}/adapter_rows.h)
        endif()
        list(APPEND adapter_objects fz_${a})
    endforeach()
    mirast_fuzz_target(adapter_fuzz SOURCES tests/fuzz/adapter_fuzz.cc ${sdir}/iha_model.cc ${sdir}/trm_model.cc
        ${sdir}/adw_model.cc ${sdir}/aic6360_model.cc ${sdir}/mbox_port_model.cc ${sdir}/aha_model.cc
        ${sdir}/uha_model.cc ${sdir}/wds_model.cc ${sdir}/bha_model.cc ${sdir}/dpt/dpt_model.cc ${sdir}/asc_model.cc ${sdir}/siop_model.cc
        ${sdir}/sd_raw.cc tests/host/dev/nic/isa_fixture.cc tests/host/dev/scsipi/mem_adapter.cc
        tests/host/fs/vfs/vfs_fixture.cc
        LIBS ${adapter_objects} storage_support kmem_page_source)
    foreach(sym ${pci_adapter_wrapped} _Z5delayj _Z20i386_memio_subregionjjjjPj _Z12pci_bar_typePvji
            _Z11kern_mallocj11malloc_typei _Z9kern_freePv11malloc_type)
        target_link_options(adapter_fuzz PRIVATE -Wl,--wrap=${sym})
    endforeach()
    # USB: the mass-storage stick on the memory host controller, through the core, umass,
    # scsibus and sd.
    mirast_fuzz_target(usb_fuzz SOURCES tests/fuzz/usb_fuzz.cc tests/host/fs/vfs/vfs_fixture.cc
        LIBS usb_support kmem_page_source)
    target_link_options(usb_fuzz PRIVATE -Wl,--wrap=_Z5delayj -Wl,--wrap=_Z11scsipi_doneP11scsipi_xfer)
    # USB HID: a keyboard, mouse or composite device through the core, uhidev, ukbd and wskbd.
    mirast_fuzz_target(hid_fuzz SOURCES tests/fuzz/hid_fuzz.cc LIBS usb_support kmem_page_source)
    target_link_options(hid_fuzz PRIVATE -Wl,--wrap=_Z5delayj)
    # ATA and ATAPI drives on the controller's channel, over the task-file and packet models.
    mirast_fuzz_target(ata_fuzz SOURCES tests/fuzz/ata_fuzz.cc tests/host/dev/ata/ata_model.cc
        tests/host/dev/ata/atapi_model.cc tests/host/fs/vfs/vfs_fixture.cc LIBS kmem_page_source)
    target_link_options(ata_fuzz PRIVATE -Wl,--wrap=_Z5delayj)
    # USB Ethernet: the four adapters' chip models on the memory host controller, with the
    # stack above them, as their tests build them.
    set(usbe tests/host/dev/usb/ether)
    mirast_fuzz_target(nic_usb_fuzz SOURCES tests/fuzz/nic_usb_fuzz.cc ${usbe}/usbe_fixture.cc ${usbe}/chip_model.cc
        ${usbe}/aue_model.cc ${usbe}/cue_model.cc ${usbe}/kue_model.cc ${usbe}/url_model.cc
        tests/host/inet/ether_fixture.cc tests/host/inet/inet_fixture.cc tests/host/net/if_fixture.cc
        LIBS usb_support mii_support net_support kmem_page_source)
    foreach(sym _Z12usb_add_taskP10usb_deviceP8usb_task _Z12usb_rem_taskP10usb_deviceP8usb_task
            ${net_wrapped_entries} ${mii_wrapped_entries})
        target_link_options(nic_usb_fuzz PRIVATE -Wl,--wrap=${sym})
    endforeach()
    add_custom_target(fuzz_targets DEPENDS nic_fuzz nic_isa_fuzz nic_lance_isa_fuzz nic_media_fuzz nic_usb_fuzz storage_fuzz adapter_fuzz usb_fuzz hid_fuzz ata_fuzz)
endfunction()
cmake_language(DEFER CALL mirast_fuzz_targets)
