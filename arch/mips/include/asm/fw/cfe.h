// The boot firmware's call interface.
#pragma once

#include <ulvek/types.h>

#define CFE_EPTSEAL 0x43464531  // "CFE1": a firmware entry and handle were passed

// Function codes of the control block.
enum cfe_cmd : u64 {
    CFE_CMD_FW_GETINFO = 0,
    CFE_CMD_FW_RESTART = 1,
    CFE_CMD_FW_CPUCTL = 3,
    CFE_CMD_FW_GETTIME = 4,
    CFE_CMD_FW_MEMENUM = 5,
    CFE_CMD_FW_FLUSHCACHE = 6,
    CFE_CMD_DEV_GETHANDLE = 9,
    CFE_CMD_DEV_OPEN = 11,
    CFE_CMD_DEV_INPSTAT = 12,
    CFE_CMD_DEV_READ = 13,
    CFE_CMD_DEV_WRITE = 14,
    CFE_CMD_DEV_IOCTL = 15,
    CFE_CMD_DEV_CLOSE = 16,
    CFE_CMD_DEV_GETINFO = 17,
    CFE_CMD_ENV_ENUM = 20,
    CFE_CMD_ENV_GET = 22,
    CFE_CMD_ENV_SET = 23,
};

// The I/O control block shared with the firmware: 64-bit little-endian fields.
struct cfe_iocb {
    u64 fcode;
    s64 status;
    s64 handle;
    u64 flags;
    u64 psize;
    union {
        struct {
            u64 offset;
            s64 ptr;
            u64 length;
            u64 retlen;
            u64 ioctlcmd;  // also the device flags of a device-information request
        } buffer;
        struct {
            u64 index;
            s64 name;
            u64 namelen;
            s64 val;
            u64 vallen;
        } envbuf;
        struct {
            u64 number;
            u64 cmd;
            s64 start;
            s64 gp;
            s64 sp;
            s64 a1;
        } cpuctl;
        struct {
            u64 index;
            u64 type;
            u64 start;
            u64 length;
        } meminfo;
        struct {
            s64 ticks;
        } time;
        struct {
            s64 status;
        } exitstat;
        struct {
            s64 version;
            s64 totalmem;
            s64 flags;
            s64 boardid;
            s64 bootarea_va;
            s64 bootarea_pa;
            s64 bootarea_size;
            s64 reserved[3];
        } fwinfo;
    } plist;
};
static_assert(sizeof(cfe_iocb) == 120);
static_assert(__builtin_offsetof(cfe_iocb, plist) == 40);

struct cfe_fwinfo {
    s64 version, totalmem, flags, boardid, bootarea_va, bootarea_pa, bootarea_size;
};

extern "C" {
int cfe_init(u64 handle, u32 entry);
int cfe_iocb_dispatch(cfe_iocb* iocb);
int cfe_getfwinfo(cfe_fwinfo* info);
int cfe_exit(int warm, int status);
int cfe_cpu_start(int cpu, void (*fn)(), long sp, long gp, long a1);
int cfe_cpu_stop(int cpu);
s64 cfe_getticks();
int cfe_enummem(int index, int flags, u64* start, u64* length, u64* type);
int cfe_flushcache(int flags);
int cfe_getstdhandle(int which);
int cfe_open(const char* name);
int cfe_inpstat(int handle);
int cfe_readblk(int handle, s64 offset, unsigned char* buffer, int length);
int cfe_read(int handle, unsigned char* buffer, int length);
int cfe_writeblk(int handle, s64 offset, const unsigned char* buffer, int length);
int cfe_write(int handle, const unsigned char* buffer, int length);
int cfe_ioctl(int handle, unsigned int command, unsigned char* buffer, int length, int* retlen,
              u64 offset);
int cfe_close(int handle);
int cfe_getdevinfo(const char* name);
int cfe_getenv(const char* name, char* dest, int destlen);
int cfe_setenv(const char* name, const char* value);
int cfe_enumenv(int index, char* name, int namelen, char* value, int valuelen);

extern u32 cfe_handle, cfe_entry, cfe_seal;  // saved by the boot entry
}
