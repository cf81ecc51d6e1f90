// What the test bridge's demodulator saw, for the suites that check the
// front-end thread: every trial the zigzag made, and its power calls.
#pragma once

#include <ulvek/types.h>

constexpr unsigned DVB_TEST_TRIALS = 64;
// The channel the tests ask for (Hz); the demodulator locks this far from
// it, with the
// spectrum inverted (the core must find both).
constexpr u32 DVB_TEST_REQUEST = 500000000;
constexpr int DVB_TEST_LOCK_OFFSET = -300000;
constexpr u32 DVB_TEST_LOCK_INVERSION = 1;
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
