// The NAND core's interleaved ("syndrome") page layout and its OOB-first
// read, on a controller of the test's own: a RAM chip behind the core's
// command interface whose ECC engine is the Hamming code over 512-byte
// steps. The model programs by clearing bits, as flash does, so stray
// writes over a page show.
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/mtd/rawnand.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "drivers/mtd/nand/nand.h"

namespace {

constexpr int kPage = 2048, kOob = 64, kRaw = kPage + kOob, kStep = 512, kCode = 3;
constexpr int kStored = 8;  // pages 0-7 are kept; the rest of the chip reads erased
constexpr int kPagesPerBlock = 64;

struct ram_nand {
    mtd_device mtd;
    nand_device chip;
    nand_oob_layout layout;
    u8 store[kStored][kRaw];
    u8 reg[kRaw];       // the chip's page register
    int col, prog_page;
    enum { DATA, STATUS, ID } out;
    int id_at;
    int last_cmd;
    int oob_then_data;  // READ0 of a page right after READOOB of it
    int syndrome_reads; // hw_control(READSYN) calls
    int unheld;         // commands sent while the chip was not taken
    bool overrun;
};

constexpr u8 kId[8] = {0xad, 0xf1, 0x80, 0x1d, 0xad, 0xf1, 0x80, 0x1d};
const nand_id_entry ram_nand_ids[] = {
    {"ktest ram nand", {0xad, 0xf1, 0x80, 0x1d}, kPage, 1, kPage * kPagesPerBlock, 0, 4, kOob, 1, 512, 0},
    {},
};

ram_nand* to_ram(mtd_device* mtd) { return container_of(mtd, ram_nand, mtd); }

void load(ram_nand* r, int page) {
    if (page >= 0 && page < kStored) memcpy(r->reg, r->store[page], kRaw);
    else memset(r->reg, 0xff, kRaw);
}

void ram_cmd(mtd_device* mtd, unsigned cmd, int column, int page) {
    ram_nand* r = to_ram(mtd);
    if (r->chip.controller->active != &r->chip) r->unheld++;
    switch (cmd) {
    case NAND_CMD_READ0:
        if (r->last_cmd == NAND_CMD_READOOB && page == r->prog_page) r->oob_then_data++;
        load(r, page);
        r->col = column;
        r->out = ram_nand::DATA;
        break;
    case NAND_CMD_READOOB:
        load(r, page);
        r->col = kPage + column;
        r->prog_page = page;  // remembered for the OOB-first check
        r->out = ram_nand::DATA;
        break;
    case NAND_CMD_RNDOUT:
    case NAND_CMD_RNDIN: r->col = column; break;
    case NAND_CMD_SEQIN:
        memset(r->reg, 0xff, kRaw);
        r->col = column;
        r->prog_page = page;
        break;
    case NAND_CMD_PAGEPROG:
        if (r->prog_page >= 0 && r->prog_page < kStored)
            for (int i = 0; i < kRaw; i++) r->store[r->prog_page][i] &= r->reg[i];
        break;
    case NAND_CMD_ERASE1:
        for (int p = page - page % kPagesPerBlock; p < kStored && p < page + kPagesPerBlock; p++)
            memset(r->store[p], 0xff, kRaw);
        break;
    case NAND_CMD_STATUS: r->out = ram_nand::STATUS; break;
    case NAND_CMD_READID:
        r->out = ram_nand::ID;
        r->id_at = 0;
        break;
    default: break;
    }
    r->last_cmd = static_cast<int>(cmd);
}

u8 ram_read_byte(mtd_device* mtd) {
    ram_nand* r = to_ram(mtd);
    if (r->out == ram_nand::STATUS) return NAND_STATUS_READY | NAND_STATUS_WP;
    if (r->out == ram_nand::ID) return kId[r->id_at++ & 7];
    return r->col < kRaw ? r->reg[r->col++] : 0xff;
}

bool in_reg(ram_nand* r, int len) {
    if (r->col >= 0 && len >= 0 && r->col + len <= kRaw) return true;
    r->overrun = true;
    return false;
}

void ram_read_buf(mtd_device* mtd, u8* buf, int len) {
    ram_nand* r = to_ram(mtd);
    if (!in_reg(r, len)) return;
    memcpy(buf, r->reg + r->col, static_cast<size_t>(len));
    r->col += len;
}

void ram_write_buf(mtd_device* mtd, const u8* buf, int len) {
    ram_nand* r = to_ram(mtd);
    if (!in_reg(r, len)) return;
    memcpy(r->reg + r->col, buf, static_cast<size_t>(len));
    r->col += len;
}

void ram_select(mtd_device*, int) {}
int ram_wait(mtd_device*, nand_device*) { return NAND_STATUS_READY | NAND_STATUS_WP; }

void ram_hwctl(mtd_device* mtd, int mode) {
    if (mode == NAND_ECC_READSYN) to_ram(mtd)->syndrome_reads++;
}
int ram_calculate(mtd_device*, const u8* dat, u8* code) { return __nand_calculate_ecc(dat, kStep, code); }
// A syndrome engine is handed no calculated code: it works it out itself.
int ram_correct(mtd_device*, u8* dat, u8* read_ecc, u8* calc_ecc) {
    u8 own[kCode];
    if (!calc_ecc) {
        __nand_calculate_ecc(dat, kStep, own);
        calc_ecc = own;
    }
    return __nand_correct_data(dat, read_ecc, calc_ecc, kStep);
}

// Where a page's bytes lie in the chip under each layout.
struct layout_case {
    const char* name;
    int mode;
    int prepad, postpad;
    int data_at(int step, int j) const { return mode == NAND_ECC_HW_SYNDROME ? step * chunk_span() + j : step * kStep + j; }
    int code_at(int step, int k) const {
        return mode == NAND_ECC_HW_SYNDROME ? step * chunk_span() + kStep + prepad + k : kPage + 40 + step * kCode + k;
    }
    int free_at() const { return mode == NAND_ECC_HW_SYNDROME ? 4 * chunk_span() : kPage + 2; }
    int chunk_span() const { return kStep + prepad + kCode + postpad; }
};

ram_nand* make_ram_nand(const layout_case& c) {
    auto* r = static_cast<ram_nand*>(kzalloc(sizeof(ram_nand), GFP_KERNEL));
    if (!r) return nullptr;
    memset(r->store, 0xff, sizeof r->store);
    r->mtd.driver_data = &r->chip;
    r->mtd.name = "ktest-ram-nand";
    nand_device* chip = &r->chip;
    chip->cmdfunc = ram_cmd;
    chip->read_byte = ram_read_byte;
    chip->read_buf = ram_read_buf;
    chip->write_buf = ram_write_buf;
    chip->select_chip = ram_select;
    chip->waitfunc = ram_wait;
    chip->options = NAND_OPT_SKIP_BBT_SCAN;
    chip->ecc.mode = c.mode;
    chip->ecc.step_size = kStep;
    chip->ecc.bytes_per_step = kCode;
    chip->ecc.strength = 1;
    chip->ecc.prepad = c.prepad;
    chip->ecc.postpad = c.postpad;
    chip->ecc.hw_control = ram_hwctl;
    chip->ecc.calculate = ram_calculate;
    chip->ecc.correct = ram_correct;
    if (c.mode == NAND_ECC_HW_SYNDROME) {
        // The spare buffer holds the steps' pads and codes, then 40 free bytes.
        int span = c.prepad + kCode + c.postpad;
        for (int s = 0; s < 4; s++)
            for (int k = 0; k < kCode; k++) r->layout.ecc_positions[s * kCode + k] = static_cast<u32>(s * span + c.prepad + k);
        r->layout.ecc_byte_count = 4 * kCode;
        r->layout.free_regions[0] = {static_cast<u32>(4 * span), static_cast<u32>(kOob - 4 * span)};
        chip->ecc.layout = &r->layout;
    }
    if (nand_scan_ident(&r->mtd, 1, ram_nand_ids) || nand_scan_tail(&r->mtd)) {
        kfree(r->chip.buffers);
        kfree(r);
        return nullptr;
    }
    return r;
}

void drop_ram_nand(ram_nand* r) {
    kfree(r->chip.buffers);
    kfree(r);
}

int read_oob(mtd_device* m, int page, u32 mode, u8* data, u8* oob, u32 oob_len) {
    mtd_oob_request req = {};
    req.mode = mode;
    req.data_buffer = data;
    req.length = data ? kPage : 0;
    req.oob_buffer = oob;
    req.oob_length = oob_len;
    return mtd_read_oob(m, static_cast<loff_t>(page) * kPage, &req);
}

int write_oob(mtd_device* m, int page, u32 mode, const u8* data, const u8* oob, u32 oob_len) {
    mtd_oob_request req = {};
    req.mode = mode;
    req.data_buffer = const_cast<u8*>(data);
    req.length = data ? kPage : 0;
    req.oob_buffer = const_cast<u8*>(oob);
    req.oob_length = oob_len;
    return mtd_write_oob(m, static_cast<loff_t>(page) * kPage, &req);
}

constexpr layout_case layout_cases[] = {
    {"syndrome", NAND_ECC_HW_SYNDROME, 1, 2},
    {"oob first", NAND_ECC_HW_OOB_FIRST, 0, 0},
};

}  // namespace

KTEST_SUITE(nand_syndrome_and_oob_first_layouts) {
    static u8 pattern[kPage], back[kPage], code[kCode];
    for (int i = 0; i < kPage; i++) pattern[i] = static_cast<u8>(i * 7 + (i >> 8));
    for (const layout_case& c : layout_cases) {
        printk("ktest: layout %s\n", c.name);
        ram_nand* r = make_ram_nand(c);
        KT_ASSERT(t, r);
        mtd_device* m = &r->mtd;
        size_t len;
        KT_EXPECT_EQ(t, r->chip.ecc.steps, 4);

        // A page write lays data and codes out as the engine expects them.
        KT_EXPECT_EQ(t, mtd_write(m, 0, kPage, &len, pattern), 0);
        bool laid_out = true;
        for (int s = 0; s < 4; s++) {
            ram_calculate(m, pattern + s * kStep, code);
            for (int j = 0; j < kStep; j++) laid_out &= r->store[0][c.data_at(s, j)] == pattern[s * kStep + j];
            for (int k = 0; k < kCode; k++) laid_out &= r->store[0][c.code_at(s, k)] == code[k];
        }
        KT_EXPECT(t, laid_out);
        memset(back, 0, sizeof back);
        KT_EXPECT_EQ(t, mtd_read(m, 0, kPage, &len, back), 0);
        KT_EXPECT(t, len == kPage && memcmp(back, pattern, kPage) == 0);
        if (c.mode == NAND_ECC_HW_OOB_FIRST) KT_EXPECT(t, r->oob_then_data > 0);
        else KT_EXPECT_EQ(t, r->syndrome_reads, 4);

        // One flipped bit is corrected and counted; two in one step are not.
        r->store[0][c.data_at(2, 100)] ^= 0x10;
        KT_EXPECT_EQ(t, mtd_read(m, 0, kPage, &len, back), -EUCLEAN);
        KT_EXPECT(t, memcmp(back, pattern, kPage) == 0);
        KT_EXPECT_EQ(t, m->ecc_stats.corrected, 1u);
        // A raw read shows the flip and counts nothing.
        KT_EXPECT_EQ(t, read_oob(m, 0, OOB_RAW, back, nullptr, 0), 0);
        KT_EXPECT_EQ(t, back[2 * kStep + 100] ^ pattern[2 * kStep + 100], 0x10);
        KT_EXPECT(t, memcmp(back, pattern, 2 * kStep + 100) == 0);
        r->store[0][c.data_at(2, 300)] ^= 0x01;
        KT_EXPECT_EQ(t, mtd_read(m, 0, kPage, &len, back), -EBADMSG);
        KT_EXPECT_EQ(t, m->ecc_stats.failed, 1u);
        KT_EXPECT_EQ(t, m->ecc_stats.corrected, 1u);

        // Free spare bytes with the page, and alone on a fresh page.
        static constexpr u8 tag[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        u8 oob[kOob];
        KT_EXPECT_EQ(t, write_oob(m, 1, OOB_AUTO, pattern, tag, sizeof tag), 0);
        KT_EXPECT_EQ(t, read_oob(m, 1, OOB_AUTO, back, oob, sizeof tag), 0);
        KT_EXPECT(t, memcmp(back, pattern, kPage) == 0 && memcmp(oob, tag, sizeof tag) == 0);
        KT_EXPECT(t, memcmp(r->store[1] + c.free_at(), tag, sizeof tag) == 0);
        KT_EXPECT_EQ(t, write_oob(m, 2, OOB_AUTO, nullptr, tag, sizeof tag), 0);
        KT_EXPECT(t, memcmp(r->store[2] + c.free_at(), tag, sizeof tag) == 0);
        memset(oob, 0, sizeof oob);
        KT_EXPECT_EQ(t, read_oob(m, 2, OOB_AUTO, nullptr, oob, sizeof tag), 0);
        KT_EXPECT(t, memcmp(oob, tag, sizeof tag) == 0);
        // The whole spare area of page 1 as placed: its codes where they lie.
        KT_EXPECT_EQ(t, read_oob(m, 1, OOB_PLACE, nullptr, oob, kOob), 0);
        for (int s = 0; s < 4; s++) {
            u32 at = r->chip.ecc.layout->ecc_positions[s * kCode];
            KT_EXPECT(t, memcmp(oob + at, r->store[1] + c.code_at(s, 0), kCode) == 0);
        }
        // The OOB-only write left the page's data erased.
        bool erased = true;
        for (int s = 0; s < 4; s++)
            for (int j = 0; j < kStep; j++) erased &= r->store[2][c.data_at(s, j)] == 0xff;
        KT_EXPECT(t, erased);
        KT_EXPECT(t, !r->overrun);
        drop_ram_nand(r);
    }
}

// Without an in-memory table the factory markers alone say bad; asking and
// marking go through the chip's lock like any other operation.
KTEST_SUITE(nand_markers_without_table) {
    ram_nand* r = make_ram_nand(layout_cases[1]);
    KT_ASSERT(t, r);
    mtd_device* m = &r->mtd;
    KT_ASSERT(t, !r->chip.bbt);
    r->unheld = 0;
    KT_EXPECT_EQ(t, mtd_block_isbad(m, 0), 0);
    KT_EXPECT_EQ(t, mtd_block_markbad(m, 0), 0);
    KT_EXPECT_EQ(t, r->store[0][kPage], 0);
    KT_EXPECT_EQ(t, mtd_block_isbad(m, 0), 1);
    KT_EXPECT_EQ(t, m->ecc_stats.bad_blocks, 1u);
    // Marking a block that is bad already does nothing and counts nothing.
    KT_EXPECT_EQ(t, mtd_block_markbad(m, 0), 0);
    KT_EXPECT_EQ(t, m->ecc_stats.bad_blocks, 1u);
    KT_EXPECT_EQ(t, mtd_block_isbad(m, static_cast<loff_t>(kPage) * kPagesPerBlock), 0);
    KT_EXPECT_EQ(t, r->unheld, 0);
    drop_ram_nand(r);
}

// The STB controller's spare layouts for configurations other than the
// box's own chip: a kept Hamming set-up, kept BCH-8 on 512-byte sectors, the
// 1 KiB-sector BCH-8 the driver programs, and an ECC too large to fit.
KTEST_SUITE(brcmstb_spare_layouts) {
    struct region {
        u32 offset, length;
    };
    static const struct {
        const char* what;
        u32 writesize, sector_1k, spare, level;
        u32 ecc_bytes, first_ecc, ecc_run;  // ECC positions: runs of ecc_run bytes from first_ecc, one per sector
        u32 sector_span;                    // spare bytes of one ECC sector
        region free[9];
        u32 free_bytes;
    } cases[] = {
        {"hamming 2048/64", 2048, 0, 16, 15, 12, 6, 3, 16,
         {{1, 5}, {9, 7}, {16, 6}, {25, 7}, {32, 6}, {41, 7}, {48, 6}, {57, 7}}, 51},
        {"bch-8 4096/224", 4096, 0, 28, 8, 112, 14, 14, 28,
         {{1, 13}, {28, 14}, {56, 14}, {84, 14}, {112, 14}, {140, 14}, {168, 14}, {196, 14}}, 111},
        {"bch-16 1k 2048/64", 2048, 1, 16, 8, 56, 4, 28, 32, {{1, 3}, {32, 4}}, 7},
        {"too large", 2048, 1, 16, 12, 16, 0, 16, 16, {}, 0},
    };
    auto* l = static_cast<nand_oob_layout*>(kmalloc(sizeof(nand_oob_layout), GFP_KERNEL));
    KT_ASSERT(t, l);
    for (const auto& c : cases) {
        printk("ktest: layout %s\n", c.what);
        memset(l, 0, sizeof *l);
        brcmstb_nand_fill_layout(l, c.writesize, c.sector_1k, c.spare, c.level);
        KT_EXPECT_EQ(t, l->ecc_byte_count, c.ecc_bytes);
        bool ecc_ok = true;
        for (u32 k = 0; k < c.ecc_bytes; k++)
            ecc_ok &= l->ecc_positions[k] == k / c.ecc_run * c.sector_span + c.first_ecc + k % c.ecc_run;
        KT_EXPECT(t, ecc_ok);
        u32 n = 0;
        while (n < 9 && c.free[n].length) n++;
        bool free_ok = !l->free_regions[n].length;
        for (u32 k = 0; k < n; k++)
            free_ok &= l->free_regions[k].offset == c.free[k].offset && l->free_regions[k].length == c.free[k].length;
        KT_EXPECT(t, free_ok);
        KT_EXPECT_EQ(t, l->free_bytes, c.free_bytes);
    }
    kfree(l);
}
