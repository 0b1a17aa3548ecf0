mirast_sources(SHARED usbdi.cc usbdi_util.cc usb_subr.cc usb_config.cc usb_quirks.cc usb_mem.cc uhub.cc usb.cc)
mirast_sources(SHARED hid.cc uhidev.cc ukbd.cc ukbd_map.cc)
