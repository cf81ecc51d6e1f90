// The front-end core's own record per front end, shared by the thread
// (dvb_frontend.cpp) and the node (dvb_frontend_node.cpp).
#pragma once

#include <ulvek/dvb/frontend.h>
#include <ulvek/mutex.h>

constexpr int MAX_EVENT = 8;

enum : u32 {
    TUNE_STATE_IDLE = 0x001,
    TUNE_STATE_RETUNE = 0x002,
    TUNE_STATE_TUNING_FAST = 0x004,
    TUNE_STATE_TUNING_SLOW = 0x008,
    TUNE_STATE_TUNED = 0x010,
    TUNE_STATE_ZIGZAG_FAST = 0x020,
    TUNE_STATE_ZIGZAG_SLOW = 0x040,
    TUNE_STATE_DISEQC = 0x080,
    TUNE_STATE_ERROR = 0x100,
    TUNE_STATE_WAITFORLOCK = 0x0EC,
    TUNE_STATE_SEARCHING_FAST = 0x024,
    TUNE_STATE_SEARCHING_SLOW = 0x048,
    TUNE_STATE_LOSTLOCK = 0x060,
};

struct frontend_events {
    frontend_event events[MAX_EVENT];
    int eventw;
    int eventr;
    int overflow;
    waitqueue_head wait_queue;
    ::mutex mtx;
};

struct frontend_private {
    dvb_device* dvbdev;
    legacy_parameters parameters_out;
    frontend_events events;
    semaphore busy_sem;  // held by whoever drives the hardware: an ioctl or a tuning round
    waitqueue_head wait_queue;
    task_struct* thread;
    unsigned long release_time;
    unsigned wakeup;
    u32 status;
    unsigned long tune_mode_flags;
    unsigned delay;
    unsigned reinitialise;
    int tone;
    int voltage;
    u32 state;
    int drift;
    int trial_inversion;
    int auto_step;
    int auto_sub_step;
    int started_auto_step;
    int min_delay;
    unsigned max_drift;
    int step_size;
    int quality;
    unsigned check_wrapped;
    u32 algo_status;
};

static inline frontend_private* fepriv_of(dvb_frontend* fe) { return static_cast<frontend_private*>(fe->frontend_priv); }

// Shared between the thread and the node.
extern int dvb_shutdown_timeout;
extern int dvb_mfe_wait_time;
extern int dvb_override_tune_delay;
extern int dvb_force_auto_inversion;
extern int dvb_frontend_debug;
extern const file_operations dvb_frontend_fops;

int dvb_frontend_ioctl(file* f, unsigned cmd, void* parg);
void dvb_frontend_add_event(dvb_frontend* fe, u32 status);
void dvb_frontend_wakeup(dvb_frontend* fe);
int dvb_frontend_start(dvb_frontend* fe);
void dvb_frontend_stop(dvb_frontend* fe);
void dvb_frontend_clear_cache(dvb_frontend* fe);
int dtv_property_legacy_params_sync(dvb_frontend* fe, legacy_parameters* p);
