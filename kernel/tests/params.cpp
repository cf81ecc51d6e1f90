// The command-line walker: words, quotes, blanks, levels, "--" and errors.
#include <ulvek/err.h>
#include <ulvek/ktest.h>
#include <ulvek/params.h>
#include <ulvek/string.h>

namespace {

constinit int int_v;
constinit unsigned uint_v;
constinit bool bool_v;

const kernel_param table[] = {
    {"a", &param_ops_int, 0, -1, 0, &int_v},
    {"flag", &param_ops_bool, 0, -1, 0, &bool_v},
    {"b_c", &param_ops_uint, 0, 3, 0, &uint_v},  // a later level
};
constexpr unsigned kRows = sizeof(table) / sizeof(table[0]);

struct seen_word {
    const char* param;
    const char* val;
};
constinit seen_word seen[8];
constinit unsigned n_seen;

int record_unknown(char* param, char* val, const char*) {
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
    char* rest = parse_args("test", line, table, kRows, -1, -1, record_unknown);
    KT_EXPECT_EQ(t, int_v, -5);
    KT_EXPECT(t, bool_v);
    KT_EXPECT_EQ(t, uint_v, 0u);  // level 3 lies outside -1..-1: skipped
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
    KT_EXPECT(t, parse_args("test", at_level, table, kRows, 3, 3, nullptr) == nullptr);
    KT_EXPECT_EQ(t, uint_v, 9u);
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
        strlcpy(line, c.line, sizeof(line));
        char* r = parse_args("test", line, table, kRows, -1, -1, nullptr);
        KT_EXPECT(t, IS_ERR(r));
        KT_EXPECT_EQ(t, PTR_ERR(r), c.err);
    }
}
