mirast_sources(SHARED tty_standin.cc)
