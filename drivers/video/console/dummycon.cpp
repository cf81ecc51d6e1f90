// The dummy screen driver: an 80 x 25 colour text screen kept only in the
// consoles' own buffers and shown nowhere. The terminal code scrolls and
// erases in the buffer itself; the screen devices show what it holds.
#include <ulvek/export.h>
#include <ulvek/vt_kern.h>

namespace {

// Supplies the console operations table dummy_con, whose drawing, scrolling, font and palette
// hooks do nothing and whose int-returning hooks answer 0. The only real work is in dummycon_init,
// which marks a console as colour capable and gives it the fixed size. The driver keeps no state
// of its own; what it sets lives in the vc_state passed in.
constexpr unsigned DUMMY_COLUMNS = 80;
constexpr unsigned DUMMY_ROWS = 25;

const char* dummycon_startup() { return "dummy device"; }

void dummycon_init(vc_state* vc, int init) {
    vc->can_do_color = 1;
    if (init) {
        // On first set-up the size is written straight into vc. Later the console already has a
        // size, so the change goes through vc_resize; a failure there is ignored, because this
        // function has no way to report it.
        vc->cols = DUMMY_COLUMNS;
        vc->rows = DUMMY_ROWS;
    } else {
        ignore_result(vc_resize(vc, DUMMY_COLUMNS, DUMMY_ROWS));
    }
}

void dummycon_deinit(vc_state*) {}
void dummycon_clear(vc_state*, int, int, int, int) {}
void dummycon_putc(vc_state*, int, int, int) {}
void dummycon_putcs(vc_state*, const u16*, int, int, int) {}
void dummycon_cursor(vc_state*, int) {}
int dummycon_scroll(vc_state*, int, int, int, int) { return 0; }
void dummycon_bmove(vc_state*, int, int, int, int, int, int) {}
int dummycon_switch(vc_state*) { return 0; }
int dummycon_blank(vc_state*, int, int) { return 0; }
int dummycon_font_set(vc_state*, screen_font*, unsigned) { return 0; }
int dummycon_font_get(vc_state*, screen_font*) { return 0; }
int dummycon_font_default(vc_state*, screen_font*, char*) { return 0; }
int dummycon_font_copy(vc_state*, int) { return 0; }
void dummycon_set_palette(vc_state*, const u8*) {}
void dummycon_scrolldelta(vc_state*, int) {}

}  // namespace

constinit const consw dummy_con = {
    .owner = nullptr,
    .startup = dummycon_startup,
    .init = dummycon_init,
    .deinit = dummycon_deinit,
    .clear = dummycon_clear,
    .putc = dummycon_putc,
    .putcs = dummycon_putcs,
    .cursor = dummycon_cursor,
    .scroll = dummycon_scroll,
    .bmove = dummycon_bmove,
    .switch_ = dummycon_switch,
    .blank = dummycon_blank,
    .font_set = dummycon_font_set,
    .font_get = dummycon_font_get,
    .font_default = dummycon_font_default,
    .font_copy = dummycon_font_copy,
    .set_palette = dummycon_set_palette,
    .scrolldelta = dummycon_scrolldelta,
};
EXPORT_SYMBOL(dummy_con);
