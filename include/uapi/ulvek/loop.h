// The loop device's user interface: flags, status records and ioctl
// numbers of /dev/loopN and /dev/loop-control (o32 layouts).
#pragma once

#include <ulvek/types.h>

constexpr u32 LO_FLAGS_READ_ONLY = 0x1;
constexpr u32 LO_FLAGS_AUTOCLEAR = 0x4;
constexpr u32 LO_FLAGS_PARTSCAN = 0x8;

constexpr int LO_NAME_SIZE = 64;
constexpr int LO_KEY_SIZE = 32;

// Transfer numbers that name something to user space.
constexpr u32 LO_CRYPT_NONE = 0;
constexpr u32 LO_CRYPT_XOR = 1;
constexpr u32 LO_CRYPT_CRYPTOAPI = 18;
constexpr u32 MAX_LO_CRYPT = 20;

struct loop_status64 {
    u64 lo_device;  // the backing file's file system (encoded device number)
    u64 lo_inode;
    u64 lo_rdevice;
    u64 lo_offset;
    u64 lo_sizelimit;  // bytes, 0 for none
    u32 lo_number;
    u32 lo_encrypt_type;
    u32 lo_encrypt_key_size;
    u32 lo_flags;
    u8 lo_file_name[LO_NAME_SIZE];
    u8 lo_crypt_name[LO_NAME_SIZE];
    u8 lo_encrypt_key[LO_KEY_SIZE];
    u64 lo_init[2];
};
static_assert(sizeof(loop_status64) == 232);
static_assert(__builtin_offsetof(loop_status64, lo_number) == 40);
static_assert(__builtin_offsetof(loop_status64, lo_file_name) == 56);
static_assert(__builtin_offsetof(loop_status64, lo_init) == 216);

// The old record: 32-bit numbers.
struct loop_status_old {
    int lo_number;
    u32 lo_device;
    u32 lo_inode;
    u32 lo_rdevice;
    int lo_offset;
    int lo_encrypt_type;
    int lo_encrypt_key_size;
    int lo_flags;
    char lo_name[LO_NAME_SIZE];
    u8 lo_encrypt_key[LO_KEY_SIZE];
    u32 lo_init[2];
    char reserved[4];
};
static_assert(sizeof(loop_status_old) == 140);
static_assert(__builtin_offsetof(loop_status_old, lo_name) == 32);
static_assert(__builtin_offsetof(loop_status_old, lo_init) == 128);

constexpr unsigned LOOP_SET_FD = 0x4C00;
constexpr unsigned LOOP_CLR_FD = 0x4C01;
constexpr unsigned LOOP_SET_STATUS = 0x4C02;
constexpr unsigned LOOP_GET_STATUS = 0x4C03;
constexpr unsigned LOOP_SET_STATUS64 = 0x4C04;
constexpr unsigned LOOP_GET_STATUS64 = 0x4C05;
constexpr unsigned LOOP_CHANGE_FD = 0x4C06;
constexpr unsigned LOOP_SET_CAPACITY = 0x4C07;

constexpr unsigned LOOP_CTL_ADD = 0x4C80;
constexpr unsigned LOOP_CTL_REMOVE = 0x4C81;
constexpr unsigned LOOP_CTL_GET_FREE = 0x4C82;

constexpr int LOOP_MAJOR = 7;
constexpr int LOOP_CTRL_MINOR = 237;
