// The EHCI controller's register handshakes.
#include <asm/io.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>

#include "ehci.h"

int ehci_handshake(const volatile u32* reg, u32 mask, u32 done, int usec) {
    for (;;) {
        u32 v = readl(reg);
        if (v == ~0u) return -ENODEV;  // the controller is gone
        if ((v & mask) == done) return 0;
        if (usec-- <= 0) return -ETIMEDOUT;
        udelay(1);
    }
}
