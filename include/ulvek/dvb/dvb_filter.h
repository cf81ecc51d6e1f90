// Helpers for digital-TV drivers: PES data packed into transport packets,
// AC-3 frame headers, and fixed-point logarithms for signal figures.
#pragma once

#include <ulvek/types.h>

struct dvb_filter_pes2ts {
    u8 buf[188];
    int cc;
    int (*cb)(void* priv, u8* packet);
    void* priv;
};

struct dvb_audio_info {
    int layer;
    u32 bit_rate;
    u32 frequency;
    u32 mode;
    u32 mode_extension;
    u32 emphasis;
    u32 framesize;
    u32 off;
};

extern "C" {
void dvb_filter_pes2ts_init(struct dvb_filter_pes2ts* p2ts, unsigned short pid, int (*cb)(void* priv, u8* packet),
                            void* priv);
int dvb_filter_pes2ts(struct dvb_filter_pes2ts* p2ts, const u8* pes, int len, int payload_start);
int dvb_filter_get_ac3info(const u8* mbuf, int count, dvb_audio_info* ai, int pr);
u32 intlog2(u32 value);
u32 intlog10(u32 value);
}
