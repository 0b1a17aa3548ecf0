mirast_sources(SHARED tl_standin.cc)
mirast_sources(SHARED if_wm.cc if_wm_data.cc if_wm_media.cc)
mirast_sources(SHARED i82557.cc i82557_data.cc if_fxp_pci.cc)
