// Glob matching, MAC addresses, the OID registry and random UUIDs.
#include <ulvek/errno.h>
#include <ulvek/glob.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/net_utils.h>
#include <ulvek/oid_registry.h>
#include <ulvek/string.h>
#include <ulvek/uuid.h>

// Checks name and identifier helpers against fixed expectations. The glob and MAC suites walk
// tables of independent cases, while the OID suites call lookup and printing directly. One loop
// also joins the two, printing each registry entry and encoding the text again for a new lookup.
// The UUID suite cannot predict its values, so it tests only the fixed bits and that neighbours
// differ. No suite leaves state behind for another.
KTEST_SUITE(glob_match_cases) {
    // A "]" directly after the opening bracket is a member, an unclosed "[" is literal, and a
    // reversed range such as "[z-a]" matches nothing. In "[a-c-e]" the range ends at c, so "-" and
    // "e" stand for themselves and "d" fails.
    static constexpr struct {
        const char* pat;
        const char* str;
        bool match;
    } cases[] = {
        {"*.ko", "a/b.ko", true},     {"[!a-c]x", "bx", false},   {"[!a-c]x", "dx", true},
        {"[]]", "]", true},           {"[]a]", "a", true},        {"a[", "a[", true},
        {"a[b", "a[b", true},         {"?", "", false},           {"?", "a", true},
        {"*", "", true},              {"a*", "a", true},          {"*a*b", "xaxxb", true},
        {"*a*b", "xaxxbc", false},    {"a*b*c", "abbbbc", true},  {"\\*", "*", true},
        {"\\*", "a", false},          {"[a-]", "-", true},        {"[z-a]", "m", false},
        {"[0-9][0-9]", "42", true},   {"[0-9][0-9]", "4x", false}, {"sd[a-z]", "sdq", true},
        {"*[!.]", "abc.", false},     {"abc", "ABC", false},      {"a\\", "a\\", true},
        {"*?*?", "a", false},         {"*?*?", "ab", true},       {"[a-c-e]", "d", false},
        {"[a-c-e]", "e", true},
    };
    for (const auto& c : cases)
        if (!KT_EXPECT_EQ(t, glob_match(c.pat, c.str), c.match)) pr_err("  \"%s\" vs \"%s\"\n", c.pat, c.str);
}

KTEST_SUITE(mac_pton_cases) {
    static constexpr struct {
        const char* text;
        bool ok;
        u8 mac[6];
    } cases[] = {
        {"00:1a:2B:3c:4D:5e", true, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
        {"00:11:22:33:44:55:66", true, {0, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"00-11-22-33-44-55", false, {}},
        {"0:11:22:33:44:55", false, {}},
        {"00:11:22:33:44:5", false, {}},
        {"00:11:22:33:44:5g", false, {}},
        {"", false, {}},
    };
    // Text after the sixth byte is ignored, but every byte needs two hex digits and a colon
    // between. On failure the output must keep its fill of nines, so a parser that stores bytes
    // before it has checked the whole text fails here.
    for (const auto& c : cases) {
        u8 mac[6] = {9, 9, 9, 9, 9, 9};
        static const u8 untouched[6] = {9, 9, 9, 9, 9, 9};
        KT_EXPECT_EQ(t, mac_pton(c.text, mac), c.ok);
        KT_EXPECT(t, memcmp(mac, c.ok ? c.mac : untouched, 6) == 0);
    }
}

KTEST_SUITE(oid_registry_lookup) {
    static const u8 common_name[] = {0x55, 0x04, 0x03};
    static const u8 rsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
    static const u8 sha256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    // Differs from common_name only in the last byte, so a lookup that compares less than the
    // whole encoding would be caught. OID__NR is the answer for "not found".
    static const u8 unknown[] = {0x55, 0x04, 0x05};
    KT_EXPECT_EQ(t, look_up_OID(common_name, sizeof(common_name)), OID_commonName);
    KT_EXPECT_EQ(t, static_cast<int>(OID_commonName), 31);
    KT_EXPECT_EQ(t, look_up_OID(rsa, sizeof(rsa)), OID_rsaEncryption);
    KT_EXPECT_EQ(t, look_up_OID(sha256, sizeof(sha256)), OID_sha256);
    KT_EXPECT_EQ(t, look_up_OID(unknown, sizeof(unknown)), OID__NR);
    KT_EXPECT_EQ(t, look_up_OID(rsa, sizeof(rsa) - 1), OID__NR);
    KT_EXPECT_EQ(t, look_up_OID(rsa, 0), OID__NR);

    // Every registry entry prints, and its text parses back to the entry:
    // encode the dotted text again and look it up.
    char text[64];
    unsigned wrong = 0;
    for (int oid = 0; oid < OID__NR; ++oid) {
        int len = sprint_OID(static_cast<OID>(oid), text, sizeof(text));
        u8 enc[32];
        unsigned n = 0;
        unsigned long arcs[12] = {};
        unsigned narcs = 0;
        // The number parser stops at a dot, which is skipped, or at the terminator, which ends the
        // loop.
        for (const char* p = text; *p && narcs < 12; ++narcs) {
            char* end;
            arcs[narcs] = simple_strtoul(p, &end, 10);
            p = *end == '.' ? end + 1 : end;
        }
        // The first two arcs share one byte: 1.2 becomes 1 * 40 + 2 = 42, or 0x2a.
        enc[n++] = static_cast<u8>(arcs[0] * 40 + arcs[1]);
        for (unsigned i = 2; i < narcs; ++i) {
            u8 groups[5];
            unsigned g = 0;
            // Splits an arc into 7-bit groups, lowest first; the g == 0 test gives a zero arc its
            // one byte. The groups are then written in reverse, with 0x80 on all but the last: 840
            // = 6 * 128 + 72 becomes 0x86 0x48.
            for (unsigned long v = arcs[i]; g == 0 || v; v >>= 7) groups[g++] = v & 0x7f;
            while (g--) enc[n++] = groups[g] | (g ? 0x80 : 0);
        }
        if (len != static_cast<int>(strlen(text)) || look_up_OID(enc, n) != oid) ++wrong;
    }
    KT_EXPECT_EQ(t, wrong, 0u);
}

KTEST_SUITE(oid_sprint) {
    static const u8 rsadsi[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d};
    char text[32];
    KT_EXPECT_EQ(t, sprint_oid(rsadsi, sizeof(rsadsi), text, sizeof(text)), 14);
    KT_EXPECT_STREQ(t, text, "1.2.840.113549");
    // The text needs 14 characters and a NUL, so a short buffer gives an error, not a truncated
    // length.
    KT_EXPECT_EQ(t, sprint_oid(rsadsi, sizeof(rsadsi), text, 10), -ENOBUFS);
    KT_EXPECT_EQ(t, sprint_oid(rsadsi, sizeof(rsadsi), text, 0), -ENOBUFS);
    KT_EXPECT_EQ(t, sprint_oid(rsadsi, 0, text, sizeof(text)), -EBADMSG);
    KT_EXPECT_EQ(t, sprint_oid(rsadsi, 2, text, sizeof(text)), -EBADMSG);  // ends inside 840
    KT_EXPECT_EQ(t, sprint_OID(OID_commonName, text, sizeof(text)), 7);
    KT_EXPECT_STREQ(t, text, "2.5.4.3");
    KT_EXPECT_EQ(t, sprint_OID(OID_smimeAuthenticatedAttrs, text, sizeof(text)), 26);
    KT_EXPECT_STREQ(t, text, "1.2.840.113549.1.9.16.2.11");
}

KTEST_SUITE(uuid_random_version4) {
    unsigned bad = 0, same = 0;
    uuid_be prev_be = {};
    for (int i = 0; i < 64; ++i) {
        uuid_be be;
        uuid_le le;
        uuid_be_gen(&be);
        uuid_le_gen(&le);
        if ((be.b[6] & 0xf0) != 0x40 || (be.b[8] & 0xc0) != 0x80) ++bad;
        // The little-endian layout stores the 16-bit field holding the version low byte first, so
        // the version nibble sits in byte 7, not 6.
        if ((le.b[7] & 0xf0) != 0x40 || (le.b[8] & 0xc0) != 0x80) ++bad;
        if (memcmp(&be, &prev_be, 16) == 0) ++same;
        prev_be = be;
    }
    KT_EXPECT_EQ(t, bad, 0u);
    KT_EXPECT_EQ(t, same, 0u);
}
