// EHCI transfer descriptors: filling a qTD's buffer pages.
#include <ulvek/usb.h>

#include "ehci.h"

int qtd_fill(ehci_qtd* qtd, dma_addr_t buf, size_t len, u32 token, int maxpacket) {
    qtd->hw_buf[0] = buf;
    qtd->hw_buf_hi[0] = 0;
    size_t count = 0x1000 - (buf & 0x0FFF);  // the rest of the first page
    if (len < count) {
        count = len;
    } else {
        buf = (buf + 0x1000) & ~0x0FFFu;
        // Four more pages at most.
        for (int i = 1; count < len && i < 5; ++i) {
            qtd->hw_buf[i] = buf;
            qtd->hw_buf_hi[i] = 0;
            buf += 0x1000;
            count = count + 0x1000 < len ? count + 0x1000 : len;
        }
        // Only the transfer's last qTD may end with a short packet.
        if (count != len) count -= count % maxpacket;
    }
    qtd->hw_token = u32(count) << 16 | token;
    qtd->length = count;
    return int(count);
}
