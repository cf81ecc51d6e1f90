/* Cuts an inherited open file to a size: ftruncate_fd FD SIZE. Run after
 * the caller changed who it is, it shows which credential the cut goes
 * with. Prints the error and exits 1 when the cut fails. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <errno.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: ftruncate_fd FD SIZE\n");
        return 2;
    }
    if (ftruncate(atoi(argv[1]), strtoll(argv[2], NULL, 10))) {
        printf("%s\n", strerror(errno));
        return 1;
    }
    return 0;
}
