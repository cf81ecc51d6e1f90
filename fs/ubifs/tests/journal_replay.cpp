// A journal written after the last commit is replayed at mount: a bud
// added to the log of a mkfs.ubifs image, holding a new version of a
// file's first block and the deletion of a directory entry, is seen by the
// next mount, its index changes are budgeted as uncommitted, and
// everything else reads back as before.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include "ubifs_mount_fixture.h"

namespace {

constexpr char NEW_TEXT[] = "written by the journal after the last commit, replayed at the next mount!";

// What the first mount tells about the image.
struct image_facts {
    int lhead_lnum, lhead_offs, log_last, free_lnum;
    u64 max_sqnum;
    u32 file_inum, victim_dir;
    ubifs_key victim_key;
};

}  // namespace

KTEST_SUITE(journal_replay) {
    kernel_ds_scope ds;
    ubifs_mount_fixture m("lzo", "jrnl");
    KT_ASSERT(t, m.ok());
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    image_facts f = {};
    f.lhead_lnum = c->lhead_lnum;
    f.lhead_offs = c->lhead_offs;
    f.log_last = c->log_last;
    f.max_sqnum = c->max_sqnum;
    f.free_lnum = -1;
    for (int lnum = c->main_first; lnum < c->leb_cnt && f.free_lnum < 0; lnum++) {
        mutex_lock(&c->lp_mutex);
        const leb_props* lp = ubifs_lpt_lookup(c, lnum);
        if (!IS_ERR(lp) && lp->free == c->leb_size && !(lp->flags & (LEB_INDEX | LEB_TAKEN))) f.free_lnum = lnum;
        mutex_unlock(&c->lp_mutex);
    }
    KT_ASSERT(t, f.free_lnum >= 0);
    char p[1200];
    user_stat64 st;
    KT_ASSERT(t, sys_lstat64(m.at("/files/random_100", p, sizeof(p)), &st) == 0);
    f.file_inum = static_cast<u32>(st.st_ino);
    KT_ASSERT(t, sys_lstat64(m.at("/files", p, sizeof(p)), &st) == 0);
    f.victim_dir = static_cast<u32>(st.st_ino);
    dent_key_init(c, &f.victim_key, f.victim_dir, "random_1", 8);
    m.umount();

    // The journal, written as the journal heads write it: a bud of the
    // data head at the start of an empty LEB, recorded in the log.
    ubi_volume_handle* h = ubi_open_volume(m.ubi_num(), m.vol_id(), UBI_MODE_READWRITE);
    KT_ASSERT(t, !IS_ERR(h));
    c = ubifs_bare_info(h);
    KT_ASSERT(t, c);
    c->ranges_min[UBIFS_DENT_NODE] = UBIFS_DENT_NODE_SZ;
    c->ranges_max[UBIFS_DENT_NODE] = UBIFS_MAX_DENT_NODE_SZ;
    c->lhead_lnum = c->ltail_lnum = f.lhead_lnum;
    c->lhead_offs = f.lhead_offs;
    c->log_last = f.log_last;
    c->log_bytes = static_cast<long long>(f.log_last - UBIFS_LOG_LNUM + 1) * c->leb_size;
    c->ref_node_alsz = c->min_io_size;
    c->max_bud_bytes = c->bg_bud_bytes = 8LL * c->leb_size;
    c->max_sqnum = f.max_sqnum;
    c->jhead_cnt = 3;
    ubifs_jhead heads[3] = {};
    c->jheads = heads;
    for (auto& jh : heads) {
        INIT_LIST_HEAD(&jh.buds_list);
        KT_ASSERT(t, ubifs_wbuf_init(c, &jh.wbuf) == 0);
        jh.wbuf.no_timer = 1;
    }
    ubifs_wbuf* w = &heads[2].wbuf;
    KT_EXPECT_EQ(t, ubifs_add_bud_to_log(c, 2, f.free_lnum, 0), 0);
    mutex_lock(&w->io_mutex);
    ubifs_wbuf_seek_nolock(w, f.free_lnum, 0);

    int dlen = UBIFS_DATA_NODE_SZ + static_cast<int>(sizeof(NEW_TEXT)) - 1;
    auto* dn = static_cast<ubifs_data_node*>(kzalloc(ubifs_align8(dlen), GFP_KERNEL));
    KT_ASSERT(t, dn);
    dn->ch.node_type = UBIFS_DATA_NODE;
    ubifs_key k;
    data_key_init(&k, f.file_inum, 0);
    key_write(&k, dn->key);
    dn->size = sizeof(NEW_TEXT) - 1;
    dn->compr_type = UBIFS_COMPR_NONE;
    memcpy(dn->data, NEW_TEXT, sizeof(NEW_TEXT) - 1);
    ubifs_prepare_node(c, dn, dlen, 0);
    KT_EXPECT_EQ(t, ubifs_wbuf_write_nolock(w, dn, dlen), 0);

    // An entry pointing at inode 0: the name is deleted.
    int nlen = 8;
    int elen = UBIFS_DENT_NODE_SZ + nlen + 1;
    auto* dent = static_cast<ubifs_dent_node*>(kzalloc(ubifs_align8(elen), GFP_KERNEL));
    KT_ASSERT(t, dent);
    dent->ch.node_type = UBIFS_DENT_NODE;
    key_write(&f.victim_key, dent->key);
    dent->inum = 0;
    dent->type = UBIFS_ITYPE_REG;
    dent->nlen = static_cast<u16>(nlen);
    memcpy(dent->name, "random_1", nlen);
    ubifs_prepare_node(c, dent, elen, 0);
    KT_EXPECT_EQ(t, ubifs_wbuf_write_nolock(w, dent, elen), 0);
    KT_EXPECT_EQ(t, ubifs_wbuf_sync_nolock(w), 0);
    mutex_unlock(&w->io_mutex);
    ubifs_destroy_buds(c);
    for (auto& jh : heads) {
        kfree(jh.wbuf.buf);
        kfree(jh.wbuf.inodes);
    }
    kfree(c);
    kfree(dn);
    kfree(dent);
    ubi_close_volume(h);

    // The next mount replays it.
    KT_ASSERT(t, m.mount() == 0);
    long fd = sys_openat(AT_FDCWD, m.at("/files/random_100", p, sizeof(p)), O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    char buf[128] = {};
    KT_EXPECT_EQ(t, sys_read(fd, buf, sizeof(buf)), 100L);
    ignore_result(sys_close(fd));
    KT_EXPECT(t, !memcmp(buf, NEW_TEXT, sizeof(NEW_TEXT) - 1));
    // The index nodes the replay changed wait for the next commit, and the
    // budget counts them.
    c = m.info();
    KT_EXPECT(t, c->dirty_zn_cnt > 0);
    KT_EXPECT_EQ(t, c->uncommitted_idx, static_cast<long long>(c->dirty_zn_cnt) * c->max_idx_node_sz);
    // The rest of the block is a hole: zeroes up to the inode's size.
    bool zeros = true;
    for (size_t i = sizeof(NEW_TEXT) - 1; i < 100; i++) zeros &= buf[i] == 0;
    KT_EXPECT(t, zeros);
    KT_EXPECT_EQ(t, sys_lstat64(m.at("/files/random_1", p, sizeof(p)), &st), static_cast<long>(-ENOENT));
    KT_EXPECT_EQ(t, sys_lstat64(m.at("/files/random_4095", p, sizeof(p)), &st), 0L);
    u32 crc = 0;
    KT_EXPECT_EQ(t, ubifs_file_crc(m.at("/files/big", p, sizeof(p)), &crc), 300000L);
    KT_EXPECT_EQ(t, crc, 0x3c1c27d5u);
}
