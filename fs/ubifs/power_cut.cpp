// UBIFS power-cut emulation (the tst_recovery switch): flash writes,
// changes, maps and unmaps of a volume fail at a random moment as a power
// cut would leave them, and every later one fails until the next mount, so
// that recovery can be exercised without pulling the plug.
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/panic.h>
#include <ulvek/random.h>
#include <ulvek/string.h>
#include <ulvek/ubi.h>

#include "ubifs.h"

namespace {

// An event with chance n in m.
bool chance(u32 n, u32 m) { return prandom_u32() % m + 1 <= n; }

struct leb_rule {
    u32 spare_n, spare_m;  // a write is spared with this chance (0: never)
    u32 fail_n, fail_m;
    const char* msg;
};

// The first rule whose LEB kind matches; null for none.
const leb_rule* rule_for(ubifs_info* c, int lnum, int is_write) {
    static constexpr leb_rule sb = {1, 2, 1, 20, "failing in super block LEB %d"};
    static constexpr leb_rule mst = {0, 0, 1, 20, "failing in master LEB %d"};
    static constexpr leb_rule log = {99, 100, 1, 400, "failing in log LEB %d"};
    static constexpr leb_rule lpt = {7, 8, 1, 20, "failing in LPT LEB %d"};
    static constexpr leb_rule orph = {1, 2, 1, 10, "failing in orphan LEB %d"};
    static constexpr leb_rule ihead = {0, 0, 1, 100, "failing in index head LEB %d"};
    static constexpr leb_rule gc_head = {0, 0, 1, 10, "failing in GC head LEB %d"};
    static constexpr leb_rule non_bud = {0, 0, 1, 20, "failing in non-bud LEB %d"};
    static constexpr leb_rule bud_cmt = {0, 0, 1, 1000, "failing in bud LEB %d commit running"};
    static constexpr leb_rule bud = {0, 0, 1, 10000, "failing in bud LEB %d commit not running"};
    if (lnum == UBIFS_SB_LNUM) return &sb;
    if (lnum == UBIFS_MST_LNUM || lnum == UBIFS_MST_LNUM + 1) return &mst;
    if (lnum >= UBIFS_LOG_LNUM && lnum <= c->log_last) return &log;
    if (lnum >= c->lpt_first && lnum <= c->lpt_last) return &lpt;
    if (lnum >= c->orph_first && lnum <= c->orph_last) return &orph;
    if (lnum == c->ihead_lnum) return &ihead;
    if (c->jheads && lnum == c->jheads[GCHD].wbuf.lnum) return &gc_head;
    if (is_write && !RB_EMPTY_ROOT(&c->buds) && !ubifs_search_bud(c, lnum)) return &non_bud;
    if (c->cmt_state == COMMIT_RUNNING_BACKGROUND || c->cmt_state == COMMIT_RUNNING_REQUIRED) return &bud_cmt;
    return &bud;
}

}  // namespace

int power_cut_emulated(ubifs_info* c, int lnum, int is_write) {
    ubifs_power_cut* pc = &c->pc;
    ubifs_assert(dbg_is_tst_rcvry(c));
    if (!pc->call_cnt) {
        pc->delay_mode = PC_NO_DELAY;
        if (chance(1, 2)) {
            if (chance(1, 2)) {
                unsigned long ms = prandom_u32() % 60000;
                pc->delay_mode = PC_DELAY_TIME;
                pc->timeout = jiffies + msecs_to_jiffies(static_cast<unsigned>(ms));
                ubifs_warn(c, "failing after %lums", ms);
            } else {
                pc->delay_mode = PC_DELAY_CALLS;
                pc->call_limit = prandom_u32() % 10000;
                ubifs_warn(c, "failing after %lu calls", static_cast<unsigned long>(pc->call_limit));
            }
        }
        pc->call_cnt = 1;
    }
    if (pc->delay_mode == PC_DELAY_TIME && time_before(jiffies, pc->timeout)) return 0;
    if (pc->delay_mode == PC_DELAY_CALLS && pc->call_cnt++ < pc->call_limit) return 0;

    const leb_rule* r = rule_for(c, lnum, is_write);
    if (is_write && r->spare_n && chance(r->spare_n, r->spare_m)) return 0;
    if (!chance(r->fail_n, r->fail_m)) return 0;
    ubifs_warn(c, r->msg, lnum);
    pc->happened = 1;
    ubifs_warn(c, "========== Power cut emulated ==========");
    dump_stack();
    return 1;
}

int dbg_leb_write(ubifs_info* c, int lnum, const void* buf, int offs, int len) {
    if (c->pc.happened) return -EROFS;
    if (!power_cut_emulated(c, lnum, 1)) return ubi_leb_write(c->ubi, lnum, buf, offs, len);

    // What a cut in the middle of a program leaves: the buffer up to the
    // next write unit after a random byte, that tail erased or garbage.
    auto* p = static_cast<u8*>(const_cast<void*>(buf));
    u32 from = prandom_u32() % static_cast<u32>(len);
    u32 to = (from / c->max_write_size + 1) * c->max_write_size;
    if (to > static_cast<u32>(len)) to = static_cast<u32>(len);
    bool ff = chance(1, 2);
    if (ff) memset(p + from, 0xFF, to - from);
    else prandom_bytes(p + from, to - from);
    ubifs_warn(c, "filled bytes %u-%u with %s", from, to - 1, ff ? "0xFFs" : "random data");
    ubifs_warn(c, "actually write %d bytes to LEB %d:%d (the buffer was corrupted)", static_cast<int>(to), lnum,
               offs);
    int err = ubi_leb_write(c->ubi, lnum, buf, offs, static_cast<int>(to));
    return err ? err : -EROFS;
}

// A cut before the operation stops it; one after reports the failure of
// an operation that was done.
template <typename Op>
static int cut_around(ubifs_info* c, int lnum, int is_write, Op op) {
    if (c->pc.happened) return -EROFS;
    if (power_cut_emulated(c, lnum, is_write)) return -EROFS;
    int err = op();
    if (err) return err;
    return power_cut_emulated(c, lnum, is_write) ? -EROFS : 0;
}

int dbg_leb_change(ubifs_info* c, int lnum, const void* buf, int len) {
    return cut_around(c, lnum, 1, [&] { return ubi_leb_change(c->ubi, lnum, buf, len); });
}

int dbg_leb_unmap(ubifs_info* c, int lnum) {
    return cut_around(c, lnum, 0, [&] { return ubi_leb_unmap(c->ubi, lnum); });
}

int dbg_leb_map(ubifs_info* c, int lnum) {
    return cut_around(c, lnum, 0, [&] { return ubi_leb_map(c->ubi, lnum); });
}
