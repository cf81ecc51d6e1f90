/* Digital-TV front-end node (/dev/dvb/adapterN/frontendN): its legacy
 * tuning records, the property interface, the statistics, and their
 * request numbers (o32 layouts). */
#ifndef ULVEK_ABI_DVB_FRONTEND_H
#define ULVEK_ABI_DVB_FRONTEND_H

#include <sys/ioctl.h>
#include <@OS@/types.h>

enum fe_type {
	FE_QPSK,
	FE_QAM,
	FE_OFDM,
	FE_ATSC,
};

/* Bits of a mask, to be tested with &. FE_IS_STUPID is 0, the empty mask, so it cannot be tested
   that way. */
enum fe_caps {
	FE_IS_STUPID = 0,
	FE_CAN_INVERSION_AUTO = 0x1,
	FE_CAN_FEC_1_2 = 0x2,
	FE_CAN_FEC_2_3 = 0x4,
	FE_CAN_FEC_3_4 = 0x8,
	FE_CAN_FEC_4_5 = 0x10,
	FE_CAN_FEC_5_6 = 0x20,
	FE_CAN_FEC_6_7 = 0x40,
	FE_CAN_FEC_7_8 = 0x80,
	FE_CAN_FEC_8_9 = 0x100,
	FE_CAN_FEC_AUTO = 0x200,
	FE_CAN_QPSK = 0x400,
	FE_CAN_QAM_16 = 0x800,
	FE_CAN_QAM_32 = 0x1000,
	FE_CAN_QAM_64 = 0x2000,
	FE_CAN_QAM_128 = 0x4000,
	FE_CAN_QAM_256 = 0x8000,
	FE_CAN_QAM_AUTO = 0x10000,
	FE_CAN_TRANSMISSION_MODE_AUTO = 0x20000,
	FE_CAN_BANDWIDTH_AUTO = 0x40000,
	FE_CAN_GUARD_INTERVAL_AUTO = 0x80000,
	FE_CAN_HIERARCHY_AUTO = 0x100000,
	FE_CAN_8VSB = 0x200000,
	FE_CAN_16VSB = 0x400000,
	FE_HAS_EXTENDED_CAPS = 0x800000,
	FE_CAN_MULTISTREAM = 0x4000000,
	FE_CAN_TURBO_FEC = 0x8000000,
	FE_CAN_2G_MODULATION = 0x10000000,
	FE_NEEDS_BENDING = 0x20000000,
	FE_CAN_RECOVER = 0x40000000,
	/* The cast keeps the constant within int, as ISO C asks of an enumerator. Its value is
	   negative, so a test must compare the masked result with 0 for inequality, not for being
	   greater. */
	FE_CAN_MUTE_TS = (int)0x80000000,
};

/* Frequencies are in kHz for satellite front ends and in Hz for terrestrial and cable ones. The
   record is 168 bytes (128 + 10 words of 4), a size that FE_GET_INFO encodes. */
struct dvb_frontend_info {
	char name[128];
	enum fe_type type;
	__u32 frequency_min;
	__u32 frequency_max;
	__u32 frequency_stepsize;
	__u32 frequency_tolerance;
	__u32 symbol_rate_min;
	__u32 symbol_rate_max;
	__u32 symbol_rate_tolerance;
	__u32 notifier_delay;
	enum fe_caps caps;
};

struct dvb_diseqc_master_cmd {
	__u8 msg[6];
	/* Number of bytes of msg in use, 3 to 6 for a DiSEqC master command. */
	__u8 msg_len;
};

struct dvb_diseqc_slave_reply {
	__u8 msg[4];
	__u8 msg_len;
	/* In milliseconds. Three implicit bytes before it align it to offset 8, for 12 bytes in all. */
	int timeout;
};

enum fe_sec_voltage {
	SEC_VOLTAGE_13,
	SEC_VOLTAGE_18,
	SEC_VOLTAGE_OFF,
};

/* On is 0 and off is 1, so a zeroed value switches the tone on; fe_sec_voltage likewise has 13 V
   at 0 and off at 2. */
enum fe_sec_tone_mode {
	SEC_TONE_ON,
	SEC_TONE_OFF,
};

enum fe_sec_mini_cmd {
	SEC_MINI_A,
	SEC_MINI_B,
};

/* Bits that accumulate as reception progresses: signal, carrier, Viterbi, sync and lock together
   read 0x1f. Test FE_HAS_LOCK with &, not by equality. */
enum fe_status {
	FE_NONE = 0x00,
	FE_HAS_SIGNAL = 0x01,
	FE_HAS_CARRIER = 0x02,
	FE_HAS_VITERBI = 0x04,
	FE_HAS_SYNC = 0x08,
	FE_HAS_LOCK = 0x10,
	FE_TIMEDOUT = 0x20,
	FE_REINIT = 0x40,
};

enum fe_spectral_inversion {
	INVERSION_OFF,
	INVERSION_ON,
	INVERSION_AUTO,
};

/* The order is not by rate: FEC_AUTO is 9 and 3/5, 9/10 and 2/5 follow as 10 to 12. The values
   cross the kernel interface, so sorting the list or inserting into it would change their meaning. */
enum fe_code_rate {
	FEC_NONE = 0,
	FEC_1_2,
	FEC_2_3,
	FEC_3_4,
	FEC_4_5,
	FEC_5_6,
	FEC_6_7,
	FEC_7_8,
	FEC_8_9,
	FEC_AUTO,
	FEC_3_5,
	FEC_9_10,
	FEC_2_5,
};

enum fe_modulation {
	QPSK,
	QAM_16,
	QAM_32,
	QAM_64,
	QAM_128,
	QAM_256,
	QAM_AUTO,
	VSB_8,
	VSB_16,
	PSK_8,
	APSK_16,
	APSK_32,
	DQPSK,
	QAM_4_NR,
};

enum fe_transmit_mode {
	TRANSMISSION_MODE_2K,
	TRANSMISSION_MODE_8K,
	/* The automatic value sits in the middle of the list (2), with 4K after it as 3, so it cannot
	   serve as an upper bound. */
	TRANSMISSION_MODE_AUTO,
	TRANSMISSION_MODE_4K,
	TRANSMISSION_MODE_1K,
	TRANSMISSION_MODE_16K,
	TRANSMISSION_MODE_32K,
	TRANSMISSION_MODE_C1,
	TRANSMISSION_MODE_C3780,
};

enum fe_guard_interval {
	GUARD_INTERVAL_1_32,
	GUARD_INTERVAL_1_16,
	GUARD_INTERVAL_1_8,
	GUARD_INTERVAL_1_4,
	GUARD_INTERVAL_AUTO,
	GUARD_INTERVAL_1_128,
	GUARD_INTERVAL_19_128,
	GUARD_INTERVAL_19_256,
	GUARD_INTERVAL_PN420,
	GUARD_INTERVAL_PN595,
	GUARD_INTERVAL_PN945,
};

enum fe_hierarchy {
	HIERARCHY_NONE,
	HIERARCHY_1,
	HIERARCHY_2,
	HIERARCHY_4,
	HIERARCHY_AUTO,
};

enum fe_interleaving {
	INTERLEAVING_NONE,
	INTERLEAVING_AUTO,
	INTERLEAVING_240,
	INTERLEAVING_720,
};

enum fe_pilot {
	PILOT_ON,
	PILOT_OFF,
	PILOT_AUTO,
};

enum fe_rolloff {
	ROLLOFF_35,
	ROLLOFF_20,
	ROLLOFF_25,
	ROLLOFF_AUTO,
};

/* These values travel in DTV_DELIVERY_SYSTEM, and as single bytes in the buffer that
   DTV_ENUM_DELSYS fills. */
enum fe_delivery_system {
	SYS_UNDEFINED,
	SYS_DVBC_ANNEX_A,
	SYS_DVBC_ANNEX_B,
	SYS_DVBT,
	SYS_DSS,
	SYS_DVBS,
	SYS_DVBS2,
	SYS_DVBH,
	SYS_ISDBT,
	SYS_ISDBS,
	SYS_ISDBC,
	SYS_ATSC,
	SYS_ATSCMH,
	SYS_DTMB,
	SYS_CMMB,
	SYS_DAB,
	SYS_DVBT2,
	SYS_TURBO,
	SYS_DVBC_ANNEX_C,
};
#define SYS_DVBC_ANNEX_AC SYS_DVBC_ANNEX_A
#define SYS_DMBTH SYS_DTMB

/* The legacy bandwidth codes of the terrestrial parameters. */
enum fe_bandwidth {
	/* Codes, not widths: 8 MHz is 0 and 1.712 MHz is 6. The property DTV_BANDWIDTH_HZ takes the
	   width itself in Hz, for example 8000000. */
	BANDWIDTH_8_MHZ,
	BANDWIDTH_7_MHZ,
	BANDWIDTH_6_MHZ,
	BANDWIDTH_AUTO,
	BANDWIDTH_5_MHZ,
	BANDWIDTH_10_MHZ,
	BANDWIDTH_1_712_MHZ,
};

/* ---- properties ---- */

#define DTV_UNDEFINED 0
/* Properties set before this one are held by the kernel and take effect when DTV_TUNE arrives, so
   it goes last in a tuning sequence. DTV_CLEAR resets the held values and goes first. */
#define DTV_TUNE 1
#define DTV_CLEAR 2
#define DTV_FREQUENCY 3
#define DTV_MODULATION 4
#define DTV_BANDWIDTH_HZ 5
#define DTV_INVERSION 6
#define DTV_DISEQC_MASTER 7
#define DTV_SYMBOL_RATE 8
#define DTV_INNER_FEC 9
#define DTV_VOLTAGE 10
#define DTV_TONE 11
#define DTV_PILOT 12
#define DTV_ROLLOFF 13
#define DTV_DISEQC_SLAVE_REPLY 14
#define DTV_FE_CAPABILITY_COUNT 15
#define DTV_FE_CAPABILITY 16
#define DTV_DELIVERY_SYSTEM 17
#define DTV_ISDBT_PARTIAL_RECEPTION 18
#define DTV_ISDBT_SOUND_BROADCASTING 19
#define DTV_ISDBT_SB_SUBCHANNEL_ID 20
#define DTV_ISDBT_SB_SEGMENT_IDX 21
#define DTV_ISDBT_SB_SEGMENT_COUNT 22
#define DTV_ISDBT_LAYERA_FEC 23
#define DTV_ISDBT_LAYERA_MODULATION 24
#define DTV_ISDBT_LAYERA_SEGMENT_COUNT 25
#define DTV_ISDBT_LAYERA_TIME_INTERLEAVING 26
#define DTV_ISDBT_LAYERB_FEC 27
#define DTV_ISDBT_LAYERB_MODULATION 28
#define DTV_ISDBT_LAYERB_SEGMENT_COUNT 29
#define DTV_ISDBT_LAYERB_TIME_INTERLEAVING 30
#define DTV_ISDBT_LAYERC_FEC 31
#define DTV_ISDBT_LAYERC_MODULATION 32
#define DTV_ISDBT_LAYERC_SEGMENT_COUNT 33
#define DTV_ISDBT_LAYERC_TIME_INTERLEAVING 34
#define DTV_API_VERSION 35
#define DTV_CODE_RATE_HP 36
#define DTV_CODE_RATE_LP 37
#define DTV_GUARD_INTERVAL 38
#define DTV_TRANSMISSION_MODE 39
#define DTV_HIERARCHY 40
#define DTV_ISDBT_LAYER_ENABLED 41
#define DTV_STREAM_ID 42
#define DTV_ISDBS_TS_ID_LEGACY DTV_STREAM_ID
#define DTV_DVBT2_PLP_ID_LEGACY 43
#define DTV_ENUM_DELSYS 44
#define DTV_ATSCMH_FIC_VER 45
#define DTV_ATSCMH_PARADE_ID 46
#define DTV_ATSCMH_NOG 47
#define DTV_ATSCMH_TNOG 48
#define DTV_ATSCMH_SGN 49
#define DTV_ATSCMH_PRC 50
#define DTV_ATSCMH_RS_FRAME_MODE 51
#define DTV_ATSCMH_RS_FRAME_ENSEMBLE 52
#define DTV_ATSCMH_RS_CODE_MODE_PRI 53
#define DTV_ATSCMH_RS_CODE_MODE_SEC 54
#define DTV_ATSCMH_SCCC_BLOCK_MODE 55
#define DTV_ATSCMH_SCCC_CODE_MODE_A 56
#define DTV_ATSCMH_SCCC_CODE_MODE_B 57
#define DTV_ATSCMH_SCCC_CODE_MODE_C 58
#define DTV_ATSCMH_SCCC_CODE_MODE_D 59
#define DTV_INTERLEAVING 60
#define DTV_LNA 61
#define DTV_STAT_SIGNAL_STRENGTH 62
#define DTV_STAT_CNR 63
#define DTV_STAT_PRE_ERROR_BIT_COUNT 64
#define DTV_STAT_PRE_TOTAL_BIT_COUNT 65
#define DTV_STAT_POST_ERROR_BIT_COUNT 66
#define DTV_STAT_POST_TOTAL_BIT_COUNT 67
#define DTV_STAT_ERROR_BLOCK_COUNT 68
#define DTV_STAT_TOTAL_BLOCK_COUNT 69
/* Has to follow the highest property number, now 69, when one is added. */
#define DTV_MAX_COMMAND DTV_STAT_TOTAL_BLOCK_COUNT

/* As a 32-bit u.data value this is 0xffffffff, which asks for no selection by stream; LNA_AUTO has
   the same bits but belongs to DTV_LNA. */
#define NO_STREAM_ID_FILTER (~0U)
#define LNA_AUTO (~0U)

enum fecap_scale_params {
	FE_SCALE_NOT_AVAILABLE = 0,
	FE_SCALE_DECIBEL,
	FE_SCALE_RELATIVE,
	FE_SCALE_COUNTER,
};

/* One figure: dB figures are in thousandths of a dB, relative ones 0 to
 * 65535, counters plain. */
struct dtv_stats {
	/* An fe_scale value that decides how to read the union: svalue for decibels, uvalue for
	   relative figures and counters. Packing puts the union at offset 1, so the record is 9 bytes. */
	__u8 scale;
	union {
		__u64 uvalue;
		__s64 svalue;
	};
} __attribute__((packed));

#define MAX_DTV_STATS 4
struct dtv_fe_stats {
	/* Number of entries of stat that are filled in, at most 4. For ISDB-T the first is the global
	   figure and the others are per layer. */
	__u8 len;
	struct dtv_stats stat[MAX_DTV_STATS];
} __attribute__((packed));

struct dtv_property {
	__u32 cmd;
	__u32 reserved[3];
	/* cmd decides which member holds the value: data for plain numbers, st for the DTV_STAT_
	   figures, buffer for DiSEqC messages and the list of delivery systems. With 4-byte pointers
	   buffer is the largest at 52 bytes, which makes the property 4 + 12 + 52 + 4 = 72. */
	union {
		__u32 data;
		struct dtv_fe_stats st;
		struct {
			__u8 data[32];
			__u32 len;
			__u32 reserved1[3];
			void *reserved2;
		} buffer;
	} u;
	int result;
} __attribute__((packed));

/* At most this many properties in one request. */
#define DTV_IOCTL_MAX_MSGS 64

/* num counts the entries at props and must be from 1 to DTV_IOCTL_MAX_MSGS; the kernel refuses
   other counts with EINVAL. */
struct dtv_properties {
	__u32 num;
	struct dtv_property *props;
};

/* ---- legacy tuning records ---- */

struct dvb_qpsk_parameters {
	__u32 symbol_rate;
	enum fe_code_rate fec_inner;
};

struct dvb_qam_parameters {
	__u32 symbol_rate;
	enum fe_code_rate fec_inner;
	enum fe_modulation modulation;
};

struct dvb_vsb_parameters {
	enum fe_modulation modulation;
};

struct dvb_ofdm_parameters {
	enum fe_bandwidth bandwidth;
	enum fe_code_rate code_rate_HP;
	enum fe_code_rate code_rate_LP;
	enum fe_modulation constellation;
	enum fe_transmit_mode transmission_mode;
	enum fe_guard_interval guard_interval;
	enum fe_hierarchy hierarchy_information;
};

struct dvb_frontend_parameters {
	__u32 frequency;
	enum fe_spectral_inversion inversion;
	/* The front end's fe_type selects the member: FE_QPSK qpsk, FE_QAM qam, FE_OFDM ofdm, FE_ATSC
	   vsb. ofdm is the largest at 28 bytes, so the record is 36 bytes whichever is used. */
	union {
		struct dvb_qpsk_parameters qpsk;
		struct dvb_qam_parameters qam;
		struct dvb_ofdm_parameters ofdm;
		struct dvb_vsb_parameters vsb;
	} u;
};

struct dvb_frontend_event {
	enum fe_status status;
	struct dvb_frontend_parameters parameters;
};

/* FE_SET_FRONTEND_TUNE_MODE: tune once, without the zigzag search. */
#define FE_TUNE_MODE_ONESHOT 0x01

#define FE_SET_PROPERTY _IOW('o', 82, struct dtv_properties)
/* Though marked _IOR, the call also reads its input: the caller fills in num, props and the cmd of
   the entries, and the kernel stores the answers in them. */
#define FE_GET_PROPERTY _IOR('o', 83, struct dtv_properties)

#define FE_GET_INFO _IOR('o', 61, struct dvb_frontend_info)
#define FE_DISEQC_RESET_OVERLOAD _IO('o', 62)
#define FE_DISEQC_SEND_MASTER_CMD _IOW('o', 63, struct dvb_diseqc_master_cmd)
#define FE_DISEQC_RECV_SLAVE_REPLY _IOR('o', 64, struct dvb_diseqc_slave_reply)
#define FE_DISEQC_SEND_BURST _IO('o', 65)
/* An _IO request encodes no record: the enum value is itself the ioctl argument, not a pointer to
   it. The same holds for the voltage and the burst. */
#define FE_SET_TONE _IO('o', 66)
#define FE_SET_VOLTAGE _IO('o', 67)
#define FE_ENABLE_HIGH_LNB_VOLTAGE _IO('o', 68)
#define FE_READ_STATUS _IOR('o', 69, enum fe_status)
#define FE_READ_BER _IOR('o', 70, __u32)
#define FE_READ_SIGNAL_STRENGTH _IOR('o', 71, __u16)
#define FE_READ_SNR _IOR('o', 72, __u16)
#define FE_READ_UNCORRECTED_BLOCKS _IOR('o', 73, __u32)
#define FE_SET_FRONTEND _IOW('o', 76, struct dvb_frontend_parameters)
#define FE_GET_FRONTEND _IOR('o', 77, struct dvb_frontend_parameters)
#define FE_SET_FRONTEND_TUNE_MODE _IO('o', 81)
/* Takes one event off the front end's queue. With an empty queue it blocks, or fails with
   EWOULDBLOCK on a non-blocking descriptor. */
#define FE_GET_EVENT _IOR('o', 78, struct dvb_frontend_event)
#define FE_DISHNETWORK_SEND_LEGACY_CMD _IO('o', 80)

typedef enum fe_type fe_type_t;
typedef enum fe_caps fe_caps_t;
typedef enum fe_sec_voltage fe_sec_voltage_t;
typedef enum fe_sec_tone_mode fe_sec_tone_mode_t;
typedef enum fe_sec_mini_cmd fe_sec_mini_cmd_t;
typedef enum fe_status fe_status_t;
typedef enum fe_spectral_inversion fe_spectral_inversion_t;
typedef enum fe_code_rate fe_code_rate_t;
typedef enum fe_modulation fe_modulation_t;
typedef enum fe_transmit_mode fe_transmit_mode_t;
typedef enum fe_bandwidth fe_bandwidth_t;
typedef enum fe_guard_interval fe_guard_interval_t;
typedef enum fe_hierarchy fe_hierarchy_t;
typedef enum fe_pilot fe_pilot_t;
typedef enum fe_rolloff fe_rolloff_t;
typedef enum fe_delivery_system fe_delivery_system_t;

#endif
