mirast_sources(SHARED radix.cc if_media.cc)
mirast_sources(SHARED uipc_mbuf.cc uipc_domain.cc)
mirast_sources(SHARED uipc_socket.cc uipc_sockbuf.cc uipc_sendrecv.cc uipc_loan.cc uipc_usrreq.cc uipc_rights.cc uipc_syscalls.cc sys_socket.cc socket_owner.cc)
mirast_sources(SHARED if.cc if_ethersubr.cc if_fddisubr.cc if_llcsubr.cc if_tokensubr.cc if_ioctl.cc if_loop.cc bpf.cc bpf_filter.cc route.cc route_timer.cc rtsock.cc raw_usrreq.cc)
