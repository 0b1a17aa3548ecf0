mirast_sources(SHARED radix.cc if_media.cc)
