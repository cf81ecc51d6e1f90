// The multi-image firmware files of the Xceive tuners that run a set of
// images per reception mode: the type bits that name an image's use, and
// the parser that cuts a file into its images.
#pragma once

#include <ulvek/firmware.h>

#include "tuner_i2c.h"

namespace xc_fw {

enum : u32 {
    BASE = 1u << 0, F8MHZ = 1u << 1, MTS = 1u << 2, D2620 = 1u << 3, D2633 = 1u << 4, DTV6 = 1u << 5, QAM = 1u << 6,
    DTV7 = 1u << 7, DTV78 = 1u << 8, DTV8 = 1u << 9, FM = 1u << 10, INPUT1 = 1u << 11, INIT1 = 1u << 14,
    MONO = 1u << 15, ATSC = 1u << 16, INPUT2 = 1u << 28, SCODE = 1u << 29, HAS_IF = 1u << 30,
};

struct image {
    u32 type;
    u64 id;  // the standards it serves
    u16 int_freq;
    u8* data;
    u32 size;
};

struct image_table {
    image* images;
    int count;
    u16 version;  // the file's: major in the high byte
};

// The type's names, each followed by a blank, into buf.
const char* type_names(u32 type, char* buf, size_t n);

inline u16 le16(const u8* b) { return static_cast<u16>(b[0] | b[1] << 8); }
inline u32 le32(const u8* b) { return u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24; }

// How a driver words its parse: the header line at information level or
// only with debug on, the names of a corrupt image's type, each image
// listed (debug).
struct parse_style {
    bool header_info;
    bool names_in_errors;
    bool list_images;
};

// Cuts `fw` into `t` (empty on entry): 0, -ENOMEM, or -EINVAL for a
// corrupt file; after a failure the images read so far stay in `t` for
// free_images.
int parse_images(const tuner_i2c_props& c, const char* fname, const firmware* fw, image_table* t,
                 const parse_style& style);
void free_images(image_table* t);

// The upload command sequence of the XC4000 and XC5000 families:
// big-endian length words, each the end (0xFFFF), a chip reset (0: `reset`,
// or nothing when it is null), a wait (bit 15) or that many bytes, a 2-byte
// prefix and data that go in messages of the prefix and at most 62 data
// bytes. 0, the first failing send's or reset's error, or -EINVAL for a
// command running past the end.
int run_upload(const u8* seq, size_t size, int (*send)(void* ctx, const u8* buf, int len), int (*reset)(void* ctx),
               void* ctx);

}  // namespace xc_fw
