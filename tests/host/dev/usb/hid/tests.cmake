# The HID parser, the HID multiplexer and the USB keyboard. The keyboard layer's input and
# the report requests are wrapped, so that the tests see the events and reports sent.
mirast_host_test(NAME hid_test SOURCES hid_test.cc LIBS kmem_page_source)
