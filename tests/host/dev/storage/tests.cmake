# The siop driver's tests run over the 53c8xx model (its registers through the port-I/O
# model, its SCRIPTS processor fetching from host memory or its RAM window), the host-memory
# DMA tag of the NIC tests and the memory adapter's units as the targets' disks. The PCI
# base-address routines are wrapped to hand out the model's windows, and delay counts.
function(siop_host_test name)
    set(srcs "")
    foreach(s ${ARGN} siop_model.cc siop_fixture.cc ../scsipi/mem_adapter.cc ../nic/dma_model.cc)
        list(APPEND srcs ${s})
    endforeach()
    mirast_host_test(NAME ${name} SOURCES ${srcs} LIBS kmem_page_source)
    foreach(sym _Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_ _Z12pci_bar_typePvji _Z16i386_memio_unmapjjj _Z5delayj)
        target_link_options(${name} PRIVATE -Wl,--wrap=${sym})
    endforeach()
endfunction()
siop_host_test(siop_test siop_script_test.cc siop_attach_test.cc siop_cmd_test.cc siop_intr_test.cc)

# The 53C9x core and its Am53c974 front end, over a register model of the chip (reached
# through the port-I/O model) driving scripted SCSI targets, with a DMA tag whose buffers are
# scattered over the bus. The register mapping and the mid-layer's mode reports are wrapped
# at link time.
add_library(storage_support STATIC ${CMAKE_CURRENT_LIST_DIR}/scsi_target.cc
    ${CMAKE_CURRENT_LIST_DIR}/scsi_request.cc
    ${CMAKE_CURRENT_LIST_DIR}/am53c974_model.cc ${CMAKE_CURRENT_LIST_DIR}/scatter_dma.cc
    ${CMAKE_CURRENT_LIST_DIR}/fw_disk.cc)
mirast_host_compile(storage_support)
target_link_libraries(storage_support PUBLIC host_support nic_support)

mirast_host_test(NAME ncr53c9x_test
    SOURCES pcscp_fixture.cc pci_adapter.cc ncr53c9x_test.cc ncr53c9x_msg_test.cc pcscp_test.cc
    LIBS storage_support kmem_page_source)
# The entries pci_adapter.cc stands in for, in the tests of the PCI host adapters.
set(pci_adapter_wrapped _Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_ _Z16i386_memio_unmapjjj
    _Z18scsipi_async_eventP14scsipi_channel20scsipi_async_event_tPv)
foreach(sym ${pci_adapter_wrapped})
    target_link_options(ncr53c9x_test PRIVATE -Wl,--wrap=${sym})
endforeach()

# The ahc core over the AIC-7xxx model (ahc_model.h) standing in for the chip and its
# sequencer program, with the host-memory DMA tag; delay() is wrapped to count.
mirast_host_test(NAME ahc_test
    SOURCES ahc_model.cc ahc_fixture.cc ahc_seeprom_test.cc ahc_init_test.cc ahc_seq_test.cc ahc_cmd_test.cc
        ahc_intr_test.cc ahc_msg_test.cc ahc_recover_test.cc ahc_pci_test.cc ahc_isa_test.cc
    LIBS nic_support kmem_page_source)
target_link_options(ahc_test PRIVATE -Wl,--wrap=_Z5delayj -Wl,--wrap=_Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_
    -Wl,--wrap=_Z14i386_memio_mapjjjiPj -Wl,--wrap=_Z16i386_memio_unmapjjj)

# The sea driver over its board model (a memory window seen through the port-I/O model),
# with the ISA side of the NIC tests' isa_fixture. The mid-layer's mode reports are wrapped.
mirast_host_test(NAME sea_test SOURCES sea_fixture.cc sea_model.cc sea_test.cc ../nic/isa_fixture.cc
    LIBS storage_support kmem_page_source)
target_link_options(sea_test PRIVATE -Wl,--wrap=_Z18scsipi_async_eventP14scsipi_channel20scsipi_async_event_tPv)

# The aic core and its ISA and Plug-and-Play front ends over the AIC-6360 model, with the ISA
# side of the NIC tests' isa_fixture. The mid-layer's mode reports are wrapped.
mirast_host_test(NAME aic6360_test SOURCES aic6360_fixture.cc aic6360_model.cc aic6360_test.cc
    ../nic/isa_fixture.cc LIBS storage_support kmem_page_source)
target_link_options(aic6360_test PRIVATE -Wl,--wrap=_Z18scsipi_async_eventP14scsipi_channel20scsipi_async_event_tPv)

# The iha core and its PCI front end over the Initio chip model, with the scattering DMA tag.
# The register mapping and the mid-layer's mode reports are wrapped.
mirast_host_test(NAME iha_test SOURCES iha_fixture.cc pci_adapter.cc iha_model.cc iha_test.cc LIBS storage_support kmem_page_source)
foreach(sym ${pci_adapter_wrapped})
    target_link_options(iha_test PRIVATE -Wl,--wrap=${sym})
endforeach()

# The trm driver over the TRM-S1040 model. The register mapping and the mid-layer's mode
# reports are wrapped.
mirast_host_test(NAME trm_test SOURCES trm_fixture.cc pci_adapter.cc trm_model.cc trm_test.cc LIBS storage_support kmem_page_source)
foreach(sym ${pci_adapter_wrapped})
    target_link_options(trm_test PRIVATE -Wl,--wrap=${sym})
endforeach()

# The bha core and its PCI and ISA front ends over the BusLogic board model, with the
# scattering DMA tag and the ISA side of the NIC tests. The PCI register mapping is wrapped
# to hand out the model's ports, and delay() to move the model's clock.
mirast_host_test(NAME bha_test
    SOURCES mbox_port_model.cc bha_model.cc bha_fixture.cc bha_test.cc ../nic/isa_fixture.cc
    LIBS storage_support kmem_page_source)
foreach(sym _Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_ _Z16i386_memio_unmapjjj _Z5delayj)
    target_link_options(bha_test PRIVATE -Wl,--wrap=${sym})
endforeach()

# The adw core, its wide chip library and PCI front end over the wide chip model, with
# synthetic microcode images in place of the empty shipped ones. The register mapping and
# the mid-layer's mode reports are wrapped, and delay() moves the model's clock.
mirast_host_test(NAME adw_test SOURCES adw_fixture.cc pci_adapter.cc adw_model.cc adwlib_test.cc adw_test.cc
    LIBS storage_support kmem_page_source)
foreach(sym ${pci_adapter_wrapped} _Z5delayj)
    target_link_options(adw_test PRIVATE -Wl,--wrap=${sym})
endforeach()

# The adv driver and its PCI and ISA front ends over the ASC chip model with its microcode
# stand-in, scripted targets, the host-memory DMA tag and the ISA side of the NIC tests. The
# PCI register mapping and the mid-layer's mode reports are wrapped.
mirast_host_test(NAME adv_test SOURCES asc_model.cc adv_fixture.cc adv_test.cc ../nic/isa_fixture.cc
    LIBS storage_support kmem_page_source)
foreach(sym _Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_ _Z16i386_memio_unmapjjj
        _Z18scsipi_async_eventP14scsipi_channel20scsipi_async_event_tPv)
    target_link_options(adv_test PRIVATE -Wl,--wrap=${sym})
endforeach()

# The icp core, its host drives, raw channels and PCI front end over the class-5 board model
# (its DPMEM window through the port-I/O model), with the scattering host-memory DMA tag and
# the memory adapter's units on the raw channels. The register mapping, delay() and the
# mid-layer's mode reports are wrapped.
mirast_host_test(NAME icp_test
    SOURCES icp_model.cc icp_fixture.cc icp_test.cc ld_icp_test.cc ld_request.cc sd_raw.cc ../scsipi/mem_adapter.cc
        ../../fs/vfs/vfs_fixture.cc
    LIBS storage_support kmem_page_source)
foreach(sym _Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_ _Z16i386_memio_unmapjjj _Z5delayj
        _Z18scsipi_async_eventP14scsipi_channel20scsipi_async_event_tPv)
    target_link_options(icp_test PRIVATE -Wl,--wrap=${sym})
endforeach()

# The aac core, its containers and PCI front end over the AAC board model (its registers
# through the port-I/O model, the common area and FIBs in host memory), with the scattering
# host-memory DMA tag. The register mapping and delay() are wrapped.
mirast_host_test(NAME aac_test SOURCES aac_model.cc aac_fixture.cc aac_test.cc ld_request.cc ../nic/dma_model.cc
    LIBS kmem_page_source)
foreach(sym _Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_ _Z16i386_memio_unmapjjj _Z5delayj)
    target_link_options(aac_test PRIVATE -Wl,--wrap=${sym})
endforeach()
# The aha core and its ISA and Plug-and-Play front ends over the 154x board model, with a
# DMA tag handing out 24-bit bus addresses and the ISA side of the NIC tests. delay() is
# wrapped to move the model's clock.
mirast_host_test(NAME aha_test
    SOURCES mbox_port_model.cc aha_model.cc aha_fixture.cc aha_test.cc ../nic/isa_fixture.cc
    LIBS storage_support kmem_page_source)
target_link_options(aha_test PRIVATE -Wl,--wrap=_Z5delayj)

# The uha core, its ISA front end and the board routines over the MSCP board model, with a
# DMA tag handing out 24-bit bus addresses and the ISA side of the NIC tests. delay() is
# wrapped to move the model's clock.
mirast_host_test(NAME uha_test
    SOURCES uha_model.cc uha_fixture.cc uha_test.cc ../nic/isa_fixture.cc
    LIBS storage_support kmem_page_source)
target_link_options(uha_test PRIVATE -Wl,--wrap=_Z5delayj)

# The wds driver over its board model, with a DMA tag handing out 24-bit bus addresses and
# the ISA side of the NIC tests. delay() is wrapped to move the model's clock.
mirast_host_test(NAME wds_test
    SOURCES wds_model.cc wds_fixture.cc wds_test.cc ../nic/isa_fixture.cc
    LIBS storage_support kmem_page_source)
target_link_options(wds_test PRIVATE -Wl,--wrap=_Z5delayj)

# Every adapter whose command block carries 12 bytes, handed longer commands at its entry.
mirast_host_test(NAME cdb_length_test SOURCES cdb_length_test.cc ../nic/isa_fixture.cc
    LIBS storage_support kmem_page_source)
