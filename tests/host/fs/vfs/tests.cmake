mirast_host_test(NAME vfs_bio_test SOURCES vfs_bio_test.cc LIBS kmem_page_source)
