mirast_host_test(NAME in_cksum_test SOURCES in_cksum_test.cc)

# The IP tests run over the network world of tests/host/net (net_support, whose wrapped
# allocation entries are listed there, so they are added once that list has been read), with
# ICMP errors recorded by the fixture.
function(inet_wrap name)
    foreach(sym ${net_wrapped_entries})
        target_link_options(${name} PRIVATE -Wl,--wrap=${sym})
    endforeach()
endfunction()
function(inet_host_test name)
    mirast_host_test(NAME ${name} SOURCES ${ARGN} inet_fixture.cc ../net/if_fixture.cc
                     LIBS net_support kmem_page_source)
    target_link_options(${name} PRIVATE -Wl,--wrap=_Z10icmp_errorP4mbufiijP5ifnet)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL inet_wrap ${name})")
endfunction()
# The same over the real ICMP error routine: its messages reach the interfaces.
function(inet_host_test_real_icmp name)
    mirast_host_test(NAME ${name} SOURCES ${ARGN} inet_fixture.cc ../net/if_fixture.cc
                     LIBS net_support kmem_page_source)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL inet_wrap ${name})")
endfunction()
inet_host_test(in_test in_test.cc)
inet_host_test(in_pcb_test in_pcb_test.cc)
inet_host_test(ip_input_test ip_input_test.cc)
inet_host_test(ip_options_test ip_options_test.cc)
inet_host_test(ip_output_test ip_output_test.cc)
inet_host_test_real_icmp(ip_icmp_test ip_icmp_test.cc)
inet_host_test(udp_usrreq_test udp_usrreq_test.cc)
inet_host_test(raw_ip_test raw_ip_test.cc)
inet_host_test(igmp_test igmp_test.cc)
inet_host_test(ip_encap_test ip_encap_test.cc)
inet_host_test(if_ethersubr_test ../net/if_ethersubr_test.cc ether_fixture.cc)
inet_host_test(if_arp_test if_arp_test.cc ether_fixture.cc)
# The host's side of the peer tests, built against the host's own headers only.
add_library(inet_peer_host STATIC ${CMAKE_CURRENT_LIST_DIR}/peer_host.cc)
target_compile_options(inet_peer_host PRIVATE ${MIRAST_HOSTED_TEST_FLAGS})
inet_host_test_real_icmp(inet_peer_test inet_peer_test.cc ether_fixture.cc)
target_link_libraries(inet_peer_test PRIVATE inet_peer_host)
inet_host_test(tcp_input_test tcp_input_test.cc tcp_fixture.cc)
inet_host_test(tcp_output_test tcp_output_test.cc tcp_fixture.cc)
inet_host_test(tcp_timer_test tcp_timer_test.cc tcp_fixture.cc)
inet_host_test(tcp_syncache_test tcp_syncache_test.cc tcp_fixture.cc)
inet_host_test(tcp_usrreq_test tcp_usrreq_test.cc tcp_fixture.cc)
inet_host_test(tcp_subr_test tcp_subr_test.cc tcp_fixture.cc)

# The hosted TCP benchmark (bench/tcp_bench_host.cc): built with the TCP tests, not a test;
# run build/tests/host/tcp_bench by hand.
add_executable(tcp_bench ${CMAKE_SOURCE_DIR}/bench/tcp_bench_host.cc ${CMAKE_CURRENT_LIST_DIR}/tcp_fixture.cc
               ${CMAKE_CURRENT_LIST_DIR}/inet_fixture.cc ${CMAKE_CURRENT_LIST_DIR}/../net/if_fixture.cc)
mirast_host_compile(tcp_bench)
target_link_libraries(tcp_bench PRIVATE host_test_main net_support kmem_page_source
    "$<LINK_GROUP:RESCAN,kernel_hosted,host_support>" GTest::gtest GTest::gmock)
target_link_options(tcp_bench PRIVATE -Wl,--wrap=_Z10icmp_errorP4mbufiijP5ifnet)
cmake_language(EVAL CODE "cmake_language(DEFER CALL inet_wrap tcp_bench)")
inet_host_test(if_fddisubr_test ../net/if_fddisubr_test.cc)
inet_host_test(if_tokensubr_test ../net/if_tokensubr_test.cc)
# Hosted TCP against the host's TCP in the namespace (tcp_peer_host.py is the host's side).
inet_host_test_real_icmp(tcp_peer_test tcp_peer_test.cc ether_fixture.cc)
target_link_libraries(tcp_peer_test PRIVATE inet_peer_host)
target_compile_definitions(tcp_peer_test PRIVATE MIRAST_TCP_PEER_HOST="${CMAKE_CURRENT_LIST_DIR}/tcp_peer_host.py")
# Hostile packets on every receive path, by seeded mutation, and the packets it found.
inet_host_test_real_icmp(input_fuzz_test input_fuzz_test.cc ether_fixture.cc tcp_fixture.cc)
