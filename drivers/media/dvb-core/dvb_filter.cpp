// PES to transport packets and AC-3 frame headers.
#include <ulvek/dvb/dvb_filter.h>
#include <ulvek/export.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

namespace {

constexpr u32 ac3_bitrates[32] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
constexpr u32 ac3_freq[4] = {480, 441, 320, 0};
constexpr u16 ac3_frames[3][32] = {
    {64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 640, 768, 896, 1024, 1152, 1280},
    {69, 87, 104, 121, 139, 174, 208, 243, 278, 348, 417, 487, 557, 696, 835, 975, 1114, 1253, 1393},
    {96, 120, 144, 168, 192, 240, 288, 336, 384, 480, 576, 672, 768, 960, 1152, 1344, 1536, 1728, 1920},
};

}  // namespace

void dvb_filter_pes2ts_init(struct dvb_filter_pes2ts* p2ts, unsigned short pid, int (*cb)(void* priv, u8* packet),
                            void* priv) {
    p2ts->buf[0] = 0x47;
    p2ts->buf[1] = u8(pid >> 8);
    p2ts->buf[2] = u8(pid);
    p2ts->cc = 0;
    p2ts->cb = cb;
    p2ts->priv = priv;
}
EXPORT_SYMBOL(dvb_filter_pes2ts_init);

int dvb_filter_pes2ts(struct dvb_filter_pes2ts* p2ts, const u8* pes, int len, int payload_start) {
    u8* buf = p2ts->buf;
    if (payload_start)
        buf[1] |= 0x40;
    else
        buf[1] &= u8(~0x40);
    while (len >= 184) {
        buf[3] = u8(0x10 | (p2ts->cc++ & 0x0f));
        memcpy(buf + 4, pes, 184);
        if (int ret = p2ts->cb(p2ts->priv, buf)) return ret;
        len -= 184;
        pes += 184;
        buf[1] &= u8(~0x40);
    }
    if (!len) return 0;
    buf[3] = u8(0x30 | (p2ts->cc++ & 0x0f));
    const int rest = 183 - len;
    buf[4] = u8(rest);
    if (rest) {
        buf[5] = 0x00;
        if (rest > 1) memset(buf + 6, 0xff, size_t(rest - 1));
    }
    memcpy(buf + 188 - len, pes, size_t(len));
    return p2ts->cb(p2ts->priv, buf);
}
EXPORT_SYMBOL(dvb_filter_pes2ts);

int dvb_filter_get_ac3info(const u8* mbuf, int count, dvb_audio_info* ai, int pr) {
    int c = 0;
    while (c + 1 < count && !(mbuf[c] == 0x0b && mbuf[c + 1] == 0x77)) c++;
    if (c + 1 >= count) return -1;
    if (pr) printk(KERN_DEFAULT "Audiostream: AC3");
    ai->off = u32(c);
    if (c + 5 >= count) return -1;
    ai->layer = 0;
    const u8 b = mbuf[c + 4];
    const unsigned fr = b >> 6, frame = (b & 0x3f) >> 1;
    ai->bit_rate = ac3_bitrates[frame] * 1000;
    if (pr) pr_cont("  BRate: %d kb/s", int(ai->bit_rate / 1000));
    ai->frequency = ac3_freq[fr] * 100;
    if (pr) pr_cont("  Freq: %d Hz", int(ai->frequency));
    ai->framesize = fr < 3 ? (ac3_frames[fr][frame] + ((b & 1) && fr == 1 ? 1 : 0)) * 2u : 0;
    if (pr) pr_cont("  Framesize %d\n", int(ai->framesize));
    return 0;
}
EXPORT_SYMBOL(dvb_filter_get_ac3info);
