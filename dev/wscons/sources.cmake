mirast_sources(SHARED wsdisplay_standin.cc)
