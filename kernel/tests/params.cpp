// The command-line walker: words, quotes, blanks, levels, "--" and errors.
#include <ulvek/err.h>
#include <ulvek/ktest.h>
#include <asm/page.h>
#include <ulvek/panic.h>
#include <ulvek/params.h>
#include <ulvek/string.h>

// Gives command lines to parse_args and checks the variables its table rows point to, the words
// handed to the callback and the returned pointer or error. The first table serves the tests of
// word splitting, levels and errors; the second has a row per value type, and set_and_show takes a
// word through parsing and back to text. The variables are globals that keep their values between
// calls, and reset clears only those of the first table.
extern "C" unsigned long tainted_mask;

namespace {

constinit int int_v;
constinit unsigned uint_v;
constinit bool bool_v;

// The fourth field is the level: parse_args sets a row only if it lies within the range given by
// the caller.
const kernel_param table[] = {
    {"a", &param_ops_int, 0, -1, 0, &int_v},
    {"flag", &param_ops_bool, 0, -1, 0, &bool_v},
    {"b_c", &param_ops_uint, 0, 3, 0, &uint_v},  // a later level
};
constexpr unsigned kRows = sizeof(table) / sizeof(table[0]);

// Holds the pointers passed to the callback, not copies, so the parsed line must outlive the
// checks.
struct seen_word {
    const char* param;
    const char* val;
};
constinit seen_word seen[8];
constinit unsigned n_seen;

int record_unknown(char* param, char* val, const char*) {
    // Words past the eighth are dropped. Returning 0 lets the parse go on.
    if (n_seen < 8) seen[n_seen++] = {param, val};
    return 0;
}

void reset() {
    int_v = 0;
    uint_v = 0;
    bool_v = false;
    n_seen = 0;
}

}  // namespace

KTEST_SUITE(parse_args_words) {
    reset();
    // 0xa0 is a Latin-1 blank like the others.
    char line[] = "  a=-5 flag b-c=7 \"q x\" d=\"v w\"\xa0"
                  "e=1   -- x y";
    // The literal is split after \xa0 because the hex escape would otherwise take the e of "e=1"
    // as one more digit. The word b-c matches the row b_c, as dash and underscore count as equal.
    char* rest = parse_args("test", line, table, kRows, -1, -1, record_unknown);
    KT_EXPECT_EQ(t, int_v, -5);
    KT_EXPECT(t, bool_v);
    KT_EXPECT_EQ(t, uint_v, 0u);  // level 3 lies outside -1..-1: skipped
    // Only "q x", d and e: a known parameter skipped for its level is not reported as unknown.
    KT_ASSERT(t, n_seen == 3);
    KT_EXPECT_STREQ(t, seen[0].param, "q x");
    KT_EXPECT(t, seen[0].val == nullptr);
    KT_EXPECT_STREQ(t, seen[1].param, "d");
    KT_EXPECT_STREQ(t, seen[1].val, "v w");
    KT_EXPECT_STREQ(t, seen[2].param, "e");
    KT_EXPECT_STREQ(t, seen[2].val, "1");
    KT_ASSERT(t, !IS_ERR_OR_NULL(rest));
    KT_EXPECT_STREQ(t, rest, "x y");

    char at_level[] = "b_c=9 flag=n";
    // With no "--" in the line there is no rest to return, hence null.
    KT_EXPECT(t, parse_args("test", at_level, table, kRows, 3, 3, nullptr) == nullptr);
    KT_EXPECT_EQ(t, uint_v, 9u);
    // Still true from the first line, as there is no reset in between; flag=n was skipped.
    KT_EXPECT(t, bool_v);  // level -1 lies outside 3..3
}

KTEST_SUITE(parse_args_errors) {
    static constexpr struct {
        const char* line;
        long err;
    } cases[] = {
        {"a=zz", -EINVAL},     // the setter refuses the value
        {"a", -EINVAL},        // an int needs a value
        {"flag=maybe", -EINVAL},
        {"nosuch=1", -ENOENT}, // unknown, with no callback
    };
    for (const auto& c : cases) {
        reset();
        char line[32];
        // The parser works on a writable line, and the cases are string literals.
        strlcpy(line, c.line, sizeof(line));
        char* r = parse_args("test", line, table, kRows, -1, -1, nullptr);
        KT_EXPECT(t, IS_ERR(r));
        KT_EXPECT_EQ(t, PTR_ERR(r), c.err);
    }
}

namespace {

constinit u8 byte_v;
constinit s16 short_v;
constinit u16 ushort_v;
constinit unsigned long long ullong_v;
constinit long long_v;
constinit char* charp_v;
constinit bool invbool_v;
constinit int bint_v;
// Five characters and the terminator: "abcde" fits, "abcdef" gives -ENOSPC.
constinit char str_buf[6];
constinit param_string str_p = {sizeof(str_buf), str_buf};
constinit int arr_v[3];
constinit unsigned arr_n;
constinit param_array arr_p = {3, sizeof(int), &arr_n, &param_ops_int, arr_v};

const kernel_param typed[] = {
    {"byte", &param_ops_byte, 0, -1, 0, &byte_v},
    {"short", &param_ops_short, 0, -1, 0, &short_v},
    {"ushort", &param_ops_ushort, 0, -1, 0, &ushort_v},
    {"ullong", &param_ops_ullong, 0, -1, 0, &ullong_v},
    {"long", &param_ops_long, 0, -1, 0, &long_v},
    {"charp", &param_ops_charp, 0, -1, 0, &charp_v},
    {"invbool", &param_ops_invbool, 0, -1, 0, &invbool_v},
    {"bint", &param_ops_bint, 0, -1, 0, &bint_v},
    {"str", &param_ops_string, 0, -1, 0, &str_p},
    {"arr", &param_array_ops, 0, -1, 0, &arr_p},
    {"unsafe", &param_ops_int, 0, -1, KERNEL_PARAM_FL_UNSAFE, &long_v},
};
constexpr unsigned kTyped = sizeof(typed) / sizeof(typed[0]);

// Compares names exactly, so words for set_and_show must be spelled as in the table, without
// dashes for underscores.
const kernel_param* row(const char* name) {
    for (const kernel_param& p : typed)
        if (!strcmp(p.name, name)) return &p;
    return nullptr;
}

// Parses one word against the typed table; then shows the row as sysfs would.
long set_and_show(const char* word, char* shown, size_t n) {
    char line[64];
    // This copy is gone on return, which is what shows that charp keeps a string of its own.
    strlcpy(line, word, sizeof(line));
    char* r = parse_args("test", line, typed, kTyped, -1, -1, nullptr);
    if (IS_ERR(r)) return PTR_ERR(r);
    char name[16];
    strlcpy(name, word, sizeof(name));
    // A bare word such as "bint" has no '=' and is already the name.
    if (char* eq = strchr(name, '=')) *eq = '\0';
    static char page[PAGE_SIZE];
    // Keeps a parameter from being changed through sysfs while its text is made.
    __kernel_param_lock();
    // row cannot return null here: a name missing from the table has already ended in -ENOENT
    // above.
    int len = row(name)->ops->get(page, row(name));
    __kernel_param_unlock();
    if (len < 0) return len;
    strlcpy(shown, page, n);
    return 0;
}

}  // namespace

KTEST_SUITE(param_types_set_and_show) {
    // Numbers take C prefixes: 0x7f is 127 and 010 is octal 8. The range cases sit at the edge of
    // the type, as with -32768 and 32768 for short.
    static constexpr struct {
        const char* word;
        long err;
        const char* shown;
    } cases[] = {
        {"byte=0x7f", 0, "127"},        {"byte=256", -ERANGE, nullptr},
        {"short=-32768", 0, "-32768"},  {"short=32768", -ERANGE, nullptr},
        {"ushort=010", 0, "8"},         {"ullong=18446744073709551615", 0, "18446744073709551615"},
        {"long=-1", 0, "-1"},           {"long=1x", -EINVAL, nullptr},
        {"invbool=y", 0, "Y"},          {"invbool", -EINVAL, nullptr},  // needs a value
        {"bint", 0, "1"},               {"bint=n", 0, "0"},
        {"str=abcde", 0, "abcde"},      {"str=abcdef", -ENOSPC, nullptr},
        {"arr=1,x", -EINVAL, nullptr},  {"arr=1,-2", 0, "1,-2"},
        {"arr=4,5,6,7", -EINVAL, nullptr},
    };
    // The order matters: the check of arr_v after the loop needs "arr=4,5,6,7" to be the last
    // array case.
    for (const auto& c : cases) {
        char shown[32] = {};
        KT_EXPECT_EQ(t, set_and_show(c.word, shown, sizeof(shown)), c.err);
        if (c.shown) KT_EXPECT_STREQ(t, shown, c.shown);
    }
    // Four values for three slots: three stored, then the refusal.
    KT_EXPECT(t, arr_v[0] == 4 && arr_v[1] == 5 && arr_v[2] == 6);
    // A string set after start-up is a copy (the line it came from is
    // gone), replaced by the next one.
    char shown[32];
    KT_EXPECT_EQ(t, set_and_show("charp=first", shown, sizeof(shown)), 0);
    KT_EXPECT_STREQ(t, shown, "first");
    KT_EXPECT_EQ(t, set_and_show("charp=second", shown, sizeof(shown)), 0);
    KT_EXPECT_STREQ(t, shown, "second");
    // Releases the copy of "second" that charp still holds.
    destroy_params(typed, kTyped);
    // An unsafe parameter taints the kernel when set.
    unsigned long saved = tainted_mask;
    tainted_mask = 0;
    KT_EXPECT_EQ(t, set_and_show("unsafe=3", shown, sizeof(shown)), 0);
    KT_EXPECT(t, test_taint(TAINT_USER));
    tainted_mask = saved;
}
