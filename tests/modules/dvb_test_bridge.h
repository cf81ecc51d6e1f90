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
