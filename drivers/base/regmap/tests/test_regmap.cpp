// Register maps against a register-file device: the bytes each layout puts
// on the wire, paged windows, multi-register writes, fields, the stride
// rule, asynchronous completion and the name-pointer lookup.
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/platform_device.h>
#include <ulvek/regmap.h>
#include <ulvek/slab.h>

#include "regfile.h"

namespace {

regmap_setup plain(int reg_bits, int val_bits) {
    regmap_setup s = {};
    s.reg_bits = reg_bits;
    s.val_bits = val_bits;
    return s;
}

}  // namespace

KTEST_SUITE(regmap_wire_formats) {
    struct {
        int reg_bits, val_bits, pad_bits;
        u8 write_mask;
        regmap_endian val_endian;
        unsigned reg, val;
        u8 want[6];
        size_t len;
    } cases[] = {
        {8, 8, 0, 0, REGMAP_ENDIAN_DEFAULT, 0x12, 0x5a, {0x12, 0x5a}, 2},
        {8, 8, 0, 0x80, REGMAP_ENDIAN_DEFAULT, 0x12, 0x5a, {0x92, 0x5a}, 2},
        {7, 9, 0, 0, REGMAP_ENDIAN_DEFAULT, 0x12, 0x1a5, {0x25, 0xa5}, 2},
        {4, 12, 0, 0, REGMAP_ENDIAN_DEFAULT, 0x3, 0xabc, {0x3a, 0xbc}, 2},
        {2, 6, 0, 0, REGMAP_ENDIAN_DEFAULT, 0x2, 0x15, {0x95}, 1},
        {10, 14, 0, 0, REGMAP_ENDIAN_DEFAULT, 0x2f1, 0x1234, {0xbc, 0x52, 0x34}, 3},
        {16, 16, 0, 0, REGMAP_ENDIAN_DEFAULT, 0x0102, 0xa1b2, {0x01, 0x02, 0xa1, 0xb2}, 4},
        {8, 16, 0, 0, REGMAP_ENDIAN_LITTLE, 0x10, 0x1234, {0x10, 0x34, 0x12}, 3},
        {8, 24, 0, 0, REGMAP_ENDIAN_DEFAULT, 0x10, 0x123456, {0x10, 0x12, 0x34, 0x56}, 4},
        {8, 32, 8, 0, REGMAP_ENDIAN_LITTLE, 0x01, 0x01020304, {0x01, 0x00, 0x04, 0x03, 0x02, 0x01}, 6},
    };
    for (auto& c : cases) {
        regfile rf;
        // Packed layouts have no address bytes of their own.
        rf.reg_bytes = c.reg_bits % 8 ? 0 : c.reg_bits / 8;
        regmap_setup s = plain(c.reg_bits, c.val_bits);
        s.pad_bits = c.pad_bits;
        s.write_flag_mask = c.write_mask;
        s.val_format_endian = c.val_endian;
        regmap* map = regmap_init(nullptr, &regfile_bus, &rf, &s);
        KT_ASSERT(t, !IS_ERR(map));
        KT_EXPECT_EQ(t, regmap_write(map, c.reg, c.val), 0);
        KT_EXPECT_EQ(t, rf.log_len[0], c.len);
        KT_EXPECT(t, memcmp(rf.log[0], c.want, c.len) == 0);
        regmap_exit(map);
    }

    // Layouts no routine serves.
    regfile rf;
    regmap_setup le_reg = plain(16, 16);
    le_reg.reg_format_endian = REGMAP_ENDIAN_LITTLE;
    KT_EXPECT_EQ(t, PTR_ERR(regmap_init(nullptr, &regfile_bus, &rf, &le_reg)), -EINVAL);
    regmap_setup le_7_9 = plain(7, 9);
    le_7_9.val_format_endian = REGMAP_ENDIAN_LITTLE;
    KT_EXPECT_EQ(t, PTR_ERR(regmap_init(nullptr, &regfile_bus, &rf, &le_7_9)), -EINVAL);
    KT_EXPECT_EQ(t, PTR_ERR(regmap_init(nullptr, &regfile_bus, &rf, nullptr)), -EINVAL);
}

KTEST_SUITE(regmap_access_rules) {
    regfile rf;
    regmap_setup s = plain(8, 8);
    s.reg_stride = 4;
    s.max_register = 0x40;
    regmap* map = regmap_init(nullptr, &regfile_bus, &rf, &s);
    KT_ASSERT(t, !IS_ERR(map));
    unsigned v;
    KT_EXPECT_EQ(t, regmap_read(map, 3, &v), -EINVAL);  // off the stride
    KT_EXPECT_EQ(t, regmap_write(map, 6, 1), -EINVAL);
    KT_EXPECT_EQ(t, regmap_write(map, 0x44, 1), -EIO);  // past max_register
    KT_EXPECT_EQ(t, regmap_read(map, 0x44, &v), -EIO);

    // A mask whose bits already hold the value writes nothing.
    rf.image[8] = 0xa5;
    rf.reset_counts();
    KT_EXPECT_EQ(t, regmap_update_bits(map, 8, 0x0f, 0x05), 0);
    KT_EXPECT_EQ(t, rf.writes, 0);
    bool changed = true;
    KT_EXPECT_EQ(t, regmap_update_bits_check(map, 8, 0xf0, 0x30, &changed), 0);
    KT_EXPECT(t, changed);
    KT_EXPECT(t, rf.wrote(0, 0x08, 0x35));

    // Fields: a whole-register field and one repeated in blocks.
    regmap_field* whole = regmap_field_alloc(map, {4, 0, 31, 0, 0});
    regmap_field* nib = regmap_field_alloc(map, {0x10, 4, 7, 3, 8});
    KT_ASSERT(t, !IS_ERR(whole) && !IS_ERR(nib));
    KT_EXPECT_EQ(t, regmap_field_write(whole, 0x7e), 0);
    KT_EXPECT_EQ(t, rf.image[4], 0x7e);
    KT_EXPECT_EQ(t, regmap_field_read(whole, &v), 0);
    KT_EXPECT_EQ(t, v, 0x7eu);
    rf.image[0x18] = 0x0c;
    KT_EXPECT_EQ(t, regmap_fields_write(nib, 1, 0x9), 0);
    KT_EXPECT_EQ(t, rf.image[0x18], 0x9c);
    KT_EXPECT_EQ(t, regmap_fields_read(nib, 1, &v), 0);
    KT_EXPECT_EQ(t, v, 0x9u);
    KT_EXPECT_EQ(t, regmap_fields_write(nib, 3, 1), -EINVAL);
    regmap_field_free(whole);
    regmap_field_free(nib);
    regmap_exit(map);
}

KTEST_SUITE(regmap_paged_windows) {
    // Virtual 0x80..0x8f seen four at a time through 0x20..0x23; the page
    // number goes in the low bits of 0x10 (or of 0x21, the window's own).
    regmap_page_range ranges[] = {
        {"pages", 0x80, 0x8f, 0x10, 0x03, 0, 0x20, 4},
    };
    regfile rf;
    regmap_setup s = plain(8, 8);
    s.max_register = 0xff;
    s.ranges = ranges;
    s.num_ranges = 1;
    regmap* map = regmap_init(nullptr, &regfile_bus, &rf, &s);
    KT_ASSERT(t, !IS_ERR(map));

    // Six registers from two before the window's end: two, a page switch,
    // then four.
    const u8 data[] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5};
    KT_EXPECT_EQ(t, regmap_raw_write(map, 0x82, data, sizeof data), 0);
    KT_EXPECT_EQ(t, rf.writes, 3);
    KT_EXPECT(t, rf.wrote(0, 0x22, 0xa0, 0xa1));
    KT_EXPECT(t, rf.wrote(1, 0x10, 0x01));
    KT_EXPECT(t, rf.wrote(2, 0x20, 0xa2, 0xa3, 0xa4, 0xa5));
    unsigned v;
    KT_EXPECT_EQ(t, regmap_read(map, 0x87, &v), 0);
    KT_EXPECT_EQ(t, v, 0xa5u);
    u8 back[4];
    KT_EXPECT_EQ(t, regmap_raw_read(map, 0x8e, back, 3), -EINVAL);  // runs off the range
    regmap_exit(map);

    // The selector seen through its own window is not rewritten.
    regmap_page_range self[] = {{"self", 0x80, 0x8f, 0x21, 0x03, 0, 0x20, 4}};
    regfile rf2;
    s.ranges = self;
    map = regmap_init(nullptr, &regfile_bus, &rf2, &s);
    KT_ASSERT(t, !IS_ERR(map));
    rf2.image[0x21] = 1;
    KT_EXPECT_EQ(t, regmap_write(map, 0x85, 0x01), 0);  // page 1, offset 1 = 0x21
    KT_EXPECT_EQ(t, rf2.writes, 1);
    KT_EXPECT(t, rf2.wrote(0, 0x21, 0x01));
    regmap_exit(map);

    // Ranges that overlap, or whose selector lies in a virtual range.
    regmap_page_range overlap[] = {
        {"a", 0x80, 0x8f, 0x10, 0x03, 0, 0x20, 4},
        {"b", 0x88, 0x97, 0x11, 0x03, 0, 0x30, 4},
    };
    s.ranges = overlap;
    s.num_ranges = 2;
    KT_EXPECT_EQ(t, PTR_ERR(regmap_init(nullptr, &regfile_bus, &rf, &s)), -EINVAL);
    regmap_page_range sel_inside[] = {{"c", 0x80, 0x8f, 0x84, 0x03, 0, 0x20, 4}};
    s.ranges = sel_inside;
    s.num_ranges = 1;
    KT_EXPECT_EQ(t, PTR_ERR(regmap_init(nullptr, &regfile_bus, &rf, &s)), -EINVAL);
}

KTEST_SUITE(regmap_multi_write_and_patch) {
    regfile rf;
    rf.flag_mask = 0x40;
    regmap_setup s = plain(8, 8);
    s.can_multi_write = true;
    s.write_flag_mask = 0x40;
    regmap* map = regmap_init(nullptr, &regfile_bus, &rf, &s);
    KT_ASSERT(t, !IS_ERR(map));
    const reg_value_pair pairs[] = {{0x01, 0x11}, {0x02, 0x22}};
    KT_EXPECT_EQ(t, regmap_multi_reg_write(map, pairs, 2), 0);
    KT_EXPECT(t, rf.wrote(0, 0x41, 0x11, 0x02, 0x22));  // flag in the first address only

    KT_EXPECT_EQ(t, regmap_register_patch(map, pairs, 0), 0);  // warns, writes nothing
    KT_EXPECT_EQ(t, rf.writes, 1);
    KT_EXPECT_EQ(t, regmap_register_patch(map, pairs + 1, 1), 0);
    KT_EXPECT(t, rf.wrote(1, 0x42, 0x22));
    regmap_exit(map);
}

namespace {

int async_fail;
regmap_async* async_alloc() { return static_cast<regmap_async*>(kzalloc(sizeof(regmap_async), GFP_KERNEL)); }
// Completes at once, reporting the error the case asks for.
int async_write(void* ctx, const void* reg, size_t reg_len, const void* val, size_t val_len, regmap_async* a) {
    u8 buf[16];
    memcpy(buf, reg, reg_len);
    if (val) memcpy(buf + reg_len, val, val_len);
    int ret = regfile::write(ctx, buf, reg_len + val_len);
    regmap_async_complete_cb(a, async_fail);
    return ret;
}
constexpr regmap_transport async_bus = {
    .write = regfile::write,
    .async_write = async_write,
    .read = regfile::read,
    .async_alloc = async_alloc,
};

}  // namespace

KTEST_SUITE(regmap_async_completion) {
    regfile rf;
    regmap_setup s = plain(8, 8);
    regmap* map = regmap_init(nullptr, &async_bus, &rf, &s);
    KT_ASSERT(t, !IS_ERR(map));
    async_fail = -EIO;
    KT_EXPECT_EQ(t, regmap_write_async(map, 0x05, 0x55), 0);
    KT_EXPECT_EQ(t, rf.image[5], 0x55);
    KT_EXPECT_EQ(t, regmap_async_complete(map), -EIO);
    KT_EXPECT_EQ(t, regmap_async_complete(map), 0);  // the error is reported once
    async_fail = 0;
    KT_EXPECT_EQ(t, regmap_write_async(map, 0x06, 0x66), 0);  // reuses the finished record
    KT_EXPECT_EQ(t, regmap_async_complete(map), 0);
    regmap_exit(map);
}

KTEST_SUITE(regmap_device_lookup) {
    platform_device* pdev = platform_device_register_resndata(nullptr, "kt-regmap", -1, nullptr, 0, nullptr, 0);
    KT_ASSERT(t, !IS_ERR(pdev));
    regfile rf;
    char name[] = "ctrl";
    char copy[] = "ctrl";
    regmap_setup s = plain(8, 8);
    s.name = name;
    regmap* map = devm_regmap_init(&pdev->dev, &regfile_bus, &rf, &s);
    KT_ASSERT(t, !IS_ERR(map));
    KT_EXPECT_EQ(t, dev_get_regmap(&pdev->dev, name), map);
    KT_EXPECT_EQ(t, dev_get_regmap(&pdev->dev, nullptr), map);
    KT_EXPECT_EQ(t, dev_get_regmap(&pdev->dev, copy), nullptr);  // names match by pointer
    KT_EXPECT_EQ(t, regmap_get_device(map), &pdev->dev);
    KT_EXPECT_EQ(t, devres_release_all(&pdev->dev), 2);  // the lookup record and the map
    platform_device_unregister(pdev);
}
