# The 3ware Escalade ATA RAID controller (twe) on PCI and its units as logical disks.
mirast_sources(SHARED twe.cc ld_twe.cc)
