// The built-in keymaps of the TV cards' and receivers' remotes, registered
// with the core in a fixed order at start-up. Each table is in its
// remote's button order; receivers copy, sort and de-duplicate it.
//
// Most remotes share one button set and differ in the codes they send: a
// table is made from its remote's code scheme (consecutive 8- or 16-bit
// codes, RC-5 address and command, NEC address and command in their 16-,
// 24- and 32-bit forms, the RC-6 MCE prefix) laid over that button set,
// starting at the remote's first button. Remotes with codes of their own
// are written out.
#include <ulvek/init.h>
#include <ulvek/input.h>
#include <ulvek/kernel.h>
#include <ulvek/rc-core.h>

namespace {

// The key codes the remotes' buttons send.
enum : u32 {
    KEY_1 = 2, KEY_2 = 3, KEY_3 = 4, KEY_4 = 5, KEY_5 = 6, KEY_6 = 7, KEY_7 = 8, KEY_8 = 9, KEY_9 = 10,
    KEY_0 = 11, KEY_ENTER = 28, KEY_HOME = 102, KEY_UP = 103, KEY_LEFT = 105, KEY_RIGHT = 106, KEY_DOWN = 108,
    KEY_MUTE = 113, KEY_VOLUMEDOWN = 114, KEY_VOLUMEUP = 115, KEY_POWER = 116, KEY_PAUSE = 119,
    KEY_STOP = 128, KEY_AGAIN = 129, KEY_MENU = 139, KEY_SETUP = 141, KEY_SLEEP = 142, KEY_BACK = 158,
    KEY_FORWARD = 159, KEY_EJECTCD = 161, KEY_PLAYPAUSE = 164, KEY_RECORD = 167, KEY_REWIND = 168,
    KEY_EXIT = 174, KEY_PLAY = 207, KEY_FASTFORWARD = 208, KEY_PRINT = 210, KEY_CAMERA = 212,
    KEY_SEARCH = 217, KEY_OK = 352, KEY_SELECT = 353, KEY_CLEAR = 355, KEY_POWER2 = 356, KEY_INFO = 358,
    KEY_TIME = 359, KEY_PROGRAM = 362, KEY_CHANNEL = 363, KEY_FAVORITES = 364, KEY_EPG = 365, KEY_PVR = 366,
    KEY_LANGUAGE = 368, KEY_SUBTITLE = 370, KEY_ANGLE = 371, KEY_ZOOM = 372, KEY_MODE = 373, KEY_SCREEN = 375,
    KEY_TV = 377, KEY_TV2 = 378, KEY_SAT = 381, KEY_RADIO = 385, KEY_TUNER = 386, KEY_TEXT = 388,
    KEY_DVD = 389, KEY_MP3 = 391, KEY_AUDIO = 392, KEY_VIDEO = 393, KEY_DIRECTORY = 394, KEY_LIST = 395,
    KEY_RED = 398, KEY_GREEN = 399, KEY_YELLOW = 400, KEY_BLUE = 401, KEY_CHANNELUP = 402,
    KEY_CHANNELDOWN = 403, KEY_LAST = 405, KEY_NEXT = 407, KEY_SHUFFLE = 410, KEY_PREVIOUS = 412,
    KEY_CONTEXT_MENU = 438, KEY_NUMERIC_STAR = 522, KEY_NUMERIC_POUND = 523,
};

// The buttons of a TV-card remote, in the order the schemes lay them out.
constexpr u32 buttons[] = {
    KEY_POWER, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9, KEY_0,
    KEY_MUTE, KEY_VOLUMEUP, KEY_VOLUMEDOWN, KEY_CHANNELUP, KEY_CHANNELDOWN, KEY_UP, KEY_DOWN, KEY_LEFT,
    KEY_RIGHT, KEY_OK, KEY_MENU, KEY_EXIT, KEY_BACK, KEY_PLAY, KEY_PAUSE, KEY_STOP, KEY_RECORD, KEY_REWIND,
    KEY_FASTFORWARD, KEY_PREVIOUS, KEY_NEXT, KEY_TV, KEY_RADIO, KEY_EPG, KEY_INFO, KEY_RED, KEY_GREEN,
    KEY_YELLOW, KEY_BLUE, KEY_TEXT, KEY_SUBTITLE, KEY_AUDIO, KEY_VIDEO, KEY_CAMERA, KEY_ZOOM, KEY_FAVORITES,
    KEY_LAST, KEY_MODE, KEY_TUNER, KEY_DVD, KEY_HOME, KEY_PLAYPAUSE, KEY_SLEEP, KEY_SHUFFLE, KEY_AGAIN,
    KEY_SETUP, KEY_PVR, KEY_TV2, KEY_LIST, KEY_CHANNEL, KEY_ENTER, KEY_SELECT, KEY_CLEAR, KEY_PROGRAM,
    KEY_SCREEN, KEY_TIME, KEY_MP3, KEY_DIRECTORY, KEY_SAT, KEY_NUMERIC_STAR, KEY_NUMERIC_POUND,
    KEY_CONTEXT_MENU, KEY_EJECTCD, KEY_PRINT, KEY_SEARCH, KEY_POWER2, KEY_ANGLE, KEY_LANGUAGE,
};
constexpr unsigned n_buttons = ARRAY_SIZE(buttons);

// A remote's code scheme: the scancode of its i-th button.
enum class scheme_kind { seq, rc5, nec, nec32, mce };
struct scheme {
    scheme_kind kind;
    u32 base;
    unsigned first;  // the button the remote starts at
    constexpr u32 scancode(unsigned i) const {
        switch (kind) {
        case scheme_kind::seq: return base + i;
        case scheme_kind::rc5: return ((base + i / 64) << 8) | (i % 64);  // 64 commands per address
        case scheme_kind::nec: return (base << 8) | i;                    // address, command
        case scheme_kind::nec32: return (base << 16) | (i << 8) | (~i & 0xff);
        case scheme_kind::mce: return 0x800f0400 | i;
        }
        return 0;
    }
};
constexpr scheme seq(u32 base, unsigned first) { return {scheme_kind::seq, base, first}; }
constexpr scheme rc5(u32 address, unsigned first) { return {scheme_kind::rc5, address, first}; }
constexpr scheme nec(u32 address, unsigned first) { return {scheme_kind::nec, address, first}; }
constexpr scheme nec32(u32 address, unsigned first) { return {scheme_kind::nec32, address, first}; }
constexpr scheme mce(unsigned first) { return {scheme_kind::mce, 0, first}; }

template <unsigned N>
struct keytable {
    rc_keymap_entry e[N];
};

// A changed entry of a scheme's table: its position and pair.
struct fix {
    unsigned at;
    rc_keymap_entry entry;
};

template <unsigned N, unsigned F = 1>
constexpr keytable<N> make_table(scheme s, const fix (&fixes)[F] = {{N, {}}}) {
    keytable<N> t{};
    for (unsigned i = 0; i < N; i++) t.e[i] = {s.scancode(i), buttons[(i + s.first) % n_buttons]};
    for (const fix& f : fixes) {
        if (f.at < N) t.e[f.at] = f.entry;
    }
    return t;
}

template <unsigned N>
constexpr bool no_zero_keys(const keytable<N>& t) {
    for (const rc_keymap_entry& e : t.e) {
        if (!e.keycode) return false;
    }
    return true;
}
static_assert(no_zero_keys(make_table<200>(seq(0, 0))));

constinit auto adstech_dvb_t_pci = make_table<44>(seq(0x0, 20));
constinit auto alink_dtu_m = make_table<18>(nec(0xe3, 53));
constinit auto anysee = make_table<44>(nec(0x723a, 15));
constinit auto apac_viewcomp = make_table<31>(seq(0x800, 55));
constinit auto asus_pc39 = make_table<39>(rc5(0x10, 37));
constinit auto asus_ps3_100 = make_table<41>(rc5(0x08, 38));
constinit auto ati_tv_wonder_hd_600 = make_table<24>(seq(0x0, 55));
constinit auto ati_x10 = make_table<48>(seq(0x302, 59));
constinit auto avermedia_a16d = make_table<34>(seq(0x80, 4));
constinit auto avermedia = make_table<36>(seq(0x800, 46));
constinit auto avermedia_dvbt = make_table<34>(seq(0x20, 57));
constinit auto avermedia_m135a = make_table<79>(nec32(0x2b9e, 18));
constinit auto avermedia_rm_ks = make_table<27>(nec(0xbf, 52));
constinit auto avertv_303 = make_table<36>(seq(0x800, 60));
constinit auto azurewave_ad_tu700 = make_table<53>(nec(0x5962, 47));
constinit auto behold = make_table<34>(nec32(0x4553, 44));
constinit auto behold_columbus = make_table<28>(seq(0x0, 46));
constinit auto budget_ci_old = make_table<45>(seq(0x40, 11));
constinit auto cinergy_1400 = make_table<37>(seq(0x80, 18));
constinit auto cinergy = make_table<36>(seq(0x800, 57));
constinit auto delock_61959 = make_table<32>(nec(0x5f, 12));
constinit auto dib0700_nec = make_table<70>(nec(0x62ea, 22));
constinit auto digitalnow_tinytwin = make_table<49>(nec32(0x3991, 23));
constinit auto digittrade = make_table<28>(nec(0xb4, 1));
constinit auto dm1105_nec = make_table<31>(seq(0x800, 3));
constinit auto dntv_live_dvb_t = make_table<32>(seq(0x1000, 26));
constinit auto dntv_live_dvbt_pro = make_table<53>(seq(0x20, 40));
constinit auto dvbsky = make_table<32>(rc5(0x1c, 30));
constinit auto em_terratec = make_table<28>(seq(0x40, 30));
constinit auto encore_enltv2 = make_table<39>(seq(0x80, 30));
constinit auto encore_enltv = make_table<52>(seq(0x800, 15));
constinit auto encore_enltv_fm53 = make_table<29>(seq(0x1000, 37));
constinit auto eztv = make_table<44>(seq(0x0, 54));
constinit auto flydvb = make_table<32>(seq(0x40, 35));
constinit auto flyvideo = make_table<27>(seq(0x80, 56));
constinit auto gadmei_rm008z = make_table<31>(seq(0x1000, 25));
constinit auto genius_tvgo_a11mce = make_table<32>(seq(0x20, 14));
constinit auto gotview7135 = make_table<34>(seq(0x0, 20));
constinit auto imon_mce = make_table<74>(mce(32));
constinit auto imon_pad = make_table<90>(seq(0x2, 35));
constinit auto iodata_bctv7e = make_table<36>(seq(0x800, 7));
constinit auto it913x_v1 = make_table<52>(nec(0x4ae5, 38));
constinit auto kaiomy = make_table<32>(seq(0x0, 13));
constinit auto kworld_315u = make_table<32>(nec32(0x1d2b, 51));
constinit auto kworld_pc150u = make_table<44>(seq(0x80, 22));
constinit auto kworld_plus_tv_analog = make_table<31>(seq(0x800, 32));
constinit auto leadtek_y04g0051 = make_table<50>(nec(0xfa, 24));
constinit auto lme2510 = make_table<66>(nec(0x7607, 43));
constinit auto manli = make_table<31>(seq(0x40, 37));
constinit auto medion_x10 = make_table<53>(seq(0x2, 52));
constinit auto medion_x10_digitainer = make_table<49>(seq(0x102, 57));
constinit auto medion_x10_or2x = make_table<45>(seq(0x202, 12));
constinit auto msi_digivox_ii = make_table<18>(nec32(0x13cc, 20));
constinit auto msi_digivox_iii = make_table<32>(nec(0xbf, 2));
constinit auto msi_tvanywhere = make_table<24>(seq(0x40, 28));
constinit auto msi_tvanywhere_plus = make_table<36>(seq(0x80, 46));
constinit auto nebula = make_table<55>(rc5(0x14, 56));
constinit auto nec_terratec_cinergy_xs = make_table<85>(nec(0x1e13, 52));
constinit auto norwood = make_table<35>(seq(0x20, 24));
constinit auto npgtech = make_table<35>(seq(0x0, 57));
constinit auto pctv_sedna = make_table<32>(seq(0x40, 45));
constinit auto pinnacle_color = make_table<42>(seq(0x80, 50));
constinit auto pinnacle_grey = make_table<41>(seq(0x800, 21));
constinit auto pinnacle_pctv_hd = make_table<26>(rc5(0x07, 59));
constinit auto pixelview = make_table<32>(seq(0x20, 36));
constinit auto pixelview_mk12 = make_table<31>(nec32(0x3fa3, 56));
constinit auto pixelview_002t = make_table<26>(nec(0x92, 47));
constinit auto pixelview_new = make_table<31>(seq(0x80, 7));
constinit auto powercolor_real_angel = make_table<35>(seq(0x800, 56));
constinit auto proteus_2309 = make_table<24>(seq(0x1000, 28));
constinit auto purpletv = make_table<35>(seq(0x20, 42));
constinit auto pv951 = make_table<31>(seq(0x0, 40));
constinit auto rc6_mce = make_table<63>(mce(26));
constinit auto real_audio_220_32_keys = make_table<28>(seq(0x800, 28));
constinit auto reddo = make_table<23>(nec(0x426b, 51));
constinit auto snapstream_firefly = make_table<48>(seq(0x302, 10));
constinit auto streamzap = make_table<35>(seq(0x2800, 49));
constinit auto tbs_nec = make_table<34>(seq(0x40, 48));
constinit auto technisat_usb2 = make_table<33>(rc5(0x0a, 22));
constinit auto terratec_cinergy_xs = make_table<47>(seq(0x800, 19));
constinit auto terratec_slim = make_table<28>(nec32(0x1725, 43));
constinit auto terratec_slim_2 = make_table<18>(nec(0x82, 15));
constinit auto tevii_nec = make_table<47>(seq(0x0, 15));
constinit auto total_media_in_hand = make_table<35>(nec(0x4d09, 2));
constinit auto total_media_in_hand_02 = make_table<35>(rc5(0x1a, 55));
constinit auto trekstor = make_table<28>(nec32(0x2144, 3));
constinit auto tt_1500 = make_table<39>(rc5(0x15, 29));
constinit auto twinhan1027 = make_table<53>(seq(0x0, 16));
constinit auto videomate_k100 = make_table<51>(seq(0x40, 29));
constinit auto videomate_s350 = make_table<44>(seq(0x80, 35));
constinit auto videomate_tv_pvr = make_table<37>(seq(0x800, 39));
constinit auto winfast = make_table<56>(seq(0x1000, 10));
constinit auto winfast_usbii_deluxe = make_table<28>(seq(0x20, 49));
constinit auto su3000 = make_table<35>(rc5(0x00, 5));

// Remotes written out.
constinit keytable<16> evga_indtube = {{
    {0x12, KEY_POWER}, {0x02, KEY_MODE}, {0x14, KEY_MUTE}, {0x1a, KEY_CHANNELUP},
    {0x16, KEY_TV2}, {0x1d, KEY_VOLUMEUP}, {0x05, KEY_CHANNELDOWN}, {0x0f, KEY_PLAYPAUSE},
    {0x19, KEY_VOLUMEDOWN}, {0x1c, KEY_REWIND}, {0x0d, KEY_RECORD}, {0x18, KEY_FORWARD},
    {0x1e, KEY_PREVIOUS}, {0x1b, KEY_STOP}, {0x1f, KEY_NEXT}, {0x13, KEY_CAMERA},
}};
// Its one code is no key: receivers using it start with an empty table.
constinit keytable<1> tumo = {{{0x00, KEY_RESERVED}}};
// The second pair for 0x866b18 is the one receivers keep.
constinit auto it913x_v2 = make_table<47>(nec(0x866b, 9), {{24, {0x866b18, KEY_VOLUMEDOWN}}, {46, {0x866b18, KEY_CHANNELDOWN}}});
// Addresses 0x14 to 0x16; 0x064c, a button another remote of the card
// sends, has no key and is left out of receivers' tables.
constinit auto dib0700_rc5 = make_table<180>(rc5(0x14, 0), {{128 + 0x4c - 52, {0x064c, KEY_RESERVED}}});
// Addresses 0x1e and 0x1f, and the older remote's extended commands
// (0x40 and up) on address 5.
constexpr keytable<172> hauppauge_remotes() {
    keytable<172> t = make_table<172>(rc5(0x1e, 0));
    for (unsigned i = 128; i < 172; i++) t.e[i].scancode = 0x0500 | (0x40 + i - 128);
    t.e[128 + 5].keycode = KEY_OK;  // 0x0545
    return t;
}
constinit auto hauppauge = hauppauge_remotes();
// 32-bit codes; 0xa10cfa05 is the last.
constinit auto tivo = make_table<45>(nec32(0xa10c, 3), {{44, {0xa10cfa05, KEY_SEARCH}}});
// The AVerMedia EM78P153: key | (group & 1) << 6 | group << 8, groups 2 and 3.
constexpr keytable<44> em78p153() {
    keytable<44> t{};
    for (unsigned i = 0; i < 44; i++) {
        unsigned group = i < 22 ? 2 : 3, key = i % 22;
        t.e[i] = {key | (group & 1) << 6 | group << 8, buttons[(i + 5) % n_buttons]};
    }
    return t;
}
constinit auto avermedia_m733a_rm_k6 = em78p153();
// The AVerMedia Cardbus remote: key | (group & 1) << 6.
constinit auto avermedia_cardbus = make_table<54>(seq(0x00, 30));
// The FusionHDTV receiver's one-byte codes.
constinit auto fusionhdtv_mce = make_table<45>(seq(0x00, 40));

#define KEYMAP(n, proto, table)                                                                           \
    rc_map_list {                                                                                        \
        .list = {}, .map = {.scan = (table).e, .size = ARRAY_SIZE((table).e), .len = 0, .alloc = 0,      \
                            .rc_type = (proto), .name = (n), .lock = {}},                                \
    }

constinit rc_map_list keymaps[] = {
    KEYMAP("rc-adstech-dvb-t-pci", 0, adstech_dvb_t_pci),
    KEYMAP("rc-alink-dtu-m", 10, alink_dtu_m),
    KEYMAP("rc-anysee", 10, anysee),
    KEYMAP("rc-apac-viewcomp", 0, apac_viewcomp),
    KEYMAP("rc-asus-pc39", 3, asus_pc39),
    KEYMAP("rc-asus-ps3-100", 3, asus_ps3_100),
    KEYMAP("rc-ati-tv-wonder-hd-600", 0, ati_tv_wonder_hd_600),
    KEYMAP("rc-ati-x10", 1, ati_x10),
    KEYMAP("rc-avermedia-a16d", 0, avermedia_a16d),
    KEYMAP("rc-avermedia", 0, avermedia),
    KEYMAP("rc-avermedia-cardbus", 0, avermedia_cardbus),
    KEYMAP("rc-avermedia-dvbt", 0, avermedia_dvbt),
    KEYMAP("rc-avermedia-m135a", 10, avermedia_m135a),
    KEYMAP("rc-avermedia-m733a-rm-k6", 10, avermedia_m733a_rm_k6),
    KEYMAP("rc-avermedia-rm-ks", 10, avermedia_rm_ks),
    KEYMAP("rc-avertv-303", 0, avertv_303),
    KEYMAP("rc-azurewave-ad-tu700", 10, azurewave_ad_tu700),
    KEYMAP("rc-behold", 10, behold),
    KEYMAP("rc-behold-columbus", 0, behold_columbus),
    KEYMAP("rc-budget-ci-old", 0, budget_ci_old),
    KEYMAP("rc-cinergy-1400", 0, cinergy_1400),
    KEYMAP("rc-cinergy", 0, cinergy),
    KEYMAP("rc-delock-61959", 10, delock_61959),
    KEYMAP("rc-dib0700-nec", 10, dib0700_nec),
    KEYMAP("rc-dib0700-rc5", 3, dib0700_rc5),
    KEYMAP("rc-digitalnow-tinytwin", 10, digitalnow_tinytwin),
    KEYMAP("rc-digittrade", 10, digittrade),
    KEYMAP("rc-dm1105-nec", 0, dm1105_nec),
    KEYMAP("rc-dntv-live-dvb-t", 0, dntv_live_dvb_t),
    KEYMAP("rc-dntv-live-dvbt-pro", 0, dntv_live_dvbt_pro),
    KEYMAP("rc-dvbsky", 3, dvbsky),
    KEYMAP("rc-em-terratec", 0, em_terratec),
    KEYMAP("rc-encore-enltv2", 0, encore_enltv2),
    KEYMAP("rc-encore-enltv", 0, encore_enltv),
    KEYMAP("rc-encore-enltv-fm53", 0, encore_enltv_fm53),
    KEYMAP("rc-evga-indtube", 0, evga_indtube),
    KEYMAP("rc-eztv", 0, eztv),
    KEYMAP("rc-flydvb", 0, flydvb),
    KEYMAP("rc-flyvideo", 0, flyvideo),
    KEYMAP("rc-fusionhdtv-mce", 0, fusionhdtv_mce),
    KEYMAP("rc-gadmei-rm008z", 0, gadmei_rm008z),
    KEYMAP("rc-genius-tvgo-a11mce", 0, genius_tvgo_a11mce),
    KEYMAP("rc-gotview7135", 0, gotview7135),
    KEYMAP("rc-imon-mce", 17, imon_mce),
    KEYMAP("rc-imon-pad", 1, imon_pad),
    KEYMAP("rc-iodata-bctv7e", 0, iodata_bctv7e),
    KEYMAP("rc-it913x-v1", 10, it913x_v1),
    KEYMAP("rc-it913x-v2", 10, it913x_v2),
    KEYMAP("rc-kaiomy", 0, kaiomy),
    KEYMAP("rc-kworld-315u", 10, kworld_315u),
    KEYMAP("rc-kworld-pc150u", 0, kworld_pc150u),
    KEYMAP("rc-kworld-plus-tv-analog", 0, kworld_plus_tv_analog),
    KEYMAP("rc-leadtek-y04g0051", 10, leadtek_y04g0051),
    KEYMAP("rc-tumo", 2, tumo),
    KEYMAP("rc-lme2510", 10, lme2510),
    KEYMAP("rc-manli", 0, manli),
    KEYMAP("rc-medion-x10", 1, medion_x10),
    KEYMAP("rc-medion-x10-digitainer", 1, medion_x10_digitainer),
    KEYMAP("rc-medion-x10-or2x", 1, medion_x10_or2x),
    KEYMAP("rc-msi-digivox-ii", 10, msi_digivox_ii),
    KEYMAP("rc-msi-digivox-iii", 10, msi_digivox_iii),
    KEYMAP("rc-msi-tvanywhere", 0, msi_tvanywhere),
    KEYMAP("rc-msi-tvanywhere-plus", 0, msi_tvanywhere_plus),
    KEYMAP("rc-nebula", 3, nebula),
    KEYMAP("rc-nec-terratec-cinergy-xs", 10, nec_terratec_cinergy_xs),
    KEYMAP("rc-norwood", 0, norwood),
    KEYMAP("rc-npgtech", 0, npgtech),
    KEYMAP("rc-pctv-sedna", 0, pctv_sedna),
    KEYMAP("rc-pinnacle-color", 0, pinnacle_color),
    KEYMAP("rc-pinnacle-grey", 0, pinnacle_grey),
    KEYMAP("rc-pinnacle-pctv-hd", 3, pinnacle_pctv_hd),
    KEYMAP("rc-pixelview", 0, pixelview),
    KEYMAP("rc-pixelview-mk12", 10, pixelview_mk12),
    KEYMAP("rc-pixelview-002t", 10, pixelview_002t),
    KEYMAP("rc-pixelview-new", 0, pixelview_new),
    KEYMAP("rc-powercolor-real-angel", 0, powercolor_real_angel),
    KEYMAP("rc-proteus-2309", 0, proteus_2309),
    KEYMAP("rc-purpletv", 0, purpletv),
    KEYMAP("rc-pv951", 0, pv951),
    KEYMAP("rc-hauppauge", 3, hauppauge),
    KEYMAP("rc-rc6-mce", 17, rc6_mce),
    KEYMAP("rc-real-audio-220-32-keys", 0, real_audio_220_32_keys),
    KEYMAP("rc-reddo", 10, reddo),
    KEYMAP("rc-snapstream-firefly", 1, snapstream_firefly),
    KEYMAP("rc-streamzap", 5, streamzap),
    KEYMAP("rc-tbs-nec", 0, tbs_nec),
    KEYMAP("rc-technisat-usb2", 3, technisat_usb2),
    KEYMAP("rc-terratec-cinergy-xs", 0, terratec_cinergy_xs),
    KEYMAP("rc-terratec-slim", 10, terratec_slim),
    KEYMAP("rc-terratec-slim-2", 10, terratec_slim_2),
    KEYMAP("rc-tevii-nec", 0, tevii_nec),
    KEYMAP("rc-tivo", 10, tivo),
    KEYMAP("rc-total-media-in-hand", 10, total_media_in_hand),
    KEYMAP("rc-total-media-in-hand-02", 3, total_media_in_hand_02),
    KEYMAP("rc-trekstor", 10, trekstor),
    KEYMAP("rc-tt-1500", 3, tt_1500),
    KEYMAP("rc-twinhan1027", 0, twinhan1027),
    KEYMAP("rc-videomate-k100", 0, videomate_k100),
    KEYMAP("rc-videomate-s350", 0, videomate_s350),
    KEYMAP("rc-videomate-tv-pvr", 0, videomate_tv_pvr),
    KEYMAP("rc-winfast", 0, winfast),
    KEYMAP("rc-winfast-usbii-deluxe", 0, winfast_usbii_deluxe),
    KEYMAP("rc-su3000", 3, su3000),
};
static_assert(ARRAY_SIZE(keymaps) == 103);

int __init rc_keymaps_init() {
    for (rc_map_list& m : keymaps) ignore_result(rc_map_register(&m));
    return 0;
}
device_initcall(rc_keymaps_init);

}  // namespace
