mirast_host_test(NAME wskbd_test SOURCES wskbd_test.cc ../../support/autoconf_fakes.cc LIBS kmem_page_source)
mirast_host_test(NAME wskbd_keymap_test SOURCES wskbd_keymap_test.cc LIBS kmem_page_source)
