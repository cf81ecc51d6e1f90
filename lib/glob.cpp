// Shell-style pattern matching of names.
//
// One backtracking point suffices: after a later "*" matched, an earlier
// one never needs to match more, so only the last "*" is retried.
#include <ulvek/export.h>
#include <ulvek/glob.h>

bool glob_match(const char* pat, const char* str) {
    const char* back_pat = nullptr;
    const char* back_str = nullptr;
    for (;;) {
        unsigned char c = *str++;
        unsigned char d = *pat++;
        switch (d) {
        case '?':
            if (c == '\0') return false;
            break;
        case '*':
            if (*pat == '\0') return true;
            back_pat = pat;
            back_str = --str;  // "*" may match nothing: retry this character
            break;
        case '[': {
            bool match = false, inverted = *pat == '!';
            const char* cls = pat + inverted;
            unsigned char a = *cls++;
            // "]" as the first member is literal; an unterminated class
            // makes the "[" ordinary.
            do {
                unsigned char b = a;
                if (a == '\0') goto literal;
                if (cls[0] == '-' && cls[1] != ']') {
                    b = cls[1];
                    if (b == '\0') goto literal;
                    cls += 2;
                }
                match |= a <= c && c <= b;
            } while ((a = *cls++) != ']');
            if (match == inverted || c == '\0') goto backtrack;
            pat = cls;
            break;
        }
        case '\\':
            // A trailing backslash stands for itself.
            if (*pat) d = *pat++;
            [[fallthrough]];
        default:
        literal:
            if (c == d) {
                if (d == '\0') return true;
                break;
            }
        backtrack:
            if (c == '\0' || !back_pat) return false;
            // Let the last "*" swallow one more character.
            pat = back_pat;
            str = ++back_str;
            break;
        }
    }
}
EXPORT_SYMBOL(glob_match);
