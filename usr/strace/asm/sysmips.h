/* The sysmips operations. */
#ifndef ULVEK_ASM_SYSMIPS_H
#define ULVEK_ASM_SYSMIPS_H
/* Values of the call's command argument; the numbering has gaps. */
#define SETNAME 1
#define FLUSH_CACHE 3
#define MIPS_FIXADE 7
#define MIPS_RDNVRAM 10
#define MIPS_ATOMIC_SET 2001
#endif
