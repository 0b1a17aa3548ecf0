/*
 * Declares the calls on descriptors, processes and the file tree, and the option parser with the
 * variables it shares with its caller.
 */
#pragma once

#include "sys/types.h"

#define STDIN_FILENO 0
#define STDOUT_FILENO 1
#define STDERR_FILENO 2
/* R_OK, W_OK and X_OK are separate bits and can be combined; F_OK is zero and asks just whether
   the file exists. */
enum : int { F_OK = 0, X_OK = 1, W_OK = 2, R_OK = 4 };

ULIB_BEGIN
ssize_t read(int fd, void* buf, size_t n);
ssize_t write(int fd, const void* buf, size_t n);
ssize_t pread(int fd, void* buf, size_t n, off_t off);
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off);
int close(int fd);
off_t lseek(int fd, off_t off, int whence);
int dup(int fd);
int dup2(int from, int to);
int pipe(int fds[2]);
pid_t fork();
int execve(const char* path, char* const argv[], char* const envp[]);
int execv(const char* path, char* const argv[]);
int execvp(const char* file, char* const argv[]);
pid_t getpid();
pid_t getppid();
uid_t getuid();
uid_t geteuid();
gid_t getgid();
gid_t getegid();
pid_t getpgrp();
int setpgid(pid_t pid, pid_t pgid);
pid_t setsid();
int chdir(const char* path);
char* getcwd(char* buf, size_t size);
int unlink(const char* path);
int rmdir(const char* path);
int link(const char* from, const char* to);
int symlink(const char* target, const char* path);
ssize_t readlink(const char* path, char* buf, size_t size);
int access(const char* path, int mode);
int chown(const char* path, uid_t uid, gid_t gid);
int fsync(int fd);
int truncate(const char* path, off_t len);
int ftruncate(int fd, off_t len);
void sync();
int isatty(int fd);
unsigned sleep(unsigned seconds);
int brk(void* end);
/* Returns the break as it was before the change, so an increment of 0 reads it. Failure is the
   pointer value -1, not null. */
void* sbrk(intptr_t increment);
pid_t tcgetpgrp(int fd);
int tcsetpgrp(int fd, pid_t pgrp);

int getopt(int argc, char* const argv[], const char* optstring);
extern char* optarg;
/* To parse a second vector, set optind to its first word and optreset to nonzero; getopt clears
   optreset but leaves optind alone. */
extern int optind, opterr, optopt, optreset;
ULIB_END
