mirast_host_test(NAME fd_test SOURCES fd_test.cc fdc_model.cc ../../fs/vfs/vfs_fixture.cc LIBS kmem_page_source)
# The drive probe's waits of seconds take no time here.
target_link_options(fd_test PRIVATE -Wl,--wrap=_Z5delayj)
