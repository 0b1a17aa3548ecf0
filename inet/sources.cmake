mirast_sources(SHARED if_arp.cc in_cksum.cc in.cc in_pcb.cc in_proto.cc ip_icmp.cc ip_input.cc ip_options.cc
               ip_output.cc raw_ip.cc udp_usrreq.cc)
mirast_sources(SHARED tcp_input.cc tcp_output.cc tcp_subr.cc tcp_syncache.cc tcp_timer.cc tcp_usrreq.cc)
mirast_sources(SHARED igmp.cc ip_encap.cc)
