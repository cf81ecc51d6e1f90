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
