# The MII layer's tests run over the PHY and bus models of phy_model.h, with delay and the
# interface message wrapped so that busy waits are counted and messages seen. NIC tests that
# reach PHYs reuse mii_support and these wrapped entries.
add_library(mii_support STATIC ${CMAKE_CURRENT_LIST_DIR}/phy_model.cc)
mirast_host_compile(mii_support)
target_link_libraries(mii_support PUBLIC host_support)
set(mii_wrapped_entries _Z5delayj _Z8rt_ifmsgP5ifnet CACHE INTERNAL "")

function(mii_host_test name)
    mirast_host_test(NAME ${name} SOURCES ${ARGN} LIBS mii_support kmem_page_source)
    foreach(sym ${mii_wrapped_entries})
        target_link_options(${name} PRIVATE -Wl,--wrap=${sym})
    endforeach()
endfunction()

mii_host_test(mii_test mii_test.cc mii_fixture.cc)
mii_host_test(mii_physubr_test mii_physubr_test.cc mii_fixture.cc)
mii_host_test(mii_bitbang_test mii_bitbang_test.cc)
mii_host_test(phy_by_id_test phy_by_id_test.cc mii_fixture.cc)
mii_host_test(phy_special_test phy_special_test.cc mii_fixture.cc)
