// Pattern search over data supplied in blocks. The KMP engine reads each
// byte once and keeps only the matched prefix's length between blocks, so
// a match may straddle any number of block edges.
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/string.h>
#include <ulvek/textsearch.h>

namespace {

u32 kmp_find(ts_config* conf, ts_state* state) {
    u32 consumed = state->offset;
    u32 matched = 0;
    const u8* text;
    for (;;) {
        const u32 n = conf->get_next_block(consumed, &text, conf, state);
        if (!n) break;
        for (u32 i = 0; i < n; i++) {
            while (matched && conf->pattern[matched] != text[i]) matched = conf->prefix[matched - 1];
            if (conf->pattern[matched] == text[i]) matched++;
            if (matched == conf->pattern_len) {
                state->offset = consumed + i + 1;
                return consumed + i + 1 - conf->pattern_len;
            }
        }
        consumed += n;
    }
    return TS_NO_MATCH;
}

constinit const ts_ops kmp_ops = {"kmp", kmp_find};

}  // namespace

int textsearch_kmp_init(ts_config* conf, const void* pattern, u32 len) {
    if (!len || len > TS_MAX_PATTERN) return -EINVAL;
    memset(conf, 0, sizeof(*conf));
    conf->ops = &kmp_ops;
    conf->pattern_len = len;
    memcpy(conf->pattern, pattern, len);
    u32 k = 0;
    for (u32 q = 1; q < len; q++) {
        while (k && conf->pattern[k] != conf->pattern[q]) k = conf->prefix[k - 1];
        if (conf->pattern[k] == conf->pattern[q]) k++;
        conf->prefix[q] = static_cast<u8>(k);
    }
    return 0;
}
EXPORT_SYMBOL(textsearch_kmp_init);
