// Include after hosted.h and before kernel headers that define names the host's headers make
// macros of: the error numbers of core/param.h (<cerrno>) and the signal-action field names
// of core/signal.h (<csignal>).
#pragma once

#include <cerrno>
#include <csignal>

#undef sa_handler
#undef sa_sigaction

#undef EPERM
#undef ENOENT
#undef ESRCH
#undef EINTR
#undef EIO
#undef ENXIO
#undef E2BIG
#undef ENOEXEC
#undef EBADF
#undef ECHILD
#undef ENOMEM
#undef EACCES
#undef EFAULT
#undef EBUSY
#undef ENODEV
#undef ENOTDIR
#undef EINVAL
#undef ENFILE
#undef EMFILE
#undef ENOTTY
#undef ETXTBSY
#undef EPIPE
#undef EAGAIN
#undef EOPNOTSUPP
#undef ETIMEDOUT
#undef ENAMETOOLONG
#undef ENOSYS
#undef ERESTART
