mirast_sources(SHARED in_cksum.cc)
mirast_sources(SHARED ip_input_standin.cc if_arp_standin.cc)
