mirast_host_test(NAME ata_test SOURCES ata_model.cc ata_fixture.cc wdc_test.cc ata_wdc_test.cc wd_test.cc
    ../../fs/vfs/vfs_fixture.cc
    LIBS kmem_page_source)
