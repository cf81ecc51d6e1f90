// What the virtual-console files share among themselves.
#pragma once

#include <ulvek/vt_kern.h>

// Parser states.
enum : unsigned {
    ESnormal, ESesc, ESsquare, ESgetpars, ESfunckey, EShash, ESsetG0, ESsetG1, ESpercent, ESnonstd,
    ESpalette, ESosc,
};

extern int default_utf8;
extern int global_cursor_default;
extern int cur_default;
extern const u8 color_table[16];

// Selects 8-bit map `map` for the console, recorded for the inverse lookup.
const u16* vt_translation(vc_state* vc, unsigned map);
int conv_uni_to_pc(vc_state* vc, long ucs);
// Between the keyboard's 8-bit bytes and characters, through the user map.
unsigned conv_8bit_to_uni(unsigned c);
int conv_uni_to_8bit(unsigned c);

void vt_notify(unsigned long event, vc_state* vc, unsigned c);
// Binds the console to its driver (the map's, else the default) and lets
// the driver size it; init 0: the console exists and may be resized.
void visual_init(vc_state* vc, unsigned num, int init);
// The driver console num is mapped to, else the default.
const consw* con_driver_for(unsigned num);
// Start-up: the default driver takes the first slot and every console.
void con_driver_enter_default(const char* description);
void gotoxy(vc_state* vc, int new_x, int new_y);
void gotoxay(vc_state* vc, int new_x, int new_y);
void lf(vc_state* vc);
void ri(vc_state* vc);
void cr(vc_state* vc);
void scrup(vc_state* vc, unsigned t, unsigned b, int nr);
void scrdown(vc_state* vc, unsigned t, unsigned b, int nr);
void insert_char(vc_state* vc, unsigned nr);
void set_origin(vc_state* vc);
void update_attr(vc_state* vc);
void hide_cursor(vc_state* vc);
void set_cursor(vc_state* vc);
void do_update_region(vc_state* vc, unsigned long start, int count);
void invert_screen(vc_state* vc, int offset, int count, bool viewed);
bool con_should_update(const vc_state* vc);
void fill_cells(u16* p, u16 value, unsigned count);

void do_con_trol(tty_struct* tty, vc_state* vc, int c);
void reset_terminal(vc_state* vc, int do_clear);
void save_cur(vc_state* vc);
void csi_J(vc_state* vc, int vpar);

void clear_buffer_attributes(vc_state* vc);
// Tells readers of tty0's "active" attribute that the visible console changed.
void vt_active_changed();
// The console that holds the selection.
bool vc_is_sel(unsigned console);
int vt_ioctl(tty_struct* tty, unsigned cmd, unsigned long arg);
// Fills a console's palette from the default one.
void load_default_palette(vc_state* vc);
void vt_start_blank_timer();
void scrollback(vc_state* vc, int lines);
void scrollfront(vc_state* vc, int lines);
void request_poke_blanked_console();
void set_blank_interval(unsigned minutes);
void set_vesa_off_interval(unsigned minutes);
extern int blankinterval;
extern int vesa_blank_mode;
extern unsigned long vesa_off_interval;

// Selection.
extern vc_state* sel_cons;
extern int ignore_poke;
void clear_selection();
void complement_pos(vc_state* vc, int offset);
int tioculvek(tty_struct* tty, unsigned long arg);
extern "C" u32 inverse_translate(const vc_state* vc, int glyph, bool use_unicode);
void respond_string(const char* p, tty_port* port);
int con_set_trans_old(const u8* arg);
int con_get_trans_old(u8* arg);
int con_set_trans_new(const u16* arg);
int con_get_trans_new(u16* arg);
struct unipair;
int con_clear_unimap(vc_state* vc);
int con_set_unimap(vc_state* vc, unsigned count, const unipair* list);
int con_get_unimap(vc_state* vc, unsigned capacity, u16* user_count, unipair* list);
extern "C" int con_set_default_unimap(vc_state* vc);
extern "C" int con_copy_unimap(vc_state* dst, vc_state* src);
void con_free_unimap(vc_state* vc);
void console_map_init();
