mirast_sources(SHARED clist.cc tty_ldisc.cc tty_input.cc tty_output.cc tty_io.cc tty_ioctl.cc
    tty_printer.cc pty.cc tty_ctty.cc)
