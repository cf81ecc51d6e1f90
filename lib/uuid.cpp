// Random (version 4) UUIDs.
#include <ulvek/export.h>
#include <ulvek/random.h>
#include <ulvek/uuid.h>

namespace {

// Fills 16 random bytes, then fixes variant and version bits. Byte 6 holds the version in
// big-endian layout, byte 7 in little-endian, where that field is swapped.
void uuid_gen_bytes(u8* b, unsigned version_byte) {
    prandom_bytes(b, 16);
    b[8] = (b[8] & 0x3f) | 0x80;                               // variant 10
    b[version_byte] = (b[version_byte] & 0x0f) | 0x40;         // version 4
}

}  // namespace

void uuid_be_gen(uuid_be* u) { uuid_gen_bytes(u->b, 6); }
EXPORT_SYMBOL(uuid_be_gen);
void uuid_le_gen(uuid_le* u) { uuid_gen_bytes(u->b, 7); }
EXPORT_SYMBOL(uuid_le_gen);
