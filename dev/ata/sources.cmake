mirast_sources(SHARED wdc.cc wdc_xfer.cc ata_wdc.cc ata.cc wd.cc wdc_isa.cc atapi_wdc.cc)
mirast_sources(SHARED pciide.cc pciide_machdep.cc pciide_products.cc pciide_piix.cc pciide_amd_via.cc
    pciide_chips_standin.cc)
