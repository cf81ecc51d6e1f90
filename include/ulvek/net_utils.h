// Parsing hardware addresses.
#pragma once

#include <ulvek/types.h>

extern "C" {
// "XX:XX:XX:XX:XX:XX" at the start of s into mac; false (mac untouched)
// when s does not begin with one.
bool mac_pton(const char* s, u8* mac);
}
