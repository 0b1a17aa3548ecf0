// errno and the messages of the error numbers.
#include <errno.h>
#include <stdio.h>
#include <string.h>

// One plain variable for the whole program, not one per thread. Copy it before making another call
// that may fail, as execvp does.
int errno;

namespace {
struct error_text {
    int number;
    const char* text;
};
// Looked up by number, so the order of entries is free and gaps do no harm; a new error number
// needs just a new pair here. Zero has no entry.
constexpr error_text error_texts[] = {
    {EPERM, "Operation not permitted"}, {ENOENT, "No such file or directory"},
    {ESRCH, "No such process"}, {EINTR, "Interrupted system call"}, {EIO, "Input/output error"},
    {ENXIO, "Device not configured"}, {E2BIG, "Argument list too long"},
    {ENOEXEC, "Exec format error"}, {EBADF, "Bad file descriptor"}, {ECHILD, "No child processes"},
    {EDEADLK, "Resource deadlock avoided"}, {ENOMEM, "Cannot allocate memory"},
    {EACCES, "Permission denied"}, {EFAULT, "Bad address"}, {EBUSY, "Device busy"},
    {EEXIST, "File exists"}, {ENODEV, "Operation not supported by device"},
    {ENOTDIR, "Not a directory"}, {EISDIR, "Is a directory"}, {EINVAL, "Invalid argument"},
    {ENFILE, "Too many open files in system"}, {EMFILE, "Too many open files"},
    {ENOTTY, "Inappropriate ioctl for device"}, {ETXTBSY, "Text file busy"},
    {EFBIG, "File too large"}, {ENOSPC, "No space left on device"}, {ESPIPE, "Illegal seek"},
    {EROFS, "Read-only file system"}, {EPIPE, "Broken pipe"}, {EDOM, "Numerical argument out of domain"},
    {ERANGE, "Result too large"}, {EAGAIN, "Resource temporarily unavailable"},
    {EINPROGRESS, "Operation now in progress"}, {EALREADY, "Operation already in progress"},
    {ENOTSOCK, "Socket operation on non-socket"}, {EDESTADDRREQ, "Destination address required"},
    {EMSGSIZE, "Message too long"}, {EPROTOTYPE, "Protocol wrong type for socket"},
    {ENOPROTOOPT, "Protocol not available"}, {EPROTONOSUPPORT, "Protocol not supported"},
    {EOPNOTSUPP, "Operation not supported"},
    {EAFNOSUPPORT, "Address family not supported by protocol family"},
    {EADDRINUSE, "Address already in use"}, {ENETUNREACH, "Network is unreachable"},
    {ECONNABORTED, "Software caused connection abort"}, {ECONNRESET, "Connection reset by peer"},
    {ENOBUFS, "No buffer space available"}, {EISCONN, "Socket is already connected"},
    {ENOTCONN, "Socket is not connected"}, {ETIMEDOUT, "Operation timed out"},
    {ECONNREFUSED, "Connection refused"}, {ELOOP, "Too many levels of symbolic links"},
    {ENAMETOOLONG, "File name too long"}, {EHOSTUNREACH, "No route to host"},
    {EDQUOT, "Disc quota exceeded"}, {ENOLCK, "No locks available"},
    {ENOSYS, "Function not implemented"}, {EFTYPE, "Inappropriate file type or format"},
    {EOVERFLOW, "Value too large to be stored in data type"},
};
// Large enough for the longest case: 15 characters of text, 11 for -2147483648 and the ending zero
// make 27.
char unknown_error[32];
}

// A known number gives a constant string; any other is formatted into the one shared buffer, so a
// later unknown number changes text returned earlier. The caller must not free either. strerror(0)
// gives "Unknown error: 0".
const char* strerror(int error) {
    for (const error_text& e : error_texts)
        if (e.number == error) return e.text;
    snprintf(unknown_error, sizeof(unknown_error), "Unknown error: %d", error);
    return unknown_error;
}

void perror(const char* what) {
    // The text is fetched before anything is printed, because writing to the stream may itself
    // change errno. With ENOENT, perror("cat") prints "cat: No such file or directory"; a null or
    // empty argument drops the prefix and its colon.
    const char* text = strerror(errno);
    if (what != nullptr && *what != '\0') fprintf(stderr, "%s: %s\n", what, text);
    else fprintf(stderr, "%s\n", text);
}
