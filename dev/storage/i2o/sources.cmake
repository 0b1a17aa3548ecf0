# The I2O IOP driver on PCI, its logical disks and its SCSI ports.
mirast_sources(SHARED iop.cc iop_pci.cc ld_iop.cc iopsp.cc)
