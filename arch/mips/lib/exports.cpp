// Exports of the library routines written in assembly (the .S files beside
// this one and arch/mips/mm): C++ rows need the declarations' types for
// their version CRCs.
#include <asm/checksum.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/uaccess.h>
#include <ulvek/export.h>

// Interrupt masking (irqflags.S).
EXPORT_SYMBOL(arch_local_irq_disable);
EXPORT_SYMBOL(arch_local_irq_save);
EXPORT_SYMBOL(arch_local_irq_restore);
EXPORT_SYMBOL(__arch_local_irq_restore);

// User and kernel string copies (strncpy_user.S, strlen_user.S,
// strnlen_user.S) and the atomic-context user copy (memcpy.S).
EXPORT_SYMBOL(__copy_user_inatomic);
EXPORT_SYMBOL(__strncpy_from_user_asm);
EXPORT_SYMBOL(__strncpy_from_user_nocheck_asm);
EXPORT_SYMBOL(__strncpy_from_kernel_asm);
EXPORT_SYMBOL(__strncpy_from_kernel_nocheck_asm);
EXPORT_SYMBOL(__strlen_user_asm);
EXPORT_SYMBOL(__strlen_kernel_asm);
EXPORT_SYMBOL(__strnlen_user_asm);
EXPORT_SYMBOL(__strnlen_user_nocheck_asm);
EXPORT_SYMBOL(__strnlen_kernel_asm);
EXPORT_SYMBOL(__strnlen_kernel_nocheck_asm);

// The Internet checksum (csum_partial.S).
EXPORT_SYMBOL(csum_partial);
EXPORT_SYMBOL(csum_partial_copy_nocheck);
EXPORT_SYMBOL(__csum_partial_copy_kernel);
EXPORT_SYMBOL(__csum_partial_copy_from_user);
EXPORT_SYMBOL(__csum_partial_copy_to_user);

// Whole pages (arch/mips/mm/gen-buffers.S).
EXPORT_SYMBOL(clear_page);
EXPORT_SYMBOL(copy_page);
