/* What a program finds at start-up: arguments, environment, the auxiliary
 * vector, and thread-local storage (reached through the emulated RDHWR).
 *
 * usage: startup [-e NAME=VALUE]...  each -e names an environment entry that
 * must be present with exactly that value. */
#include <elf.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>
#include "check.h"

/* Checks from inside a newly started process what it was handed: main walks argv and environ,
   matches each -e pair against the environment, then asks getauxval about page size, program
   headers, random bytes and file name. Errno and thread-local storage come near the end. A failed
   CHECK does not stop the run, so later steps guard their own pointers. */
extern char **environ;
extern char _start[];

__thread int tls_counter = 5;

static void check_phdrs(void)
{
	const Elf32_Phdr *ph = (const Elf32_Phdr *)getauxval(AT_PHDR);
	unsigned long n = getauxval(AT_PHNUM), entry = getauxval(AT_ENTRY);
	int covered = 0;

	CHECK(ph != NULL && n > 0 && n <= 128, "AT_PHDR %p, AT_PHNUM %lu", (void *)ph, n);
	CHECK(getauxval(AT_PHENT) == sizeof(Elf32_Phdr), "AT_PHENT %lu", getauxval(AT_PHENT));
	CHECK(entry == (unsigned long)_start, "AT_ENTRY %#lx, _start %p", entry, (void *)_start);
	/* The subtraction is unsigned, so one comparison tests both ends: an entry below p_vaddr wraps
	   to a huge value and fails. With p_vaddr 0x400000, p_memsz 0x1000 and entry 0x400120, the
	   difference 0x120 is inside. No load bias is added, so the program must run at its linked
	   address. */
	for (unsigned long i = 0; ph && i < n; i++)
		if (ph[i].p_type == PT_LOAD && (ph[i].p_flags & PF_X) &&
		    entry - ph[i].p_vaddr < ph[i].p_memsz)
			covered = 1;
	CHECK(covered, "no executable PT_LOAD holds the entry %#lx", entry);
}

int main(int argc, char **argv)
{
	int envc = 0;

	CHECK(argc >= 1 && argv[argc] == NULL, "argc %d", argc);
	for (char **e = environ; *e; e++) {
		envc++;
		CHECK(strchr(*e, '=') != NULL, "environment entry '%s'", *e);
	}
	printf("argc %d, %d environment entries\n", argc, envc);

	for (int i = 1; i < argc; i++) {
		/* A trailing -e with no value is refused here, before argv[++i] could pick up the closing
		   NULL. */
		if (strcmp(argv[i], "-e") || i + 1 >= argc) {
			CHECK(0, "bad argument '%s'", argv[i]);
			continue;
		}
		const char *want = argv[++i], *eq = strchr(want, '=');
		if (!CHECK(eq != NULL, "'%s' is not NAME=VALUE", want))
			continue;
		size_t len = (size_t)(eq - want);
		const char *have = NULL;
		/* For TERM=vt100 len is 4; testing for '=' at index 4 keeps TERMINFO=x from matching. With
		   duplicate names the last entry wins. */
		for (char **e = environ; *e; e++)
			if (!strncmp(*e, want, len) && (*e)[len] == '=')
				have = *e + len + 1;
		CHECK(have && !strcmp(have, eq + 1), "%.*s is '%s', want '%s'",
		      (int)len, want, have ? have : "(unset)", eq + 1);
	}

	CHECK(getauxval(AT_PAGESZ) == 4096, "AT_PAGESZ %lu", getauxval(AT_PAGESZ));
	CHECK(sysconf(_SC_PAGESIZE) == 4096, "page size %ld", sysconf(_SC_PAGESIZE));
	check_phdrs();
	const unsigned char *rnd = (const unsigned char *)getauxval(AT_RANDOM);
	if (CHECK(rnd != NULL, "AT_RANDOM missing")) {
		unsigned sum = 0;
		for (int i = 0; i < 16; i++)
			sum |= rnd[i];
		CHECK(sum != 0, "16 random bytes all zero");
	}
	const char *execfn = (const char *)getauxval(AT_EXECFN);
	CHECK(execfn && *execfn, "AT_EXECFN missing");

	/* errno and __thread variables live behind the thread pointer. */
	errno = 0;
	CHECK(close(-1) == -1 && errno == EBADF, "close(-1) errno %d", errno);
	/* Being volatile, step is loaded at run time, so 5 + 3 is really computed in thread-local
	   storage. */
	volatile int step = 3;
	tls_counter += step;
	CHECK(tls_counter == 8, "thread-local counter %d", tls_counter);
	CHECK(getpid() > 0 && getuid() == geteuid(), "pid %d uid %d euid %d",
	      (int)getpid(), (int)getuid(), (int)geteuid());
	return finish("startup");
}
