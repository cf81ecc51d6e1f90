/*
 * The partial link of a loadable module: each exported-symbol row and its
 * CRC come in a section of their own, merged here in name order into the
 * tables the loader binary-searches. What the loader has no use for goes.
 */
SECTIONS
{
	__ksymtab 0 : { KEEP(*(SORT(___ksymtab+*))) }
	__kcrctab 0 : { KEEP(*(SORT(___kcrctab+*))) }
	/DISCARD/ : {
		*(.eh_frame) *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment)
		*(.note.GNU-stack) *(.gnu.attributes) *(.mdebug.abi32)
	}
}
