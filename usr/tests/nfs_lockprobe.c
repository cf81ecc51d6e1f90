/* Byte-range locks on a file of an NFS mount, from two processes: a held
 * lock refuses the other's, F_GETLK names it, and a waiting F_SETLKW is
 * granted when the holder unlocks (the server's callback).
 *
 *   nfs_lockprobe FILE
 *   nfs_lockprobe --hold FILE SECONDS   hold a write lock on bytes 0-99
 *   nfs_lockprobe --try FILE            try for bytes 0-99: "taken" or "free"
 *   nfs_lockprobe --getlk FILE          who holds bytes 0-99: the holder's range or the error
 *   nfs_lockprobe --bounds FILE         locks at the edges of 32-bit offsets: "START+LEN: 0" or the error
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int setlk(int fd, int cmd, short type, off_t start, off_t len) {
    struct flock fl = {.l_type = type, .l_whence = SEEK_SET, .l_start = start, .l_len = len};
    return fcntl(fd, cmd, &fl);
}

int main(int argc, char **argv) {
    if (argc == 3 && !strcmp(argv[1], "--bounds")) {
        static const long long ranges[][2] = {
            {0, 0}, {0x7FFFFFFF, 1}, {0, 0x80000000LL}, {0x80000000LL, 1}, {0, 0x80000001LL}, {0x100000000LL, 0},
        };
        int fd = open(argv[2], O_RDWR | O_CREAT, 0666);
        for (unsigned k = 0; fd >= 0 && k < sizeof(ranges) / sizeof(ranges[0]); k++) {
            int r = setlk(fd, F_SETLK, F_WRLCK, (off_t)ranges[k][0], (off_t)ranges[k][1]);
            printf("lockprobe: %#llx+%#llx: %s\n", ranges[k][0], ranges[k][1], r ? strerror(errno) : "0");
            setlk(fd, F_SETLK, F_UNLCK, 0, 0);
        }
        return fd < 0;
    }
    if (argc == 4 && !strcmp(argv[1], "--hold")) {
        int fd = open(argv[2], O_RDWR | O_CREAT, 0666);
        if (fd < 0 || setlk(fd, F_SETLK, F_WRLCK, 0, 100)) { printf("lockprobe: FAILED hold: %s\n", strerror(errno)); return 1; }
        printf("lockprobe: holding\n");
        fflush(stdout);
        sleep(atoi(argv[3]));
        return 0;
    }
    if (argc == 3 && !strcmp(argv[1], "--getlk")) {
        int fd = open(argv[2], O_RDONLY);
        struct flock fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 100};
        if (fd < 0 || fcntl(fd, F_GETLK, &fl)) printf("lockprobe: getlk %s\n", strerror(errno));
        else if (fl.l_type == F_UNLCK) printf("lockprobe: getlk free\n");
        else printf("lockprobe: getlk held from %lld length %lld\n", (long long)fl.l_start, (long long)fl.l_len);
        return 0;
    }
    if (argc == 3 && !strcmp(argv[1], "--try")) {
        int fd = open(argv[2], O_RDWR);
        int r = fd < 0 ? -1 : setlk(fd, F_SETLK, F_WRLCK, 0, 100);
        printf("lockprobe: %s\n", r == 0 ? "free" : (errno == EAGAIN || errno == EACCES) ? "taken" : strerror(errno));
        return 0;
    }
    if (argc != 2) return 2;
    int fd = open(argv[1], O_RDWR | O_CREAT, 0666);
    if (fd < 0) { perror(argv[1]); return 1; }
    if (setlk(fd, F_SETLK, F_WRLCK, 0, 100)) { printf("lockprobe: FAILED lock: %s\n", strerror(errno)); return 1; }
    printf("lockprobe: ok lock held\n");
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int cfd = open(argv[1], O_RDWR);
        int r = setlk(cfd, F_SETLK, F_WRLCK, 50, 10);
        printf(r < 0 && (errno == EAGAIN || errno == EACCES) ? "lockprobe: ok conflict refused\n"
                                                             : "lockprobe: FAILED conflict not refused\n");
        struct flock fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 50, .l_len = 10};
        r = fcntl(cfd, F_GETLK, &fl);
        printf(r == 0 && fl.l_type == F_WRLCK && fl.l_start == 0 && fl.l_len == 100 ? "lockprobe: ok getlk names the holder\n"
                                                                                     : "lockprobe: FAILED getlk %d %d %ld %ld\n",
               r, fl.l_type, (long)fl.l_start, (long)fl.l_len);
        fflush(stdout);
        time_t t0 = time(NULL);
        r = setlk(cfd, F_SETLKW, F_WRLCK, 50, 10);
        // The holder unlocks 2 s on; without the server's callback the
        // client would only ask again after 30 s.
        long waited = (long)(time(NULL) - t0);
        printf(r == 0 && waited >= 1 && waited < 20 ? "lockprobe: ok waiting lock granted after the unlock\n"
                                                    : "lockprobe: FAILED waiting lock %d %s after %ld s\n",
               r, strerror(errno), waited);
        fflush(stdout);
        setlk(cfd, F_SETLK, F_UNLCK, 0, 0);
        _exit(0);
    }
    sleep(2);
    if (setlk(fd, F_SETLK, F_UNLCK, 0, 100)) printf("lockprobe: FAILED unlock: %s\n", strerror(errno));
    int status;
    waitpid(pid, &status, 0);
    printf("lockprobe: done\n");
    return 0;
}
