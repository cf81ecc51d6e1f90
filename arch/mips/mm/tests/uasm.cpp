// Micro-assembler: field encoding and its warnings, address loads, labels
// and relocations through a move.
#include <asm/uasm.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

KTEST_SUITE(uasm_encoding) {
    u32 buf[16] = {};
    u32* p = buf;
    // One word per family, operands in the emitter's order.
    uasm_i_addiu(&p, UASM_a0, UASM_a1, -4);
    uasm_i_lw(&p, UASM_t0, 8, UASM_a1);
    uasm_i_mtc0(&p, UASM_k0, C0_ENTRYLO1, 0);
    uasm_i_srl(&p, UASM_k0, UASM_k1, 5);
    uasm_i_ext(&p, UASM_t0, UASM_t1, 4, 8);
    uasm_i_j(&p, 0x80123450);
    const u32 want[] = {0x24a4fffc, 0x8ca80008, 0x409a1800, 0x001bd142, 0x7d283900, 0x08048d14};
    for (unsigned i = 0; i < 6; i++) KT_EXPECT_EQ(t, buf[i], want[i]);

    // A load of an address takes one instruction when its low half is 0,
    // else LUI of the rounded high half and a signed add.
    p = buf;
    UASM_i_LA(&p, UASM_a0, 0x80950000);
    KT_EXPECT_EQ(t, p - buf, 1);
    p = buf;
    UASM_i_LA(&p, UASM_a0, 0x8094ffff);
    KT_EXPECT_EQ(t, p - buf, 2);
    KT_EXPECT_EQ(t, buf[0], 0x3c048095u);
    KT_EXPECT_EQ(t, buf[1], 0x2484ffffu);

    // Out-of-range fields warn and keep the masked value.
    unsigned warned = uasm_warnings;
    p = buf;
    uasm_i_addu(&p, 0, 32, 0);
    KT_EXPECT_EQ(t, uasm_warnings, warned + 1);
    KT_EXPECT_EQ(t, buf[0], 0x21u);
    p = buf;
    uasm_i_beq(&p, 0, 0, 0x20000);
    KT_EXPECT_EQ(t, uasm_warnings, warned + 2);
    p = buf;
    uasm_i_beq(&p, 0, 0, 6);
    KT_EXPECT_EQ(t, uasm_warnings, warned + 3);
}

KTEST_SUITE(uasm_labels) {
    u32 code[8] = {}, moved[8] = {};
    uasm_label labels[4] = {};
    uasm_reloc relocs[4] = {};
    uasm_label* l = labels;
    uasm_reloc* r = relocs;
    u32* p = code;
    uasm_build_label(&l, p, 1);  // loop top
    uasm_i_nop(&p);
    uasm_il_bnez(&p, &r, UASM_a0, 1);
    uasm_i_nop(&p);
    uasm_il_b(&p, &r, 2);
    uasm_i_nop(&p);
    uasm_build_label(&l, p, 2);
    uasm_i_nop(&p);
    uasm_label* outside = l;
    uasm_build_label(&l, moved + 7, 3);  // not in the moved range
    KT_EXPECT(t, uasm_insn_has_bdelay(relocs, code + 1));
    KT_EXPECT(t, !uasm_insn_has_bdelay(relocs, code + 2));

    uasm_copy_handler(relocs, labels, code, p, moved);
    uasm_resolve_relocs(relocs, labels);
    KT_EXPECT_EQ(t, moved[1], 0x1480fffeu);  // back to the top: -2 words
    KT_EXPECT_EQ(t, moved[3], 0x10000001u);  // over the delay slot to label 2
    KT_EXPECT(t, outside->addr == moved + 7);
    KT_EXPECT_EQ(t, code[1], 0x14800000u);  // the original stays unresolved
}
