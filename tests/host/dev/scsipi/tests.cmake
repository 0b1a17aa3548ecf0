mirast_host_test(NAME scsipi_test SOURCES mem_adapter.cc scsipi_fixture.cc scsipi_base_test.cc scsipi_error_test.cc scsipi_bustype_test.cc scsiconf_test.cc scsipi_ioctl_test.cc cd_test.cc cd_ioctl_test.cc
    LIBS kmem_page_source)
mirast_host_test(NAME sd_test SOURCES mem_adapter.cc scsipi_fixture.cc sd_test.cc ../../fs/vfs/vfs_fixture.cc
    LIBS kmem_page_source)
