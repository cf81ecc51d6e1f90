// Receive reordering windows of 11n block-ack agreements.
#pragma once

#include "main.h"

enum : u8 { RXREOR_FORCE_NO_DROP = 1u << 0, RXREOR_INIT_WINDOW_SHIFT = 1u << 1 };

struct mwifiex_rx_reorder_tbl {
    list_link list;
    int tid;
    u8 ta[6];
    u32 init_win;
    u32 start_win;
    u32 win_size;
    skbuff** rx_reorder_ptr;  // slot i: sequence (start_win + i) mod 4096
    timer_list timer;
    mwifiex_bss_priv* priv;
    bool timer_is_set;
    bool amsdu;
    u8 flags;
    u32 held, dropped;  // frames that waited for a hole, frames refused
    // The last frame delivered before the agreement while frames sent
    // before it may still come (0xffff: none may).
    u16 pre_last;
};

int mwifiex_11n_create_rx_reorder_tbl(mwifiex_bss_priv* priv, const u8* ta, int tid, u32 win_size, u32 seq_num);
mwifiex_rx_reorder_tbl* mwifiex_11n_get_rx_reorder_tbl(mwifiex_bss_priv* priv, int tid, const u8* ta);
// 0, or -1 when the frame is dropped (outside the window, a duplicate):
// the caller frees it.
int mwifiex_11n_rx_reorder_pkt(mwifiex_bss_priv* priv, u16 seq_num, u16 tid, const u8* ta, u8 pkt_type, skbuff* skb);
void mwifiex_11n_dispatch_pkt_until_start_win(mwifiex_bss_priv* priv, mwifiex_rx_reorder_tbl* t, u32 new_start);
void mwifiex_del_rx_reorder_entry(mwifiex_bss_priv* priv, mwifiex_rx_reorder_tbl* t);
void mwifiex_11n_cleanup_reorder_tbl(mwifiex_bss_priv* priv);
// Closes every window of one transmitter.
void mwifiex_11n_del_rx_reorder_tbl_by_ta(mwifiex_bss_priv* priv, const u8* ta);
