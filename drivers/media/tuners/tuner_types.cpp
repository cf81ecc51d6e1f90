// The table of simple PLL tuner models: for each, its parameter sets (one
// per kind of signal) and the bands each set divides the range into.
#include <ulvek/export.h>
#include <ulvek/media/tuners.h>

namespace {

constexpr tuner_band temic_pal_bands[] = {{2244, 0x8E, 0x02}, {7412, 0x8E, 0x04}, {15999, 0x8E, 0x01}};
constexpr tuner_band philips_pal_bands[] = {{2528, 0x8E, 0x01}, {7072, 0x8E, 0x02}, {15999, 0x8E, 0x04}};
constexpr tuner_band philips_ntsc_bands[] = {{2516, 0x8E, 0xA0}, {7220, 0x8E, 0x90}, {15999, 0x8E, 0x30}};
constexpr tuner_band fcv1236d_ntsc_bands[] = {{2516, 0x8E, 0xA2}, {7220, 0x8E, 0x92}, {15999, 0x8E, 0x32}};
constexpr tuner_band fcv1236d_atsc_bands[] = {{2544, 0x8E, 0xA0}, {7248, 0x8E, 0x90}, {15999, 0x8E, 0x30}};
constexpr tuner_band fmd1216me_dvb_bands[] = {{2301, 0xBC, 0x41}, {2541, 0xF4, 0x41}, {5277, 0xBC, 0x42},
                                              {7069, 0xF4, 0x42}, {10013, 0xBC, 0x44}, {12861, 0xF4, 0x44},
                                              {15999, 0xFC, 0x44}};

template <size_t N>
constexpr tuner_param_set set_of(u8 type, const tuner_band (&bands)[N], u32 flags = 0, u16 top_secam = 0,
                                 u16 dtv_if = 0) {
    return {type, flags, top_secam, dtv_if, static_cast<u8>(N), bands};
}

constexpr tuner_param_set temic_pal[] = {set_of(TUNER_PARAM_PAL, temic_pal_bands)};
constexpr tuner_param_set philips_pal[] = {set_of(TUNER_PARAM_PAL, philips_pal_bands)};
constexpr tuner_param_set philips_secam[] = {set_of(TUNER_PARAM_SECAM, philips_pal_bands)};
constexpr tuner_param_set philips_ntsc[] = {set_of(TUNER_PARAM_NTSC, philips_ntsc_bands)};
constexpr tuner_param_set fm1216me_mk3[] = {
    set_of(TUNER_PARAM_PAL, philips_pal_bands,
           TP_BAND_FIRST_WHEN_LOWER | TP_WITH_TDA9887 | TP_FM_PORT1_SENSITIVE | TP_PORT1_ON | TP_PORT2_ON |
               TP_PORT2_FLIP_SECAM_LC | tp_top(0, -2, 0),
           tp_top_secam(0, -2, -2))};
constexpr tuner_param_set fcv1236d[] = {set_of(TUNER_PARAM_NTSC, fcv1236d_ntsc_bands),
                                        set_of(TUNER_PARAM_DIGITAL, fcv1236d_atsc_bands, 0, 0, 704)};
constexpr tuner_param_set atsc_dual[] = {set_of(TUNER_PARAM_NTSC, philips_ntsc_bands),
                                         set_of(TUNER_PARAM_DIGITAL, fcv1236d_atsc_bands, 0, 0, 704)};
constexpr tuner_param_set fmd1216me_mk3[] = {set_of(TUNER_PARAM_PAL, philips_pal_bands, TP_WITH_TDA9887),
                                             set_of(TUNER_PARAM_DIGITAL, fmd1216me_dvb_bands, 0, 0, 578)};
constexpr tuner_param_set td1316[] = {set_of(TUNER_PARAM_PAL, philips_pal_bands),
                                      set_of(TUNER_PARAM_DIGITAL, fmd1216me_dvb_bands, 0, 0, 578)};

constexpr u8 init_df50[] = {2, 0xDF, 0x50};
constexpr u8 init_dda0[] = {2, 0xDD, 0xA0};
constexpr u8 sleep_fmd1216[] = {4, 0x9C, 0x60, 0x85, 0x54};

template <size_t N>
constexpr tuner_model row(const char* name, const tuner_param_set (&sets)[N], u16 min = 0, u16 max = 0, u32 step = 0,
                          const u8* init = nullptr, const u8* sleep = nullptr) {
    return {name, static_cast<u8>(N), sets, min, max, step, init, sleep};
}
constexpr tuner_model row_none(const char* name) { return {name, 0, nullptr, 0, 0, 0, nullptr, nullptr}; }

#define ROW_NONE(n) row_none(n)
#define ROW_ROW0(n) row(n, temic_pal)
#define ROW_PAL(n) row(n, philips_pal)
#define ROW_SECAM(n) row(n, philips_secam)
#define ROW_NTSC(n) row(n, philips_ntsc)
#define ROW_ROW38(n) row(n, fm1216me_mk3)
#define ROW_ROW42(n) row(n, fcv1236d, 848, 12848, 62500)
#define ROW_ATSC(n) row(n, atsc_dual, 848, 12848, 62500)
#define ROW_ATSC_INIT(n) row(n, atsc_dual, 848, 12848, 62500, init_df50)
#define ROW_ROW63(n) row(n, fmd1216me_mk3, 813, 13728, 166667, init_dda0, sleep_fmd1216)
#define ROW_TD1316(n) row(n, td1316, 813, 13728, 166667)

}  // namespace

extern "C" {
constinit const tuner_model tuners[] = {
    /* 0 */ ROW_ROW0("Temic PAL (4002 FH5)"),
    /* 1 */ ROW_PAL("Philips PAL_I (FI1246 and compatibles)"),
    /* 2 */ ROW_NTSC("Philips NTSC (FI1236,FM1236 and compatibles)"),
    /* 3 */ ROW_SECAM("Philips (SECAM+PAL_BG) (FI1216MF, FM1216MF, FR1216MF)"),
    /* 4 */ ROW_NONE("NoTuner"),
    /* 5 */ ROW_PAL("Philips PAL_BG (FI1216 and compatibles)"),
    /* 6 */ ROW_NTSC("Temic NTSC (4032 FY5)"),
    /* 7 */ ROW_ROW0("Temic PAL_I (4062 FY5)"),
    /* 8 */ ROW_NTSC("Temic NTSC (4036 FY5)"),
    /* 9 */ ROW_PAL("Alps HSBH1"),
    /* 10 */ ROW_PAL("Alps TSBE1"),
    /* 11 */ ROW_PAL("Alps TSBB5"),
    /* 12 */ ROW_PAL("Alps TSBE5"),
    /* 13 */ ROW_PAL("Alps TSBC5"),
    /* 14 */ ROW_ROW0("Temic PAL_BG (4006FH5)"),
    /* 15 */ ROW_PAL("Alps TSCH6"),
    /* 16 */ ROW_ROW0("Temic PAL_DK (4016 FY5)"),
    /* 17 */ ROW_NTSC("Philips NTSC_M (MK2)"),
    /* 18 */ ROW_ROW0("Temic PAL_I (4066 FY5)"),
    /* 19 */ ROW_ROW0("Temic PAL* auto (4006 FN5)"),
    /* 20 */ ROW_ROW0("Temic PAL_BG (4009 FR5) or PAL_I (4069 FR5)"),
    /* 21 */ ROW_NTSC("Temic NTSC (4039 FR5)"),
    /* 22 */ ROW_SECAM("Temic PAL/SECAM multi (4046 FM5)"),
    /* 23 */ ROW_PAL("Philips PAL_DK (FI1256 and compatibles)"),
    /* 24 */ ROW_SECAM("Philips PAL/SECAM multi (FQ1216ME)"),
    /* 25 */ ROW_PAL("LG PAL_I+FM (TAPC-I001D)"),
    /* 26 */ ROW_PAL("LG PAL_I (TAPC-I701D)"),
    /* 27 */ ROW_NTSC("LG NTSC+FM (TPI8NSR01F)"),
    /* 28 */ ROW_PAL("LG PAL_BG+FM (TPI8PSB01D)"),
    /* 29 */ ROW_PAL("LG PAL_BG (TPI8PSB11D)"),
    /* 30 */ ROW_ROW0("Temic PAL* auto + FM (4009 FN5)"),
    /* 31 */ ROW_NTSC("SHARP NTSC_JP (2U5JF5540)"),
    /* 32 */ ROW_PAL("Samsung PAL TCPM9091PD27"),
    /* 33 */ ROW_NONE("MT20xx universal"),
    /* 34 */ ROW_ROW0("Temic PAL_BG (4106 FH5)"),
    /* 35 */ ROW_SECAM("Temic PAL_DK/SECAM_L (4012 FY5)"),
    /* 36 */ ROW_NTSC("Temic NTSC (4136 FY5)"),
    /* 37 */ ROW_PAL("LG PAL (newer TAPC series)"),
    /* 38 */ ROW_ROW38("Philips PAL/SECAM multi (FM1216ME MK3)"),
    /* 39 */ ROW_NTSC("LG NTSC (newer TAPC series)"),
    /* 40 */ ROW_PAL("HITACHI V7-J180AT"),
    /* 41 */ ROW_PAL("Philips PAL_MK (FI1216 MK)"),
    /* 42 */ ROW_ROW42("Philips FCV1236D ATSC/NTSC dual in"),
    /* 43 */ ROW_NTSC("Philips NTSC MK3 (FM1236MK3 or FM1236/F)"),
    /* 44 */ ROW_PAL("Philips 4 in 1 (ATI TV Wonder Pro/Conexant)"),
    /* 45 */ ROW_PAL("Microtune 4049 FM5"),
    /* 46 */ ROW_PAL("Panasonic VP27s/ENGE4324D"),
    /* 47 */ ROW_NTSC("LG NTSC (TAPE series)"),
    /* 48 */ ROW_PAL("Tenna TNF 8831 BGFF)"),
    /* 49 */ ROW_ATSC("Microtune 4042 FI5 ATSC/NTSC dual in"),
    /* 50 */ ROW_PAL("TCL 2002N"),
    /* 51 */ ROW_SECAM("Philips PAL/SECAM_D (FM 1256 I-H3)"),
    /* 52 */ ROW_ATSC("Thomson DTT 7610 (ATSC/NTSC)"),
    /* 53 */ ROW_PAL("Philips FQ1286"),
    /* 54 */ ROW_NONE("Philips/NXP TDA 8290/8295 + 8275/8275A/18271"),
    /* 55 */ ROW_PAL("TCL 2002MB"),
    /* 56 */ ROW_SECAM("Philips PAL/SECAM multi (FQ1216AME MK4)"),
    /* 57 */ ROW_PAL("Philips FQ1236A MK4"),
    /* 58 */ ROW_PAL("Ymec TVision TVF-8531MF/8831MF/8731MF"),
    /* 59 */ ROW_PAL("Ymec TVision TVF-5533MF"),
    /* 60 */ ROW_ATSC_INIT("Thomson DTT 761X (ATSC/NTSC)"),
    /* 61 */ ROW_PAL("Tena TNF9533-D/IF/TNF9533-B/DF"),
    /* 62 */ ROW_NONE("Philips TEA5767HN FM Radio"),
    /* 63 */ ROW_ROW63("Philips FMD1216ME MK3 Hybrid Tuner"),
    /* 64 */ ROW_ATSC_INIT("LG TDVS-H06xF"),
    /* 65 */ ROW_PAL("Ymec TVF66T5-B/DFF"),
    /* 66 */ ROW_PAL("LG TALN series"),
    /* 67 */ ROW_TD1316("Philips TD1316 Hybrid Tuner"),
    /* 68 */ ROW_ROW42("Philips TUV1236D ATSC/NTSC dual in"),
    /* 69 */ ROW_PAL("Tena TNF 5335 and similar models"),
    /* 70 */ ROW_PAL("Samsung TCPN 2121P30A"),
    /* 71 */ ROW_NONE("Xceive xc2028/xc3028 tuner"),
    /* 72 */ ROW_PAL("Thomson FE6600"),
    /* 73 */ ROW_PAL("Samsung TCPG 6121P30A"),
    /* 74 */ ROW_NONE("Philips TDA988[5,6,7] IF PLL Demodulator"),
    /* 75 */ ROW_NONE("Philips TEA5761 FM Radio"),
    /* 76 */ ROW_NONE("Xceive 5000 tuner"),
    /* 77 */ ROW_PAL("TCL tuner MF02GIP-5N-E"),
    /* 78 */ ROW_ROW63("Philips FMD1216MEX MK3 Hybrid Tuner"),
    /* 79 */ ROW_SECAM("Philips PAL/SECAM multi (FM1216 MK5)"),
    /* 80 */ ROW_SECAM("Philips FQ1216LME MK3 PAL/SECAM w/active loopthrough"),
    /* 81 */ ROW_PAL("Partsnic (Daewoo) PTI-5NF05"),
    /* 82 */ ROW_PAL("Philips CU1216L"),
    /* 83 */ ROW_NONE("NXP TDA18271"),
    /* 84 */ ROW_PAL("Sony BTF-Pxn01Z"),
    /* 85 */ ROW_PAL("Philips FQ1236 MK5"),
    /* 86 */ ROW_PAL("Tena TNF5337 MFD"),
    /* 87 */ ROW_NONE("Xceive 4000 tuner"),
    /* 88 */ ROW_NONE("Xceive 5000C tuner"),
    /* 89 */ ROW_SECAM("Sony BTF-PG472Z PAL/SECAM"),
    /* 90 */ ROW_NTSC("Sony BTF-PK467Z NTSC-M-JP"),
    /* 91 */ ROW_NTSC("Sony BTF-PB463Z NTSC-M"),
};
constinit const unsigned tuner_count = sizeof(tuners) / sizeof(tuners[0]);
}
static_assert(sizeof(tuners) / sizeof(tuners[0]) == 92);
EXPORT_SYMBOL(tuners);
EXPORT_SYMBOL(tuner_count);
