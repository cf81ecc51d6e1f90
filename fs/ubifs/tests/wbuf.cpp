// Write-buffers on a real UBI volume: nodes collect into whole 2048-byte
// units, a node that fills the buffer exactly goes out at once without
// padding, a node longer than a unit goes straight to flash with only its
// tail kept, a flush pads to the minimal I/O unit and reports the padding
// as dirt, a node half on flash and half in the buffer reads back whole,
// and a failed write leaves the file system read-only.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "arch/mips/kernel/tests/trap-harness.h"
#include "ubifs_mount_fixture.h"

namespace {

struct sync_record {
    int calls = 0;
    int lnum = -1;
    int free = -1;
    int dirty = -1;
};
sync_record last_sync;

int record_sync(ubifs_info*, int lnum, int free, int pad) {
    last_sync.calls++;
    last_sync.lnum = lnum;
    last_sync.free = free;
    last_sync.dirty = pad;
    return 0;
}

// A data node of len bytes (8-aligned room behind it) filled with a pattern.
ubifs_data_node* data_node(ubifs_info* c, int len, u8 fill) {
    auto* dn = static_cast<ubifs_data_node*>(kzalloc(ubifs_align8(len), GFP_KERNEL));
    if (!dn) return nullptr;
    dn->ch.node_type = UBIFS_DATA_NODE;
    ubifs_key k;
    data_key_init(&k, 77, fill);
    key_write(&k, dn->key);
    dn->size = len - UBIFS_DATA_NODE_SZ;
    memset(dn->data, fill, len - UBIFS_DATA_NODE_SZ);
    ubifs_prepare_node(c, dn, len, 0);
    return dn;
}

int write(ubifs_wbuf* w, ubifs_data_node* dn) {
    mutex_lock(&w->io_mutex);
    int err = ubifs_wbuf_write_nolock(w, dn, static_cast<int>(dn->ch.len));
    mutex_unlock(&w->io_mutex);
    return err;
}

}  // namespace

KTEST_SUITE(write_buffers) {
    ubifs_mount_fixture m("lzo", "wbuf", false, 8);
    KT_ASSERT(t, m.volume());
    ubi_volume_handle* h = ubi_open_volume(m.ubi_num(), m.vol_id(), UBI_MODE_READWRITE);
    KT_ASSERT(t, !IS_ERR(h));
    ubifs_info* c = ubifs_bare_info(h);
    KT_ASSERT(t, c);
    ubifs_wbuf w = {};
    KT_ASSERT(t, ubifs_wbuf_init(c, &w) == 0);
    w.sync_callback = record_sync;
    w.no_timer = 1;
    constexpr int LNUM = 3;
    mutex_lock(&w.io_mutex);
    KT_EXPECT_EQ(t, ubifs_wbuf_seek_nolock(&w, LNUM, 0), 0);
    mutex_unlock(&w.io_mutex);

    u8* flash = static_cast<u8*>(vmalloc(c->leb_size));
    KT_ASSERT(t, flash);
    ubifs_data_node* n[5] = {data_node(c, 1984, 1), data_node(c, 60, 2), data_node(c, UBIFS_MAX_DATA_NODE_SZ, 3),
                             data_node(c, 56, 4), data_node(c, 1000, 5)};
    for (auto* dn : n) KT_ASSERT(t, dn);

    // 1984 bytes then a node of 60 (64 aligned) into the 64 left: the unit
    // goes out at once, no padding node, and the buffer starts empty.
    KT_EXPECT_EQ(t, write(&w, n[0]), 0);
    KT_EXPECT(t, w.used == 1984 && w.avail == 64 && w.offs == 0);
    KT_EXPECT_EQ(t, write(&w, n[1]), 0);
    KT_EXPECT(t, w.used == 0 && w.offs == 2048 && w.avail == 2048);
    KT_EXPECT_EQ(t, ubi_leb_read(h, LNUM, reinterpret_cast<char*>(flash), 0, 2048, 0), 0);
    KT_EXPECT(t, !memcmp(flash, n[0], 1984) && !memcmp(flash + 1984, n[1], 60));
    KT_EXPECT(t, last_sync.lnum == LNUM && last_sync.free == c->leb_size - 2048 && last_sync.dirty == 0);

    // A node longer than a unit on an empty, aligned buffer: two units go
    // straight to flash, the 48-byte tail stays in the buffer.
    KT_EXPECT_EQ(t, write(&w, n[2]), 0);
    KT_EXPECT(t, w.offs == 2048 + 4096 && w.used == 48);
    // Half on flash, half in the buffer: it reads back whole.
    auto* back = static_cast<ubifs_data_node*>(kmalloc(UBIFS_MAX_DATA_NODE_SZ, GFP_KERNEL));
    KT_ASSERT(t, back);
    KT_EXPECT_EQ(t, ubifs_read_node_wbuf(&w, back, UBIFS_DATA_NODE, UBIFS_MAX_DATA_NODE_SZ, LNUM, 2048), 0);
    KT_EXPECT(t, !memcmp(back, n[2], UBIFS_MAX_DATA_NODE_SZ));

    // 48 + 56 = 104 bytes flushed on 2048-byte units: a padding node with
    // 1916 bytes behind it, 1944 bytes of dirt reported.
    KT_EXPECT_EQ(t, write(&w, n[3]), 0);
    KT_EXPECT_EQ(t, w.used, 104);
    mutex_lock(&w.io_mutex);
    KT_EXPECT_EQ(t, ubifs_wbuf_sync_nolock(&w), 0);
    mutex_unlock(&w.io_mutex);
    KT_EXPECT(t, w.used == 0 && w.offs == 8192);
    KT_EXPECT(t, last_sync.free == c->leb_size - 8192 && last_sync.dirty == 1944);
    KT_EXPECT_EQ(t, ubi_leb_read(h, LNUM, reinterpret_cast<char*>(flash), 6144, 2048, 0), 0);
    const auto* pad = reinterpret_cast<const ubifs_pad_node*>(flash + 104);
    KT_EXPECT(t, pad->ch.node_type == UBIFS_PAD_NODE && pad->pad_len == 1916);
    // A flush of an empty buffer writes nothing.
    int calls = last_sync.calls;
    mutex_lock(&w.io_mutex);
    KT_EXPECT_EQ(t, ubifs_wbuf_sync_nolock(&w), 0);
    mutex_unlock(&w.io_mutex);
    KT_EXPECT_EQ(t, last_sync.calls, calls);

    // Scanning the LEB finds the four nodes in order and then empty space.
    KT_EXPECT_EQ(t, write(&w, n[4]), 0);
    mutex_lock(&w.io_mutex);
    KT_EXPECT_EQ(t, ubifs_wbuf_sync_nolock(&w), 0);
    mutex_unlock(&w.io_mutex);
    ubifs_scan_leb* sleb = ubifs_scan(c, LNUM, 0, flash, 0);
    KT_ASSERT(t, !IS_ERR(sleb));
    KT_EXPECT_EQ(t, sleb->nodes_cnt, 5);
    KT_EXPECT_EQ(t, sleb->endpt, 8192 + 2048);
    ubifs_scan_destroy(sleb);
    // One programmed byte anywhere in the erased rest is corruption: at its
    // start, deep in it, and in its last few bytes.
    const int programmed[] = {8192 + 2048, 8192 + 2048 + 4100, c->leb_size - 20, c->leb_size - 3, c->leb_size - 1};
    for (int at : programmed) {
        sleb = ubifs_start_scan(c, LNUM, 0, flash);
        KT_ASSERT(t, !IS_ERR(sleb));
        flash[at] = 0x7F;
        sleb = ubifs_scan_buffer(c, sleb, 0, 1);
        if (!KT_EXPECT_EQ(t, IS_ERR(sleb) ? PTR_ERR(sleb) : 0L, static_cast<long>(-EUCLEAN))) {
            printk("  programmed byte at %d\n", at);
            if (!IS_ERR(sleb)) ubifs_scan_destroy(sleb);
        }
    }

    // The node does not fit in what is left of the LEB.
    mutex_lock(&w.io_mutex);
    ubifs_wbuf_seek_nolock(&w, LNUM + 1, c->leb_size - 2048);
    KT_EXPECT_EQ(t, ubifs_wbuf_write_nolock(&w, n[2], UBIFS_MAX_DATA_NODE_SZ), -ENOSPC);
    mutex_unlock(&w.io_mutex);

    // A direct write UBI refuses: the failure report dumps the LEB the
    // buffer writes to, node by node, so that its contents can be seen.
    {
        static char dump[32768];
        ubi_volume_handle* ro = ubi_open_volume(m.ubi_num(), m.vol_id(), UBI_MODE_READONLY);
        KT_ASSERT(t, !IS_ERR(ro));
        c->ubi = ro;
        mutex_lock(&w.io_mutex);
        ubifs_wbuf_seek_nolock(&w, LNUM, 8192 + 2048);
        {
            trap_harness::console_capture keep(dump, sizeof dump);
            KT_EXPECT(t, ubifs_wbuf_write_nolock(&w, n[2], UBIFS_MAX_DATA_NODE_SZ) < 0);
        }
        mutex_unlock(&w.io_mutex);
        c->ubi = h;
        ubi_close_volume(ro);
        KT_EXPECT(t, strstr(dump, "Dumping node at LEB 3:0 len 1984"));
        KT_EXPECT(t, strstr(dump, "Dumping node at LEB 3:8192 len 1000"));
        KT_EXPECT(t, c->ro_error);
        c->ro_error = 0;  // the next block fails a write of its own
    }

    // A write UBI refuses: the file system turns read-only, and the next
    // write fails without reaching the flash.
    ubi_volume_handle* ro = ubi_open_volume(m.ubi_num(), m.vol_id(), UBI_MODE_READONLY);
    KT_ASSERT(t, !IS_ERR(ro));
    c->ubi = ro;
    mutex_lock(&w.io_mutex);
    ubifs_wbuf_seek_nolock(&w, LNUM + 2, 0);
    mutex_unlock(&w.io_mutex);
    KT_EXPECT_EQ(t, write(&w, n[4]), 0);  // only buffered
    mutex_lock(&w.io_mutex);
    KT_EXPECT(t, ubifs_wbuf_sync_nolock(&w) < 0);
    mutex_unlock(&w.io_mutex);
    KT_EXPECT(t, c->ro_error);
    c->ubi = h;
    KT_EXPECT_EQ(t, write(&w, n[4]), -EROFS);
    KT_EXPECT_EQ(t, ubi_is_mapped(h, LNUM + 2), 0);
    ubi_close_volume(ro);

    // A silent mount's probe hides the reader's own messages, not the node
    // check's; a node still in a head's buffer is reported all the same.
    static char text[4096];
    memset(flash, 0xFF, 2048);
    memcpy(flash, n[1], 60);
    flash[UBIFS_DATA_NODE_SZ] ^= 1;
    KT_ASSERT(t, ubi_leb_write(h, LNUM + 3, flash, 0, 2048) == 0);
    c->probing = 1;
    {
        trap_harness::console_capture keep(text, sizeof text);
        KT_EXPECT_EQ(t, ubifs_read_node(c, back, UBIFS_DATA_NODE, 60, LNUM + 3, 0), -EUCLEAN);
    }
    KT_EXPECT(t, strstr(text, "bad CRC") && !strstr(text, "expected node type"));
    {
        trap_harness::console_capture keep(text, sizeof text);
        KT_EXPECT_EQ(t, ubifs_read_node_wbuf(&w, back, UBIFS_INO_NODE, 1000, LNUM + 2, 0), -EINVAL);
    }
    KT_EXPECT(t, strstr(text, "bad node type (") && strstr(text, "bad node at LEB"));
    c->probing = 0;

    for (auto* dn : n) kfree(dn);
    kfree(back);
    kfree(w.buf);
    kfree(w.inodes);
    kfree(c);
    vfree(flash);
    ubi_close_volume(h);
}
