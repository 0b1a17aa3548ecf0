// The environment: getenv, setenv, unsetenv over environ. A changed environment is a
// malloc'd copy of the vector; the strings of the original one are never freed.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {
char** env_owned;                          // the vector setenv allocated last, if any

int env_find(const char* name, size_t len) {
    if (environ == nullptr) return -1;
    for (int i = 0; environ[i] != nullptr; ++i)
        if (strncmp(environ[i], name, len) == 0 && environ[i][len] == '=') return i;
    return -1;
}

int env_count() {
    int n = 0;
    while (environ != nullptr && environ[n] != nullptr) ++n;
    return n;
}
}  // namespace

char* getenv(const char* name) {
    int i = env_find(name, strlen(name));
    return i < 0 ? nullptr : environ[i] + strlen(name) + 1;
}

int setenv(const char* name, const char* value, int overwrite) {
    size_t len = strlen(name);
    if (len == 0 || strchr(name, '=') != nullptr) {
        errno = EINVAL;
        return -1;
    }
    int i = env_find(name, len);
    if (i >= 0 && !overwrite) return 0;
    size_t vlen = strlen(value);
    auto* s = static_cast<char*>(malloc(len + vlen + 2));
    if (s == nullptr) return -1;
    memcpy(s, name, len);
    s[len] = '=';
    memcpy(s + len + 1, value, vlen + 1);
    if (i >= 0) {
        environ[i] = s;
        return 0;
    }
    int n = env_count();
    auto** v = static_cast<char**>(malloc(sizeof(char*) * static_cast<size_t>(n + 2)));
    if (v == nullptr) {
        free(s);
        return -1;
    }
    for (int k = 0; k < n; ++k) v[k] = environ[k];
    v[n] = s;
    v[n + 1] = nullptr;
    // Free only a vector of our own that is still in use (a program may have replaced it).
    if (env_owned != nullptr && env_owned == environ) free(environ);
    environ = v;
    env_owned = v;
    return 0;
}

int unsetenv(const char* name) {
    size_t len = strlen(name);
    int i;
    while ((i = env_find(name, len)) >= 0)
        for (; environ[i] != nullptr; ++i) environ[i] = environ[i + 1];
    return 0;
}
