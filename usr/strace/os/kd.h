/* The console requests: kbd's set (kbd-kd.h, copied beside this one by the
 * build) and the font and Unicode-map records strace decodes too. */
#ifndef ULVEK_STRACE_KD_H
#define ULVEK_STRACE_KD_H
#include "kbd-kd.h"
#define GIO_FONTX 0x4B6B
#define PIO_FONTX 0x4B6C
#define PIO_FONTRESET 0x4B6D
#define GIO_UNIMAP 0x4B66
#define PIO_UNIMAP 0x4B67
#define PIO_UNIMAPCLR 0x4B68
#define KDFONTOP 0x4B72
#define UNI_DIRECT_BASE 0xF000
#define UNI_DIRECT_MASK 0x01FF
struct consolefontdesc {
	unsigned short charcount;
	unsigned short charheight;
	char *chardata;
};
struct unipair {
	unsigned short unicode;
	unsigned short fontpos;
};
struct unimapdesc {
	unsigned short entry_ct;
	struct unipair *entries;
};
struct unimapinit {
	unsigned short advised_hashsize;
	unsigned short advised_hashstep;
	unsigned short advised_hashlevel;
};
struct console_font_op {
	unsigned int op;
	unsigned int flags;
	unsigned int width, height;
	unsigned int charcount;
	unsigned char *data;
};
#define KD_FONT_OP_SET 0
#define KD_FONT_OP_GET 1
#define KD_FONT_OP_SET_DEFAULT 2
#define KD_FONT_OP_COPY 3
#define KD_FONT_FLAG_DONT_RECALC 1
#endif
