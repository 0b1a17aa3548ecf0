# The Mylex memory-mailbox RAID controllers (mly): transport, SCSI channels, monitoring and
# the control device.
mirast_sources(SHARED mly.cc mly_attach.cc mly_scsi.cc mly_event.cc)
