mirast_sources(SHARED tl_standin.cc nic_dma.cc)
mirast_sources(SHARED if_wm.cc if_wm_data.cc if_wm_media.cc)
mirast_sources(SHARED i82557.cc i82557_data.cc if_fxp_pci.cc)
mirast_sources(SHARED rtl81x9.cc if_rtk_pci.cc)
mirast_sources(SHARED if_pcn.cc)
mirast_sources(SHARED tulip.cc tulip_data.cc tulip_filter.cc tulip_srom.cc tulip_media.cc tulip_isv.cc tulip_nway.cc
               tulip_family.cc if_tlp_pci.cc)
