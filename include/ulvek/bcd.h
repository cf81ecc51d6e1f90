// Packed binary-coded decimal, as clock chips keep their fields.
#pragma once

extern "C" {
unsigned int _bcd2bin(unsigned char val);
unsigned char _bin2bcd(unsigned int val);
}

static inline unsigned int bcd2bin(unsigned char val) { return _bcd2bin(val); }
static inline unsigned char bin2bcd(unsigned int val) { return _bin2bcd(val); }
