// Boot-option values, mount-option tokens and argument vectors.
#include <ulvek/argv_split.h>
#include <ulvek/errno.h>
#include <ulvek/gfp.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/parser.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

// Exercises the parsers that turn option text into values: integers and ranges, sizes with
// suffixes, mount-option tokens, wildcards and word splitting. Most checks look at two things, the
// value produced and how far the parser moved or what it left untouched. Outputs are therefore
// often preset to a marker before a call that should fail or stop early. Captures and vectors
// returned by the parsers are used before their backing buffer is reused or freed.
KTEST_SUITE(cmdline_get_option) {
    char text[] = "5,6";
    char* cur = text;
    int v = -1;
    // The result tells what follows the number: 0 means no number, 1 a number alone, 2 a number
    // and a comma, 3 a number and a "-". The comma is consumed, so the cursor lands on "6"; the
    // "-" of a range is left for the caller.
    KT_EXPECT_EQ(t, get_option(&cur, &v), 2);
    KT_EXPECT_EQ(t, v, 5);
    KT_EXPECT(t, cur == text + 2);
    KT_EXPECT_EQ(t, get_option(&cur, &v), 1);
    KT_EXPECT_EQ(t, v, 6);
    KT_EXPECT_EQ(t, get_option(&cur, &v), 0);
    char range[] = "0x10-3";
    cur = range;
    KT_EXPECT_EQ(t, get_option(&cur, &v), 3);
    KT_EXPECT_EQ(t, v, 16);
    KT_EXPECT(t, *cur == '-');
    char word[] = "abc";
    cur = word;
    KT_EXPECT_EQ(t, get_option(&cur, &v), 0);
    KT_EXPECT_EQ(t, v, 0);
    // The cursor's address is valid here, but the cursor itself is null; that counts as no number.
    char* null_cur = nullptr;
    KT_EXPECT_EQ(t, get_option(&null_cur, &v), 0);
    // A sign with no digit after it is no number.
    char sign[] = "-";
    cur = sign;
    // Preset to a nonzero value so that the zero stored on failure can be seen.
    v = -1;
    KT_EXPECT_EQ(t, get_option(&cur, &v), 0);
    KT_EXPECT_EQ(t, v, 0);
    char negative[] = "-7";
    cur = negative;
    KT_EXPECT_EQ(t, get_option(&cur, &v), 1);
    KT_EXPECT_EQ(t, v, -7);
}

KTEST_SUITE(cmdline_get_options) {
    static constexpr struct {
        const char* text;
        // Array size including slot 0, which holds the count, so 4 leaves room for three values.
        // "1,2,3,4,5" then stops at offset 6, just after the comma that follows the 3.
        int nints;
        int count;
        int values[6];
        int stop;  // offset where parsing stopped
    } cases[] = {
        {"1,3-5,9", 8, 5, {1, 3, 4, 5, 9}, 7},
        {"5-3", 8, 0, {}, 1},
        {"7", 8, 1, {7}, 1},
        {"1,2,3,4,5", 4, 3, {1, 2, 3}, 6},
        {"2-2,x", 8, 1, {2}, 4},
        // A range that would run past the array keeps what fits.
        {"1-100", 4, 3, {1, 2, 3}, 2},
        // ... also when the range's length does not fit in an int.
        {"-2147483648-2147483647", 4, 3, {-2147483647 - 1, -2147483647, -2147483646}, 12},
        {"", 4, 0, {}, 0},
        {"1,-", 4, 1, {1}, 2},
    };
    for (const auto& c : cases) {
        int ints[9];
        // Fills the array with a pattern so that ints[nints], the first slot past the stated size,
        // shows an overrun. The array has nine slots because the largest nints is 8.
        memset(ints, 0x7f, sizeof(ints));
        const char* end = get_options(c.text, c.nints, ints);
        bool ok = ints[0] == c.count && end == c.text + c.stop && ints[c.nints] == 0x7f7f7f7f;
        for (int i = 0; i < c.count && ok; ++i) ok = ints[i + 1] == c.values[i];
        if (!KT_EXPECT(t, ok)) pr_err("  \"%s\": count %d, stop %d\n", c.text, ints[0], static_cast<int>(end - c.text));
    }
}

KTEST_SUITE(cmdline_memparse) {
    static constexpr struct {
        const char* text;
        unsigned long long value;
        // Characters consumed, including a suffix: "12x" stops before the x. "16E" is 16 * 2^60 =
        // 2^64, which wraps to 0, yet all three characters are used.
        int used;
    } cases[] = {
        {"64M", 64ULL << 20, 3}, {"0x10k", 16384, 5},        {"12x", 12, 2},
        {"1G", 1ULL << 30, 2},   {"2T", 2ULL << 40, 2},      {"3p", 3ULL << 50, 2},
        {"1E", 1ULL << 60, 2},   {"16E", 0, 3},              {"010", 8, 3},
        {"192M@64M", 192ULL << 20, 4},
    };
    for (const auto& c : cases) {
        char* end;
        KT_EXPECT_EQ(t, memparse(c.text, &end), c.value);
        KT_EXPECT_EQ(t, end - c.text, c.used);
    }
    KT_EXPECT_EQ(t, memparse("4k", nullptr), 4096ULL);

    // Only a whole comma-separated element counts, so neither the longer "nfsroot" nor the shorter
    // "nf" matches "nfs".
    KT_EXPECT(t, parse_option_str("a,nfs,b", "nfs"));
    KT_EXPECT(t, parse_option_str("nfs", "nfs"));
    KT_EXPECT(t, !parse_option_str("nfsroot,b", "nfs"));
    KT_EXPECT(t, !parse_option_str("a,nf", "nfs"));
    KT_EXPECT(t, !parse_option_str("", "nfs"));
}

KTEST_SUITE(parser_match_token) {
    // Opt_err belongs to the entry with the null pattern, which ends the table and supplies the
    // result when nothing matched.
    enum { Opt_uid, Opt_mode, Opt_name, Opt_pct, Opt_pair, Opt_flag, Opt_err };
    static constexpr option_pattern table[] = {
        {Opt_uid, "uid=%u"},   {Opt_mode, "mode=%o"},      {Opt_name, "name=%5s"}, {Opt_pct, "%%%d"},
        {Opt_pair, "p=%d:%x"}, {Opt_flag, "ro"},           {Opt_err, nullptr},
    };
    substring args[MAX_OPT_ARGS];
    char buf[16];
    auto token = [&](const char* s) {
        // The captures in args point into buf, so each new token overwrites the text behind the
        // earlier ones. Read them before the next call.
        strlcpy(buf, s, sizeof(buf));
        return match_token(buf, table, args);
    };
    int v = 0;
    KT_EXPECT_EQ(t, token("uid=100"), Opt_uid);
    KT_EXPECT_EQ(t, match_int(&args[0], &v), 0);
    KT_EXPECT_EQ(t, v, 100);
    KT_EXPECT_EQ(t, token("mode=0755"), Opt_mode);
    KT_EXPECT_EQ(t, match_octal(&args[0], &v), 0);
    KT_EXPECT_EQ(t, v, 0755);
    KT_EXPECT_EQ(t, token("mode=9"), Opt_err);
    KT_EXPECT_EQ(t, token("uid=100x"), Opt_err);  // text after a number must match the pattern
    KT_EXPECT_EQ(t, token("name=abcdefg"), Opt_err);  // "%5s" takes 5, leaving text
    KT_EXPECT_EQ(t, token("name=abc"), Opt_name);
    char word[3];
    // Returns the full capture length, 3, although only two characters and the NUL fit.
    KT_EXPECT_EQ(t, match_strlcpy(word, &args[0], sizeof(word)), 3u);
    KT_EXPECT_STREQ(t, word, "ab");
    KT_EXPECT_EQ(t, token("name="), Opt_err);
    KT_EXPECT_EQ(t, token("%-12"), Opt_pct);
    KT_EXPECT_EQ(t, match_int(&args[0], &v), 0);
    KT_EXPECT_EQ(t, v, -12);
    KT_EXPECT_EQ(t, token("p=-3:ff"), Opt_pair);
    KT_EXPECT_EQ(t, match_hex(&args[1], &v), 0);
    KT_EXPECT_EQ(t, v, 255);
    // The copy is a separate allocation that the caller must free.
    char* dup = match_strdup(&args[1]);
    KT_ASSERT(t, dup != nullptr);
    KT_EXPECT_STREQ(t, dup, "ff");
    kfree(dup);
    KT_EXPECT_EQ(t, token("ro"), Opt_flag);
    KT_EXPECT_EQ(t, token("rw"), Opt_err);

    // A capture whose text has no digit for the conversion.
    char text[] = "zz";
    substring s = {text, text + 2};
    // A failed conversion must leave the caller's value alone, so 7 has to survive.
    v = 7;
    KT_EXPECT_EQ(t, match_int(&s, &v), -EINVAL);
    KT_EXPECT_EQ(t, v, 7);
}

KTEST_SUITE(parser_match_wildcard) {
    static constexpr struct {
        const char* pattern;
        const char* str;
        bool match;
    } cases[] = {
        {"a*c?", "abbbcd", true}, {"a*c", "abcd", false}, {"*", "", true},     {"?", "", false},
        {"a?c", "abc", true},     {"*b*", "abc", true},   {"a*", "a", true},   {"*c", "abcabc", true},
        {"abc", "abcd", false},   {"a**c", "abc", true},  {"*x", "abc", false},
    };
    // "*c" against "abcabc" needs a retry: the first c is not the end of the string, so the star
    // must grow to take "abcab".
    for (const auto& c : cases)
        if (!KT_EXPECT_EQ(t, match_wildcard(c.pattern, c.str), c.match)) pr_err("  %s / %s\n", c.pattern, c.str);
}

KTEST_SUITE(argv_split_words) {
    int argc = -1;
    char** argv = argv_split(GFP_KERNEL, "  ls  -l ", &argc);
    KT_ASSERT(t, argv != nullptr);
    KT_EXPECT_EQ(t, argc, 2);
    KT_EXPECT_STREQ(t, argv[0], "ls");
    KT_EXPECT_STREQ(t, argv[1], "-l");
    KT_EXPECT(t, argv[2] == nullptr);
    argv_free(argv);

    // Empty text still gives a vector, holding just the null terminator, and it must be freed like
    // any other.
    argv = argv_split(GFP_KERNEL, "", &argc);
    KT_ASSERT(t, argv != nullptr);
    KT_EXPECT_EQ(t, argc, 0);
    KT_EXPECT(t, argv[0] == nullptr);
    argv_free(argv);

    // The literal is split after \xa0 because the hex escape would otherwise swallow the "c". Byte
    // 0xa0 separates words like a tab, quotes do not group, and a null count pointer is accepted.
    argv = argv_split(GFP_KERNEL, "a\tb\xa0" "c \"d e\"", nullptr);
    KT_ASSERT(t, argv != nullptr);
    KT_EXPECT_STREQ(t, argv[2], "c");
    KT_EXPECT_STREQ(t, argv[3], "\"d");
    KT_EXPECT_STREQ(t, argv[4], "e\"");
    KT_EXPECT(t, argv[5] == nullptr);
    argv_free(argv);
}
