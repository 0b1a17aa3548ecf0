mirast_sources(SHARED usbdi.cc usbdi_util.cc usb_subr.cc usb_config.cc usb_quirks.cc usb_mem.cc uhub.cc usb.cc)
mirast_sources(SHARED uhci.cc uhci_xfer.cc uhci_root.cc uhci_intr.cc uhci_pci.cc)
mirast_sources(SHARED ohci.cc ohci_xfer.cc ohci_roothub.cc ohci_intr.cc ohci_pci.cc)
mirast_sources(SHARED hid.cc uhidev.cc ukbd.cc ukbd_map.cc)
