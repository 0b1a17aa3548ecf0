mirast_sources(SHARED in_cksum.cc in.cc in_pcb.cc in_proto.cc ip_input.cc ip_options.cc ip_output.cc
    tcp_input.cc tcp_output.cc tcp_subr.cc tcp_syncache.cc tcp_timer.cc tcp_usrreq.cc)
mirast_sources(SHARED if_arp_standin.cc igmp_standin.cc ip_icmp_standin.cc)
