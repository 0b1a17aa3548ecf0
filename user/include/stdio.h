// Buffered streams and the printf family (no floating-point conversions).
#pragma once

#include <stdarg.h>

#include "sys/types.h"

#define EOF (-1)
#define BUFSIZ 1024
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2

// A stream: one descriptor, one buffer used for either reading or writing at a time.
struct FILE {
    int fd;
    int flags;                             // FILE_* below
    unsigned char* buf;                    // BUFSIZ bytes, or the one-byte fallback
    int size;                              // buffer capacity
    int pos;                               // next byte to read or write
    int len;                               // bytes held (reading)
    int unget;                             // a pushed-back byte, or EOF
};
enum : int {
    FILE_READ = 0x1, FILE_WRITE = 0x2, FILE_LINEBUF = 0x4, FILE_UNBUF = 0x8, FILE_EOF = 0x10,
    FILE_ERR = 0x20, FILE_OWNBUF = 0x40, FILE_WRITING = 0x80, FILE_INUSE = 0x100,
};
typedef struct FILE FILE;

ULIB_BEGIN
extern FILE* stdin;
extern FILE* stdout;
extern FILE* stderr;

int printf(const char* fmt, ...) __attribute__((format(__printf__, 1, 2)));
int fprintf(FILE* f, const char* fmt, ...) __attribute__((format(__printf__, 2, 3)));
int dprintf(int fd, const char* fmt, ...) __attribute__((format(__printf__, 2, 3)));
int sprintf(char* buf, const char* fmt, ...) __attribute__((format(__printf__, 2, 3)));
int snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(__printf__, 3, 4)));
int vprintf(const char* fmt, va_list ap);
int vfprintf(FILE* f, const char* fmt, va_list ap);
int vdprintf(int fd, const char* fmt, va_list ap);
int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap);
// The formatting engine: calls out(arg, bytes, count) for each piece; returns the total.
int vformat(void (*out)(void* arg, const char* s, size_t n), void* arg, const char* fmt,
            va_list ap);

FILE* fopen(const char* path, const char* mode);
FILE* fdopen(int fd, const char* mode);
int fclose(FILE* f);
int fflush(FILE* f);
size_t fread(void* p, size_t size, size_t n, FILE* f);
size_t fwrite(const void* p, size_t size, size_t n, FILE* f);
int fgetc(FILE* f);
int getc(FILE* f);
int getchar();
int ungetc(int c, FILE* f);
char* fgets(char* s, int n, FILE* f);
int fputc(int c, FILE* f);
int putc(int c, FILE* f);
int putchar(int c);
int fputs(const char* s, FILE* f);
int puts(const char* s);
int feof(FILE* f);
int ferror(FILE* f);
void clearerr(FILE* f);
int fileno(FILE* f);
int setvbuf(FILE* f, char* buf, int mode, size_t size);
int fseek(FILE* f, long off, int whence);
int rename(const char* from, const char* to);
// The older rename: when from and to are two names of one file, from is removed.
int historic_rename(const char* from, const char* to);
int remove(const char* path);
void perror(const char* what);
ULIB_END

#define _IOFBF 0
#define _IOLBF 1
#define _IONBF 2
