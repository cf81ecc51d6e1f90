/*
 * Layout of the kernel image: one loadable segment linked and loaded at
 * 0x80001000 (cached kseg0), entered at kernel_entry.
 */
OUTPUT_ARCH(mips)
ENTRY(kernel_entry)

PHDRS {
	image PT_LOAD FLAGS(7);
}

SECTIONS
{
	. = 0x80001000;
	_text = .;

	.text : {
		KEEP(*(.head.text))
		*(.text.hot.tick)
		*(.text.hot.tick.later)
		*(.text.hot .text.hot.*)
		*(.text .text.*)
		/* Sleeping slow paths, then the lock functions: a sleeping
		 * task's wait channel skips both ranges. */
		__sched_text_start = .;
		*(.sched.text)
		__lock_text_start = .;
		*(.spinlock.text)
		__lock_text_end = .;
		__sched_text_end = .;
		*(.text.unlikely .text.unlikely.*)
		*(.fixup)
	} :image
	_etext = .;
	__start_rodata = .;

	/* Rows {faulting instruction, fix-up}; sorted at start-up. */
	. = ALIGN(8);
	__ex_table : {
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
	}
	/* Bus-error fix-ups, same rows. */
	__dbe_table : {
		__start___dbe_table = .;
		KEEP(*(__dbe_table))
		__stop___dbe_table = .;
	}

	.rodata : {
		*(.rodata .rodata.*)
	}

	/* The build identifier (one note), also shown as /sys/kernel/notes. */
	. = ALIGN(4);
	.notes : {
		__start_notes = .;
		KEEP(*(.note.gnu.build-id))
		__stop_notes = .;
	}

	/* Symbols exported to loadable modules, with their version CRCs. */
	. = ALIGN(4);
	__ksymtab : {
		__start___ksymtab = .;
		KEEP(*(SORT(___ksymtab+*)))
		__stop___ksymtab = .;
	}
	__ksymtab_gpl : {
		__start___ksymtab_gpl = .;
		KEEP(*(SORT(___ksymtab_gpl+*)))
		__stop___ksymtab_gpl = .;
	}
	__kcrctab : {
		__start___kcrctab = .;
		KEEP(*(SORT(___kcrctab+*)))
		__stop___kcrctab = .;
	}
	__ksymtab_strings : {
		KEEP(*(__ksymtab_strings))
	}

	/* Built-in parameters. */
	. = ALIGN(4);
	__param : {
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
	}

	/* In-image test suites (present only in the test image). */
	. = ALIGN(4);
	.ktest : {
		__ktest_suites_start = .;
		KEEP(*(SORT(.ktest_suites.*)))
		__ktest_suites_end = .;
	}

	__end_rodata = .;
	. = ALIGN(8192);
	_sdata = .;
	.data : {
		KEEP(*(.data..init_task))
		*(.data .data.*)
		*(.sdata .sdata.*)
	}
	_edata = .;

	/* Start-up code and data, freed before the first user program runs. */
	. = ALIGN(4096);
	__init_begin = .;
	.init.text : {
		_sinittext = .;
		*(.init.text .init.text.*)
		_einittext = .;
	}
	.init.data : {
		*(.init.data .init.data.*)
		*(.init.rodata .init.rodata.*)
		. = ALIGN(4);
		KEEP(*(.init.ramfs))
		. = ALIGN(4);
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
		__initcall_start = .;
		KEEP(*(.initcallearly.init))
		__initcall0_start = .;
		KEEP(*(.initcall0.init))
		__initcall1_start = .;
		KEEP(*(.initcall1.init))
		__initcall2_start = .;
		KEEP(*(.initcall2.init))
		__initcall3_start = .;
		KEEP(*(.initcall3.init))
		__initcall4_start = .;
		KEEP(*(.initcall4.init))
		__initcall5_start = .;
		KEEP(*(.initcall5.init))
		KEEP(*(.initcallrootfs.init))
		__initcall6_start = .;
		KEEP(*(.initcall6.init))
		__initcall7_start = .;
		KEEP(*(.initcall7.init))
		__initcall_end = .;
		__con_initcall_start = .;
		KEEP(*(.con_initcall.init))
		__con_initcall_end = .;
		__security_initcall_start = .;
		KEEP(*(.security_initcall.init))
		__security_initcall_end = .;
	}
	/* The template of every CPU's static per-CPU data: copied into each
	   CPU's unit of the first per-CPU chunk, then freed with start-up. */
	. = ALIGN(64);
	.percpu_template : {
		__per_cpu_load = .;
		__per_cpu_start = .;
		*(.percpu_template .percpu_template.*)
		__per_cpu_end = .;
	}
	. = ALIGN(4096);
	__init_end = .;

	/* The symbol table, after all code so that its size moves none. */
	.kallsyms : {
		KEEP(*(.kallsyms))
	}

	.bss (NOLOAD) : {
		__bss_start = .;
		*(.sbss .sbss.*)
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(4);
		__bss_stop = .;
	}
	. = ALIGN(4096);
	_end = .;

	/* Static data is constant-initialised: no constructor may run. */
	.ctors : { *(.ctors .ctors.*) }
	.init_array : { *(.init_array .init_array.*) }
	ASSERT(SIZEOF(.ctors) == 0 && SIZEOF(.init_array) == 0,
	       "the image has C++ constructors: make static data constinit")

	.mdebug.abi32 0 : { KEEP(*(.mdebug.abi32)) }
	.gnu.attributes 0 : { KEEP(*(.gnu.attributes)) }
	.debug_info 0 : { *(.debug_info) }
	.debug_abbrev 0 : { *(.debug_abbrev) }
	.debug_line 0 : { *(.debug_line) }
	.debug_line_str 0 : { *(.debug_line_str) }
	.debug_str 0 : { *(.debug_str) }
	.debug_aranges 0 : { *(.debug_aranges) }
	.debug_ranges 0 : { *(.debug_ranges) }
	.debug_rnglists 0 : { *(.debug_rnglists) }
	.debug_loclists 0 : { *(.debug_loclists) }
	.debug_loc 0 : { *(.debug_loc) }
	.debug_frame 0 : { *(.debug_frame) }
	.symtab 0 : { *(.symtab) }
	.strtab 0 : { *(.strtab) }
	.shstrtab 0 : { *(.shstrtab) }

	/DISCARD/ : {
		*(.comment) *(.note .note.*) *(.pdr) *(.eh_frame) *(.eh_frame_hdr)
		*(.reginfo) *(.MIPS.abiflags) *(.MIPS.options) *(.gnu.hash) *(.hash)
		*(.dynamic) *(.dynsym) *(.dynstr) *(.interp)
	}
}
