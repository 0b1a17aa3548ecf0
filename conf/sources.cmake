# Compiled-in configuration tables.
mirast_sources(SHARED conf_standin.cc)
