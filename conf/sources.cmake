# Compiled-in configuration tables.
mirast_sources(SHARED conf.cc)
mirast_sources(KERNEL config_table.cc)
