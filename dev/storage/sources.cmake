# Host adapters: the Symbios 53c8xx (siop), the 53C9x core with its Am53c974 PCI front end,
# and the BusLogic mailbox boards (bha) with their PCI and ISA front ends.
mirast_sources(SHARED siop_script.cc siop_common.cc siop_switch.cc siop.cc siop_intr.cc siop_pci.cc)
mirast_sources(SHARED ncr53c9x.cc ncr53c9x_intr.cc ncr53c9x_msg.cc pcscp.cc)
mirast_sources(SHARED bha.cc bha_ccb.cc bha_pci.cc bha_isa.cc)
