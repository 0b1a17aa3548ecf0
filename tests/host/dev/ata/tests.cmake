mirast_host_test(NAME ata_test SOURCES ata_model.cc ata_fixture.cc wdc_test.cc ata_wdc_test.cc wd_test.cc
    wdc_isa_test.cc wdc_isapnp_test.cc
    ../../fs/vfs/vfs_fixture.cc
    LIBS kmem_page_source)
# The DMA code in the kernel library calls back into the VM library: it is listed again after it.
mirast_host_test(NAME pciide_test SOURCES pciide_test.cc pciide_products_test.cc pciide_piix_test.cc
    pciide_amd_via_test.cc pciide_cmd_test.cc pciide_cy693_test.cc pciide_sis_test.cc pciide_acer_test.cc
    pciide_hpt_test.cc pciide_pdc202xx_test.cc pciide_opti_test.cc pciide_serverworks_test.cc pciide_sl82c105_test.cc
    pciide_acard_test.cc ata_model.cc
    ../../support/autoconf_fakes.cc
    LIBS vm_machine kernel_hosted_vm kernel_hosted kernel_hosted_vm)
