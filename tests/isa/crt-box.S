// Bare-metal start for the corpus on the box: entered as the firmware
// enters the kernel (a0 = firmware handle, a2 = its call entry), in kernel
// mode at 0x80001000. Prints through UART0 by polling and ends with the
// firmware's exit call carrying main's return value.
        .set noreorder
        .set noat

        .section .text.start, "ax"
        .globl _start
        .type _start, @function
_start:
        la      $t0, fw_handle
        sw      $a0, 0($t0)
        sw      $a2, 4($t0)
        la      $sp, stack_top
        la      $t0, __bss_start
        la      $t1, __bss_end
1:      beq     $t0, $t1, 2f
        nop
        sw      $zero, 0($t0)
        b       1b
        addiu   $t0, $t0, 4
        // Unexpected exceptions (refill and general vectors) report and
        // end the run rather than run on through whatever lies there.
2:      la      $t1, fault_stub
        lw      $t2, 0($t1)
        lw      $t3, 4($t1)
        li      $t0, 0x80000000
        sw      $t2, 0($t0)
        sw      $t3, 4($t0)
        sw      $t2, 0x180($t0)
        sw      $t3, 0x184($t0)
        // Put them in force: the firmware hands over with its boot-time
        // vectors (Status.BEV) selected.
        mfc0    $t0, $12
        li      $t1, ~0x00400000
        and     $t0, $t0, $t1
        mtc0    $t0, $12
        jal     main
        nop
box_exit:
        // Exit call: a block of 64-bit fields, +0 function (1 = exit),
        // +32 size of the parameters, +40 the status.
        la      $a1, fw_block
        li      $t0, 1
        sw      $t0, 0($a1)
        li      $t0, 8
        sw      $t0, 32($a1)
        sw      $v0, 40($a1)
        sra     $t0, $v0, 31
        sw      $t0, 44($a1)
        la      $t0, fw_handle
        lw      $a0, 0($t0)
        lw      $t9, 4($t0)
        beqz    $t9, 3f
        nop
        jalr    $t9
        nop
        // Without firmware: the low-power halt request powers the box off.
3:      li      $t0, 0xB0408000
        li      $t1, 0x1A
        sw      $t1, 4($t0)
        li      $t1, 0x1B
        sw      $t1, 4($t0)
4:      b       4b
        nop
        .size _start, . - _start

fault_stub:
        j       box_fault
        nop

box_fault:
        // A trap (exception 13) resumes after the trap once counting is on.
        mfc0    $k0, $13
        li      $k1, 13 << 2
        andi    $k0, $k0, 0x7c
        bne     $k0, $k1, 5f
        nop
        la      $k0, trap_counting
        lw      $k0, 0($k0)
        beqz    $k0, 5f
        nop
        la      $k0, traps_taken
        lw      $k1, 0($k0)
        addiu   $k1, $k1, 1
        sw      $k1, 0($k0)
        mfc0    $k0, $14
        addiu   $k0, $k0, 4
        mtc0    $k0, $14
        eret
5:      la      $sp, stack_top
        la      $a0, fault_msg
        jal     put_str
        nop
        mfc0    $a0, $13
        jal     put_hex
        nop
        la      $a0, fault_epc
        jal     put_str
        nop
        mfc0    $a0, $14
        jal     put_hex
        nop
        la      $a0, fault_bad
        jal     put_str
        nop
        mfc0    $a0, $8
        jal     put_hex
        nop
        jal     put_nl
        nop
        b       box_exit
        li      $v0, 126

        .section .rodata
fault_msg:
        .asciz  "unexpected exception: cause "
fault_epc:
        .asciz  " epc "
fault_bad:
        .asciz  " badvaddr "

// out_write(s, n): UART0 (THR at +0, LSR at +0x14), waiting for THRE.
        .text
        .globl out_write
        .type out_write, @function
out_write:
        li      $t0, 0xB0406800
        beqz    $a1, 9f
        addu    $a1, $a0, $a1
1:      lw      $t1, 0x14($t0)
        andi    $t1, $t1, 0x20
        beqz    $t1, 1b
        nop
        lbu     $t1, 0($a0)
        addiu   $a0, $a0, 1
        bne     $a0, $a1, 1b
        sw      $t1, 0($t0)
9:      jr      $ra
        nop
        .size out_write, . - out_write

        .globl count_traps
        .type count_traps, @function
count_traps:
        li      $t0, 1
        la      $t1, trap_counting
        jr      $ra
        sw      $t0, 0($t1)
        .size count_traps, . - count_traps

        .globl side_count
        .type side_count, @function
side_count:
        mfc0    $v0, $9
        jr      $ra
        nop
        .size side_count, . - side_count

        .data
        .align 2
fw_handle:
        .word 0, 0
trap_counting:
        .word 0

        .bss
        .align 3
fw_block:
        .space 120
