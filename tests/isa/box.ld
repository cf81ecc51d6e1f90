/* Bare-metal corpus programs: linked and loaded at 0x80001000 (kseg0), as
   the kernel is. The stack follows the image. */
ENTRY(_start)
SECTIONS {
  . = 0x80001000;
  .text : { *(.text.start) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) *(.sdata .sdata.*) }
  .bss : {
    . = ALIGN(4);
    __bss_start = .;
    *(.bss .bss.*) *(.sbss .sbss.*) *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  }
  . = ALIGN(16) + 0x10000;
  stack_top = .;
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.gnu.attributes) *(.comment) *(.note*) }
}
