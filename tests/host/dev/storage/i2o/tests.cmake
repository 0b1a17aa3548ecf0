# The I2O IOP driver and its logical disks over the IOP model (reached through the port-I/O
# model) on a fake PCI function, with the host-memory DMA tag of the NIC tests. The register
# mapping, delays and kernel allocations are wrapped at link time; kernel threads run as
# fibers.
mirast_host_test(NAME iop_test
    SOURCES iop_model.cc iop_fixture.cc iop_msg_test.cc iop_config_test.cc iop_ctl_test.cc ld_iop_test.cc iopsp_test.cc ../scsi_target.cc ../sd_raw.cc ../../nic/dma_model.cc
        ../../../fs/vfs/vfs_fixture.cc
    LIBS kmem_page_source)
foreach(sym _Z11pci_bar_mapP15pci_attach_argsiiiPjS1_S1_S1_ _Z5delayj _Z11kern_mallocj11malloc_typei
        _Z16i386_memio_allocjjjjjjiPjS_)
    target_link_options(iop_test PRIVATE -Wl,--wrap=${sym})
endforeach()
