# Compiled-in configuration tables.
mirast_sources(KERNEL config_table.cc)
