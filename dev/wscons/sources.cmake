# The workstation console: the display layer, the terminal emulations, event queues and the
# input multiplexer.
mirast_sources(SHARED wsdisplay.cc wsdisplay_dev.cc wsemul.cc wsemul_vt100.cc wsemul_vt100_subr.cc
    wsemul_vt100_chars.cc wsemul_dumb.cc wsevent.cc wsmux.cc
    wskbd.cc wskbd_dev.cc wskbd_keymap.cc)
