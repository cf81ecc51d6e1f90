// The sample formats (widths, byte order, signedness and the pattern of a
// silent sample) and the standard rates with their bit masks.
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/string.h>

#include "core.h"

namespace {

struct format_info {
    u8 width, phys;
    s8 le, sign;  // -1: no byte order / not a linear integer format
    u8 silence[8];
    const char* name;
};
constexpr u8 kDsd = 0x69;
// Index: format number; 25 to 30 are no format.
constexpr format_info formats[] = {
    {8, 8, -1, 1, {}, "S8"},
    {8, 8, -1, 0, {0x80}, "U8"},
    {16, 16, 1, 1, {}, "S16_LE"},
    {16, 16, 0, 1, {}, "S16_BE"},
    {16, 16, 1, 0, {0x00, 0x80}, "U16_LE"},
    {16, 16, 0, 0, {0x80, 0x00}, "U16_BE"},
    {24, 32, 1, 1, {}, "S24_LE"},
    {24, 32, 0, 1, {}, "S24_BE"},
    {24, 32, 1, 0, {0x00, 0x00, 0x80}, "U24_LE"},
    {24, 32, 0, 0, {0x00, 0x80, 0x00, 0x00}, "U24_BE"},
    {32, 32, 1, 1, {}, "S32_LE"},
    {32, 32, 0, 1, {}, "S32_BE"},
    {32, 32, 1, 0, {0x00, 0x00, 0x00, 0x80}, "U32_LE"},
    {32, 32, 0, 0, {0x80, 0x00, 0x00, 0x00}, "U32_BE"},
    {32, 32, 1, -1, {}, "FLOAT_LE"},
    {32, 32, 0, -1, {}, "FLOAT_BE"},
    {64, 64, 1, -1, {}, "FLOAT64_LE"},
    {64, 64, 0, -1, {}, "FLOAT64_BE"},
    {32, 32, 1, -1, {}, "IEC958_SUBFRAME_LE"},
    {32, 32, 0, -1, {}, "IEC958_SUBFRAME_BE"},
    {8, 8, -1, -1, {0x7f}, "MU_LAW"},
    {8, 8, -1, -1, {0x55}, "A_LAW"},
    {4, 4, -1, -1, {}, "IMA_ADPCM"},
    {0, 0, -1, -1, {}, "MPEG"},
    {0, 0, -1, -1, {}, "GSM"},
    // Holes in the numbering answer no question about sign or byte order.
    {0, 0, -1, -1, {}, nullptr}, {0, 0, -1, -1, {}, nullptr}, {0, 0, -1, -1, {}, nullptr},
    {0, 0, -1, -1, {}, nullptr}, {0, 0, -1, -1, {}, nullptr}, {0, 0, -1, -1, {}, nullptr},
    {0, 0, -1, -1, {}, "SPECIAL"},
    {24, 24, 1, 1, {}, "S24_3LE"},
    {24, 24, 0, 1, {}, "S24_3BE"},
    {24, 24, 1, 0, {0x00, 0x00, 0x80}, "U24_3LE"},
    {24, 24, 0, 0, {0x80, 0x00, 0x00}, "U24_3BE"},
    {20, 24, 1, 1, {}, "S20_3LE"},
    {20, 24, 0, 1, {}, "S20_3BE"},
    {20, 24, 1, 0, {0x00, 0x00, 0x08}, "U20_3LE"},
    {20, 24, 0, 0, {0x08, 0x00, 0x00}, "U20_3BE"},
    {18, 24, 1, 1, {}, "S18_3LE"},
    {18, 24, 0, 1, {}, "S18_3BE"},
    {18, 24, 1, 0, {0x00, 0x00, 0x02}, "U18_3LE"},
    {18, 24, 0, 0, {0x02, 0x00, 0x00}, "U18_3BE"},
    {3, 3, -1, -1, {}, "G723_24"},
    {3, 8, -1, -1, {}, "G723_24_1B"},
    {5, 5, -1, -1, {}, "G723_40"},
    {5, 8, -1, -1, {}, "G723_40_1B"},
    {8, 8, 1, 0, {kDsd}, "DSD_U8"},
    {16, 16, 1, 0, {kDsd, kDsd}, "DSD_U16_LE"},
    {32, 32, 1, 0, {kDsd, kDsd, kDsd, kDsd}, "DSD_U32_LE"},
    {16, 16, 0, 0, {kDsd, kDsd}, "DSD_U16_BE"},
    {32, 32, 0, 0, {kDsd, kDsd, kDsd, kDsd}, "DSD_U32_BE"},
};
static_assert(sizeof formats / sizeof formats[0] == SNDRV_PCM_FORMAT_LAST + 1);

constexpr unsigned known_rates[13] = {5512, 8000, 11025, 16000, 22050, 32000, 44100,
                                      48000, 64000, 88200, 96000, 176400, 192000};

const format_info* info_of(int format) {
    return format >= 0 && format <= SNDRV_PCM_FORMAT_LAST ? &formats[format] : nullptr;
}

}  // namespace

int snd_pcm_format_signed(int format) {
    const format_info* f = info_of(format);
    return f && f->sign >= 0 ? f->sign : -EINVAL;
}
EXPORT_SYMBOL(snd_pcm_format_signed);

int snd_pcm_format_unsigned(int format) {
    int sign = snd_pcm_format_signed(format);
    return sign < 0 ? sign : !sign;
}
EXPORT_SYMBOL(snd_pcm_format_unsigned);

int snd_pcm_format_linear(int format) { return snd_pcm_format_signed(format) >= 0; }
EXPORT_SYMBOL(snd_pcm_format_linear);

int snd_pcm_format_little_endian(int format) {
    const format_info* f = info_of(format);
    return f && f->le >= 0 ? f->le : -EINVAL;
}
EXPORT_SYMBOL(snd_pcm_format_little_endian);

int snd_pcm_format_big_endian(int format) {
    int le = snd_pcm_format_little_endian(format);
    return le < 0 ? le : !le;
}
EXPORT_SYMBOL(snd_pcm_format_big_endian);

int snd_pcm_format_width(int format) {
    const format_info* f = info_of(format);
    return f && f->width ? f->width : -EINVAL;
}
EXPORT_SYMBOL(snd_pcm_format_width);

int snd_pcm_format_physical_width(int format) {
    const format_info* f = info_of(format);
    return f && f->phys ? f->phys : -EINVAL;
}
EXPORT_SYMBOL(snd_pcm_format_physical_width);

ssize_t snd_pcm_format_size(int format, size_t samples) {
    int phys = snd_pcm_format_physical_width(format);
    return phys < 0 ? phys : ssize_t(samples * unsigned(phys) / 8);
}
EXPORT_SYMBOL(snd_pcm_format_size);

const unsigned char* snd_pcm_format_silence_64(int format) {
    const format_info* f = info_of(format);
    return f && f->phys ? f->silence : nullptr;
}
EXPORT_SYMBOL(snd_pcm_format_silence_64);

const char* snd_pcm_format_name(int format) {
    const format_info* f = info_of(format);
    return f && f->name ? f->name : "Unknown";
}
EXPORT_SYMBOL(snd_pcm_format_name);

int snd_pcm_format_set_silence(int format, void* buf, unsigned samples) {
    const format_info* f = info_of(format);
    if (!f) return -EINVAL;
    if (!samples) return 0;
    if (!f->phys) return -EINVAL;
    auto* p = static_cast<u8*>(buf);
    if (f->sign == 1 || f->phys <= 8) {
        memset(p, f->silence[0], size_t(samples) * f->phys / 8);
        return 0;
    }
    unsigned n = f->phys / 8u;
    if (n != 2 && n != 3 && n != 4 && n != 8) return 0;
    for (unsigned i = 0; i < samples; ++i, p += n) memcpy(p, f->silence, n);
    return 0;
}
EXPORT_SYMBOL(snd_pcm_format_set_silence);

// Bit n of a rate mask stands for entry n: the list drivers constrain to.
const snd_hw_value_list snd_pcm_known_rates = {ARRAY_SIZE(known_rates), known_rates, 0};
EXPORT_SYMBOL(snd_pcm_known_rates);

int snd_pcm_limit_hw_rates(pcm_runtime* runtime) {
    unsigned rates = runtime->hw.rates & ((1u << 13) - 1);
    if (rates) {
        runtime->hw.rate_min = known_rates[__builtin_ctz(rates)];
        runtime->hw.rate_max = known_rates[31 - __builtin_clz(rates)];
    }
    return 0;
}
EXPORT_SYMBOL(snd_pcm_limit_hw_rates);

unsigned snd_pcm_rate_to_rate_bit(unsigned rate) {
    for (unsigned k = 0; k < 13; ++k)
        if (known_rates[k] == rate) return 1u << k;
    return SNDRV_PCM_RATE_KNOT;
}
EXPORT_SYMBOL(snd_pcm_rate_to_rate_bit);

unsigned snd_pcm_rate_bit_to_rate(unsigned rate_bit) {
    for (unsigned k = 0; k < 13; ++k)
        if (rate_bit == 1u << k) return known_rates[k];
    return 0;
}
EXPORT_SYMBOL(snd_pcm_rate_bit_to_rate);

namespace {
unsigned reduce_rates(unsigned m) {
    if (m & SNDRV_PCM_RATE_CONTINUOUS) return SNDRV_PCM_RATE_CONTINUOUS;
    if (m & SNDRV_PCM_RATE_KNOT) return SNDRV_PCM_RATE_KNOT;
    return m;
}
}  // namespace

unsigned snd_pcm_rate_mask_intersect(unsigned a, unsigned b) {
    a = reduce_rates(a);
    b = reduce_rates(b);
    if (a & SNDRV_PCM_RATE_CONTINUOUS) return b;
    if (b & SNDRV_PCM_RATE_CONTINUOUS) return a;
    if (a & SNDRV_PCM_RATE_KNOT) return b;
    if (b & SNDRV_PCM_RATE_KNOT) return a;
    return a & b;
}
EXPORT_SYMBOL_GPL(snd_pcm_rate_mask_intersect);
