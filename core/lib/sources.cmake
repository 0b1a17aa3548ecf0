mirast_sources(SHARED string.cc)
mirast_sources(SHARED pattern_match.cc random.cc byte_scan.cc kern_assert.cc sha1.cc md5.cc md4.cc arc4.cc)
