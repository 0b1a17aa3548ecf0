// The hosted user library as the tests see it: its routines under their ulib_ names (the
// hosted build renames every name it defines) and the fake system calls under them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

struct ulib_dirent {                       // the library's struct dirent
    uint32_t d_fileno;
    uint16_t d_reclen;
    uint8_t d_type;
    uint8_t d_namlen;
    char d_name[256];
};

struct ulib_FILE;

extern "C" {
extern int ulib_errno;
extern char* ulib_optarg;
extern int ulib_optind, ulib_opterr, ulib_optopt, ulib_optreset;
extern ulib_FILE* ulib_stdout;
extern ulib_FILE* ulib_stderr;

int ulib_snprintf(char* buf, size_t size, const char* fmt, ...);
int ulib_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap);
int ulib_fprintf(ulib_FILE* f, const char* fmt, ...);
int ulib_fputs(const char* s, ulib_FILE* f);
int ulib_fflush(ulib_FILE* f);
int ulib_setvbuf(ulib_FILE* f, char* buf, int mode, size_t size);
ulib_FILE* ulib_fdopen(int fd, const char* mode);
int ulib_fgetc(ulib_FILE* f);
char* ulib_fgets(char* s, int n, ulib_FILE* f);
int ulib_ungetc(int c, ulib_FILE* f);
int ulib_fclose(ulib_FILE* f);

void* ulib_memcpy(void* d, const void* s, size_t n);
void* ulib_memmove(void* d, const void* s, size_t n);
void* ulib_memset(void* d, int c, size_t n);
int ulib_memcmp(const void* a, const void* b, size_t n);
size_t ulib_strlen(const char* s);
int ulib_strcmp(const char* a, const char* b);
int ulib_strncmp(const char* a, const char* b, size_t n);
size_t ulib_strlcpy(char* d, const char* s, size_t n);
size_t ulib_strlcat(char* d, const char* s, size_t n);
char* ulib_strchr(const char* s, int c);
char* ulib_strrchr(const char* s, int c);
char* ulib_strstr(const char* h, const char* n);
char* ulib_strtok_r(char* s, const char* d, char** save);
char* ulib_strsep(char** sp, const char* d);
long ulib_strtol(const char* s, char** end, int base);
unsigned long ulib_strtoul(const char* s, char** end, int base);
long long ulib_strtoll(const char* s, char** end, int base);

void* ulib_malloc(size_t n);
void* ulib_calloc(size_t n, size_t size);
void* ulib_realloc(void* p, size_t n);
void ulib_free(void* p);

int ulib_getopt(int argc, char* const argv[], const char* optstring);
bool ulib_dirent_next(const char* buf, int len, int* pos, ulib_dirent* out);
}

// The fake kernel under the hosted library.
struct ulib_fake_kernel {
    std::string written[8];                // bytes written to descriptors 0..7
    int writes[8];                         // write calls per descriptor
    std::string input;                     // what reads of descriptor 0 return, in order
    size_t input_pos;
    size_t read_chunk;                     // largest read answered (0: all that is asked)
    size_t heap_used;                      // bytes handed out by the fake sbrk
};
extern ulib_fake_kernel ulib_fake;
void ulib_fake_reset();
