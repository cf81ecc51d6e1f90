// What the test bridge's demodulator saw, for the suites that check the
// front-end thread: every trial the zigzag made, and its power calls.
#pragma once

#include <ulvek/types.h>

constexpr unsigned DVB_TEST_TRIALS = 64;
// The channel the tests ask for (Hz); its multiplex sits this far from
// it, with the spectrum inverted (the core's search must find both).
constexpr u32 DVB_TEST_REQUEST = 500000000;
constexpr int DVB_TEST_LOCK_OFFSET = -300000;
constexpr u32 DVB_TEST_LOCK_INVERSION = 1;
// The other multiplexes the front end receives: one on the centre of every
// 8 MHz UHF channel, 21 (474 MHz) to 69 (858 MHz), spectrum upright, so
// that a channel file as a user writes it locks at once.
constexpr u32 DVB_TEST_UHF_FIRST = 474000000;
constexpr u32 DVB_TEST_UHF_LAST = 858000000;
constexpr u32 DVB_TEST_UHF_SPACING = 8000000;
constexpr int DVB_TEST_STEP = 100000;
constexpr int DVB_TEST_MAX_DRIFT = 500000;

struct dvb_test_demod_log {
    unsigned trials;
    u32 frequency[DVB_TEST_TRIALS];
    u32 inversion[DVB_TEST_TRIALS];
    unsigned inits, sleeps, voltage_off;
};

// What the CAM model saw: the length of every link-layer buffer the host
// wrote (after the size negotiation), newest last.
constexpr unsigned DVB_TEST_CAM_FRAGS = 32;
struct dvb_test_cam_log {
    unsigned frags;
    u16 frag_len[DVB_TEST_CAM_FRAGS];
    u8 frag_flags[DVB_TEST_CAM_FRAGS];
    unsigned resets;
};

// A conditional-access module's card information, one byte per tuple field
// (the module keeps it at the even attribute-memory addresses): version
// 1.00 of the interface, its configuration register at 0x200, and one
// configuration entry for a DVB host.
constexpr u32 DVB_TEST_CAM_CONFIG_BASE = 0x200;
inline constexpr u8 dvb_test_cam_cis[] = {
    0x1d, 4, 0x00, 0xdb, 0x08, 0xff,                          // device (attribute memory)
    0x1c, 4, 0x00, 0xdb, 0x08, 0xff,                          // device (common memory)
    0x15, 8, 0x05, 0x00, 'U', 'l', 'v', 'e', 'k', 0x00,       // version 1
    0x20, 4, 0x34, 0x12, 0x78, 0x56,                          // manufacturer 0x1234, device 0x5678
    0x1a, 21, 0x01, 0x0f, 0x00, 0x02, 0x03, 0xc0, 0x0e, 0x41, 0x02,  // configuration at 0x200
    'D', 'V', 'B', '_', 'C', 'I', '_', 'V', '1', '.', '0', '0',
    0x1b, 36, 0xcf, 0x04, 0x09, 0x37, 0x55, 0x4d, 0x5d, 0x1d, 0x56, 0x22, 0xc0, 0x09, 0x44,
    'D', 'V', 'B', '_', 'H', 'O', 'S', 'T', 0x00,
    'D', 'V', 'B', '_', 'C', 'I', '_', 'M', 'O', 'D', 'U', 'L', 'E', 0x00,
    0x14, 0,                                                  // no link
    0xff,
};
