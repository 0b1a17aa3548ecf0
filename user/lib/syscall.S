// The system-call stubs. Every call goes through the indirect form: eax = 0 and the real
// number is the first argument word, so one stub serves all of them with the caller's own
// argument words on the stack. On failure the kernel sets the carry flag and leaves the
// error number in eax: the stub stores it in errno and returns -1.
//
//   int       ulib_syscall(int number, ...)      result in eax
//   long long ulib_syscall_q(int number, ...)    result in edx:eax (pipe, lseek)
//
// A call the kernel restarts runs the same int instruction again with eax still 0.
    .text
    .globl ulib_syscall
    .type ulib_syscall, @function
    .globl ulib_syscall_q
    .type ulib_syscall_q, @function
// One body serves both: a caller of ulib_syscall ignores edx.
ulib_syscall:
ulib_syscall_q:
    xorl %eax, %eax
    int $0x80
    jc 1f
    ret
1:  movl %eax, errno
    movl $-1, %eax
    movl $-1, %edx
    ret
    .size ulib_syscall, . - ulib_syscall
    .size ulib_syscall_q, . - ulib_syscall_q

    .section .note.GNU-stack, "", @progbits
