// execv and execvp: the current environment, and a search of PATH for a bare name.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int execv(const char* path, char* const argv[]) { return execve(path, argv, environ); }

int execvp(const char* file, char* const argv[]) {
    // A name with a slash is a path already and skips the search.
    if (strchr(file, '/') != nullptr) return execve(file, argv, environ);
    const char* path = getenv("PATH");
    if (path == nullptr) path = "/bin:/sbin";
    size_t flen = strlen(file);
    // Reported when no directory held the file.
    int saved = ENOENT;
    while (true) {
        const char* colon = strchr(path, ':');
        size_t dlen = colon != nullptr ? static_cast<size_t>(colon - path) : strlen(path);
        char buf[1024];
        if (dlen + flen + 2 <= sizeof(buf)) {
            // An empty PATH entry, as in "/bin::/sbin", means the current directory.
            if (dlen == 0) {
                buf[0] = '.';
                dlen = 1;
            } else {
                memcpy(buf, path, dlen);
            }
            buf[dlen] = '/';
            memcpy(buf + dlen + 1, file, flen + 1);
            execve(buf, argv, environ);
            // execve returns only on failure. A missing file is passed over, but an error such as
            // EACCES is kept, so later misses do not hide it.
            if (errno != ENOENT && errno != ENOTDIR) saved = errno;
        }
        if (colon == nullptr) break;
        path = colon + 1;
    }
    errno = saved;
    return -1;
}
