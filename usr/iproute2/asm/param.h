/*
 * Fixes the tick rate, page size, no-group id and host-name limit.
 */
#ifndef ULVEK_ASM_PARAM_H
#define ULVEK_ASM_PARAM_H
#define HZ 100
#define EXEC_PAGESIZE 4096
#define NOGROUP (-1)
#define MAXHOSTNAMELEN 64
#endif
