mirast_sources(SHARED tl_standin.cc nic_dma.cc)
mirast_sources(SHARED if_wm.cc if_wm_data.cc if_wm_media.cc)
mirast_sources(SHARED i82557.cc i82557_data.cc if_fxp_pci.cc)
mirast_sources(SHARED rtl81x9.cc if_rtk_pci.cc)
mirast_sources(SHARED if_pcn.cc)
mirast_sources(SHARED tulip.cc tulip_data.cc tulip_filter.cc tulip_srom.cc tulip_media.cc tulip_isv.cc tulip_nway.cc
               tulip_family.cc if_tlp_pci.cc)
mirast_sources(SHARED dp8390.cc dp8390_copy.cc ne2000.cc rtl80x9.cc if_ne_pci.cc if_ne_isa.cc if_ne_isapnp.cc if_we.cc if_ec.cc)
mirast_sources(SHARED lance.cc lance_rings.cc am7990.cc am79900.cc if_le_pci.cc if_le_isa.cc if_depca.cc)
