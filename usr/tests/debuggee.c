/* The program the gdbserver boot test (tests/boot/gdbserver-box.sh) debugs
 * from the host's gdb. Without arguments it computes through scale() and
 * exits with status 0 when the result is the one the debugger expects to
 * read on the way; with "wait" it spins until the debugger, attached to it
 * while it runs, stores a non-zero value in `release`, then prints it. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

volatile int release;
volatile unsigned long spins;
int total = 5;

static int scale(int x)
{
	int y = x * 3;

	total += y;
	return y;
}

int main(int argc, char **argv)
{
	if (argc > 1 && strcmp(argv[1], "wait") == 0) {
		while (!release) {
			spins++;
			usleep(20000);
		}
		printf("debuggee: released with %d\n", release);
		return 0;
	}
	int r = scale(14);
	printf("debuggee: scale gave %d, total %d\n", r, total);
	return r == 42 && total == 47 ? 0 : 1;
}
