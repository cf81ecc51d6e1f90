// The character-set registry and tables, and the UTF conversions, at
// their edges.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/module.h>
#include <ulvek/nls.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

// Drives the registry, the built-in tables and the UTF helpers through their public calls and
// compares results with literal values. Tables are fetched by name with load_nls and handed back
// with unload_nls, so the checks work on the same objects as other users of the registry. The
// registry checks change that shared state for a while: they hide cp437 behind a second table and
// must unregister it again, or later lookups of cp437 would meet the wrong one. The remaining
// suites read the tables and otherwise work on local buffers.
KTEST_SUITE(registry) {
    // Built in, newest first; names match exactly.
    static const char* const builtin[] = {"cp437", "ascii", "iso8859-1", "iso8859-15", "utf8"};
    for (const char* name : builtin) {
        nls_charset* tab = load_nls(name);
        if (KT_EXPECT(t, tab != nullptr)) {
            KT_EXPECT_STREQ(t, tab->charset, name);
            unload_nls(tab);
        }
    }
    KT_EXPECT(t, load_nls("CP437") == nullptr);
    KT_EXPECT(t, load_nls("default") == nullptr);
    nls_charset* def = load_nls_default();
    KT_EXPECT_STREQ(t, def->charset, "utf8");
    unload_nls(def);
    unload_nls(nullptr);

    // A table registers once; a new table of a known name hides the old one.
    nls_charset* cp = load_nls("cp437");
    KT_EXPECT_EQ(t, register_nls(cp), -EBUSY);
    // The last table links to nothing: refused all the same, and its
    // owner is left alone (lookups would take references on another).
    static module other;
    KT_EXPECT_EQ(t, __register_nls(cp, &other), -EBUSY);
    KT_EXPECT(t, cp->owner == nullptr);
    // Puts the owner back even if the check above failed, so that neither the copy below nor later
    // lookups carry a pointer to other.
    cp->owner = nullptr;
    // The registry links the table itself, so static storage keeps that link valid even if
    // unregistering fails.
    static nls_charset shadow;
    shadow = *cp;
    // The structure copy also takes over cp's link; a table to be registered has to start
    // unlinked.
    shadow.next = nullptr;
    shadow.charset2upper = cp->charset2lower;
    KT_EXPECT_EQ(t, register_nls(&shadow), 0);
    KT_EXPECT_EQ(t, register_nls(&shadow), -EBUSY);
    nls_charset* found = load_nls("cp437");
    KT_EXPECT(t, found == &shadow);
    unload_nls(found);
    KT_EXPECT_EQ(t, unregister_nls(&shadow), 0);
    KT_EXPECT_EQ(t, unregister_nls(&shadow), -EINVAL);
    // With the shadow gone the search reaches the first table again, which shows that it was
    // hidden and not replaced.
    found = load_nls("cp437");
    KT_EXPECT(t, found == cp);
    unload_nls(found);
    unload_nls(cp);
}

// Looks characters up in the reverse pages, takes the found byte back through the forward table,
// and then compares the case maps with lists worked out from the character sets.
KTEST_SUITE(single_byte_tables) {
    struct row {
        const char* table;
        u16 uni;
        int len;      // uni2char's result
        u8 byte;
    };
    static const row rows[] = {
        {"iso8859-1", 0x00E9, 1, 0xE9}, {"iso8859-1", 0x20AC, -EINVAL, 0}, {"iso8859-1", 0x0000, -EINVAL, 0},
        {"iso8859-15", 0x20AC, 1, 0xA4}, {"iso8859-15", 0x00A4, -EINVAL, 0}, {"iso8859-15", 0x0178, 1, 0xBE},
        {"cp437", 0x00E9, 1, 0x82}, {"cp437", 0x2592, 1, 0xB1}, {"cp437", 0x03A3, 1, 0xE4},
        {"cp437", 0x00A0, 1, 0xFF}, {"cp437", 0x0001, 1, 0x01}, {"cp437", 0x00C0, -EINVAL, 0},
        {"ascii", 0x0041, 1, 0x41}, {"ascii", 0x00E9, -EINVAL, 0},
    };
    for (const row& r : rows) {
        nls_charset* t2 = load_nls(r.table);
        if (!KT_EXPECT(t, t2 != nullptr)) continue;
        u8 out = 0;
        int n = t2->uni2char(r.uni, &out, 1);
        // The byte is compared only after a successful lookup, since a failed one leaves out
        // untouched. A mismatch in either value prints the row.
        if (!KT_EXPECT_EQ(t, n, r.len) || (n == 1 && !KT_EXPECT_EQ(t, out, r.byte)))
            printk("  %s U+%04X\n", r.table, r.uni);
        if (n == 1) {
            u16 back = 0;
            KT_EXPECT_EQ(t, t2->char2uni(&out, 1, &back), 1);
            KT_EXPECT_EQ(t, back, r.uni);
        }
        // Room is checked before the character, so even rows that are not in the set, such as
        // U+20AC in iso8859-1, must report -ENAMETOOLONG here.
        KT_EXPECT_EQ(t, t2->uni2char(r.uni, &out, 0), -ENAMETOOLONG);
        unload_nls(t2);
    }
    nls_charset* ascii = load_nls("ascii");
    u16 u;
    const u8 zero = 0, high = 0x80;
    // Zero marks an empty place in the forward table, so byte 0 is refused like the unassigned
    // 0x80.
    KT_EXPECT_EQ(t, ascii->char2uni(&zero, 1, &u), -EINVAL);
    KT_EXPECT_EQ(t, ascii->char2uni(&high, 1, &u), -EINVAL);
    unload_nls(ascii);

    // Case maps: the rule's zeros (no counterpart in the set) and pairs.
    struct zeros {
        const char* table;
        bool upper;
        const u8* bytes;
        unsigned n;
    };
    // These are capital gamma, theta and omega, whose small forms the set lacks: 0xE2 is U+0393,
    // and U+03B3 has no byte.
    static const u8 cp437_lower0[] = {0xE2, 0xE9, 0xEA};
    // For instance 0x83 is U+00E2, whose capital U+00C2 is not in the set, and 0x9F is U+0192,
    // whose capital U+0191 is not either.
    static const u8 cp437_upper0[] = {0x83, 0x85, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x93, 0x95, 0x96, 0x97,
                                      0x98, 0x9F, 0xA0, 0xA1, 0xA2, 0xA3, 0xE0, 0xE3, 0xE6, 0xE7, 0xEB, 0xEE};
    // The capital of 0xFF is U+0178, which Latin-1 lacks. ISO 8859-15 has it at 0xBE, so only
    // 0xB5, whose capital is U+039C, remains in the next list.
    static const u8 latin1_upper0[] = {0xB5, 0xFF};
    static const u8 latin9_upper0[] = {0xB5};
    static const zeros zero_rows[] = {
        {"cp437", false, cp437_lower0, sizeof(cp437_lower0)}, {"cp437", true, cp437_upper0, sizeof(cp437_upper0)},
        {"iso8859-1", false, nullptr, 0}, {"iso8859-1", true, latin1_upper0, sizeof(latin1_upper0)},
        {"iso8859-15", false, nullptr, 0}, {"iso8859-15", true, latin9_upper0, sizeof(latin9_upper0)},
    };
    for (const zeros& z : zero_rows) {
        nls_charset* t2 = load_nls(z.table);
        const u8* map = z.upper ? t2->charset2upper : t2->charset2lower;
        unsigned found = 0;
        // Byte 0 is left out because it holds no character, and its map entry is 0 in these tables
        // by rule.
        for (unsigned b = 1; b < 256; b++) {
            if (map[b]) continue;
            bool listed = false;
            for (unsigned k = 0; k < z.n; k++) listed |= z.bytes[k] == b;
            if (!KT_EXPECT(t, listed)) printk("  %s %s map: 0 at 0x%02x\n", z.table, z.upper ? "upper" : "lower", b);
            found++;
        }
        // The check in the loop catches zeros that are not listed; the count catches listed bytes
        // that have a mapping after all.
        KT_EXPECT_EQ(t, found, z.n);
        unload_nls(t2);
    }
    struct pair {
        const char* table;
        u8 upper, lower;
    };
    // The bytes need not lie 0x20 apart: in iso8859-15, 0xBE is U+0178 and its small form U+00FF
    // sits at 0xFF.
    static const pair pairs[] = {
        {"cp437", 0x80, 0x87}, {"cp437", 0x90, 0x82}, {"cp437", 0xA5, 0xA4}, {"cp437", 0xE4, 0xE5},
        {"cp437", 0xE8, 0xED}, {"iso8859-1", 0xC0, 0xE0}, {"iso8859-15", 0xA6, 0xA8}, {"iso8859-15", 0xBE, 0xFF},
        {"iso8859-15", 0xBC, 0xBD}, {"cp437", 'A', 'a'},
    };
    for (const pair& pr : pairs) {
        nls_charset* t2 = load_nls(pr.table);
        if (!KT_EXPECT_EQ(t, t2->charset2lower[pr.upper], pr.lower) || !KT_EXPECT_EQ(t, t2->charset2upper[pr.lower], pr.upper))
            printk("  %s 0x%02x/0x%02x\n", pr.table, pr.upper, pr.lower);
        unload_nls(t2);
    }
    // Sharp s maps to itself both ways.
    nls_charset* l1 = load_nls("iso8859-1");
    // Neither case function maps U+00DF, and a character without a mapping keeps its own byte; 0
    // is kept for a counterpart that the set lacks.
    KT_EXPECT_EQ(t, l1->charset2upper[0xDF], 0xDF);
    KT_EXPECT_EQ(t, l1->charset2lower[0xDF], 0xDF);
    unload_nls(l1);
}

// Covers where this table differs from the single-byte ones: results longer than one byte, '?'
// left behind on failure, and NUL as a valid character.
KTEST_SUITE(utf8_table) {
    nls_charset* u8t = load_nls("utf8");
    if (!KT_EXPECT(t, u8t != nullptr)) return;
    u16 u = 0;
    const u8 emoji[] = {0xF0, 0x9F, 0x98, 0x80};
    // The bytes are well formed but encode U+1F600, which is too large for one u16.
    KT_EXPECT_EQ(t, u8t->char2uni(emoji, 4, &u), -EINVAL);
    KT_EXPECT_EQ(t, u, '?');
    const u8 zero = 0;
    KT_EXPECT_EQ(t, u8t->char2uni(&zero, 1, &u), 1);
    KT_EXPECT_EQ(t, u, 0);
    const u8 e_acute[] = {0xC3, 0xA9};
    KT_EXPECT_EQ(t, u8t->char2uni(e_acute, 2, &u), 2);
    KT_EXPECT_EQ(t, u, 0xE9);
    u8 out[4] = {};
    // U+0800 is the first code point that needs three bytes, so room for two fails and room for
    // three succeeds.
    KT_EXPECT_EQ(t, u8t->uni2char(0x0800, out, 2), -EINVAL);
    KT_EXPECT_EQ(t, out[0], '?');
    KT_EXPECT_EQ(t, u8t->uni2char(0x0800, out, 3), 3);
    // A lone surrogate has no UTF-8 form, however much room there is.
    KT_EXPECT_EQ(t, u8t->uni2char(0xD800, out, 3), -EINVAL);
    KT_EXPECT_EQ(t, u8t->uni2char(0x41, out, 0), -ENAMETOOLONG);
    KT_EXPECT_EQ(t, u8t->charset2lower['A'], 'A');
    unload_nls(u8t);
}

KTEST_SUITE(utf_conversions) {
    struct bad {
        u8 s[4];
        int len;
    };
    // In order: an overlong zero, the surrogate U+D800, U+110000 just past the limit, a second
    // byte that is no continuation, a sequence cut short, and a lead byte that UTF-8 does not
    // allow.
    static const bad rejected[] = {
        {{0xC0, 0x80}, 2}, {{0xED, 0xA0, 0x80}, 3}, {{0xF4, 0x90, 0x80, 0x80}, 4},
        {{0xE2, 0x28, 0xA1}, 3}, {{0xE2, 0x82}, 2}, {{0xF8, 0x88, 0x80, 0x80}, 4},
    };
    u32 cp;
    for (const bad& b : rejected) KT_EXPECT_EQ(t, utf8_to_utf32(b.s, b.len, &cp), -1);
    const u8 euro[] = {0xE2, 0x82, 0xAC};
    KT_EXPECT_EQ(t, utf8_to_utf32(euro, 3, &cp), 3);
    KT_EXPECT_EQ(t, cp, 0x20ACu);
    const u8 max[] = {0xF4, 0x8F, 0xBF, 0xBF};
    KT_EXPECT_EQ(t, utf8_to_utf32(max, 4, &cp), 4);
    KT_EXPECT_EQ(t, cp, 0x10FFFFu);
    KT_EXPECT_EQ(t, utf8_to_utf32(euro, 0, &cp), -1);
    const u8 a = 'a';
    KT_EXPECT_EQ(t, utf8_to_utf32(&a, 0, &cp), 1);  // one byte needs no room check

    u8 out[8];
    // A null output buffer yields 0, which is neither a length nor the -1 of a failure.
    KT_EXPECT_EQ(t, utf32_to_utf8(0x20AC, nullptr, 4), 0);
    KT_EXPECT_EQ(t, utf32_to_utf8(0x110000, out, 4), -1);
    KT_EXPECT_EQ(t, utf32_to_utf8(0xDC00, out, 4), -1);
    KT_EXPECT_EQ(t, utf32_to_utf8(0x20AC, out, 2), -1);
    KT_EXPECT_EQ(t, utf32_to_utf8(0x1F600, out, 4), 4);
    KT_EXPECT(t, out[0] == 0xF0 && out[1] == 0x9F && out[2] == 0x98 && out[3] == 0x80);

    u16 w[4] = {};
    const u8 smile[] = {0xF0, 0x9F, 0x98, 0x80};
    // The character needs a surrogate pair. With room for one unit, no half is counted and the
    // result is 0 instead of an error.
    KT_EXPECT_EQ(t, utf8s_to_utf16s(smile, 4, UTF16_HOST_ENDIAN, w, 1), 0);
    KT_EXPECT_EQ(t, utf8s_to_utf16s(smile, 4, UTF16_HOST_ENDIAN, w, 2), 2);
    // 0x1F600 - 0x10000 is 0xF600; its top ten bits, 0x3D, give 0xD83D and its low ten, 0x200,
    // give 0xDE00.
    KT_EXPECT(t, w[0] == 0xD83D && w[1] == 0xDE00);
    KT_EXPECT_EQ(t, utf8s_to_utf16s(smile, 4, UTF16_BIG_ENDIAN, w, 2), 2);
    // The same two units with their bytes swapped, as a little-endian host reads them.
    KT_EXPECT(t, w[0] == 0x3DD8 && w[1] == 0x00DE);
    const u8 stop[] = {'a', 0, 'b'};
    KT_EXPECT_EQ(t, utf8s_to_utf16s(stop, 3, UTF16_HOST_ENDIAN, w, 4), 1);
    const u8 broken[] = {'a', 0xC3};
    // The valid 'a' in front does not turn the cut sequence into a partial success.
    KT_EXPECT_EQ(t, utf8s_to_utf16s(broken, 2, UTF16_HOST_ENDIAN, w, 4), -EINVAL);

    struct back {
        u16 in[3];
        int len, room;
        const char* out;
    };
    // Unpaired surrogates are dropped without an error. U+00E9 needs two bytes and is skipped when
    // one is left, yet the 'A' after it still fits. A zero unit ends the conversion.
    static const back backs[] = {
        {{0xDC00, 0x0041}, 2, 8, "A"},
        {{0xD800, 0x0041}, 2, 8, "A"},
        {{0xD800}, 1, 8, ""},
        {{0x00E9, 0x0041}, 2, 1, "A"},
        {{0xD83D, 0xDE00}, 2, 8, "\xF0\x9F\x98\x80"},
        {{0x0041, 0x0000, 0x0042}, 3, 8, "A"},
    };
    for (const back& b : backs) {
        // One byte larger than the largest room in the rows.
        u8 s[9] = {};
        int n = utf16s_to_utf8s(b.in, b.len, UTF16_HOST_ENDIAN, s, b.room);
        KT_EXPECT_EQ(t, n, static_cast<int>(strlen(b.out)));
        KT_EXPECT(t, !memcmp(s, b.out, strlen(b.out)));
    }
    const u16 be[] = {0x4100};
    u8 s[4] = {};
    KT_EXPECT_EQ(t, utf16s_to_utf8s(be, 1, UTF16_BIG_ENDIAN, s, 4), 1);
    KT_EXPECT_EQ(t, s[0], 'A');
}
