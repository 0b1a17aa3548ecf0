mirast_sources(SHARED clist.cc tty_ldisc.cc tty_input.cc tty_output.cc tty_io.cc tty_ioctl.cc
    tty_kernel.cc tty_pgrp.cc tty_devsw.cc pty.cc pty_node.cc tty_ctty.cc)
