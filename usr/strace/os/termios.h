/* The terminal records and requests: the C library's, and the old termio
 * record with its 8 control characters. */
#ifndef ULVEK_TERMIOS_H
#define ULVEK_TERMIOS_H
#include <termios.h>
#include <sys/ioctl.h>
#define NCC 8
struct termio {
	unsigned short c_iflag;
	unsigned short c_oflag;
	unsigned short c_cflag;
	unsigned short c_lflag;
	char c_line;
	unsigned char c_cc[NCC];
};
#ifndef IBSHIFT
#define IBSHIFT 16
#endif
#endif
