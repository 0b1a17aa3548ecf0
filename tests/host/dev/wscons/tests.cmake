mirast_host_test(NAME wsemul_vt100_test SOURCES wsemul_vt100_test.cc LIBS kmem_page_source)
mirast_host_test(NAME wsdisplay_test SOURCES wsdisplay_test.cc LIBS kmem_page_source)
mirast_host_test(NAME wsevent_test SOURCES wsevent_test.cc LIBS kmem_page_source)
mirast_host_test(NAME wsmux_test SOURCES wsmux_test.cc LIBS kmem_page_source)
# The keyboard layer's calls into the display are wrapped, so that the test sees them.
mirast_host_test(NAME wskbd_test SOURCES wskbd_test.cc ../../support/autoconf_fakes.cc LIBS kmem_page_source)
target_link_options(wskbd_test PRIVATE -Wl,--wrap=_Z18wsdisplay_kbdinputP6devicet
    -Wl,--wrap=_Z23wsdisplay_kbdinput_fullP6device
    -Wl,--wrap=_Z16wsdisplay_switchP6deviceii -Wl,--wrap=_Z15wsdisplay_resetP6devicei)
mirast_host_test(NAME wskbd_keymap_test SOURCES wskbd_keymap_test.cc LIBS kmem_page_source)
