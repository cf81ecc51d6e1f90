// Test module: a mono 40 x 12 screen driver that takes over consoles 2 and
// 3 when loaded and gives itself up when unloaded. It keeps what it was
// asked to draw in modtest_con_record, for the tests to read back.
#include <ulvek/console.h>
#include <ulvek/export.h>
#include <ulvek/module.h>
#include <ulvek/string.h>
#include <ulvek/vt_kern.h>

#include "modtest_con.h"

modtest_con_drawn modtest_con_record;

namespace {

const char* modtest_con_startup() { return "modtest screen"; }

void modtest_con_init(vc_state* vc, int init) {
    vc->can_do_color = 0;
    modtest_con_record.inits++;
    if (init) {
        vc->cols = MODTEST_CON_COLS;
        vc->rows = MODTEST_CON_ROWS;
    } else {
        ignore_result(vc_resize(vc, MODTEST_CON_COLS, MODTEST_CON_ROWS));
    }
}

void modtest_con_deinit(vc_state*) { modtest_con_record.deinits++; }

// Cells outside the record (other consoles, a wider screen) are counted
// but not kept.
void draw(vc_state* vc, const u16* cells, int count, int y, int x) {
    modtest_con_record.cells += static_cast<unsigned>(count);
    if (vc->num >= MODTEST_CON_SCREENS || y < 0 || y >= static_cast<int>(MODTEST_CON_ROWS) || x < 0) return;
    for (int i = 0; i < count && x + i < static_cast<int>(MODTEST_CON_COLS); i++)
        modtest_con_record.screen[vc->num][y][x + i] = cells[i];
}

void modtest_con_clear(vc_state*, int, int, int, int) {}
void modtest_con_putc(vc_state* vc, int c, int y, int x) {
    u16 cell = static_cast<u16>(c);
    draw(vc, &cell, 1, y, x);
}
void modtest_con_putcs(vc_state* vc, const u16* s, int count, int y, int x) { draw(vc, s, count, y, x); }
void modtest_con_cursor(vc_state*, int) {}
int modtest_con_scroll(vc_state*, int, int, int, int) { return 0; }
void modtest_con_bmove(vc_state*, int, int, int, int, int, int) {}
// Nothing is kept on a screen of its own: every switch redraws.
int modtest_con_switch(vc_state*) { return 1; }
int modtest_con_blank(vc_state*, int, int) { return 0; }
void modtest_con_set_palette(vc_state*, const u8*) {}
void modtest_con_scrolldelta(vc_state*, int) {}
int modtest_con_debug_enter(vc_state*) {
    modtest_con_record.debug_entries++;
    return 0;
}

int __init modtest_con_load() {
    console_lock();
    int err = do_take_over_console(&modtest_con, 1, 2, 0);
    console_unlock();
    return err;
}

void modtest_con_unload() { give_up_console(&modtest_con); }

}  // namespace

const consw modtest_con = {
    .owner = THIS_MODULE,
    .startup = modtest_con_startup,
    .init = modtest_con_init,
    .deinit = modtest_con_deinit,
    .clear = modtest_con_clear,
    .putc = modtest_con_putc,
    .putcs = modtest_con_putcs,
    .cursor = modtest_con_cursor,
    .scroll = modtest_con_scroll,
    .bmove = modtest_con_bmove,
    .switch_ = modtest_con_switch,
    .blank = modtest_con_blank,
    .set_palette = modtest_con_set_palette,
    .scrolldelta = modtest_con_scrolldelta,
    .debug_enter = modtest_con_debug_enter,
};

EXPORT_SYMBOL(modtest_con);
EXPORT_SYMBOL(modtest_con_record);
MODULE_LICENSE("GPL");
module_init(modtest_con_load);
module_exit(modtest_con_unload);
