// Include after hosted.h and before kernel headers that define names the host's headers make
// macros of: the error numbers of core/param.h (<cerrno>) and the signal-action field names
// of core/signal.h (<csignal>).
#pragma once

#include <cerrno>
#include <csignal>

#undef sa_handler
#undef sa_sigaction

// Drops the host's error-number macros and defines the kernel's numbers in their place.
#include "core/param.h"
