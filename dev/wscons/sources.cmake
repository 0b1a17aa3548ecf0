mirast_sources(SHARED wskbd.cc wskbd_dev.cc wskbd_keymap.cc wsdisplay_standin.cc wsmux_standin.cc)
