mirast_host_test(NAME isadma_test SOURCES isadma_test.cc ../../support/autoconf_fakes.cc)
mirast_host_test(NAME isa_test SOURCES isa_test.cc LIBS kmem_page_source)
mirast_host_test(NAME isapnp_test SOURCES isapnp_test.cc ../../support/autoconf_fakes.cc
    LIBS kmem_page_source)
# Bus space, interrupt and DMA-channel allocation answer from the test's own books.
target_link_options(isapnp_test PRIVATE -Wl,--wrap=_Z14i386_memio_mapjjjiPj
    -Wl,--wrap=_Z16i386_memio_unmapjjj -Wl,--wrap=_Z10intr_allocPvjiPi
    -Wl,--wrap=_Z15_isa_drq_isfreeP13isa_dma_statei -Wl,--wrap=_Z5delayj)
