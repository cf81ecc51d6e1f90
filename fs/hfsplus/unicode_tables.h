// The HFS+ name tables (tables.cpp, made by unicode_data.py): case
// folding in two levels (a page index by high byte, then 256-entry pages),
// the decompositions names are stored in, and the compositions that turn
// stored names back into precomposed characters.
#pragma once
#include <ulvek/types.h>

struct hfsplus_composition {
    u16 base, mark, mark2, composed;  // mark2 0: a two-unit sequence
};
struct hfsplus_mark {
    u16 mark, alone;  // alone: the character a lone mark stands for, or 0
};

extern const u16 hfsplus_case_fold_table[2816];
extern const u16 hfsplus_decomp_chars[893];
extern const u16 hfsplus_decomp_index[893];
extern const u16 hfsplus_decomp_units[];
extern const hfsplus_composition hfsplus_compositions[884];
extern const hfsplus_mark hfsplus_marks[61];
