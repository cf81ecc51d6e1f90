/* Keysyms, key types and modifiers of the box's console keyboard, as the
 * console tools include them. */
#ifndef ULVEK_KBD_KEYBOARD_H
#define ULVEK_KBD_KEYBOARD_H

/* These are bit numbers, not masks: a keymap's index is the sum of 1 << KG_x for the held
   modifiers, so Shift with AltGr selects map 1 + 2 = 3. */
#define KG_SHIFT     0
#define KG_CTRL      2
#define KG_ALT       3
#define KG_ALTGR     1
#define KG_SHIFTL    4
#define KG_SHIFTR    5
#define KG_CTRLL     6
#define KG_CTRLR     7
#define KG_CAPSSHIFT 8

/* Modifier numbers run from 0 to 8, hence nine. */
#define NR_SHIFT     9
#define NR_KEYS      256
#define MAX_NR_KEYMAPS 256
#define MAX_NR_FUNC  256
#define MAX_DIACR    256

/* The value is not masked, so it must fit in 8 bits or it spills into the type: K(KT_SPEC, 1) is
   0x0201, which KTYP and KVAL split into 2 and 1. */
#define K(t, v)      (((t) << 8) | (v))
#define KTYP(x)      ((x) >> 8)
#define KVAL(x)      ((x) & 0xff)

#define KT_LATIN     0
#define KT_FN        1
#define KT_SPEC      2
#define KT_PAD       3
#define KT_DEAD      4
#define KT_CONS      5
#define KT_CUR       6
#define KT_SHIFT     7
#define KT_META      8
#define KT_ASCII     9
#define KT_LOCK      10
#define KT_LETTER    11
#define KT_SLOCK     12
#define KT_DEAD2     13
#define KT_BRL       14
#define NR_TYPES     15

#define K_HOLE       K(KT_SPEC, 0)
#define K_ENTER      K(KT_SPEC, 1)
#define K_SAK        K(KT_SPEC, 15)
#define K_ALLOCATED  K(KT_SPEC, 126)
#define K_NOSUCHMAP  K(KT_SPEC, 127)

#endif
