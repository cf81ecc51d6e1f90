// An image made with the free-space fixup flag, whose free space was
// written as data: the first writable mount (or re-mount) rewrites each
// partly used LEB with its used part alone and unmaps the empty ones, then
// clears the flag, and the file system reads and writes as usual.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "ubifs_mount_fixture.h"

namespace {

struct damage {
    int partly_used = -1;  // a main-area LEB with garbage after its used part
    int used = 0;          // its used part
    int empty = -1;        // an unmapped main-area LEB filled with garbage
};

// Writes garbage into free space the way a flasher unaware of it would.
damage spoil_free_space(ubifs_volume_image* v) {
    damage d;
    const auto* sup = reinterpret_cast<const ubifs_sb_node*>(v->leb(0));
    int main_first = UBIFS_LOG_LNUM + static_cast<int>(sup->log_lebs + sup->lpt_lebs + sup->orph_lebs);
    for (int lnum = main_first; lnum < v->leb_cnt; lnum++) {
        u8* leb = v->leb(lnum);
        if (!v->mapped[lnum]) {
            if (d.empty < 0) {
                memset(leb, 0x5A, v->leb_size);
                v->mapped[lnum] = true;
                d.empty = lnum;
            }
            continue;
        }
        int end = v->leb_size;
        while (end > 0 && leb[end - 1] == 0xFF) end--;
        int used = ubifs_align(end, UBIFS_FIXTURE_MIN_IO);
        if (d.partly_used < 0 && used > 0 && used < v->leb_size) {
            memset(leb + used, 0x00, v->leb_size - used);
            d.partly_used = lnum;
            d.used = used;
        }
    }
    return d;
}

bool erased_after(ubifs_info* c, int lnum, int used) {
    int len = c->leb_size - used;
    auto* buf = static_cast<u8*>(vmalloc(len));
    if (!buf) return false;
    bool ok = !ubifs_leb_read(c, lnum, buf, used, len, 0);
    for (int k = 0; ok && k < len; k++) ok = buf[k] == 0xFF;
    vfree(buf);
    return ok;
}

}  // namespace

KTEST_SUITE(free_space_fixup) {
    kernel_ds_scope ds;
    ubifs_checks_scope checks;
    static constexpr bool ways[] = {false, true};
    for (bool by_remount : ways) {
        ubifs_mount_fixture m("fixup", "fx", false);
        ubifs_volume_image* v = m.volume();
        KT_ASSERT(t, v);
        damage d = spoil_free_space(v);
        KT_ASSERT(t, d.partly_used >= 0 && d.empty >= 0);
        if (by_remount) {
            // Read-only, the flag stays and nothing is rewritten.
            KT_ASSERT(t, m.mount() == 0);
            KT_EXPECT(t, m.info()->space_fixup);
            KT_EXPECT_EQ(t, sys_mount(nullptr, m.dir(), nullptr, MS_REMOUNT, nullptr), 0L);
        } else {
            KT_ASSERT(t, m.mount(nullptr, 0) == 0);
        }
        ubifs_info* c = m.info();
        KT_EXPECT(t, !c->space_fixup);
        KT_EXPECT(t, erased_after(c, d.partly_used, d.used));
        KT_EXPECT_EQ(t, ubifs_is_mapped(c, d.empty), 0);
        char p[160];
        KT_EXPECT_EQ(t, write_file(m.at("/after", p, sizeof(p)), 3, 300000), 300000L);
        m.umount();
        // The flag is gone from flash.
        KT_ASSERT(t, m.mount() == 0);
        KT_EXPECT(t, !m.info()->space_fixup);
        ubifs_check_files(t, m);
        KT_EXPECT(t, check_file(t, m.at("/after", p, sizeof(p)), 3, 300000));
        m.umount();
    }
}
