mirast_sources(SHARED siop_script.cc siop_common.cc siop_switch.cc siop.cc siop_intr.cc siop_pci.cc)
