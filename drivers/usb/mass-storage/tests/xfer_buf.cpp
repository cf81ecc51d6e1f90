// Copies between a linear buffer and a command's scatter list in pieces,
// the cursor and offset carried from one call to the next.
#include <scsi/scsi_cmnd.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/string.h>

#include "drivers/usb/mass-storage/usb_storage.h"

KTEST_SUITE(storage_xfer_buf_cursor) {
    static scsi_command srb;
    static scatterlist sg[3];
    page* pages[3] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
    KT_ASSERT(t, pages[0] && pages[1] && pages[2]);
    const u32 lens[3] = {5, 3, 4};
    sg_init_table(sg, 3);
    for (int i = 0; i < 3; i++) sg_set_page(&sg[i], pages[i], lens[i], 100);
    srb.sdb.table.first = sg;
    srb.sdb.table.used = 3;
    srb.sdb.length = 12;
    u8 data[16];
    for (int i = 0; i < 16; i++) data[i] = static_cast<u8>(0x40 + i);
    scatterlist* cur = nullptr;
    unsigned off = 0;
    // 7 bytes fill the first entry and 2 of the second; the next call goes
    // on there, and stops at the list's end.
    KT_EXPECT_EQ(t, usb_stor_access_xfer_buf(data, 7, &srb, &cur, &off, TO_XFER_BUF), 7u);
    KT_EXPECT(t, cur == &sg[1] && off == 2);
    KT_EXPECT_EQ(t, usb_stor_access_xfer_buf(data + 7, 9, &srb, &cur, &off, TO_XFER_BUF), 5u);
    KT_EXPECT(t, cur == &sg[2] && off == 4);
    KT_EXPECT_EQ(t, usb_stor_access_xfer_buf(data, 1, &srb, &cur, &off, TO_XFER_BUF), 0u);
    u8 back[16] = {};
    cur = nullptr;
    KT_EXPECT_EQ(t, usb_stor_access_xfer_buf(back, 16, &srb, &cur, &off, FROM_XFER_BUF), 12u);
    KT_EXPECT(t, !memcmp(back, data, 12));
    KT_EXPECT_EQ(t, static_cast<u8*>(page_address(pages[1]))[100], data[5]);
    for (page* p : pages) __free_pages(p, 0);
}
