mirast_sources(SHARED uvm_page.cc uvm_pglist.cc uvm_map.cc uvm_km.cc uvm_aobj.cc uvm_pager.cc uvm_init.cc uvm_glue.cc)
mirast_sources(SHARED uvm_standin.cc)
