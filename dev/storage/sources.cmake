# Host adapters: the Symbios 53c8xx (siop), the 53C9x core with its Am53c974 PCI front end,
# and the Seagate/Future Domain ISA boards (sea).
mirast_sources(SHARED siop_script.cc siop_common.cc siop_switch.cc siop.cc siop_intr.cc siop_pci.cc)
mirast_sources(SHARED ncr53c9x.cc ncr53c9x_intr.cc ncr53c9x_msg.cc pcscp.cc)
mirast_sources(SHARED sea.cc)
mirast_sources(SHARED aic6360.cc aic6360_intr.cc aic_isa.cc)
mirast_sources(SHARED iha.cc iha_phase.cc iha_pci.cc)
mirast_sources(SHARED trm.cc trm_intr.cc)
