// Virtual consoles: the per-console state the terminal emulator works on,
// the table of consoles, the screen-driver operations and the vt notifier.
#pragma once

#include <ulvek/notifier.h>
#include <ulvek/tty.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>
#include <uapi/ulvek/vt.h>

struct vc_state;
struct unimap_dir;
struct module;
struct pid;

constexpr unsigned MAX_NR_CONSOLES = 63;
constexpr unsigned VC_MAX_DIM = 32767;
constexpr int VT_TTY_MAJOR = 4;
constexpr int VCS_MAJOR = 7;
constexpr unsigned NPAR = 16;

constexpr u8 KD_TEXT = 0;
constexpr u8 KD_GRAPHICS = 1;

// The character maps G0 and G1 select from.
enum : u8 { LAT1_MAP = 0, GRAF_MAP = 1, IBMPC_MAP = 2, USER_MAP = 3 };

// The notifier chain's events.
enum : unsigned long {
    VTN_ALLOCATE = 1,
    VTN_DEALLOCATE = 2,
    VTN_WRITE = 3,
    VTN_UPDATE = 4,
    VTN_PREWRITE = 5,
};

struct vt_notify_arg {
    vc_state* vc;
    unsigned c;
};

struct screen_font {
    unsigned width, height, charcount;
    u8* data;
};

// A screen driver. Required operations are called unchecked.
struct consw {
    module* owner;
    const char* (*startup)();
    void (*init)(vc_state* vc, int init);
    void (*deinit)(vc_state* vc);
    void (*clear)(vc_state* vc, int y, int x, int height, int width);
    void (*putc)(vc_state* vc, int c, int y, int x);
    void (*putcs)(vc_state* vc, const u16* s, int count, int y, int x);
    void (*cursor)(vc_state* vc, int mode);
    int (*scroll)(vc_state* vc, int top, int bottom, int dir, int lines);
    void (*bmove)(vc_state* vc, int sy, int sx, int dy, int dx, int height, int width);
    int (*switch_)(vc_state* vc);
    int (*blank)(vc_state* vc, int blank, int mode_switch);
    int (*font_set)(vc_state* vc, screen_font* font, unsigned flags);
    int (*font_get)(vc_state* vc, screen_font* font);
    int (*font_default)(vc_state* vc, screen_font* font, char* name);
    int (*font_copy)(vc_state* vc, int con);
    int (*resize)(vc_state* vc, unsigned width, unsigned height, unsigned user);
    void (*set_palette)(vc_state* vc, const u8* table);
    void (*scrolldelta)(vc_state* vc, int lines);
    int (*set_origin)(vc_state* vc);
    void (*save_screen)(vc_state* vc);
    u8 (*build_attr)(vc_state* vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse, u8 italic);
    void (*invert_region)(vc_state* vc, u16* p, int count);
    u16* (*screen_pos)(vc_state* vc, int offset);
    unsigned long (*getxy)(vc_state* vc, unsigned long position, int* px, int* py);
    int (*debug_enter)(vc_state* vc);
    int (*debug_leave)(vc_state* vc);
};

// The screen drivers that may be registered at once.
constexpr unsigned MAX_NR_CON_DRIVER = 16;

constexpr int CM_DRAW = 1;
constexpr int CM_ERASE = 2;
constexpr int SM_UP = 1;
constexpr int SM_DOWN = 2;

struct vc_state {
    tty_port port;
    u16 num;
    unsigned cols, rows, row_bytes, scan_lines;
    unsigned long origin, screen_end, visible_origin;
    unsigned top, bottom;
    const consw* sw;
    u16* screenbuf;
    unsigned screenbuf_size;
    u8 mode;
    u8 attr, def_color, color, saved_color, ul_color, it_color, half_color;
    unsigned cursor_type;
    u16 complement_mask, saved_complement_mask;
    unsigned x, y, saved_x, saved_y;
    unsigned long pos;
    u16 hi_font_mask;
    unimap_dir* unimap;  // Unicode-to-glyph map, shared with equal consoles
    screen_font font;
    u16 erase_char;
    unsigned state;
    unsigned npar;
    unsigned par[NPAR];
    waitqueue_head paste_wait;
    unsigned charset : 1, saved_charset : 1, disp_ctrl : 1, toggle_meta : 1, decscnm : 1, decom : 1, decawm : 1,
        deccm : 1, decim : 1, deccolm : 1;
    unsigned intensity : 2, italic : 1, underline : 1, blink : 1, reverse : 1;
    unsigned saved_intensity : 2, saved_italic : 1, saved_underline : 1, saved_blink : 1, saved_reverse : 1;
    unsigned ques : 1, need_wrap : 1, can_do_color : 1, report_mouse : 2, utf : 1;
    u8 utf_count;
    int utf_char;
    unsigned tab_stop[8];
    u8 palette[16 * 3];
    const u16* translate;
    u8 g0, g1, saved_g0, saved_g1;
    unsigned resize_user;
    unsigned bell_pitch, bell_duration;
    vc_state** display_fg;
    bool panic_force_write;
    // Switching: the mode set by VT_SETMODE, the process that controls the
    // console in VT_PROCESS mode (counted, or null), and the console a
    // switch away waits to go to (-1: none). Guarded by the console lock.
    vt_mode switch_mode;
    pid* switch_owner;
    int switch_target;
    work_item SAK_work;  // runs vc_SAK
};

struct vc_entry {
    vc_state* d;
};

extern "C" {
extern vc_entry vc_cons[MAX_NR_CONSOLES];
extern int fg_console;
extern int last_console;
extern int want_console;
extern int console_blanked;
extern const consw* conswitchp;
extern const consw dummy_con;
extern tty_driver* console_driver;

bool vc_cons_allocated(unsigned i);
__must_check int vc_allocate(unsigned currcons);
__must_check int vc_resize(vc_state* vc, unsigned cols, unsigned rows);
int register_vt_notifier(notifier* nb);
int unregister_vt_notifier(notifier* nb);
void vty_init(const file_operations* console_fops);

// The registry of screen drivers; all but con_is_bound's lock-free readers
// and give_up_console run under the console lock.
int con_is_bound(const consw* csw);
// Registers the driver if new (-ENODEV: its module is going away; -EINVAL:
// no free slot), then binds consoles first..last to it, within the range
// it registered with; deflt makes it the driver of consoles made later.
__must_check int do_take_over_console(const consw* csw, int first, int last, int deflt);
// -EBUSY while bound, -EINVAL for the default driver, -ENODEV if unknown.
__must_check int do_unregister_con_driver(const consw* csw);
void give_up_console(const consw* csw);
// A debugger takes the display in text mode and gives it back as it was.
int con_debug_enter(vc_state* vc);
int con_debug_leave();

// Screen access for the screen devices.
u16* screen_pos(vc_state* vc, int w_offset, bool viewed);
extern "C" u16 screen_glyph(vc_state* vc, int offset);
u16 vcs_scr_readw(vc_state* vc, const u16* org);
void vcs_scr_writew(vc_state* vc, u16 val, u16* org);
void vcs_scr_updated(vc_state* vc);
void getconsxy(vc_state* vc, u8* p);
void putconsxy(vc_state* vc, const u8* p);
void update_region(vc_state* vc, unsigned long start, int count);
int vcs_init();
void vcs_make_sysfs(int index);
void vcs_remove_sysfs(int index);

// The display: switches, redraw, blanking, palette and fonts.
int set_console(int nr);
void redraw_screen(vc_state* vc, int is_switch);
void do_blank_screen(int entering_gfx);
void do_unblank_screen(int leaving_gfx);
void unblank_screen();
void poke_blanked_console();
void schedule_console_callback();
void set_palette(vc_state* vc);
void reset_palette(vc_state* vc);
int con_set_cmap(u8* arg);
int con_get_cmap(u8* arg);
int con_font_op(vc_state* vc, console_font_op* op);
vc_state* vc_deallocate(unsigned currcons);

// Switching and the VT events.
void vt_event_post(unsigned event, unsigned old_vc, unsigned new_vc);
int vt_waitactive(int n);
void change_console(vc_state* new_vc);
void reset_vc(vc_state* vc);
void vc_SAK(work_item* work);
void vt_queue_sak();
extern "C" void pm_set_vt_switch(int do_switch);
int vt_move_to_console(unsigned vt, int alloc);
extern int vt_dont_switch;
extern int (*console_blank_hook)(int);
}

static inline bool con_is_visible(const vc_state* vc) { return *vc->display_fg == vc; }
