// Reading a packet's bytes in order, block by block, without copying: the
// linear part, each page fragment (mapped while it is being read), then the
// chained buffers; and a text search that runs over those blocks.
#include <ulvek/export.h>
#include <ulvek/mm.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>
#include <ulvek/textsearch.h>

namespace {

// Pages here are always mapped; the mapping step stays explicit so that
// the reader marks when it holds a fragment.
void unmap_frag(seq_read_state* st) { st->frag_data = nullptr; }

u32 skb_ts_get_next_block(u32 offset, const u8** text, ts_config*, ts_state* state) {
    return skb_seq_read(offset, text, reinterpret_cast<seq_read_state*>(state->cb));
}

void skb_ts_finish(ts_config*, ts_state* state) { skb_abort_seq_read(reinterpret_cast<seq_read_state*>(state->cb)); }

}  // namespace

static_assert(sizeof(seq_read_state) <= sizeof(ts_state::cb));

void skb_prepare_seq_read(skbuff* skb, u32 from, u32 to, seq_read_state* st) {
    st->lower_offset = from;
    st->upper_offset = to;
    st->root_skb = st->cur_skb = skb;
    st->frag_idx = st->stepped_offset = 0;
    st->frag_data = nullptr;
}
EXPORT_SYMBOL(skb_prepare_seq_read);

u32 skb_seq_read(u32 consumed, const u8** data, seq_read_state* st) {
    const u32 abs = consumed + st->lower_offset;
    if (abs >= st->upper_offset) {
        unmap_frag(st);
        return 0;
    }
    for (;;) {
        skbuff* cur = st->cur_skb;
        const u32 limit = skb_headlen(cur) + st->stepped_offset;
        if (abs < limit && !st->frag_data) {
            *data = cur->data + (abs - st->stepped_offset);
            return limit - abs;
        }
        if (st->frag_idx == 0 && !st->frag_data) st->stepped_offset += skb_headlen(cur);
        const skbuff_shared* sh = skb_shinfo(cur);
        while (st->frag_idx < sh->frag_count) {
            const skbuff_frag* f = &sh->page_frags[st->frag_idx];
            const u32 flimit = f->frag_len + st->stepped_offset;
            if (abs < flimit) {
                if (!st->frag_data) st->frag_data = static_cast<u8*>(page_address(f->frag_page));
                *data = st->frag_data + f->frag_off + (abs - st->stepped_offset);
                return flimit - abs;
            }
            unmap_frag(st);
            st->frag_idx++;
            st->stepped_offset += f->frag_len;
        }
        unmap_frag(st);
        if (cur == st->root_skb && skb_has_frag_chain(cur)) {
            st->cur_skb = sh->frag_chain;
        } else if (cur != st->root_skb && cur->q_next) {
            st->cur_skb = cur->q_next;
        } else {
            return 0;
        }
        st->frag_idx = 0;
    }
}
EXPORT_SYMBOL(skb_seq_read);

void skb_abort_seq_read(seq_read_state* st) { unmap_frag(st); }
EXPORT_SYMBOL(skb_abort_seq_read);

u32 skb_find_text(skbuff* skb, u32 from, u32 to, ts_config* config) {
    ts_state state;
    config->get_next_block = skb_ts_get_next_block;
    config->finish = skb_ts_finish;
    skb_prepare_seq_read(skb, from, to, reinterpret_cast<seq_read_state*>(state.cb));
    const u32 ret = textsearch_find(config, &state);
    config->finish(config, &state);
    return ret <= to - from ? ret : TS_NO_MATCH;
}
EXPORT_SYMBOL(skb_find_text);
