/* /dev/rfkill's records: one per switch added, removed or changed; a write
 * of one asks for a change of a switch or of every switch of a type. */
#pragma once

#include <stdint.h>

enum rfkill_type {
    RFKILL_TYPE_ALL = 0,
    RFKILL_TYPE_WLAN,
    RFKILL_TYPE_BLUETOOTH,
    RFKILL_TYPE_UWB,
    RFKILL_TYPE_WIMAX,
    RFKILL_TYPE_WWAN,
    RFKILL_TYPE_GPS,
    RFKILL_TYPE_FM,
    RFKILL_TYPE_NFC,
    NUM_RFKILL_TYPES,
};

enum rfkill_operation {
    RFKILL_OP_ADD = 0,
    RFKILL_OP_DEL,
    RFKILL_OP_CHANGE,
    RFKILL_OP_CHANGE_ALL,
};

struct rfkill_user_event {
    uint32_t idx;
    uint8_t type;
    uint8_t op;
    uint8_t soft;
    uint8_t hard;
} __attribute__((packed));

#define RFKILL_EVENT_SIZE_V1 8
/* The shortest record a writer may send (the hard byte left out). */
#define RFKILL_EVENT_WRITE_MIN 7

/* Disables the in-kernel radio-key handling while the file is open. */
#define RFKILL_IOCTL_NOINPUT 0x5201

/* Values of the sysfs "state" attribute. */
#define RFKILL_USER_STATE_SOFT_BLOCKED 0
#define RFKILL_USER_STATE_UNBLOCKED 1
#define RFKILL_USER_STATE_HARD_BLOCKED 2
