/* The delete records a watched directory gets when FILE in it is removed
 * while this program holds it open: unlink_events DIR FILE prints the
 * names the records carry, one line, in order. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: unlink_events DIR FILE\n");
        return 2;
    }
    char path[512];
    snprintf(path, sizeof(path), "%s/%s", argv[1], argv[2]);
    int held = open(path, O_RDONLY);
    int in = inotify_init1(IN_NONBLOCK);
    if (held < 0 || in < 0 || inotify_add_watch(in, argv[1], IN_DELETE) < 0 || unlink(path)) {
        perror("unlink_events");
        return 1;
    }
    char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    const char* sep = "";
    struct pollfd p = {in, POLLIN, 0};
    while (poll(&p, 1, 1000) > 0) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n <= 0) break;
        for (char* q = buf; q < buf + n;) {
            struct inotify_event* e = (struct inotify_event*)q;
            printf("%s%s", sep, e->len ? e->name : "-");
            sep = " ";
            q += sizeof(*e) + e->len;
        }
    }
    printf("\n");
    close(held);
    return 0;
}
