// Sample formats and rates: sizes, byte order and signedness answers, the
// silence written for each kind of format, and the rate-bit helpers.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/sound.h>
#include <ulvek/string.h>

// Checks the PCM format and rate helpers against fixed expected values, with no card or stream
// behind them. The format suites walk local tables, so a new case is normally one more row. The
// rate suite calls its helpers directly, and its last checks reuse one runtime record, so their
// order matters.
KTEST_SUITE(format_queries) {
    struct {
        int format;
        // -EINVAL is itself an expected answer where the question has no meaning: S8 is signed and
        // linear, yet a single byte has no byte order.
        int sign, linear, le, width;
        ssize_t size3;  // bytes of 3 samples
    } cases[] = {
        {SNDRV_PCM_FORMAT_S8, 1, 1, -EINVAL, 8, 3},
        {SNDRV_PCM_FORMAT_U16_BE, 0, 1, 0, 16, 6},
        {SNDRV_PCM_FORMAT_U24_3LE, 0, 1, 1, 24, 9},
        {SNDRV_PCM_FORMAT_MU_LAW, -EINVAL, 0, -EINVAL, 8, 3},
        {SNDRV_PCM_FORMAT_IMA_ADPCM, -EINVAL, 0, -EINVAL, 4, 1},
        {SNDRV_PCM_FORMAT_MPEG, -EINVAL, 0, -EINVAL, -EINVAL, -EINVAL},
        {25, -EINVAL, 0, -EINVAL, -EINVAL, -EINVAL},  // a hole in the numbering
        {53, -EINVAL, 0, -EINVAL, -EINVAL, -EINVAL},
    };
    for (auto& c : cases) {
        KT_EXPECT_EQ(t, snd_pcm_format_signed(c.format), c.sign);
        KT_EXPECT_EQ(t, snd_pcm_format_linear(c.format), c.linear);
        KT_EXPECT_EQ(t, snd_pcm_format_width(c.format), c.width);
        // Sizes round down to whole bytes: three 4-bit ADPCM samples are 12 bits, hence 1.
        KT_EXPECT_EQ(t, snd_pcm_format_size(c.format, 3), c.size3);
        KT_EXPECT_EQ(t, snd_pcm_format_little_endian(c.format), c.le);
    }
    KT_EXPECT_EQ(t, snd_pcm_format_unsigned(SNDRV_PCM_FORMAT_U8), 1);
    KT_EXPECT_EQ(t, snd_pcm_format_big_endian(SNDRV_PCM_FORMAT_S16_BE), 1);
    KT_EXPECT(t, !snd_pcm_format_silence_64(SNDRV_PCM_FORMAT_MPEG));
}

KTEST_SUITE(format_silence) {
    struct {
        int format;
        unsigned samples;
        // Unlisted elements are zero, so {} expects all-zero silence.
        u8 want[8];
        // At most 8, the size of want; the check after the samples also reads buf at this index.
        unsigned bytes;
    } cases[] = {
        {SNDRV_PCM_FORMAT_U16_LE, 2, {0x00, 0x80, 0x00, 0x80}, 4},
        {SNDRV_PCM_FORMAT_S24_LE, 2, {}, 8},
        {SNDRV_PCM_FORMAT_U24_3LE, 2, {0x00, 0x00, 0x80, 0x00, 0x00, 0x80}, 6},
        {SNDRV_PCM_FORMAT_MU_LAW, 3, {0x7f, 0x7f, 0x7f}, 3},
        {SNDRV_PCM_FORMAT_FLOAT_LE, 2, {}, 8},
    };
    for (auto& c : cases) {
        u8 buf[12];
        // 0xAA occurs in no expected pattern, so a byte left unwritten or written too far shows
        // up.
        memset(buf, 0xAA, sizeof buf);
        KT_EXPECT_EQ(t, snd_pcm_format_set_silence(c.format, buf, c.samples), 0);
        KT_EXPECT(t, !memcmp(buf, c.want, c.bytes));
        KT_EXPECT_EQ(t, buf[c.bytes], 0xAA);  // nothing past the samples
    }
    u8 b = 0xAA;
    KT_EXPECT_EQ(t, snd_pcm_format_set_silence(SNDRV_PCM_FORMAT_MPEG, &b, 1), -EINVAL);
    // Zero samples succeed even for a format that has no silence.
    KT_EXPECT_EQ(t, snd_pcm_format_set_silence(SNDRV_PCM_FORMAT_MPEG, &b, 0), 0);
}

KTEST_SUITE(rate_bits) {
    KT_EXPECT_EQ(t, snd_pcm_rate_to_rate_bit(44100), 0x40u);
    KT_EXPECT_EQ(t, snd_pcm_rate_to_rate_bit(44101), 0x80000000u);
    KT_EXPECT_EQ(t, snd_pcm_rate_bit_to_rate(0x80), 48000u);
    // 0xC0 joins the bits of 44100 and 48000, and two bits name no single rate.
    KT_EXPECT_EQ(t, snd_pcm_rate_bit_to_rate(0xC0), 0u);
    // 0x80000000, the answer for unlisted rates above, displaces the 0x40 beside it.
    KT_EXPECT_EQ(t, snd_pcm_rate_mask_intersect(0x40000000, 0x80000040), 0x80000000u);
    KT_EXPECT_EQ(t, snd_pcm_rate_mask_intersect(0xC0, 0x60), 0x40u);
    pcm_runtime r = {};
    r.hw.rates = 0x4a0 | SNDRV_PCM_RATE_CONTINUOUS;
    r.hw.rate_min = 1;
    KT_EXPECT_EQ(t, snd_pcm_limit_hw_rates(&r), 0);
    KT_EXPECT_EQ(t, r.hw.rate_min, 32000u);
    KT_EXPECT_EQ(t, r.hw.rate_max, 96000u);
    // Without listed rates the limits stay, so 32000 is left from the call before.
    r.hw.rates = SNDRV_PCM_RATE_CONTINUOUS;
    KT_EXPECT_EQ(t, snd_pcm_limit_hw_rates(&r), 0);
    KT_EXPECT_EQ(t, r.hw.rate_min, 32000u);
}
