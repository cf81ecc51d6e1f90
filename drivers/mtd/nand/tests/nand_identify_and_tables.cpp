// Identification of NAND chips the box does not carry, and the bad-block
// table's rarer forms, on a controller of the test's own: a RAM chip behind
// the core's command interface that answers READ ID (and, when given one, a
// parameter page) and programs by clearing bits, as flash does.
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/mtd/rawnand.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "tests/kernel/log-count.h"

namespace {

constexpr int kPage = 2048, kOob = 64, kRaw = kPage + kOob;
constexpr int kPagesPerBlock = 8, kBlocks = 64,
              kPages = kPagesPerBlock * kBlocks;  // 1 MiB of 16 KiB blocks
constexpr u32 kBlock = kPage * kPagesPerBlock;

struct fake_nand {
    mtd_device mtd;
    nand_device chip;
    u8 id[8];
    const u8* param;  // 256-byte ONFI page, or none
    int answering;    // chips that answer READ ID
    int selected, highest_selected, selects;
    int page_reads;  // READ (0x00) commands
    int onfi_asks;   // READ ID at the ONFI address
    u8* store;       // kPages raw pages, or none
    u8 reg[kRaw];    // the page register (also three copies of the parameter page)
    int col, prog_page, id_at, id_addr;
    bool status_out, id_out;
};

fake_nand* to_fake(mtd_device* mtd) { return container_of(mtd, fake_nand, mtd); }
u8* raw_page(fake_nand* f, int page) { return f->store + static_cast<size_t>(page) * kRaw; }

void fake_cmd(mtd_device* mtd, unsigned cmd, int column, int page) {
    fake_nand* f = to_fake(mtd);
    f->status_out = f->id_out = false;
    switch (cmd) {
    case NAND_CMD_READID:
        f->id_out = true;
        f->id_at = 0;
        f->id_addr = column;
        if (column == 0x20) f->onfi_asks++;
        break;
    case NAND_CMD_PARAM:
        if (f->param)
            for (int i = 0; i < 3; i++) memcpy(f->reg + 256 * i, f->param, 256);
        f->col = column;
        break;
    case NAND_CMD_READ0:
    case NAND_CMD_READOOB:
        if (cmd == NAND_CMD_READ0) f->page_reads++;
        if (f->store && page >= 0 && page < kPages)
            memcpy(f->reg, raw_page(f, page), kRaw);
        else
            memset(f->reg, 0xff, kRaw);
        f->col = (cmd == NAND_CMD_READOOB ? kPage : 0) + column;
        break;
    case NAND_CMD_RNDOUT:
        f->col = column;
        break;
    case NAND_CMD_SEQIN:
        memset(f->reg, 0xff, kRaw);
        f->col = column;
        f->prog_page = page;
        break;
    case NAND_CMD_PAGEPROG:
        if (f->store && f->prog_page >= 0 && f->prog_page < kPages)
            for (int i = 0; i < kRaw; i++) raw_page(f, f->prog_page)[i] &= f->reg[i];
        break;
    case NAND_CMD_ERASE1:
        if (f->store && page >= 0 && page < kPages)
            memset(raw_page(f, page - page % kPagesPerBlock), 0xff,
                   static_cast<size_t>(kRaw) * kPagesPerBlock);
        break;
    case NAND_CMD_STATUS:
        f->status_out = true;
        break;
    default:
        break;
    }
}

u8 fake_read_byte(mtd_device* mtd) {
    fake_nand* f = to_fake(mtd);
    if (f->status_out) return NAND_STATUS_READY | NAND_STATUS_WP;
    if (f->id_out) {
        if (f->selected >= f->answering) return 0xff;  // nothing on that chip select
        int i = f->id_at++;
        if (f->id_addr == 0) return f->id[i & 7];
        if (f->id_addr == 0x20 && f->param && i < 4) return static_cast<u8>("ONFI"[i]);
        return 0;
    }
    return f->col < static_cast<int>(sizeof f->reg) ? f->reg[f->col++] : 0xff;
}

void fake_read_buf(mtd_device* mtd, u8* buf, int len) {
    for (int i = 0; i < len; i++) buf[i] = fake_read_byte(mtd);
}

void fake_write_buf(mtd_device* mtd, const u8* buf, int len) {
    fake_nand* f = to_fake(mtd);
    for (int i = 0; i < len && f->col < kRaw; i++) f->reg[f->col++] = buf[i];
}

void fake_select(mtd_device* mtd, int chip) {
    fake_nand* f = to_fake(mtd);
    if (chip < 0) return;
    f->selects++;
    f->selected = chip;
    f->highest_selected = max(f->highest_selected, chip);
}

int fake_wait(mtd_device*, nand_device*) { return NAND_STATUS_READY | NAND_STATUS_WP; }

fake_nand* make_fake(const u8 (&id)[8], const u8* param = nullptr, int answering = 1) {
    auto* f = static_cast<fake_nand*>(kzalloc(sizeof(fake_nand), GFP_KERNEL));
    if (!f) return nullptr;
    memcpy(f->id, id, 8);
    f->param = param;
    f->answering = answering;
    f->mtd.driver_data = &f->chip;
    nand_device* chip = &f->chip;
    chip->cmdfunc = fake_cmd;
    chip->read_byte = fake_read_byte;
    chip->read_buf = fake_read_buf;
    chip->write_buf = fake_write_buf;
    chip->select_chip = fake_select;
    chip->waitfunc = fake_wait;
    chip->options = NAND_OPT_AUTO_BUS_OR_BOUNCE;  // adopt what the chip reports
    return f;
}

// A 256-byte ONFI 1.0 page of one 128 MiB LUN: 2 KiB pages, 64 spare bytes,
// 64 pages per block (or as given), 1024 blocks, with its CRC.
void make_onfi_page(u8* p, const char* model, u32 pages_per_block = 64) {
    memset(p, 0, 256);
    memcpy(p, "ONFI", 4);
    p[4] = 1 << 1;
    memset(p + 32, ' ', 32);
    memcpy(p + 32, "KTEST", 5);
    memcpy(p + 44, model, strlen(model));
    auto put32 = [&](int at, u32 v) {
        for (int i = 0; i < 4; i++) p[at + i] = static_cast<u8>(v >> (8 * i));
    };
    put32(80, 2048);
    p[84] = 64;
    put32(92, pages_per_block);
    put32(96, 1024);
    p[100] = 1;
    p[102] = 1;
    p[112] = 1;
    u16 crc = 0x4f4e;
    for (int i = 0; i < 254; i++) {
        crc ^= static_cast<u16>(p[i] << 8);
        for (int b = 0; b < 8; b++)
            crc = static_cast<u16>((crc << 1) ^ ((crc & 0x8000) ? 0x8005 : 0));
    }
    p[254] = static_cast<u8>(crc);
    p[255] = static_cast<u8>(crc >> 8);
}

}  // namespace

// Identification by the ID table, by the extended ID bytes (with the ID's
// length from its period) and by a parameter page.
KTEST_SUITE(nand_identification_of_other_chips) {
    static u8 onfi[256];
    make_onfi_page(onfi, "KTEST MODEL");
    static const struct {
        const char* what;
        u8 id[8];
        bool with_onfi;
        u32 page, oob, erase;
        u64 chip_mib;
        u8 cells;
        const char* name;
    } cases[] = {
        {"full-ID row",
         {0x98, 0xdc, 0x90, 0x26, 0x76, 0x15, 0x01, 0x08},
         false,
         4096,
         224,
         256 << 10,
         512,
         1,
         "TC58NVG2S0F 4G 3.3V 8-bit"},
        {"Samsung 6-byte MLC",
         {0xec, 0xa2, 0x94, 0x76, 0x64, 0x43},
         false,
         8192,
         512,
         1 << 20,
         64,
         2,
         "NAND 64MiB 1,8V 8-bit"},
        // The same first bytes repeating with period 2: ID length 2, so the
        // 6-byte rule does not apply.
        {"period-2 ID",
         {0xec, 0xa2, 0xec, 0xa2, 0xec, 0xa2, 0xec, 0xa2},
         false,
         4096,
         64,
         256 << 10,
         64,
         4,
         "NAND 64MiB 1,8V 8-bit"},
        {"Hynix 6-byte MLC",
         {0xad, 0xa2, 0x94, 0x9a, 0x74, 0x42},
         false,
         8192,
         448,
         2 << 20,
         64,
         2,
         "NAND 64MiB 1,8V 8-bit"},
        {"Toshiba spare rule",
         {0x98, 0xa2, 0x90, 0x26, 0x76, 0x16},
         false,
         4096,
         256,
         256 << 10,
         64,
         1,
         "NAND 64MiB 1,8V 8-bit"},
        {"plain extended ID",
         {0x20, 0xa2, 0x00, 0x15},
         false,
         2048,
         64,
         128 << 10,
         64,
         1,
         "NAND 64MiB 1,8V 8-bit"},
        // A small-page row is never asked for a parameter page.
        {"small page, ONFI ignored",
         {0x42, 0x73},
         true,
         512,
         16,
         16 << 10,
         16,
         1,
         "NAND 16MiB 3,3V 8-bit"},
        {"AMD erase size",
         {0x01, 0x73, 0x00, 0x01, 0x01},
         false,
         512,
         16,
         512 << 10,
         16,
         1,
         "NAND 16MiB 3,3V 8-bit"},
        // A device ID in no row, identified by its parameter page.
        {"ONFI only", {0x2c, 0x99}, true, 2048, 64, 128 << 10, 128, 1, "KTEST MODEL"},
    };
    for (const auto& c : cases) {
        printk("ktest: %s\n", c.what);
        fake_nand* f = make_fake(c.id, c.with_onfi ? onfi : nullptr);
        KT_ASSERT(t, f);
        KT_EXPECT_EQ(t, nand_scan_ident(&f->mtd, 1, nullptr), 0);
        KT_EXPECT_EQ(t, f->mtd.writesize, c.page);
        KT_EXPECT_EQ(t, f->mtd.oobsize, c.oob);
        KT_EXPECT_EQ(t, f->mtd.erasesize, c.erase);
        KT_EXPECT_EQ(t, f->chip.chip_size, c.chip_mib << 20);
        KT_EXPECT_EQ(t, f->chip.bits_per_cell, c.cells);
        KT_EXPECT(t, f->mtd.name && strcmp(f->mtd.name, c.name) == 0);
        if (c.id[1] == 0x73) KT_EXPECT_EQ(t, f->onfi_asks, 0);
        if (c.id[1] == 0x73) KT_EXPECT_EQ(t, f->chip.bad_marker_offset, 5);
        KT_EXPECT_EQ(t, f->highest_selected, 0);  // one chip at most: no other select tried
        kfree(f);
    }
    KT_EXPECT(t, log_count("nand: Unknown NAND 16MiB 3,3V 8-bit") > 0);

    // A page whose CRC holds but that gives blocks of no pages is no
    // geometry: the chip is not identified by it (nothing else knows the
    // device ID), and a chip that has a row falls back to its ID bytes.
    static u8 empty_blocks[256];
    make_onfi_page(empty_blocks, "KTEST EMPTY", 0);
    static constexpr u8 unknown[8] = {0x2c, 0x99}, known[8] = {0x20, 0xa2, 0x00, 0x15};
    fake_nand* g = make_fake(unknown, empty_blocks);
    KT_ASSERT(t, g);
    KT_EXPECT_EQ(t, nand_scan_ident(&g->mtd, 1, nullptr), -ENODEV);
    kfree(g);
    g = make_fake(known, empty_blocks);
    KT_ASSERT(t, g);
    KT_EXPECT_EQ(t, nand_scan_ident(&g->mtd, 1, nullptr), 0);
    KT_EXPECT(t, g->mtd.writesize == 2048 && g->mtd.erasesize == (128u << 10) &&
                     g->chip.onfi_version == 0);
    kfree(g);

    // Chips behind further selects answer with the same ID; a select with
    // nothing behind it ends the count.
    static constexpr u8 id[8] = {0x20, 0xa2, 0x00, 0x15};
    fake_nand* f = make_fake(id, nullptr, 2);
    KT_ASSERT(t, f);
    KT_EXPECT_EQ(t, nand_scan_ident(&f->mtd, 4, nullptr), 0);
    KT_EXPECT_EQ(t, f->chip.chip_count, 2);
    KT_EXPECT_EQ(t, f->mtd.size, 128ull << 20);
    KT_EXPECT_EQ(t, f->highest_selected, 2);
    KT_EXPECT(t, log_count("nand: 2 chips detected") > 0);
    kfree(f);
}

namespace {

// A 1 MiB chip of 64 blocks, in memory, with a bad-block table set up by
// the descriptors given.
const nand_id_entry bbt_ids[] = {
    {"ktest bbt nand", {0, 0x99}, kPage, 1, kBlock, 0, 0, 0, 0, 0, 0},
    {},
};

constexpr u8 bbt_pattern[] = {'B', 'b', 't', '0'}, mirror_pattern[] = {'1', 't', 'b', 'B'};

struct table_chip {
    fake_nand* f = nullptr;
    nand_bbt_desc main_desc, mirror_desc;
    table_chip(u32 desc_options, u32 bad_block_options, int pattern_at, int version_at) {
        static constexpr u8 id[8] = {0x89, 0x99};
        main_desc = {desc_options, {}, pattern_at, version_at, {}, 4, 4, 0, bbt_pattern};
        mirror_desc = main_desc;
        mirror_desc.pattern = mirror_pattern;
        f = make_fake(id);
        if (!f) return;
        f->store = static_cast<u8*>(vmalloc(static_cast<size_t>(kPages) * kRaw));
        if (!f->store) return;
        memset(f->store, 0xff, static_cast<size_t>(kPages) * kRaw);
        f->chip.options = 0;
        f->chip.ecc.mode = NAND_ECC_NONE;
        f->chip.bad_block_options = bad_block_options;
        f->chip.bbt_main = &main_desc;
        f->chip.bbt_mirror = &mirror_desc;
    }
    ~table_chip() {
        if (!f) return;
        if (f->chip.buffers) nand_release(&f->mtd);
        vfree(f->store);
        kfree(f);
    }
    bool ok() const { return f && f->store; }
    mtd_device* mtd() { return &f->mtd; }
    u8* data(int page) { return raw_page(f, page); }
    void factory_bad(int block) { data(block * kPagesPerBlock)[kPage] = 0; }
    int scan() {
        if (int r = nand_scan_ident(mtd(), 1, bbt_ids)) return r;
        return nand_scan_tail(mtd());
    }
    // The table read again from flash, as at the next boot (the core's
    // cached page would hide what the test changed behind it).
    int rescan() {
        f->chip.cached_page = -1;
        kfree(f->chip.bbt);
        f->chip.bbt = nullptr;
        f->mtd.ecc_stats = {};
        return nand_scan_bbt(mtd(), f->chip.bad_marker_pattern);
    }
    bool reserved(int block) {
        return nand_isreserved_bbt(mtd(), static_cast<loff_t>(block) * kBlock) == 1;
    }
    bool bad(int block) {
        return nand_isbad_bbt(mtd(), static_cast<loff_t>(block) * kBlock, 1) == 1;
    }
};

constexpr u32 kDesc = 2 | BBT_LASTBLOCK | BBT_PERCHIP | BBT_VERSION | BBT_CREATE | BBT_WRITE;
constexpr int kMainPage = 63 * kPagesPerBlock, kMirrorPage = 62 * kPagesPerBlock;

}  // namespace

// Tables kept in the page data, as the box keeps them: created from the
// factory markers, versions compared on the next scan, a worn block stored.
KTEST_SUITE(nand_bbt_versions_and_worn_blocks) {
    table_chip c(kDesc | BBT_NO_OOB, BBT_USE_FLASH | BBT_NO_OOB, 0, 4);
    KT_ASSERT(t, c.ok());
    c.factory_bad(5);
    c.factory_bad(9);
    KT_ASSERT(t, c.scan() == 0);
    KT_EXPECT(t, memcmp(c.data(kMainPage), "Bbt0\x01", 5) == 0);
    KT_EXPECT(t, memcmp(c.data(kMirrorPage), "1tbB\x01", 5) == 0);
    KT_EXPECT_EQ(t, c.mtd()->ecc_stats.bad_blocks, 2u);
    KT_EXPECT(t, c.bad(5) && c.bad(9) && !c.bad(6));
    KT_EXPECT(t, c.reserved(60) && c.reserved(63) && !c.reserved(59));

    // Block 20 worn: stored as 10 in both tables, worn after the next scan.
    KT_EXPECT_EQ(t, nand_markbad_bbt(c.mtd(), 20 * kBlock), 0);
    KT_EXPECT_EQ(t, c.data(kMainPage)[5 + 20 / 4] & 3, 2);
    KT_EXPECT_EQ(t, c.data(kMirrorPage)[4], 2);
    KT_EXPECT_EQ(t, c.rescan(), 0);
    KT_EXPECT(t, c.bad(20) && !c.reserved(20));
    KT_EXPECT_EQ(t, c.mtd()->ecc_stats.bad_blocks, 3u);

    // Main 5, mirror 4: the main is read, the mirror rewritten at 5.
    // Main 0, mirror 255: the main is the newer one.
    // Both then carry the larger number, and the older one is rewritten
    // from the newer.
    static const struct {
        u8 main_version, mirror_version, main_after, mirror_after;
    } versions[] = {{5, 4, 5, 5}, {0, 255, 0, 255}};
    for (const auto& v : versions) {
        c.data(kMainPage)[4] = v.main_version;
        memset(c.data(kMirrorPage), 0xff, static_cast<size_t>(kRaw) * kPagesPerBlock);
        memcpy(c.data(kMirrorPage), "1tbB", 4);
        c.data(kMirrorPage)[4] = v.mirror_version;
        KT_EXPECT_EQ(t, c.rescan(), 0);
        KT_EXPECT_EQ(t, c.data(kMainPage)[4], v.main_after);
        KT_EXPECT_EQ(t, c.data(kMirrorPage)[4], v.mirror_after);
        KT_EXPECT(t, c.bad(20));  // the mirror was written from the main
        KT_EXPECT_EQ(t, c.data(kMirrorPage)[5 + 20 / 4] & 3, 2);
    }
}

// The table's rarer forms: searched from the first blocks up, at fixed
// pages, and sharing its block with other contents.
KTEST_SUITE(nand_bbt_other_placements) {
    {
        // From the first blocks up: the four blocks it may use are reserved.
        table_chip c((kDesc & ~BBT_LASTBLOCK) | BBT_NO_OOB, BBT_USE_FLASH | BBT_NO_OOB, 0, 4);
        KT_ASSERT(t, c.ok());
        KT_ASSERT(t, c.scan() == 0);
        KT_EXPECT(t, memcmp(c.data(0), "Bbt0\x01", 5) == 0);
        KT_EXPECT(t, memcmp(c.data(kPagesPerBlock), "1tbB\x01", 5) == 0);
        KT_EXPECT(
            t, c.reserved(0) && c.reserved(1) && c.reserved(2) && c.reserved(3) && !c.reserved(4));
    }
    {
        // Tables at fixed pages: their versions decide which one is read.
        table_chip c((kDesc & ~BBT_LASTBLOCK) | BBT_ABSPAGE | BBT_NO_OOB,
                     BBT_USE_FLASH | BBT_NO_OOB, 0, 4);
        KT_ASSERT(t, c.ok());
        c.main_desc.pages[0] = 40 * kPagesPerBlock;
        c.mirror_desc.pages[0] = 41 * kPagesPerBlock;
        u8* main_page = c.data(40 * kPagesPerBlock);
        u8* mirror_page = c.data(41 * kPagesPerBlock);
        memcpy(main_page, "Bbt0\x03", 5);
        main_page[5 + 7 / 4] = static_cast<u8>(~(3 << 2 * (7 % 4)));  // block 7 factory bad
        memcpy(mirror_page, "1tbB\x02", 5);
        KT_ASSERT(t, c.scan() == 0);
        KT_EXPECT(t, log_count("Bad block table at page 320, version 0x03") > 0);
        KT_EXPECT(t, c.bad(7) && !c.bad(8));
        KT_EXPECT_EQ(t, mirror_page[4], 3);  // the older mirror rewritten from the main
        KT_EXPECT_EQ(t, mirror_page[5 + 7 / 4] & (3 << 2 * (7 % 4)), 0);
        KT_EXPECT(t, c.reserved(40) && c.reserved(41) && !c.reserved(42));
    }
    {
        // A table in the spare areas sharing its block: the block's other
        // pages survive the table's writing.
        table_chip c(kDesc | BBT_SAVECONTENT, BBT_USE_FLASH, 8, 12);
        KT_ASSERT(t, c.ok());
        u8* kept = c.data(kMainPage + 3);
        for (int i = 0; i < kRaw; i++) kept[i] = static_cast<u8>(i * 7 + 1);
        KT_ASSERT(t, c.scan() == 0);
        KT_EXPECT(t, memcmp(c.data(kMainPage) + kPage + 8, "Bbt0", 4) == 0);
        KT_EXPECT_EQ(t, c.data(kMainPage)[kPage + 12], 1);
        bool same = true;
        for (int i = 0; i < kRaw; i++) same &= kept[i] == static_cast<u8>(i * 7 + 1);
        KT_EXPECT(t, same);
        KT_EXPECT_EQ(t, c.rescan(), 0);
        KT_EXPECT(t, !c.bad(5) && c.reserved(63));
    }
}

// The core's page cache and the spare layout it falls back on: a partial
// read caches its page, a read with spare bytes neither uses nor fills the
// cache, an empty write touches no chip, and the 64-byte layout's free
// bytes are offsets 2 to 39.
KTEST_SUITE(nand_page_cache_and_free_spare_bytes) {
    table_chip c(kDesc, 0, 0, 4);  // a table in memory only
    KT_ASSERT(t, c.ok());
    KT_ASSERT(t, c.scan() == 0);
    mtd_device* m = c.mtd();
    fake_nand* f = c.f;
    static u8 page[kPage], back[kPage];
    for (int i = 0; i < kPage; i++) page[i] = static_cast<u8>(i * 5 + 3);
    size_t len;
    KT_ASSERT(t, mtd_write(m, 3 * kPage, kPage, &len, page) == 0);

    int reads = f->page_reads;
    KT_EXPECT_EQ(t, mtd_read(m, 3 * kPage + 100, 100, &len, back), 0);
    KT_EXPECT(t, len == 100 && memcmp(back, page + 100, 100) == 0);
    KT_EXPECT_EQ(t, f->page_reads, reads + 1);
    KT_EXPECT_EQ(t, mtd_read(m, 3 * kPage + 300, 50, &len, back), 0);
    KT_EXPECT(t, memcmp(back, page + 300, 50) == 0);
    KT_EXPECT_EQ(t, f->page_reads, reads + 1);  // from the cache

    u8 oob[kOob];
    mtd_oob_request req = {OOB_PLACE, 100, 0, kOob, 0, 0, back, oob};
    KT_EXPECT_EQ(t, mtd_read_oob(m, 3 * kPage, &req), 0);
    KT_EXPECT_EQ(t, f->page_reads, reads + 2);
    KT_EXPECT_EQ(t, mtd_read(m, 3 * kPage, 10, &len, back), 0);
    KT_EXPECT_EQ(t, f->page_reads, reads + 3);  // the spare read left nothing cached

    int selects = f->selects;
    KT_EXPECT_EQ(t, mtd_write(m, 4 * kPage, 0, &len, page), 0);
    KT_EXPECT_EQ(t, f->selects, selects);

    KT_EXPECT_EQ(t, m->oob_available, 38u);
    u8 tag[38];
    for (int i = 0; i < 38; i++) tag[i] = static_cast<u8>(0x40 + i);
    mtd_oob_request wreq = {OOB_AUTO, 0, 0, 38, 0, 0, nullptr, tag};
    KT_EXPECT_EQ(t, mtd_write_oob(m, 5 * kPage, &wreq), 0);
    u8* stored = c.data(5) + kPage;
    KT_EXPECT(t, stored[0] == 0xff && stored[1] == 0xff && memcmp(stored + 2, tag, 38) == 0 &&
                     stored[40] == 0xff);
}
