/* The NFS server tests' export daemon on the box: it answers the kernel's
 * export caches (auth.unix.ip, nfsd.fh, nfsd.export) from a small table
 * file, serves the mount protocol (versions 1 and 3, port 20048) with root
 * handles from /proc/fs/nfsd/filehandle, and keeps a minimal port map (port
 * 111) for the kernel's registrations and the clients' look-ups, and a
 * status monitor that records the peers it is asked to watch and, on
 * SIGUSR1, reports each of them rebooted to the lock manager. A test
 * tool written from the protocols' public definitions; SIGHUP reads the
 * table again and flushes the caches.
 *
 *   nfsd_exportd TABLE
 * TABLE lines: PATH CLIENT OPTIONS (CLIENT an IPv4 address or "*"; OPTIONS
 * comma-separated: rw ro root_squash no_root_squash all_squash insecure
 * async sync no_subtree_check crossmnt nordirplus fsid=N anonuid=N anongid=N).
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

/* Table lines past the sixteenth usable one are not read. A larger value also needs a larger reply
   buffer in main, which must hold the EXPORT list of every entry. */
#define MAXEXP 16
#define MAXMAP 32

/* One usable table line. The client text doubles as the kernel's name for the auth domain; dev and
   ino are what fsid_bytes builds handle keys from. */
struct export {
    char path[256];
    char client[64];
    int flags, anonuid, anongid, fsid;
    dev_t dev;
    unsigned long ino;
};
static struct export exps[MAXEXP];
static int nexp;
static const char *table;
/* The signal handlers only set this flag and notify; main does the work, because stdio and file
   parsing must not run inside a handler. */
static volatile sig_atomic_t reload;

/* prot is the IP protocol number, 6 for TCP and 17 for UDP. Port 0 marks an unregistered service
   whose slot stays in place for reuse. */
struct mapping {
    uint32_t prog, vers, prot, port;
};
static struct mapping maps[MAXMAP];
static int nmap;

/* Peers the lock manager asked to have watched: their reboot is reported
 * back to it on SIGUSR1 (as if each had restarted). */
struct monitored {
    /* The 16 private bytes are opaque here and go back unchanged in the notice; prog, vers and
       proc name the procedure that the notice calls. */
    char name[64];
    unsigned char priv[16];
    uint32_t prog, vers, proc;
};
static struct monitored mons[MAXMAP];
static int nmon;
static volatile sig_atomic_t notify;
/* An odd state number means "up" in the status monitor protocol, so it moves in steps of two. */
static uint32_t peer_state = 3;

static void set_map(uint32_t prog, uint32_t vers, uint32_t prot, uint32_t port) {
    for (int i = 0; i < nmap; i++)
        if (maps[i].prog == prog && maps[i].vers == vers && maps[i].prot == prot) {
            maps[i].port = port;
            return;
        }
    if (nmap < MAXMAP) maps[nmap++] = (struct mapping){prog, vers, prot, port};
}

/* Gives 0 both for an unknown service and for an unset one, which is how the port map protocol
   says "not registered". */
static uint32_t get_map(uint32_t prog, uint32_t vers, uint32_t prot) {
    for (int i = 0; i < nmap; i++)
        if (maps[i].prog == prog && maps[i].vers == vers && maps[i].prot == prot) return maps[i].port;
    return 0;
}

/* Cuts opts up in place. Words apply from left to right, so of "ro,rw" the rw wins.
   "ro,no_root_squash,fsid=0" goes 0x24, 0x25, 0x21, 0x2021: the 0x2000 bit is what tells a given
   fsid of 0 from none. An unknown word returns -1 and load_table drops the whole line. */
static int parse_options(char *opts, struct export *e) {
    e->flags = 0x4 | 0x20; /* root_squash, wdelay */
    e->anonuid = e->anongid = 65534;
    e->fsid = 0;
    for (char *w = strtok(opts, ","); w; w = strtok(NULL, ",")) {
        if (!strcmp(w, "rw")) e->flags &= ~0x1;
        else if (!strcmp(w, "ro")) e->flags |= 0x1;
        else if (!strcmp(w, "root_squash")) e->flags |= 0x4;
        else if (!strcmp(w, "no_root_squash")) e->flags &= ~0x4;
        else if (!strcmp(w, "all_squash")) e->flags |= 0x8;
        else if (!strcmp(w, "insecure")) e->flags |= 0x2;
        else if (!strcmp(w, "async")) e->flags |= 0x10;
        else if (!strcmp(w, "sync")) e->flags &= ~0x10;
        else if (!strcmp(w, "no_subtree_check")) e->flags |= 0x400;
        else if (!strcmp(w, "crossmnt")) e->flags |= 0x4000;
        else if (!strcmp(w, "nordirplus")) e->flags |= 0x40;
        else if (!strncmp(w, "fsid=", 5)) { e->fsid = atoi(w + 5); e->flags |= 0x2000; }
        else if (!strncmp(w, "anonuid=", 8)) e->anonuid = atoi(w + 8);
        else if (!strncmp(w, "anongid=", 8)) e->anongid = atoi(w + 8);
        else { fprintf(stderr, "exportd: unknown option %s\n", w); return -1; }
    }
    return 0;
}

static void load_table(void) {
    FILE *f = fopen(table, "r");
    char line[512];
    /* Cleared before the open is checked, so a table that cannot be opened leaves no exports at
       all. Each entry is built in the slot at nexp and counted only at the end, so a skipped
       line's remains are overwritten by the next one. */
    nexp = 0;
    if (!f) { perror(table); return; }
    while (fgets(line, sizeof line, f) && nexp < MAXEXP) {
        struct export *e = &exps[nexp];
        char opts[256] = "";
        /* Options may be left out: opts then stays empty and parse_options gives its defaults.
           Blank lines yield no fields and are skipped here too. */
        if (line[0] == '#' || sscanf(line, "%255s %63s %255s", e->path, e->client, opts) < 2) continue;
        if (parse_options(opts, e)) continue;
        struct stat st;
        /* Device and inode are taken once, at load time. If something else is mounted or created
           at the path later, the table must be read again for handle look-ups to match. */
        if (stat(e->path, &st)) { perror(e->path); continue; }
        e->dev = st.st_dev;
        e->ino = st.st_ino;
        nexp++;
    }
    fclose(f);
}

static void flush_caches(void) {
    const char *names[] = {"auth.unix.ip", "nfsd.fh", "nfsd.export"};
    char path[64], now[32];
    /* One second ahead, so that entries refreshed within the current second also count as older
       than the flush time. */
    snprintf(now, sizeof now, "%ld\n", (long)time(NULL) + 1);
    for (int i = 0; i < 3; i++) {
        snprintf(path, sizeof path, "/proc/net/rpc/%s/flush", names[i]);
        int fd = open(path, O_WRONLY);
        if (fd >= 0) { if (write(fd, now, strlen(now)) < 0) perror(path); close(fd); }
    }
}

/* The domain of an address: the first exported client naming it. */
static const char *domain_of(const char *addr) {
    for (int i = 0; i < nexp; i++)
        if (!strcmp(exps[i].client, addr) || !strcmp(exps[i].client, "*")) return exps[i].client;
    return NULL;
}

/* Expects a hex digit and checks nothing. Setting bit 0x20 folds capitals: 'B' becomes 'b', giving
   11. */
static int hexval(int c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

/* Absolute wall-clock time, as the cache files expect; ten minutes on, the kernel has to ask
   again. */
static long expiry(void) { return (long)time(NULL) + 600; }

static void put_le32(unsigned char *b, uint32_t v) { b[0] = v; b[1] = v >> 8; b[2] = v >> 16; b[3] = v >> 24; }

/* The fsid bytes of an export for a handle's fsid type; their count. */
static int fsid_bytes(const struct export *e, int type, unsigned char *b) {
    unsigned maj = major(e->dev), min = minor(e->dev);
    switch (type) {
    /* Device 8:1 with inode 2 gives 00 08 00 01 02 00 00 00: the device word in network order, the
       inode little-endian. */
    case 0: {
        uint32_t w = htonl((maj << 16) | min);
        memcpy(b, &w, 4);
        put_le32(b + 4, (uint32_t)e->ino);
        return 8;
    }
    /* Valid only if the table gave fsid=; the -1 otherwise tells both callers to pass over this
       export or type. */
    case 1: put_le32(b, (uint32_t)e->fsid); return (e->flags & 0x2000) ? 4 : -1;
    case 2: return -1;
    case 3:
        /* The minor number is split around the major: 8:1 gives 0x801, and 8:300 gives 0x2c +
           0x800 + 0x100000 = 0x10082c. */
        put_le32(b, (min & 0xff) | (maj << 8) | ((min & ~0xffu) << 12));
        put_le32(b + 4, (uint32_t)e->ino);
        return 8;
    }
    return -1;
}

static void answer(int fd, const char *text) {
    if (write(fd, text, strlen(text)) < 0) perror("exportd: answer");
}

/* Handles one request line per read. Each answer repeats the key fields, then the expiry time,
   then the content; a line that ends after the expiry time is a negative answer, so the kernel is
   told "no" instead of being left waiting. */
static void serve_channel(int fd, int which) {
    char req[1024], ans[1200];
    ssize_t n = read(fd, req, sizeof req - 1);
    if (n <= 0) return;
    req[n] = 0;
    req[strcspn(req, "\n")] = 0;
    char a[256] = "", b[256] = "", c[256] = "";
    sscanf(req, "%255s %255s %255s", a, b, c);
    if (which == 0) { /* auth.unix.ip: class address */
        const char *dom = domain_of(b);
        snprintf(ans, sizeof ans, "%s %s %ld %s\n", a, b, expiry(), dom ? dom : "");
    } else if (which == 1) { /* nfsd.fh: domain type \xHEX */
        int type = atoi(b);
        unsigned char want[32], have[32];
        int len = 0;
        /* Two digits make one byte, 32 at most. Without the \x prefix len stays 0, which matches
           no export, since fsid_bytes gives 4, 8 or -1. */
        if (c[0] == '\\' && c[1] == 'x')
            for (const char *p = c + 2; p[0] && p[1] && len < 32; p += 2) want[len++] = hexval(p[0]) << 4 | hexval(p[1]);
        const char *path = "";
        for (int i = 0; i < nexp; i++)
            if (!strcmp(exps[i].client, a) && fsid_bytes(&exps[i], type, have) == len && !memcmp(have, want, len)) {
                path = exps[i].path;
                break;
            }
        snprintf(ans, sizeof ans, "%s %d %s %ld %s\n", a, type, c, expiry(), path);
    } else { /* nfsd.export: domain path */
        const struct export *e = NULL;
        /* No break here: if a path and client pair occurs twice in the table, the later line
           counts. */
        for (int i = 0; i < nexp; i++)
            if (!strcmp(exps[i].client, a) && !strcmp(exps[i].path, b)) e = &exps[i];
        if (e)
            snprintf(ans, sizeof ans, "%s %s %ld %d %d %d %d\n", a, b, expiry(), e->flags, e->anonuid, e->anongid, e->fsid);
        else
            snprintf(ans, sizeof ans, "%s %s %ld\n", a, b, expiry());
    }
    answer(fd, ans);
}

/* The same descriptors as the first three poll entries, in the order address, handle, export. main
   fills them before it serves any call, as prime_export writes to them. */
static int chan_fd[3];

/* Needs 2n + 3 bytes at out: the prefix, two digits per byte and the terminator, so 19 for an
   8-byte fsid. */
static void hex_word(char *out, const unsigned char *b, int n) {
    out += sprintf(out, "\\x");
    for (int i = 0; i < n; i++) out += sprintf(out, "%02x", b[i]);
}

/* The server looks exports up without asking when it makes a root handle:
 * the answers go in first, as the upcalls would have had them. */
static void prime_export(const struct export *e, const char *addr) {
    char line[700], hex[80];
    snprintf(line, sizeof line, "nfsd %s %ld %s\n", addr, expiry(), e->client);
    answer(chan_fd[0], line);
    snprintf(line, sizeof line, "%s %s %ld %d %d %d %d\n", e->client, e->path, expiry(), e->flags, e->anonuid,
             e->anongid, e->fsid);
    answer(chan_fd[2], line);
    /* The kernel picks the fsid type of the handle itself, so a key is entered for each type that
       this export can be found by. */
    for (int type = 0; type <= 3; type++) {
        unsigned char b[32];
        int n = fsid_bytes(e, type, b);
        if (n < 0) continue;
        hex_word(hex, b, n);
        snprintf(line, sizeof line, "%s %d %s %ld %s\n", e->client, type, hex, expiry(), e->path);
        answer(chan_fd[1], line);
    }
}

/* ---- RPC ---- */

static unsigned char *put32(unsigned char *p, uint32_t v) { v = htonl(v); memcpy(p, &v, 4); return p + 4; }
/* Copies instead of casting, because fields need not be aligned in memory. The caller must have
   checked that four bytes are there. */
static uint32_t get32(const unsigned char *p) { uint32_t v; memcpy(&v, p, 4); return ntohl(v); }

/* The root handle of a path for a domain, through the control file. */
static int root_handle(const char *dom, const char *path, int max, unsigned char *fh) {
    int fd = open("/proc/fs/nfsd/filehandle", O_RDWR);
    if (fd < 0) return -1;
    char req[600], rep[300];
    snprintf(req, sizeof req, "%s %s %d\n", dom, path, max);
    int len = -1;
    /* Request and answer share one open file: the write makes the handle and the read on the same
       descriptor fetches it as \xHEX and a newline. On failure len stays -1. fh must have room for
       64 bytes. */
    if (write(fd, req, strlen(req)) == (ssize_t)strlen(req)) {
        ssize_t n = read(fd, rep, sizeof rep - 1);
        if (n > 2 && rep[0] == '\\' && rep[1] == 'x') {
            len = 0;
            for (char *p = rep + 2; p[0] != '\n' && p[1] && len < 64; p += 2) fh[len++] = hexval(p[0]) << 4 | hexval(p[1]);
        }
    }
    close(fd);
    return len;
}

/* One call in, its reply out; the reply's length or 0 to drop. */
static int rpc_call(const unsigned char *m, int len, unsigned char *out, const struct sockaddr_in *from) {
    /* The fixed part of a call is six words: xid, message type (0 for a call), RPC version,
       program, version, procedure. Anything shorter, or a reply, is dropped without an answer. */
    if (len < 24 || get32(m + 4) != 0) return 0;
    uint32_t xid = get32(m), prog = get32(m + 12), vers = get32(m + 16), proc = get32(m + 20);
    int off = 24;
    for (int k = 0; k < 2; k++) { /* credential, verifier */
        if (off + 8 > len) return 0;
        uint32_t l = get32(m + off + 4);
        /* 400 bytes is the protocol's limit for an authentication body; the check also keeps the
           sum below from overflowing. */
        if (l > 400) return 0;
        /* Bodies are padded to four bytes: a length of 5 takes 8 + 8 = 16 bytes. The contents are
           not looked at. */
        off += 8 + ((l + 3) & ~3u);
    }
    if (off > len) return 0;
    const unsigned char *a = m + off;
    int alen = len - off;
    unsigned char *p = out;
    p = put32(p, xid); p = put32(p, 1); p = put32(p, 0); p = put32(p, 0); p = put32(p, 0);
    /* Remembers where the accept status lies. The error labels at the end overwrite it, and they
       are reached only before any result is appended, so an error reply is just these 24 bytes. */
    unsigned char *acc = p;
    p = put32(p, 0);
    if (prog == 100000 && vers == 2) {
        if (proc == 0) return p - out;
        if (alen < 16) goto garbage;
        uint32_t pr = get32(a), v = get32(a + 4), prot = get32(a + 8), port = get32(a + 12);
        if (proc == 1 || proc == 2) { set_map(pr, v, prot, proc == 1 ? port : 0); return put32(p, 1) - out; }
        if (proc == 3) return put32(p, get_map(pr, v, prot)) - out;
        goto unavail;
    }
    if (prog == 100000 && (vers == 3 || vers == 4)) {
        if (proc == 0) return p - out;
        if (alen < 12) goto garbage;
        uint32_t pr = get32(a), v = get32(a + 4), nl = get32(a + 8);
        /* A netid of up to 16 characters leaves room for the terminator. The extra 4 covers the
           length word of the address that follows, which is read next. */
        if (nl > 16 || 12 + ((nl + 3) & ~3u) + 4 > (uint32_t)alen) goto garbage;
        char netid[17] = "";
        memcpy(netid, a + 12, nl);
        const unsigned char *u = a + 12 + ((nl + 3) & ~3u);
        uint32_t ul = get32(u);
        if (ul > 63 || 16 + ((nl + 3) & ~3u) + ul > (uint32_t)alen) goto garbage;
        char uaddr[64] = "";
        memcpy(uaddr, u + 4, ul);
        /* Other netids give 0: a registration for them stores nothing and a look-up finds nothing. */
        uint32_t prot = !strcmp(netid, "tcp") ? 6 : !strcmp(netid, "udp") ? 17 : 0;
        if (proc == 1 || proc == 2) {
            unsigned h1 = 0, h2 = 0;
            /* The last two numbers of a universal address are the port's high and low byte:
               "0.0.0.0.78.80" gives 78 * 256 + 80 = 20048. Cutting the string at the last dot lets
               the second strrchr find the one before it. */
            char *dot = strrchr(uaddr, '.');
            if (dot) { h2 = atoi(dot + 1); *dot = 0; dot = strrchr(uaddr, '.'); if (dot) h1 = atoi(dot + 1); }
            if (prot) set_map(pr, v, prot, proc == 1 ? h1 * 256 + h2 : 0);
            return put32(p, 1) - out;
        }
        if (proc == 3) {
            /* An unregistered service is answered with an empty string. */
            uint32_t port = prot ? get_map(pr, v, prot) : 0;
            char s[64] = "";
            if (port) {
                struct in_addr me = from->sin_addr;
                snprintf(s, sizeof s, "%s.%u.%u", inet_ntoa(me), port >> 8, port & 255);
            }
            uint32_t sl = strlen(s);
            p = put32(p, sl);
            memset(p, 0, (sl + 3) & ~3u);
            memcpy(p, s, sl);
            return p + ((sl + 3) & ~3u) - out;
        }
        goto unavail;
    }
    if (prog == 100005 && (vers == 1 || vers == 3)) {
        if (proc == 0 || proc == 3 || proc == 4) return p - out; /* NULL, UMNT, UMNTALL */
        if (proc == 5) { /* EXPORT */
            /* A 1 announces each export and each client, a 0 ends each client list and the whole
               list. An entry takes at most 340 bytes, so sixteen come to 5440 and fit main's reply
               buffer. */
            for (int i = 0; i < nexp; i++) {
                uint32_t l = strlen(exps[i].path);
                p = put32(p, 1); p = put32(p, l); memset(p, 0, (l + 3) & ~3u); memcpy(p, exps[i].path, l); p += (l + 3) & ~3u;
                l = strlen(exps[i].client);
                p = put32(p, 1); p = put32(p, l); memset(p, 0, (l + 3) & ~3u); memcpy(p, exps[i].client, l); p += (l + 3) & ~3u;
                p = put32(p, 0);
            }
            return put32(p, 0) - out;
        }
        if (proc != 1) goto unavail;
        /* At most 255 bytes, so that path keeps its terminator. */
        if (alen < 4 || get32(a) > 255 || 4 + get32(a) > (uint32_t)alen) goto garbage;
        char path[256] = "";
        memcpy(path, a + 4, get32(a));
        const char *dom = domain_of(inet_ntoa(from->sin_addr));
        const struct export *e = NULL;
        /* A directory inside an export mounts too: the deepest export holding it. */
        for (int i = 0; dom && i < nexp; i++) {
            size_t l = strlen(exps[i].path);
            /* The prefix must end at a path component: "/srv" holds "/srv" and "/srv/a" but not
               "/srvx". */
            if (strcmp(exps[i].client, dom) || strncmp(exps[i].path, path, l) || (path[l] && path[l] != '/')) continue;
            if (!e || l > strlen(e->path)) e = &exps[i];
        }
        unsigned char fh[64];
        /* This must come before root_handle: this single process also answers the upcalls, and
           cannot do so while it waits for the handle. */
        if (e) prime_export(e, inet_ntoa(from->sin_addr));
        int fl = e ? root_handle(dom, path, vers == 3 ? 64 : 32, fh) : -1;
        if (fl < 0) return put32(p, e ? 5 : 13) - out; /* EIO or EACCES */
        p = put32(p, 0);
        /* Version 1 handles have a fixed size of 32 bytes without a length word, so a shorter one
           is filled up with zeros; version 3 sends length, bytes and padding. */
        if (vers == 1) {
            memset(p, 0, 32);
            memcpy(p, fh, fl > 32 ? 32 : fl);
            return p + 32 - out;
        }
        p = put32(p, fl);
        memset(p, 0, (fl + 3) & ~3);
        memcpy(p, fh, fl);
        p += (fl + 3) & ~3;
        p = put32(p, 1);
        return put32(p, 1) - out; /* AUTH_UNIX */
    }
    if (prog == 100024 && vers == 1) { /* the status monitor */
        if (proc == 0) return p - out;
        if (proc == 2) { /* SM_MON: mon_name, my_name, prog, vers, proc, 16 private bytes */
            /* With no room for the length word, 1000 stands in for it and fails the next test,
               which leads to the garbage reply. */
            uint32_t nl = alen >= 4 ? get32(a) : 1000;
            if (nl > 63 || 4 + ((nl + 3) & ~3u) + 4 > (uint32_t)alen) goto garbage;
            const unsigned char *q = a + 4 + ((nl + 3) & ~3u);
            uint32_t ml = get32(q);
            /* Besides the padded name, its own length word, the three callback numbers and the 16
               private bytes must all fit in the arguments. */
            if (ml > 255 || (q - a) + 4 + ((ml + 3) & ~3u) + 12 + 16 > (uint32_t)alen) goto garbage;
            q += 4 + ((ml + 3) & ~3u);
            if (nmon < MAXMAP) {
                struct monitored *mo = &mons[nmon++];
                memset(mo->name, 0, sizeof mo->name);
                memcpy(mo->name, a + 4, nl);
                mo->prog = get32(q); mo->vers = get32(q + 4); mo->proc = get32(q + 8);
                memcpy(mo->priv, q + 12, 16);
            }
            p = put32(p, 0);
            return put32(p, 3) - out;
        }
        if (proc == 1 || proc == 3 || proc == 4) return put32(p, 3) - out;
        goto unavail;
    }
    put32(acc, 1); /* PROG_UNAVAIL */
    return p - out;
/* 3 is PROC_UNAVAIL and the 4 below GARBAGE_ARGS, for a known program with an unknown procedure or
   with arguments that do not parse. */
unavail:
    put32(acc, 3);
    return p - out;
garbage:
    put32(acc, 4);
    return p - out;
}

/* Binds to all local addresses and ends the program on failure. SO_REUSEADDR lets a restarted
   daemon take its TCP ports while old connections still linger. */
static int listen_on(int type, int port) {
    int s = socket(AF_INET, type, 0), one = 1;
    struct sockaddr_in sin = {.sin_family = AF_INET, .sin_port = htons(port)};
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s, (struct sockaddr *)&sin, sizeof sin) || (type == SOCK_STREAM && listen(s, 8))) {
        perror("exportd: bind");
        exit(1);
    }
    return s;
}

static void on_hup(int sig) { (void)sig; reload = 1; }
static void on_usr1(int sig) { (void)sig; notify = 1; }

/* The reboot notice of every watched peer, to the lock manager (from a
 * privileged port, as it only believes those). */
static void send_notices(void) {
    /* The first notice thus carries 5, while SM_MON replied 3: the changed number is what marks a
       restart. */
    peer_state += 2;
    for (int i = 0; i < nmon; i++) {
        struct monitored *mo = &mons[i];
        /* The kernel's lock manager registered this UDP port through set_map; with 0 nothing is
           sent. */
        uint32_t port = get_map(mo->prog, mo->vers, 17);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in me = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(0x7f000001)};
        /* Takes the first free port from 700 to 999, all below 1024. */
        for (int pt = 700; pt < 1000; pt++) {
            me.sin_port = htons(pt);
            if (!bind(s, (struct sockaddr *)&me, sizeof me)) break;
        }
        unsigned char m[256], *p = m;
        uint32_t nl = strlen(mo->name);
        /* Call header with a transaction number per peer, then empty credential and verifier. With
           a 63-character name the message comes to 128 bytes, well within m. */
        p = put32(p, 0x5eed0000u + i); p = put32(p, 0); p = put32(p, 2);
        p = put32(p, mo->prog); p = put32(p, mo->vers); p = put32(p, mo->proc);
        p = put32(p, 0); p = put32(p, 0); p = put32(p, 0); p = put32(p, 0);
        p = put32(p, nl); memset(p, 0, (nl + 3) & ~3u); memcpy(p, mo->name, nl); p += (nl + 3) & ~3u;
        p = put32(p, peer_state);
        memcpy(p, mo->priv, 16); p += 16;
        struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr.s_addr = htonl(0x7f000001)};
        if (port && sendto(s, m, p - m, 0, (struct sockaddr *)&to, sizeof to) < 0) perror("exportd: notice");
        close(s);
        printf("exportd: reboot of %s reported\n", mo->name);
        fflush(stdout);
    }
}

#define MAXCONN 8

int main(int argc, char **argv) {
    if (argc != 2) { fprintf(stderr, "usage: nfsd_exportd TABLE\n"); return 2; }
    table = argv[1];
    load_table();
    signal(SIGHUP, on_hup);
    signal(SIGUSR1, on_usr1);
    /* A client that hangs up early then shows as a failed write, which closes its connection, and
       does not kill the daemon. */
    signal(SIGPIPE, SIG_IGN);
    const char *chans[] = {"/proc/net/rpc/auth.unix.ip/channel", "/proc/net/rpc/nfsd.fh/channel",
                           "/proc/net/rpc/nfsd.export/channel"};
    /* Entries 0-2 are the cache channels, 3 and 5 the UDP sockets, 4 and 6 the TCP listeners, 7
       and up the accepted connections. The loops below that step by two rely on this order. */
    struct pollfd pf[7 + MAXCONN];
    for (int i = 0; i < 3; i++) {
        pf[i].fd = open(chans[i], O_RDWR);
        if (pf[i].fd < 0) { perror(chans[i]); return 1; }
        chan_fd[i] = pf[i].fd;
        pf[i].events = POLLIN;
    }
    pf[3].fd = listen_on(SOCK_DGRAM, 111);
    pf[4].fd = listen_on(SOCK_STREAM, 111);
    pf[5].fd = listen_on(SOCK_DGRAM, 20048);
    pf[6].fd = listen_on(SOCK_STREAM, 20048);
    for (int i = 3; i < 7; i++) pf[i].events = POLLIN;
    /* poll ignores a negative descriptor, so -1 also serves as the mark of a free slot. */
    for (int i = 7; i < 7 + MAXCONN; i++) pf[i].fd = -1, pf[i].events = POLLIN;
    /* The daemon is its own port map, so it enters its services directly. Mount and status monitor
       can share a port because rpc_call tells them apart by program number. */
    set_map(100005, 1, 17, 20048); set_map(100005, 3, 17, 20048);
    set_map(100005, 1, 6, 20048); set_map(100005, 3, 6, 20048);
    set_map(100024, 1, 6, 20048); set_map(100024, 1, 17, 20048);
    printf("exportd: %d exports\n", nexp);
    fflush(stdout);
    static unsigned char in[70000], out[9000];
    for (;;) {
        if (reload) {
            /* Cleared before the work, so a signal that arrives during it causes another round.
               Upcalls caused by the flush are served further down, from the new table. */
            reload = 0;
            load_table();
            flush_caches();
            printf("exportd: reloaded, %d exports\n", nexp);
            fflush(stdout);
        }
        if (notify) {
            notify = 0;
            send_notices();
        }
        /* A signal interrupts the wait and the flags are looked at again. One that lands between
           that look and the poll waits a second at most, which is what the timeout is for. */
        if (poll(pf, 7 + MAXCONN, 1000) < 0) continue;
        for (int i = 0; i < 3; i++)
            if (pf[i].revents & POLLIN) serve_channel(pf[i].fd, i);
        for (int i = 3; i <= 5; i += 2) {
            if (!(pf[i].revents & POLLIN)) continue;
            struct sockaddr_in from;
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(pf[i].fd, in, sizeof in, 0, (struct sockaddr *)&from, &fl);
            int r = n > 0 ? rpc_call(in, n, out, &from) : 0;
            if (r > 0) sendto(pf[i].fd, out, r, 0, (struct sockaddr *)&from, fl);
        }
        for (int i = 4; i <= 6; i += 2) {
            if (!(pf[i].revents & POLLIN)) continue;
            int c = accept(pf[i].fd, NULL, NULL);
            int k;
            /* With all slots taken the new connection is closed at once. A free slot has revents 0
               after the poll, so a new connection is first read in the next round. */
            for (k = 7; k < 7 + MAXCONN && pf[k].fd >= 0; k++) {}
            if (c >= 0 && k < 7 + MAXCONN) pf[k].fd = c;
            else if (c >= 0) close(c);
        }
        for (int i = 7; i < 7 + MAXCONN; i++) {
            if (pf[i].fd < 0 || !(pf[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            /* One record of one fragment per read: enough for these short calls. */
            unsigned char mark[4];
            ssize_t n = read(pf[i].fd, mark, 4);
            /* The top bit marks the last fragment, the rest is the length: 80 00 00 28 announces
               40 bytes. End of file gives n = 0, which clears ok and closes the slot. */
            uint32_t rl = n == 4 ? get32(mark) & 0x7fffffff : 0;
            int ok = n == 4 && rl <= sizeof in;
            size_t got = 0;
            /* TCP may deliver a record in pieces. The reads block, so the other clients wait until
               it is complete. */
            while (ok && got < rl) {
                ssize_t k = read(pf[i].fd, in + got, rl - got);
                if (k <= 0) ok = 0; else got += k;
            }
            struct sockaddr_in from;
            socklen_t fl = sizeof from;
            getpeername(pf[i].fd, (struct sockaddr *)&from, &fl);
            /* The reply starts four bytes in, leaving room for its record mark, so that both go
               out in one write. A dropped call (0) leaves the connection open. */
            int r = ok ? rpc_call(in, rl, out + 4, &from) : 0;
            if (r > 0) {
                put32(out, 0x80000000u | r);
                if (write(pf[i].fd, out, r + 4) < 0) ok = 0;
            }
            if (!ok) { close(pf[i].fd); pf[i].fd = -1; }
        }
    }
}
