/* The legacy ID-mapping daemon of the version-4 tests: answers COUNT
 * requests read from the client's "idmap" pipe in rpc_pipefs, from its
 * table of NAME=ID arguments, and says for each what it was asked and
 * what writing the answer gave:
 *   idmap_answer PIPE COUNT NAME=ID|NAME=other|NAME=short|#ID=NAME...
 * "other" answers for another name, "short" with a record one byte
 * short; "#ID=NAME" names an id asked about; a name or id it does not
 * know gets an answer without success.
 * The record is 140 bytes in the box's order: type, conversion, name
 * (128), id at 132, status at 136 (8: success). */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct idmap_msg {
	unsigned char type, conv;
	char name[128];
	unsigned id;
	unsigned char status;
};

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: idmap_answer PIPE COUNT NAME=ID...\n");
		return 2;
	}
	if (sizeof(struct idmap_msg) != 140)
		return 2;
	int fd = open(argv[1], O_RDWR);
	if (fd < 0) {
		printf("idmap_answer: open %s: %s\n", argv[1], strerror(errno));
		return 1;
	}
	printf("idmap_answer: ready\n");
	fflush(stdout);
	for (int n = atoi(argv[2]); n > 0; n--) {
		struct pollfd p = { .fd = fd, .events = POLLIN };
		struct idmap_msg m;
		if (poll(&p, 1, 60000) != 1 || read(fd, &m, sizeof(m)) != sizeof(m)) {
			printf("idmap_answer: no request\n");
			return 1;
		}
		m.name[sizeof(m.name) - 1] = 0;
		const char *how = NULL;
		size_t len = strlen(m.name);
		size_t size = sizeof(m);
		m.status = 0;
		if (m.conv == 0) {
			/* An id to name. */
			char id[16];
			snprintf(id, sizeof(id), "#%u=", m.id);
			for (int k = 3; k < argc; k++)
				if (!strncmp(argv[k], id, strlen(id)))
					how = argv[k] + strlen(id);
			if (how) {
				snprintf(m.name, sizeof(m.name), "%s", how);
				m.status = 8;
			}
			ssize_t w = write(fd, &m, size);
			printf("idmap_answer: %s %s: %s\n", m.type ? "group" : "user", how ? how : "unknown",
			       w == (ssize_t)size ? "taken" : strerror(errno));
			fflush(stdout);
			continue;
		}
		for (int k = 3; k < argc; k++)
			if (!strncmp(argv[k], m.name, len) && argv[k][len] == '=')
				how = argv[k] + len + 1;
		if (how && !strcmp(how, "other")) {
			strcpy(m.name, "other@example.test");
			m.id = 7, m.status = 8;
		} else if (how && !strcmp(how, "short")) {
			m.id = 7, m.status = 8, size--;
		} else if (how) {
			m.id = (unsigned)atoi(how), m.status = 8;
		}
		ssize_t w = write(fd, &m, size);
		printf("idmap_answer: %s %s: %s\n", m.type ? "group" : "user", how ? how : "unknown",
		       w == (ssize_t)size ? "taken" : strerror(errno));
		fflush(stdout);
	}
	return 0;
}
