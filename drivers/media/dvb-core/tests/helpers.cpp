// The drivers' helpers: fixed-point logarithms, PES data cut into
// transport packets, and AC-3 frame headers.
#include <ulvek/dvb/dvb_filter.h>
#include <ulvek/dvb/frontend.h>
#include <ulvek/ktime.h>
#include <ulvek/timekeeping.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "tests/kernel/log-count.h"

KTEST_SUITE(logarithms) {
    static constexpr struct {
        u32 value, log2, log10;
    } cases[] = {
        {1, 0, 0},
        {2, 16777216, 5050445},
        {3, 26591232, 0},
        {10, 55732736, 16777225},
        {100, 0, 33554450},
        {1000, 0, 50331675},
        {0xFFFFFFFF, 0x1FFFFFFF, 0},
    };
    for (const auto& c : cases) {
        if (c.log2 || c.value == 1) KT_EXPECT_EQ(t, intlog2(c.value), c.log2);
        if (c.log10 || c.value == 1) KT_EXPECT_EQ(t, intlog10(c.value), c.log10);
    }
}

// The switch command's timing: only sub-second parts count, and a wait
// moves the wake time on with its carry into the seconds.
KTEST_SUITE(switch_timing) {
    static constexpr struct {
        s32 last_sec, last_usec, cur_sec, cur_usec;
        s32 diff;
    } cases[] = {
        {5, 900000, 6, 100000, 200000},
        {5, 400000, 9, 400000, 0},
        {0, 100, 0, 250, 150},
        {3, 999999, 3, 0, 1},
    };
    for (const auto& c : cases) {
        timeval last = {c.last_sec, c.last_usec}, cur = {c.cur_sec, c.cur_usec};
        KT_EXPECT_EQ(t, timeval_usec_diff(&last, &cur), c.diff);
    }
    timeval wake;
    do_gettimeofday(&wake);
    const s32 sec = wake.tv_sec;
    wake.tv_usec = 995000;
    dvb_frontend_sleep_until(&wake, 8000);
    KT_EXPECT_EQ(t, wake.tv_sec, sec + 1);
    KT_EXPECT_EQ(t, wake.tv_usec, 3000);
}

namespace {

struct sink {
    u8 packets[3][188];
    int n;
};

int collect(void* priv, u8* p) {
    auto* s = static_cast<sink*>(priv);
    if (s->n < 3) memcpy(s->packets[s->n], p, 188);
    s->n++;
    return 0;
}

}  // namespace

KTEST_SUITE(pes_to_packets_and_ac3) {
    static constinit u8 pes[368];
    for (int i = 0; i < 368; i++) pes[i] = u8(i);
    static constinit sink s{};
    struct dvb_filter_pes2ts p;
    dvb_filter_pes2ts_init(&p, 0x123, collect, &s);
    KT_EXPECT_EQ(t, dvb_filter_pes2ts(&p, pes, 368, 1), 0);
    KT_EXPECT_EQ(t, s.n, 2);
    KT_EXPECT(t, s.packets[0][1] == 0x41 && s.packets[1][1] == 0x01 && s.packets[0][2] == 0x23);
    KT_EXPECT(t, s.packets[0][3] == 0x10 && s.packets[1][3] == 0x11);
    KT_EXPECT(t, memcmp(s.packets[1] + 4, pes + 184, 184) == 0);
    // 183 bytes: an empty adaptation field; 182: one flags byte.
    s.n = 0;
    KT_EXPECT_EQ(t, dvb_filter_pes2ts(&p, pes, 183, 0), 0);
    KT_EXPECT(t, s.n == 1 && s.packets[0][3] == 0x32 && s.packets[0][4] == 0 && s.packets[0][5] == 0);
    s.n = 0;
    dvb_filter_pes2ts(&p, pes, 182, 0);
    KT_EXPECT(t, s.packets[0][4] == 1 && s.packets[0][5] == 0x00 && memcmp(s.packets[0] + 6, pes, 182) == 0);
    s.n = 0;
    KT_EXPECT_EQ(t, dvb_filter_pes2ts(&p, pes, 0, 0), 0);
    KT_EXPECT_EQ(t, s.n, 0);

    // Sample-rate code 1, frame-size code 3: 44.1 kHz, 40 kbit/s, (87 + 1) x 2 bytes.
    const u8 frame[8] = {0x00, 0x0b, 0x77, 0x12, 0x34, 0x43, 0, 0};
    dvb_audio_info ai;
    KT_EXPECT_EQ(t, dvb_filter_get_ac3info(frame, 8, &ai, 0), 0);
    KT_EXPECT(t, ai.frequency == 44100 && ai.bit_rate == 40000 && ai.framesize == 176 && ai.off == 1);
    KT_EXPECT_EQ(t, dvb_filter_get_ac3info(frame, 5, &ai, 0), -1);
    // Asked to, it reports the stream on one line at the default level.
    KT_EXPECT_EQ(t, dvb_filter_get_ac3info(frame, 8, &ai, 1), 0);
    KT_EXPECT(t, log_count("<4>Audiostream: AC3  BRate: 40 kb/s  Freq: 44100 Hz  Framesize 176\n") > 0);
}
