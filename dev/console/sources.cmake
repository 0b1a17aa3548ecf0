mirast_sources(KERNEL bringup_cons.cc)
mirast_sources(SHARED cons.cc cons_dev.cc)
mirast_sources(SHARED pcdisplay_subr.cc pcdisplay.cc vga.cc vga_subr.cc vga_pci.cc vga_isa.cc)
mirast_sources(SHARED wsfont.cc wsfont_bold16.cc)
