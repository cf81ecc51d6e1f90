// The front-end core: the record demodulator, tuner and bridge drivers
// fill, its operations tables, the property cache, and the user records of
// the front-end node.
#pragma once

#include <ulvek/dvb/dvbdev.h>
#include <ulvek/semaphore.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

struct timeval;

struct dvb_frontend;
struct task_struct;

// User records.
struct frontend_info {
    char name[128];
    u32 type;
    u32 frequency_min;
    u32 frequency_max;
    u32 frequency_stepsize;
    u32 frequency_tolerance;
    u32 symbol_rate_min;
    u32 symbol_rate_max;
    u32 symbol_rate_tolerance;
    u32 notifier_delay;
    u32 caps;
};
static_assert(sizeof(frontend_info) == 168);

struct legacy_parameters {
    u32 frequency;
    u32 inversion;
    u32 u[7];  // by class: see the node's conversions
};
static_assert(sizeof(legacy_parameters) == 36);

struct frontend_event {
    u32 status;
    legacy_parameters parameters;
};
static_assert(sizeof(frontend_event) == 40);

struct dtv_stats_block {
    u8 bytes[37];
};

struct [[gnu::packed]] frontend_property {
    u32 cmd;
    u32 reserved[3];
    union [[gnu::packed]] {
        u32 data;
        dtv_stats_block st;
        struct [[gnu::packed]] {
            u8 data[32];
            u32 len;
            u32 reserved1[3];
            void* reserved2;
        } buffer;
    } u;
    s32 result;
};
static_assert(sizeof(frontend_property) == 72);

struct property_list {
    u32 num;
    u32 props;  // user address of num frontend_property records
};
static_assert(sizeof(property_list) == 8);

struct diseqc_master_cmd {
    u8 bytes[7];
};
struct diseqc_slave_reply {
    u8 bytes[12];
};

constexpr u32 CAP_INVERSION_AUTO = 0x1, CAP_RECOVER = 0x40000000;
constexpr u32 STATUS_HAS_LOCK = 0x10;
enum : int { TUNE_ALGO_HW = 1, TUNE_ALGO_SW = 2, TUNE_ALGO_CUSTOM = 4 };
constexpr u32 SEARCH_RESULT_SUCCESS = 0x01, SEARCH_RESULT_AGAIN = 0x10;
constexpr u32 TUNE_MODE_ONESHOT = 0x1;
enum : int { EXIT_CODE_NONE = 0, EXIT_CODE_NORMAL = 1, EXIT_CODE_REMOVED = 2, EXIT_CODE_RESUMING = 3 };

// Ioctls of the front-end node.
constexpr unsigned FEIOC_GET_INFO = 0x40A86F3D;
constexpr unsigned FEIOC_DISEQC_RESET_OVERLOAD = 0x20006F3E;
constexpr unsigned FEIOC_DISEQC_SEND_MASTER_CMD = 0x80076F3F;
constexpr unsigned FEIOC_DISEQC_RECV_SLAVE_REPLY = 0x400C6F40;
constexpr unsigned FEIOC_DISEQC_SEND_BURST = 0x20006F41;
constexpr unsigned FEIOC_SET_TONE = 0x20006F42;
constexpr unsigned FEIOC_SET_VOLTAGE = 0x20006F43;
constexpr unsigned FEIOC_ENABLE_HIGH_LNB_VOLTAGE = 0x20006F44;
constexpr unsigned FEIOC_READ_STATUS = 0x40046F45;
constexpr unsigned FEIOC_READ_BER = 0x40046F46;
constexpr unsigned FEIOC_READ_SIGNAL_STRENGTH = 0x40026F47;
constexpr unsigned FEIOC_READ_SNR = 0x40026F48;
constexpr unsigned FEIOC_READ_UNCORRECTED_BLOCKS = 0x40046F49;
constexpr unsigned FEIOC_SET_FRONTEND = 0x80246F4C;
constexpr unsigned FEIOC_GET_FRONTEND = 0x40246F4D;
constexpr unsigned FEIOC_GET_EVENT = 0x40286F4E;
constexpr unsigned FEIOC_SEND_LEGACY_SWITCH_CMD = 0x20006F50;
constexpr unsigned FEIOC_SET_TUNE_MODE = 0x20006F51;
constexpr unsigned FEIOC_SET_PROPERTY = 0x80086F52;
constexpr unsigned FEIOC_GET_PROPERTY = 0x40086F53;

struct tune_settings {
    int min_delay_ms;
    int step_size;
    int max_drift;
};

struct analog_params {
    u32 frequency;
    u32 mode;
    u32 audmode;
    u64 std;
};

struct tuner_info {
    char name[128];
    u32 frequency_min, frequency_max, frequency_step;
    u32 bandwidth_min, bandwidth_max, bandwidth_step;
};

struct dvb_tuner_ops {
    tuner_info info;
    int (*release)(dvb_frontend* fe);
    int (*init)(dvb_frontend* fe);
    int (*sleep)(dvb_frontend* fe);
    int (*suspend)(dvb_frontend* fe);
    int (*resume)(dvb_frontend* fe);
    int (*set_params)(dvb_frontend* fe);
    int (*set_analog_params)(dvb_frontend* fe, analog_params* p);
    int (*calc_regs)(dvb_frontend* fe, u8* buf, int buf_len);
    int (*set_config)(dvb_frontend* fe, void* priv_cfg);
    int (*get_frequency)(dvb_frontend* fe, u32* frequency);
    int (*get_bandwidth)(dvb_frontend* fe, u32* bandwidth);
    int (*get_if_frequency)(dvb_frontend* fe, u32* frequency);
    int (*get_status)(dvb_frontend* fe, u32* status);
    int (*get_rf_strength)(dvb_frontend* fe, u16* strength);
    int (*get_afc)(dvb_frontend* fe, s32* afc);
};

struct analog_demod_ops {
    const char* info;
    void (*set_params)(dvb_frontend* fe, analog_params* params);
    int (*has_signal)(dvb_frontend* fe, u16* signal);
    int (*get_afc)(dvb_frontend* fe, s32* afc);
    void (*tuner_status)(dvb_frontend* fe);
    void (*standby)(dvb_frontend* fe);
    void (*release)(dvb_frontend* fe);
    int (*i2c_gate_ctrl)(dvb_frontend* fe, int enable);
    int (*set_config)(dvb_frontend* fe, void* priv_cfg);
};

struct frontend_ops {
    frontend_info info;
    u8 delsys[8];
    void (*release)(dvb_frontend* fe);
    void (*release_sec)(dvb_frontend* fe);
    int (*init)(dvb_frontend* fe);
    int (*sleep)(dvb_frontend* fe);
    int (*write)(dvb_frontend* fe, const u8* buf, int len);
    int (*tune)(dvb_frontend* fe, bool re_tune, unsigned mode_flags, unsigned* delay, u32* status);
    int (*get_frontend_algo)(dvb_frontend* fe);
    int (*set_frontend)(dvb_frontend* fe);
    int (*get_tune_settings)(dvb_frontend* fe, tune_settings* settings);
    int (*get_frontend)(dvb_frontend* fe);
    int (*read_status)(dvb_frontend* fe, u32* status);
    int (*read_ber)(dvb_frontend* fe, u32* ber);
    int (*read_signal_strength)(dvb_frontend* fe, u16* strength);
    int (*read_snr)(dvb_frontend* fe, u16* snr);
    int (*read_ucblocks)(dvb_frontend* fe, u32* ucblocks);
    int (*diseqc_reset_overload)(dvb_frontend* fe);
    int (*diseqc_send_master_cmd)(dvb_frontend* fe, diseqc_master_cmd* cmd);
    int (*diseqc_recv_slave_reply)(dvb_frontend* fe, diseqc_slave_reply* reply);
    int (*diseqc_send_burst)(dvb_frontend* fe, int minicmd);
    int (*set_tone)(dvb_frontend* fe, int tone);
    int (*set_voltage)(dvb_frontend* fe, int voltage);
    int (*enable_high_lnb_voltage)(dvb_frontend* fe, long arg);
    int (*send_legacy_switch_cmd)(dvb_frontend* fe, unsigned long cmd);
    int (*i2c_gate_ctrl)(dvb_frontend* fe, int enable);
    int (*ts_bus_ctrl)(dvb_frontend* fe, int acquire);
    int (*set_lna)(dvb_frontend* fe);
    int (*search)(dvb_frontend* fe);
    dvb_tuner_ops tuner_ops;
    analog_demod_ops analog_ops;
    int (*set_property)(dvb_frontend* fe, frontend_property* tvp);
    int (*get_property)(dvb_frontend* fe, frontend_property* tvp);
};

struct dtv_isdbt_layer {
    u8 segment_count;
    u32 fec;
    u32 modulation;
    u8 interleaving;
};

struct property_cache {
    u32 state;
    u32 frequency;
    u32 modulation;
    u32 voltage;
    u32 sectone;
    u32 inversion;
    u32 fec_inner;
    u32 transmission_mode;
    u32 bandwidth_hz;
    u32 guard_interval;
    u32 hierarchy;
    u32 symbol_rate;
    u32 code_rate_hp;
    u32 code_rate_lp;
    u32 pilot;
    u32 rolloff;
    u32 delivery_system;
    u32 interleaving;
    u8 isdbt_partial_reception;
    u8 isdbt_sb_mode;
    u8 isdbt_sb_subchannel;
    u32 isdbt_sb_segment_idx;
    u32 isdbt_sb_segment_count;
    u8 isdbt_layer_enabled;
    dtv_isdbt_layer layer[3];
    u32 stream_id;
    u8 atscmh_param[15];
    u32 lna;
    // The statistics: strength, CNR, pre/post bit errors and counts, blocks.
    dtv_stats_block stats[8];
};

struct dvb_frontend {
    frontend_ops ops;
    dvb_adapter* adapter;
    void* demod_priv;
    void* tuner_priv;
    void* frontend_priv;
    void* sec_priv;
    void* analog_demod_priv;
    property_cache dtv_property_cache;
    int (*callback)(void* adapter_priv, int component, int cmd, int arg);
    int id;
    unsigned exit;
};

extern "C" {
int dvb_register_frontend(dvb_adapter* dvb, dvb_frontend* fe);
int dvb_unregister_frontend(dvb_frontend* fe);
void dvb_frontend_detach(dvb_frontend* fe);
void dvb_frontend_reinitialise(dvb_frontend* fe);
int dvb_frontend_suspend(dvb_frontend* fe);
int dvb_frontend_resume(dvb_frontend* fe);
s32 timeval_usec_diff(const timeval* last, const timeval* cur);
void dvb_frontend_sleep_until(timeval* waketime, u32 add_usec);
}
