mirast_sources(SHARED fd.cc fdc.cc fdc_isa.cc)
