mirast_sources(SHARED wdc.cc wdc_xfer.cc ata_wdc.cc ata.cc wd.cc wdc_isa.cc wdc_isapnp.cc atapi_wdc_standin.cc)
mirast_sources(SHARED pciide.cc pciide_machdep.cc pciide_products.cc pciide_piix.cc pciide_amd_via.cc
    pciide_cmd.cc pciide_cy693.cc pciide_sis.cc pciide_acer.cc pciide_hpt.cc pciide_pdc202xx.cc pciide_opti.cc
    pciide_acard.cc pciide_serverworks.cc pciide_sl82c105.cc)
