/*
 * The context switch, its idle loop, switch_exit and the first code of a forked process.
 *
 * context_switch(old) runs at the clock level with old already on a run queue or asleep
 * (or null). It saves the callee-saved registers and the priority mask on old's stack (the
 * switch frame), picks the first process of the best non-empty run queue with interrupts
 * disabled, idles with them enabled while every queue is empty, and resumes the chosen
 * process from its own switch frame. Only esp and ebp go into the pcb; the FPU is never
 * touched (lazy switching).
 */
#include "arch/i386/assym.h"

#define TSS_BUSY_BIT    0x200                   /* in the descriptor's high word */

#include "arch/i386/frame.inc"

        /*
         * Loads the task register from the process in `p` (a register) when it has a task
         * segment of its own; the descriptor's busy bit is cleared first, or ltr would fault.
         * `gdt` always holds the base last loaded into the GDT register. Uses eax and edx.
         */
        .macro  LOAD_TASK_REGISTER p
        movl    P_MD_TSS_SEL(\p), %edx
        testl   %edx, %edx
        jz      .Lno_task\@
        movl    gdt, %eax                       /* GDT base */
        andl    $0xfff8, %edx
        andl    $~TSS_BUSY_BIT, 4(%eax,%edx)
        ltr     %dx
.Lno_task\@:
        .endm

        .text

/* proc* context_switch(proc* old) */
        .globl  context_switch
        .type   context_switch, @function
        .p2align 4
context_switch:
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        pushl   cpl
        movl    20(%esp), %esi                  /* old */

        /* No current process; nothing masked: pending interrupts run now. */
        movl    $0, curproc
        movl    $0, cpl
        cmpl    $0, pending_interrupts
        je      switch_search
        call    spl_lower_run_pending

switch_search:
        cli
        movl    run_queue_mask, %ecx
        testl   %ecx, %ecx
        jnz     switch_pick

        /* Idle: wait for an interrupt to make something runnable. The last look at the
         * mask is taken with interrupts off and sti's one-instruction delay covers the hlt,
         * so a wakeup from an interrupt cannot slip in between and be slept through. */
idle_loop:
        sti
        call    idle_zero_pages
        cli
        movl    run_queue_mask, %ecx
        testl   %ecx, %ecx
        jnz     switch_pick
        incl    idle_halts
        sti
        hlt
        cli
        movl    run_queue_mask, %ecx
        testl   %ecx, %ecx
        jz      idle_loop

switch_pick:
        bsfl    %ecx, %ebx                      /* best queue */
        leal    run_queues(,%ebx,8), %eax       /* its head */
        movl    (%eax), %edi                    /* first process */
        movl    P_FORW(%edi), %edx
        movl    %edx, (%eax)
        movl    %eax, P_BACK(%edx)
        cmpl    %edx, %eax
        jne     2f
        btrl    %ebx, %ecx                      /* the queue is now empty */
        movl    %ecx, run_queue_mask
2:      movl    $0, resched_wanted
        movl    $0, P_BACK(%edi)
        movb    $SONPROC, P_STAT(%edi)
        movl    %edi, curproc
        sti

        cmpl    %edi, %esi
        je      switch_return                   /* the same process: nothing to reload */

        testl   %esi, %esi
        jz      3f
        movl    P_ADDR(%esi), %ebx
        movl    %esp, PCB_ESP(%ebx)
        movl    %ebp, PCB_EBP(%ebx)
3:
        movl    P_ADDR(%edi), %ebx              /* new pcb */
        cli
        movl    PCB_ESP(%ebx), %esp
        movl    PCB_EBP(%ebx), %ebp
        pushl   %edi
        call    _Z13pmap_activateP4proc
        addl    $4, %esp

        /* The new process's task register. */
        LOAD_TASK_REGISTER %edi
        movl    PCB_CR0(%ebx), %eax
        movl    %cr0, %edx
        cmpl    %eax, %edx
        je      4f                              /* writing CR0 serialises: only on a change */
        movl    %eax, %cr0
4:      movl    %ebx, current_pcb
        sti

switch_return:
        popl    %ecx
        movl    %ecx, cpl
        movl    %edi, %eax
        popl    %edi
        popl    %esi
        popl    %ebx
        ret
        .size   context_switch, . - context_switch

/* void switch_exit(proc* p): leaves the dead process's stack for good. */
        .globl  switch_exit
        .type   switch_exit, @function
switch_exit:
        movl    4(%esp), %edi                   /* p */
        movl    $proc0, %esi
        movl    P_ADDR(%esi), %ebx              /* process 0's pcb */
        cli
        movl    PCB_ESP(%ebx), %esp
        movl    PCB_EBP(%ebx), %ebp
        movl    PCB_CR3(%ebx), %eax             /* its CR3 */
        movl    %eax, %cr3
        LOAD_TASK_REGISTER %esi
        xorl    %eax, %eax
        movw    %ax, %fs
        movw    %ax, %gs
        movl    PCB_CR0(%ebx), %eax
        movl    %eax, %cr0
        movl    %ebx, current_pcb
        sti
        pushl   %edi
        call    _Z18process_exit_queueP4proc
        addl    $4, %esp
        /* Continue the switch with process 0 as the old process: its saved switch frame is
         * where esp is now. */
        movl    $proc0, %esi
        movl    $0, curproc
        movl    $0, cpl
        call    spl_lower_run_pending
        jmp     switch_search
        .size   switch_exit, . - switch_exit

/* void save_context(pcb*): records esp and ebp for a copy of the running process. */
        .globl  save_context
        .type   save_context, @function
save_context:
        movl    4(%esp), %eax
        movl    %esp, PCB_ESP(%eax)
        movl    %ebp, PCB_EBP(%eax)
        ret
        .size   save_context, . - save_context

/*
 * A forked process starts here from its switch frame (mask 0): esi is the function, ebx
 * its argument. Its run time starts now (no sched_switch returns into a new process). When
 * the function returns, the process leaves for user mode through its trap frame.
 */
        .globl  fork_trampoline
        .type   fork_trampoline, @function
fork_trampoline:
        call    fork_child_start
        pushl   %ebx
        call    *%esi
        addl    $4, %esp
        FRAME_EXIT                              /* with trap number and error code */
        .size   fork_trampoline, . - fork_trampoline

        .section .note.GNU-stack, "", @progbits
