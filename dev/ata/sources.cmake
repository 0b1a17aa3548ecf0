mirast_sources(SHARED wdc.cc wdc_xfer.cc ata_wdc.cc ata.cc wd.cc wdc_isa.cc atapi_wdc_standin.cc)
