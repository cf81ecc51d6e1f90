/* Bare-metal corpus programs: linked and loaded at 0x80001000 (kseg0), as
   the kernel is; one segment without the ELF headers, so that nothing is
   loaded below the image. The stack follows the image. */
ENTRY(_start)
PHDRS { image PT_LOAD; }
SECTIONS {
  . = 0x80001000;
  .text : { *(.text.start) *(.text .text.*) } :image
  .rodata : { *(.rodata .rodata.*) } :image
  .data : { *(.data .data.*) *(.sdata .sdata.*) } :image
  .bss : {
    . = ALIGN(4);
    __bss_start = .;
    *(.bss .bss.*) *(.sbss .sbss.*) *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } :image
  . = ALIGN(16) + 0x10000;
  stack_top = .;
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.gnu.attributes) *(.comment) *(.note*) }
}
