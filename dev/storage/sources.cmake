# Host adapters: the Symbios 53c8xx (siop), and the 53C9x core with its Am53c974 PCI front end.
mirast_sources(SHARED siop_script.cc siop_common.cc siop_switch.cc siop.cc siop_intr.cc siop_pci.cc)
mirast_sources(SHARED ncr53c9x.cc ncr53c9x_intr.cc ncr53c9x_msg.cc pcscp.cc)
# The Adaptec AIC-7xxx core (ahc), its serial EEPROM reader, the aic7770 routines, and its PCI
# and AHA-284x front ends.
mirast_sources(SHARED aic7xxx.cc aic7xxx_seq.cc aic7xxx_cmd.cc aic7xxx_intr.cc aic7xxx_msg.cc
    aic7xxx_recover.cc aic7xxx_seeprom.cc aic77xx.cc smc93cx6.cc ahc_pci.cc ahc_isa.cc)
# The Seagate/Future Domain ISA boards (sea), and the AIC-6360 (aic), Initio (iha) and
# TRM-S1040 (trm) chips with their front ends.
mirast_sources(SHARED sea.cc)
mirast_sources(SHARED aic6360.cc aic6360_intr.cc aic_isa.cc)
mirast_sources(SHARED iha.cc iha_phase.cc iha_pci.cc)
mirast_sources(SHARED trm.cc trm_intr.cc)
# The BusLogic mailbox boards (bha) with their PCI and ISA front ends.
mirast_sources(SHARED mbox_board.cc bha.cc bha_ccb.cc bha_pci.cc bha_isa.cc)
# The Adaptec 154x mailbox boards (aha) with their ISA and Plug-and-Play front ends.
mirast_sources(SHARED aha.cc aha_isa.cc aha_isapnp.cc)
# The MSCP boards' core (uha) with its ISA front end and board routines.
mirast_sources(SHARED uha.cc uha_isa.cc)
# The wds mailbox boards.
mirast_sources(SHARED wds.cc)
# The AdvanSys wide boards (adw): the host half, the wide chip library with its microcode
# table, and the PCI front end.
mirast_sources(SHARED adw.cc adwlib.cc adwlib_intr.cc adwmcode.cc adw_pci.cc)
# The AdvanSys narrow chips (adv): the chip library, the microcode image, the host driver and
# its PCI and ISA front ends.
mirast_sources(SHARED advlib.cc advlib_queue.cc advmcode.cc adv.cc adv_pci.cc adv_isa.cc)
# The Compaq array controllers (cac) with their logical drives and PCI front end.
mirast_sources(SHARED ccb_wait.cc cac.cc ld_cac.cc cac_pci.cc)
# The Mylex DAC960 controllers (mlx): the core, its control device and monitor thread, its
# system drives as logical disks, and the PCI front end with the register interfaces.
mirast_sources(SHARED mlx.cc mlx_ioctl.cc ld_mlx.cc mlx_pci.cc)
# The DPT EATA boards (dpt) and their PCI front end.
mirast_sources(SHARED dpt.cc dpt_pci.cc)
# The ICP-Vortex GDT controllers (icp) with their host drives, raw channels and PCI front end.
mirast_sources(SHARED icp.cc ld_icp.cc icpsp.cc icp_pci.cc)
# The Adaptec AAC-family controllers (aac) with their containers and PCI front end.
mirast_sources(SHARED aac.cc ld_aac.cc aac_pci.cc)
