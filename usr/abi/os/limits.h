/* The kernel's limits on names, paths and arguments; the C library's
 * <limits.h> says the same where it defines them. */
#ifndef ULVEK_ABI_LIMITS_H
#define ULVEK_ABI_LIMITS_H

#ifndef NGROUPS_MAX
#define NGROUPS_MAX 65536
#endif
#ifndef ARG_MAX
#define ARG_MAX 131072
#endif
#ifndef NAME_MAX
#define NAME_MAX 255
#endif
#ifndef PATH_MAX
#define PATH_MAX 4096
#endif
#ifndef PIPE_BUF
#define PIPE_BUF 4096
#endif

#endif
