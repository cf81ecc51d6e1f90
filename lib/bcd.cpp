// Packed binary-coded decimal. The digits are not checked: a clock chip's
// register is taken as it reads.
#include <ulvek/bcd.h>
#include <ulvek/export.h>

unsigned int _bcd2bin(unsigned char val) { return (val >> 4) * 10 + (val & 15); }
EXPORT_SYMBOL(_bcd2bin);

unsigned char _bin2bcd(unsigned int val) { return static_cast<unsigned char>(((val / 10) << 4) + val % 10); }
EXPORT_SYMBOL(_bin2bcd);
