// Names the kernel shares with the host C library.
//
// Types and records count too (dev_t, struct timeval, ...): add a name here as soon as a
// kernel header defines something the host's headers also define.
//
// The kernel defines its own printf, memcpy, malloc and so on. When kernel code is compiled
// hosted for the unit tests (MIRAST_HOSTED), these would collide with the host library that
// GoogleTest uses, so every kernel header that declares one of them includes this file first
// and the kernel's definitions get a kern_ prefix. Hosted test files must include every host
// header (gtest, <cstdio>, ...) before any kernel header.
#pragma once

#ifdef MIRAST_HOSTED
// Types and records.
#define dev_t kern_dev_t
#define off_t kern_off_t
#define pid_t kern_pid_t
#define uid_t kern_uid_t
#define gid_t kern_gid_t
#define mode_t kern_mode_t
#define ino_t kern_ino_t
#define nlink_t kern_nlink_t
#define time_t kern_time_t
#define ssize_t kern_ssize_t
#define daddr_t kern_daddr_t
#define caddr_t kern_caddr_t
#define suseconds_t kern_suseconds_t
#define clock_t kern_clock_t
#define timeval kern_timeval
#define timespec kern_timespec
#define timezone kern_timezone
#define itimerval kern_itimerval
#define rusage kern_rusage
#define rlimit kern_rlimit
#define iovec kern_iovec
#define uio kern_uio
#define stat kern_stat
#define tm kern_tm
#define sigset_t kern_sigset_t
#define sigaction kern_sigaction
#define sigcontext kern_sigcontext
#define sockaddr kern_sockaddr
#define dirent kern_dirent
#define statfs kern_statfs
#define fsid_t kern_fsid_t
#define flock kern_flock
#define lockf kern_lockf
#define termios kern_termios
#define winsize kern_winsize
// Constants the host defines as enumerators.
#undef SS_ONSTACK
#undef SS_DISABLE
#define SS_ONSTACK kern_SS_ONSTACK
#define SS_DISABLE kern_SS_DISABLE
// Functions.
#define printf kern_printf
#define vprintf kern_vprintf
#define sprintf kern_sprintf
#define vsprintf kern_vsprintf
#define snprintf kern_snprintf
#define vsnprintf kern_vsnprintf
#define memcpy kern_memcpy
#define memmove kern_memmove
#define memset kern_memset
#define memcmp kern_memcmp
#define memchr kern_memchr
#define strlen kern_strlen
#define strnlen kern_strnlen
#define strcmp kern_strcmp
#define strncmp kern_strncmp
#define strcpy kern_strcpy
#define strncpy kern_strncpy
#define strlcpy kern_strlcpy
#define strlcat kern_strlcat
#define strcat kern_strcat
#define strchr kern_strchr
#define strrchr kern_strrchr
#define strtoul kern_strtoul
#define bcopy kern_bcopy
#define bzero kern_bzero
#define bcmp kern_bcmp
#define ffs kern_ffs
#define random kern_random
#define srandom kern_srandom
#define qsort kern_qsort
#define log kern_log
#define vlog kern_vlog
#define malloc kern_malloc
#define free kern_free
#define realloc kern_realloc
#define getc kern_getc
#define putc kern_putc
#endif
