mirast_sources(SHARED uvm_page.cc uvm_pglist.cc uvm_map.cc uvm_km.cc uvm_aobj.cc uvm_pager.cc uvm_init.cc uvm_glue.cc
    uvm_amap.cc uvm_anon.cc uvm_fault.cc uvm_vmspace.cc
    uvm_map_ops.cc uvm_loan.cc uvm_mmap.cc uvm_mmap_dev.cc uvm_vnode.cc uvm_ubc.cc uvm_device.cc)
mirast_sources(SHARED uvm_meter.cc uvm_pdaemon.cc uvm_wait.cc uvm_swap.cc uvm_swapctl.cc)
