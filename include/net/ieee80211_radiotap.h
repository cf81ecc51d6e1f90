// The radiotap header that monitor interfaces carry before each frame, and
// an iterator over its fields (net/wireless/radiotap.cpp).
#pragma once

#include <ulvek/types.h>

struct ieee80211_radiotap_header {
    u8 it_version, it_pad;
    u16 it_len;  // little-endian, as every field
    u32 it_present;
} __attribute__((packed));
static_assert(sizeof(ieee80211_radiotap_header) == 8);

// Each field's alignment (low nibble) and size (high nibble).
struct radiotap_align_size {
    u8 align : 4, size : 4;
};
struct ieee80211_radiotap_namespace {
    const radiotap_align_size* align_size;
    int n_bits;
    u32 oui;
    u8 subns;
};
struct ieee80211_radiotap_vendor_namespaces {
    const ieee80211_radiotap_namespace* ns;
    int n_ns;
};

struct ieee80211_radiotap_iterator {
    ieee80211_radiotap_header* _rtheader;
    const ieee80211_radiotap_vendor_namespaces* _vns;
    const ieee80211_radiotap_namespace* current_namespace;
    u8 *_arg, *_next_ns_data;
    u8* _next_bitmap;  // the next presence word
    u8* this_arg;
    int this_arg_index, this_arg_size;
    int is_radiotap_ns;
    int _max_length, _arg_index;
    u32 _bitmap_shifter;
    int _reset_on_ext;
};

extern "C" {
int ieee80211_radiotap_iterator_init(ieee80211_radiotap_iterator* iterator, ieee80211_radiotap_header* header,
                                     int max_length, const ieee80211_radiotap_vendor_namespaces* vns);
int ieee80211_radiotap_iterator_next(ieee80211_radiotap_iterator* iterator);
}
