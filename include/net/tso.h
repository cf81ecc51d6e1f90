// Software TCP segmentation into device descriptors: a header built per
// segment and the payload walked piece by piece.
#pragma once

#include <ulvek/skbuff.h>

struct tso_t {
    int next_frag_idx;
    u8* data;   // the current piece's next byte
    u32 size;   // bytes left in the current piece
    u16 ip_id;
    u32 tcp_seq;
};

extern "C" {
int tso_count_descs(const skbuff* skb);
void tso_start(skbuff* skb, tso_t* tso);
void tso_build_hdr(const skbuff* skb, u8* hdr, tso_t* tso, int size, bool is_last);
void tso_build_data(const skbuff* skb, tso_t* tso, int size);
}
