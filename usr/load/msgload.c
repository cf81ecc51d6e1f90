/* Messaging load: groups of senders and receivers over pipes. In each
 * group every sender writes LOOPS messages to every receiver's pipe and
 * each receiver reads them all, checking each message's bytes and that
 * every sender's messages come in order. Workers are processes, or
 * threads of this process with -T. The time from the start signal to the
 * last worker's end is the figure.
 *
 *   msgload [-g GROUPS] [-f SENDERS] [-l LOOPS] [-s SIZE] [-T]
 *
 * Output: "msgload: ... T.TTT s" and "msgload: N messages, E verify
 * errors, F failed"; status 1 on any error. */
#include "load.h"
#include <limits.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

enum { MAX_SENDERS = 32, MAX_GROUPS = 64 };

static int groups = 4, senders = 5, use_threads;
static long loops = 50;
static size_t msg_size = 100;
static int ready_pipe[2], go_pipe[2];
/* Per group, one pipe per receiver. */
static int rx_pipe[MAX_GROUPS][MAX_SENDERS][2];

struct worker {
	pthread_t thread;
	pid_t pid;
	int group, index, is_sender;
	long errors;
};

static unsigned char fill_byte(int sender, long seq, size_t at)
{
	return (unsigned char)(sender * 31 + seq * 7 + at);
}

static void wait_for_go(void)
{
	char c;

	if (write(ready_pipe[1], "r", 1) != 1)
		perror("msgload: ready");
	/* The parent closes the write end: every worker wakes at once. */
	while (read(go_pipe[0], &c, 1) < 0 && errno == EINTR)
		;
}

/* Moves all N bytes, as one write or read call after another. */
static int transfer(int fd, unsigned char *p, size_t n, int writing)
{
	while (n) {
		ssize_t r = writing ? write(fd, p, n) : read(fd, p, n);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return -1;
		p += r;
		n -= (size_t)r;
	}
	return 0;
}

static long send_all(struct worker *w)
{
	unsigned char msg[PIPE_BUF];

	for (long seq = 0; seq < loops; seq++) {
		memcpy(msg, &w->index, sizeof(int));
		memcpy(msg + sizeof(int), &seq, sizeof(long));
		for (size_t at = sizeof(int) + sizeof(long); at < msg_size; at++)
			msg[at] = fill_byte(w->index, seq, at);
		for (int r = 0; r < senders; r++)
			if (transfer(rx_pipe[w->group][r][1], msg, msg_size, 1)) {
				printf("msgload: group %d sender %d: write: %s\n", w->group, w->index,
				       strerror(errno));
				return 1;
			}
	}
	return 0;
}

static long receive_all(struct worker *w)
{
	unsigned char msg[PIPE_BUF];
	long next[MAX_SENDERS] = {0}, errors = 0;
	int fd = rx_pipe[w->group][w->index][0];

	for (long n = 0; n < loops * senders; n++) {
		int from;
		long seq;
		if (transfer(fd, msg, msg_size, 0)) {
			printf("msgload: group %d receiver %d: read after %ld messages: %s\n",
			       w->group, w->index, n, errno ? strerror(errno) : "end of file");
			return errors + 1;
		}
		memcpy(&from, msg, sizeof(int));
		memcpy(&seq, msg + sizeof(int), sizeof(long));
		int bad = from < 0 || from >= senders || seq != next[from];
		for (size_t at = sizeof(int) + sizeof(long); !bad && at < msg_size; at++)
			bad = msg[at] != fill_byte(from, seq, at);
		if (bad) {
			if (errors++ < 5)
				printf("msgload: group %d receiver %d: bad message %ld (sender %d seq %ld)\n",
				       w->group, w->index, n, from, seq);
			continue;
		}
		next[from]++;
	}
	return errors;
}

static long run_worker(struct worker *w)
{
	wait_for_go();
	return w->is_sender ? send_all(w) : receive_all(w);
}

static void *thread_main(void *arg)
{
	struct worker *w = arg;

	w->errors = run_worker(w);
	return 0;
}

int main(int argc, char **argv)
{
	int opt;

	while ((opt = getopt(argc, argv, "g:f:l:s:T")) != -1) {
		switch (opt) {
		case 'g': groups = opt_num("msgload", opt, optarg, 1, MAX_GROUPS); break;
		case 'f': senders = opt_num("msgload", opt, optarg, 1, MAX_SENDERS); break;
		case 'l': loops = opt_num("msgload", opt, optarg, 1, 100000000); break;
		/* One message stays one atomic pipe write. */
		case 's': msg_size = opt_num("msgload", opt, optarg,
					     sizeof(int) + sizeof(long), PIPE_BUF); break;
		case 'T': use_threads = 1; break;
		default:
			fprintf(stderr, "usage: msgload [-g groups] [-f senders] [-l loops] "
				"[-s size] [-T]\n");
			return 2;
		}
	}
	if (pipe(ready_pipe) || pipe(go_pipe)) {
		perror("msgload: pipe");
		return 1;
	}
	for (int g = 0; g < groups; g++)
		for (int r = 0; r < senders; r++)
			if (pipe(rx_pipe[g][r])) {
				perror("msgload: pipe");
				return 1;
			}

	int nworkers = groups * senders * 2;
	struct worker *w = calloc((size_t)nworkers, sizeof(*w));
	if (!w)
		return 1;
	int started = 0, failed = 0;
	for (int i = 0; i < nworkers; i++) {
		w[i].group = i / (senders * 2);
		w[i].index = i % senders;
		w[i].is_sender = (i / senders) % 2;
		if (use_threads) {
			int r = pthread_create(&w[i].thread, 0, thread_main, &w[i]);
			if (r) {
				printf("msgload: thread %d: %s\n", i, strerror(r));
				failed = 1;
				break;
			}
		} else {
			w[i].pid = fork();
			if (w[i].pid == 0) {
				/* Only the parent may hold the start signal's write end. */
				close(go_pipe[1]);
				long e = run_worker(&w[i]);
				_exit(e > 125 ? 125 : (int)e);
			}
			if (w[i].pid < 0) {
				printf("msgload: fork %d: %s\n", i, strerror(errno));
				failed = 1;
				break;
			}
		}
		started++;
	}
	for (int i = 0; i < started; i++) {
		char c;
		if (read(ready_pipe[0], &c, 1) != 1) {
			perror("msgload: ready");
			return 1;
		}
	}
	int64_t start = now_ns();
	close(go_pipe[1]);

	long errors = 0;
	for (int i = 0; i < started; i++) {
		if (use_threads) {
			pthread_join(w[i].thread, 0);
			errors += w[i].errors;
			failed += w[i].errors != 0;
			continue;
		}
		int status = -1;
		if (waitpid(w[i].pid, &status, 0) == w[i].pid && WIFEXITED(status))
			errors += WEXITSTATUS(status);
		if (!WIFEXITED(status) || WEXITSTATUS(status)) {
			printf("msgload: worker %d (pid %d) ended with status %#x\n", i, w[i].pid, status);
			failed++;
		}
	}
	int64_t took = now_ns() - start;
	printf("msgload: %d groups of %d senders and %d receivers, %ld messages of %zu bytes each way, "
	       "%s, pipes: %lld.%03lld s\n", groups, senders, senders, loops, msg_size,
	       use_threads ? "threads" : "processes", (long long)(took / NSEC_PER_SEC),
	       (long long)(took % NSEC_PER_SEC / 1000000));
	printf("msgload: %ld messages, %ld verify errors, %d failed\n",
	       (long)groups * senders * senders * loops, errors, failed);
	return failed ? 1 : 0;
}
