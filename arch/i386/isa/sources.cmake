mirast_sources(KERNEL icu_gates.cc)
mirast_sources(SHARED icu.cc)
