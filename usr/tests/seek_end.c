/* Prints where a seek to the end of FILE lands: seek_end [-d] FILE, with
 * -d opening it for direct I/O. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int direct = argc == 3 && !strcmp(argv[1], "-d");
    if (argc != 2 + direct) {
        fprintf(stderr, "usage: seek_end [-d] FILE\n");
        return 2;
    }
    int fd = open(argv[argc - 1], O_RDONLY | (direct ? O_DIRECT : 0));
    if (fd < 0) {
        perror(argv[argc - 1]);
        return 1;
    }
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
        perror("lseek");
        return 1;
    }
    printf("%lld\n", (long long)end);
    return 0;
}
