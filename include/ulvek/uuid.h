// Universally unique identifiers.
#pragma once

#include <ulvek/types.h>

// Big-endian form: version in byte 6.
struct uuid_be {
    u8 b[16];
};
// Little-endian form: the first three fields byte-reversed, version in byte 7.
struct uuid_le {
    u8 b[16];
};
static_assert(sizeof(uuid_be) == 16 && sizeof(uuid_le) == 16);

extern "C" {
// Random (version 4) UUIDs.
void uuid_be_gen(uuid_be* u);
void uuid_le_gen(uuid_le* u);
}
