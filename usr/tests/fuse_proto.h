/* The records of the user-space file-system protocol as the box's test
 * daemons speak it over /dev/fuse (written out from the protocol's
 * definition: requests, replies, attributes, entries, directory records)
 * and the numbers of the requests they answer. */
#ifndef ULVEK_TEST_FUSE_PROTO_H
#define ULVEK_TEST_FUSE_PROTO_H

#include <stdint.h>

struct in_header {
	uint32_t len, opcode;
	uint64_t unique, nodeid;
	uint32_t uid, gid, pid, padding;
};
struct out_header {
	uint32_t len;
	int32_t error;
	uint64_t unique;
};
struct attr {
	uint64_t ino, size, blocks, atime, mtime, ctime;
	uint32_t atimensec, mtimensec, ctimensec, mode, nlink, uid, gid, rdev, blksize, padding;
};
struct entry_out {
	uint64_t nodeid, generation, entry_valid, attr_valid;
	uint32_t entry_valid_nsec, attr_valid_nsec;
	struct attr attr;
};
struct attr_out {
	uint64_t attr_valid;
	uint32_t attr_valid_nsec, dummy;
	struct attr attr;
};
struct init_out {
	uint32_t major, minor, max_readahead, flags;
	uint16_t max_background, congestion_threshold;
	uint32_t max_write, time_gran, unused[9];
};
struct open_out {
	uint64_t fh;
	uint32_t open_flags, padding;
};
struct dirent_rec {
	uint64_t ino, off;
	uint32_t namelen, type;
};

enum { LOOKUP = 1, FORGET = 2, GETATTR = 3, SETATTR = 4, READLINK = 5, SYMLINK = 6, MKNOD = 8, MKDIR = 9, UNLINK = 10,
       RMDIR = 11, RENAME = 12, LINK = 13, OPEN = 14, READ = 15, WRITE = 16, STATFS = 17, RELEASE = 18, FSYNC = 20,
       SETXATTR = 21, GETXATTR = 22, LISTXATTR = 23, REMOVEXATTR = 24, FLUSH = 25, INIT = 26, OPENDIR = 27,
       READDIR = 28, RELEASEDIR = 29, FSYNCDIR = 30, GETLK = 31, SETLK = 32, SETLKW = 33, ACCESS = 34, CREATE = 35,
       INTERRUPT = 36, BMAP = 37, DESTROY = 38, IOCTL = 39, POLL = 40, NOTIFY_REPLY = 41, BATCH_FORGET = 42,
       FALLOCATE = 43, READDIRPLUS = 44, RENAME2 = 45, LSEEK = 46 };

#endif
