// The start and next steps shared by the /proc socket listings that walk a
// hashed table a bucket at a time under the bucket's lock: a read that goes
// on where the last one stopped seeks back to the remembered line (its
// bucket walked again and the lines listed from it skipped) instead of
// counting lines from the start of the table.
#pragma once

#include <ulvek/seq_file.h>

// A listing's steps over its iterator state `St`, which holds `num` (the
// line number) and `last_pos` (the position the last call left off at).
template <typename St>
struct ip_seq_walk {
    // The remembered line, or the first one after it when it went away
    // (then `*exact` is false); none when nothing is left from there on.
    void* (*seek_last)(St* st, bool* exact);
    void* (*get_next)(St* st, void* cur);
    // The line at index `pos` from the first one.
    void* (*get_idx)(St* st, loff_t pos);
};

template <typename St>
void* ip_seq_walk_start(St* st, loff_t* pos, const ip_seq_walk<St>& w) {
    void* rc;
    const bool again = *pos && *pos == st->last_pos;
    // The reader took the rest of the last line shown: the one after it.
    const bool after = st->last_pos && *pos == st->last_pos + 1;
    if (again || after) {
        // Nothing from the remembered line on is the end: the table is not
        // walked again to find that out.
        bool exact = false;
        rc = w.seek_last(st, &exact);
        if (rc && after) {
            const int num = st->num;
            // A line that went away was shown already: what took its place
            // is the one after it.
            if (exact) rc = w.get_next(st, rc);
            st->num = num + 1;
        }
    } else {
        rc = *pos ? w.get_idx(st, *pos - 1) : SEQ_HEAD_TOKEN;
    }
    st->last_pos = *pos;
    return rc;
}

template <typename St>
void* ip_seq_walk_next(St* st, void* v, loff_t* pos, const ip_seq_walk<St>& w) {
    void* rc = v == SEQ_HEAD_TOKEN ? w.get_idx(st, 0) : w.get_next(st, v);
    ++*pos;
    st->last_pos = *pos;
    return rc;
}
