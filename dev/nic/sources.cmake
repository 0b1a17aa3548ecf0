mirast_sources(SHARED tl_standin.cc)
mirast_sources(SHARED if_wm.cc if_wm_data.cc if_wm_media.cc)
