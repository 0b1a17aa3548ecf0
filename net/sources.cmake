mirast_sources(SHARED uipc_mbuf.cc uipc_domain.cc)
