// The virtual-terminal and console ioctls ('V' and 'K') and the records
// they exchange with user programs.
#pragma once

#include <ulvek/types.h>

enum : unsigned {
    VT_OPENQRY = 0x5600,
    VT_GETMODE = 0x5601,
    VT_SETMODE = 0x5602,
    VT_GETSTATE = 0x5603,
    VT_SENDSIG = 0x5604,
    VT_RELDISP = 0x5605,
    VT_ACTIVATE = 0x5606,
    VT_WAITACTIVE = 0x5607,
    VT_DISALLOCATE = 0x5608,
    VT_RESIZE = 0x5609,
    VT_RESIZEX = 0x560A,
    VT_LOCKSWITCH = 0x560B,
    VT_UNLOCKSWITCH = 0x560C,
    VT_GETHIFONTMASK = 0x560D,
    VT_WAITEVENT = 0x560E,
    VT_SETACTIVATE = 0x560F,
};

// The console's own terminal ioctl: selection, paste and screen requests.
constexpr unsigned TIOCULVEK = 0x5483;

enum : unsigned {
    KIOCSOUND = 0x4B2F,
    KDMKTONE = 0x4B30,
    KDGETLED = 0x4B31,
    KDSETLED = 0x4B32,
    KDGKBTYPE = 0x4B33,
    KDSETMODE = 0x4B3A,
    KDGETMODE = 0x4B3B,
    KDMAPDISP = 0x4B3C,
    KDUNMAPDISP = 0x4B3D,
    GIO_SCRNMAP = 0x4B40,
    PIO_SCRNMAP = 0x4B41,
    KDGKBMODE = 0x4B44,
    KDSKBMODE = 0x4B45,
    KDGKBENT = 0x4B46,
    KDSKBENT = 0x4B47,
    KDGKBSENT = 0x4B48,
    KDSKBSENT = 0x4B49,
    KDGKBDIACR = 0x4B4A,
    KDSKBDIACR = 0x4B4B,
    KDGETKEYCODE = 0x4B4C,
    KDSETKEYCODE = 0x4B4D,
    KDSIGACCEPT = 0x4B4E,
    KDKBDREP = 0x4B52,
    GIO_FONT = 0x4B60,
    PIO_FONT = 0x4B61,
    KDGKBMETA = 0x4B62,
    KDSKBMETA = 0x4B63,
    KDGKBLED = 0x4B64,
    KDSKBLED = 0x4B65,
    GIO_UNIMAP = 0x4B66,
    PIO_UNIMAP = 0x4B67,
    PIO_UNIMAPCLR = 0x4B68,
    GIO_UNISCRNMAP = 0x4B69,
    PIO_UNISCRNMAP = 0x4B6A,
    GIO_FONTX = 0x4B6B,
    PIO_FONTX = 0x4B6C,
    PIO_FONTRESET = 0x4B6D,
    GIO_CMAP = 0x4B70,
    PIO_CMAP = 0x4B71,
    KDFONTOP = 0x4B72,
    KDGKBDIACRUC = 0x4BFA,
    KDSKBDIACRUC = 0x4BFB,
};

// Switching modes of vt_mode::mode, and VT_RELDISP's acknowledgement.
enum : u8 { VT_AUTO = 0, VT_PROCESS = 1 };
constexpr unsigned long VT_ACKACQ = 2;

struct vt_mode {
    u8 mode;
    u8 waitv;
    s16 relsig;
    s16 acqsig;
    s16 frsig;
};
static_assert(sizeof(vt_mode) == 8);

struct vt_stat {
    u16 v_active, v_signal, v_state;
};
static_assert(sizeof(vt_stat) == 6);

struct vt_sizes {
    u16 v_rows, v_cols, v_scrollsize;
};
static_assert(sizeof(vt_sizes) == 6);

struct vt_consize {
    u16 v_rows, v_cols, v_vlin, v_clin, v_vcol, v_ccol;
};
static_assert(sizeof(vt_consize) == 12);

struct vt_setactivate {
    u32 console;
    vt_mode mode;
};
static_assert(sizeof(vt_setactivate) == 12);

enum : u32 {
    VT_EVENT_SWITCH = 0x1,
    VT_EVENT_BLANK = 0x2,
    VT_EVENT_UNBLANK = 0x4,
    VT_EVENT_RESIZE = 0x8,
    VT_MAX_EVENT = 0xF,
};

struct vt_event {
    u32 event, oldev, newev;
    u32 pad[4];
};
static_assert(sizeof(vt_event) == 28);

struct kbd_repeat {
    s32 delay, period;
};
static_assert(sizeof(kbd_repeat) == 8);

enum : u32 { KD_FONT_OP_SET = 0, KD_FONT_OP_GET = 1, KD_FONT_OP_SET_DEFAULT = 2, KD_FONT_OP_COPY = 3 };
enum : u32 { KD_FONT_FLAG_DONT_RECALC = 0x1, KD_FONT_FLAG_OLD = 0x80000000 };

struct console_font_op {
    u32 op, flags, width, height, charcount;
    u32 data;  // user address
};
static_assert(sizeof(console_font_op) == 24);

struct consolefontdesc {
    u16 charcount, charheight;
    u32 chardata;  // user address
};
static_assert(sizeof(consolefontdesc) == 8);

// GIO_UNIMAP and PIO_UNIMAP: entry_ct pairs at the user address entries.
struct unipair {
    u16 unicode, fontpos;
};
static_assert(sizeof(unipair) == 4);
struct unimapdesc {
    u16 entry_ct;
    u16 pad;
    u32 entries;  // user address
};
static_assert(sizeof(unimapdesc) == 8);
struct unimapinit {
    u16 advised_hashsize, advised_hashstep, advised_hashlevel;
};
static_assert(sizeof(unimapinit) == 6);

// The display modes of KDSETMODE: the two text variants read as text.
enum : unsigned { KD_TEXT0 = 2, KD_TEXT1 = 3 };
constexpr u8 KB_101 = 2;
