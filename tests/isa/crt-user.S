// Start for the corpus as a user program under qemu-mipsel-static: raw o32
// system calls (v0 = number, arguments in a0-a2), no C library.
        .set noreorder

        .text
        .globl _start
        .type _start, @function
_start:
        li      $t0, -8
        and     $sp, $sp, $t0
        addiu   $sp, $sp, -16
        jal     main
        nop
        move    $a0, $v0
        li      $v0, 4001       // exit
        syscall
        .size _start, . - _start

        .globl out_write
        .type out_write, @function
out_write:
        move    $a2, $a1
        move    $a1, $a0
        li      $a0, 1
        li      $v0, 4004       // write to standard output
        syscall
        jr      $ra
        nop
        .size out_write, . - out_write

        .globl side_count
        .type side_count, @function
side_count:
        jr      $ra
        move    $v0, $zero
        .size side_count, . - side_count

// count_traps: SIGTRAP (5) handler through rt_sigaction (4194), with
// SA_SIGINFO | SA_NODEFER so that the handler sees the context and the
// next trap is delivered too.
        .globl count_traps
        .type count_traps, @function
count_traps:
        li      $a0, 5
        la      $a1, trap_action
        move    $a2, $zero
        li      $a3, 16         // size of the signal mask
        li      $v0, 4194
        syscall
        jr      $ra
        nop
        .size count_traps, . - count_traps

// The handler resumes after the trap: the saved PC is the low word at
// offset 32 of the user context (flags, link, stack, padding, then the
// saved registers: mask, status, pc).
trap_handler:
        lw      $t0, 32($a2)
        addiu   $t0, $t0, 4
        sw      $t0, 32($a2)
        la      $t0, traps_taken
        lw      $t1, 0($t0)
        addiu   $t1, $t1, 1
        jr      $ra
        sw      $t1, 0($t0)

        .data
        .align 2
trap_action:
        .word   0x40000008, trap_handler, 0, 0, 0, 0
