/* Runs a program as UID:GID with exactly the supplementary groups given
 * (a comma-separated list, or "-" for none), so that two runs may differ
 * in their groups alone: as_groups UID GID GROUPS PROGRAM [ARG...]. */
#define _GNU_SOURCE
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: as_groups UID GID GROUPS|- PROGRAM [ARG...]\n");
        return 2;
    }
    gid_t groups[32];
    size_t n = 0;
    if (strcmp(argv[3], "-") != 0) {
        for (char* t = strtok(argv[3], ","); t && n < 32; t = strtok(NULL, ","))
            groups[n++] = (gid_t)strtoul(t, NULL, 10);
    }
    if (setgroups(n, groups) || setgid((gid_t)strtoul(argv[2], NULL, 10)) ||
        setuid((uid_t)strtoul(argv[1], NULL, 10))) {
        perror("as_groups");
        return 1;
    }
    execvp(argv[4], argv + 4);
    perror(argv[4]);
    return 127;
}
