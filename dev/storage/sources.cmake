# Host adapters: the 53C9x core and its Am53c974 PCI front end.
mirast_sources(SHARED ncr53c9x.cc ncr53c9x_intr.cc ncr53c9x_msg.cc pcscp.cc)
