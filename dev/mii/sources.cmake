mirast_sources(SHARED mii.cc mii_physubr.cc mii_bitbang.cc phy_by_id.cc phy_special.cc)
