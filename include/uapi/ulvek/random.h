// The random devices' ioctls and getrandom(2) flags.
#pragma once

#define RNDGETENTCNT 0x40045200
#define RNDADDTOENTCNT 0x80045201
#define RNDGETPOOL 0x40085202
#define RNDADDENTROPY 0x80085203
#define RNDZAPENTCNT 0x20005204
#define RNDCLEARPOOL 0x20005206

#define GRND_NONBLOCK 0x0001
#define GRND_RANDOM 0x0002

// The record of RNDADDENTROPY: the data follow the two counts.
struct rand_pool_info {
    int entropy_count;
    int buf_size;
    unsigned int buf[0];
};
