mirast_sources(SHARED tl_standin.cc)
