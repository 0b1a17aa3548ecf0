mirast_host_test(NAME radix_test SOURCES radix_test.cc LIBS kmem_page_source)
mirast_host_test(NAME if_media_test SOURCES if_media_test.cc LIBS kmem_page_source)
mirast_host_test(NAME bpf_filter_test SOURCES bpf_filter_test.cc)
target_compile_definitions(bpf_filter_test PRIVATE MIRAST_BPF_CORPUS="${CMAKE_CURRENT_LIST_DIR}/bpf_corpus.py")

# The network stack's tests run over net_support: the hosted world of net_fixture.h, whose
# allocation tracking wraps the pool, pool-cache and malloc entries at link time, and its
# signal record wraps proc_signal.
add_library(net_support STATIC ${CMAKE_CURRENT_LIST_DIR}/net_support.cc)
mirast_host_compile(net_support)
target_link_libraries(net_support PUBLIC host_support)
set(net_wrapped_entries
    _Z14pool_cache_getP10pool_cachei _Z14pool_cache_putP10pool_cachePv
    _Z8pool_getP4pooli _Z8pool_putP4poolPv
    _Z11kern_mallocj11malloc_typei _Z9kern_freePv11malloc_type
    _Z11uvm_km_freeP6vm_mapjj
    _Z11proc_signalP4procii)

function(net_host_test name)
    mirast_host_test(NAME ${name} SOURCES ${ARGN} LIBS net_support kmem_page_source)
    foreach(sym ${net_wrapped_entries})
        target_link_options(${name} PRIVATE -Wl,--wrap=${sym})
    endforeach()
endfunction()

net_host_test(uipc_mbuf_test uipc_mbuf_test.cc)
net_host_test(uipc_domain_test uipc_domain_test.cc)
net_host_test(uipc_sockbuf_test uipc_sockbuf_test.cc)
net_host_test(uipc_socket_test uipc_socket_test.cc)
net_host_test(uipc_sendrecv_test uipc_sendrecv_test.cc)
net_host_test(uipc_usrreq_test uipc_usrreq_test.cc)
net_host_test(uipc_syscalls_test uipc_syscalls_test.cc ../fs/vfs/vfs_fixture.cc)
net_host_test(uipc_rights_test uipc_rights_test.cc ../fs/vfs/vfs_fixture.cc)
net_host_test(sys_socket_test sys_socket_test.cc ../fs/vfs/vfs_fixture.cc)
net_host_test(uipc_loan_test uipc_loan_test.cc)
net_host_test(if_test if_test.cc if_fixture.cc)
net_host_test(if_ioctl_test if_ioctl_test.cc if_fixture.cc)
net_host_test(if_loop_test if_loop_test.cc if_fixture.cc)
net_host_test(route_test route_test.cc if_fixture.cc)
net_host_test(rtsock_test rtsock_test.cc if_fixture.cc)
# The fifo layer runs over this world too (its sockets and their leak tracking).
net_host_test(fifo_vnops_test ../fs/fifofs/fifo_vnops_test.cc)
net_host_test(bpf_test bpf_test.cc if_fixture.cc)
net_host_test(if_ieee80211subr_test if_ieee80211subr_test.cc ieee80211_fixture.cc if_fixture.cc)
net_host_test(if_ieee80211_crypto_test if_ieee80211_crypto_test.cc ieee80211_fixture.cc if_fixture.cc)
net_host_test(if_ieee80211_ioctl_test if_ieee80211_ioctl_test.cc ieee80211_fixture.cc if_fixture.cc)
