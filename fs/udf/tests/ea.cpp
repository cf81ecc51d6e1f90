// UDF extended-attribute areas: found and extended in entries made up
// here (a first attribute creating the header, one placed in front of the
// implementation-use section, application-use ones at the end, damaged
// headers and lengths refused with nothing changed), and device nodes
// whose numbers live in an attribute surviving a remount.
#include <ulvek/crc-itu-t.h>
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "../../fat/tests/fat_fixture.h"
#include "../udf.h"
#include "udf_fixtures.h"

namespace {

constexpr u32 BS = 512, ICB_BLOCK = 77;

// A File Entry's inode on a 512-byte mount, its area made by the test.
struct fake_entry {
    udf_sb_info sbi = {};
    super_block sb = {};
    udf_inode ui = {};
    u8 area[BS - FE_FIXED] = {};
    fake_entry() {
        sbi.write_rev = 0x0201;
        sbi.fsd_serial = 1;
        sb.s_fs_info = &sbi;
        sb.s_blocksize = BS;
        ui.vfs_inode.i_sb = &sb;
        ui.icb_loc = {ICB_BLOCK, 0};
        ui.ext_area = area;
    }
    inode* i() { return &ui.vfs_inode; }
    // A header with the two section locations, then ad_len bytes of
    // descriptors marked 0xA5 after the ea_len bytes of attributes.
    void header(u32 impl, u32 app, u32 ea_len, u32 ad_len) {
        memset(area, 0, sizeof(area));
        udf_new_tag(area, TAG_EAHD, 3, 1, ICB_BLOCK, 24);
        put32(area + 16, impl);
        put32(area + 20, app);
        udf_update_tag(area, 24);
        ui.ea_len = ea_len;
        ui.ad_len = ad_len;
        memset(area + ea_len, 0xA5, ad_len);
    }
    void attr(u32 at, u32 type, u8 subtype, u32 len) {
        put32(area + at, type);
        area[at + 4] = subtype;
        put32(area + at + 8, len);
        for (u32 k = 12; k < len; k++) area[at + k] = static_cast<u8>(type + k);
    }
    u32 off(const u8* p) const { return p ? static_cast<u32>(p - area) : ~0u; }
    bool ads_at(u32 from, u32 len) const {
        for (u32 k = 0; k < len; k++)
            if (area[from + k] != 0xA5) return false;
        return true;
    }
};

bool header_sealed(const u8* h) {
    return le16(h + TAG_CRC_LEN) == 8 && le16(h + TAG_CRC) == crc_itu_t(0, h + 16, 8) &&
           h[TAG_CHECKSUM] == udf_tag_checksum(h);
}

}  // namespace

KTEST_SUITE(udf_ea_area) {
    static fake_entry e;
    // No area: the header is made, the attribute goes right after it and
    // the descriptors move up by both.
    memset(e.area, 0, sizeof(e.area));
    memset(e.area, 0xA5, 48);
    e.ui.ea_len = 0;
    e.ui.ad_len = 48;
    u8* a = udf_add_extendedattr(e.i(), 56, 12, 3);
    KT_EXPECT_EQ(t, e.off(a), 24u);
    KT_EXPECT_EQ(t, e.ui.ea_len, 80u);
    KT_EXPECT(t, e.ads_at(80, 48));
    KT_EXPECT_EQ(t, le16(e.area + TAG_IDENT), static_cast<u16>(TAG_EAHD));
    KT_EXPECT_EQ(t, le32(e.area + TAG_LOCATION), ICB_BLOCK);
    KT_EXPECT_EQ(t, le32(e.area + 16), 0xFFFFFFFFu);
    KT_EXPECT_EQ(t, le32(e.area + 20), 0xFFFFFFFFu);
    KT_EXPECT(t, header_sealed(e.area));
    if (a) {
        put32(a, 12);
        a[4] = 1;
        put32(a + 8, 56);
    }
    KT_EXPECT_EQ(t, e.off(udf_get_extendedattr(e.i(), 12, 1)), 24u);
    KT_EXPECT(t, !udf_get_extendedattr(e.i(), 12, 2));

    // An implementation-use section from 24 to the end moves up; the new
    // standard attribute takes its old place. An application-use one goes
    // at the end, and both sections stay findable.
    e.header(24, 0xFFFFFFFF, 24 + 32, 16);
    e.attr(24, 2048, 1, 32);
    a = udf_add_extendedattr(e.i(), 20, 5, 1);
    KT_EXPECT_EQ(t, e.off(a), 24u);
    KT_EXPECT_EQ(t, le32(e.area + 16), 44u);
    KT_EXPECT_EQ(t, e.ui.ea_len, 76u);
    KT_EXPECT(t, e.ads_at(76, 16));
    KT_EXPECT(t, header_sealed(e.area));
    if (a) e.attr(24, 5, 1, 20);
    KT_EXPECT_EQ(t, e.off(udf_get_extendedattr(e.i(), 2048, 1)), 44u);
    KT_EXPECT_EQ(t, e.area[44 + 12], static_cast<u8>(2048 + 12));
    a = udf_add_extendedattr(e.i(), 16, 70000, 1);
    KT_EXPECT_EQ(t, e.off(a), 76u);
    KT_EXPECT_EQ(t, le32(e.area + 20), 76u);  // the section it opens
    if (a) e.attr(76, 70000, 2, 16);
    KT_EXPECT_EQ(t, e.off(udf_get_extendedattr(e.i(), 70000, 2)), 76u);
    // Another implementation-use one ends its section, before the
    // application-use one.
    a = udf_add_extendedattr(e.i(), 12, 3000, 1);
    KT_EXPECT_EQ(t, e.off(a), 76u);
    KT_EXPECT_EQ(t, le32(e.area + 20), 88u);
    if (a) e.attr(76, 3000, 0, 12);
    KT_EXPECT_EQ(t, e.off(udf_get_extendedattr(e.i(), 3000, 0)), 76u);
    KT_EXPECT_EQ(t, e.off(udf_get_extendedattr(e.i(), 70000, 2)), 88u);
    KT_EXPECT_EQ(t, e.off(udf_get_extendedattr(e.i(), 5, 1)), 24u);
    KT_EXPECT(t, e.ads_at(e.ui.ea_len, 16));

    // Refusals: each leaves the entry as it was.
    struct refusal {
        const char* what;
        u32 ident, location, impl, first_len, ad_len;
        u8 loc;
    };
    static const refusal rows[] = {
        {"header tag not 262", TAG_FE, ICB_BLOCK, 0xFFFFFFFF, 32, 16, 3},
        {"header of another block", TAG_EAHD, ICB_BLOCK + 1, 0xFFFFFFFF, 32, 16, 3},
        {"section inside the header", TAG_EAHD, ICB_BLOCK, 8, 32, 16, 3},
        {"attribute length 0", TAG_EAHD, ICB_BLOCK, 0xFFFFFFFF, 0, 16, 3},
        {"attribute past the area", TAG_EAHD, ICB_BLOCK, 0xFFFFFFFF, 200, 16, 3},
        {"no room", TAG_EAHD, ICB_BLOCK, 0xFFFFFFFF, 32, BS - FE_FIXED - 56 - 39, 3},
        {"location flag clear", TAG_EAHD, ICB_BLOCK, 0xFFFFFFFF, 32, 16, 2},
    };
    static u8 before[sizeof(e.area)];
    for (const refusal& r : rows) {
        e.header(r.impl, 0xFFFFFFFF, 56, r.ad_len);
        e.attr(24, 12, 1, 32);
        put32(e.area + 24 + 8, r.first_len);
        put16(e.area + TAG_IDENT, static_cast<u16>(r.ident));
        put32(e.area + TAG_LOCATION, r.location);
        memcpy(before, e.area, sizeof(before));
        bool header_good = r.ident == TAG_EAHD && r.location == ICB_BLOCK && r.impl != 8;
        bool findable = header_good && r.first_len == 32;
        bool found = udf_get_extendedattr(e.i(), 12, 1) != nullptr;
        bool added = udf_add_extendedattr(e.i(), 40, 12, r.loc) != nullptr;
        bool addable = header_good && r.loc == 3 && r.ad_len == 16;
        if (!KT_EXPECT_EQ(t, found, findable) || !KT_EXPECT_EQ(t, added, addable) ||
            !KT_EXPECT(t, added || (e.ui.ea_len == 56 && !memcmp(before, e.area, sizeof(before)))))
            printk("  %s\n", r.what);
    }
}

// Device nodes keep their numbers in the attribute area of their entries.
KTEST_SUITE(udf_device_nodes) {
    const udf_fixture_image* img_def = nullptr;
    for (const auto& im : udf_fixture_images)
        if (!strcmp(im.name, "r201")) img_def = &im;
    if (!KT_EXPECT(t, img_def != nullptr)) return;
    fat_image img(img_def->start, img_def->end, "udfdev");
    if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("udf", "", 0), 0)) return;
    kernel_ds_scope ds;
    char p[80];
    struct node {
        const char* name;
        u16 mode;
        dev_t dev;
    };
    static const node nodes[] = {
        {"/chr", S_IFCHR | 0600, MKDEV(200, 70)},
        {"/blk", S_IFBLK | 0640, MKDEV(8, 17)},
    };
    for (const node& n : nodes)
        KT_EXPECT_EQ(t, sys_mknod(img.at(n.name, p, sizeof(p)), n.mode, new_encode_dev(n.dev)), 0L);
    img.umount();
    if (!KT_EXPECT_EQ(t, img.mount("udf", ""), 0)) return;
    for (const node& n : nodes) {
        user_stat64 st;
        bool ok = sys_lstat64(img.at(n.name, p, sizeof(p)), &st) == 0;
        if (!KT_EXPECT(t, ok && (st.st_mode & S_IFMT) == (n.mode & S_IFMT) && new_decode_dev(st.st_rdev) == n.dev))
            printk("  %s: mode %o rdev %x\n", n.name, ok ? st.st_mode : 0, ok ? st.st_rdev : 0);
    }
    img.umount();
}
