mirast_host_test(NAME cons_test SOURCES cons_test.cc)
mirast_host_test(NAME pcdisplay_test SOURCES pcdisplay_subr_test.cc pcdisplay_test.cc display_fixture.cc
    ../../support/autoconf_fakes.cc LIBS kmem_page_source)
mirast_host_test(NAME vga_test SOURCES vga_test.cc vga_subr_test.cc vga_pci_test.cc display_fixture.cc
    ../../support/autoconf_fakes.cc LIBS kmem_page_source)
mirast_host_test(NAME wsfont_test SOURCES wsfont_test.cc LIBS kmem_page_source)
