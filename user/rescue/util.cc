// Helpers every tool of the rescue program uses.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "rescue.h"

const char* rescue_basename(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

int rescue_fail(const char* name, const char* what) {
    fprintf(stderr, "%s: %s: %s\n", name, what, strerror(errno));
    return 1;
}
