mirast_sources(SHARED radix.cc if_media.cc)
mirast_sources(SHARED uipc_mbuf.cc uipc_domain.cc)
mirast_sources(SHARED uipc_socket.cc uipc_sockbuf.cc uipc_sendrecv.cc uipc_loan.cc uipc_usrreq.cc uipc_syscalls.cc)
