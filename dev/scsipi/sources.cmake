mirast_sources(SHARED scsipi_base.cc scsipi_error.cc scsipi_bustype.cc scsipi_cmds.cc scsipi_quirks.cc
    scsiconf.cc atapiconf.cc scsipi_ioctl.cc sd.cc sd_scsi.cc cd.cc cd_ioctl.cc cd_atapi.cc)
